// The queued-update decision, the reboot need of the task queue and the
// schedule status against the emulator over the virtual NIC's HTTPS road,
// with the queue, the agent's settings and the appliance namespace seeded
// per case.
#include "zevadapternsfixture.h"

#include "rest/zevinterface.h"
#include "state/jsoninterface.h"

#include <functional>
#include <stdexcept>

namespace {

using namespace nstest;

const char kProduct[] = "/redfish/v1/systems/1/vrkiv";
const char kSettingsPath[] = "/redfish/v1/systems/1/vrkiv/Settings";
const char kAppliancePath[] =
    "/redfish/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings";
const char kQueuePath[] = "/redfish/v1/UpdateService/UpdateTaskQueue";
const char kDateTimePath[] = "/redfish/v1/Managers/1/DateTime";

const QString kSettings = QStringLiteral("Settings");

// The agent's product resource with one varying member, "IsSelfUpdate". The schedule tests set it
// to show that "Installing" and "InstallFailed" are then taken as the agent's own work.
std::string productJson(bool selfUpdate)
{
    return std::string(R"({"PollingIntervalInMinutes":5,"StagingDirectory":"/srv/stage/kiv",)"
                       R"("Mode":"ondemand","OperationRequestor":"OS Administrator",)"
                       R"("@odata.type":"#VrKiv.v6_7_0.VrKiv","IsSelfUpdate":)") +
           (selfUpdate ? "true" : "false") + "}";
}
const QString kAppliance = QStringLiteral("VrServerSettings");

// A complete settings resource. The tests that need a member to be missing parse this text and
// remove that one, so the failure they see can be put down to it alone.
std::string settingsJson(bool queued, const std::string &baseline = "None",
                         const std::string &messageId = "Other")
{
    return std::string(R"({"EnableOxaQueuedUpdates":)") + (queued ? "true" : "false") +
           R"(,"UriBaseline":")" + baseline + R"(","MessageID":")" + messageId +
           R"(","RequestStatus":"Idle","AdditionalBaseline":"None","OperationMode":"Online",)"
           R"("RebootOptions":{"Action":"IfNeeded","DelaySeconds":60,"RebootMessage":"m"},)"
           R"("RebootAllowed":false,)"
           R"("Schedule":{"DateTime":"","ScheduleStatus":"Idle"}})";
}

// The manager's own record, which carries a second copy of the queued-updates flag and an install
// state. Unless that state is "uninitialized", the decision follows this record and not the
// agent's settings.
std::string applianceJson(bool queued, const std::string &state)
{
    return std::string(R"({"EnableOxaQueuedUpdates":)") + (queued ? "true" : "false") +
           R"(,"BaselineUri":"https://quarry/baseline","InstallState":{"State":")" + state +
           R"("}})";
}

// Turns an exception into its text so that a test can compare the whole message. When nothing is
// thrown the fixed text makes the comparison fail readably; exceptions of other types pass
// through.
std::string thrown(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no exception)";
}

class QueueTest : public AdapterFixture
{
protected:
    QueueTest() : AdapterFixture(Road::Https) {}

    void SetUp() override
    {
        AdapterFixture::SetUp();
        put(kProduct, productJson(false));
        // A global that outlives the test, so it is set here and put back in TearDown for the
        // tests that follow.
        CGlobal::m_isMk10OrLater = true;
    }
    void TearDown() override
    {
        // The interface was built on a pointer to the adapter, so it goes before the base class
        // takes its part down.
        m_rest.reset();
        CGlobal::m_isMk10OrLater = true;
        AdapterFixture::TearDown();
    }

    // A fresh cache (and adapter) on the BMC as it now stands; the log and
    // request marks start here.
    CRestInterface &fresh(bool redfish = true)
    {
        // The interface is released before the adapter it points to. Both go, so a reference from
        // an earlier call of fresh() is no longer valid after the next one.
        m_rest.reset();
        m_adapter.reset();
        m_rest = std::make_unique<CRestInterface>(&adapter(redfish), false, false);
        // The marks are taken after the construction, so what the new objects log or request while
        // they are built is not counted.
        m_logFrom = m_log.text().size();
        m_from = mark();
        return *m_rest;
    }
    QString logSince() const { return m_log.text().mid(m_logFrom); }

