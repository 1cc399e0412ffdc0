// Host facts against the sandbox's fixtures (release packages, SMBIOS
// tables, uptime). The driver script starts one sandbox per fixture and
// says what to expect through the environment.
#include "fixedtimesource.h"
#include "global.h"
#include "main/platformsetup.h"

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

    // On the time seam's clock, in whole seconds; the file is read as a
    // file, so a "cat" that is not there changes nothing.
    const QByteArray path = qgetenv("PATH");
    QByteArray original;
    {
        QFile u(expect("KIV_UPTIME_FILE"));
        ASSERT_TRUE(u.open(QIODevice::ReadOnly));
        original = u.readAll();
    }
    qputenv("PATH", "/nonexistent");
    FixedTimeSource clock(QDateTime(QDate(2026, 5, 1), QTime(12, 0, 0)));
    ScopedTimeSource installed(&clock);
    const auto uptime = [&](const char *text) {
        QFile u(expect("KIV_UPTIME_FILE"));
        EXPECT_TRUE(u.open(QIODevice::WriteOnly | QIODevice::Truncate));
        u.write(text);
    };
    uptime("3600.52 7000.10\n");
    ASSERT_TRUE(CGlobal::getLastBootTime(boot));
    EXPECT_EQ(boot, QDateTime(QDate(2026, 5, 1), QTime(11, 0, 0)));
    // Well past what single precision holds exactly (about 194 days).
    uptime("31536001.99 1.0\n");
    ASSERT_TRUE(CGlobal::getLastBootTime(boot));
    EXPECT_EQ(boot, clock.m_now.addSecs(-31536001));
    // The clock's fraction is dropped, as the recorded boot time has none.
    clock.m_now = QDateTime(QDate(2026, 5, 1), QTime(12, 0, 0, 700));
    uptime("3600.52 7000.10\n");
    ASSERT_TRUE(CGlobal::getLastBootTime(boot));
    EXPECT_EQ(boot, QDateTime(QDate(2026, 5, 1), QTime(11, 0, 0)));
    for (const char *bad : {"", "up 3600", "-5 1", "inf 1"}) {
        SCOPED_TRACE(bad);
        uptime(bad);
        EXPECT_FALSE(CGlobal::getLastBootTime(boot));
    }
    qputenv("PATH", path);
    uptime(original.constData());
}

} // namespace
