// "kiv -deployfinish" end to end inside sim/sandbox: the real program over
// the HTTPS road to the emulated BMC, the fake engine in a staging
// directory, a deploy run of kiv-updatetool killed while its engine still
// deploys, and the files an installation of the agent leaves under
// "/usr/local/kiv" imported by the real import executor. Each row reads the
// exit status, the three files, the emulator's namespaces and inventory,
// the staging directory and the agent's log.
#include "deployfinishfixture.h"

#include "engines/deploy/stagedfiles.h"
#include "engines/install/install.h"
#include "systeminventory.h"

#include <QElapsedTimer>
#include <QThread>

#include <functional>

namespace {

using namespace statetest;
using namespace deployfinishtest;
namespace et = enginetest;

const QString kBin = QStringLiteral("/opt/kiv/bin");
const QString kKiv = QStringLiteral("/opt/kiv/bin/kiv");
const QString kStage = QStringLiteral("/var/tmp/kiv/stagingdirectory");
const QString kConf = QStringLiteral("/opt/kiv/vital/kiv.conf");
const QString kComponent = QStringLiteral("nic-5.1.rpm");

// Every log the agent's processes wrote.
QString agentLogs()
{
    QString text;
    const QFileInfoList files =
        QDir(QStringLiteral("/var/tmp/kiv"))
            .entryInfoList({QStringLiteral("kiv_*.log")}, QDir::Files, QDir::Name);
    for (const QFileInfo &f : files)
        text += QString::fromUtf8(readBytes(f.filePath()));
    return text;
}

bool waitFor(const std::function<bool()> &condition, int deadlineMs)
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

// The pid of the engine's deploy run (not a stage, version query or log
// script), 0 while there is none.
qint64 engineDeployPid()
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        const QByteArray line = readBytes(QStringLiteral("/proc/%1/cmdline").arg(entry));
        const QList<QByteArray> words = line.split('\0');
        if (!words.isEmpty() && words.first().endsWith("rux_bin_x64") &&
            words.contains("-inputfileenc") && !line.contains("DRYRUN"))
            return pid;
    }
    return 0;
}

// The install details that the engine leaves after deploying COMPONENT.
QByteArray installDetails(const QString &component)
{
    return "<InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess>"
           "<NodeReturnCode>1</NodeReturnCode><ComponentResults><Component><ComponentName>" +
           component.toUtf8() +
           "</ComponentName><InstalledVersion>5.1</InstalledVersion><PreviousVersion>5.0"
           "</PreviousVersion><IsComponentSuccess>true</IsComponentSuccess>"
           "<ComponentReturnCode>SuccessRebootRequired</ComponentReturnCode></Component>"
           "</ComponentResults></InstallDetails>";
}

// A deploy run of the engine that takes AFTERMS before it leaves its
// install details and ends with the reboot-required node code.
QByteArray deployScenario(int afterMs)
{
    Json::Value deploy;
    deploy["exit"] = 1;
    deploy["install_details"] = installDetails(kComponent).toStdString();
    Json::Value step;
    step["after_ms"] = afterMs;
    step["xml"] = "<executiondetails/>";
    deploy["progress"].append(step);
    Json::Value scenario;
    scenario["deploy"] = deploy;
    return QByteArray::fromStdString(Json::writeString(Json::StreamWriterBuilder(), scenario));
}