    void queue(const std::vector<std::string> &states)
    {
        // Removes the entries 1 to 4 before the new ones are put, so a shorter queue does not keep
        // the tail of a longer one. A test that seeds more than four entries needs this bound
        // raised. call() is used because some of the entries may not exist.
        for (int i = 1; i <= 4; ++i) {
            Json::Value r;
            r["path"] = std::string(kQueuePath) + "/" + std::to_string(i);
            r["cmd"] = "resource-delete";
            m_bmc.call(r);
        }
        for (size_t i = 0; i < states.size(); ++i)
            put(std::string(kQueuePath) + "/" + std::to_string(i + 1),
                R"({"State":")" + states[i] + R"("})");
    }
    void queueItems(const std::vector<std::string> &items)
    {
        // Clears the old entries through queue() and then puts whole items, for tests that need
        // more than the "State" member.
        queue({});
        for (size_t i = 0; i < items.size(); ++i)
            put(std::string(kQueuePath) + "/" + std::to_string(i + 1), items[i]);
    }
    // The fault matches the query "$expand=." and so hits the expanded read alone; the plain read
    // of the same path still answers. With raw set, the body is the complete reply including its
    // status line, which allows a reply that is cut off.
    void failExpanded(int status, const std::string &body, bool raw = false)
    {
        Json::Value f;
        f["method"] = "GET";
        f["path"] = kQueuePath;
        f["query"] = "$expand=.";
        f["status"] = status;
        f["body"] = body;
        f["count"] = 3;
        f["raw"] = raw;
        m_bmc.command("https-fail", f);
    }
    size_t queueGets()
    {
        size_t n = 0;
        // Compares the start of the path without regard to case, so reads of the collection, with
        // or without a query, and of its single entries are counted alike.
        for (const Request &r : requestsSince(m_from, "GET"))
            if (strncasecmp(r.path.c_str(), kQueuePath, strlen(kQueuePath)) == 0)
                ++n;
        return n;
    }

    std::unique_ptr<CRestInterface> m_rest;
    int m_logFrom = 0;
    size_t m_from = 0;
};

