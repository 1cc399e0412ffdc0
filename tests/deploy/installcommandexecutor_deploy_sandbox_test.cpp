// The deploy command's execute inside sim/sandbox: the state interface
// over the HTTPS road to the emulated BMC, staging directories laid out
// with the fake engine and their digests recorded, the fake engine's
// deploy run and log script, the real reboot and verify executors (the
// recording "/sbin/shutdown" stub), the real verification service with
// the test build's keys, agent packages built by make-packages and the
// detached rpm run of the self-update. The stage is a recording stand-in
// that leaves the state a stage would. Installed in /opt/kiv/bin, so the
// document directory and the configuration backup are the agent's own.
#include "enginetestsupport.h"
#include "stateinterfacefixture.h"

#include "app/deploy/installcommandexecutor.h"
#include "app/service/vrtoolslinuxservicemanager.h"
#include "app/verify/verifycommandexecutor.h"
#include "core/cryptointerface.h"
#include "engines/activate/rebootcommandexecutor.h"
#include "engines/deploy/stagedfiles.h"
#include "engines/engine/vrruxadapter.h"
#include "engines/verify/securityutilitylinux.h"
#include "standins.h"
#include "systeminventory.h"
#include "timesource.h"
#include "zevadapter_testsupport.h"

#include <QMutex>
#include <QProcess>
#include <QTemporaryFile>
#include <QThread>

#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

// GoogleTest finds this overload by argument-dependent lookup, so it stands in the global
// namespace beside QString and not in the unnamed one below. A failed comparison then prints the
// text in quotes.
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
// Prints the arguments -r, -- and now as [-r|--|now], which keeps empty elements visible.
inline void PrintTo(const QStringList &list, std::ostream *os)
{
    *os << '[' << list.join(QLatin1Char('|')).toStdString() << ']';
}

