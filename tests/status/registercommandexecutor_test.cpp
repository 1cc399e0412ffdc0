// The registration and removal executors over the scripted service
// manager, with the real start and stop executors, state interface and
// REST adapter against the emulator.
#include "servicecontroltestsupport.h"

#include "app/framework/commandexecutorfactory.h"
#include "app/status/deregistercommandexecutor.h"
#include "app/status/registercommandexecutor.h"
#include "app/status/startcommandexecutor.h"
#include "app/status/stopcommandexecutor.h"
#include "engines/activate/rebootcommandexecutor.h"
#include "frameworktestsupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

namespace {

using namespace svcctltest;
using frameworktest::levelOf;

// LockFiles creates the REST lock inside the directory SetUp puts into m_lockDir and the two
// instance locks one level above it. The removal is expected to find all three from that single
// setting, so a change to these paths or to m_lockDir must keep that relation.
const QString kStaging = QStringLiteral("/var/tmp/kiv/stagingdirectory");
const QString kRestLock = QStringLiteral("/opt/kiv/bin/oxarest.lock");
const QString kOnDemandLock = QStringLiteral("/opt/kiv/ondemand.lock");
const QString kServiceLock = QStringLiteral("/opt/kiv/service.lock");

// Another process holding a lock on a file until destroyed: an fcntl
// write lock (the instance locks) or an flock (the REST lock); without
// lockIt it only keeps the file open, as an agent between two REST calls.
class LockHolder
{
public:
    // The lock has to live in a second process because fcntl locks belong to a process: a lock
    // taken by the test itself would not conflict with the executor running in that same process.
    // The constructor forks a child that opens the file, takes the lock and then sleeps until the
    // destructor wakes it.
    LockHolder(const QString &path, bool useFlock, bool lockIt = true)
    {
        // An empty path starts no child and leaves held() false. LockFiles relies on this to
        // declare its three holders in every row and switch each one on by its path alone.
        if (path.isEmpty())
            return;
        // Two pipes carry the handshake: the child reports over ready whether it got the lock, and
        // the parent later tells it over m_release to end.
        int ready[2];
        if (pipe(ready) != 0 || pipe(m_release) != 0)
            return;
        // The name is encoded before the fork, which leaves the child with nothing but system
        // calls to make.
        const QByteArray name = QFile::encodeName(path);
        m_pid = fork();
        if (m_pid == 0) {
            const int fd = open(name.constData(), O_RDWR | O_CREAT, 0600);
            // The zeroed l_start and l_len together with SEEK_SET make the lock cover the whole
            // file, however long it grows.
            struct flock lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            // Both lock calls block until the lock is free, so an 'n' stands for a failed open or
            // lock call, not for a busy file. With lockIt false a successful open is enough.
            const bool held =
                fd >= 0 &&
                (!lockIt || (useFlock ? flock(fd, LOCK_EX) == 0 : fcntl(fd, F_SETLKW, &lock) == 0));
            char c = held ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            (void)!read(m_release[0], &c, 1);
            // _exit skips the exit handlers and the flushing of stdio buffers that the child
            // inherited from the test process, so no test output is written twice. Its end closes
            // the descriptor and with it drops the lock.
            _exit(0);
        }
        char c = 0;
        // This read waits for the child's report, so the lock is already in place when the
        // constructor returns and the code under test cannot get in first. The test on m_pid comes
        // first so that a failed fork does not lead to a read nobody answers.
        m_held = m_pid > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
        close(ready[1]);
    }
    ~LockHolder()
    {
        // Covers both the empty path and a failed fork, where there is no child to wake or wait
        // for.
        if (m_pid <= 0)
            return;
        (void)!write(m_release[1], "x", 1);
        int status = 0;
        // Once the child has been reaped its lock is gone, so the next table row starts with free
        // files.
        waitpid(m_pid, &status, 0);
        close(m_release[0]);
        close(m_release[1]);
    }
    // For a holder made with lockIt false this says that the file is open in the other process,
    // not that it is locked.
    bool held() const { return m_held; }

private:
    pid_t m_pid = -1;
    int m_release[2] = {-1, -1};
    bool m_held = false;
};

// Each test hands one scripted manager both to the executor under test and to the real start or
// stop executor built here. The manager's requests() therefore lists the calls of both in one
// sequence, such as install=0 followed by start=0.
class RegisterTest : public ServiceControlTest
{
protected:
    void SetUp() override
    {
        ServiceControlTest::SetUp();
        // m_lockDir is static and outlives the fixture, so its value is kept here and put back in
        // TearDown. Otherwise LockDirectoryMissing would pass its nonexistent directory on to
        // later tests.
        m_savedLockDir = CGlobal::m_lockDir;
        CGlobal::m_lockDir = QDir(QStringLiteral("/opt/kiv/bin"));
        // The refresh after a start reloads the stored credentials.
        ASSERT_EQ(adapter().saveCredentials(QLatin1String(kUser), QLatin1String(kPassword)), 0);
    }
    void TearDown() override
    {
        CGlobal::m_lockDir = m_savedLockDir;
        ServiceControlTest::TearDown();
    }
    CCommandExecutorSharedPtr starter(const CVRToolsServiceManagerSharedPtr &m)
    {
        return CCommandExecutorSharedPtr(
            new CStartCommandExecutor(false, false, m, &state(), &adapter(), false));
    }
    CCommandExecutorSharedPtr stopper(const CVRToolsServiceManagerSharedPtr &m)
    {
        return CCommandExecutorSharedPtr(
            new CStopCommandExecutor(false, false, m, &adapter(), &state()));
    }
    // Keeps the pauses of one second or more, in order, so that the expected lists need not name
    // shorter ones. Pauses of 200, 5000 and 20000 ms would come back as 5000 and 20000.
    std::vector<long> waitsSince(size_t mark) const
    {
        std::vector<long> out;
        for (long ms : pausesSince(mark))
            if (ms >= 1000)
                out.push_back(ms);
        return out;
    }
    // Counts what the emulator itself holds rather than asking the adapter, so an answer the
    // adapter remembers cannot pass for a removal.
    size_t providerCount() { return m_bmc.command("providers")["providers"].size(); }