TEST_F(QueueTest, DecisionTable)
{
    const char generation[] = "This system generation is Mk10 or Higher.";
    // The first entry that is pending or in progress decides: {"Complete", "pending",
    // "InProgress"} gives 86 and {"Complete", "inprogress", "Pending"} gives 88. With finished
    // entries alone it is 89 when the update is recorded as completed and 87 when not. 84 stands
    // for a flag that is off or an empty queue, 85 for a legacy server. Two reads of the queue are
    // the plain one and the expanded one; an empty queue saves the second.
    const struct {
        const char *what;
        bool legacy;
        std::string settings;
        std::string appliance; // "" none
        std::vector<std::string> states;
        int decision;
        size_t queueGets;
        std::vector<const char *> lines;
        std::vector<const char *> absent;
    } cases[] = {
        {"legacy server", true, settingsJson(true), "", {"Pending"}, 85, 0, {}, {generation}},
        {"flag false, queue not empty",
         false,
         settingsJson(false),
         "",
         {"Pending"},
         84,
         2,
         {generation, "Oxa queued update flag is : 0 in quenvale mode.",
          "Oxa queued update flag is : 0."},
         {}},
        {"flag true, queue empty",
         false,
         settingsJson(true),
         "",
         {},
         84,
         1,
         {"Oxa Task Queue contains 0 number of entries."},
         {"quenvale"}},
        {"pending in lower case after another state",
         false,
         settingsJson(true),
         "",
         {"Complete", "pending", "InProgress"},
         86,
         2,
         {"Oxa Task Queue contains 3 number of entries.", "Oxa queued update flag is : 1."},
         {}},
        {"in progress first",
         false,
         settingsJson(true),
         "",
         {"Complete", "inprogress", "Pending"},
         88,
         2,
         {},
         {}},
        {"all finished, settings not completed",
         false,
         settingsJson(true),
         "",
         {"Complete", "Failed"},
         87,
         2,
         {},
         {}},
        {"all finished, settings completed",
         false,
         settingsJson(true, "None", "oxaQueuedUpdateCompleted"),
         "",
         {"Complete"},
         89,
         2,
         {},
         {}},
        {"appliance pending reboot",
         false,
         settingsJson(false, "None", "OxaQueuedUpdateCompleted"),
         applianceJson(true, "InstalledPendingReboot"),
         {"Complete"},
         87,
         2,
         {},
         {}},
        {"appliance activated",
         false,
         settingsJson(false),
         applianceJson(true, "Activated"),
         {"Complete"},
         89,
         2,
         {"Baseline URI empty is : false."},
         {}},
        {"appliance flag false",
         false,
         settingsJson(true),
         applianceJson(false, "Staged"),
         {"Pending"},
         84,
         2,
         {"in quenvale mode."},
         {}},
        {"appliance uninitialized: the settings decide",
         false,
         settingsJson(true),
         applianceJson(false, "uninitialized"),
         {"Pending"},
         86,
         2,
         {},
         {}},
        {"baseline none in lower case",
         false,
         settingsJson(true, "none"),
         "",
         {"Pending"},
         86,
         2,
         {"Baseline URI empty is : true."},
         {}},
        {"baseline given",
         false,
         settingsJson(true, "http://depot.example.com/bundle.iso"),
         "",
         {"Pending"},
         86,
         2,
         {"Baseline URI empty is : false."},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put(kSettingsPath, c.settings);
        // The row before may have left an appliance record, which would override the settings of
        // this one, so it is deleted where a row has none.
        if (c.appliance.empty()) {
            Json::Value r;
            r["path"] = kAppliancePath;
            r["cmd"] = "resource-delete";
            m_bmc.call(r);
        } else {
            put(kAppliancePath, c.appliance);
        }
        queue(c.states);
        CRestInterface &r = fresh(!c.legacy);
        QString etag;
        // The decision works on the cached appliance record, so it has to be loaded first. The
        // request mark is moved afterwards, which keeps this read out of the counts.
        if (!c.appliance.empty())
            r.refreshNamespace(kAppliance, etag, true);
        m_from = mark();
        EXPECT_EQ(r.decideQueuedUpdate(), c.decision);
        EXPECT_EQ(r.getQueuedUpdateDecision(), c.decision);
        // The active range is 86 to 89. The codes 84 and 85 lie below it, and so does 1, the code
        // for a queue whose expanded read failed.
        EXPECT_EQ(r.isQueuedUpdateActive(), c.decision >= 86 && c.decision <= 89);
        EXPECT_EQ(queueGets(), c.queueGets);
        // On a legacy server the decision must come without a single request, so asking
        // hasTaskQueueEntries() is left to the other rows.
        if (c.legacy)
            EXPECT_TRUE(requestsSince(m_from).empty());
        else
            EXPECT_EQ(r.hasTaskQueueEntries(), !c.states.empty());
        const QString log = logSince();
        for (const char *line : c.lines)
            EXPECT_TRUE(log.contains(QLatin1String(line))) << line;
        for (const char *line : c.absent)
            EXPECT_FALSE(log.contains(QLatin1String(line))) << line;
    }
}

TEST_F(QueueTest, UnreadableQueue)
{
    // The plain read of the queue refused: counted as empty, whatever the flag.
    for (bool queued : {true, false}) {
        put(kSettingsPath, settingsJson(queued));
        queue({"Pending"});
        // Three refusals cover the repeated tries of one read, so the interface gives up instead
        // of getting the answer on a later try.
        fail("GET", kQueuePath, 500, "{}", 3);
        CRestInterface &r = fresh();
        EXPECT_EQ(r.decideQueuedUpdate(), 84) << queued;
        EXPECT_FALSE(r.hasTaskQueueEntries());
        // Clears the fault before the next round. The account is then entered again, as the
        // adapter of the next round has to log in with it.
        m_bmc.command("https-reset");
        Json::Value user;
        user["user"] = kUser;
        user["password"] = kPassword;
        m_bmc.command("https-user", user);
    }

    // The expanded read failing in any way gives 1, whatever the flag; the
    // plain read of the same collection still answers.
    const struct {
        // The rows cover error codes, an empty success, a success with a body that is no JSON, and
        // a reply that announces 400 bytes but ends after 12. The caller sees 1 for each of them.
        const char *what;
        int status;
        std::string body;
        bool raw;
    } failures[] = {
        {"500", 500, "{}", false},
        {"404", 404, "{}", false},
        {"204", 204, "", false},
        {"no JSON", 200, "Service busy", false},
        {"cut reply", 200, "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n{\"Members\":[", true},
    };
    for (const auto &f : failures) {
        for (bool queued : {true, false}) {
            SCOPED_TRACE(std::string(f.what) + (queued ? " flag on" : " flag off"));
            put(kSettingsPath, settingsJson(queued));
            queue({"Pending"});
            // What is left of the previous row's fault must go first: a row whose reply is not
            // retried does not use up its count of three, and the rest would hit the next row.
            m_bmc.command("https-reset");
            Json::Value user;
            user["user"] = kUser;
            user["password"] = kPassword;
            m_bmc.command("https-user", user);
            failExpanded(f.status, f.body, f.raw);
            CRestInterface &r = fresh();
            EXPECT_EQ(r.decideQueuedUpdate(), 1);
            EXPECT_EQ(r.getQueuedUpdateDecision(), 1);
            // The plain read had already counted the one entry, so the queue is known to be filled
            // although the decision failed. In the first part of this test the plain read itself
            // is refused, and the same question gives false.
            EXPECT_TRUE(r.hasTaskQueueEntries());
            EXPECT_FALSE(logSince().contains(QLatin1String("number of entries")));
        }
    }
}

TEST_F(QueueTest, MissingFlagThrowsAndKeepsTheDecision)
{
    Json::Value noFlag = parse(settingsJson(true));
    noFlag.removeMember("EnableOxaQueuedUpdates");
    put(kSettingsPath, compact(noFlag));
    queue({"Pending"});
    CRestInterface &r = fresh();
    EXPECT_EQ(thrown([&] { r.decideQueuedUpdate(); }),
              "Type mismatch when reading field EnableOxaQueuedUpdates from Oxa");
    // 85 is the value a new interface starts with. The exception leaves before a decision is
    // stored, so it is still there.
    EXPECT_EQ(r.getQueuedUpdateDecision(), 85);

    // A decision taken, then a queue without its count: the earlier stays.
    put(kSettingsPath, settingsJson(true));
    // From here on r refers to an object that fresh() has destroyed, and the test goes on with the
    // new reference.
    CRestInterface &again = fresh();
    ASSERT_EQ(again.decideQueuedUpdate(), 86);
    fail("GET", kQueuePath, 200, R"({"Members":[]})", 1);
    EXPECT_EQ(thrown([&] { again.decideQueuedUpdate(); }),
              "Type mismatch when reading field Members@odata.count from Oxa");
    EXPECT_EQ(again.getQueuedUpdateDecision(), 86);
}

TEST_F(QueueTest, RebootNeededOnlyForBmcItemsAskingForAReset)
{
    // The updater is written "bmc" here and "Bmc" in the other items, so the comparison must not
    // depend on case. The reset is recognised in a message id that carries a registry and version
    // prefix.
    const std::string bmcReset = R"({"State":"Complete","UpdatableBy":["bmc"],)"
                                 R"("Result":{"MessageId":"Vrn.2.1.SystemResetRequired"}})";
    const std::string bmcDone =
        R"({"State":"Complete","UpdatableBy":["Bmc"],"Result":{"MessageId":"Base.1.0.Success"}})";
    const std::string shared = R"({"State":"Complete","UpdatableBy":["Bmc","RuntimeAgent"],)"
                               R"("Result":{"MessageId":"Base.1.0.Success"}})";
    const char notNeeded[] = "Reboot not needed for Bmc updateable components in task queue.";
    // Two ways lead to false. If no item asks for a reset, the "not needed" line is logged; if an
    // item lists another updater beside the BMC, the walk ends without that line, even though
    // bmcReset stood before it.
    const struct {
        const char *what;
        std::vector<std::string> items;
        bool needed;
        bool notNeededLine;
    } cases[] = {
        {"one bmc item asking for a reset", {bmcReset}, true, false},
        {"bmc items, one asking", {bmcDone, bmcReset}, true, false},
        {"another updater as well", {bmcReset, shared}, false, false},
        {"no reset asked", {bmcDone}, false, true},
        {"empty queue", {}, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        queueItems(c.items);
        CRestInterface &r = fresh();
        EXPECT_EQ(r.isTaskQueueRebootNeeded(), c.needed);
        const QString log = logSince();
        EXPECT_EQ(log.contains(QLatin1String(notNeeded)), c.notNeededLine);
        EXPECT_TRUE(log.contains(
            QStringLiteral("No of components in Oxa queue %1").arg(int(c.items.size()))));
    }

    // An item that cannot be read ends the walk.
    queueItems({bmcReset, bmcReset});
    // The first item asks for a reset, so the walk would give true if it ignored the second. An
    // item that cannot be read outweighs what was found before it.
    fail("GET", std::string(kQueuePath) + "/2", 500, "{}", 3);
    CRestInterface &r = fresh();
    EXPECT_FALSE(r.isTaskQueueRebootNeeded());
    EXPECT_TRUE(logSince().contains(QLatin1String("Querying ")));
    EXPECT_TRUE(logSince().contains(QLatin1String("/2 Failed with ")));
    EXPECT_FALSE(logSince().contains(QLatin1String(notNeeded)));

    // Null items.
    EXPECT_FALSE(r.isUpdatableByBmcOnly(HSharedPtr()));
    // The two null calls must answer false and log one line each, which is why the count below is
    // 2.
    EXPECT_FALSE(r.isSystemResetRequired(HSharedPtr()));
    EXPECT_EQ(logSince().count(QLatin1String("Invalid task queue link.")), 2);
}

TEST_F(QueueTest, SetScheduleStatus)
{
    put(kSettingsPath, settingsJson(true));
    CRestInterface &r = fresh();
    QString etag;
    // The code goes into the interface and its display text to the BMC: 3 is kept as a number and
    // sent as "Missed".
    EXPECT_EQ(r.setScheduleStatus(3, etag), 0);
    EXPECT_EQ(r.getScheduleStatus(), 3);
    EXPECT_EQ(r.scheduleStatusText(), QStringLiteral("Missed"));
    const auto patches = requestsSince(m_from, "PATCH");
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(parse(patches[0].body)["Schedule"]["ScheduleStatus"].asString(), "Missed");
    EXPECT_EQ(resource(kSettingsPath)["Schedule"]["ScheduleStatus"].asString(), "Missed");
    EXPECT_TRUE(logSince().contains(QLatin1String("Schedule status set = Missed. retCode=0")));

    // A refused write: its code, and the code is stored all the same.
    fail("PATCH", kSettingsPath, 500, "{}", 3);
    // The stored code moves from 3 to 7 although the BMC still says "Missed", so the two can
    // differ after a failed write. The nonzero return value is what tells the caller.
    EXPECT_NE(r.setScheduleStatus(7, etag), 0);
    EXPECT_EQ(r.getScheduleStatus(), 7);

    // Without "Schedule": 1, no write, the code still stored.
    Json::Value bareSettings = parse(settingsJson(true));
    bareSettings.removeMember("Schedule");
    put(kSettingsPath, compact(bareSettings));
    // A new interface is needed so that the settings without "Schedule" are read; the marks move
    // with it, and the PATCH check below covers this part alone.
    CRestInterface &bare = fresh();
    EXPECT_EQ(bare.setScheduleStatus(8, etag), 1);
    EXPECT_EQ(bare.getScheduleStatus(), 8);
    EXPECT_TRUE(requestsSince(m_from, "PATCH").empty());
    EXPECT_TRUE(logSince().contains(
        QLatin1String("Schedule is null in KIV settings unable to set status = Completed.")));
}

TEST_F(QueueTest, DisplayTextsAgreeWithTheLocalStore)
{
    // Two classes carry their own version of this mapping and have to agree. Several codes share a
    // text: 2, 4, 5 and 6 are "Waiting", and numbers outside 1 to 8 fall back to "Idle". The code
    // can thus not be recovered from the text, and the schedule tests compare the number as well.
    const struct {
        int code;
        const char *text;
    } cases[] = {{0, "Idle"},      {1, "Idle"},    {2, "Waiting"}, {3, "Missed"},
                 {4, "Waiting"},   {5, "Waiting"}, {6, "Waiting"}, {7, "In Progress"},
                 {8, "Completed"}, {9, "Idle"},    {-1, "Idle"}};
    for (const auto &c : cases) {
        EXPECT_EQ(CRestInterface::scheduleStatusText(c.code), QLatin1String(c.text)) << c.code;
        EXPECT_EQ(CJsonInterface::scheduleStatusText(c.code), QLatin1String(c.text)) << c.code;
    }
}

// One row of the schedule tests: what the appliance record says, and the status code and clock use
// that must follow from it.
struct SyncCase {
    const char *what;
    const char *state;
    const char *options;
    const char *mode;                    // "InstallOrStageOccurredViaMode"
    std::vector<std::string> additional; // "AdditionalMessageIDs"
    // Added to kNow to give the scheduled time, so -60 means that the schedule was due a minute
    // ago.
    int secondsFromNow;                  // the schedule against the BMC's clock
    // Written into the product resource as "IsSelfUpdate"; it is not part of the appliance record.
    bool selfUpdate;
    int code; // -1: unchanged
    // Whether the BMC's date and time are to be read. The schedule is compared with the clock in
    // the automatic retry case, and the other rows must do without the request.
    bool clockRead;
};

class ScheduleSyncTest : public QueueTest
{
protected:
    // The BMC's clock in the tests that freeze it, and the base of the scheduled times. The offset
    // is part of the text, so the result does not depend on the time zone of the test machine.
    static constexpr const char *kNow = "2026-12-15T16:21:15+00:00";

    // The appliance record as the manager synchronisation hands it over.
    CHIntent appliance(const SyncCase &c)
    {
        Json::Value record;
        Json::Value &state = record["InstallState"];
        state["State"] = c.state;
        state["MessageID"] = "";
        state["InstallOrStageOccurredViaMode"] = c.mode;
        // Made an array explicitly, so the member has the right type before the first entry is
        // appended.
        state["AdditionalMessageIDs"] = Json::arrayValue;
        for (const std::string &id : c.additional) {
            Json::Value entry;
            entry["MessageID"] = id;
            state["AdditionalMessageIDs"].append(entry);
        }
        // Each record ends with an entry whose id is empty. A search through the list therefore
        // has to pass over an empty id, also in the rows that name no message.
        Json::Value empty;
        empty["MessageID"] = "";
        state["AdditionalMessageIDs"].append(empty);
        // With -60 the schedule becomes 16:20:15 against a clock of 16:21:15.
        const QDateTime at =
            QDateTime::fromString(QLatin1String(kNow), Qt::ISODate).addSecs(c.secondsFromNow);
        record["InstallSchedule"]["DateTime"] = at.toString(Qt::ISODate).toStdString();
        record["InstallSchedule"]["ScheduleOptions"] = c.options;
        return *CHIntent::fromJsonText(QString::fromStdString(compact(record)));
    }
};

TEST_F(ScheduleSyncTest, Table)
{
    // The clock is frozen because two rows lie one second apart: 60 seconds past must give 7 and
    // 59 must give 6. A running clock could carry the second row over the limit.
    facts(std::string(R"({"datetime":")") + kNow + R"(","clock":"frozen"})");
    // The two ids differ in the case of their prefix, "KIV" and "kiv", so the comparison is tested
    // without regard to case along the way.
    const std::string missed = "KIV.6.7.0.ScheduleMissed";
    const std::string retry = "kiv.6.7.0.RetryStageAtScheduleTime";
    const char *staged = "StagedInAutoMode";
    const char *deployed = "DeployedInAutoMode";
    // The state picks the group of rules, then the mode, the options and the extra messages decide
    // within it. "Staged" gives 6 by itself, 7 when staged automatically along with the
    // deployment, and with the retry option 7 once the schedule is at least 60 seconds past.
    // "Scheduled" gives 3 with the missed message, 5 with the retry message and 6 with neither. A
    // state that no rule knows gives 1.
    const SyncCase cases[] = {
        {"pending along", "Pending", "StageAlongWithDeploy", "", {}, 600, false, 4, false},
        {"pending", "pending", "StageImmediately", "", {}, 600, false, 2, false},
        {"staging along", "Staging", "StageAlongWithDeploy", "", {}, 600, false, 4, false},
        {"staged", "Staged", "StageImmediately", "", {}, 600, false, 6, false},
        {"staged auto along", "Staged", "StageAlongWithDeploy", staged, {}, 600, false, 7, false},
        {"staged auto retry 60 s past",
         "Staged",
         "StageImmediatelyAndRetryAtDeployTime",
         staged,
         {},
         -60,
         false,
         7,
         true},
        {"staged auto retry 59 s past",
         "Staged",
         "StageImmediatelyAndRetryAtDeployTime",
         staged,
         {},
         -59,
         false,
         6,
         true},
        {"staging auto retry ahead",
         "staging",
         "StageImmediatelyAndRetryAtDeployTime",
         staged,
         {},
         3600,
         false,
         6,
         true},
        {"staged auto other", "Staged", "StageImmediately", staged, {}, -600, false, 6, false},
        {"stage failed", "StageFailed", "StageImmediately", "", {}, 0, false, -1, false},
        {"stage failed auto immediately",
         "StageFailed",
         "StageImmediately",
         staged,
         {},
         0,
         false,
         3,
         false},
        {"stage failed auto",
         "StageFailed",
         "StageAlongWithDeploy",
         staged,
         {},
         0,
         false,
         8,
         false},
        {"scheduled missed", "Scheduled", "", "", {missed}, 0, false, 3, false},
        {"scheduled retry", "Scheduled", "", "", {retry}, 0, false, 5, false},
        {"scheduled", "Scheduled", "", "", {"KIV.6.7.0.Other"}, 0, false, 6, false},
        {"installing auto", "Installing", "", deployed, {}, 0, false, 7, false},
        {"installing self-update", "Installing", "", "", {}, 0, true, 7, false},
        {"installing", "Installing", "", "", {}, 0, false, -1, false},
        {"activated auto", "Activated", "", deployed, {missed}, 0, false, 8, false},
        {"install failed self-update", "InstallFailed", "", "", {}, 0, true, 8, false},
        {"pending reboot missed", "InstalledPendingReboot", "", "", {missed}, 0, false, 3, false},
        {"activating retry", "Activating", "", "", {retry}, 0, false, 5, false},
        {"activate failed along",
         "ActivateFailed",
         "StageAlongWithDeploy",
         "",
         {},
         0,
         false,
         4,
         false},
        {"activated", "activated", "StageImmediately", "", {}, 0, false, 6, false},
        {"schedule failed", "ScheduleFailed", "", "", {}, 0, false, 3, false},
        {"idle", "Idle", "StageAlongWithDeploy", "", {}, 0, false, 1, false},
        {"unknown", "Whatever", "", "", {}, 0, false, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        put(kSettingsPath, settingsJson(true));
        put(kProduct, productJson(c.selfUpdate));
        CRestInterface &r = fresh();
        QString etag;
        // A code left by an earlier cycle, one no row gives.
        ASSERT_EQ(r.setScheduleStatus(0, etag), 0);
        // The mark moves past the PATCH that set the code 0, so the one PATCH expected below is
        // the synchronisation's own.
        m_from = mark();
        const HSharedPtr schedule(new CHIntent);
        r.syncScheduleFromQuarry(QLatin1String(c.state), appliance(c), schedule, etag);
        // The rows marked -1 must leave the 0 that was set above, which no rule produces. A wrong
        // write could not hide behind an equal value.
        const int expected = c.code < 0 ? 0 : c.code;
        EXPECT_EQ(r.getScheduleStatus(), expected);
        const auto patches = requestsSince(m_from, "PATCH");
        // A status that does not change must not be written either: no PATCH for the -1 rows and
        // exactly one for the others.
        ASSERT_EQ(patches.size(), c.code < 0 ? 0u : 1u);
        if (!patches.empty())
            EXPECT_EQ(parse(patches[0].body)["Schedule"]["ScheduleStatus"].asString(),
                      CRestInterface::scheduleStatusText(expected).toStdString());
        size_t clockReads = 0;
        // Each comparison adds 0 or 1. The path is accepted with and without a closing slash.
        for (const Request &q : requestsSince(m_from, "GET"))
            clockReads +=
                strcasecmp(q.path.c_str(), kDateTimePath) == 0 ||
                strcasecmp(q.path.c_str(), (std::string(kDateTimePath) + "/").c_str()) == 0;
        EXPECT_EQ(clockReads, c.clockRead ? 1u : 0u);
        bool ok = false;
        // The schedule handed in by the caller is filled in the unchanged rows too, there with
        // "Idle", the text of code 0.
        EXPECT_EQ(schedule->getString(QStringLiteral("ScheduleStatus"), ok),
                  CRestInterface::scheduleStatusText(expected));
        EXPECT_EQ(schedule->getString(QStringLiteral("ScheduleOptions"), ok),
                  QLatin1String(c.options));
        EXPECT_FALSE(schedule->getString(QStringLiteral("DateTime"), ok).isEmpty());
        EXPECT_EQ(schedule->getLongLong(QStringLiteral("Recurrence"), ok), 1);
    }
}

// A manager whose InstallState lacks the mode member never gets the agent's
// mode written back; the agent's own settings then say how it staged or
// deployed, or a finished automatic deploy would read as still waiting.
TEST_F(ScheduleSyncTest, WithoutTheApplianceModeTheAgentsOwnCounts)
{
    // A member that is absent and one that is empty are not the same. For "InstalledPendingReboot"
    // an absent mode lets the agent's "DeployedInAutoMode" count and gives 8, while an empty one
    // is taken as the appliance's answer and gives 6.
    const struct {
        const char *what;
        const char *state;
        const char *options;
        const char *applianceMode; // nullptr: the member is absent
        const char *agentMode;
        int code;
    } cases[] = {
        {"deployed, member absent", "InstalledPendingReboot", "StageImmediately", nullptr,
         "DeployedInAutoMode", 8},
        {"deployed, member empty", "InstalledPendingReboot", "StageImmediately", "",
         "DeployedInAutoMode", 6},
        {"staged, member absent", "Staged", "StageAlongWithDeploy", nullptr, "StagedInAutoMode", 7},
        {"on demand, member absent", "Activated", "StageImmediately", nullptr,
         "DeployedInOnDemandMode", 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value settings = parse(settingsJson(true));
        // The agent's own mode goes into the settings before fresh(), so the interface reads it
        // with the rest of the settings resource.
        settings["InstallOrStageOccurredViaMode"] = c.agentMode;
        put(kSettingsPath, compact(settings));
        put(kProduct, productJson(false));
        CRestInterface &r = fresh();
        QString etag;
        ASSERT_EQ(r.setScheduleStatus(0, etag), 0);
        Json::Value record;
        record["InstallState"]["State"] = c.state;
        // A null pointer leaves the member out altogether. Assigning an empty string in its place
        // would turn the row into the second case.
        if (c.applianceMode)
            record["InstallState"]["InstallOrStageOccurredViaMode"] = c.applianceMode;
        record["InstallSchedule"]["DateTime"] = "2026-12-15T16:00:00+00:00";
        record["InstallSchedule"]["ScheduleOptions"] = c.options;
        const HSharedPtr schedule(new CHIntent);
        r.syncScheduleFromQuarry(QLatin1String(c.state),
                                 *CHIntent::fromJsonText(QString::fromStdString(compact(record))),
                                 schedule, etag);
        EXPECT_EQ(r.getScheduleStatus(), c.code);
    }
}

TEST_F(ScheduleSyncTest, WithoutDateTimeTheScheduleIsReset)
{
    put(kSettingsPath, settingsJson(true));
    CRestInterface &r = fresh();
    QString etag;
    // Starts from 6, so the 1 expected after the synchronisation shows a real reset and not the
    // value of a new interface.
    ASSERT_EQ(r.setScheduleStatus(6, etag), 0);
    m_from = mark();
    // The first record has a schedule without a date, the second no schedule at all. Both count as
    // no schedule, even though the state is "Staged", which would otherwise give 6.
    for (const char *json :
         {R"({"InstallState":{"State":"Staged"},"InstallSchedule":{"ScheduleOptions":"x"}})",
          R"({"InstallState":{"State":"Staged"}})"}) {
        SCOPED_TRACE(json);
        const HSharedPtr schedule(new CHIntent);
        r.syncScheduleFromQuarry(QStringLiteral("Staged"),
                                 *CHIntent::fromJsonText(QLatin1String(json)), schedule, etag);
        EXPECT_EQ(r.getScheduleStatus(), 1);
        // Compares the whole object, so the option "x" of the first record must be gone and the
        // empty members must be present. Recurrence is 1 here as in a filled schedule.
        EXPECT_EQ(compact(parse(schedule->toJson().toStdString())),
                  R"({"DateTime":"","Recurrence":1,"ScheduleOptions":"",)"
                  R"("ScheduleStatus":"Idle","ScheduleType":"","ScheduledDelayedDateTime":""})");
    }
    // The reset changes the interface and the caller's object alone. With the "Waiting" of code 6
    // written before, the BMC's settings keep that text.
    EXPECT_TRUE(requestsSince(m_from).empty());
    EXPECT_EQ(logSince().count(QLatin1String("Schedule State reset to  Idle")), 2);
}

TEST_F(ScheduleSyncTest, UnreadableClockWaits)
{
    put(kSettingsPath, settingsJson(true));
    // Far more refusals than the reads will use, so no later try can succeed.
    fail("GET", kDateTimePath, 500, "{}", 1000);
    CRestInterface &r = fresh();
    QString etag;
    // The schedule lies an hour back, which with a readable clock would give 7 like the row that
    // is 60 seconds past. Without the clock the status stays at 6, so the deployment is not
    // reported as started on a guess.
    const SyncCase c{
        "", "Staged", "StageImmediatelyAndRetryAtDeployTime", "StagedInAutoMode", {}, -3600, false,
        6,  true};
    const HSharedPtr schedule(new CHIntent);
    r.syncScheduleFromQuarry(QStringLiteral("Staged"), appliance(c), schedule, etag);
    EXPECT_EQ(r.getScheduleStatus(), 6);
    // The three reads' pauses went to the time seam.
    size_t tenSeconds = 0;
    // Counts the pauses of exactly ten seconds that the time seam recorded instead of sleeping.
    // Three reads have two pauses between them.
    for (const timespec &s : m_time.m_sleeps)
        tenSeconds += s.tv_sec == 10 && s.tv_nsec == 0;
    EXPECT_EQ(tenSeconds, 2u);
}

TEST_F(ScheduleSyncTest, RegistryPrefixFollowsTheGeneration)
{
    facts(std::string(R"({"datetime":")") + kNow + R"(","clock":"frozen"})");
    // The message prefix must fit the generation: "KIV." from Mk10 on and "VRKIV." before. With
    // the wrong prefix the id is treated as an unknown message and "Scheduled" gives 6, the value
    // it has without a message. The lower case row still matches and gives 5.
    const struct {
        bool mk10;
        const char *id;
        int code;
    } cases[] = {
        {true, "KIV.6.7.0.ScheduleMissed", 3},
        {true, "VRKIV.6.7.0.ScheduleMissed", 6},
        {false, "VRKIV.6.7.0.ScheduleMissed", 3},
        {false, "vrkiv.6.7.0.RetryStageAtScheduleTime", 5},
        {false, "KIV.6.7.0.RetryStageAtScheduleTime", 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        // Set before fresh(), so the interface is built under the same generation as the
        // synchronisation that follows. TearDown puts the value back to true.
        CGlobal::m_isMk10OrLater = c.mk10;
        put(kSettingsPath, settingsJson(true));
        CRestInterface &r = fresh();
        QString etag;
        const SyncCase s{"", "Scheduled", "", "", {c.id}, 0, false, c.code, false};
        const HSharedPtr schedule(new CHIntent);
        r.syncScheduleFromQuarry(QStringLiteral("Scheduled"), appliance(s), schedule, etag);
        EXPECT_EQ(r.getScheduleStatus(), c.code);
    }
}

} // namespace
