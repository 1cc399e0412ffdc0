// "kiv -register", "-stop", "-start" and "-deregister" end to end inside
// sim/sandbox: the real program starts and stops the real "kiv /svc"
// against the emulator, on the host's own service manager (SysV init on
// Debian, systemd's recording stub on Red Hat). The test binary lies in
// "/opt/kiv/bin" so that it can register the agent and store the BMC
// credentials the commands read; a time scale shortens every wait.
#include "stateinterfacefixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <signal.h>
#include <sys/stat.h>

#include <functional>

namespace {

using namespace nstest;
using namespace statetest;

const QString kKiv = QStringLiteral("/opt/kiv/bin/kiv");
const QString kConf = QStringLiteral("/opt/kiv/vital/kiv.conf");
const QString kPidFile = QStringLiteral("/var/run/kivd.pid");
const QString kInitScript = QStringLiteral("/etc/init.d/kivd");
const QString kUnit = QStringLiteral("/usr/lib/systemd/system/kiv.service");
// The time scale: the 300 s bound of a pending stop is 30 s here.
const int kScale = 10;

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

bool waitFor(const std::function<bool()> &condition, int deadlineMs = 120000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > deadlineMs)
            return false;
        QThread::msleep(50);
    }
    return true;
}

// Whether this run's host boots systemd (which then made this directory).
bool systemd()
{
    return SYSTEMD_RUNS != 0;
}
const QString kSystemdRuns = QStringLiteral("/run/systemd/system");

// The live processes whose command line holds the text.
QList<int> processesWith(const QByteArray &text)
{
    QList<int> pids;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const int pid = entry.toInt(&ok);
        if (!ok || pid == getpid())
            continue;
        QByteArray line = readAll(QStringLiteral("/proc/%1/cmdline").arg(pid));
        line.replace('\0', ' ');
        const QByteArray status = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
        if (line.contains(text) && !status.contains(") Z "))
            pids << pid;
    }
    return pids;
}

struct Result {
    int exitCode = -1;
    QString out;
};

class ServiceControlSandboxTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(CGlobal::applicationDirPath(), QLatin1String(kBin));
        if (systemd())
            ASSERT_TRUE(QDir().mkpath(kSystemdRuns));
        registerAgent();
        ASSERT_EQ(state().saveCredentials(QLatin1String(kUser), QLatin1String(kPassword)), 0);
        m_settings = readAll(kConf);
        QByteArray scaled = m_settings;
        scaled.replace("scale=1\n", "scale=" + QByteArray::number(kScale) + "\n");
        ASSERT_TRUE(scaled.contains("scale=" + QByteArray::number(kScale) + "\n"));
        // The network bounds stay 30 s and 300 s after the scale.
        scaled += "\n[timeouts]\nhttp_connect_ms=" + QByteArray::number(30000 * kScale) +
                  "\nhttp_io_ms=" + QByteArray::number(300000 * kScale) + "\n";
        ASSERT_TRUE(writeAll(kConf, scaled));
        QFile::remove(kPidFile);
        ASSERT_EQ(state().setString(kVrKiv, QStringLiteral("Mode"), QStringLiteral("AutoStage")),
                  0);
    }
    void TearDown() override
    {
        for (int pid : processesWith("/svc"))
            ::kill(pid, SIGKILL);
        if (!m_settings.isEmpty())
            (void)writeAll(kConf, m_settings);
        StateInterfaceTest::TearDown();
    }

    Result kiv(const QStringList &arguments)
    {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(kKiv, arguments);
        Result r;
        if (!p.waitForStarted(20000) || !p.waitForFinished(300000)) {
            p.kill();
            p.waitForFinished(10000);
            ADD_FAILURE() << "kiv " << arguments.join(' ').toStdString() << " did not end";
            return r;
        }
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
        r.out = QString::fromUtf8(p.readAll());
        return r;
    }
    std::string serviceState() { return resource(kProduct)["ServiceState"].asString(); }
    static QList<int> services() { return processesWith("/opt/kiv/bin/kiv /svc"); }
    static QString syslog()
    {
        return QString::fromUtf8(readAll(qEnvironmentVariable("KIV_SIM_RECORD") + "/syslog.log"));
    }
    static bool serviceFilesPresent() { return QFileInfo::exists(systemd() ? kUnit : kInitScript); }
    void setRequestStatus(const QString &value)
    {
        ASSERT_EQ(state().setString(kSettings, QStringLiteral("RequestStatus"), value), 0);
    }

    QByteArray m_settings;
};

