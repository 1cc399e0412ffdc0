// The schedule command in-process inside sim/sandbox: the real state
// interface over the HTTPS road to the emulated BMC, whose clock stands
// still at the time each case gives, and the scripted stage and deploy
// stand-ins. What a manager would see is read back from the BMC's
// settings namespace; what ran, from the stand-ins' call log and the log.
#include "stateinterfacefixture.h"

#include "app/schedule/schedulecommandexecutor.h"
#include "standins.h"

#include "global.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <optional>

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList &list, std::ostream *os)
{
    *os << '[' << list.join(QLatin1Char('|')).toStdString() << ']';
}

namespace {

using namespace nstest;
using namespace statetest;

// The BMC's frozen clock in every case.
const QDateTime kNow = QDateTime(QDate(2026, 12, 16), QTime(8, 0, 0), Qt::UTC);
const QString kUri = QStringLiteral("https://images.example/baseline-2026.iso");
const QString kOtherUri = QStringLiteral("https://images.example/baseline-2027.iso");
const char kDateTimePath[] = "/redfish/v1/Managers/1/DateTime";

QString iso(const QDateTime &t)
{
    return t.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
}

QString registryId(int statusId)
{
    QString id;
    CGlobal::getMessageId(statusId, id);
    return id;
}

QStringList registryIds(const QList<int> &ids)
{
    QStringList out;
    for (int id : ids)
        out << registryId(id);
    return out;
}

// Without white space, so a message the logger wrapped compares whole.
QString squeezed(QString text)
{
    return text.remove(QRegularExpression(QStringLiteral("\\s")));
}

class ScheduleTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        ASSERT_TRUE(m_controlDir.isValid());
        qputenv("KIV_STANDINS", QFile::encodeName(m_controlDir.filePath("standins.json")));
        registerAgent();
        put(kAppliancePath, kValidServer);
        clock(iso(kNow));
    }
    void TearDown() override
    {
        qunsetenv("KIV_STANDINS");
        QFile::remove(KivStandins::callLogPath());
        StateInterfaceTest::TearDown();
    }

    void clock(const QString &bmcTime)
    {
        facts(std::string(R"({"datetime":")") + bmcTime.toStdString() + R"(","clock":"frozen"})");
    }
    // The next reads of the BMC's DateTime answer this text.
    void unreadableClock(const char *text, int count)
    {
        fail("GET", kDateTimePath, 200, std::string(R"({"DateTime":")") + text + R"("})", count);
    }

    // The scripted stand-ins: "stage" and "deploy" members of the control
    // file, as JSON texts ("" for none).
    void script(const char *stage, const char *deploy)
    {
        QJsonObject control;
        if (*stage)
            control[QStringLiteral("stage")] = QJsonDocument::fromJson(stage).object();
        if (*deploy)
            control[QStringLiteral("deploy")] = QJsonDocument::fromJson(deploy).object();
        QFile f(qEnvironmentVariable("KIV_STANDINS"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(control).toJson());
    }
    static QStringList calls()
    {
        QStringList out;
        QFile f(KivStandins::callLogPath());
        if (!f.open(QIODevice::ReadOnly))
            return out;
        while (!f.atEnd()) {
            const QJsonObject line = QJsonDocument::fromJson(f.readLine()).object();
            out << line.value(QStringLiteral("executor")).toString();
        }
        return out;
    }

    struct Setup {
        const char *mode = "AutoDeploy";
        const char *request = "Pending";
        const char *option = "StageImmediately";
        // The scheduled time: seconds after the BMC's time, or the text.
        qint64 aheadSeconds = 1200;
        const char *dateTime = nullptr;
        const char *requestor = "VRQuarry";
        // The appliance's install state; null: the document has none.
        const char *installState = "Staged";
        bool applianceUriChanged = false;
        const char *selfUpdateStatus = "";
        // The baselines in place of the usual ones.
        const char *applianceUri = nullptr;
        const char *agentUri = nullptr;
    };
    // The appliance's namespace in the BMC, read by a new process into its
    // cache and its local copy, so the two agree as after a synchronisation.
    void appliance(const char *installState, const QString &baselineUri)
    {
        Json::Value v = parse(kValidServer);
        v.removeMember("InstallState");
        if (installState)
            v["InstallState"]["State"] = installState;
        v["BaselineUri"] = baselineUri.toStdString();
        put(kAppliancePath, compact(v));
        restart();
        ASSERT_EQ(state().syncFromZEVToDB(false, true), 0);
        if (!installState) {
            // The local copy keeps members the BMC no longer sends.
            QJsonObject local = documentObject(kQYData);
            local.remove(QStringLiteral("InstallState"));
            writeDocumentBytes(kQYData, QJsonDocument(local).toJson());
        }
    }
    // A new process with the request, the schedule and the appliance's
    // view as given, the schedule status code set, nothing called yet.
    void prepare(const Setup &s, int code)
    {
        appliance(s.installState, s.applianceUri          ? QString::fromLatin1(s.applianceUri)
                                  : s.applianceUriChanged ? kOtherUri
                                                          : kUri);

        ASSERT_EQ(state().setString(kVrKiv, "Mode", s.mode), 0);
        ASSERT_EQ(state().setString(kVrKiv, "OperationRequestor", s.requestor), 0);
        ASSERT_EQ(state().setString(kVrKiv, "SelfUpdateStatus", s.selfUpdateStatus), 0);
        ASSERT_EQ(state().setBool(kVrKiv, "IsSelfUpdate", false), 0);
        ASSERT_EQ(state().setString(kSettings, "RequestStatus", s.request), 0);
        ASSERT_EQ(state().setString(kSettings, "MessageID", "None"), 0);
        ASSERT_EQ(state().setString(kSettings, "UriBaseline",
                                    s.agentUri ? QString::fromLatin1(s.agentUri) : kUri),
                  0);
        ASSERT_EQ(state().setString(kSettings, "UpdateSubOperationAllowed", "Ignore"), 0);
        ASSERT_EQ(
            state().setHIntentList(kSettings, "AdditionalMessageIDs",
                                   CCommandExecutor::buildAdditionalMessageList({}, {}, QString())),
            0);
        HSharedPtr schedule = state().getHIntent(kSettings, QStringLiteral("Schedule"));
        ASSERT_TRUE(schedule);
        schedule->setString(QStringLiteral("DateTime"), s.dateTime
                                                            ? QString::fromLatin1(s.dateTime)
                                                            : iso(kNow.addSecs(s.aheadSeconds)));
        schedule->setString(QStringLiteral("ScheduleOptions"), QLatin1String(s.option));
        ASSERT_EQ(state().setHIntent(kSettings, QStringLiteral("Schedule"), schedule), 0);
        state().setScheduleStatus(code);
        ASSERT_EQ(state().getScheduleStatusCode(), code);
        QFile::remove(KivStandins::callLogPath());
        m_logMark = m_log.text().size();
    }

    // One service cycle: a fresh executor over the same state interface.
    int runOnce()
    {
        CScheduleCommandExecutor executor(
            true, false, &state(),
            CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Stage, &state())),
            CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Deploy, &state())),
            false);
        return executor.execute();
    }

    // The executor's log entries since prepare(), as "LEVEL message".
    QStringList logged() const
    {
        QStringList out;
        static const QRegularExpression header(QStringLiteral(
            "^\\[(INFO|WARN|ERROR|DEBUG)\\] :: .+? :: \\[([^\\]:]+):\\d+\\] :: (.*)$"));
        const QStringList entries =
            m_log.text().mid(m_logMark).split(QStringLiteral("\n\n"), Qt::SkipEmptyParts);
        for (const QString &entry : entries) {
            QStringList lines = entry.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            if (lines.isEmpty())
                continue;
            const QRegularExpressionMatch m = header.match(lines.takeFirst());
            if (!m.hasMatch() || m.captured(2) != QLatin1String("schedulecommandexecutor"))
                continue;
            lines.prepend(m.captured(3));
            out << m.captured(1) + QLatin1Char(' ') + lines.join(QLatin1Char(' '));
        }
        return out;
    }
    bool hasLine(const QString &levelAndText) const
    {
        const QString wanted = squeezed(levelAndText);
        for (const QString &line : logged())
            if (squeezed(line) == wanted)
                return true;
        return false;
    }

    // What the manager reads in the BMC.
    Json::Value settings() { return resource(kSettingsPath); }
    QStringList additionalIds()
    {
        QStringList out;
        const Json::Value remote = settings();
        for (const Json::Value &entry : remote["AdditionalMessageIDs"])
            if (!entry["MessageID"].asString().empty())
                out << QString::fromStdString(entry["MessageID"].asString());
        return out;
    }

    QTemporaryDir m_controlDir;
    int m_logMark = 0;
};