class DeployFinishEndToEndTest : public FinishFixture
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(CGlobal::applicationDirPath(), kBin) << "install the test binary in /opt/kiv/bin";
        registerWithServer();
        ASSERT_EQ(state().saveCredentials(QLatin1String(kUser), QLatin1String(kPassword)), 0);
        put("/redfish/v1/Managers", R"({"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]})");
        // The engine wait's 10 s polls divided by 100.
        m_settings = readBytes(kConf);
        QByteArray scaled = m_settings;
        scaled.replace("scale=1\n", "scale=100\n");
        ASSERT_TRUE(scaled.contains("scale=100\n"));
        // The scale divides the network bounds too: they stay 30 s and 300 s.
        scaled += "[timeouts]\nhttp_connect_ms=3000000\nhttp_io_ms=30000000\n";
        ASSERT_TRUE(writeBytes(kConf, scaled));
        removeInstallationFiles();
        for (const QFileInfo &f : QDir(QStringLiteral("/var/tmp/kiv"))
                                      .entryInfoList({QStringLiteral("kiv_*.log")}, QDir::Files))
            QFile::remove(f.filePath());
        et::clearFakeState();
        QDir().mkpath(QStringLiteral("/var/log/rux"));
        removeInstallDetails();
        layOutEngine(kStage, kStage + "/rux_bin_x64");
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(writeBytes(kStage + "/" + kComponent, "package"));
        useEngineDir(kStage);
        if (HasFatalFailure())
            return;
        finishState();
        ASSERT_EQ(state().setBool(kSettings, "DirectDeploy", true), 0);
    }
    void TearDown() override
    {
        endChildren();
        if (!m_settings.isEmpty())
            writeBytes(kConf, m_settings);
        StateInterfaceTest::TearDown();
    }

    struct Result {
        int exitCode = -1;
        QString out;
    };
    Result kiv(const QStringList &arguments)
    {
        m_logMark = agentLogs().size();
        m_from = mark();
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
        // What the program wrote, as the next process reads it.
        restart();
        return r;
    }
    QString runLog() const { return agentLogs().mid(m_logMark); }
    bool logged(const char *text) const { return runLog().contains(QLatin1String(text)); }
    std::string remote(const char *path, const char *key) { return resource(path)[key].asString(); }

    // The files an installation of the agent leaves, in the format of
    // -exportconfig; an empty text leaves the file out.
    void leave(const QByteArray &backup, const QByteArray &user, bool marker)
    {
        if (!backup.isEmpty())
            ASSERT_TRUE(writeBytes(kBackupFile, backup));
        if (!user.isEmpty())
            ASSERT_TRUE(writeBytes(kUserFile, user));
        if (marker)
            ASSERT_TRUE(writeBytes(kMarker, "1\n"));
    }

    // A deploy of kiv-updatetool through the factory's DEPLOY graph,
    // killed while its engine deploys; the engine is left running, as a
    // killed agent leaves it, with the pid the agent recorded for it.
    qint64 interruptedDeploy(int engineMs)
    {
        set(kSettings, "RequestStatus", "Staged");
        set(kVrKiv, "Mode", "ondemand");
        EXPECT_TRUE(et::writeScenario(deployScenario(engineMs)));
        // What lies in the staging directory is what a stage verified.
        EXPECT_EQ(CStagedFiles::record(kStage), 0);
        QProcess tool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KIV_REST_USER"), QLatin1String(kUser));
        env.insert(QStringLiteral("KIV_REST_PASSWORD"), QLatin1String(kPassword));
        tool.setProcessEnvironment(env);
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(kBin + "/kiv-updatetool", {QStringLiteral("deploy"), QStringLiteral("run")});
        EXPECT_TRUE(tool.waitForStarted(20000));
        qint64 engine = 0;
        QElapsedTimer timer;
        timer.start();
        while (tool.state() != QProcess::NotRunning && timer.elapsed() < 120000 &&
               (engine = engineDeployPid()) == 0)
            tool.waitForFinished(50);
        // The agent keeps its engine's pid as soon as the engine runs: in the
        // BMC, then in the local document deploy-finish reads.
        while (engine > 0 && tool.state() != QProcess::NotRunning && timer.elapsed() < 120000 &&
               (resource(kProduct)["VRRUXPID"].asInt64() != engine ||
                state().getInt(kVrKiv, "VRRUXPID") != engine))
            tool.waitForFinished(50);
        // A tool that already ended has no pid: kill(0) would end this test.
        if (tool.processId() > 0)
            kill(pid_t(tool.processId()), SIGKILL);
        tool.waitForFinished(30000);
        EXPECT_GT(engine, 0) << "the deploy did not reach its engine: "
                             << tool.readAll().toStdString();
        if (engine > 0)
            m_children << engine;
        restart();
        EXPECT_EQ(remote(kSettingsPath, "RequestStatus"), "Installing");
        EXPECT_EQ(kill(pid_t(engine), 0), 0) << "the engine outlives the agent";
        EXPECT_EQ(resource(kProduct)["VRRUXPID"].asInt64(), engine)
            << "the killed agent left its engine's pid";
        EXPECT_EQ(state().getInt(kVrKiv, "VRRUXPID"), engine);
        return engine;
    }

    // The agent's inventory: its package and one other component.
    void inventory()
    {
        HSharedPtr r(new CSystemInventory());
        HIntentList list;
        for (const auto &file : {qMakePair(kAgentPackage, QStringLiteral("7.0.0")),
                                 qMakePair(kComponent, QStringLiteral("5.0"))}) {
            HSharedPtr e(new CHIntent(QStringLiteral("CHIntent")));
            e->setString(QStringLiteral("ComponentFileName"), file.first);
            e->setString(QStringLiteral("InstalledVersion"), file.second);
            e->setString(QStringLiteral("VersionInBaseline"), file.first == kAgentPackage
                                                                  ? QStringLiteral("7.1.0")
                                                                  : QStringLiteral("5.1"));
            e->setString(QStringLiteral("DeploymentResult"), QStringLiteral("ReadyToDeploy"));
            list << e;
        }
        ASSERT_TRUE(
            CSystemInventory::setRecordList(*r, QStringLiteral("ComponentInventory"), list));
        r->setString(QStringLiteral("NodeStatus"), QStringLiteral("ReadyToDeploy"));
        ASSERT_EQ(state().setSystemInventory(r), 0);
    }
    // A self-update whose new agent was just installed.
    void selfUpdateFinished()
    {
        set(kSettings, "RequestStatus", "Staged");
        set(kVrKiv, "SelfUpdateStatus", "InProgress");
        ASSERT_EQ(state().setBool(kVrKiv, "IsSelfUpdate", true), 0);
        ASSERT_TRUE(writeBytes(kStage + "/" + kAgentPackage, "agent package"));
        // The package manager installed the running agent.
        ASSERT_TRUE(recordSelfUpdateOfThisAgent());
        inventory();
        leave(QByteArray(), QByteArray(), true);
    }
    // The BMC's inventory row of FILE.
    Json::Value bmcEntry(const QString &file)
    {
        const Json::Value inventory = resource(kInventoryPath);
        for (const Json::Value &e : inventory["ComponentInventory"])
            if (e["ComponentFileName"].asString() == file.toStdString())
                return e;
        return Json::Value();
    }

    // The restarts the recording "/sbin/shutdown" took so far.
    int shutdowns()
    {
        const QByteArray log = readBytes(qEnvironmentVariable("KIV_SIM_RECORD") + "/stubs.log");
        int n = 0;
        for (const QByteArray &line : log.split('\n'))
            n += line.startsWith("shutdown");
        return n;
    }

    QByteArray m_settings;
    int m_logMark = 0;
    size_t m_from = 0;
};