TEST_F(ServiceControlSandboxTest, RegisterStopStartDeregister)
{
    const QString started = QStringLiteral("KIV Service started successfully");
    const QString accepted = QStringLiteral("KIV Service accepted the start request successfully");

    // 1. Registration installs and starts the service.
    Result r = kiv({QStringLiteral("-register")});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(started) || r.out.contains(accepted)) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("Registration successful"))) << r.out.toStdString();
    EXPECT_TRUE(serviceFilesPresent());
    // Only the init system that runs knows the service.
    EXPECT_EQ(QFileInfo::exists(kInitScript), !systemd());
    EXPECT_EQ(QFileInfo::exists(kUnit), systemd());
    EXPECT_EQ(readAll(qEnvironmentVariable("KIV_SIM_RECORD") + "/stubs.log")
                  .contains("systemctl\tstart\tkiv.service\n"),
              systemd());
    ASSERT_TRUE(waitFor([] { return services().size() == 1 && QFileInfo::exists(kPidFile); }));
    const int first = services().first();
    EXPECT_TRUE(waitFor([&] { return serviceState() == "Running"; }));
    EXPECT_TRUE(
        waitFor([] { return syslog().contains("KIV service is registered successfully"); }, 30000));

    // 2. The stop ends the service process.
    r = kiv({QStringLiteral("-stop")});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(waitFor([&] {
        return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(first)) ||
               processesWith("/svc").isEmpty();
    }));
    EXPECT_FALSE(QFileInfo::exists(kPidFile));
    EXPECT_EQ(serviceState(), "Stopped");
    EXPECT_TRUE(
        waitFor([] { return syslog().contains("KIV Service stopped successfully"); }, 30000));

    // 3. The start brings a new service process; a second start sees it.
    r = kiv({QStringLiteral("-start")});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    ASSERT_TRUE(waitFor([] { return services().size() == 1 && QFileInfo::exists(kPidFile); }));
    EXPECT_NE(services().first(), first);
    EXPECT_TRUE(waitFor([&] { return serviceState() == "Running"; }));
    r = kiv({QStringLiteral("-start")});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.contains(QStringLiteral("KIV Service is already running")))
        << r.out.toStdString();

    // 4. The installer's removal stops and removes the service, the
    // provider entry and the lock files no live process holds.
    r = kiv({QStringLiteral("-deregister"), QStringLiteral("-installer")});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("Service deregistration successful")))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("Successfully removed KIV ZEV Provider")))
        << r.out.toStdString();
    EXPECT_TRUE(services().isEmpty());
    EXPECT_FALSE(serviceFilesPresent());
    if (systemd())
        EXPECT_TRUE(
            readAll(QStringLiteral("/run/kiv-sim/stubs.log")).contains("systemctl\tdisable"));
    EXPECT_TRUE(m_bmc.command("providers")["providers"].empty());
    // This test's own REST layer keeps the REST lock file open between its
    // calls, as any agent process does: that file stays.
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral("/opt/kiv/bin/oxarest.lock")));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/opt/kiv/service.lock")));
}

