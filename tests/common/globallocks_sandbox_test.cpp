// The service pid file on its real path; runs only inside sim/sandbox.
#include "global.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Finding, recording and clearing the service's pid is tested with real processes on the fixed
// system paths. A helper program takes the service lock under a program path and arguments chosen
// by the case, and readLiveServicePid then has to name it or refuse. Taken together the cases show
// that a pid in the file is not enough: lock, program and "/svc" argument count too. The fixture
// removes the pid file around a case and ends the helpers it started.
const char *const kPidFile = "/var/run/kivd.pid";

void writePidFile(const QByteArray &text)
{
    QFile f(kPidFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

class ServicePidTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD")) << "run inside sim/sandbox";
        QDir().mkpath("/opt/kiv/bin");
        CGlobal::m_lockDir = QDir("/opt/kiv/bin");
        QFile::remove(kPidFile);
    }
    void TearDown() override
    {
        for (QProcess *p : m_services) {
            p->kill();
            // Waiting reaps the helper, so its lock is free before the next case begins.
            p->waitForFinished();
            delete p;
        }
        QFile::remove(kPidFile);
    }
    // A process holding the service lock, with the given command line,
    // run as the agent's program "/opt/kiv/bin/kiv" unless told otherwise.
    qint64 startService(const QStringList &extraArgs, const QString &program = "/opt/kiv/bin/kiv")
    {
        if (program == "/opt/kiv/bin/kiv") {
            // QFile::copy does not overwrite, so an earlier copy has to go first.
            QFile::remove(program);
            EXPECT_TRUE(QFile::copy(TEST_LOCKER_PATH, program));
        }
        auto *p = new QProcess;
        m_services << p;
        p->start(program, QStringList{"/opt/kiv/bin"} + extraArgs);
        // The helper reports "ready" once it holds the lock; looking for the service sooner would
        // race with its start.
        EXPECT_TRUE(p->waitForReadyRead(10000));
        EXPECT_EQ(p->readLine(), QByteArray("ready\n"));
        return p->processId();
    }
    QList<QProcess *> m_services;
};

TEST_F(ServicePidTest, PidFileHoldsOnlyTheDigits)
{
    // The old text is longer than a normal pid, so digits left over from it would show up in the
    // comparison.
    writePidFile("123456789012\n");
    ASSERT_TRUE(CGlobal::writeLinuxServicePidToFile());
    QFile f(kPidFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray::number(qint64(getpid())));
    CGlobal::deleteLinuxServicePidFile();
    EXPECT_FALSE(QFile::exists(kPidFile));
    CGlobal::deleteLinuxServicePidFile(); // missing: no error
}

TEST_F(ServicePidTest, LiveServiceIsFound)
{
    const qint64 pid = startService({"/svc"});
    int found = 0;
    ASSERT_TRUE(CGlobal::readLiveServicePid(found));
    EXPECT_EQ(found, pid);
    EXPECT_TRUE(QFile::exists(kPidFile));
}

TEST_F(ServicePidTest, ServiceWhoseBinaryWasReplacedIsStillFound)
{
    // A self-update replaces the program file under the running service:
    // the kernel then names its executable "/opt/kiv/bin/kiv (deleted)".
    const qint64 pid = startService({"/svc"});
    ASSERT_TRUE(QFile::remove("/opt/kiv/bin/kiv"));
    ASSERT_TRUE(QFile::copy(TEST_LOCKER_PATH, "/opt/kiv/bin/kiv"));
    int found = 0;
    ASSERT_TRUE(CGlobal::readLiveServicePid(found));
    EXPECT_EQ(found, pid);
}

TEST_F(ServicePidTest, LockHolderOfAnotherProgramIsNotTheService)
{
    const qint64 pid = startService({"/svc"}, TEST_LOCKER_PATH);
    // Lock, argument and pid file all fit here, which leaves the program path as the reason to
    // refuse. The -7 shows that a refusal leaves the output alone.
    writePidFile(QByteArray::number(pid));
    int found = -7;
    EXPECT_FALSE(CGlobal::readLiveServicePid(found));
    EXPECT_EQ(found, -7);
}

TEST_F(ServicePidTest, StalePidFilesAreRemovedAndNobodyIsNamed)
{
    // A lock holder whose command line is not the service's.
    const qint64 notService = startService({"-status"});
    const struct {
        const char *name;
        QByteArray content;
    } cases[] = {
        {"garbage", "not a pid"},
        {"reaped process", QByteArray::number(qint64(999999))},
        {"init of the sandbox", "1"},
        {"this process, which holds no lock", QByteArray::number(qint64(getpid()))},
        {"lock holder without /svc", QByteArray::number(notService)},
    };
    for (const auto &c : cases) {
        // A refusal deletes the file, so it is written anew for each row.
        writePidFile(c.content);
        int found = -7;
        EXPECT_FALSE(CGlobal::readLiveServicePid(found)) << c.name;
        EXPECT_EQ(found, -7) << c.name;
        EXPECT_FALSE(QFile::exists(kPidFile)) << "stale file kept: " << c.name;
    }
    // Refusing a lock holder removes the file but must not end the process.
    EXPECT_TRUE(CGlobal::isProcessAlive(int(notService)));
    int none = 0;
    EXPECT_FALSE(CGlobal::readLiveServicePid(none)) << "no pid file at all";
}

} // namespace
