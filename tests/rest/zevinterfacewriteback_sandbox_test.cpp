// The write-back of the agent's state into the management appliance's
// namespace against the emulator over the virtual NIC's HTTPS road: the
// state report with its mismatch handling, the message ids, the clearing
// of the additional message ids and the task settings, with the
// appliance's writes done as resource-puts between the agent's steps.
#include "zevadapternsfixture.h"

#include "rest/zevinterface.h"

#include <QFile>
#include <QTemporaryDir>

#include <strings.h>

namespace {

using namespace nstest;

// Lower-case spelling is enough here, because to() compares paths without regard to case and a
// request sent in another spelling is still counted.
const char kProduct[] = "/redfish/v1/systems/1/vrkiv";
const char kSettingsPath[] = "/redfish/v1/systems/1/vrkiv/Settings";
const char kTaskSettingsPath[] = "/redfish/v1/systems/1/vrkiv/tasksettings";
const char kAppliancePath[] =
    "/redfish/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings";
const char kQyTaskSettingsPath[] = "/redfish/v1/systems/1/vrserversettings/tasksettings";
// Planted as the password inside the appliance's BaselineUri. SetUp() forbids it in the log and
// TearDown() fails the test if it turned up there, so each test in this fixture also checks that
// the agent does not log it.
const char kSecret[] = "Qy-Secret-5521";

const QString kAppliance = QStringLiteral("VrServerSettings");

// The requestor is the one variable part, because it decides whether the agent may write to the
// appliance's namespace: "VRQuarry" in either case lets the write through, "OS Administrator"
// stops it.
std::string productJson(const std::string &requestor)
{
    return R"({"PollingIntervalInMinutes":5,"StagingDirectory":"/srv/stage/kiv",)"
           R"("Mode":"ondemand","@odata.type":"#VrKiv.v6_7_0.VrKiv","OperationRequestor":")" +
           requestor + "\"}";
}

// The extra text is spliced in front of "RebootOptions", so it has to be empty or complete members
// ending in a comma. The fixed MessageID "KIV.1.Progress" is what the tests later look for in the
// appliance's InstallState as proof of a write.
std::string settingsJson(const std::string &requestStatus, const std::string &extra = "")
{
    return R"({"EnableOxaQueuedUpdates":false,"UriBaseline":"None","UriBaselineVersion":"",)"
           R"("MessageID":"KIV.1.Progress","RequestStatus":")" +
           requestStatus + R"(","AdditionalBaseline":"None","OperationMode":"Online",)" + extra +
           R"("RebootOptions":{"Action":"IfNeeded","DelaySeconds":60,"RebootMessage":"m"},)"
           R"("RebootAllowed":false,"IgnoreWarnings":false,"UpdateSubOperationAllowed":"Allow",)"
           R"("Schedule":{"DateTime":"","ScheduleStatus":"Idle"}})";
}

// The appliance's request; installState the members inside InstallState.
std::string applianceJson(const std::string &installState)
{
    // The explicit std::string is needed because a literal and a char array cannot be joined with
    // +. The members passed in are inserted without escaping and must be valid JSON without the
    // surrounding braces.
    return std::string(R"({"BaselineUri":"https://qy:)") + kSecret +
           R"(@depot.example.com/b.iso","InstallType":"FirmwareOnly",)"
           R"("InstallSchedule":{"DateTime":"2026-12-15T18:00:00+00:00"},"InstallState":{)" +
           installState + "}}";
}

// Yields bare members for applianceJson(), not an object. Its MessageID differs from the one in
// settingsJson(), so a test can tell whether the agent has overwritten it.
std::string state(const std::string &word)
{
    return R"("State":")" + word + R"(","MessageID":"QY.1.Request")";
}

// Each test calls seed(), optionally changes the appliance's resource or arranges a failure, runs
// one operation on the returned cache, and then judges it by resource(), to() and logSince(). The
// last two look back only as far as the marks set by seed().
class WritebackTest : public AdapterFixture
{
protected:
    WritebackTest() : AdapterFixture(Road::Https) {}