    QDir m_savedLockDir;
};

// The start or stop executor is passed empty as well, yet the expected text names the service
// manager, and both constructors must give the same one.
TEST_F(RegisterTest, ANullServiceManagerIsRefused)
{
    const char *text = "Uninitialized pointer of type CVRToolsServiceManagerSharedPtr";
    EXPECT_EQ(statetest::thrown([&] {
                  CRegisterCommandExecutor(false, false, {}, {}, "/opt/kiv/bin/kiv", &state(),
                                           false, false);
              }),
              text);
    EXPECT_EQ(statetest::thrown([&] {
                  CDeregisterCommandExecutor(false, false, {}, {}, &adapter(), &state(), true,
                                             true);
              }),
              text);
}

TEST_F(RegisterTest, RegistrationGate)
{
    struct Row {
        const char *status;
        bool selfUpdate;
        bool allowed;
    };
    // Staging, Installing and Activating block the command, and the mixed spellings show that case
    // does not matter. A self-update lifts the block for Installing but not for Staging.
    const Row rows[] = {
        {"Pending", false, true},   {"Staging", false, false},      {"staging", true, false},
        {"Installing", true, true}, {"INSTALLING", false, false},   {"Activating", false, false},
        {"Staged", false, true},    {"InstallFailed", false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.status) + (row.selfUpdate ? " self" : ""));
        Facts f;
        f.requestStatus = QLatin1String(row.status);
        f.selfUpdate = row.selfUpdate;
        apply(f);
        auto m = manager({9});
        CRegisterCommandExecutor reg(false, false, m, starter(m), "/opt/kiv/bin/kiv", &state(),
                                     false, false);
        const Run r = run(reg);
        // With the firmware check off the deploy status does not matter, so even the blocked rows
        // are expected to register.
        if (!firmwareOk() || row.allowed) {
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.out, "Service already registered\nKIV Service is already running\n"
                             "Registration successful\n");
        } else {
            EXPECT_EQ(r.result, 15);
            // The message repeats the status as the document spells it, so the INSTALLING row
            // expects capitals here.
            EXPECT_EQ(r.out, "Current deploy status is " + std::string(row.status) +
                                 ". Register command is not allowed\n");
            // A refusal comes before the manager is asked for anything, even the service status.
            EXPECT_EQ(m->statusQueries(), 0);
        }
    }
}