// Registered from a shell with umask 000 and a session full of things the
// service must not take along: the host's init system starts the service
// (systemctl on Red Hat, the init script on Debian) with umask 022 and an
// environment of its own, and systemctl stops it again.
TEST_F(ServiceControlSandboxTest, ServiceRunsUnderTheInitSystemWithItsOwnEnvironment)
{
    QProcess shell;
    QProcessEnvironment session = QProcessEnvironment::systemEnvironment();
    session.insert(QStringLiteral("http_proxy"), QStringLiteral("http://proxy.invalid:3128"));
    session.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral("/nonexistent"));
    session.insert(QStringLiteral("TEST_OXA_PASSWORD"), QStringLiteral("calvin"));
    shell.setProcessEnvironment(session);
    shell.setProcessChannelMode(QProcess::MergedChannels);
    shell.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"),
                 QStringLiteral("umask 000; exec ") + kKiv + QStringLiteral(" -register")});
    ASSERT_TRUE(shell.waitForFinished(300000));
    EXPECT_EQ(shell.exitCode(), 0) << shell.readAll().toStdString();
    ASSERT_TRUE(waitFor([] { return services().size() == 1 && QFileInfo::exists(kPidFile); }));
    const int pid = services().first();
    const QByteArray stubs = readAll(qEnvironmentVariable("KIV_SIM_RECORD") + "/stubs.log");
    EXPECT_EQ(stubs.contains("systemctl\tstart\tkiv.service\n"), systemd()) << stubs.toStdString();

    const QList<QByteArray> environment =
        readAll(QStringLiteral("/proc/%1/environ").arg(pid)).split('\0');
    for (const QByteArray &entry : environment) {
        for (const char *name : {"http_proxy=", "LD_LIBRARY_PATH=", "TEST_OXA_PASSWORD="})
            EXPECT_FALSE(entry.startsWith(name)) << entry.toStdString();
    }
    EXPECT_TRUE(readAll(QStringLiteral("/proc/%1/status").arg(pid)).contains("\nUmask:\t0022\n"));
    EXPECT_TRUE(waitFor([] { return QFileInfo::exists("/var/tmp/kiv/kivservice_1.log"); }));
    struct stat st;
    ASSERT_EQ(::stat("/var/tmp/kiv/kivservice_1.log", &st), 0);
    EXPECT_EQ(st.st_mode & 0022, 0u) << std::oct << st.st_mode;
    if (systemd()) {
        ASSERT_EQ(::stat("/usr/lib/systemd/scripts", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << std::oct << st.st_mode;
    }
    EXPECT_TRUE(waitFor([&] { return serviceState() == "Running"; }));

    const Result r = kiv({QStringLiteral("-stop")});
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_TRUE(waitFor([] { return services().isEmpty(); }));
    EXPECT_EQ(readAll(qEnvironmentVariable("KIV_SIM_RECORD") + "/stubs.log")
                  .contains("systemctl\t--no-block\tstop\tkiv.service\n"),
              systemd());
}

// While the BMC's REST service answers 503 on the agent's namespace, the
// service is still stopped and started on this host and deregistered; the
// advice names the REST service's failure, not the credentials, and the
// stop says that the BMC did not learn of it.
TEST_F(ServiceControlSandboxTest, ControlWorksWhileTheRestServiceFails)
{
    ASSERT_EQ(kiv({QStringLiteral("-register")}).exitCode, 0);
    ASSERT_TRUE(waitFor([] { return services().size() == 1 && QFileInfo::exists(kPidFile); }));
    ASSERT_TRUE(waitFor([&] { return serviceState() == "Running"; }));
    fail("", kProduct, 503, R"({"error":{"code":"Base.1.0.GeneralError"}})", 1000000);

    Result r = kiv({QStringLiteral("-stop")});
    EXPECT_TRUE(waitFor([] { return services().isEmpty(); })) << r.out.toStdString();
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("The BMC's REST service did not answer (HTTP 503)")))
        << r.out.toStdString();
    EXPECT_TRUE(
        r.out.contains(QStringLiteral("stopped on this host, but the BMC could not be told")))
        << r.out.toStdString();
    EXPECT_FALSE(r.out.contains(QStringLiteral("oxausername"))) << r.out.toStdString();

    r = kiv({QStringLiteral("-start")});
    EXPECT_TRUE(waitFor([] { return services().size() == 1; })) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("The BMC's REST service did not answer (HTTP 503)")))
        << r.out.toStdString();

    // The host's steps are done; the BMC still lists the provider, and the
    // exit status says so.
    r = kiv({QStringLiteral("-deregister")});
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("Service deregistration successful")))
        << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral(
        "On this host the service is stopped and removed; the BMC still holds the KIV ZEV "
        "Provider and its namespaces (the BMC's REST service did not answer (HTTP 503))")))
        << r.out.toStdString();
    EXPECT_TRUE(waitFor([] { return services().isEmpty(); }));
    EXPECT_FALSE(serviceFilesPresent());
    EXPECT_EQ(m_bmc.command("providers")["providers"].size(), 1u);
}

// A BMC that takes connections and never answers (each call's own bound
// is 300 s here): the service commands give all their BMC steps one scaled
// budget, so the host's step is done and told at once, and the exit status
// says the BMC did not learn of it.
TEST_F(ServiceControlSandboxTest, ServiceControlEndsWhileTheBmcIsSilent)
{
    ASSERT_EQ(kiv({QStringLiteral("-register")}).exitCode, 0);
    ASSERT_TRUE(waitFor([] { return services().size() == 1 && QFileInfo::exists(kPidFile); }));
    ASSERT_TRUE(waitFor([&] { return serviceState() == "Running"; }));
    Json::Value silent;
    silent["silent"] = true;
    m_bmc.command("https-framing", silent);

    // The BMC steps' budget (60 s) and the service's own end: far below
    // one silent call, and below two.
    const qint64 bound = 120000;
    QElapsedTimer timer;
    timer.start();
    Result r = kiv({QStringLiteral("-stop")});
    const qint64 stopMs = timer.elapsed();
    EXPECT_LT(stopMs, bound) << r.out.toStdString();
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    EXPECT_TRUE(waitFor([] { return services().isEmpty(); }, 60000)) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("but the BMC could not be told")))
        << r.out.toStdString();
    EXPECT_FALSE(r.out.contains(QStringLiteral("oxausername"))) << r.out.toStdString();

    timer.restart();
    r = kiv({QStringLiteral("-deregister")});
    EXPECT_LT(timer.elapsed(), bound) << r.out.toStdString();
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    EXPECT_FALSE(serviceFilesPresent()) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("the BMC still holds the KIV ZEV Provider")))
        << r.out.toStdString();

    silent["silent"] = false;
    m_bmc.command("https-framing", silent);
}