    void SetUp() override
    {
        AdapterFixture::SetUp();
        m_log.forbid(QLatin1String(kSecret));
        // An invalid temporary directory has an empty path, which would turn the metadata
        // directory below into the root directory. The fatal assertion ends SetUp() before that.
        ASSERT_TRUE(m_documents.isValid());
        // This is a static setting that outlives the test object, so TearDown() has to set it back
        // to empty or the next test would inherit a deleted directory.
        CHIntent::setMetadataDirectory(m_documents.path() + QLatin1Char('/'));
    }
    void TearDown() override
    {
        // The cache was built on the adapter's address, so it goes before the base class tears
        // down. Doing it ahead of the leak check also covers what is logged during its
        // destruction.
        m_rest.reset();
        CHIntent::setMetadataDirectory(QString());
        EXPECT_TRUE(m_log.leaked().isEmpty());
        AdapterFixture::TearDown();
    }

    // Seeds the namespaces and a fresh cache that has read all three;
    // marks start after it.
    CRestInterface &seed(const std::string &appliance, const std::string &settings,
                         const std::string &requestor = "VRQuarry")
    {
        // The resources must be in place before the cache reads them below. What a test puts after
        // seed() is therefore news to the cache, which is how the mismatch cases arise.
        put(kProduct, productJson(requestor));
        put(kSettingsPath, settings);
        put(kAppliancePath, appliance);
        // The cache points to the adapter and is dropped first. Replacing both keeps one loop case
        // from inheriting cached records, or a queued update decision, from the case before. A
        // reference returned by an earlier seed() is dead from here on.
        m_rest.reset();
        m_adapter.reset();
        m_rest = std::make_unique<CRestInterface>(&adapter(), false, false);
        QString etag;
        // EXPECT is used since a fatal assertion needs a function returning void. A failed refresh
        // is reported with the namespace's name and the test carries on.
        for (const char *name : {"VRKIV", "Settings", "VrServerSettings"})
            EXPECT_EQ(m_rest->refreshNamespace(QLatin1String(name), etag, true), 0) << name;
        // Both marks are taken after the reads above, so neither the seeding requests nor their
        // log lines count in later checks. The log mark is a plain character offset into the
        // growing text.
        m_logFrom = m_log.text().size();
        m_from = mark();
        return *m_rest;
    }
    QString logSince() const { return m_log.text().mid(m_logFrom); }
    // The requests since the mark whose path is the resource's.
    std::vector<Request> to(const char *path, const std::string &method = "")
    {
        // Whole paths are compared, apart from case and one trailing slash, so a request for the
        // settings does not count as one for the product resource above it. An empty method takes
        // in reads as well as writes.
        std::vector<Request> out;
        const std::string slashed = std::string(path) + "/";
        for (const Request &r :
             method.empty() ? requestsSince(m_from) : requestsSince(m_from, method))
            if (strcasecmp(r.path.c_str(), path) == 0 ||
                strcasecmp(r.path.c_str(), slashed.c_str()) == 0)
                out.push_back(r);
        return out;
    }
    // The file is closed, and so flushed, when the local QFile goes out of scope, before the code
    // under test reads it. A failed open ends this helper but not the test that called it.
    void inventory(const std::string &json)
    {
        QFile file(CHIntent::metadataFilePath(QStringLiteral("CSystemInventory")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(json.data(), qint64(json.size()));
    }

    QTemporaryDir m_documents;
    std::unique_ptr<CRestInterface> m_rest;
    int m_logFrom = 0;
    size_t m_from = 0;
};

// The State cached by seed() is compared with the one the appliance holds now. If they differ the
// result is 17 and the agent's status becomes the matching failure: Staged gives StageFailed,
// InstalledPendingReboot gives InstallFailed, Activating gives ActivateFailed, while Idle stays
// Idle. That status then goes to the appliance, unless its State is now Pending or Uninitialized.
TEST_F(WritebackTest, SyncStateToQuarry)
{
    const struct {
        const char *what;
        const char *requestor;
        const char *agent;
        const char *cached; // the appliance's State the agent read
        const char *fresh;  // written by the appliance after it, "" none
        // A mismatch gives 17 even when the appliance's State is left alone, as with Pending. A
        // skipped update because of the requestor is no error and gives 0.
        int result;
        const char *agentAfter; // "RequestStatus" of "Settings"
        // Goes from Allow to Ignore together with a failed status. The Idle cases have a mismatch
        // too but no failed status, so they keep Allow.
        const char *subOperationAfter;
        const char *applianceAfter; // the appliance's State
        const char *line;
    } cases[] = {
        {"the requestor in other case", "vrquarry", "Staging", "Staged", "", 0, "Staging", "Allow",
         "Staging", "No state mismatch in QY"},
        {"not the appliance's operation", "OS Administrator", "Staging", "Staged", "", 0, "Staging",
         "Allow", "Staged", "Operation requestor is not QY; skipping update to QY namespace"},
        {"staged while the appliance changed", "VRQuarry", "Staged", "Staged", "Installing", 17,
         "StageFailed", "Ignore", "StageFailed", "State mismatch in QY detected"},
        {"installing while the appliance changed", "VRQuarry", "InstalledPendingReboot", "Staged",
         "Activated", 17, "InstallFailed", "Ignore", "InstallFailed", ""},
        {"activating while the appliance changed", "VRQuarry", "Activating", "Installing", "Staged",
         17, "ActivateFailed", "Ignore", "ActivateFailed", ""},
        {"idle while the appliance changed", "VRQuarry", "Idle", "Staged", "Activated", 17, "Idle",
         "Allow", "Idle", ""},
        {"a fresh request is kept", "VRQuarry", "Staged", "Staged", "Pending", 17, "StageFailed",
         "Ignore", "Pending",
         "State in QY name space is pending/uninitialized; skipping update to QY"},
        {"a withdrawn request is kept", "VRQuarry", "Idle", "Staged", "Uninitialized", 17, "Idle",
         "Allow", "Uninitialized", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CRestInterface &r =
            seed(applianceJson(state(c.cached)), settingsJson(c.agent), c.requestor);
        // Written after the cache has read the resource, so the cached State is now out of date.
        // Without a fresh value both sides agree and no mismatch can be found.
        if (*c.fresh)
            put(kAppliancePath, applianceJson(state(c.fresh)));
        QString etag;
        EXPECT_EQ(r.syncStateToQuarry(etag, false, false), c.result);
        // Read from the emulator and not from the agent's cache, so the checks see what really
        // arrived.
        const Json::Value settings = resource(kSettingsPath);
        EXPECT_EQ(settings["RequestStatus"].asString(), c.agentAfter);
        EXPECT_EQ(settings["UpdateSubOperationAllowed"].asString(), c.subOperationAfter);
        const Json::Value appliance = resource(kAppliancePath);
        EXPECT_EQ(appliance["InstallState"]["State"].asString(), c.applianceAfter);
        // The request itself is never touched.
        EXPECT_EQ(appliance["InstallType"].asString(), "FirmwareOnly");
        // Equal states mean here that the agent wrote to the appliance. This works because in the
        // cases without a write the two differ, for example Staging against Staged; a new case
        // that breaks this would be checked by the wrong branch.
        if (std::string(c.applianceAfter) == c.agentAfter) {
            // The seeded value was "QY.1.Request", so this one can only have come from the agent.
            // It proves the write, which the loop below would not do if there were no PATCH at
            // all.
            EXPECT_EQ(appliance["InstallState"]["MessageID"].asString(), "KIV.1.Progress");
            // A member write of InstallState only.
            for (const Request &q : to(kAppliancePath, "PATCH"))
                EXPECT_EQ(parse(q.body).getMemberNames(), std::vector<std::string>{"InstallState"});
        } else {
            EXPECT_TRUE(to(kAppliancePath, "PATCH").empty());
        }
        if (*c.line)
            EXPECT_TRUE(logSince().contains(QLatin1String(c.line))) << c.line;
    }
}

TEST_F(WritebackTest, SyncStateToQuarryFailures)
{
    QString etag;
    // The appliance namespace unreadable: 1, nothing written anywhere.
    {
        CRestInterface &r = seed(applianceJson(state("Staged")), settingsJson("Staging"));
        // Arranged after seed(), whose own read of this resource has to succeed.
        fail("GET", kAppliancePath, 500, "{}", 3);
        EXPECT_EQ(r.syncStateToQuarry(etag, false, false), 1);
        EXPECT_TRUE(requestsSince(m_from, "PATCH").empty());
        EXPECT_TRUE(logSince().contains(QLatin1String("Failed to read OS Settings name space")));
    }
    // The failed state refused: its code, and the appliance hears nothing.
    {
        // Cached Staged against fresh Installing calls for StageFailed in the agent's own
        // settings. That write comes first, and when it is refused the operation stops before the
        // appliance is told of a failure the agent's settings do not show.
        CRestInterface &r = seed(applianceJson(state("Staged")), settingsJson("Staged"));
        put(kAppliancePath, applianceJson(state("Installing")));
        fail("PATCH", kSettingsPath, 500, "{}", 3);
        const int code = r.syncStateToQuarry(etag, false, false);
        EXPECT_NE(code, 0);
        // The refusal must stay distinguishable from a plain mismatch, so its code may not be
        // reported as 17.
        EXPECT_NE(code, 17);
        EXPECT_EQ(resource(kSettingsPath)["RequestStatus"].asString(), "Staged");
        EXPECT_TRUE(to(kAppliancePath, "PATCH").empty());
        EXPECT_TRUE(to(kAppliancePath, "PUT").empty());
    }
    // No "MessageID" in the agent's settings: nothing written, still 0.
    {
        // The settings are taken apart and rebuilt because settingsJson() always includes the
        // member.
        Json::Value settings = parse(settingsJson("Staging"));
        settings.removeMember("MessageID");
        CRestInterface &r = seed(applianceJson(state("Staged")), compact(settings));
        EXPECT_EQ(r.syncStateToQuarry(etag, false, false), 0);
        EXPECT_TRUE(to(kAppliancePath, "PATCH").empty());
    }
}

// Two roads lead to the same reduced write: the second argument of syncStateToQuarry(), or a
// queued update decision with that argument false. In both the appliance gets the message id and
// keeps its own State.
TEST_F(WritebackTest, MessageOnlyAndQueuedUpdates)
{
    QString etag;
    for (bool queued : {false, true}) {
        SCOPED_TRACE(queued ? "a queued update active" : "message only");
        CRestInterface &r = seed(applianceJson(state("Staged")), settingsJson("Staging"));
        if (queued) {
            // Even a changed State is not compared.
            put(kAppliancePath, applianceJson(state("Installing")));
            r.setQueuedUpdateDecision(86);
        }
        EXPECT_EQ(r.syncStateToQuarry(etag, !queued, false), 0);
        const std::vector<Request> patches = to(kAppliancePath, "PATCH");
        ASSERT_EQ(patches.size(), 1u);
        // The complete body is compared, so a State sent along by mistake would fail even if its
        // value changed nothing.
        EXPECT_EQ(compact(parse(patches[0].body)),
                  R"({"InstallState":{"MessageID":"KIV.1.Progress"}})");
        const Json::Value appliance = resource(kAppliancePath);
        EXPECT_EQ(appliance["InstallState"]["State"].asString(), queued ? "Installing" : "Staged");
        EXPECT_EQ(appliance["InstallState"]["MessageID"].asString(), "KIV.1.Progress");
        EXPECT_EQ(resource(kSettingsPath)["RequestStatus"].asString(), "Staging");
    }
}

// An Activated state is turned into InstallFailed on its way to the appliance when the local
// inventory document lists failed dependencies. It also takes a ComponentInventory in that
// document and an AdditionalMessageIDs list at the appliance; each of the later cases lacks one
// condition and the agent's state goes out unchanged.
TEST_F(WritebackTest, FailedDependencyComponents)
{
    const std::string failed =
        R"({"ComponentInventory":{"ComponentFileName":""},"FailedDependencyComponents":[)"
        R"({"ComponentFileName":"fw-nic-2.1.rpm"},{"ComponentFileName":"drv-raid.zip"}]})";
    // The list and the mode are present but empty, which matters: the agent fills these members
    // where the appliance has them and does not add them where they are absent.
    const std::string withList = R"("State":"Activating","MessageID":"",)"
                                 R"("AdditionalMessageIDs":[],"InstallOrStageOccurredViaMode":"")";
    // Ends in a comma because settingsJson() puts it in front of further members.
    const std::string agentList =
        R"("InstallOrStageOccurredViaMode":"Online","AdditionalMessageIDs":[{"MessageID":"KIV.1.A"}],)";
    const struct {
        const char *what;
        std::string document;
        std::string installState;
        const char *agent;
        const char *stateAfter;
        const char *messageAfter;
        // The agent's own list has one entry, so 1 means it was copied as it is and 2 means the
        // dependency entry was added to it.
        int listAfter; // entries of the appliance's list, -1 absent
    } cases[] = {
        {"failed dependencies reported", failed, withList, "Activated", "InstallFailed",
         "FailedDependencyComponent", 2},
        {"the appliance keeps no list", failed, R"("State":"Activating","MessageID":"")",
         "Activated", "Activated", "KIV.1.Progress", -1},
        {"not activated", failed, withList, "Activating", "Activating", "KIV.1.Progress", 1},
        {"no component inventory",
         R"({"FailedDependencyComponents":[{"ComponentFileName":"fw-nic-2.1.rpm"}]})", withList,
         "Activated", "Activated", "KIV.1.Progress", 1},
        {"no local document", "", withList, "Activated", "Activated", "KIV.1.Progress", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The metadata directory lasts for the whole test, so a document from the previous case
        // would still be there. The last case depends on this removal.
        QFile::remove(CHIntent::metadataFilePath(QStringLiteral("CSystemInventory")));
        if (!c.document.empty())
            inventory(c.document);
        CRestInterface &r = seed(applianceJson(c.installState), settingsJson(c.agent, agentList));
        QString etag;
        EXPECT_EQ(r.syncStateToQuarry(etag, false, false), 0);
        const Json::Value written = resource(kAppliancePath)["InstallState"];
        EXPECT_EQ(written["State"].asString(), c.stateAfter);
        EXPECT_EQ(written["MessageID"].asString(), c.messageAfter);
        // Checked by membership, since a missing member read through operator[] would merely look
        // null or empty.
        if (c.listAfter < 0) {
            EXPECT_FALSE(written.isMember("AdditionalMessageIDs"));
            EXPECT_FALSE(written.isMember("InstallOrStageOccurredViaMode"));
            continue;
        }
        EXPECT_EQ(written["InstallOrStageOccurredViaMode"].asString(), "Online");
        const Json::Value list = written["AdditionalMessageIDs"];
        ASSERT_EQ(int(list.size()), c.listAfter);
        EXPECT_EQ(list[0]["MessageID"].asString(), "KIV.1.A");
        // The agent's entry keeps the first place and the dependency entry follows. Its arguments
        // are the file names in the order of the document.
        if (c.listAfter == 2) {
            EXPECT_EQ(list[1]["MessageID"].asString(), "FailedDependencyComponent");
            EXPECT_EQ(compact(list[1]["MessageArgs"]), R"(["fw-nic-2.1.rpm","drv-raid.zip"])");
        }
    }
}

// An appliance State of Pending or Uninitialized may be overwritten only if the cached record
// shows the same State, for then the agent has already seen that request. With Pending now and
// Staged cached the request is new and the answer is false. Other states may be overwritten even
// without a cached State, but a fresh record without any State may not.
TEST_F(WritebackTest, MayUpdateAndCompare)
{
    CRestInterface &r = seed(applianceJson(state("Staged")), settingsJson("Idle"));
    auto record = [](const char *json) { return *CHIntent::fromJsonText(QLatin1String(json)); };
    const struct {
        const char *fresh;
        const char *cached;
        bool may;
        // The two sides are not treated alike. A fresh record without State gives -1 even if it
        // has an InstallState, whereas a cached record gives -1 when InstallState itself is absent
        // and counts as different when InstallState is merely empty. Case is ignored, so "pending"
        // equals "Pending".
        int compare; // 0 equal, -1 a State missing, 1 differs
    } cases[] = {
        {R"({"Name":"n"})", R"({"InstallState":{"State":"Staged"}})", false, -1},
        {R"({"InstallState":{"MessageID":"m"}})", R"({"InstallState":{"State":"Staged"}})", false,
         -1},
        {R"({"InstallState":{"State":"pending"}})", R"({"InstallState":{"State":"Pending"}})", true,
         0},
        {R"({"InstallState":{"State":"Pending"}})", R"({"InstallState":{"State":"Staged"}})", false,
         1},
        {R"({"InstallState":{"State":"Pending"}})", R"({"Name":"n"})", false, -1},
        {R"({"InstallState":{"State":"Uninitialized"}})", R"({"InstallState":{"State":"x"}})",
         false, 1},
        {R"({"InstallState":{"State":"Staged"}})", R"({"InstallState":{}})", true, 1},
        {R"({"InstallState":{"State":"Activated"}})", R"({"Name":"n"})", true, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.fresh) + " / " + c.cached);
        const CHIntent fresh = record(c.fresh), cached = record(c.cached);
        EXPECT_EQ(r.mayUpdateQuarryState(fresh, cached), c.may);
        const int d = r.compareQuarryState(fresh, cached);
        // Only the sign is part of the expectation, so the result is reduced to -1, 0 or 1 first.
        EXPECT_EQ(d == 0 ? 0 : d < 0 ? -1 : 1, c.compare);
    }
    // Nothing of it reaches the BMC.
    EXPECT_TRUE(requestsSince(m_from).empty());
}

// The new message is written to the agent's settings first, and the same list then goes to the
// appliance together with the agent's status, which is why Staging becomes Staged there.
TEST_F(WritebackTest, SyncMessagesToQuarry)
{
    const std::string installState = R"("State":"Staging","MessageID":"",)"
                                     R"("AdditionalMessageIDs":[{"MessageID":"QY.Old"}])";
    const struct {
        const char *arguments;
        bool split;
        // Splitting keeps empty pieces, so "a,,b" gives three arguments; unsplit it stays one
        // argument with its commas. An empty text gives no MessageArgs member, not a list with one
        // empty string.
        const char *args; // "" no MessageArgs
    } cases[] = {
        {"a,,b", true, R"(["a","","b"])"},
        {"a,,b", false, R"(["a,,b"])"},
        {"", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.arguments) + (c.split ? " split" : ""));
        CRestInterface &r = seed(applianceJson(installState), settingsJson("Staged"));
        Json::Value before = resource(kAppliancePath);
        EXPECT_EQ(r.syncMessagesToQuarry(QStringLiteral("KIV.1.Staged"), QLatin1String(c.arguments),
                                         c.split),
                  0);
        const Json::Value list = resource(kSettingsPath)["AdditionalMessageIDs"];
        // The list is filled up to ten entries: the message itself and nine with an empty
        // MessageID. The size is asserted before the entries are used.
        ASSERT_EQ(list.size(), 10u);
        EXPECT_EQ(list[0]["MessageID"].asString(), "KIV.1.Staged");
        if (*c.args)
            EXPECT_EQ(compact(list[0]["MessageArgs"]), c.args);
        else
            EXPECT_FALSE(list[0].isMember("MessageArgs"));
        for (Json::ArrayIndex i = 1; i < list.size(); ++i)
            EXPECT_EQ(compact(list[i]), R"({"MessageID":""})") << i;

        // The whole-resource way: the appliance's record with only its
        // InstallState changed.
        EXPECT_EQ(to(kAppliancePath, "PATCH").size(), 0u);
        ASSERT_EQ(to(kAppliancePath, "PUT").size(), 1u);
        Json::Value after = resource(kAppliancePath);
        EXPECT_EQ(after["InstallState"]["State"].asString(), "Staged");
        EXPECT_EQ(after["InstallState"]["AdditionalMessageIDs"], list);
        // The annotation of the answer the agent read comes back with it.
        for (const char *member : {"InstallState", "@odata.etag"}) {
            // Both members are expected to differ after the write, so they are taken out of both
            // copies. What remains must be identical, which shows that the PUT did not lose or
            // alter another member.
            after.removeMember(member);
            before.removeMember(member);
        }
        EXPECT_EQ(after, before);
        EXPECT_TRUE(logSince().contains(QLatin1String("Additional Messsage id is = KIV.1.Staged")));
    }

    // The list refused: nothing reaches the appliance.
    CRestInterface &r = seed(applianceJson(installState), settingsJson("Staged"));
    // The settings come first, so their refusal ends the operation. The check below names no
    // method and thus rules out even a read of the appliance's resource.
    fail("PATCH", kSettingsPath, 500, "{}", 3);
    EXPECT_NE(r.syncMessagesToQuarry(QStringLiteral("KIV.1.Staged"), QString(), false), 0);
    EXPECT_TRUE(to(kAppliancePath).empty());
    EXPECT_TRUE(logSince().contains(QLatin1String("Failed to set additional message")));
}

// Removing a member takes a PUT of the whole resource, so these checks also make sure that the
// other members survive. The appliance's list goes only if the flag is set and the requestor is
// the appliance.
TEST_F(WritebackTest, ClearAdditionalMessageIds)
{
    const std::string installState = R"("State":"Staged","MessageID":"",)"
                                     R"("AdditionalMessageIDs":[{"MessageID":"QY.Old"}])";
    const std::string settings =
        settingsJson("Staged", R"("AdditionalMessageIDs":[{"MessageID":"KIV.Old"}],)");
    for (const char *requestor : {"VRQuarry", "OS Administrator"}) {
        SCOPED_TRACE(requestor);
        CRestInterface &r = seed(applianceJson(installState), settings, requestor);
        Json::Value before = resource(kAppliancePath);
        EXPECT_EQ(r.clearAdditionalMessageIds(true), 0);
        EXPECT_FALSE(resource(kSettingsPath).isMember("AdditionalMessageIDs"));
        EXPECT_EQ(resource(kSettingsPath)["RequestStatus"].asString(), "Staged");
        // The flag is true in both rounds, so the requestor alone makes the difference.
        const bool appliance = std::string(requestor) != "OS Administrator";
        Json::Value after = resource(kAppliancePath);
        EXPECT_EQ(after["InstallState"].isMember("AdditionalMessageIDs"), !appliance);
        // The expected record is the earlier one less the list. For the other requestor it stays
        // as it was.
        if (appliance)
            before["InstallState"].removeMember("AdditionalMessageIDs");
        // The earlier copy was read before the agent's PUT and has no such annotation, so it is
        // removed from the later copy alone. If nothing was written there is nothing to remove and
        // the call has no effect.
        after.removeMember("@odata.etag");
        EXPECT_EQ(after, before);
    }

    // Without the flag only the settings lose the list.
    CRestInterface &r = seed(applianceJson(installState), settings);
    EXPECT_EQ(r.clearAdditionalMessageIds(false), 0);
    EXPECT_TRUE(resource(kAppliancePath)["InstallState"].isMember("AdditionalMessageIDs"));

    // A refused PUT: its code, and the cache keeps the list the BMC has.
    CRestInterface &refused = seed(applianceJson(installState), settings);
    // The list may leave the cache only once the PUT has been accepted. Otherwise the cached
    // settings would no longer match the resource.
    fail("PUT", kSettingsPath, 500, "{}", 3);
    EXPECT_NE(refused.clearAdditionalMessageIds(false), 0);
    EXPECT_TRUE(resource(kSettingsPath).isMember("AdditionalMessageIDs"));
    EXPECT_TRUE(refused.copyNamespaceRecord(QStringLiteral("Settings"))
                    .hasMember(QStringLiteral("AdditionalMessageIDs")));
}

// A whole-resource write starts from a fresh read. If that read is refused there is no record to
// build on, and a PUT would replace the resource with incomplete content, so the operation has to
// stop and hand back the read's code.
TEST_F(WritebackTest, RefusedReadsSendNothing)
{
    const std::string installState = R"("State":"Staged","MessageID":"",)"
                                     R"("AdditionalMessageIDs":[{"MessageID":"QY.Old"}])";
    const std::string settings =
        settingsJson("Staged", R"("AdditionalMessageIDs":[{"MessageID":"KIV.Old"}],)");
    // These two lambdas make the same read straight through the adapter. They supply the expected
    // code, so the test need not fix a number for it.
    auto readSettings = [](CRestAdapter &a) {
        CVRToolsSettingsNS scratch;
        QString etag;
        return a.getSettings(scratch, etag);
    };
    auto readAppliance = [](CRestAdapter &a) {
        HSharedPtr scratch;
        QString etag;
        return a.getUri(QLatin1String(CRestInterface::APPLIANCE_RESOURCE_URI), scratch, etag);
    };
    const struct {
        const char *what;
        const char *path;
        std::function<int(CRestInterface &)> run;
        std::function<int(CRestAdapter &)> probe;
    } cases[] = {
        {"the settings read of the clearing", kSettingsPath,
         [](CRestInterface &r) { return r.clearAdditionalMessageIds(true); }, readSettings},
        {"the appliance read of the clearing", kAppliancePath,
         [](CRestInterface &r) { return r.clearAdditionalMessageIds(true); }, readAppliance},
        {"the appliance read of a whole-resource state write", kAppliancePath,
         [&](CRestInterface &r) {
             // Starts from the cached record, so what is refused is the read that the write itself
             // performs.
             return r.writeStateToQuarry(r.copyNamespaceRecord(kAppliance), true, true);
         },
         readAppliance},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CRestInterface &r = seed(applianceJson(installState), settings);
        std::string etagBefore, etagAfter;
        const Json::Value applianceBefore = resource(kAppliancePath, &etagBefore);
        // The code of the same read refused, for comparison.
        fail("GET", c.path, 500, "{}", 3);
        // Uses the same adapter as the cache, so both codes come about under the same conditions.
        const int refused = c.probe(adapter());
        ASSERT_NE(refused, 0);
        // The mark is moved past the probe's requests, leaving those of the operation under test.
        // The failure is then arranged anew for that operation.
        m_from = mark();
        fail("GET", c.path, 500, "{}", 3);
        EXPECT_EQ(c.run(r), refused);
        // The refused read's resource gets no PUT (nor does what follows it).
        EXPECT_TRUE(to(c.path, "PUT").empty());
        EXPECT_TRUE(to(kAppliancePath, "PUT").empty());
        EXPECT_TRUE(to(kAppliancePath, "PATCH").empty());
        EXPECT_EQ(resource(kAppliancePath, &etagAfter), applianceBefore);
        // An unchanged ETag also rules out a write that happened to store the same content.
        EXPECT_EQ(etagAfter, etagBefore);
    }
}

// The index decides whether anything is sent, not what is sent. With two tasks 0 and 1 are valid
// and cause the entire list to be copied; -1, 5 and 2, which is one past the end, send nothing and
// still give 0.
TEST_F(WritebackTest, SyncTaskSettings)
{
    const std::string tasks = R"({"TaskSettings":[{"Name":"Inventory","Interval":30},)"
                              R"({"Name":"Stage","Interval":0}]})";
    for (int index : {2, -1, 5}) {
        SCOPED_TRACE(index);
        put(kTaskSettingsPath, tasks);
        put(kQyTaskSettingsPath, R"({"TaskSettings":[]})");
        CRestInterface &r = seed(applianceJson(state("Staged")), settingsJson("Idle"));
        EXPECT_EQ(r.syncTaskSettings(index), 0);
        EXPECT_TRUE(logSince().contains(QLatin1String("Nothing to sync")));
        EXPECT_TRUE(to(kQyTaskSettingsPath, "PATCH").empty());
        EXPECT_EQ(resource(kQyTaskSettingsPath)["TaskSettings"].size(), 0u);
    }
    // A valid index: the whole list.
    for (int index : {0, 1}) {
        SCOPED_TRACE(index);
        // Emptied again in each round, so the list copied for index 0 cannot make index 1 pass.
        // The agent's task settings are still there from the loop above.
        put(kQyTaskSettingsPath, R"({"TaskSettings":[]})");
        CRestInterface &r = seed(applianceJson(state("Staged")), settingsJson("Idle"));
        EXPECT_EQ(r.syncTaskSettings(index), 0);
        EXPECT_EQ(to(kQyTaskSettingsPath, "PATCH").size(), 1u);
        EXPECT_EQ(resource(kQyTaskSettingsPath)["TaskSettings"], parse(tasks)["TaskSettings"]);
    }
}

} // namespace