TEST_F(RegisterTest, Registration)
{
    const std::string already = "Service already registered\n";
    const std::string started =
        "Waiting at most 20 seconds for KIV Service to start\nKIV Service started successfully\n";
    const std::string ok = "Registration successful\n";
    const std::string failed = "Registration failed\n";
    struct Row {
        const char *name;
        const char *mode;
        // The first flag lets the installation go ahead in the on-demand mode, where
        // OnDemandRegistersNothing shows it skipped without the flag. The second ends the command
        // before the start executor is used, so a stopped service stays stopped.
        bool regardless, installOnly;
        // The manager's answers in the order they are given. For {11, 10, 9} the first finds no
        // service and leads to the install, the second makes the start executor send its request,
        // and the third reports the service as running.
        QList<int> statuses;
        int installResult, startResult;
        int result;
        std::string out;
        QStringList requests;
        // The 5000 ms pause follows every install request, even a failed one. The 20000 ms pause
        // belongs to a start the manager accepted, so the row whose start fails has the first
        // pause without the second.
        std::vector<long> waits;
    };
    const Row rows[] = {
        {"running",
         "autostage",
         false,
         false,
         {9, 9},
         0,
         0,
         0,
         already + "KIV Service is already running\n" + ok,
         {},
         {}},
        {"stopped, started",
         "autodeploy",
         false,
         false,
         {10, 10, 9},
         0,
         0,
         0,
         already + started + ok,
         {"start=0"},
         {20000}},
        {"stopped, install only", "autostage", true, true, {10}, 0, 0, 0, already + ok, {}, {}},
        {"installed and started",
         "autostage",
         false,
         false,
         {11, 10, 9},
         0,
         0,
         0,
         started + ok,
         {"install=0", "start=0"},
         {5000, 20000}},
        {"install only", "autostage", true, true, {11}, 0, 0, 0, ok, {"install=0"}, {5000}},
        {"install fails", "autostage", false, false, {11}, 1, 0, 1, failed, {"install=1"}, {5000}},
        {"start fails",
         "autostage",
         false,
         false,
         {11, 10},
         0,
         1,
         1,
         "Failed to start KIV Service\n" + failed,
         {"install=0", "start=1"},
         {5000}},
        {"install only in onDemand",
         "ondemand",
         true,
         true,
         {11},
         0,
         0,
         0,
         ok,
         {"install=0"},
         {5000}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Facts f;
        f.mode = QLatin1String(row.mode);
        apply(f);
        auto m = manager(row.statuses);
        m->installResult = row.installResult;
        m->startResult = row.startResult;
        CRegisterCommandExecutor reg(false, false, m, starter(m), "/opt/kiv/bin/kiv", &state(),
                                     row.regardless, row.installOnly);
        // Both marks are taken right before the run, so pauses and log lines of earlier rows do
        // not count for this one.
        const size_t mark = sleepsMs().size();
        const int logAt = logMark();
        const Run r = run(reg);
        EXPECT_EQ(r.result, row.result);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(m->requests(), row.requests);
        EXPECT_EQ(waitsSince(mark), row.waits);
        const QString log = logSince(logAt);
        EXPECT_TRUE(log.contains(QStringLiteral("Oxa Accessibility = %1").arg(firmwareOk())));
        if (row.result != 0)
            EXPECT_EQ(levelOf(log, "Registration failed"), "[ERROR]");
        // The logged status is what the manager returned for the install, so it is 0 in the row
        // where the install works and the start then fails.
        if (row.requests.contains("install=0") || row.requests.contains("install=1"))
            EXPECT_TRUE(
                log.contains(QStringLiteral("installService status = %1").arg(row.installResult)));
    }
}

// In the on-demand mode the service is not wanted: nothing is asked of the
// manager, but the staging directory is made. With the firmware check off
// the mode is not read and the service is installed and started.
TEST_F(RegisterTest, OnDemandRegistersNothing)
{
    Facts f;
    f.mode = QStringLiteral("ondemand");
    apply(f);
    // Removed beforehand, so that the directory's presence after the run proves that this run made
    // it, and its absence in the other branch proves that it did not.
    QDir(kStaging).removeRecursively();
    // These answers serve the run with the firmware check off, which installs and starts; in the
    // other branch none of them is asked for.
    auto m = manager({11, 10, 9});
    CRegisterCommandExecutor reg(false, false, m, starter(m), "/opt/kiv/bin/kiv", &state(), false,
                                 false);
    const Run r = run(reg);
    EXPECT_EQ(r.result, 0);
    if (firmwareOk()) {
        EXPECT_EQ(r.out, "Registration successful\n");
        EXPECT_EQ(m->statusQueries(), 0);
        EXPECT_TRUE(QFileInfo(kStaging).isDir());
    } else {
        EXPECT_EQ(r.out, "Waiting at most 20 seconds for KIV Service to start\nKIV Service "
                         "started successfully\nRegistration successful\n");
        EXPECT_EQ(m->requests(), (QStringList{"install=0", "start=0"}));
        EXPECT_FALSE(QFileInfo::exists(kStaging));
    }
}

// A staging directory a manager pointed at a system tree is not created.
TEST_F(RegisterTest, RefusedStagingDirectoryIsNotCreated)
{
    if (!firmwareOk())
        GTEST_SKIP() << "the directory is made only with the firmware check on";
    Facts f;
    f.mode = QStringLiteral("ondemand");
    apply(f);
    const QString refused = QStringLiteral("/etc/kivstaging");
    QDir(refused).removeRecursively();
    QJsonObject data = documentObject(kData);
    data[QStringLiteral("StagingDirectory")] = refused;
    writeDocumentBytes(kData, QJsonDocument(data).toJson());
    restart();
    auto m = manager({9});
    CRegisterCommandExecutor reg(false, false, m, starter(m), "/opt/kiv/bin/kiv", &state(), false,
                                 false);
    const int logAt = logMark();
    const Run r = run(reg);
    // A refused staging directory does not fail the registration: the user sees success, and the
    // refusal shows up as an error in the log alone.
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, "Registration successful\n");
    EXPECT_FALSE(QFileInfo::exists(refused));
    EXPECT_EQ(levelOf(logSince(logAt), "not created"), "[ERROR]");
}

