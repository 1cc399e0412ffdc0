// The synchronisation from the management appliance's namespace against
// the emulator over the virtual NIC's HTTPS road: the validation of the
// appliance record, the operation requestor, the reset of the agent's
// request, the installation options and the copy into "Settings", with
// the appliance's writes done as resource-puts between the agent's steps.
#include "zevadapternsfixture.h"

#include "rest/zevinterface.h"

#include <functional>
#include <map>

namespace {

using namespace nstest;

// These paths are written without a trailing slash, while the requests recorded in
// UpdateOperationRequestor end in one and are compared there without regard to case.
const char kProduct[] = "/redfish/v1/systems/1/vrkiv";
const char kSettingsPath[] = "/redfish/v1/systems/1/vrkiv/Settings";
const char kAppliancePath[] =
    "/redfish/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings";
// Sits in the baseline URI that SyncFromQuarryNamespace has copied into the settings. SetUp
// forbids it in the log and TearDown fails the test if it turned up there, so it must stay
// distinctive enough not to occur in a log line by chance.
const char kSecret[] = "Qy-Secret-8841";

// The name under which CRestInterface caches the namespace. kAppliancePath is the same namespace
// as addressed on the emulator, so tests write by path and read the cache by this name.
const QString kAppliance = QStringLiteral("VrServerSettings");

// Builds the product namespace. An empty requestor leaves the member out altogether rather than
// storing an empty text, which is how DecideOperationRequestor gets a product record without
// OperationRequestor.
std::string productJson(const std::string &requestor)
{
    // The object is left open here so that the optional member can be appended; the closing brace
    // comes with the return.
    std::string json = R"({"PollingIntervalInMinutes":5,"StagingDirectory":"/srv/stage/kiv",)"
                       R"("Mode":"ondemand","@odata.type":"#VrKiv.v6_7_0.VrKiv")";
    if (!requestor.empty())
        json += R"(,"OperationRequestor":")" + requestor + "\"";
    return json + "}";
}

// The values are chosen to differ from what a reset or a copy writes: MessageID "Old", a real
// UriBaseline, IgnoreWarnings false and ScheduleStatus "Idle". A write therefore shows as a
// change, and a member that keeps its seeded value shows that no write took effect.
std::string settingsJson(const std::string &requestStatus = "Idle")
{
    return R"({"EnableOxaQueuedUpdates":false,"UriBaseline":"http://depot.example.com/old.iso",)"
           R"("UriBaselineVersion":"1.0","MessageID":"Old","RequestStatus":")" +
           requestStatus +
           R"(","AdditionalBaseline":"None","OperationMode":"Online",)"
           R"("RebootOptions":{"Action":"IfNeeded","DelaySeconds":60,"RebootMessage":"m"},)"
           R"("RebootAllowed":false,"IgnoreWarnings":false,)"
           R"("Schedule":{"DateTime":"","ScheduleStatus":"Idle"}})";
}

// Each test goes through seed(), which prepares the emulator, builds a new CRestInterface and then
// notes the current ends of the log and of the request list. logSince(), patchedMembers() and the
// requestsSince(m_from) calls look only past those marks, so one row of a table cannot satisfy or
// spoil the checks of the next.
class SyncTest : public AdapterFixture
{
protected:
    SyncTest() : AdapterFixture(Road::Https) {}

    void SetUp() override
    {
        AdapterFixture::SetUp();
        // Has to come after the base SetUp and before any traffic, so that the whole run of the
        // test is watched.
        m_log.forbid(QLatin1String(kSecret));
        // The frozen clock makes time stamps predictable: UpdateOperationRequestor expects exactly
        // this datetime back in LastUpdatedOxaTimeStamp.
        facts(R"({"datetime":"2026-12-15T16:21:15+00:00","clock":"frozen"})");
    }
    void TearDown() override
    {
        // The interface was given a pointer to the adapter, so it is destroyed before the base
        // class tears its own things down. Doing it ahead of the leak check also lets that check
        // cover whatever the destructor logs.
        m_rest.reset();
        EXPECT_TRUE(m_log.leaked().isEmpty());
        AdapterFixture::TearDown();
    }