namespace {

using namespace statetest;
namespace et = enginetest;

// The directory that SetUp rebuilds for each test. Only the engine version test switches to
// kStage74, through useStaging.
const QString kStage = QStringLiteral("/var/tmp/kiv/stagingdirectory");
const QString kStage74 = QStringLiteral("/var/tmp/kiv/stage74");
// Holds what the tests make for themselves outside the staging directory: built packages, the copy
// of the engine service and the files a staged name must not reach.
const QString kWork = QStringLiteral("/var/tmp/kivdeploywork");
const QString kBin = QStringLiteral("/opt/kiv/bin");
const QString kBackup = QStringLiteral("/opt/kiv/config/backup_cfg_installing.dat");
// Where a self-update delivers the kiv_cfg.dat staged beside its package. SetUp removes it, so its
// presence after a run shows that this run delivered one.
const QString kConfigTarget = QStringLiteral("/usr/local/kiv/kiv_cfg.dat");
// The script a self-update leaves for its detached rpm run. The tests take its absence as proof
// that no self-update was prepared.
const QString kScript = kStage + QStringLiteral("/rpmselfupdate.sh");
const QString kComponentLog = QStringLiteral("/var/kzq/Component.log");
const QStringList kPackages = {QStringLiteral("a.rpm"), QStringLiteral("b.rpm"),
                               QStringLiteral("c.rpm")};
// The fixed time of ShortClock, 16 December 2026 at 01:00:00, written as year to second without
// separators. The two must be changed together.
const char kStartTime[] = "20261216010000";
const char kInProgressLine[] = "Self-update is in progress; doing nothing";
const char kSelfUpdateShown[] =
    "Another version of KIV is about to get deployed. KIV will now exit for self-update. Use "
    "status command after sometime to know the deployment status";

// A fixed wall clock; sleeps last at most 20 ms.
class ShortClock : public CTimeSource
{
public:
    QDateTime now() override
    {
        return QDateTime(QDate(2026, 12, 16), QTime(1, 0, 0), Qt::LocalTime);
    }
    void sleep(const struct timespec &interval) override
    {
        // Intervals under 20 ms keep their length and longer ones shrink to 20 ms. Whole seconds
        // need the branch below, because an interval of {5, 0} has no nanoseconds and would
        // otherwise not sleep at all. Sleeping a little for real still gives other processes time
        // to get on.
        struct timespec shortened = {0, std::min<long>(interval.tv_nsec, 20000000L)};
        if (interval.tv_sec > 0)
            shortened.tv_nsec = 20000000L;
        CTimeSource::sleep(shortened);
    }
};

// The stage: answers as told, counts its runs and leaves the request in
// the state a stage with that answer leaves.
class StageStandin : public CCommandExecutor
{
public:
    explicit StageStandin(CKIVMetaDataInterface *state) : CCommandExecutor(true, true, state) {}
    int execute() override
    {
        ++runs;
        // An empty nextState leaves the request alone, for the test that passes the status as an
        // argument and wants only the runs counted.
        if (!nextState.isEmpty()) {
            QList<int> none;
            (void)setStateAndMessage(nextState, 34, none);
        }
        return answer;
    }
    bool isCommandAllowed() override { return true; }
    // Independent of the message number written above: a test can change the answer alone and see
    // how the deploy reacts to it.
    int answer = 34;
    QString nextState = QStringLiteral("Staged");
    int runs = 0;
};

// Points descriptor 1 at a temporary file for the length of the call, so it catches what is
// printed through stdio as well as what child processes write to their inherited standard output.
QString captured(const std::function<void()> &call)
{
    QTemporaryFile out;
    (void)out.open();
    // Text still buffered from before the call must reach the real output first, or it would end
    // up in the captured text.
    fflush(stdout);
    const int saved = dup(1);
    dup2(out.handle(), 1);
    call();
    // The buffer has to be emptied while descriptor 1 still leads to the file; after the next dup2
    // the rest would go to the terminal.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    // The duplicated descriptor shares its file position with out, which now stands behind the
    // last byte written.
    out.seek(0);
    return QString::fromUtf8(out.readAll());
}

// Makes missing parent directories and replaces an existing file. False means that the file could
// not be opened or that not all bytes were taken.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A file that cannot be opened reads as empty. The marks in run rely on this: before the first
// stub call there may be no stubs.log, and its size then counts as 0.
QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns the exit code, or -1 if the program did not start, crashed or ran longer than five
// minutes. Error output is merged into the normal output, so a failed assertion can show the
// tool's own message.
int runTool(const QString &program, const QStringList &args, QString *output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(300000))
        return -1;
    // Filled only once the program has ended; after a timeout the caller's text is as it was.
    if (output)
        *output = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// The form in which additional messages name a status. The request's own MessageID is compared
// with getMessageKey instead, so the two must not be swapped in a check.
QString registryId(int statusId)
{
    QString id;
    CGlobal::getMessageId(statusId, id);
    return id;
}

// A report in which every package went from 1.0 to 2.0 with success. Only the node's return code
// varies, so that code alone decides between the outcomes a test expects.
QByteArray installDetails(const QByteArray &nodeCode)
{
    QByteArray xml = "<?xml version=\"1.0\"?><InstallDetails>"
                     "<IsInstallerSuccess>true</IsInstallerSuccess><NodeReturnCode>" +
                     nodeCode + "</NodeReturnCode><ComponentResults>";
    for (const QString &name : kPackages)
        xml += "<Component><ComponentName>" + name.toUtf8() +
               "</ComponentName><InstalledVersion>2.0</InstalledVersion><PreviousVersion>1.0"
               "</PreviousVersion><IsComponentSuccess>true</IsComponentSuccess>"
               "<ComponentReturnCode>Success</ComponentReturnCode></Component>";
    return xml + "</ComponentResults></InstallDetails>";
}

// The deploy scenario: the install details with NODECODE (1: reboot
// required), optionally a version.
QByteArray scenario(const QByteArray &nodeCode, const QByteArray &version = QByteArray())
{
    QJsonObject deploy{{"install_details", QString::fromUtf8(installDetails(nodeCode))}};
    QJsonObject root{{"deploy", deploy}};
    // Without a version the member is left out altogether and the fake engine is told nothing
    // about it; scenario("1", "7.3.9") makes it report an engine below 7.4.
    if (!version.isEmpty())
        root.insert("version", QString::fromUtf8(version));
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// A record counts if its operation or its mode has the name, and counts once if both do, since the
// || yields 0 or 1. The count runs over all records kept so far, not just those of the last run.
int operations(const char *operation)
{
    int n = 0;
    for (const QJsonObject &r : et::records())
        n += r.value("operation").toString() == QLatin1String(operation) ||
             r.value("mode").toString() == QLatin1String(operation);
    return n;
}

// SetUp leaves a request that would simply succeed: staged, on demand, online, with a scenario
// that ends in a pending reboot. A test changes the one thing it is about, calls run, and then
// looks at four places: the result, the console text, the request on the emulated BMC and the
// engine's records.
class DeployTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        // The clock is a member of the fixture, so TearDown has to take it out again before the
        // object is destroyed.
        CTimeSource::install(&m_clock);
        registerAgent();
        put(kServerPath, kValidServer);
        put(kAppliancePath, kValidServer);
        // Static members outlive a test, so the lock directory and the mode are set again each
        // time.
        CGlobal::m_lockDir = QDir(kBin);
        CGlobal::m_isMiniIsoMode = false;
        CCryptoInterface::setWrapKey(QString());
        et::clearFakeState();
        QFile::remove(KivStandins::controlPath());
        QFile::remove(KivStandins::callLogPath());
        QDir().mkpath(QStringLiteral("/var/log/rux"));
        QDir().mkpath(kWork);
        // Removes the report file under both paths, that of version 8 and later and the older one,
        // so that no report of an earlier test can be taken for a new one.
        for (bool is8 : {true, false})
            QFile::remove(CVRRUXAdapter::getInstallDetailsFilePath(is8));
        QFile::remove(kBackup);
        QFile::remove(kConfigTarget);
        // Besides the files this writes the staging directory into the state and records the
        // engine's digests.
        freshStaging();

        set(kSettings, "RequestStatus", "Staged");
        set(kSettings, "OperationMode", "Online");
        set(kSettings, "UpdateSubOperationAllowed", "Ignore");
        set(kSettings, "UriBaselineVersion", "2026.12.0");
        ASSERT_EQ(state().setBool(kSettings, "SaveLogs", false), 0);
        ASSERT_EQ(state().setBool(kSettings, "DirectDeploy", false), 0);
        ASSERT_EQ(state().setInt(kSettings, "WaitTimeInSeconds", 0), 0);
        // An empty list replaces the additional messages of the test before, which would otherwise
        // still be found by additional().
        ASSERT_EQ(state().setHIntentList(kSettings, "AdditionalMessageIDs", HIntentList()), 0);
        set(kVrKiv, "Mode", "ondemand");
        set(kVrKiv, "Verify", "noAutoVerify");
        set(kVrKiv, "OperationRequestor", "OS Administrator");
        ASSERT_EQ(state().setBool(kVrKiv, "IsSelfUpdate", false), 0);
        set(kVrKiv, "SelfUpdateStatus", "");
        set(kVrKiv, "KIVCompName", "");
        // The options are read, changed in two members and written back, which keeps whatever else
        // the object holds. With the action set to Always, a plain DEPLOY that does not restart is
        // a result of the deploy's own rule and not of the options.
        HSharedPtr options = state().getHIntent(kSettings, QStringLiteral("RebootOptions"));
        ASSERT_TRUE(options);
        options->setString(QStringLiteral("Action"), QStringLiteral("Always"));
        options->setString(QStringLiteral("RebootMessage"), QStringLiteral("deploy by test"));
        ASSERT_EQ(state().setHIntent(kSettings, QStringLiteral("RebootOptions"), options), 0);
        inventory();
        // Node code 1 stands for a required reboot, so a run with nothing else changed ends in
        // InstalledPendingReboot.
        ASSERT_TRUE(et::writeScenario(scenario("1")));
        m_security = QSharedPointer<CSecurityUtilityLinux>::create();
    }
    void TearDown() override
    {
        // A service left running would make the deploy of the next test refuse, since it checks
        // for a running engine first.
        if (m_service.state() != QProcess::NotRunning) {
            m_service.kill();
            m_service.waitForFinished(20000);
        }
        // The list holds the newest mount first, so stacked mounts come off in reverse order.
        // Detaching works even while a process still uses the target.
        for (const QString &m : m_mounts)
            ::umount2(QFile::encodeName(m).constData(), MNT_DETACH);
        CTimeSource::install(nullptr);
        StateInterfaceTest::TearDown();
    }