TEST_F(RegisterTest, Removal)
{
    // A service that has ended is not waited for.
    const std::string notRunning = "KIV is not running as a service\n";
    const std::string stopAsked;
    const std::string waited =
        "Waiting for KIV Service to end before removing it (at most 22800 seconds)\n";
    const std::string removed = "Successfully removed KIV ZEV Provider\n";
    struct Row {
        const char *name;
        QList<int> statuses;
        int stopResult, uninstallResult;
        bool removeProvider;
        // The rows expect one pause of 1000 ms fewer than this number: 3 gives two pauses and 2
        // gives one. With 0 there is neither a pause nor the waiting line.
        int aliveFor;
        int result;
        std::string out;
        QStringList requests;
        std::vector<long> waits;
    };
    // A refused stop ends the service part before any uninstall request. Removing the provider
    // does not depend on that outcome: it is carried out after a refused stop and after a failed
    // uninstall too, and its success does not turn the result back to 0.
    const Row rows[] = {
        {"stop refused",
         {9},
         1,
         0,
         false,
         0,
         1,
         "Failed to stop service. Service deregistration failed\n",
         {"stop=1"},
         {}},
        {"stop refused, provider removed",
         {9},
         1,
         0,
         true,
         0,
         1,
         "Failed to stop service. Service deregistration failed\n" + removed,
         {"stop=1"},
         {}},
        {"stopped",
         {9},
         0,
         0,
         false,
         0,
         0,
         stopAsked + "Service deregistration successful\n",
         {"stop=0", "uninstall=0"},
         {}},
        {"not running",
         {10},
         0,
         0,
         false,
         0,
         0,
         notRunning + "Service deregistration successful\n",
         {"uninstall=0"},
         {}},
        {"not installed",
         {11},
         0,
         0,
         false,
         0,
         0,
         notRunning + "Service deregistration successful\n",
         {"uninstall=0"},
         {}},
        {"uninstall fails",
         {10},
         0,
         1,
         false,
         0,
         1,
         notRunning + "Service deregistration failed\n",
         {"uninstall=1"},
         {}},
        {"uninstall fails, provider removed",
         {10},
         0,
         1,
         true,
         0,
         1,
         notRunning + "Service deregistration failed\n" + removed,
         {"uninstall=1"},
         {}},
        {"provider removed",
         {10},
         0,
         0,
         true,
         0,
         0,
         notRunning + "Service deregistration successful\n" + removed,
         {"uninstall=0"},
         {}},
        {"ends while waited for",
         {9},
         0,
         0,
         false,
         3,
         0,
         waited + "Service deregistration successful\n",
         {"stop=0", "uninstall=0"},
         {1000, 1000}},
        {"not running, its last step still under way",
         {10},
         0,
         0,
         true,
         2,
         0,
         notRunning + waited + "Service deregistration successful\n" + removed,
         {"uninstall=0"},
         {1000}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A row that removed the provider leaves the emulator without one, so it is registered
        // again and each row starts from exactly one.
        if (providerCount() == 0)
            registerAgent();
        restart();
        ASSERT_EQ(providerCount(), 1u);
        auto m = manager(row.statuses);
        m->stopResult = row.stopResult;
        m->uninstallResult = row.uninstallResult;
        m->aliveFor = row.aliveFor;
        CDeregisterCommandExecutor dereg(false, false, m, stopper(m), &adapter(), &state(),
                                         row.removeProvider, false);
        const size_t mark = sleepsMs().size();
        const Run r = run(dereg);
        EXPECT_EQ(r.result, row.result);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(m->requests(), row.requests);
        EXPECT_EQ(waitsSince(mark), row.waits);
        EXPECT_EQ(providerCount(), row.removeProvider ? 0u : 1u);
    }
}

// The removal's wait is on the console while it lasts, also on a pipe.
TEST_F(RegisterTest, RemovalWaitIsShownBeforeItEnds)
{
    // Takes a copy of the output at the moment the uninstall is requested, which comes after the
    // wait. A waiting line still sitting in a stdio buffer would be missing from that copy, though
    // it would turn up in the output read after the command.
    class Seeing : public ScriptedServiceManager
    {
    public:
        Seeing(QList<int> statuses, const OutputFile &out)
            : ScriptedServiceManager(std::move(statuses)), m_out(out)
        {
        }
        int uninstallService() override
        {
            seenBeforeRemoval = m_out.written();
            return ScriptedServiceManager::uninstallService();
        }
        std::string seenBeforeRemoval;

    private:
        const OutputFile &m_out;
    };
    const struct {
        int status;
        std::string line;
    } cases[] = {
        {9, "Waiting for KIV Service to end before removing it (at most 22800 seconds)\n"},
        {10, "Waiting for KIV Service to end before removing it (at most 22800 seconds)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        std::string seen;
        {
            // The manager keeps a reference to this object, so it must be declared first: locals
            // are destroyed in reverse order, and the output then outlives its reader.
            OutputFile out;
            auto m = QSharedPointer<Seeing>::create(QList<int>{c.status}, out);
            // With 0 the service would already have ended and no waiting line would be printed at
            // all.
            m->aliveFor = 2;
            CDeregisterCommandExecutor dereg(false, false, m, stopper(m), &adapter(), &state(),
                                             false, false);
            EXPECT_EQ(dereg.execute(), 0);
            seen = m->seenBeforeRemoval;
        }
        EXPECT_NE(seen.find(c.line), std::string::npos) << seen;
    }
}

TEST_F(RegisterTest, FailedProviderRemovalFailsTheCommand)
{
    const Json::Value providers = m_bmc.command("providers")["providers"];
    ASSERT_EQ(providers.size(), 1u);
    // The path is read from the emulator's own list, so the injected failure meets the DELETE for
    // exactly this provider.
    fail("DELETE", providers[0]["path"].asString(), 500, "{}", 10);
    auto m = manager({10});
    CDeregisterCommandExecutor dereg(false, false, m, stopper(m), &adapter(), &state(), true,
                                     false);
    const int logAt = logMark();
    const Run r = run(dereg);
    // The host is done; the BMC still lists the provider: a failure.
    EXPECT_EQ(r.result, 1);
    // The service part has already succeeded and said so when the DELETE fails. The closing text
    // therefore separates what is done on the host from what the BMC still holds, while the result
    // is 1.
    EXPECT_EQ(r.out, "KIV is not running as a service\nService deregistration successful\n"
                     "Failed to remove the KIV ZEV Provider\n"
                     "On this host the service is stopped and removed; the BMC still holds the "
                     "KIV ZEV Provider and its namespaces (the BMC's REST service did not answer "
                     "(HTTP 500))\n");
    EXPECT_EQ(levelOf(logSince(logAt), "Failed to remove the KIV ZEV Provider"), "[ERROR]");
    EXPECT_EQ(providerCount(), 1u);
}

// The removal forgets the three namespaces: the next read of each goes to
// the BMC again.
TEST_F(RegisterTest, ProviderRemovalForgetsTheNamespaces)
{
    auto m = manager({10});
    CDeregisterCommandExecutor dereg(false, false, m, stopper(m), &adapter(), &state(), true,
                                     false);
    ASSERT_EQ(run(dereg).result, 0);
    EXPECT_EQ(providerCount(), 0u);
    EXPECT_FALSE(adapter().kivNamespaceExists());
}

// The lock files, deleted only with the installer's flag, only after the
// deleter took each lock itself: one another process holds stays.
TEST_F(RegisterTest, LockFiles)
{
    auto touch = [](const QString &path) { writeFile(path, QByteArray()); };
    struct Row {
        const char *name;
        bool deleteLocks;
        bool holdRest, holdOnDemand, holdService;
        bool missingService;
        // Makes the holder open the REST lock file without locking it. The row still sets
        // holdRest, so the file must stay and be logged as not deleted: for this file, being open
        // in another process is enough to keep it.
        bool restOpenOnly = false;
    };
    const Row rows[] = {
        {"kept without the flag", false, false, false, false, false},
        {"all free", true, false, false, false, false},
        {"service held", true, false, false, true, false},
        {"rest and ondemand held", true, true, true, false, false},
        {"service missing", true, false, false, false, true},
        {"rest open between two calls", true, true, false, false, false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (providerCount() == 0)
            registerAgent();
        restart();
        // The previous row may have deleted these files. They are made before the holders start,
        // and the service lock is taken away again where a row wants it missing.
        for (const QString &p : {kRestLock, kOnDemandLock, kServiceLock})
            touch(p);
        if (row.missingService)
            QFile::remove(kServiceLock);
        LockHolder rest(row.holdRest ? kRestLock : QString(), true, !row.restOpenOnly);
        LockHolder onDemand(row.holdOnDemand ? kOnDemandLock : QString(), false);
        LockHolder service(row.holdService ? kServiceLock : QString(), false);
        // Checked in both directions before the run: a holder that failed to lock would let the
        // deletion succeed and make the row test something else. The holders live until the end of
        // the iteration and so span the whole run.
        ASSERT_EQ(rest.held(), row.holdRest);
        ASSERT_EQ(onDemand.held(), row.holdOnDemand);
        ASSERT_EQ(service.held(), row.holdService);

        auto m = manager({10});
        CDeregisterCommandExecutor dereg(false, false, m, stopper(m), &adapter(), &state(), true,
                                         row.deleteLocks);
        const int logAt = logMark();
        // A lock file that has to stay does not fail the command; it is reported in the log.
        ASSERT_EQ(run(dereg).result, 0);
        const QString log = logSince(logAt);
        const struct {
            QString path;
            bool held;
            bool missing;
        } files[] = {{kRestLock, row.holdRest, false},
                     {kOnDemandLock, row.holdOnDemand, false},
                     {kServiceLock, row.holdService, row.missingService}};
        for (const auto &file : files) {
            SCOPED_TRACE(file.path.toStdString());
            // In the row with the REST and on-demand locks held, those two stay and are logged as
            // failed, while the free service lock is deleted. A missing file gives neither
            // message.
            const bool kept = !row.deleteLocks || file.held;
            EXPECT_EQ(QFileInfo::exists(file.path), kept && !file.missing);
            EXPECT_EQ(log.contains("Deleted " + file.path),
                      row.deleteLocks && !file.held && !file.missing);
            EXPECT_EQ(log.contains("Failed to delete " + file.path), row.deleteLocks && file.held);
        }
    }
}

TEST_F(RegisterTest, LockDirectoryMissing)
{
    CGlobal::m_lockDir = QDir(QStringLiteral("/opt/kiv/nowhere/bin"));
    auto m = manager({10});
    CDeregisterCommandExecutor dereg(false, false, m, stopper(m), &adapter(), &state(), true, true);
    const int logAt = logMark();
    // A lock directory that cannot be reached is logged and leaves the result at 0, as a held lock
    // does.
    ASSERT_EQ(run(dereg).result, 0);
    EXPECT_TRUE(logSince(logAt).contains("Unable to access folder  /opt/kiv/nowhere/bin"));
}

// In the minimal-ISO environment ACTIVATE hands the reboot executor the
// command's own removal (provider removed, lock files kept), built in the
// process; elsewhere the reboot stands alone.
TEST_F(RegisterTest, ActivateInTheMinimalIsoGetsTheRemoval)
{
    using Factory = CCommandExecutorFactory;
    for (const bool miniIso : {false, true}) {
        SCOPED_TRACE(miniIso ? "minimal ISO" : "installed");
        Factory::Trace trace;
        // The seam is static and points at a local of this iteration, so it has to be reset before
        // the trace goes out of scope.
        Factory::testSeams().trace = &trace;
        const bool saved = CGlobal::m_isMiniIsoMode;
        CGlobal::m_isMiniIsoMode = miniIso;
        Factory factory(&state(), &adapter(), m_rest.get(), true, false, true, false);
        CCommandExecutorSharedPtr executor;
        HSharedPtr force(new CHIntent);
        force->setString(QStringLiteral("parameter_name"), QStringLiteral("force"));
        force->setString(QStringLiteral("parameter_value"), QString());
        const bool built = factory.createExecutor(12, {force}, executor, false);
        // The global mode and the trace pointer are both put back before the first ASSERT. A
        // failed ASSERT returns from the test at once and would otherwise leave the mode changed
        // and the pointer dangling for later tests.
        CGlobal::m_isMiniIsoMode = saved;
        Factory::testSeams().trace = nullptr;
        ASSERT_TRUE(built);
        QStringList classes;
        for (const Factory::Creation &c : trace.created)
            classes << c.className;
        if (!miniIso) {
            EXPECT_EQ(classes, QStringList{"CRebootCommandExecutor"});
            EXPECT_TRUE(dynamic_cast<CRebootCommandExecutor *>(executor.data()));
            continue;
        }
        // The trace lists the objects in the order they are made, each one after those it needs.
        // The fixed positions 2 and 3 used below are valid because this check stops the test on
        // any other list.
        ASSERT_EQ(classes, (QStringList{"CVRToolsLinuxServiceManager", "CStopCommandExecutor",
                                        "CDeregisterCommandExecutor", "CRebootCommandExecutor"}));
        const Factory::Creation &removal = trace.created.at(2);
        // Arguments are counted from 0, so 6 and 7 are the last two of the removal's constructor,
        // the same pair that LockFiles passes as true and row.deleteLocks.
        EXPECT_TRUE(removal.arguments.at(6).flag) << "provider removed";
        EXPECT_FALSE(removal.arguments.at(7).flag) << "lock files kept";
        const Factory::Creation &reboot = trace.created.at(3);
        ASSERT_EQ(reboot.arguments.size(), 6);
        // Compares object identity: the reboot executor must hold the very removal recorded above,
        // not a second one built with other flags.
        EXPECT_EQ(reboot.arguments.at(5).object, removal.object);
        EXPECT_TRUE(dynamic_cast<CRebootCommandExecutor *>(executor.data()))
            << "the graph hands out the reboot executor";
    }
}

} // namespace