    // Seeds the three namespaces (appliance "" for none), then a fresh
    // cache that has read the appliance when asked; marks start after it.
    CRestInterface &seed(const std::string &appliance, const std::string &settings = settingsJson(),
                         const std::string &requestor = "OS Administrator",
                         bool readAppliance = true, bool offline = false)
    {
        put(kProduct, productJson(requestor));
        put(kSettingsPath, settings);
        // The appliance record of an earlier seed is deleted first, so that an empty appliance
        // text really means an absent resource. The answer is not checked, because on the first
        // seed of a test there may be nothing to delete.
        Json::Value r;
        r["path"] = kAppliancePath;
        r["cmd"] = "resource-delete";
        m_bmc.call(r);
        if (!appliance.empty())
            put(kAppliancePath, appliance);
        // The order matters: the interface holds a pointer to the adapter and must go first.
        // Dropping both means that nothing cached for the previous row reaches the next one.
        m_rest.reset();
        m_adapter.reset();
        m_rest = std::make_unique<CRestInterface>(&adapter(), offline, false);
        // The result is not looked at, since the read is also made when the appliance resource was
        // just deleted. Callers passing false test either the unread state or a method that does
        // the reading itself.
        if (readAppliance) {
            QString etag;
            m_rest->refreshNamespace(kAppliance, etag, true);
        }
        // Taken last, so that the traffic and log lines of the seeding and of the appliance read
        // do not count as the tested call's.
        m_logFrom = m_log.text().size();
        m_from = mark();
        // The reference is to the object owned by m_rest. The next seed() destroys it, so a
        // reference from an earlier call must not be used afterwards.
        return *m_rest;
    }
    QString logSince() const { return m_log.text().mid(m_logFrom); }
    // Lists the top-level members of the PATCH bodies in request order, refused attempts included.
    // A write tried three times therefore appears three times, which
    // ResetSettingsWritesInOrderAndGivesTheLast relies on. Within one body the names come in
    // JsonCpp's sorted order, not in the order written.
    std::vector<std::string> patchedMembers()
    {
        std::vector<std::string> out;
        for (const Request &r : requestsSince(m_from, "PATCH"))
            for (const std::string &name : parse(r.body).getMemberNames())
                out.push_back(name);
        return out;
    }

    std::unique_ptr<CRestInterface> m_rest;
    int m_logFrom = 0;
    size_t m_from = 0;
};

