// Host facts against the sandbox's fixtures (release packages, SMBIOS
// tables, uptime). The driver script starts one sandbox per fixture and
// says what to expect through the environment.
#include "global.h"
#include "platformsetup.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

QString expect(const char *name)
{
    return qEnvironmentVariable(name);
}

TEST(OsIdentity, AsTheFixtureSays)
{
    if (!qEnvironmentVariableIsSet("KIV_EXPECT_OS_OK"))
        GTEST_SKIP() << "no OS fixture in this sandbox";
    QByteArray issue;
    CGlobal::m_isUbuntu =
        CGlobal::executeCommand("cat /etc/issue", issue) && issue.contains("Ubuntu");
    QString name, version;
    EXPECT_EQ(CGlobal::getOsInfo(name, version), expect("KIV_EXPECT_OS_OK") == "1");
    EXPECT_EQ(name, expect("KIV_EXPECT_OS_NAME"));
    EXPECT_EQ(version, expect("KIV_EXPECT_OS_VERSION"));
}

TEST(ServerGeneration, FromTheSmbiosTable)
{
    if (!qEnvironmentVariableIsSet("KIV_EXPECT_MK10"))
        GTEST_SKIP() << "no SMBIOS fixture in this sandbox";
    PlatformSetup::installProductNameSource();
    CGlobal::m_isMk10OrLater = expect("KIV_EXPECT_MK10") != "1";
    CGlobal::detectServerGeneration();
    EXPECT_EQ(CGlobal::m_isMk10OrLater, expect("KIV_EXPECT_MK10") == "1");
}

TEST(LastBoot, FollowsTheUptimeFile)
{
    if (!qEnvironmentVariableIsSet("KIV_UPTIME_FILE"))
        GTEST_SKIP() << "no uptime fixture in this sandbox";
    const QDateTime before = QDateTime::currentDateTime();
    QDateTime boot;
    ASSERT_TRUE(CGlobal::getLastBootTime(boot));
    const qint64 back = boot.secsTo(before);
    // Whole seconds, measured a moment apart.
    EXPECT_GE(back, 3599);
    EXPECT_LE(back, 3602);

    // A reboot: the file is rewritten and the next read sees it.
    QFile f(expect("KIV_UPTIME_FILE"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("12.50 20.00\n");
    f.close();
    ASSERT_TRUE(CGlobal::getLastBootTime(boot));
    EXPECT_LE(boot.secsTo(QDateTime::currentDateTime()), 14);
}

} // namespace