// ---------------------------------------------------------------- window

TEST_F(ScheduleTest, WindowAroundTheScheduledTimeFollowsTheBmcClock)
{
    struct Case {
        const char *name;
        qint64 bmcMinusScheduled; // seconds
        bool unreadableBmcTime;
        bool deploys;  // arrived
        int codeAfter; // passed: 3
        const char *line;
    };
    const Case cases[] = {
        {"59 s ahead", -59, false, true, 8,
         "INFO Schedule time arrived with 0 minutes difference in scheduled time."},
        {"60 s ahead", -60, false, false, 6, "INFO Waiting .... 1 minutes left for schedule time."},
        {"15 min 59 s behind", 959, false, true, 8,
         "INFO Schedule time arrived with -15 minutes difference in scheduled time."},
        {"16 min behind", 960, false, false, 3, "INFO Scheduled time passed by 16 minutes."},
        {"BMC time unreadable", 0, true, false, 6,
         "INFO Oxa DateTime [half past eight] is not valid at this moment."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Setup s;
        s.request = "Staged";
        s.aheadSeconds = -c.bmcMinusScheduled;
        prepare(s, 6);
        script("", R"({"results":[34],"writes":[{"RequestStatus":"InstalledPendingReboot"}]})");
        if (c.unreadableBmcTime)
            unreadableClock("half past eight", 1);
        const int result = runOnce();
        EXPECT_TRUE(hasLine(QLatin1String(c.line))) << logged().join('\n').toStdString();
        EXPECT_EQ(calls(), c.deploys ? QStringList{"deploy"} : QStringList());
        EXPECT_EQ(state().getScheduleStatusCode(), c.codeAfter);
        EXPECT_EQ(result, c.deploys ? 34 : 1);
        if (c.codeAfter == 3) {
            EXPECT_EQ(settings()["RequestStatus"].asString(), "ScheduleFailed");
            EXPECT_EQ(settings()["MessageID"].asString(), "ScheduleMissed");
        }
        if (c.unreadableBmcTime) {
            // Neither arrived nor passed: nothing is written.
            EXPECT_EQ(settings()["RequestStatus"].asString(), "Staged");
            EXPECT_FALSE(hasLine("INFO Scheduled time passed by 0 minutes."));
        }
    }
}

// ---------------------------------------------------------------- codes

struct PathCase {
    const char *name;
    int code;
    const char *option;
    const char *mode;
    const char *request;
    qint64 aheadSeconds;
    const char *stage;
    const char *deploy;
    // afterwards
    int codeAfter;
    const char *requestAfter;
    const char *messageAfter;
    const char *additional; // status ids, blank-separated
    const char *called;     // stand-ins, blank-separated
    int result;
    const char *line;
    // more of the setup
    const char *requestor = "VRQuarry";
    const char *installState = "Staged";
    bool applianceUriChanged = false;
    const char *selfUpdateStatus = "";
};

const char kStage34[] = R"({"results":[34],"writes":[{"RequestStatus":"Staged"}]})";
const char kStage40[] = R"({"results":[40],"writes":[{"RequestStatus":"StageFailed"}]})";
const char kDeploy34[] = R"({"results":[34],"writes":[{"RequestStatus":"Activated"}]})";
const char kMissed[] =
    "ERROR Unable to honor the schedule request, it can happen if service is not running or the "
    "mode is not AutoDeploy/AutoDeployReboot at the schedule time.";
const char kNothing[] = "INFO Nothing to do... Schedule request completed or discarded.";
const char kOnDemand[] =
    "ERROR Unable to honor the schedule request as onDemand stage/deploy was executed.";

TEST_F(ScheduleTest, EachCodeTakesItsPath)
{
    const PathCase cases[] = {
        // new schedules
        {"new, already passed", 2, "StageImmediately", "AutoDeploy", "Pending", -16 * 60, kStage34,
         kDeploy34, 3, "ScheduleFailed", "ScheduleMissed", "64", "", 1,
         "ERROR Unable to honor the schedule request, it can happen if schedule time selected is "
         "already passed."},
        {"stage immediately, stage fails", 2, "StageImmediately", "AutoDeploy", "Pending", 1200,
         kStage40, kDeploy34, 3, "ScheduleFailed", "VirtualMediaMountingFailed", "40", "stage", 40,
         "INFO Could not honor the schedule as schedule stage failed."},
        {"retry at deploy time, stage fails", 2, "stageimmediatelyandretryatdeploytime",
         "AutoDeploy", "Pending", 1200, kStage40, kDeploy34, 5, "StageFailed", "None", "", "stage",
         40, "INFO Schedule stage completed with return code : VirtualMediaMountingFailed."},
        {"early stage, time ahead", 2, "StageImmediately", "AutoDeploy", "Pending", 1200, kStage34,
         kDeploy34, 6, "Staged", "None", "", "stage", 34,
         "INFO Schedule stage completed with return code : Success."},
        {"early stage, time arrived: deploys now", 2, "StageImmediately", "AutoDeployReboot",
         "Pending", -30, kStage34, kDeploy34, 8, "Activated", "None", "", "stage deploy", 34,
         "INFO Schedule deploy completed with return code Success."},
        {"stage finds nothing to install", 2, "StageImmediately", "AutoDeploy", "Pending", -30,
         R"({"results":[34],"writes":[{"RequestStatus":"Activated"}]})", kDeploy34, 8, "Activated",
         "None", "", "stage", 34, "INFO Performing schedule stage."},
        {"stage refused, engine running", 2, "StageImmediately", "AutoDeploy", "Pending", 1200,
         R"({"results":[50]})", kDeploy34, 2, "Pending", "None", "", "stage", 50,
         "INFO Deploy not permitted at this moment."},
        {"together, time ahead", 2, "StageAlongWithDeploy", "AutoDeploy", "Pending", 1200, kStage34,
         kDeploy34, 4, "Pending", "None", "", "", 1,
         "INFO Waiting .... 20 minutes left for schedule time."},
        {"together, time arrived", 2, "StageAlongWithDeploy", "AutoDeploy", "Pending", 0, kStage34,
         kDeploy34, 8, "Activated", "None", "", "deploy", 34, "INFO Performing schedule deploy."},
        // the mode rule
        {"autostage, time ahead", 2, "StageImmediately", "AutoStage", "Pending", 1200, kStage34,
         kDeploy34, 2, "Pending", "None", "65", "", 0,
         "INFO Cannot process schedule request at this moment as the current mode is not "
         "supported for schedule."},
        {"autostage, 16 minutes late", 6, "StageImmediately", "autostage", "Staged", -16 * 60,
         kStage34, kDeploy34, 3, "ScheduleFailed", "ScheduleMissed", "64", "", 0, kMissed},
        {"ondemand, 15 minutes late is not yet missed", 6, "StageImmediately", "OnDemand", "Staged",
         -15 * 60, kStage34, kDeploy34, 6, "Staged", "None", "65", "", 0,
         "INFO Schedule current State = WaitingForDeploy."},
        // waiting for deploy
        {"deploy time, appliance's request, URI changed", 6, "StageImmediately", "AutoDeploy",
         "Staged", 0, kStage34, kDeploy34, 8, "Activated", "None", "", "deploy", 34,
         "INFO Schedule time arrived with 0 minutes difference in scheduled time.", "VRQuarry",
         "Staged", true},
        {"deploy time, administrator's request, URI changed", 6, "StageImmediately", "AutoDeploy",
         "Staged", 0, kStage34, kDeploy34, 3, "ScheduleFailed", "ScheduleMissed", "64", "", 1,
         "ERROR Unable to honor the schedule request, baseline URI has been changed.",
         "OS Administrator", "Staged", true},
        {"deploy time, request no longer deployable", 6, "StageImmediately", "AutoDeploy",
         "StageFailed", 0, kStage34, kDeploy34, 3, "StageFailed", "None", "64", "", 1,
         "INFO Command is not allowed when the request status is StageFailed."},
        {"deploy time, deploy refused", 6, "StageImmediately", "AutoDeploy", "Staged", 0, kStage34,
         R"({"results":[15]})", 6, "Staged", "None", "", "deploy", 15,
         "INFO Deploy not permitted at this moment."},
        // (an administrator's request: the appliance's copy is not brought in line)
        {"waiting, appliance has no install state", 6, "StageImmediately", "AutoDeploy", "Staged",
         1200, kStage34, kDeploy34, 3, "Staged", "None", "64", "", 1, kOnDemand, "OS Administrator",
         nullptr},
        {"waiting, appliance pending, URI changed", 6, "StageImmediately", "AutoDeploy", "Staged",
         1200, kStage34, kDeploy34, 6, "Staged", "None", "", "", 1,
         "INFO Waiting .... 20 minutes left for schedule time.", "VRQuarry", "Pending", true},
        {"waiting, appliance staged, same URI", 6, "StageImmediately", "AutoDeploy", "Staged", 1200,
         kStage34, kDeploy34, 6, "Staged", "None", "", "", 1,
         "INFO Waiting .... 20 minutes left for schedule time."},
        {"waiting, appliance staged, URI changed", 6, "StageImmediately", "AutoDeploy", "Staged",
         1200, kStage34, kDeploy34, 3, "Staged", "None", "64", "", 1, kOnDemand, "VRQuarry",
         "Staged", true},
        {"waiting, appliance installing", 6, "StageImmediately", "AutoDeploy", "Staged", 1200,
         kStage34, kDeploy34, 3, "Staged", "None", "64", "", 1, kOnDemand, "VRQuarry",
         "Installing"},
        {"waiting, missed", 6, "StageImmediately", "AutoDeploy", "Staged", -20 * 60, kStage34,
         kDeploy34, 3, "ScheduleFailed", "ScheduleMissed", "64", "", 1, kMissed},
        // waiting for stage and deploy
        {"stage and deploy time", 4, "StageAlongWithDeploy", "AutoDeploy", "Pending", -60, kStage34,
         kDeploy34, 8, "Activated", "None", "", "deploy", 34,
         "INFO Schedule time arrived with -1 minutes difference in scheduled time."},
        {"retry time, request not deployable", 5, "StageImmediatelyAndRetryAtDeployTime",
         "AutoDeploy", "StageFailed", 0, kStage34, kDeploy34, 3, "StageFailed", "None", "64", "", 1,
         "ERROR Unable to honor the schedule request as deploy not allowed in the state "
         "StageFailed"},
        {"retry time, deploy refused", 5, "StageImmediatelyAndRetryAtDeployTime", "AutoDeploy",
         "Pending", 0, kStage34, R"({"results":[50]})", 4, "Pending", "None", "", "deploy", 50,
         "INFO Stage/Deploy not permitted at this moment."},
        {"waiting for stage, appliance scheduled", 4, "x", "AutoDeploy", "Pending", 1200, kStage34,
         kDeploy34, 4, "Pending", "None", "", "", 1,
         "INFO Waiting .... 20 minutes left for schedule time.", "VRQuarry", "Scheduled"},
        // deploy in progress
        {"self-update finished", 7, "StageImmediately", "AutoDeploy", "Staged", -3600, kStage34,
         kDeploy34, 8, "Activated", "None", "", "deploy", 34, "INFO Self update completed.",
         "VRQuarry", "Staged", false, "completed"},
        {"self-update finished, engine busy", 7, "StageImmediately", "AutoDeploy", "Staged", -3600,
         kStage34, R"({"results":[50]})", 7, "Staged", "None", "", "deploy", 50,
         "INFO Deploy not permitted at this moment.", "VRQuarry", "Staged", false, "Completed"},
        {"deploy still running", 7, "StageImmediately", "AutoDeploy", "Installing", -3600, kStage34,
         kDeploy34, 7, "Installing", "None", "", "", 0, "INFO Scheduled deploy in progress.",
         "VRQuarry", "Staged", false, "Completed"},
        // not pending
        {"idle", 1, "StageImmediately", "AutoDeploy", "Pending", 0, kStage34, kDeploy34, 1,
         "Pending", "None", "", "", 0, kNothing},
        {"could not honor", 3, "StageImmediately", "AutoDeploy", "Staged", 0, kStage34, kDeploy34,
         3, "Staged", "None", "", "", 0, kNothing},
        {"completed", 8, "StageImmediately", "AutoDeploy", "Activated", 0, kStage34, kDeploy34, 8,
         "Activated", "None", "", "", 0, kNothing},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.name);
        Setup s;
        s.mode = c.mode;
        s.request = c.request;
        s.option = c.option;
        s.aheadSeconds = c.aheadSeconds;
        s.requestor = c.requestor;
        s.installState = c.installState;
        s.applianceUriChanged = c.applianceUriChanged;
        s.selfUpdateStatus = c.selfUpdateStatus;
        prepare(s, c.code);
        script(c.stage, c.deploy);

        EXPECT_EQ(runOnce(), c.result);
        EXPECT_EQ(calls(), QString::fromLatin1(c.called).split(' ', Qt::SkipEmptyParts));
        EXPECT_EQ(state().getScheduleStatusCode(), c.codeAfter);
        const Json::Value remote = settings();
        EXPECT_EQ(remote["Schedule"]["ScheduleStatus"].asString(),
                  state().getScheduleStatusText().toStdString());
        EXPECT_EQ(remote["RequestStatus"].asString(), c.requestAfter);
        EXPECT_EQ(remote["MessageID"].asString(), c.messageAfter);
        QList<int> additional;
        for (const QString &id : QString::fromLatin1(c.additional).split(' ', Qt::SkipEmptyParts))
            additional << id.toInt();
        EXPECT_EQ(additionalIds(), registryIds(additional));
        EXPECT_TRUE(hasLine(QLatin1String(c.line))) << logged().join('\n').toStdString();
    }
}

