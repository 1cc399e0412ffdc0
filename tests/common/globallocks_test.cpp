// Instance locks between real processes; lock files live in a temporary
// stand-in for the program directory's parent.
#include "global.h"
#include "logger.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class LocksTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        QDir(m_dir.path()).mkdir("bin");
        CGlobal::m_lockDir = QDir(m_dir.filePath("bin"));
        m_log = m_dir.filePath("kiv_1.log");
        CGlobal::mp_logger = new CLogger("Global", true, CLogger::LineFormat);
        EXPECT_TRUE(CGlobal::mp_logger->init());
        EXPECT_TRUE(CGlobal::mp_logger->addLog(m_log, "KIV Log"));
        CGlobal::m_logFilePath = m_log;
    }
    void TearDown() override
    {
        CGlobal::unlockInstance(0);
        CGlobal::unlockInstance(1);
        stopHolder();
        CGlobal::closeLogger();
    }

    QString logText() const
    {
        QFile f(m_log);
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }

    // Another process takes the lock of a kind and keeps it until killed.
    void startHolder(int kind)
    {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        m_holder = fork();
        ASSERT_GE(m_holder, 0);
        if (m_holder == 0) {
            close(ready[0]);
            CGlobal::mp_logger = nullptr; // the parent's logger is not ours
            const char answer = CGlobal::lockInstance(kind) ? 'n' : 'y';
            (void)!write(ready[1], &answer, 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char answer = 0;
        ASSERT_EQ(read(ready[0], &answer, 1), 1);
        close(ready[0]);
        ASSERT_EQ(answer, 'y');
    }
    void stopHolder()
    {
        if (m_holder > 0) {
            kill(m_holder, SIGKILL);
            waitpid(m_holder, nullptr, 0);
            m_holder = -1;
        }
    }

    QTemporaryDir m_dir;
    QString m_log;
    pid_t m_holder = -1;
};

TEST_F(LocksTest, FilesLieAboveTheProgramDirectory)
{
    EXPECT_EQ(CGlobal::instanceLockFilePath(1), m_dir.filePath("ondemand.lock"));
    EXPECT_EQ(CGlobal::instanceLockFilePath(0), m_dir.filePath("service.lock"));
}

TEST_F(LocksTest, SecondCommandInstanceIsRefused)
{
    startHolder(CGlobal::OnDemandInstance);
    EXPECT_TRUE(CGlobal::lockInstance(CGlobal::OnDemandInstance));
    EXPECT_TRUE(
        logText().contains("Could not lock ondemand lock file=" + m_dir.filePath("ondemand.lock")));
    EXPECT_TRUE(CGlobal::isOnDemandInstanceRunning());
    // A service instance beside it uses another file.
    EXPECT_FALSE(CGlobal::lockInstance(CGlobal::ServiceInstance));
    EXPECT_TRUE(logText().contains("Locked the service file lock="));

    stopHolder();
    EXPECT_FALSE(CGlobal::lockInstance(CGlobal::OnDemandInstance))
        << "free once the holder is gone";
}

TEST_F(LocksTest, ProbeNeverKeepsTheLock)
{
    EXPECT_FALSE(CGlobal::probeLockFile(CGlobal::OnDemandInstance));
    EXPECT_FALSE(CGlobal::isInstanceRunning(CGlobal::ServiceInstance));
    // Were the probe's lock still held, this other process would be refused.
    startHolder(CGlobal::OnDemandInstance);
    EXPECT_TRUE(CGlobal::probeLockFile(CGlobal::OnDemandInstance));
    EXPECT_TRUE(logText().contains("Could not lock for lock file="));
}

TEST_F(LocksTest, UnlockIsIdempotent)
{
    EXPECT_EQ(CGlobal::unlockInstance(1), 0) << "nothing held";
    ASSERT_FALSE(CGlobal::lockInstance(1));
    EXPECT_EQ(CGlobal::unlockInstance(1), 0);
    EXPECT_EQ(CGlobal::unlockInstance(1), 0);
    startHolder(1); // the lock was really released
}

TEST_F(LocksTest, UnreachableDirectoryRefusesToRun)
{
    CGlobal::m_lockDir = QDir("/");
    EXPECT_TRUE(CGlobal::lockInstance(1));
    EXPECT_TRUE(CGlobal::isOnDemandInstanceRunning());
    EXPECT_TRUE(logText().contains("Unable to get temp path"));

    CGlobal::m_lockDir = QDir(m_dir.filePath("missing/bin"));
    EXPECT_TRUE(CGlobal::lockInstance(1)) << "lock file cannot be created";
    EXPECT_TRUE(logText().contains("Unable to create"));
}

TEST_F(LocksTest, LockFileIsDeletedOnlyWhenFree)
{
    startHolder(CGlobal::ServiceInstance);
    EXPECT_FALSE(CGlobal::removeInstanceLockFile(CGlobal::ServiceInstance));
    EXPECT_TRUE(QFile::exists(m_dir.filePath("service.lock")));
    stopHolder();
    EXPECT_TRUE(CGlobal::removeInstanceLockFile(CGlobal::ServiceInstance));
    EXPECT_FALSE(QFile::exists(m_dir.filePath("service.lock")));
    EXPECT_TRUE(CGlobal::removeInstanceLockFile(CGlobal::ServiceInstance)) << "already gone";
}

TEST(ProcessAlive, MissingOwnAndForeign)
{
    EXPECT_TRUE(CGlobal::isProcessAlive(getpid()));
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(CGlobal::isProcessAlive(child)) << "reaped: no such process";

    // A process of another user answers EPERM, which counts as alive.
    const pid_t parent = getpid();
    const pid_t probe = fork();
    if (probe == 0) {
        if (setuid(65534) != 0)
            _exit(2);
        _exit(CGlobal::isProcessAlive(parent) ? 0 : 1);
    }
    int status = 0;
    waitpid(probe, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(StandardStreams, ClosedAndHeldByDevNull)
{
    const pid_t child = fork();
    if (child == 0) {
        if (!CGlobal::closeStandardFds())
            _exit(1);
        const int fd = open("/dev/null", O_RDONLY);
        _exit(fd > 2 ? 0 : 3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a new file took a standard stream's number";
}

TEST(OfflineLogs, GatheredOnlyInTheOfflineEnvironment)
{
    int calls = 0;
    QString staging, status;
    CGlobal::m_logDir = QDir("/var/tmp/kiv");
    CGlobal::setOfflineLogGatherer(
        [&](const QString &, const QString &dir, const QString &st, bool, bool) {
            ++calls;
            staging = dir;
            status = st;
        });
    CGlobal::gatherOfflineLogsOnExit("/opt/kiv/bin", false, true, false);
    EXPECT_EQ(calls, 0);
    CGlobal::gatherOfflineLogsOnExit("/opt/kiv/bin", true, true, false);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(staging, "/var/tmp/kiv/stagingdirectory");
    EXPECT_EQ(status, "Error");
    CGlobal::setOfflineLogGatherer(nullptr);
    CGlobal::gatherOfflineLogsOnExit("/opt/kiv/bin", true, true, false); // no upload: no crash
}

} // namespace