// A service that took the stop request and is still at its last step (its
// pid file already gone, or never leaving): the removal waits for its end,
// at most the unit's stop timeout, says so once, then ends it; the unit
// goes only after the process did.
TEST_F(ServiceControlSandboxTest, DeregisterWaitsForAServiceStillRunning)
{
    ASSERT_EQ(kiv({QStringLiteral("-register")}).exitCode, 0);
    ASSERT_TRUE(waitFor([] { return services().size() == 1; }));
    ASSERT_EQ(kiv({QStringLiteral("-stop")}).exitCode, 0);
    ASSERT_TRUE(waitFor([] { return services().isEmpty(); }));
    // The delivered unit's stop timeout, 3 s after the time scale.
    const QString unitSource = QStringLiteral("/opt/kiv/scripts/kiv.service");
    const QString installedUnit = kUnit;
    for (const QString &unit : {unitSource, installedUnit}) {
        QByteArray text = readAll(unit);
        if (text.isEmpty())
            continue;
        text.replace("TimeoutStopSec=380min", "TimeoutStopSec=30s");
        ASSERT_TRUE(text.contains("TimeoutStopSec=30s")) << unit.toStdString();
        ASSERT_TRUE(writeAll(unit, text));
    }

    for (const bool pidFileGone : {true, false}) {
        SCOPED_TRACE(pidFileGone ? "pid file gone" : "pid file kept");
        if (m_bmc.command("providers")["providers"].empty())
            registerAgent();
        // Installs the service, or starts the one installed.
        ASSERT_EQ(kiv({QStringLiteral("-register")}).exitCode, 0);
        ASSERT_TRUE(waitFor([] { return services().size() == 1; }));
        ASSERT_EQ(kiv({QStringLiteral("-stop")}).exitCode, 0);
        ASSERT_TRUE(waitFor([] { return services().isEmpty(); }));
        // A service busy for ever, on the agent's own program path (see
        // BusyServiceIsReportedAfterTheBound).
        const QString aside = kKiv + QStringLiteral(".agent");
        ASSERT_TRUE(QFile::rename(kKiv, aside));
        ASSERT_TRUE(QFile::copy(QStringLiteral(TEST_LOCKER_PATH), kKiv));
        QProcess locker;
        locker.start(kKiv, {QStringLiteral("/opt/kiv/bin"), QStringLiteral("/svc"),
                            QStringLiteral("--ignore-usr1")});
        const bool lockerStarted = locker.waitForStarted(10000) && locker.waitForReadyRead(20000);
        ASSERT_TRUE(QFile::remove(kKiv));
        ASSERT_TRUE(QFile::rename(aside, kKiv));
        ASSERT_TRUE(lockerStarted);
        ASSERT_EQ(locker.readAll(), QByteArray("ready\n"));
        if (pidFileGone)
            ASSERT_TRUE(QFile::remove(kPidFile));

        // The unit must outlive the process: look while the command runs.
        QProcess dereg;
        dereg.setProcessChannelMode(QProcess::MergedChannels);
        dereg.start(kKiv, {QStringLiteral("-deregister")});
        ASSERT_TRUE(dereg.waitForStarted(20000));
        bool removedUnderAService = false;
        QElapsedTimer timer;
        timer.start();
        while (!dereg.waitForFinished(20)) {
            // A killed child stays a zombie until it is reaped: ended.
            const QByteArray stat =
                readAll(QStringLiteral("/proc/%1/stat").arg(locker.processId()));
            if (!serviceFilesPresent() && !stat.isEmpty() && !stat.contains(") Z "))
                removedUnderAService = true;
            if (timer.elapsed() > 300000) {
                dereg.kill();
                dereg.waitForFinished(10000);
                FAIL() << "kiv -deregister did not end";
            }
        }
        const QString out = QString::fromUtf8(dereg.readAll());
        EXPECT_FALSE(removedUnderAService) << out.toStdString();
        EXPECT_TRUE(locker.waitForFinished(10000)) << out.toStdString();
        EXPECT_EQ(dereg.exitCode(), 0) << out.toStdString();
        EXPECT_EQ(out.count(QStringLiteral("Waiting for KIV Service to end before removing it (at "
                                           "most 30 seconds)")),
                  1)
            << out.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("KIV Service did not end in time; ending it")))
            << out.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("Service deregistration successful")))
            << out.toStdString();
        EXPECT_FALSE(serviceFilesPresent());
    }
}