    // A failed write is reported with its key. ASSERT_EQ returns from this helper only, which is
    // also why the helper returns nothing.
    void set(const QString &ns, const char *key, const QString &value)
    {
        ASSERT_EQ(state().setString(ns, QLatin1String(key), value), 0) << key;
    }
    // The staging directory as a stage leaves it: engine and packages.
    void freshStaging()
    {
        // Succeeds too when the directory does not exist yet, so the first test needs no special
        // case.
        ASSERT_TRUE(QDir(kStage).removeRecursively());
        QString error;
        ASSERT_TRUE(et::makeEngineDir(kStage, {}, &error)) << error.toStdString();
        for (const QString &name : kPackages)
            ASSERT_TRUE(writeBytes(kStage + "/" + name, "package " + name.toUtf8()));
        useStaging(kStage);
    }
    // Call it after the engine files are in place: the digests are taken from what lies in the
    // directory at that moment, and an engine file changed later makes the deploy refuse to run
    // it.
    void useStaging(const QString &dir)
    {
        set(kVrKiv, "StagingDirectory", dir);
        CVRRUXAdapter engine(dir, dir, &state(), false, CVRRUXAdapter::isRUXVersion8OrLater(dir));
        ASSERT_EQ(engine.recordEngineDigests(), 0);
    }
    // The inventory a stage leaves: the packages ready to deploy.
    void inventory()
    {
        HSharedPtr r(new CSystemInventory());
        HIntentList list;
        for (const QString &file : kPackages) {
            HSharedPtr e(new CHIntent(QStringLiteral("CHIntent")));
            e->setString(QStringLiteral("ComponentFileName"), file);
            e->setString(QStringLiteral("ComponentName"), "Name " + file);
            e->setString(QStringLiteral("ComponentType"), QStringLiteral("Driver"));
            e->setString(QStringLiteral("DeploymentResult"), QStringLiteral("ReadyToDeploy"));
            list << e;
        }
        ASSERT_TRUE(
            CSystemInventory::setRecordList(*r, QStringLiteral("ComponentInventory"), list));
        r->setString(QStringLiteral("NodeStatus"), QStringLiteral("ReadyToDeploy"));
        // Read back after a deploy to show that writing the start time into the inventory does not
        // drop members that were there before.
        r->setString(QStringLiteral("BundleVersion"), QStringLiteral("2026.12.0"));
        ASSERT_EQ(state().setSystemInventory(r), 0);
    }

    // One deploy with the stage stand-in, the real reboot and verify
    // executors and the register stand-in; the console text in m_console.
    int run(bool rebootAfterDeploy = false, bool offline = false)
    {
        m_logMark = m_log.text().size();
        m_shutdownMark = readBytes(stubsLog()).size();
        const CCommandExecutorSharedPtr registration(
            new CStandinExecutor(CStandinExecutor::Register, &state()));
        const CCommandExecutorSharedPtr deregistration(
            new CStandinExecutor(CStandinExecutor::Deregister, &state()));
        // The real executor, which ends in the recording shutdown stub. The restart can therefore
        // be checked by its arguments without the machine going down.
        const CCommandExecutorSharedPtr restart(
            new CRebootCommandExecutor(false, false, &state(), false, false));
        const CCommandExecutorSharedPtr verify(new CVerifyCommandExecutor(
            false, false, &state(), deregistration,
            CVRToolsServiceManagerSharedPtr(new CVRToolsLinuxServiceManager(m_rest.get())), true,
            false));
        CInstallCommandExecutor deploy(false, false, &state(), &adapter(), m_rest.get(), m_stage,
                                       restart, registration, verify, m_security, rebootAfterDeploy,
                                       offline);
        // What lies in the staging directory is what a stage verified.
        (void)CStagedFiles::record(state().getString(kVrKiv, QStringLiteral("StagingDirectory")));
        int result = -1;
        // The result leaves through the captured variable, because captured itself returns the
        // console text.
        m_console = captured([&] { result = deploy.execute(); });
        return result;
    }
    // An empty text is contained in any output, so a case with "" claims nothing about the
    // console.
    bool shown(const QString &text) const { return m_console.contains(text); }
    QString runLog() const { return m_log.text().mid(m_logMark); }
    static QString stubsLog()
    {
        return qEnvironmentVariable("KIV_SIM_RECORD") + QStringLiteral("/stubs.log");
    }
    // The shutdown stub's calls of the last run, each as its fields.
    QList<QStringList> shutdowns() const
    {
        QList<QStringList> calls;
        // A line of tab-separated fields starts with the name of the stub. The line shutdown, -r,
        // --, now becomes the call -r, --, now, and lines of other stubs are passed over.
        for (const QString &line : QString::fromUtf8(readBytes(stubsLog()).mid(m_shutdownMark))
                                       .split('\n', Qt::SkipEmptyParts)) {
            const QStringList fields = line.split('\t');
            if (fields.first() == QLatin1String("shutdown"))
                calls.append(fields.mid(1));
        }
        return calls;
    }