TEST_F(SyncTest, ParseServerSettings)
{
    // A record in which every member is acceptable. Each row changes a fresh parse of it, so a
    // refusal can come only from that row's change. State and InstallType are in lower case here,
    // so the lower-case spellings have to be accepted too.
    const std::string good =
        R"({"ApplianceUri":"https://quarry","BaselineUri":"None","BaselineUriTimestamp":"t",)"
        R"("ForceInstall":false,"Downgrade":true,"Rewrite":false,"InstallSchedule":{},)"
        R"("InstallType":"firmwareonlyoffline","EnableOxaQueuedUpdates":true,"Modified":"m",)"
        R"("Name":"n","Type":"t","@odata.type":"#x",)"
        R"("InstallState":{"State":"activationfailed","MessageID":"","AdditionalMessageIDs":[],)"
        R"("InstalledStateTimestamp":"","UpdateSubOperationAllowed":"",)"
        R"("InstallOrStageOccurredViaMode":""}})";
    // A member refused inside InstallState also gets InstallState itself refused, so such a row
    // fills both columns and expects two log lines. With "Progress" added, one line names Progress
    // and one InstallState. When InstallState is no record at all there is nothing inside to name,
    // and only the outer line is expected.
    const struct {
        const char *what;
        std::function<void(Json::Value &)> change;
        const char *refused;      // top-level member named, "" none
        const char *innerRefused; // InstallState member named, "" none
    } cases[] = {
        {"every member accepted", [](Json::Value &) {}, "", ""},
        {"ForceInstall not a BOOL", [](Json::Value &v) { v["ForceInstall"] = "true"; },
         "ForceInstall", ""},
        {"Rewrite not a BOOL", [](Json::Value &v) { v["Rewrite"] = 1; }, "Rewrite", ""},
        {"InstallState with an unknown member",
         [](Json::Value &v) { v["InstallState"]["Progress"] = 5; }, "InstallState", "Progress"},
        {"the agent's ActivateFailed",
         [](Json::Value &v) { v["InstallState"]["State"] = "ActivateFailed"; }, "InstallState",
         "State"},
        {"State not a text", [](Json::Value &v) { v["InstallState"]["State"] = 3; }, "InstallState",
         "State"},
        {"InstallState not a record", [](Json::Value &v) { v["InstallState"] = "Pending"; },
         "InstallState", ""},
        {"InstallType outside its words", [](Json::Value &v) { v["InstallType"] = "Everything"; },
         "InstallType", ""},
        {"WaitTimeInSeconds", [](Json::Value &v) { v["WaitTimeInSeconds"] = 30; },
         "WaitTimeInSeconds", ""},
        {"top-level AdditionalMessageIDs",
         [](Json::Value &v) { v["AdditionalMessageIDs"] = Json::arrayValue; },
         "AdditionalMessageIDs", ""},
        // The emulator answers in its own (sorted) order: the first refused
        // of that order is the one named.
        {"the first refused is named",
         [](Json::Value &v) {
             // Both names are unknown, yet one refusal is expected: the walk stops at the first.
             // Zulu is set before Bravo to show that insertion order does not decide.
             v["Zulu"] = 1;
             v["Bravo"] = 1;
         },
         "Bravo", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value appliance = parse(good);
        c.change(appliance);
        CRestInterface &r = seed(compact(appliance));
        // The method returns 1 for a refused record and 0 for an accepted one. The dereference
        // tests for a non-empty text, here and in the conditions below.
        EXPECT_EQ(r.parseServerSettings(), *c.refused ? 1 : 0);
        const QString log = logSince();
        // Counting the common start of the message catches surplus refusals, which the two
        // contains() checks below would miss.
        EXPECT_EQ(log.count(QStringLiteral("KIV cannot understand member ")),
                  (*c.refused ? 1 : 0) + (*c.innerRefused ? 1 : 0));
        if (*c.refused)
            EXPECT_TRUE(log.contains(QStringLiteral("KIV cannot understand member %1 on")
                                         .arg(QLatin1String(c.refused))));
        if (*c.innerRefused)
            EXPECT_TRUE(
                log.contains(QStringLiteral("KIV cannot understand member %1 in InstallState")
                                 .arg(QLatin1String(c.innerRefused))));
        // The walk reads nothing.
        EXPECT_TRUE(requestsSince(m_from).empty());
    }
}

TEST_F(SyncTest, DecideOperationRequestor)
{
    const char quarry[] = "VRQuarry", admin[] = "OS Administrator";
    // before and after are the product's OperationRequestor; reset tells whether the settings'
    // RequestStatus, seeded as "Pending", must have become "Idle". That happens in one row only:
    // an uninitialized state while the requestor is still the appliance. With the administrator as
    // requestor the same state leaves the request alone, and so does an appliance that was not
    // read, although the requestor then falls back to the administrator.
    const struct {
        const char *what;
        const char *before;
        bool applianceRead;
        std::string appliance;
        const char *after;
        bool reset;
        const char *line;
    } cases[] = {
        {"appliance not read", "vrquarry", false, "", admin, false, ""},
        {"no InstallState", quarry, true, R"({"Name":"n"})", quarry, false,
         "Unable to read from vrserversettings"},
        {"pending", admin, true, R"({"InstallState":{"State":"pending"}})", quarry, false,
         "state is  pending"},
        {"uninitialized of the appliance", quarry, true,
         R"({"InstallState":{"State":"Uninitialized"}})", admin, true, ""},
        {"uninitialized of the administrator", admin, true,
         R"({"InstallState":{"State":"UNINITIALIZED"}})", admin, false, ""},
        {"staged, queued updates on", admin, true,
         R"({"EnableOxaQueuedUpdates":true,"InstallState":{"State":"Staged"}})", quarry, false, ""},
        {"staged, queued updates off", admin, true,
         R"({"EnableOxaQueuedUpdates":false,"InstallState":{"State":"Staged"}})", admin, false, ""},
        {"staged, no flag", quarry, true, R"({"InstallState":{"State":"Staged"}})", quarry, false,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CRestInterface &r = seed(c.appliance, settingsJson("Pending"), c.before, c.applianceRead);
        QString etag;
        // The result is 0 in every row, including the one without InstallState, so the outcome has
        // to be judged from the stored resources and the log.
        EXPECT_EQ(r.decideOperationRequestor(etag), 0);
        EXPECT_EQ(resource(kProduct)["OperationRequestor"].asString(), c.after);
        EXPECT_EQ(resource(kSettingsPath)["RequestStatus"].asString(),
                  c.reset ? "Idle" : "Pending");
        if (*c.line)
            EXPECT_TRUE(logSince().contains(QLatin1String(c.line)));
    }

    // A product namespace without a requestor costs that member only: the
    // default stands in, with an ERROR naming it, and the decision runs.
    CRestInterface &r = seed(R"({"InstallState":{"State":"Pending"}})", settingsJson(), "");
    // The empty requestor passed to seed() makes productJson leave the member out.
    QString etag;
    EXPECT_EQ(r.decideOperationRequestor(etag), 0);
    EXPECT_TRUE(logSince().contains(QLatin1String("Member OperationRequestor of")));
}

TEST_F(SyncTest, UpdateOperationRequestor)
{
    // The reads in the order of the flags, then the decision and the stamps.
    put("/redfish/v1/UpdateService/UpdateTaskQueue/1", R"({"State":"Pending"})");
    put("/redfish/v1/systems/1/vrserversettings/tasksettings", R"({"TaskSettings":[]})");
    // The appliance is deliberately not read by seed(): the call under test has to fetch it
    // itself, and the third expected GET proves that it does.
    CRestInterface &r =
        seed(R"({"InstallState":{"State":"Pending"}})", settingsJson(), "OS Administrator", false);
    QString etag;
    EXPECT_EQ(r.updateOperationRequestor(true, true, true, true, etag), 0);
    std::vector<std::string> gets;
    // Reads of the service root are skipped, because they belong to reaching the service and would
    // shift the positions checked below.
    for (const Request &q : requestsSince(m_from, "GET"))
        if (strcasecmp(q.path.c_str(), "/redfish/v1/") != 0)
            gets.push_back(q.path);
    // An ASSERT rather than an EXPECT, because the four indexings below would run past the end of
    // a shorter list.
    ASSERT_GE(gets.size(), 4u);
    EXPECT_STRCASEEQ(gets[0].c_str(), "/redfish/v1/systems/1/vrkiv/");
    EXPECT_STRCASEEQ(gets[1].c_str(), "/redfish/v1/systems/1/vrkiv/Settings/");
    EXPECT_STRCASEEQ(gets[2].c_str(), (std::string(kAppliancePath) + "/").c_str());
    EXPECT_STRCASEEQ(gets[3].c_str(), "/redfish/v1/updateService/updatetaskqueue/");
    EXPECT_EQ(resource(kProduct)["OperationRequestor"].asString(), "VRQuarry");
    EXPECT_TRUE(
        logSince().contains(QLatin1String("Successfully set the Operation Requestor to VRQuarry")));
    EXPECT_FALSE(resource(kProduct)["LastOperationTime"].asString().empty());
    EXPECT_EQ(resource(kProduct)["LastUpdatedOxaTimeStamp"].asString(),
              "2026-12-15T16:21:15+00:00");

    // A failed read ends it at once: no requestor write, no stamps.
    CRestInterface &failing =
        seed(R"({"InstallState":{"State":"Pending"}})", settingsJson(), "OS Administrator", false);
    // Three refusals cover the repeated attempts of one request, so the read fails for good
    // instead of succeeding on a retry. The product read comes before this one and still succeeds,
    // so it is the second read that ends the call.
    fail("GET", kSettingsPath, 500, "{}", 3);
    EXPECT_NE(failing.updateOperationRequestor(true, true, false, true, etag), 0);
    EXPECT_TRUE(requestsSince(m_from, "PATCH").empty());
    EXPECT_EQ(resource(kProduct)["OperationRequestor"].asString(), "OS Administrator");

    // Offline: a task-settings read answering 204 does not stop it; a
    // refused decision still stamps.
    CRestInterface &offline = seed(R"({"InstallState":{"State":"Pending"}})", settingsJson(),
                                   "OS Administrator", false, true);
    fail("GET", "/redfish/v1/systems/1/vrkiv/tasksettings", 204, "", 3);
    // These three refusals are used up by the requestor's write. The later PATCH to the same path
    // gets through, which is why the time stamp can still be expected.
    fail("PATCH", kProduct, 500, "{}", 3);
    EXPECT_EQ(offline.updateOperationRequestor(true, true, false, true, etag), 0);
    EXPECT_TRUE(logSince().contains(QLatin1String("Failed to set the operation requestor")));
    EXPECT_EQ(resource(kProduct)["LastUpdatedOxaTimeStamp"].asString(),
              "2026-12-15T16:21:15+00:00");
}

TEST_F(SyncTest, ResetSettingsWritesInOrderAndGivesTheLast)
{
    Json::Value settings = parse(settingsJson("Pending"));
    // settingsJson has no AdditionalMessageIDs, so an entry is added to make the emptying of the
    // list visible.
    settings["AdditionalMessageIDs"].append(parse(R"({"MessageID":"x"})"));
    CRestInterface &r = seed("", compact(settings));
    QString etag;
    ASSERT_EQ(r.refreshNamespace(QStringLiteral("Settings"), etag, false), 0);
    m_from = mark();
    // The first write refused: the others go on, the last one's result.
    fail("PATCH", kSettingsPath, 500, "{}", 3);
    EXPECT_EQ(r.resetSettings(etag), 0);
    // Five writes in seven requests: RequestStatus is tried three times and given up, then the
    // four others pass at their first attempt. The result is 0 even so, since only the last write
    // decides it, and RequestStatus stays "Pending".
    const std::vector<std::string> expected = {
        "RequestStatus",        "RequestStatus", "RequestStatus",     "MessageID",
        "AdditionalMessageIDs", "UriBaseline",   "UriBaselineVersion"};
    EXPECT_EQ(patchedMembers(), expected);
    const Json::Value stored = resource(kSettingsPath);
    EXPECT_EQ(stored["RequestStatus"].asString(), "Pending");
    EXPECT_EQ(stored["MessageID"].asString(), "");
    EXPECT_EQ(stored["AdditionalMessageIDs"].size(), 0u);
    EXPECT_EQ(stored["UriBaseline"].asString(), "None");
    EXPECT_EQ(stored["UriBaselineVersion"].asString(), "");

    // The last write refused: its code.
    CRestInterface &again = seed("", settingsJson("Pending"));
    ASSERT_EQ(again.refreshNamespace(QStringLiteral("Settings"), etag, false), 0);
    // The canned answers are used in order: four 200s satisfy the first four writes, then three
    // 500s exhaust the attempts of the fifth, UriBaselineVersion. If resetSettings gains or loses
    // a write, the 4 has to follow.
    fail("PATCH", kSettingsPath, 200, "{}", 4);
    fail("PATCH", kSettingsPath, 500, "{}", 3);
    EXPECT_NE(again.resetSettings(etag), 0);
}

TEST_F(SyncTest, InstallationOptions)
{
    // With both Downgrade and Rewrite present, ForceInstall changes nothing: the second row has it
    // true and still expects downgrade false. With either missing, a true ForceInstall sets both,
    // even over an explicit "Rewrite":false as in the fifth row. An InstallType of "Other" yields
    // no option at all, forced or not. FirmwareAndOSDrivers sets the two "only" options together
    // when forced, and neither otherwise.
    const struct {
        const char *appliance;
        bool rewrite, downgrade, firmwareOnly, softwareOnly;
    } cases[] = {
        {R"({"Downgrade":true,"Rewrite":false,"ForceInstall":false,"InstallType":"FirmwareOnly"})",
         false, true, true, false},
        {R"({"Downgrade":false,"Rewrite":true,"ForceInstall":true,"InstallType":"FirmwareAndOSDrivers"})",
         true, false, false, false},
        {R"({"InstallType":"firmwareonlyoffline"})", false, false, true, false},
        {R"({"ForceInstall":false,"InstallType":"FirmwareAndOSDrivers"})", false, false, false,
         false},
        {R"({"ForceInstall":true,"InstallType":"FirmwareOnly","Rewrite":false})", true, true, true,
         false},
        {R"({"ForceInstall":true,"InstallType":"FirmwareAndOSDrivers"})", true, true, true, true},
        {R"({"ForceInstall":true,"InstallType":"Other"})", false, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.appliance);
        CRestInterface &r = seed(c.appliance);
        CHIntent options;
        // The options are built from a copy of the cached record, so the appliance read done by
        // seed() is needed first.
        EXPECT_EQ(r.buildInstallationOptions(r.copyNamespaceRecord(kAppliance), options), 0);
        bool ok = false;
        EXPECT_EQ(options.getBool(QStringLiteral("Rewrite"), ok), c.rewrite);
        EXPECT_EQ(options.getBool(QStringLiteral("Downgrade"), ok), c.downgrade);
        EXPECT_EQ(options.getBool(QStringLiteral("FirmwareOnly"), ok), c.firmwareOnly);
        EXPECT_EQ(options.getBool(QStringLiteral("SoftwareOnly"), ok), c.softwareOnly);
    }
}

TEST_F(SyncTest, SyncFromQuarryNamespace)
{
    const std::string baseline =
        std::string("https://admin:") + kSecret + "@depot.example.com/baseline.iso";
    // Builds an appliance record for a given state. extra is spliced in between two members, so it
    // must be empty or end with a comma.
    auto appliance = [&](const std::string &state,
                         const std::string &extra = R"("EnableOxaQueuedUpdates":true,)") {
        return R"({"BaselineUri":")" + baseline +
               R"(","InstallType":"FirmwareOnly","ForceInstall":true,)" + extra +
               R"("InstallState":{"State":")" + state +
               R"(","MessageID":"QY.1.Msg","UpdateSubOperationAllowed":"Ignore",)"
               R"("AdditionalMessageIDs":[{"MessageID":"QY.1.Extra"}]},)"
               R"("InstallSchedule":{"DateTime":"2026-12-15T18:00:00+00:00",)"
               R"("ScheduleOptions":"StageAlongWithDeploy"}})";
    };
    auto offlineType = [](std::string json) {
        // 12 is the length of "FirmwareOnly". The changed parameter is returned by value, as a
        // lambda's deduced return type drops the reference. Should the searched text vanish from
        // the record, find() gives npos and replace() throws.
        return json.replace(json.find("FirmwareOnly"), 12, "FirmwareOnlyOffline");
    };
    auto nullBaseline = [&](std::string json) {
        return json.replace(json.find(baseline), baseline.size(), "NULL");
    };
    using Members = std::map<std::string, std::string>;
    // The values seeded by settingsJson, for rows in which the request must not be copied. Such
    // rows still expect the sub-operation and mostly the schedule to be written, so this does not
    // mean that the call writes nothing.
    const Members untouched = {{"RequestStatus", "Idle"},
                               {"UriBaseline", "http://depot.example.com/old.iso"},
                               {"MessageID", "Old"},
                               {"OperationMode", "Online"}};
    // queued selects the path. A "Staged" state is refused on the baseline path but copied on the
    // queued one, there with UriBaseline "None" and the appliance's MessageID; the baseline path
    // empties MessageID instead. On the queued path a state equal to the stored one but for case
    // counts as unchanged, so MessageID keeps "Old".
    const struct {
        const char *what;
        std::string appliance;
        std::string settings;
        bool queued;
        bool offline;
        Members after;
        const char *line;
        const char *scheduleStatus;
    } cases[] = {
        {"baseline path, pending",
         appliance("Pending"),
         settingsJson(),
         false,
         false,
         {{"RequestStatus", "Pending"},
          {"UriBaseline", baseline},
          {"UriBaselineVersion", ""},
          {"MessageID", ""},
          {"OperationMode", "Online"},
          {"IgnoreWarnings", "true"},
          {"UpdateSubOperationAllowed", "Ignore"}},
         "Successfully set the requestStatus in KIV settings to Pending",
         "Waiting"},
        {"baseline NULL",
         nullBaseline(appliance("Pending")),
         settingsJson(),
         false,
         false,
         {{"UriBaseline", "None"}},
         "",
         "Waiting"},
        {"baseline path, staged", appliance("Staged"), settingsJson(), false, false, untouched,
         "Could not sync the values as OS Settings State is: Staged", "Waiting"},
        {"queued path, staged",
         appliance("Staged"),
         settingsJson(),
         true,
         false,
         {{"RequestStatus", "Staged"}, {"UriBaseline", "None"}, {"MessageID", "QY.1.Msg"}},
         "",
         "Waiting"},
        {"queued path, the same state in other case",
         appliance("staged"),
         settingsJson("Staged"),
         true,
         false,
         {{"RequestStatus", "Staged"}, {"MessageID", "Old"}},
         "State in KIV Settings and QY namespace are same.",
         "Waiting"},
        {"uninitialized", appliance("uninitialized"), settingsJson(), true, false, untouched, "",
         "Idle"},
        {"offline request on an online agent", offlineType(appliance("Pending")), settingsJson(),
         false, false, untouched,
         "Not syncing the values from QY, as Environment is Online but the request is Offline",
         "Waiting"},
        {"offline request on the offline environment",
         offlineType(
             appliance("Pending", R"("EnableOxaQueuedUpdates":true,"WaitTimeInSeconds":90,)")),
         settingsJson(),
         false,
         true,
         {{"RequestStatus", "Pending"}, {"OperationMode", "Offline"}, {"WaitTimeInSeconds", "90"}},
         "Set the Operation mode to Offline",
         "Waiting"},
        {"queued updates off", appliance("Pending", R"("EnableOxaQueuedUpdates":false,)"),
         settingsJson(), true, false, untouched, "enable oxa queued update value is false",
         "Waiting"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CRestInterface &r = seed(c.appliance, c.settings, "OS Administrator", true, c.offline);
        QString etag;
        EXPECT_EQ(r.syncFromQuarryNamespace(etag, c.queued), 0);
        const Json::Value stored = resource(kSettingsPath);
        for (const auto &m : c.after) {
            const Json::Value &v = stored[m.first];
            // Members that are not texts are compared by their JSON form, so the table can hold
            // true as "true" and 90 as "90".
            const std::string got = v.isString() ? v.asString() : compact(v);
            EXPECT_EQ(got, m.second) << m.first;
        }
        // Checked apart from the table's members because it changes even where the request is not
        // copied: "Idle" becomes "Waiting" in every row except the uninitialized one.
        EXPECT_EQ(stored["Schedule"]["ScheduleStatus"].asString(), c.scheduleStatus);
        // settingsJson does not contain this member, and every row expects it, including those
        // that decline the request.
        EXPECT_EQ(stored["UpdateSubOperationAllowed"].asString(), "Ignore");
        if (*c.line)
            EXPECT_TRUE(logSince().contains(QLatin1String(c.line))) << c.line;
    }

    // Not read, or read without InstallState: 1 and nothing written.
    for (const std::string &json : {std::string(), std::string(R"({"Name":"n"})")}) {
        // For the empty text seed() deletes the resource, so its read of the appliance finds none.
        CRestInterface &r = seed(json);
        QString etag;
        EXPECT_EQ(r.syncFromQuarryNamespace(etag, false), 1);
        EXPECT_TRUE(requestsSince(m_from, "PATCH").empty());
    }
    // Each seed() moves the log mark, so this looks at the last round only, the record that was
    // read but has no InstallState.
    EXPECT_TRUE(
        logSince().contains(QLatin1String("Could not get Install state from QY namespace")));

    // Each failed write of the copy is logged and the copy goes on.
    CRestInterface &r = seed(appliance("Pending"));
    QString etag;
    // The flag's write and the state's refused.
    fail("PATCH", kSettingsPath, 500, "{}", 6);
    EXPECT_EQ(r.syncFromQuarryNamespace(etag, false), 0);
    EXPECT_TRUE(logSince().contains(
        QLatin1String("Setting requestStatus in KIV settings failed and retCode = ")));
    EXPECT_EQ(resource(kSettingsPath)["OperationMode"].asString(), "Online");
    // This is the check that shows the copy went on, as IgnoreWarnings was seeded false.
    // OperationMode above is "Online" in the seed as well.
    EXPECT_EQ(resource(kSettingsPath)["IgnoreWarnings"].asBool(), true);
}

} // namespace