// ---------------------------------------------------------------- initialisation

TEST_F(DeployFinishEndToEndTest, InitialisationImportsTheInstallationsFiles)
{
    // The backup holds one interval, the user's file another: the value
    // the BMC ends with shows which imports applied, and in what order.
    const QByteArray backup = "[<POLLINGINTERVALINMINUTES>]\n30\n";
    const QByteArray user = "[<POLLINGINTERVALINMINUTES>]\n45\n";
    const QByteArray refused = "[<POLLINGINTERVALINMINUTES>]\n1\n";
    struct Case {
        const char *name;
        QByteArray backup, user;
        bool marker;
        int exitCode;
        int interval;
        bool backupStays, userStays, markerStays;
    };
    const Case cases[] = {
        {"both imports good", backup, user, true, 0, 45, false, false, false},
        {"no marker", backup, user, false, 1, 45, false, false, false},
        {"backup refused", refused, user, true, 1, 45, true, false, true},
        {"user file refused", backup, refused, true, 1, 30, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(state().setInt(kVrKiv, "PollingIntervalInMinutes", 5), 0);
        leave(c.backup, c.user, c.marker);
        const Result r = kiv({QStringLiteral("-deployfinish")});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out.toStdString() << runLog().toStdString();
        EXPECT_EQ(QFileInfo::exists(kBackupFile), c.backupStays);
        EXPECT_EQ(QFileInfo::exists(kUserFile), c.userStays);
        EXPECT_EQ(QFileInfo::exists(kMarker), c.markerStays);
        EXPECT_EQ(resource(kProduct)["PollingIntervalInMinutes"].asInt(), c.interval);
        EXPECT_EQ(state().getInt(kVrKiv, "PollingIntervalInMinutes"), c.interval);
        // The provider is registered again before the imports.
        EXPECT_GE(registrations(m_from), 1u);
        // Only a complete initialisation goes on to the request state.
        EXPECT_EQ(logged("update mode is detected as"), c.exitCode == 0);
        EXPECT_EQ(remote(kSettingsPath, "RequestStatus"), "Pending");
        for (const QString &f : {kBackupFile, kUserFile, kMarker})
            QFile::remove(f);
    }
}

// ---------------------------------------------------------------- engine deploy

TEST_F(DeployFinishEndToEndTest, EngineThatOutlivedTheAgentIsWaitedFor)
{
    // Long enough that the engine still runs when the command starts under
    // load (a loaded machine took more than 10 s from the killed deploy to
    // the command's look at the engine); it is the engine's own run, not a
    // pause of the agent, and the command waits only for what is left.
    const qint64 engine = interruptedDeploy(45000);
    ASSERT_GT(engine, 0);
    leave(QByteArray(), QByteArray(), true);
    const Result r = kiv({QStringLiteral("-deployfinish")});
    // 34, the restart the deploy needs, is a success of the program.
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << runLog().toStdString();
    EXPECT_TRUE(r.out.contains(QLatin1String("Deployment in progress...."))) << r.out.toStdString();
    const QString log = runLog();
    const int finished = log.indexOf(QLatin1String("RUX process finished"));
    EXPECT_GT(finished, log.indexOf(QLatin1String("Waiting for RUX to exit")));
    EXPECT_GT(log.indexOf(QLatin1String("Old staging directory is not present")), finished);
    EXPECT_NE(engineDeployPid(), engine) << "the command ended before its engine";
    EXPECT_EQ(remote(kSettingsPath, "RequestStatus"), "InstalledPendingReboot");
    EXPECT_EQ(state().getString(kSettings, QStringLiteral("RequestStatus")),
              QLatin1String("InstalledPendingReboot"));
    EXPECT_EQ(resource(kProduct)["VRRUXPID"].asInt(), 0);
    EXPECT_FALSE(resource(kProduct)["IsSelfUpdate"].asBool());
    EXPECT_FALSE(QFileInfo::exists(kMarker));
}

TEST_F(DeployFinishEndToEndTest, EngineThatEndedBeforeTheCommandGoesStraightToTheDecision)
{
    struct Case {
        const char *name;
        bool killed;
        int exitCode;
        const char *after;
    };
    const Case cases[] = {
        // Its own install details, written after the agent was gone.
        {"engine finished on its own", false, 0, "InstalledPendingReboot"},
        {"engine killed with the agent", true, 1, "InstallFailed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool is8 : {true, false})
            QFile::remove(CVRRUXAdapter::getInstallDetailsFilePath(is8));
        // Long enough to outlast the agent's pid write on a loaded machine;
        // the one the test kills itself may run much longer at no cost.
        const qint64 engine = interruptedDeploy(c.killed ? 120000 : 8000);
        ASSERT_GT(engine, 0);
        if (c.killed)
            kill(pid_t(engine), SIGKILL);
        ASSERT_TRUE(waitFor([&] { return engineDeployPid() != engine; }, 60000));
        EXPECT_EQ(QFileInfo::exists(CVRRUXAdapter::getInstallDetailsFilePath(true)), !c.killed);
        leave(QByteArray(), QByteArray(), true);
        const Result r = kiv({QStringLiteral("-deployfinish")});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out.toStdString() << runLog().toStdString();
        EXPECT_FALSE(r.out.contains(QLatin1String("Deployment in progress")))
            << r.out.toStdString();
        EXPECT_TRUE(logged("RUX process finished"));
        EXPECT_FALSE(logged("Waiting for RUX to exit"));
        EXPECT_EQ(remote(kSettingsPath, "RequestStatus"), c.after);
        EXPECT_EQ(resource(kProduct)["VRRUXPID"].asInt(), 0);
        EXPECT_FALSE(QFileInfo::exists(kMarker));
    }
}

// ---------------------------------------------------------------- self-update

TEST_F(DeployFinishEndToEndTest, FinishedSelfUpdateRecordsTheOutcome)
{
    struct Case {
        const char *name;
        QStringList arguments;
        bool installed; // the package manager installed the package
        bool success;
    };
    const Case cases[] = {
        {"default return code", {QStringLiteral("-deployfinish")}, true, true},
        {"return code 0",
         {QStringLiteral("-deployfinish"), QStringLiteral("kivreturncode=0")},
         true,
         false},
        {"return code not a number",
         {QStringLiteral("-deployfinish"), QStringLiteral("kivreturncode=abc")},
         true,
         false},
        // The default return code is no installation: rpm refused the
        // package, and the running agent is older than it.
        {"default return code, the agent older", {QStringLiteral("-deployfinish")}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        selfUpdateFinished();
        if (!c.installed)
            ASSERT_TRUE(recordSelfUpdate(QStringLiteral("7.1.0"), QStringLiteral("3"), 1));
        const Result r = kiv(c.arguments);
        // The finished self-update's result 1 is the program's status 1.
        EXPECT_EQ(r.exitCode, 1) << r.out.toStdString() << runLog().toStdString();
        EXPECT_FALSE(resource(kProduct)["IsSelfUpdate"].asBool());
        EXPECT_EQ(remote(kProduct, "SelfUpdateStatus"), c.success ? "Completed" : "Failed");
        EXPECT_EQ(remote(kSettingsPath, "RequestStatus"), c.success ? "Staged" : "InstallFailed");
        EXPECT_FALSE(QFileInfo::exists(kStage + "/" + kAgentPackage));
        EXPECT_TRUE(QFileInfo::exists(kStage + "/" + kComponent));
        EXPECT_EQ(logged("KIV installation failed"), !c.success);
        const Json::Value agent = bmcEntry(kAgentPackage);
        EXPECT_EQ(agent["DeploymentResult"].asString(), c.success ? "Success" : "Failed")
            << compact(resource(kInventoryPath));
        EXPECT_EQ(agent["InstalledVersion"].asString(), c.success ? "7.1.0" : "");
        EXPECT_EQ(bmcEntry(kComponent)["DeploymentResult"].asString(), "ReadyToDeploy");
        // An automatic mode leaves the rest of the deploy to the service; a
        // failed self-update ends it.
        EXPECT_EQ(logged("Mode is not ondemand; so exiting"), c.success);
        EXPECT_TRUE(et::records().isEmpty()) << "no engine run";
    }
}

TEST_F(DeployFinishEndToEndTest, OnDemandDeployGoesOnWithTheNewAgent)
{
    // The deploy that started the self-update noted whether it was asked to
    // restart; the deploy the finish goes on with restarts only then, or
    // when the mode restarts after a deploy.
    struct Case {
        const char *name;
        const char *record;
        const char *mode;
        const char *via;
        bool restart;
        const char *after;
    };
    const Case cases[] = {
        {"begun by a plain deploy", "reboot=0\n", "ondemand", "DeployedInAutoMode", false,
         "InstalledPendingReboot"},
        {"no note of the command", "", "ondemand", "DeployedInAutoMode", false,
         "InstalledPendingReboot"},
        {"begun by a deploy with restart", "reboot=1\n", "ondemand", "DeployedInAutoMode", true,
         "Activating"},
        {"a mode that restarts after a deploy", "reboot=0\n", "autodeployreboot",
         "DeployedInOnDemandMode", true, "Activating"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        removeInstallDetails();
        et::clearFakeState();
        ASSERT_TRUE(writeBytes(kStage + "/" + kComponent, "package"));
        selfUpdateFinished();
        set(kVrKiv, "Mode", QLatin1String(c.mode));
        set(kSettings, "InstallOrStageOccurredViaMode", QLatin1String(c.via));
        const QString record = QLatin1String(CInstall::SELF_UPDATE_RECORD);
        ASSERT_TRUE(writeBytes(record, readBytes(record) + c.record));
        ASSERT_TRUE(et::writeScenario(deployScenario(0)));
        // What lies in the staging directory is what a stage verified.
        ASSERT_EQ(CStagedFiles::record(kStage), 0);
        const int before = shutdowns();
        const Result r = kiv({QStringLiteral("-deployfinish")});
        // The command's own result stands whatever the deploy gives.
        EXPECT_EQ(r.exitCode, 1) << r.out.toStdString() << runLog().toStdString();
        EXPECT_FALSE(logged("Mode is not ondemand; so exiting"));
        EXPECT_FALSE(resource(kProduct)["IsSelfUpdate"].asBool());
        EXPECT_EQ(remote(kProduct, "SelfUpdateStatus"), "Completed");
        // The real deploy ran the engine for the remaining component.
        bool deployed = false;
        for (const QJsonObject &entry : et::records())
            deployed |= entry.value("operation").toString() == QLatin1String("deploy");
        EXPECT_TRUE(deployed) << runLog().toStdString();
        EXPECT_EQ(remote(kSettingsPath, "RequestStatus"), c.after) << runLog().toStdString();
        EXPECT_EQ(shutdowns() > before, c.restart);
        EXPECT_EQ(bmcEntry(kComponent)["DeploymentResult"].asString(), "SuccessRebootRequired")
            << compact(resource(kInventoryPath));
        EXPECT_FALSE(QFileInfo::exists(kStage + "/" + kAgentPackage));
        EXPECT_FALSE(QFileInfo::exists(record)) << "the record outlived its self-update";
    }
}

TEST_F(DeployFinishEndToEndTest, NothingToFinish)
{
    struct Case {
        const char *state;
        const char *selfUpdate;
        int exitCode;
    };
    for (const Case &c : {Case{"Pending", "InProgress", 0}, Case{"Staged", "Completed", 1}}) {
        SCOPED_TRACE(c.state);
        set(kSettings, "RequestStatus", QLatin1String(c.state));
        set(kVrKiv, "SelfUpdateStatus", QLatin1String(c.selfUpdate));
        leave(QByteArray(), QByteArray(), true);
        ASSERT_TRUE(writeBytes(kStage + "/" + kAgentPackage, "agent package"));
        const Result r = kiv({QStringLiteral("-deployfinish")});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out.toStdString();
        EXPECT_EQ(remote(kSettingsPath, "RequestStatus"), c.state);
        EXPECT_EQ(remote(kProduct, "SelfUpdateStatus"), c.selfUpdate);
        EXPECT_TRUE(QFileInfo::exists(kStage + "/" + kAgentPackage));
        EXPECT_TRUE(et::records().isEmpty());
    }
}

} // namespace