    // Reads the resource of the emulated BMC directly instead of going through state(), so a value
    // seen here has really been sent.
    QString bmc(const char *path, const char *key)
    {
        return QString::fromStdString(resource(path)[key].asString());
    }
    QString request() { return bmc(kSettingsPath, "RequestStatus"); }
    QString message() { return bmc(kSettingsPath, "MessageID"); }
    QString product(const char *key) { return bmc(kProduct, key); }
    // One list per message, with the id first and its arguments behind it, as in {registryId(52),
    // kStage}. Entries with an empty id are free places and are skipped.
    QList<QStringList> additional()
    {
        QList<QStringList> out;
        const Json::Value settings = resource(kSettingsPath);
        for (const Json::Value &e : settings["AdditionalMessageIDs"]) {
            if (e["MessageID"].asString().empty())
                continue;
            QStringList entry{QString::fromStdString(e["MessageID"].asString())};
            for (const Json::Value &a : e["MessageArgs"])
                entry << QString::fromStdString(a.asString());
            out << entry;
        }
        return out;
    }
    // A bind mount for the test's lifetime.
    void bind(const QString &source, const QString &target, bool readOnly = false)
    {
        const QByteArray s = QFile::encodeName(source), t = QFile::encodeName(target);
        ASSERT_EQ(::mount(s.constData(), t.constData(), nullptr, MS_BIND, nullptr), 0)
            << strerror(errno);
        // Noted at the front, so that TearDown undoes the mounts newest first.
        m_mounts.prepend(target);
        // Linux ignores the read-only flag on the call that makes a bind mount, so it takes a
        // second call that remounts the target.
        if (readOnly)
            ASSERT_EQ(
                ::mount(nullptr, t.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
                0)
                << strerror(errno);
    }
    void startEngineService()
    {
        const QString program = kWork + QStringLiteral("/svc/vrrux_service_x64");
        QDir().mkpath(QFileInfo(program).path());
        // QFile::copy does not overwrite, so a copy left by an earlier run has to go first.
        QFile::remove(program);
        ASSERT_TRUE(QFile::copy(QStringLiteral(FAKERUX_PATH), program));
        ASSERT_TRUE(QFile::setPermissions(program, QFileDevice::ExeOwner | QFileDevice::ReadOwner));
        m_service.start(program, QStringList());
        ASSERT_TRUE(m_service.waitForStarted(20000));
        // Being started is not yet being seen: the check is repeated up to 200 times at 50 ms,
        // about ten seconds, before the assertion below decides.
        for (int i = 0; i < 200 && !CGlobal::isRUXServiceRunning(); ++i)
            QThread::msleep(50);
        ASSERT_TRUE(CGlobal::isRUXServiceRunning());
    }

    ShortClock m_clock;
    QSharedPointer<StageStandin> m_stage = QSharedPointer<StageStandin>::create(&state());
    QSharedPointer<CSecurityUtility> m_security;
    QProcess m_service;
    QStringList m_mounts;
    QString m_console;
    // Lengths of the log and of stubs.log when the last run began; the text behind them belongs to
    // that run.
    int m_logMark = 0;
    int m_shutdownMark = 0;
};

// ---------------------------------------------------------------- the whole deploy

TEST_F(DeployTest, StagedRequestDeploysAndPendsTheReboot)
{
    // SetUp turns log collection off; it is turned on here to count one gatherlogs call beside the
    // one deploy.
    ASSERT_EQ(state().setBool(kSettings, "SaveLogs", true), 0);
    EXPECT_EQ(run(), 34);
    EXPECT_EQ(m_stage->runs, 0) << "a staged request is not staged again";
    EXPECT_EQ(request(), QStringLiteral("InstalledPendingReboot"));
    EXPECT_TRUE(shown("Deploying using baseline 2026.12.0")) << m_console.toStdString();
    EXPECT_TRUE(shown("Deployment successful\nReboot required\n"));
    EXPECT_TRUE(shutdowns().isEmpty()) << "DEPLOY never restarts";
    EXPECT_EQ(operations("deploy"), 1);
    EXPECT_EQ(operations("gatherlogs"), 1) << "SaveLogs collects the engine's logs";
    const QString log = runLog();
    EXPECT_TRUE(log.contains(QStringLiteral("Deploy Start time - ") + kStartTime));
    EXPECT_TRUE(log.contains("Calling install() in vrrux adapter"));
    const QString inventory = QString(KIVConst::NS_SYSTEM_INVENTORY);
    // The same time goes to the log and to the inventory, and the fixed clock makes both
    // predictable.
    EXPECT_EQ(state().getString(inventory, QStringLiteral("DeployStartTime")), kStartTime);
    // The stage's members survive the start time's write.
    EXPECT_EQ(state().getString(inventory, QStringLiteral("BundleVersion")),
              QStringLiteral("2026.12.0"));
    // The backup taken before the engine run is gone once the results
    // were decided.
    EXPECT_FALSE(QFileInfo::exists(kBackup));
}

TEST_F(DeployTest, DeployRebootFromPendingRebootOnlyRestarts)
{
    set(kSettings, "RequestStatus", "InstalledPendingReboot");
    // The boot time the deploy saved: no restart since.
    CInstallCommandExecutor::saveLastBootUptime(&state());
    // The only difference to a plain DEPLOY is the reboot flag: InstalledPendingReboot is refused
    // without it, as the first row of the gate test shows, and with it leads straight to the
    // restart.
    const int result = run(true);
    EXPECT_EQ(result, 34);
    EXPECT_EQ(m_stage->runs, 0);
    EXPECT_EQ(operations("deploy"), 0) << "no engine run";
    const QList<QStringList> calls = shutdowns();
    ASSERT_EQ(calls.size(), 1);
    // Only the first three arguments are compared; what follows them in the call is left open.
    EXPECT_EQ(calls.first().mid(0, 3), (QStringList{"-r", "--", "now"}));
    EXPECT_FALSE(shown("?")) << "the restart asks no question: " << m_console.toStdString();
}

// ---------------------------------------------------------------- the gate

TEST_F(DeployTest, GateRefusesOrAdmitsByStateModeAndPermission)
{
    // Each row is refused with 15 for a reason of its own. The offline rows show that the
    // operation mode is matched exactly: "offline" in lower case counts as online and so does not
    // fit the offline environment, while "Offline" does not fit the online one.
    const struct {
        const char *what;
        const char *status;
        const char *mode;
        const char *subOperation;
        const char *operationMode;
        bool offline;
        bool reboot;
        int result;
        int message; // 0: unchanged
        const char *text;
    } cases[] = {
        {"DEPLOY after the engine run", "InstalledPendingReboot", "ondemand", "Ignore", "Online",
         false, false, 15, 0,
         "Current deploy status is InstalledPendingReboot. Deployment not allowed"},
        {"a finished request", "Activated", "ondemand", "Ignore", "Online", false, false, 15, 0,
         "Current deploy status is Activated. Deployment not allowed"},
        {"autostage asked to stage", "Staged", "autostage", "Stage", "Online", false, false, 15, 83,
         ""},
        {"automatic without permission", "Staged", "autodeploy", "Reboot", "Online", false, false,
         15, 82, ""},
        {"offline in lower case", "Staged", "ondemand", "Ignore", "offline", true, false, 15, 0,
         "Mode is recognised as Online but Environment is Offline. Command will not proceed"},
        {"offline mode online", "Staged", "ondemand", "Ignore", "Offline", false, false, 15, 0,
         "Mode is recognised as Offline, but the Environment is Online. Command will not "
         "proceed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set(kSettings, "RequestStatus", c.status);
        set(kSettings, "MessageID", "Unchanged");
        set(kVrKiv, "Mode", c.mode);
        set(kSettings, "UpdateSubOperationAllowed", c.subOperation);
        set(kSettings, "OperationMode", c.operationMode);
        EXPECT_EQ(run(c.reboot, c.offline), c.result);
        EXPECT_EQ(request(), QLatin1String(c.status));
        // MessageID was set to "Unchanged" before the run, so a row with 0 shows that the refusal
        // wrote no message. Only the two refusals by mode and permission, 83 and 82, replace it.
        EXPECT_EQ(message(), c.message ? getMessageKey(c.message) : QStringLiteral("Unchanged"));
        EXPECT_TRUE(shown(QLatin1String(c.text))) << m_console.toStdString();
        EXPECT_EQ(m_stage->runs, 0);
        EXPECT_EQ(operations("deploy"), 0);
    }
}

TEST_F(DeployTest, OfflineEnvironmentTakesExactOfflineAndTurnsVerificationOff)
{
    // Admitted by the mode, refused by the state after the mode's write.
    set(kSettings, "OperationMode", "Offline");
    set(kSettings, "RequestStatus", "InstallFailed");
    // The state InstallFailed gives the 15. Verify began as noAutoVerify, so finding noVerify
    // shows that the mode is handled, and its write done, before the state is judged.
    EXPECT_EQ(run(false, true), 15);
    EXPECT_EQ(product("Verify"), QStringLiteral("noVerify"));
    EXPECT_TRUE(runLog().contains("Deploy Command, Mode is recognised as Offline"));
}

TEST_F(DeployTest, AutodeployStopsAfterTheStageWithoutPermissionToDeploy)
{
    // Turned on so that the missing gatherlogs call below comes from stopping after the stage and
    // not from the setting.
    ASSERT_EQ(state().setBool(kSettings, "SaveLogs", true), 0);
    set(kSettings, "RequestStatus", "Pending");
    set(kVrKiv, "Mode", "autodeploy");
    set(kSettings, "UpdateSubOperationAllowed", "Stage");
    // The request passes from Pending through the stage to Staged and stops there, as only staging
    // is permitted. The result is the stage's 34, so not deploying is no failure; message 82 tells
    // why.
    EXPECT_EQ(run(), 34);
    EXPECT_EQ(m_stage->runs, 1);
    EXPECT_EQ(request(), QStringLiteral("Staged"));
    EXPECT_EQ(message(), getMessageKey(82));
    EXPECT_EQ(operations("deploy"), 0);
    EXPECT_EQ(operations("gatherlogs"), 0) << "no log collection";
    EXPECT_TRUE(
        runLog().contains("Deploy is not performed since the updatesuboperationallowed is Stage"));
}

TEST_F(DeployTest, RunningEngineServiceRefusesWithItsOwnMessage)
{
    startEngineService();
    EXPECT_EQ(run(), 50);
    EXPECT_TRUE(shown("An instance of RUX is already running. Deployment not allowed"));
    const QList<QStringList> extra = additional();
    ASSERT_FALSE(extra.isEmpty());
    // Searched for anywhere in the list, since other additional messages may stand beside it.
    EXPECT_TRUE(std::any_of(extra.begin(), extra.end(),
                            [](const QStringList &e) { return e.first() == registryId(50); }));
    // The refusal does not touch the request, so the same request can still be deployed once the
    // service has ended.
    EXPECT_EQ(request(), QStringLiteral("Staged"));
    EXPECT_EQ(operations("deploy"), 0);
}

// ---------------------------------------------------------------- staging

TEST_F(DeployTest, ScheduledRequestIsDeployedWithoutStagingAgain)
{
    set(kSettings, "RequestStatus", "Scheduled");
    m_stage->nextState = QStringLiteral("Scheduled");
    EXPECT_EQ(run(), 34);
    // Zero runs show that a scheduled request goes straight to the engine.
    EXPECT_EQ(m_stage->runs, 0);
    EXPECT_EQ(operations("deploy"), 1);
    EXPECT_EQ(request(), QStringLiteral("InstalledPendingReboot"));

    // A pending request is always staged first.
    set(kSettings, "RequestStatus", "Pending");
    m_stage->nextState = QStringLiteral("Staged");
    EXPECT_EQ(run(), 34);
    EXPECT_EQ(m_stage->runs, 1);
    EXPECT_TRUE(runLog().contains("After stage retCode=34"));
}

TEST_F(DeployTest, OnlyTheRetryMessageStagesAScheduledRequestAgain)
{
    // Message 71 is the one that asks for a new stage. It counts among several ids and in any
    // letter case, but only for a scheduled request: a staged one is left alone even with it, and
    // a pending one is staged without it.
    const QString retry = registryId(71);
    const struct {
        const char *status;
        QStringList ids;
        bool stages;
    } cases[] = {
        {"Scheduled", {}, false},
        {"Scheduled", {registryId(111)}, false},
        {"Scheduled", {registryId(50), retry}, true},
        {"scheduled", {retry.toLower()}, true},
        {"Staged", {retry}, false},
        {"PENDING", {}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.ids.join(',').toStdString());
        m_stage->runs = 0;
        m_stage->nextState.clear();
        // Only the staging step is called, so the restart, registration and verify executors stay
        // empty.
        CInstallCommandExecutor deploy(true, true, &state(), &adapter(), m_rest.get(), m_stage,
                                       CCommandExecutorSharedPtr(), CCommandExecutorSharedPtr(),
                                       CCommandExecutorSharedPtr(), m_security, false, false);
        EXPECT_EQ(deploy.stageIfRequired(QLatin1String(c.status), c.ids), 34);
        EXPECT_EQ(m_stage->runs, c.stages ? 1 : 0);
    }
}

TEST_F(DeployTest, StageResultsDecideWhetherTheDeployGoesOn)
{
    // Besides 34 the stage's 2, 3 and 4 let the deploy go on, and the final result is then the
    // deploy's own 34. Other answers end the run and are returned as they are, 0 included.
    const struct {
        int answer;
        bool deploys;
    } cases[] = {{2, true}, {3, true}, {4, true}, {43, false}, {1, false}, {0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        set(kSettings, "RequestStatus", "Pending");
        m_stage->answer = c.answer;
        m_stage->nextState = c.deploys ? QStringLiteral("Staged") : QStringLiteral("StageFailed");
        // Records add up over the rows, so only the difference tells whether this row ran the
        // engine.
        const int before = operations("deploy");
        const int result = run();
        EXPECT_EQ(operations("deploy") - before, c.deploys ? 1 : 0);
        if (c.deploys) {
            EXPECT_EQ(result, 34);
            EXPECT_EQ(request(), QStringLiteral("InstalledPendingReboot"));
        } else {
            EXPECT_EQ(result, c.answer);
            EXPECT_TRUE(shown("Staging failed; could not proceed to deploy"));
            EXPECT_EQ(request(), QStringLiteral("StageFailed"));
        }
    }
}

// ---------------------------------------------------------------- failures

TEST_F(DeployTest, MissingStagingDirectoryFailsWithItsName)
{
    ASSERT_TRUE(QDir(kStage).removeRecursively());
    EXPECT_EQ(run(), 51);
    EXPECT_EQ(request(), QStringLiteral("InstallFailed"));
    EXPECT_EQ(message(), getMessageKey(51));
    // The general failure 51 goes into the request's message, and the directory's name travels as
    // the argument of the additional message 52.
    EXPECT_TRUE(additional().contains(QStringList{registryId(52), kStage}));
    EXPECT_TRUE(shown("Staging directory does not exists; deploy failed"));
    EXPECT_EQ(operations("deploy"), 0);
}

TEST_F(DeployTest, MissingEngineFileOrComponentFails)
{
    // The direct deploy setting excuses a missing package but not a missing engine file: without
    // b.rpm it still reaches the engine, without gatherlogs.sh it fails like the ordinary deploy.
    const struct {
        const char *what;
        const char *removed;
        bool directDeploy;
        int result;
    } cases[] = {
        {"a staged component", "b.rpm", false, 79},
        {"a staged component, direct deploy", "b.rpm", true, 34},
        {"an engine file", "gatherlogs.sh", true, 79},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        freshStaging();
        set(kSettings, "RequestStatus", "Staged");
        ASSERT_EQ(state().setBool(kSettings, "DirectDeploy", c.directDeploy), 0);
        // Removed before run, which records the staged files only then. The record lacks this file
        // from the start, so the failure does not come from a difference to the record.
        ASSERT_TRUE(QFile::remove(kStage + "/" + c.removed));
        // Starts the operation counts at zero for this row; the scenario is written again
        // afterwards.
        et::clearFakeState();
        ASSERT_TRUE(et::writeScenario(scenario("1")));
        EXPECT_EQ(run(), c.result);
        if (c.result == 79) {
            EXPECT_EQ(request(), QStringLiteral("InstallFailed"));
            EXPECT_EQ(message(), getMessageKey(79));
            EXPECT_TRUE(shown("Deployment failed due to missing RUX files/components in the "
                              "staging directory"));
            EXPECT_EQ(operations("deploy"), 0);
        } else {
            EXPECT_EQ(request(), QStringLiteral("InstalledPendingReboot"));
            EXPECT_EQ(operations("deploy"), 1);
        }
    }
}

TEST_F(DeployTest, EngineVersionFailuresStopBeforeTheRun)
{
    QString error;
    ASSERT_TRUE(QDir(kStage74).removeRecursively());
    ASSERT_TRUE(et::makeEngineDir(kStage74, {"--release", "7.4.2"}, &error)) << error.toStdString();
    // freshStaging fills only kStage, so the packages are laid out here by hand. Without them the
    // run would fail for missing components before this test's subject is reached.
    for (const QString &name : kPackages)
        ASSERT_TRUE(writeBytes(kStage74 + "/" + name, "package " + name.toUtf8()));
    useStaging(kStage74);

    // The directory is one of release 7.4.2, but the engine answers 7.3.9, which lies below the
    // required 7.4.
    ASSERT_TRUE(et::writeScenario(scenario("1", "7.3.9")));
    EXPECT_EQ(run(), 49);
    EXPECT_EQ(message(), getMessageKey(49));
    EXPECT_TRUE(shown("Version of RUX in the baseline ISO is lower than 7.4; Deploy Failed"));

    // An engine changed after the stage is not run, not even for its version.
    set(kSettings, "RequestStatus", "Staged");
    // The version is acceptable again, so the altered program is the only thing left to refuse.
    ASSERT_TRUE(et::writeScenario(scenario("1")));
    QFile program(kStage74 + "/x64/vrrux_bin_x64");
    ASSERT_TRUE(program.open(QIODevice::Append));
    // Added behind the digests that useStaging recorded, so the program no longer matches them and
    // the run fails with 46, which reports that the version could not be read.
    program.write("changed");
    program.close();
    EXPECT_EQ(run(), 46);
    EXPECT_EQ(request(), QStringLiteral("InstallFailed"));
    EXPECT_EQ(message(), getMessageKey(46));
    EXPECT_TRUE(shown("Unable to execute RUX to verify RUX version; Deploy Failed"));
    EXPECT_EQ(operations("deploy"), 0);
}

TEST_F(DeployTest, InstallDetailsThatCannotBeRemovedFailTheDeploy)
{
    const QString details = CVRRUXAdapter::getInstallDetailsFilePath(true);
    // An old report that tells of full success. Were it left in place and the engine to write
    // none, the run could be taken for a successful one.
    ASSERT_TRUE(writeBytes(details, installDetails("1")));
    // A mount point cannot be unlinked.
    bind(details, details, true);
    EXPECT_EQ(run(), 103);
    EXPECT_EQ(request(), QStringLiteral("InstallFailed"));
    EXPECT_EQ(message(), getMessageKey(103));
    EXPECT_TRUE(runLog().contains(QStringLiteral("Failed to remove ") + details));
    EXPECT_EQ(operations("deploy"), 0) << "a stale report is never read as the run's";
}

TEST_F(DeployTest, LogsAreNotCollectedOfflineOrOnARefusal)
{
    ASSERT_EQ(state().setBool(kSettings, "SaveLogs", true), 0);
    set(kSettings, "RequestStatus", "Activated");
    EXPECT_EQ(run(), 15);
    EXPECT_EQ(operations("gatherlogs"), 0);

    set(kSettings, "RequestStatus", "Staged");
    set(kSettings, "OperationMode", "Offline");
    (void)run(false, true);
    EXPECT_EQ(operations("deploy"), 1);
    EXPECT_EQ(operations("gatherlogs"), 0);
}

// ---------------------------------------------------------------- self-update

class SelfUpdateTest : public DeployTest
{
protected:
    void SetUp() override
    {
        // Has to come first, since it clears the self-update members that are set below and builds
        // the staging directory.
        DeployTest::SetUp();
        installAgent12();
        recordRpm("4.18.0");
        ASSERT_EQ(state().setBool(kVrKiv, "IsSelfUpdate", true), 0);
        set(kVrKiv, "SelfUpdateStatus", "Pending");
        QFile::remove(kScript);
        CInstall::removeSelfUpdateRecord();
    }
    // kiv-6.7.0-12 in the sandbox's rpm database, once.
    void installAgent12()
    {
        QString q;
        // The database outlives a test, and a finished upgrade leaves a later build in it. Only
        // then, or when there is none, is the old entry dropped and build 12 registered again.
        if (runTool(QStringLiteral("rpm"), {"-q", "kiv"}, &q) == 0 && q.startsWith("kiv-6.7.0-12"))
            return;
        (void)runTool(QStringLiteral("rpm"), {"-e", "--justdb", "--nodeps", "kiv"});
        const QString rpm = agent("6.7.0-12", {});
        ASSERT_EQ(runTool(QStringLiteral("rpm"), {"-i", "--justdb", "--nodeps", rpm}, &q), 0)
            << q.toStdString();
    }
    // rpm itself at VERSION in the rpm database, as the host reports it.
    void recordRpm(const QString &version)
    {
        // The query format prints the bare version without a line end, so it can be compared as it
        // is.
        QString q;
        if (runTool(QStringLiteral("rpm"), {"-q", "--qf", "%{VERSION}", "rpm"}, &q) == 0 &&
            q == version)
            return;
        (void)runTool(QStringLiteral("rpm"), {"-e", "--justdb", "--nodeps", "rpm"});
        QString out;
        ASSERT_EQ(runTool(QStringLiteral(MAKE_PACKAGES),
                          {"--testset", QStringLiteral(TESTSET_DIR), "--out", kWork + "/rpms",
                           "--file", "rpm-" + version + ".rpm", "rpm", "rpm", version},
                          &out),
                  0)
            << out.toStdString();
        // The tool's last line of output is the path of the package it built; lines before it are
        // ignored.
        const QString rpm = out.trimmed().split('\n').last();
        ASSERT_EQ(runTool(QStringLiteral("rpm"), {"-i", "--justdb", "--nodeps", rpm}, &q), 0)
            << q.toStdString();
    }
    // An agent package built into the work directory.
    QString agent(const QString &version, const QStringList &options)
    {
        // The options go before the word agent. With none the package stays unsigned; {"--sign",
        // "known1"} gives one that the agent accepts.
        QString out;
        EXPECT_EQ(runTool(QStringLiteral(MAKE_PACKAGES),
                          QStringList{"--testset", QStringLiteral(TESTSET_DIR), "--out",
                                      kWork + "/rpms"} +
                              options + QStringList{"agent", "kiv", version},
                          &out),
                  0)
            << out.toStdString();
        return out.trimmed().split('\n').last();
    }
    // The package staged under its own name.
    QString stageAgent(const QString &version, const QStringList &options)
    {
        const QString built = agent(version, options);
        const QString name = QFileInfo(built).fileName();
        // A package of that name may be left from an earlier case, and QFile::copy would not
        // replace it.
        QFile::remove(kStage + "/" + name);
        EXPECT_TRUE(QFile::copy(built, kStage + "/" + name));
        set(kVrKiv, "KIVCompName", name);
        return name;
    }
    // Gives the full name, such as kiv-6.7.0-12.noarch, or rpm's own message if the package is not
    // installed, which then matches no expected build.
    QString installedAgent()
    {
        QString q;
        (void)runTool(QStringLiteral("rpm"), {"-q", "kiv"}, &q);
        return q.trimmed();
    }
    bool waitForComponentLog(const QString &text)
    {
        // Polls for up to a minute, 600 times 100 ms. Both the given text and rpm's "Preparing..."
        // are required, so the script's line alone does not pass for an rpm run that has begun.
        for (int i = 0; i < 600; ++i) {
            const QString log = QString::fromUtf8(readBytes(kComponentLog));
            if (log.contains(text) && log.contains(QLatin1String("Preparing...")))
                return true;
            QThread::msleep(100);
        }
        return false;
    }
    // The detached rpm run has ended when rpm shows the build.
    bool waitForAgent(const QString &expected)
    {
        // Also waits up to a minute. A test that ended sooner could leave rpm changing the
        // database while the next one is being set up.
        for (int i = 0; i < 600; ++i) {
            if (installedAgent() == expected)
                return true;
            QThread::msleep(100);
        }
        return false;
    }
};

TEST_F(SelfUpdateTest, KnownSignedBuildReinstallsDetached)
{
    const QString name = stageAgent("6.7.0-13", {"--sign", "known1"});
    // The configuration lies in a directory beside the package, named after it with _conf at the
    // end.
    ASSERT_TRUE(writeBytes(kStage + "/kiv-6.7.0-13.linux.x86_64_conf/kiv_cfg.dat", "cfg=13\n"));
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(product("SelfUpdateStatus"), QStringLiteral("InProgress"));
    // The request stays Staged: the run only starts the self-update, and the deploy itself has not
    // happened yet.
    EXPECT_EQ(request(), QStringLiteral("Staged"));
    EXPECT_TRUE(shown(kSelfUpdateShown)) << m_console.toStdString();
    EXPECT_EQ(operations("deploy"), 0) << "the engine does not run";
    // The script is read after run returned, while rpm may still be working; this is why the
    // installed build is checked last and by polling.
    const QString script = QString::fromUtf8(readBytes(kScript));
    EXPECT_TRUE(script.contains("-Uvh")) << script.toStdString();
    // A later build is an upgrade: "--reinstall" has rpm 4.18 refuse it
    // for the files both builds hold.
    EXPECT_FALSE(script.contains("--reinstall")) << script.toStdString();
    // rpm installs the verified private copy, never the staged name.
    EXPECT_TRUE(script.contains("/pkgcopy.")) << script.toStdString();
    // Compared by content, which shows that the file delivered is the one staged for build 13.
    EXPECT_EQ(readBytes(kConfigTarget), QByteArray("cfg=13\n"));
    EXPECT_TRUE(waitForComponentLog("Source:   " + name)) << readBytes(kComponentLog).toStdString();
    EXPECT_TRUE(waitForAgent(QStringLiteral("kiv-6.7.0-13.noarch")))
        << installedAgent().toStdString() << readBytes(kComponentLog).toStdString();
}

TEST_F(SelfUpdateTest, LaterBuildOptionsFollowTheHostsRpm)
{
    const QString build13 = agent("6.7.0-13", {"--sign", "known1"});
    const QString version68 = agent("6.8.0-1", {"--sign", "known1"});
    // Neither the host's rpm, 4.11.3 or 4.18.0, nor the size of the step, build or version,
    // changes the options: a later package is installed with -Uvh alone.
    const struct {
        const char *rpm;
        QString package;
        QStringList options;
    } cases[] = {
        {"4.18.0", build13, {"-Uvh"}},
        {"4.11.3", build13, {"-Uvh"}},
        {"4.18.0", version68, {"-Uvh"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.rpm) + " " + c.package.toStdString());
        recordRpm(QLatin1String(c.rpm));
        // Comes after the rpm version has been changed and before the options are asked for, so no
        // earlier check can decide this row.
        CGlobal::resetSelfUpdateCheck();
        EXPECT_EQ(CInstallCommandExecutor::selfUpdateOptions(c.package), c.options);
    }
    CGlobal::resetSelfUpdateCheck();
    // Puts back the rpm version that SetUp records, for whatever runs next on the same database.
    recordRpm("4.18.0");
}

TEST_F(SelfUpdateTest, NewerVersionUpgradesWithoutReinstall)
{
    // No _conf directory is staged with it, so the upgrade has to work without a configuration and
    // must not create one.
    stageAgent("6.8.0-1", {"--sign", "known1"});
    EXPECT_EQ(run(), 0);
    const QString script = QString::fromUtf8(readBytes(kScript));
    EXPECT_TRUE(script.contains("-Uvh")) << script.toStdString();
    EXPECT_FALSE(script.contains("--reinstall"));
    EXPECT_FALSE(script.contains("--replacepkgs"));
    EXPECT_FALSE(QFileInfo::exists(kConfigTarget)) << "no configuration delivered";
    EXPECT_TRUE(waitForAgent(QStringLiteral("kiv-6.8.0-1.noarch")))
        << installedAgent().toStdString();
}

TEST_F(SelfUpdateTest, UnverifiedOrMisnamedPackageFailsAndInstallsNothing)
{
    ASSERT_TRUE(writeBytes(kWork + "/outside/kiv-x.rpm", "outside"));
    ASSERT_TRUE(writeBytes(kWork + "/outside_conf/kiv_cfg.dat", "outside\n"));
    // Each row stages its package by its own function. The path row climbs four levels from the
    // staging directory to the root and then down to a file outside. The link row points at a
    // package signed with the known key, so the link itself is the only reason left to refuse it.
    const struct {
        const char *what;
        std::function<void()> prepare;
    } cases[] = {
        {"unsigned", [&] { stageAgent("6.7.0-13", {}); }},
        {"signed by an unknown key",
         [&] {
             stageAgent("6.7.0-13", {"--sign", "unknown"});
         }},
        {"a path out of the staging directory",
         [&] { set(kVrKiv, "KIVCompName", "../../../.." + kWork + "/outside/kiv-x.rpm"); }},
        {"a link in the staging directory",
         [&] {
             const QString built = agent("6.7.0-13", {"--sign", "known1"});
             QFile::remove(kStage + "/kiv-link.rpm");
             ASSERT_TRUE(QFile::link(built, kStage + "/kiv-link.rpm"));
             set(kVrKiv, "KIVCompName", "kiv-link.rpm");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set(kSettings, "RequestStatus", "Staged");
        set(kVrKiv, "SelfUpdateStatus", "Pending");
        // The row before ended in InstallFailed, so request and self-update status are put back
        // before the new package is staged.
        c.prepare();
        EXPECT_EQ(run(), 80);
        EXPECT_EQ(request(), QStringLiteral("InstallFailed"));
        EXPECT_EQ(message(), getMessageKey(80));
        // A link is no file a stage records: the check of the staged files
        // refuses the tree before the self-update's own check.
        EXPECT_TRUE(shown("Signature verification of components failed; Staging Failed") ||
                    shown("Verification of the staged files failed: "));
        // Still Pending, and with no script, no configuration and build 12 still registered, the
        // refusal has left nothing half done.
        EXPECT_EQ(product("SelfUpdateStatus"), QStringLiteral("Pending"));
        EXPECT_FALSE(QFileInfo::exists(kScript));
        EXPECT_FALSE(QFileInfo::exists(kConfigTarget));
        EXPECT_EQ(installedAgent(), QStringLiteral("kiv-6.7.0-12.noarch"));
    }
}

TEST_F(SelfUpdateTest, StartedSelfUpdateIsNotRepeated)
{
    ASSERT_EQ(state().setBool(kSettings, "SaveLogs", true), 0);
    const QString name = stageAgent("6.7.0-13", {"--sign", "known1"});
    // The package manager installed the build; the new version's finish
    // has yet to complete it.
    QString q;
    (void)runTool(QStringLiteral("rpm"), {"-e", "--justdb", "--nodeps", "kiv"});
    // Registers the staged build directly, so the database looks as it does after the detached run
    // while the status still says what the old agent left there.
    ASSERT_EQ(
        runTool(QStringLiteral("rpm"), {"-i", "--justdb", "--nodeps", kStage + "/" + name}, &q), 0)
        << q.toStdString();
    for (const char *status : {"InProgress", "Completed"}) {
        SCOPED_TRACE(status);
        set(kVrKiv, "SelfUpdateStatus", status);
        set(kSettings, "MessageID", "Unchanged");
        // Returns 0 without touching status, request or message, so calling the deploy again
        // during a self-update does no harm to the one under way.
        EXPECT_EQ(run(), 0);
        EXPECT_TRUE(runLog().contains(kInProgressLine));
        EXPECT_EQ(product("SelfUpdateStatus"), QLatin1String(status));
        EXPECT_EQ(request(), QStringLiteral("Staged"));
        EXPECT_EQ(message(), QStringLiteral("Unchanged"));
        EXPECT_FALSE(QFileInfo::exists(kScript));
        EXPECT_EQ(operations("gatherlogs"), 0);
    }
}

TEST_F(SelfUpdateTest, FailedDetachedStartKeepsThePendingSelfUpdate)
{
    stageAgent("6.7.0-13", {"--sign", "known1"});
    set(kSettings, "MessageID", "Unchanged");
    // A shell that cannot be started.
    ASSERT_TRUE(writeBytes(kWork + "/noshell", "not a program\n"));
    ASSERT_TRUE(QFile::setPermissions(kWork + "/noshell", QFileDevice::ReadOwner));
    // /bin/sh is often a link, so the mount goes over the file it leads to. The file put there can
    // be read but not executed, which makes the detached start fail.
    bind(kWork + "/noshell", QFileInfo(QStringLiteral("/bin/sh")).canonicalFilePath());
    // The result is kept and checked later, so that the real shell is back before anything else
    // needs it. Taking the mount out of the list keeps TearDown from undoing it a second time.
    const int result = run();
    ::umount2(QFile::encodeName(m_mounts.takeFirst()).constData(), MNT_DETACH);
    EXPECT_EQ(result, 1);
    // InProgress must not remain after a failed start: the next deploy would take the self-update
    // for a running one and do nothing, whereas Pending lets it try again.
    EXPECT_EQ(product("SelfUpdateStatus"), QStringLiteral("Pending"));
    EXPECT_EQ(request(), QStringLiteral("Staged"));
    EXPECT_EQ(message(), QStringLiteral("Unchanged"));
    EXPECT_TRUE(runLog().contains("Self-update could not be started for kiv-6.7.0-13"));
    EXPECT_FALSE(shown(kSelfUpdateShown));
    EXPECT_EQ(installedAgent(), QStringLiteral("kiv-6.7.0-12.noarch"));
}

} // namespace
