// Logging set-up on the real fixed paths; runs only inside sim/sandbox.
#include "global.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Checks that logging set-up creates its directory with mode 0700, picks the next file number and
// writes the banner, and that it refuses a path already taken by something foreign. The tests
// share one fixed path and the static state of CGlobal, so the fixture clears both around each of
// them. A test plants a starting state, calls initLogging, then reads the static members and the
// file system.
const char *const kLogDir = "/var/tmp/kiv";

class LoggingSetupTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD"))
            << "this test touches /var/tmp and must run inside sim/sandbox";
        QDir(kLogDir).removeRecursively();
        QFile::remove(kLogDir);
    }
    void TearDown() override
    {
        CGlobal::closeLogger();
        // A symlink or plain file is unlinked first, so the recursive removal below cannot follow
        // a link into its target. On a real directory this call fails and changes nothing.
        QFile::remove(kLogDir);
        QDir(kLogDir).removeRecursively();
    }
};

TEST_F(LoggingSetupTest, CreatesPrivateDirectoryAndFirstLog)
{
    CGlobal::initLogging("kiv");
    ASSERT_NE(CGlobal::mp_logger, nullptr);
    struct stat st;
    // lstat does not follow links, so a symlink to a directory would fail the S_ISDIR check.
    ASSERT_EQ(lstat(kLogDir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(CGlobal::m_logDir.path(), "/var/tmp/kiv");
    EXPECT_EQ(CGlobal::m_workingDir.path(), "/var/tmp/kiv");
    EXPECT_EQ(CGlobal::m_installDir.path(), "/opt/vr/vrkiv");
    EXPECT_FALSE(QDir("/opt/vr").exists()) << "the install directory is only a path";
    EXPECT_EQ(CGlobal::m_logFilePath, "/var/tmp/kiv/kiv_1.log");

    KIV_LOG(CLogger::INFO, "first entry", 0);
    CGlobal::closeLogger();
    QFile f(CGlobal::m_logFilePath);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(text.startsWith(QString(123, '*') + "\n*          KIV Log"));
    EXPECT_TRUE(text.contains("[globallogging_sandbox_test.cpp:"));
    EXPECT_TRUE(text.endsWith(" :: first entry\n\n"));
}

TEST_F(LoggingSetupTest, ServiceBaseAndNextNumberAfterALargeFile)
{
    ASSERT_TRUE(QDir().mkpath(kLogDir));
    {
        QFile big(QString(kLogDir) + "/kivservice_4.log");
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        // 10,000,000 bytes is the smallest size that starts a new file. The number follows the
        // highest one present, not the count of files: a lone 4 gives 5.
        ASSERT_TRUE(big.resize(10000000));
    }
    CGlobal::initLogging("kivservice");
    EXPECT_EQ(CGlobal::m_logFilePath, "/var/tmp/kiv/kivservice_5.log");
    EXPECT_TRUE(QFile::exists(CGlobal::m_logFilePath)) << "opened with its banner";

    // A second set-up while a logger exists keeps it and its file.
    CLogger *before = CGlobal::mp_logger;
    CGlobal::initGlobalLogger("kivservice");
    EXPECT_EQ(CGlobal::mp_logger, before);
}

struct Refusal {
    const char *name;
    std::function<void()> plant;
};

TEST_F(LoggingSetupTest, RefusesADirectoryThatIsNotOurs)
{
    const Refusal cases[] = {
        {"symlink to another directory",
         [] {
             QDir().mkpath("/tmp/elsewhere");
             ASSERT_EQ(symlink("/tmp/elsewhere", kLogDir), 0);
         }},
        {"regular file",
         [] {
             QFile f(kLogDir);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         }},
        {"directory of another user",
         [] {
             // The mode matches what the set-up itself would create, so the owner is the only
             // difference left to refuse.
             ASSERT_EQ(mkdir(kLogDir, 0700), 0);
             ASSERT_EQ(chown(kLogDir, 4321, 4321), 0);
         }},
    };
    for (const Refusal &c : cases) {
        QFile::remove(kLogDir);
        QDir(kLogDir).removeRecursively();
        c.plant();
        testing::internal::CaptureStdout();
        CGlobal::initLogging("kiv");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, "ERROR :: Not able to create the KIV directory in /var/tmp\n") << c.name;
        EXPECT_EQ(CGlobal::mp_logger, nullptr) << c.name;
        // Matters for the symlink case: a log opened through the link would land in its target.
        EXPECT_FALSE(QFile::exists("/tmp/elsewhere/kiv_1.log")) << c.name;
    }
    QDir("/tmp/elsewhere").removeRecursively();
}

} // namespace