TEST_F(ScheduleTest, AnUnreadableScheduledTimeIsNamedInTheMessage)
{
    Setup s;
    s.dateTime = "next tuesday";
    prepare(s, 2);
    script(kStage34, kDeploy34);
    EXPECT_EQ(runOnce(), 1);
    EXPECT_EQ(calls(), QStringList());
    EXPECT_EQ(settings()["RequestStatus"].asString(), "ScheduleFailed");
    EXPECT_EQ(settings()["MessageID"].asString(), "InvalidScheduleTime");
    EXPECT_TRUE(hasLine("INFO Schedule time is not valid, can not accept the request."));
    const Json::Value entry = settings()["AdditionalMessageIDs"][0];
    EXPECT_EQ(entry["MessageID"].asString(), registryId(66).toStdString());
    ASSERT_EQ(entry["MessageArgs"].size(), 1u);
    EXPECT_EQ(entry["MessageArgs"][0].asString(), "next tuesday");
    EXPECT_EQ(state().getScheduleStatusText(), QStringLiteral("Missed"));
}

TEST_F(ScheduleTest, WaitingCodesNeverActOnAnUnreadableScheduledTime)
{
    for (int code : {4, 5, 6}) {
        SCOPED_TRACE(code);
        Setup s;
        s.request = code == 6 ? "Staged" : "Pending";
        s.dateTime = "not-a-time";
        prepare(s, code);
        script(kStage34, kDeploy34);
        EXPECT_EQ(runOnce(), 1);
        EXPECT_EQ(calls(), QStringList());
        EXPECT_EQ(state().getScheduleStatusCode(), 3);
        const Json::Value remote = settings();
        EXPECT_EQ(remote["RequestStatus"].asString(), "ScheduleFailed");
        EXPECT_EQ(remote["MessageID"].asString(), "InvalidScheduleTime");
        EXPECT_EQ(remote["AdditionalMessageIDs"][0]["MessageArgs"][0].asString(), "not-a-time");
        EXPECT_TRUE(hasLine("INFO Schedule time is not valid, can not accept the request."));
        EXPECT_FALSE(hasLine("INFO Performing schedule deploy."));
    }
}