// A pid file naming a live process that is not the service: no signal,
// the file goes, and the service counts as stopped.
TEST_F(ServiceControlSandboxTest, StalePidFileNeverSignalsAnotherProcess)
{
    ASSERT_EQ(kiv({QStringLiteral("-register")}).exitCode, 0);
    ASSERT_TRUE(waitFor([] { return services().size() == 1; }));
    ASSERT_EQ(kiv({QStringLiteral("-stop")}).exitCode, 0);
    ASSERT_TRUE(waitFor([] { return services().isEmpty(); }));

    QProcess sleeper;
    sleeper.start(QStringLiteral("sleep"), {QStringLiteral("1000")});
    ASSERT_TRUE(sleeper.waitForStarted(10000));
    for (const QByteArray &text : {QByteArray::number(sleeper.processId()), QByteArray("abc"),
                                   QByteArray("0"), QByteArray("-5")}) {
        SCOPED_TRACE(text.toStdString());
        ASSERT_TRUE(writeAll(kPidFile, text + "\n"));
        const Result r = kiv({QStringLiteral("-stop")});
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("KIV is not running as a service")))
            << r.out.toStdString();
        EXPECT_FALSE(QFileInfo::exists(kPidFile));
        EXPECT_EQ(sleeper.state(), QProcess::Running);
    }
    sleeper.kill();
    sleeper.waitForFinished(10000);
}

// A service that takes the stop request and never ends: after the scaled
// 300 s of polls the stop reports it busy and fails.
TEST_F(ServiceControlSandboxTest, BusyServiceIsReportedAfterTheBound)
{
    ASSERT_EQ(kiv({QStringLiteral("-register")}).exitCode, 0);
    ASSERT_TRUE(waitFor([] { return services().size() == 1; }));
    ASSERT_EQ(kiv({QStringLiteral("-stop")}).exitCode, 0);
    ASSERT_TRUE(waitFor([] { return services().isEmpty(); }));

    // The service check wants the agent's own program file: the locker
    // starts from that path, then the agent goes back in place (the
    // locker's program then shows as replaced, as after a self-update).
    const QString aside = kKiv + QStringLiteral(".agent");
    ASSERT_TRUE(QFile::rename(kKiv, aside));
    ASSERT_TRUE(QFile::copy(QStringLiteral(TEST_LOCKER_PATH), kKiv));
    QProcess locker;
    locker.start(kKiv, {QStringLiteral("/opt/kiv/bin"), QStringLiteral("/svc"),
                        QStringLiteral("--ignore-usr1")});
    const bool lockerStarted = locker.waitForStarted(10000) && locker.waitForReadyRead(20000);
    ASSERT_TRUE(QFile::remove(kKiv));
    ASSERT_TRUE(QFile::rename(aside, kKiv));
    ASSERT_TRUE(lockerStarted);
    ASSERT_EQ(locker.readAll(), QByteArray("ready\n"));

    QElapsedTimer timer;
    timer.start();
    const std::string stateBefore = serviceState();
    const Result r = kiv({QStringLiteral("-stop")});
    // Still running: no success, and no "stopped" in the log or the state.
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("Waiting for KIV Service to stop")))
        << r.out.toStdString();
    EXPECT_TRUE(
        r.out.contains(QStringLiteral("The service is busy; it stops after its current step")))
        << r.out.toStdString();
    EXPECT_FALSE(r.out.contains(QStringLiteral("stopped successfully"))) << r.out.toStdString();
    EXPECT_GE(timer.elapsed(), 300000 / kScale);
    EXPECT_EQ(locker.state(), QProcess::Running);
    EXPECT_EQ(serviceState(), stateBefore);
    locker.kill();
    locker.waitForFinished(10000);
}

} // namespace
