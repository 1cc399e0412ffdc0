// Process probes against real named processes; inside sim/sandbox only, so
// the process table holds nothing but what the test starts.
#include "global.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

class ProbeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD")) << "run inside sim/sandbox";
        QDir().mkpath("/tmp/probe/bin");
    }
    void TearDown() override
    {
        for (QProcess *p : m_running) {
            p->kill();
            p->waitForFinished();
            delete p;
        }
        QDir("/tmp/probe").removeRecursively();
    }
    // Starts the dummy child under the given program path.
    void run(const QString &path, const QStringList &args)
    {
        QFile::remove(path);
        ASSERT_TRUE(QFile::link(TEST_CHILD_PATH, path));
        auto *p = new QProcess;
        m_running << p;
        p->start(path, args);
        ASSERT_TRUE(p->waitForStarted());
        usleep(100000); // let exec finish, so ps shows the new name
    }
    QList<QProcess *> m_running;
};

TEST_F(ProbeTest, EngineServiceByName)
{
    EXPECT_FALSE(CGlobal::isRUXServiceRunning());
    run("/tmp/probe/bin/vrrux_service_x64a", {});
    EXPECT_FALSE(CGlobal::isProcessRunning("vrrux_service_x64")) << "a longer name is another";
    EXPECT_FALSE(CGlobal::isRUXServiceRunning());
    run("/tmp/probe/bin/vrrux_service_x64", {"-d", "--port", "5000"});
    EXPECT_TRUE(CGlobal::isProcessRunning("vrrux_service_x64"));
    EXPECT_TRUE(CGlobal::isRUXServiceRunning());
    EXPECT_FALSE(CGlobal::isProcessRunning("vrrux.service_x64")) << "the name is no pattern";
}

// Each of the engine service's four program names counts, answered from
// one listing.
TEST_F(ProbeTest, EveryEngineServiceNameCounts)
{
    for (const char *name :
         {"vrrux_service_x86", "rux_service_x86", "vrrux_service_x64", "rux_service_x64"}) {
        SCOPED_TRACE(name);
        run(QStringLiteral("/tmp/probe/bin/") + QLatin1String(name), {});
        EXPECT_TRUE(CGlobal::isRUXServiceRunning());
        for (QProcess *p : m_running) {
            p->kill();
            p->waitForFinished();
        }
        qDeleteAll(m_running);
        m_running.clear();
        EXPECT_FALSE(CGlobal::isRUXServiceRunning());
    }
}

TEST_F(ProbeTest, HostileNameRunsNothing)
{
    EXPECT_FALSE(CGlobal::isProcessRunning("x; touch /tmp/ran"));
    EXPECT_FALSE(CGlobal::isProcessRunning("$(touch /tmp/ran)"));
    EXPECT_FALSE(QFile::exists("/tmp/ran"));
}

TEST_F(ProbeTest, AgentInstancesByKind)
{
    int services = -1, commands = -1;
    ASSERT_TRUE(CGlobal::countAgentProcesses(services, commands));
    EXPECT_EQ(services, 0);
    EXPECT_EQ(commands, 0);
    EXPECT_FALSE(CGlobal::isServiceInstanceRunning());

    run("/tmp/probe/bin/kiv", {"/svc"});
    QDir().mkpath("/tmp/probe/other");
    run("/tmp/probe/other/kiv", {"-status"});
    QDir().mkpath("/tmp/probe/bare");
    run("/tmp/probe/bare/kiv", {});
    ASSERT_TRUE(CGlobal::countAgentProcesses(services, commands));
    EXPECT_EQ(services, 1);
    EXPECT_EQ(commands, 1) << "a bare program name counts for neither";
}

// "The service is running" is its instance lock: a process that only looks
// like "kiv /svc", as any user can start one, does not count.
TEST_F(ProbeTest, ServiceInstanceIsTheHolderOfItsLock)
{
    CGlobal::m_lockDir = QDir(QStringLiteral("/tmp/probe/bin"));
    EXPECT_FALSE(CGlobal::isServiceInstanceRunning()) << "no lock file yet";

    // Another user's script named "kiv", started with "/svc".
    const QString script = QStringLiteral("/tmp/probe/nobody/kiv");
    QDir().mkpath(QStringLiteral("/tmp/probe/nobody"));
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\nsleep 600\n");
    file.close();
    ASSERT_TRUE(QFile::setPermissions(script, QFile::Permissions(0x7755)));
    QProcess forged;
    forged.start(QStringLiteral("setpriv"),
                 {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                  QStringLiteral("--clear-groups"), script, QStringLiteral("/svc")});
    ASSERT_TRUE(forged.waitForStarted());
    // setpriv has to exec the script first: on a loaded machine that takes
    // longer than any fixed pause.
    int services = 0, commands = 0;
    for (int tries = 0; tries < 200; ++tries) {
        ASSERT_TRUE(CGlobal::countAgentProcesses(services, commands));
        if (services == 1)
            break;
        usleep(50000);
    }
    ASSERT_EQ(services, 1) << "the forged process looks like the service";
    EXPECT_FALSE(CGlobal::isServiceInstanceRunning());
    forged.kill();
    forged.waitForFinished();

    const QString locker = QStringLiteral("/tmp/probe/locker");
    ASSERT_TRUE(QFile::copy(QStringLiteral(TEST_LOCKER_PATH), locker));
    ASSERT_TRUE(QFile::setPermissions(locker, QFile::Permissions(0x7755)));
    {
        SCOPED_TRACE("a command instance holds the command lock only");
        QProcess command;
        command.start(locker, {QStringLiteral("/tmp/probe/bin"), QStringLiteral("--ondemand")});
        ASSERT_TRUE(command.waitForReadyRead(20000));
        EXPECT_FALSE(CGlobal::isServiceInstanceRunning());
        command.kill();
        command.waitForFinished();
    }
    QProcess service;
    service.start(locker, {QStringLiteral("/tmp/probe/bin")});
    ASSERT_TRUE(service.waitForReadyRead(20000));
    EXPECT_TRUE(CGlobal::isServiceInstanceRunning());
    EXPECT_TRUE(CGlobal::isServiceInstanceRunning()) << "asking twice changes nothing";
    service.kill();
    service.waitForFinished();
    EXPECT_FALSE(CGlobal::isServiceInstanceRunning()) << "the lock ends with its holder";
    QFile::remove(QStringLiteral("/var/run/kivd.pid"));
}

} // namespace