// A deploy the engine refuses is tried again next cycle; it never marks
// the schedule "Completed" without having run.
TEST_F(ScheduleTest, RefusedDeployOfANewScheduleIsRetriedNextCycle)
{
    struct Case {
        const char *name;
        const char *option;
        int waitingCode;
        const char *line;
    };
    const Case cases[] = {
        {"early stage", "StageImmediately", 6, "INFO Deploy not permitted at this moment."},
        {"together", "StageAlongWithDeploy", 4, "INFO Stage/Deploy not permitted at this moment."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Setup s;
        s.option = c.option;
        s.aheadSeconds = -30;
        prepare(s, 2);
        script(kStage34,
               R"({"results":[50,34],"writes":[{},{"RequestStatus":"InstalledPendingReboot"}]})");
        EXPECT_EQ(runOnce(), 50);
        EXPECT_EQ(state().getScheduleStatusCode(), c.waitingCode);
        EXPECT_EQ(settings()["Schedule"]["ScheduleStatus"].asString(), "Waiting");
        EXPECT_TRUE(hasLine(QLatin1String(c.line))) << logged().join('\n').toStdString();

        EXPECT_EQ(runOnce(), 34);
        EXPECT_EQ(state().getScheduleStatusCode(), 8);
        EXPECT_EQ(settings()["Schedule"]["ScheduleStatus"].asString(), "Completed");
        EXPECT_EQ(settings()["RequestStatus"].asString(), "InstalledPendingReboot");
        const QStringList expected = QString::fromLatin1(c.option) == "StageImmediately"
                                         ? QStringList{"stage", "deploy", "deploy"}
                                         : QStringList{"deploy", "deploy"};
        EXPECT_EQ(calls(), expected);
    }
}

TEST_F(ScheduleTest, SelfUpdateKeepsTheDeployInProgressUntilTheAgentFinishesIt)
{
    Setup s;
    s.request = "Staged";
    s.aheadSeconds = 0;
    prepare(s, 6);
    script("", R"({"results":[34,34],"writes":[{"IsSelfUpdate":true,"RequestStatus":"Installing"},)"
               R"({"IsSelfUpdate":false,"RequestStatus":"Activated"}]})");
    EXPECT_EQ(runOnce(), 34);
    EXPECT_EQ(state().getScheduleStatusCode(), 7);
    EXPECT_EQ(settings()["Schedule"]["ScheduleStatus"].asString(), "In Progress");
    EXPECT_TRUE(hasLine("INFO This is self update case, deploy is in progress."));

    // The agent restarts mid-update: nothing more until it has finished.
    EXPECT_EQ(runOnce(), 0);
    EXPECT_EQ(state().getScheduleStatusCode(), 7);
    EXPECT_EQ(calls(), QStringList{"deploy"});

    // The updated agent marks its own update done and the request staged.
    ASSERT_EQ(state().setString(kVrKiv, "SelfUpdateStatus", "Completed"), 0);
    ASSERT_EQ(state().setString(kSettings, "RequestStatus", "Staged"), 0);
    EXPECT_EQ(runOnce(), 34);
    EXPECT_EQ(state().getScheduleStatusCode(), 8);
    EXPECT_EQ(settings()["RequestStatus"].asString(), "Activated");
    EXPECT_EQ(calls(), (QStringList{"deploy", "deploy"}));
}

TEST_F(ScheduleTest, AutostageWarnsEachCycleThenGivesTheScheduleUp)
{
    Setup s;
    s.mode = "AutoStage";
    prepare(s, 2);
    script(kStage34, kDeploy34);
    for (int cycle = 0; cycle < 2; ++cycle) {
        EXPECT_EQ(runOnce(), 0);
        EXPECT_EQ(state().getScheduleStatusCode(), 2);
        EXPECT_EQ(additionalIds(), registryIds({65}));
        EXPECT_EQ(settings()["RequestStatus"].asString(), "Pending");
    }
    clock(iso(kNow.addSecs(1200 + 16 * 60)));
    EXPECT_EQ(runOnce(), 0);
    EXPECT_EQ(state().getScheduleStatusCode(), 3);
    EXPECT_EQ(settings()["RequestStatus"].asString(), "ScheduleFailed");
    EXPECT_EQ(additionalIds(), registryIds({64}));
    EXPECT_EQ(calls(), QStringList());
}

TEST_F(ScheduleTest, ChangedBaselineIsLoggedWithoutCredentials)
{
    m_log.forbid(QStringLiteral("Fl33t-Pw-9"));
    m_log.forbid(QStringLiteral("Ag3nt-Pw-4"));
    Setup s;
    s.request = "Staged";
    s.aheadSeconds = 0;
    s.requestor = "OS Administrator";
    s.applianceUri = "https://fleet:Fl33t-Pw-9@images.example/new.iso";
    s.agentUri = "https://agent:Ag3nt-Pw-4@images.example/old.iso";
    prepare(s, 6);
    script(kStage34, kDeploy34);
    EXPECT_EQ(runOnce(), 1);
    EXPECT_EQ(calls(), QStringList());
    EXPECT_TRUE(hasLine("INFO Baseline URI has been changed from "
                        "https://<********>images.example/new.iso to "
                        "https://<********>images.example/old.iso in onDemand command/mode."))
        << logged().join('\n').toStdString();
}

TEST_F(ScheduleTest, UnknownBmcTimeStillStagesButDeploysNothing)
{
    Setup s;
    s.aheadSeconds = -30;
    prepare(s, 2);
    script(kStage34, kDeploy34);
    // Both reads of the clock in this cycle.
    unreadableClock("soon", 2);
    EXPECT_EQ(runOnce(), 34);
    EXPECT_EQ(calls(), QStringList{"stage"});
    EXPECT_EQ(state().getScheduleStatusCode(), 6);
    EXPECT_EQ(settings()["RequestStatus"].asString(), "Staged");
}

} // namespace
