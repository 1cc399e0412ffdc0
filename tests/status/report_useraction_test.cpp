// The "User Action Needed" text over the real state interface inside
// sim/sandbox: a row per branch, the service played by a copy of
// kiv-testlocker named "kiv" started as "kiv /svc".
#include "reporttestsupport.h"

#include <QProcess>

namespace {

using namespace reporttest;

// Compares the "User Action Needed" value of the status record with exact texts. A row is written
// into the agent's data and settings documents, a service process is started if the row wants one,
// and value() then builds the status block from a freshly restarted state. Documents persist from
// row to row, so a row has to rewrite the members its result depends on. The first test covers the
// states with fixed texts, held in the constants below; the second covers failed states, whose
// text comes from a message registry.
const char A[] =
    "Mode is recognised as Offline, but the Environment is Online. \"stage\", \"deploy\" "
    "and \"deployreboot\" commands are not allowed.";
const char B[] =
    "If the mode is one of the auto modes, wait for the service to start the operation "
    "/ If the mode is onDemand, execute any command to update the status";
// The comparison is exact, down to the two spaces after "Quarry,".
const char C[] = "To perform firmware update, in Quarry,  import the server, create, and apply a "
                 "server profile with baseline. In Skyhold Console, connect the server to SkC and "
                 "trigger an Update Firmware action. In Oxa Relay Pack, import the server and "
                 "perform Firmware Update.";
// Expected for a waiting schedule while no service runs; the row for it uses AutoDeploy, a mode
// that would otherwise be accepted.
const char D[] = "Currently KIV Service is not running, KIV service must be running at the "
                 "scheduled time for deployment to happen.";
// The OnDemand variant, which names one mode to change to. F below is the AutoStage variant and
// names two.
const char E[] =
    "Current mode is not supported for schedule, please make sure that mode is changed "
    "to AutoDeployReboot before schedule time.";
const char F[] =
    "Current mode is not supported for schedule, please make sure that mode is changed "
    "to AutoDeploy/AutoDeployReboot before schedule time.";
const char G[] =
    "Execute \"stage\" or \"deploy\" or \"deployreboot\" command to stage or deploy the components";
// Expected in an automatic mode when the settings allow no sub-operation yet, for example Pending
// with AutoStage or Staged with AutoDeploy. Staged with AutoStage gives L instead.
const char H[] = "The update state is waiting for a user triggered action. Provide further "
                 "instructions from Management Appliance to allow the update to proceed.";
const char J[] = "An instance of RUX is found to be running. Stage/Deploy operation cannot be "
                 "performed when RUX is running.";
// Same text as the plain "None" in later rows, but used where the engine's running message
// decides: with that message in the settings the result is J, without it this one.
const char JNone[] = "None";
const char K[] = "Staging is in progress and will take several minutes to complete";
const char L[] = "Execute \"deploy\" or \"deployreboot\" command to deploy the components";
// Expected when the allowed sub-operation goes beyond what AutoStage does, such as Deploy in
// Staged or Reboot in InstalledPendingReboot.
const char M[] =
    "The current mode of KIV is not sufficient to proceed with update. Upgrade the KIV "
    "mode to proceed.";
const char N[] = "Deploy is in progress, user needs to wait for the operation to complete";
const char P[] =
    "Execute \"activate\" or \"deployreboot\" command to reboot the system to activate "
    "the components";
const char Q[] = "Execute verify command after the system gets rebooted";
const char R[] = "Verification is automatic, user needs to wait until the state moves to Activated";
const char S[] = "None. Activation is complete and node is updated with the current baseline";

// A running service as the process list shows one.
class Service
{
public:
    Service()
    {
        QDir().mkpath(QStringLiteral("/tmp/kivsvc"));
        // QFile::copy() does not overwrite, so the copy left by an earlier row has to go first.
        QFile::remove(QStringLiteral("/tmp/kivsvc/kiv"));
        EXPECT_TRUE(
            QFile::copy(QStringLiteral(TEST_LOCKER_PATH), QStringLiteral("/tmp/kivsvc/kiv")));
        // The holder of this program directory's service lock.
        m_process.start(QStringLiteral("/tmp/kivsvc/kiv"),
                        {CGlobal::m_lockDir.absolutePath(), QStringLiteral("/svc")});
        // Returning before the child reports "ready" would let the test ask for a running service
        // too early and fail by chance.
        EXPECT_TRUE(m_process.waitForReadyRead(20000));
        EXPECT_EQ(m_process.readLine(), QByteArray("ready\n"));
    }
    // Waiting after the kill reaps the child, so the next row does not find this service still
    // running.
    ~Service()
    {
        m_process.kill();
        m_process.waitForFinished(20000);
    }

private:
    QProcess m_process;
};

class ReportUserActionTest : public ReportTest
{
protected:
    // The base set-up has to come first: it creates the staging directory into which the engine's
    // registry is written.
    void SetUp() override
    {
        ReportTest::SetUp();
        QFile fixture(dataPath(QStringLiteral("engine_registry.json")));
        ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
        engineRegistry(fixture.readAll());
        CGlobal::getMessageId(50, m_engineRuns);
    }
    // Message ID looked up once per test. Rows with engineRuns store it in upper case, so it has
    // to be recognised whatever its case.
    QString m_engineRuns;
};

// Mode, operation mode, requestor and allowed sub-operation appear in varying case and must still
// match. The state is compared exactly: "idle" reaches no branch and gives an empty text.
TEST_F(ReportUserActionTest, OneTextPerBranch)
{
    enum Schedule { None, Waiting, Missed };
    const struct {
        const char *state, *mode, *allowed, *operationMode, *requestor;
        bool service;
        const char *verify;
        Schedule schedule;
        // The offline flag is the argument of value(), not a document member. With it set,
        // operation mode "Offline" no longer conflicts with the environment, so the same Idle row
        // gives B instead of A.
        bool engineRuns, offline;
        const char *expected;
    } cases[] = {
        // 1. Offline mode in the online environment, whatever the state.
        {"Idle", "OnDemand", "", "offline", "VRQuarry", false, "", None, false, false, A},
        {"Staged", "AutoDeploy", "", "OFFLINE", "VRQuarry", true, "", None, false, false, A},
        {"Activated", "OnDemand", "", "Offline", "", false, "", None, false, false, A},
        {"Idle", "OnDemand", "", "Offline", "VRQuarry", false, "", None, false, true, B},
        // 2. Idle.
        {"Idle", "OnDemand", "", "Online", "vrquarry", false, "", None, false, false, B},
        {"Idle", "OnDemand", "", "Online", "Oxa Relay Pack", false, "", None, false, false, B},
        {"Idle", "OnDemand", "", "Online", "OS Administrator", false, "", None, false, false, C},
        {"idle", "OnDemand", "", "Online", "VRQuarry", false, "", None, false, false, ""},
        // 3. Pending or scheduled, with a waiting schedule.
        {"Pending", "AutoDeploy", "", "Online", "VRQuarry", false, "", Waiting, false, false, D},
        {"Scheduled", "OnDemand", "", "Online", "VRQuarry", true, "", Waiting, false, false, E},
        {"Scheduled", "AutoStage", "", "Online", "OS Administrator", true, "", Waiting, false,
         false, F},
        {"Scheduled", "autodeploy", "", "Online", "VRQuarry", true, "", Waiting, false, false,
         JNone},
        {"Scheduled", "AutoDeployReboot", "", "Online", "VRQuarry", true, "", Waiting, true, false,
         J},
        // ... without one ("Missed" holds no "Waiting").
        {"Scheduled", "OnDemand", "", "Online", "VRQuarry", true, "", Missed, false, false, G},
        {"Pending", "ondemand", "", "Online", "VRQuarry", false, "", None, false, false, G},
        {"Pending", "AutoStage", "", "Online", "VRQuarry", false, "", None, false, false, H},
        {"Pending", "AutoStage", "Stage", "Online", "VRQuarry", false, "", None, false, false,
         JNone},
        {"Pending", "AutoDeploy", "IGNORE", "Online", "VRQuarry", false, "", None, true, false, J},
        // 4 to 6.
        {"Staging", "OnDemand", "", "Online", "", false, "", None, true, false, K},
        {"Staged", "OnDemand", "Deploy", "Online", "", false, "", None, false, false, L},
        {"Staged", "AutoStage", "DEPLOY", "Online", "", false, "", None, false, false, M},
        {"Staged", "AutoStage", "", "Online", "", false, "", None, false, false, L},
        {"Staged", "AutoDeploy", "", "Online", "", false, "", None, false, false, H},
        {"Staged", "AutoDeploy", "deploy", "Online", "", false, "", None, false, false, JNone},
        {"Staged", "AutoDeploy", "ignore", "Online", "", false, "", None, true, false, J},
        {"Installing", "OnDemand", "", "Online", "", false, "", None, false, false, N},
        // 7. Waiting for the reboot.
        {"InstalledPendingReboot", "OnDemand", "reboot", "Online", "", false, "", None, false,
         false, P},
        {"InstalledPendingReboot", "AutoStage", "Reboot", "Online", "", false, "", None, false,
         false, M},
        {"InstalledPendingReboot", "AutoDeploy", "", "Online", "", false, "", None, false, false,
         P},
        {"InstalledPendingReboot", "AutoDeployReboot", "", "Online", "", false, "", None, true,
         false, H},
        {"InstalledPendingReboot", "AutoDeployReboot", "reboot", "Online", "", false, "", None,
         true, false, "None"},
        {"InstalledPendingReboot", "Other", "", "Online", "", false, "", None, false, false,
         "None"},
        // 8 and 9.
        {"Activating", "AutoDeploy", "", "Online", "", false, "autoVerify", None, false, false,
         "None"},
        {"Activating", "OnDemand", "", "Online", "", false, "AUTOVERIFY", None, false, false, R},
        {"Activating", "OnDemand", "", "Online", "", false, "", None, false, false, Q},
        {"Activated", "OnDemand", "", "Online", "", false, "", None, false, false, S},
        // 11. Any other state.
        {"Unknown", "OnDemand", "", "Online", "", false, "", None, false, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + c.mode + " '" + c.allowed + "' " +
                     c.operationMode + " " + c.requestor + (c.service ? " service" : "") +
                     (c.engineRuns ? " engine" : ""));
        QJsonArray messages;
        if (c.engineRuns)
            messages.append(QJsonObject{{"MessageID", m_engineRuns.toUpper()}});
        // Members that steer the choice are all written again, including empty ones, because
        // merge() keeps whatever it is not given.
        QJsonObject settings{{"RequestStatus", QLatin1String(c.state)},
                             {"UpdateSubOperationAllowed", QLatin1String(c.allowed)},
                             {"OperationMode", QLatin1String(c.operationMode)},
                             {"AdditionalMessageIDs", messages}};
        // The BMC clock is frozen at 10:00:00Z, so 10:30 lies ahead and 09:30 has passed. Both
        // carry the stored status "Waiting", which means that a missed schedule must be told by
        // its time. The empty DateTime in the other branch replaces a schedule left by an earlier
        // row.
        if (c.schedule != None)
            settings[QStringLiteral("Schedule")] = QJsonObject{
                {"DateTime", QLatin1String(c.schedule == Waiting ? "2026-12-16T10:30:00Z"
                                                                 : "2026-12-16T09:30:00Z")},
                {"ScheduleStatus", QLatin1String("Waiting")}};
        else
            settings[QStringLiteral("Schedule")] = QJsonObject{{"DateTime", ""}};
        merge(kSettingsData, settings);
        merge(kData, QJsonObject{{"Mode", QLatin1String(c.mode)},
                                 {"OperationRequestor", QLatin1String(c.requestor)},
                                 {"Verify", QLatin1String(c.verify)}});
        // Declared inside the loop so that its destructor ends the process before the next row
        // begins.
        std::unique_ptr<Service> service;
        if (c.service)
            service = std::make_unique<Service>();
        // Checks the precondition both ways: a service that did not start, or one left over, stops
        // the test here instead of showing up as a puzzling wrong text.
        ASSERT_EQ(CGlobal::isServiceInstanceRunning(), c.service);
        EXPECT_EQ(value("User Action Needed", c.offline).toStdString(), c.expected);
    }
}

// The newest usable failure wins. In the first row the last entry, a failed dependency, and the
// success are passed over, leaving the a.rpm failure. Entries with a missing or empty ID are
// passed over too. The prefix picks the registry, in any case: "RUX" the engine's, "KIV" or
// "vrkiv" the agent's.
TEST_F(ReportUserActionTest, AFailedStateShowsTheLastRealFailure)
{
    // This is the installed registry, so the expected texts are read from it rather than spelled
    // out, and they follow its wording.
    const QString agent = QStringLiteral("/opt/kiv/schemas/KIVRegistryEN_Redfish.json");
    // Gives message and resolution joined without a separator, or the resolution alone. A key the
    // registry lacks gives an empty string, as absent JSON members read as empty.
    auto agentText = [&agent](const char *key, bool withMessage) {
        QFile f(agent);
        if (!f.open(QIODevice::ReadOnly))
            return std::string("(no registry)");
        const QJsonObject m = QJsonDocument::fromJson(f.readAll())
                                  .object()[QStringLiteral("Messages")]
                                  .toObject()[QLatin1String(key)]
                                  .toObject();
        const QString resolution = m[QStringLiteral("Resolution")].toString();
        return (withMessage ? m[QStringLiteral("Message")].toString() + resolution : resolution)
            .toStdString();
    };
    const std::string recovery = agentText("RecoveryDeployFailed", true);
    const std::string stageResolution = agentText("RecoveryStageFailed", false);
    // An empty resolution would make the bare-key row expect the same text as the rows without a
    // value.
    ASSERT_NE(stageResolution, "");
    const struct {
        const char *state;
        const char *messages;
        // Consulted when the message list holds no failure. The last row sets it beside an unknown
        // engine failure and still expects nothing, so it is no fallback for a failed lookup.
        const char *messageId; // the settings' bare key
        const std::string expected;
        // Tells a label that is absent from one that is present; value() alone cannot, as the rows
        // without the label expect an empty string from it.
        bool set;
    } cases[] = {
        {"StageFailed",
         R"([{"MessageID":"KIV.6.7.0.Success"},
             {"MessageID":"RUX.8.1.0.DeploymentFailed","MessageArgs":["a.rpm"]},
             {"MessageID":"KIV.6.7.0.FailedDependencyComponent","MessageArgs":["b.rpm"]}])",
         "", "Deployment of a.rpm failed. Check the engine's logs and deploy again.", true},
        {"InstallFailed",
         R"([{"MessageID":"RUX.8.1.0.DeploymentFailed","MessageArgs":["a.rpm"]},
             {"MessageID":"vrkiv.6.7.0.RecoveryDeployFailed"}])",
         "", recovery, true},
        {"ActivateFailed",
         R"([{"MessageID":"RUX.8.1.0.DeploymentFailed","MessageArgs":["%2"]},
             {"MessageArgs":["x"]}, {"MessageID":""}])",
         "", "Deployment of %2 failed. Check the engine's logs and deploy again.", true},
        // No record: the bare key, from the agent's registry, resolution only.
        {"ScheduleFailed", R"([{"MessageID":"KIV.6.7.0.Success"}])", "RecoveryStageFailed",
         stageResolution, true},
        {"ScheduleFailed", "[]", "NoSuchKey", "", false},
        {"StageFailed", "[]", "", "", false},
        // A failure the engine's registry lacks leaves the label unset.
        {"InstallFailed", R"([{"MessageID":"RUX.8.1.0.NoSuchKey"}])", "RecoveryStageFailed", "",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + c.messages);
        QJsonParseError error;
        const QJsonArray messages = QJsonDocument::fromJson(c.messages, &error).array();
        // Broken JSON in a row would otherwise parse to an empty list and quietly test another
        // branch.
        ASSERT_EQ(error.error, QJsonParseError::NoError);
        merge(kSettingsData, QJsonObject{{"RequestStatus", QLatin1String(c.state)},
                                         {"AdditionalMessageIDs", messages},
                                         {"MessageID", QLatin1String(c.messageId)}});
        // Taken after the merge, so it includes the row's own changes; both reports that follow
        // must leave these bytes alone.
        const QByteArray before = documentBytes(kSettingsData);
        EXPECT_EQ(hasValue("User Action Needed"), c.set);
        EXPECT_EQ(value("User Action Needed").toStdString(), c.expected);
        EXPECT_EQ(documentBytes(kSettingsData), before) << "the report only reads";
    }
}

} // namespace
