// The executor base's state and message operations on the real state
// interface against the emulator inside sim/sandbox: what reaches the
// BMC's "Settings", the local "CKIVSettingsData" and the request log.
#include "frameworktestsupport.h"
#include "stateinterfacefixture.h"

#include "rest/zevadapter.h"
#include "state/vrtoolssysteminventoryns.h"

#include "global.h"

namespace {

using namespace nstest;
using namespace statetest;
using frameworktest::levelOf;
using frameworktest::ProbeExecutor;

// An id the lookup does not fill in comes back as an empty string, because the result of
// getMessageId is dropped.
QString registryId(int statusId)
{
    QString id;
    CGlobal::getMessageId(statusId, id);
    return id;
}

// Each check has two sides to read: settings() gives what the BMC holds,
// documentObject(kSettingsData) what is kept locally. The tests take a mark() just before the call
// under test, so that requestsSince() leaves out the requests of their own setup.
class CommandExecutorStateTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        // The adapter's last message id is a static member and outlives a test. Left over from an
        // earlier one, it would take the first slot of the next additional list and shift the
        // entries the tests count on, so it is emptied here and again in TearDown.
        CRestAdapter::m_lastOxaMessageId.clear();
        registerAgent();
        put(kAppliancePath, kValidServer);
        restart();
    }
    void TearDown() override
    {
        CRestAdapter::m_lastOxaMessageId.clear();
        StateInterfaceTest::TearDown();
    }

    // Each call builds a new executor on the same state interface, so values that must last
    // between two setState() calls have to come from the state or the BMC, not from the executor.
    ProbeExecutor executor(bool quiet = false) { return ProbeExecutor(quiet, true, &state()); }

    // The id and argument lists are taken by value, so what the executor appends to them is lost
    // to the caller. Tests that check the appended ids call setStateAndMessage themselves with
    // their own lists. Note the order there: noReport comes before the argument lists, while here
    // it comes near the end.
    int setState(const QString &newState, int id, QList<int> ids = {}, QList<QStringList> args = {},
                 const QString &engineId = QString(), bool noReport = false, bool quiet = false)
    {
        ProbeExecutor e = executor(quiet);
        return e.setStateAndMessage(newState, id, ids, noReport, QStringList(), args, engineId);
    }

    Json::Value settings() { return resource(kSettingsPath); }

    // The entries in the BMC and locally, as (id, arguments joined by "|").
    std::vector<std::pair<std::string, std::string>> entries()
    {
        std::vector<std::pair<std::string, std::string>> remote;
        // Held in a named variable because the range-for below keeps a reference into it, and a
        // temporary from settings() would be gone by then. Being const, a lookup of a missing list
        // yields a null value, which loops zero times, instead of adding a member.
        const Json::Value remoteSettings = settings();
        for (const Json::Value &e : remoteSettings["AdditionalMessageIDs"]) {
            // "(none)" marks an entry with no MessageArgs member at all, while an empty array
            // gives "". Two arguments a and b give "a|b", and a single argument "a,b" stays "a,b".
            std::string args = e.isMember("MessageArgs") ? "" : "(none)";
            for (const Json::Value &a : e["MessageArgs"])
                args += (args.empty() ? "" : "|") + a.asString();
            remote.emplace_back(e["MessageID"].asString(), args);
        }
        const QJsonArray local = documentObject(kSettingsData)["AdditionalMessageIDs"].toArray();
        // An EXPECT, since ASSERT cannot be used in a function that returns a value. The loop
        // below therefore has to stop at the shorter of the two lists to stay in bounds when the
        // counts differ. Only the ids are compared between the sides; the arguments returned are
        // those of the BMC.
        EXPECT_EQ(size_t(local.size()), remote.size());
        for (int i = 0; i < local.size() && size_t(i) < remote.size(); ++i)
            EXPECT_EQ(local[i].toObject()["MessageID"].toString().toStdString(),
                      remote[size_t(i)].first);
        return remote;
    }

    // Stores an inventory with the given flag and one component record per name. A failed ASSERT
    // in here ends this helper only; the calling test goes on.
    void failedDependencies(bool has, const QStringList &names)
    {
        // The stored inventory is loaded first so that the save below keeps its other members. The
        // load's result is ignored, and the helper goes on with the object as it then is.
        HSharedPtr inventory(new CVRToolsSystemInventoryNS);
        (void)state().loadSystemInventory(inventory);
        ASSERT_TRUE(inventory->setBool(QStringLiteral("HasFailedDependencies"), has));
        HIntentList components;
        for (const QString &name : names) {
            HSharedPtr c(new CHIntent);
            c->setClassName(QStringLiteral("CFailedDependencyComponents"));
            c->setString(QStringLiteral("ComponentFileName"), name);
            components.append(c);
        }
        // One record without a file name, which is skipped.
        HSharedPtr nameless(new CHIntent);
        // This record is added on every call, so even an empty list of names stores one component.
        // The case without names thus covers records that yield no name, not an empty record list.
        nameless->setClassName(QStringLiteral("CFailedDependencyComponents"));
        nameless->setString(QStringLiteral("ComponentName"), QStringLiteral("nameless"));
        components.append(nameless);
        ASSERT_TRUE(inventory->setHIntentList(QStringLiteral("FailedDependencyComponents"),
                                              components, false));
        ASSERT_EQ(state().saveSystemInventory(inventory), 0);
        // Read back through the state interface, so a flag that was not stored shows up here and
        // not as a wrong report later.
        ASSERT_TRUE(state().getBool(QStringLiteral("SystemInventory"),
                                    QStringLiteral("HasFailedDependencies")) == has);
    }

    // Compares without regard to case and to slashes at the end of the first path: "/a/B//"
    // matches "/A/b". The size check keeps a lone "/" from being cut to nothing. The expected path
    // is not trimmed, so it must be given without a closing slash.
    static bool samePath(std::string path, const std::string &expected)
    {
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        return strcasecmp(path.c_str(), expected.c_str()) == 0;
    }
    // Where in the requests since the mark the first write of the member
    // to the path lies (a single-member PATCH; with no member any write);
    // -1 when none.
    static int writeOf(const std::vector<Request> &requests, const std::string &path,
                       const std::string &member)
    {
        // The member is searched for with its quotes, so "MessageID" does not match the name
        // "AdditionalMessageIDs". It does match the entries inside that list, so if the message's
        // own PATCH were absent, the index found would be that of the list's PATCH. A PUT counts
        // only when no member is given.
        for (size_t i = 0; i < requests.size(); ++i) {
            const Request &r = requests[i];
            if (r.method == "GET" || !samePath(r.path, path))
                continue;
            if (member.empty() ||
                (r.method == "PATCH" && r.body.find("\"" + member + "\"") != std::string::npos))
                return int(i);
        }
        return -1;
    }
};

TEST_F(CommandExecutorStateTest, WritesInOrderAndStoresBothSides)
{
    ProbeExecutor earlier = executor();
    // Puts a list in place, so that the call under test has something to clear.
    ASSERT_EQ(earlier.setAdditionalMessageIds({35, 36}), 0);
    // Must differ from the "Ignore" expected later; with the value already there, no PATCH of this
    // member could be counted on for the order check.
    ASSERT_EQ(state().setString(kSettings, "UpdateSubOperationAllowed", "StageDeploy"), 0);
    // A request the appliance posted: the state change is pushed to it.
    ASSERT_EQ(state().setString(kVrKiv, "OperationRequestor", "VRQuarry"), 0);
    put(kAppliancePath, R"({"BaselineUri":"http://depot.example.com/b.iso",)"
                        R"("InstallState":{"State":"Pending","MessageID":""}})");
    QString etag;
    // Brings the agent's copy in line with the appliance resource just put. Without it the two
    // would differ, and an appliance that differs from the agent's copy makes the state change
    // fail, as ApplianceChangedBehindTheAgent shows.
    ASSERT_EQ(m_rest->refreshNamespace(QStringLiteral("VrServerSettings"), etag, true), 0);
    const size_t from = mark();
    EXPECT_EQ(setState("Activated", 34, {37}), 0);

    const std::vector<Request> requests = requestsSince(from);
    // The clearing is a whole PUT of the settings without the old list.
    int clearing = -1;
    // Told apart from other writes by method and by the list's name being absent from the body.
    // writeOf() cannot find it, as it looks for members in a PATCH only.
    for (size_t i = 0; i < requests.size(); ++i)
        if (requests[i].method == "PUT" && samePath(requests[i].path, kSettingsPath) &&
            requests[i].body.find("AdditionalMessageIDs") == std::string::npos) {
            clearing = int(i);
            break;
        }
    const int sub = writeOf(requests, kSettingsPath, "UpdateSubOperationAllowed");
    const int id = writeOf(requests, kSettingsPath, "MessageID");
    const int status = writeOf(requests, kSettingsPath, "RequestStatus");
    const int additional = writeOf(requests, kSettingsPath, "AdditionalMessageIDs");
    const int mode = writeOf(requests, kSettingsPath, "InstallOrStageOccurredViaMode");
    const int push = writeOf(requests, kAppliancePath, "");
    // Only the start of the chain needs a check for presence. A later write that is missing has
    // index -1 and so fails the comparison with the one before it.
    ASSERT_GE(clearing, 0);
    ASSERT_GE(sub, 0);
    EXPECT_LT(clearing, sub);
    EXPECT_LT(sub, id);
    EXPECT_LT(id, status);
    EXPECT_LT(status, additional);
    EXPECT_LT(additional, mode);
    EXPECT_LT(mode, push);

    const Json::Value remote = settings();
    const QJsonObject local = documentObject(kSettingsData);
    // Together with the literals below, which are compared with the BMC's values, this proves the
    // local values as well.
    for (const char *member : {"UpdateSubOperationAllowed", "MessageID", "RequestStatus",
                               "InstallOrStageOccurredViaMode"})
        EXPECT_EQ(local[member].toString().toStdString(), remote[member].asString()) << member;
    EXPECT_EQ(remote["UpdateSubOperationAllowed"].asString(), "Ignore");
    EXPECT_EQ(remote["MessageID"].asString(), "Success");
    EXPECT_EQ(remote["RequestStatus"].asString(), "Activated");
    EXPECT_EQ(remote["InstallOrStageOccurredViaMode"].asString(), "DeployedInOnDemandMode");
    const auto list = entries();
    // One id was given, yet the list has ten entries: the first holds the id and the others are
    // blank padding.
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list[0].first, registryId(37).toStdString());
    EXPECT_EQ(list[1].first, "");
    EXPECT_EQ(resource(kAppliancePath)["InstallState"]["State"].asString(), "Activated");
    EXPECT_TRUE(logged("State successfully set to Activated"));
    EXPECT_TRUE(logged("MessageID successfully set to Success"));
    EXPECT_TRUE(logged("Update sub operation allowed successfully set to Ignore"));
}

// Shows the fill order of the ten slots: the BMC's last error id, then the engine's id, then the
// given ids, then blanks. Ids that no longer fit are dropped from the end.
TEST_F(CommandExecutorStateTest, AdditionalListHoldsTenEntries)
{
    // The ids 35 to 46, two more than the list can hold.
    QList<int> twelve;
    for (int i = 35; i < 47; ++i)
        twelve.append(i);
    const std::string bmcError = "Base.1.8.PropertyValueNotInList";

    struct Case {
        const char *name;
        QList<int> ids;
        bool bmcError;
        QString engineId;
        // The number of slots with a real id; the slots from there up to ten must be blank.
        size_t real;
    };
    const Case cases[] = {
        {"twelve ids", twelve, false, QString(), 10},
        {"BMC error and engine id", twelve, true, QStringLiteral("RUX.1.0.InstallFailed"), 10},
        {"one id", {35}, false, QString(), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the error id recorded in the second case could still lead the list of the
        // third.
        CRestAdapter::m_lastOxaMessageId.clear();
        if (c.bmcError) {
            // A refused write whose error body names the BMC's message id.
            fail("PATCH", kSettingsPath, 400,
                 R"({"error":{"@Message.ExtendedInfo":[{"MessageId":")" + bmcError + R"("}]}})", 3);
            // This one write has to use up the refusals, since the setState() below needs its own
            // PATCHes to go through.
            EXPECT_NE(state().setString(kSettings, "RebootMessage", "refused"), 0);
            ASSERT_EQ(CRestAdapter::m_lastOxaMessageId.toStdString(), bmcError);
        }
        EXPECT_EQ(setState("Staged", 34, c.ids, {}, c.engineId), 0);
        const auto list = entries();
        ASSERT_EQ(list.size(), 10u);
        // The slot index and the index into the ids run apart once leading entries are present. In
        // the second case slots 0 and 1 are the error and engine ids, so slots 2 to 9 hold ids 35
        // to 42, and 43 to 46 are dropped. In the first case slots 0 to 9 hold 35 to 44.
        size_t next = 0;
        if (c.bmcError)
            EXPECT_EQ(list[next++].first, bmcError);
        if (!c.engineId.isEmpty())
            EXPECT_EQ(list[next++].first, c.engineId.toStdString());
        for (int i = 0; next < c.real; ++i, ++next)
            EXPECT_EQ(list[next].first, registryId(c.ids[i]).toStdString()) << next;
        for (; next < 10; ++next)
            EXPECT_EQ(list[next].first, "") << next;
        // No argument lists were given, so no entry may have a MessageArgs member, the padding
        // included.
        for (const auto &entry : list)
            EXPECT_EQ(entry.second, "(none)");
    }
}

TEST_F(CommandExecutorStateTest, FailedDependencyReport)
{
    failedDependencies(true, {QStringLiteral("a"), QStringLiteral("b")});

    // "Activated" with the no-report flag: nothing to add, no list written.
    QList<int> ids;
    // Both lists are in-out parameters: the executor appends its report to them, so they have to
    // be emptied before a call that is to start afresh. The first two calls share them, as the
    // first one must leave ids empty.
    QList<QStringList> args;
    ProbeExecutor e = executor();
    const size_t from = mark();
    EXPECT_EQ(e.setStateAndMessage("Activated", 34, ids, true, {}, args, QString()), 0);
    EXPECT_TRUE(ids.isEmpty());
    EXPECT_EQ(writeOf(requestsSince(from), kSettingsPath, "AdditionalMessageIDs"), -1);

    // The no-report flag does not hold the report back for this state: id 111 is still added,
    // where "Activated" with the same flag added nothing.
    EXPECT_EQ(e.setStateAndMessage("InstalledPendingReboot", 34, ids, true, {}, args, QString()),
              0);
    EXPECT_EQ(ids, QList<int>{111});
    auto list = entries();
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list[0].first, registryId(111).toStdString());
    // The file names are joined by commas into one argument. Two separate arguments would read
    // "a|b" here.
    EXPECT_EQ(list[0].second, "a,b");

    // One id without argument lists, then the report: the lists pair up.
    ids = {35};
    args.clear();
    // Id 35 comes without an argument list, so an empty one has to stand in for it before the
    // names are appended. Otherwise "a,b" would be the first argument list and end up with 35
    // instead of 111.
    EXPECT_EQ(e.setStateAndMessage("InstallFailed", 7, ids, false, {}, args, QString()), 0);
    EXPECT_EQ(ids, (QList<int>{35, 111}));
    list = entries();
    EXPECT_EQ(list[0].first, registryId(35).toStdString());
    EXPECT_EQ(list[0].second, "(none)");
    EXPECT_EQ(list[1].first, registryId(111).toStdString());
    EXPECT_EQ(list[1].second, "a,b");

    // No names found: the entry of 111 has no arguments.
    failedDependencies(true, {});
    ids.clear();
    args.clear();
    EXPECT_EQ(e.setStateAndMessage("ActivateFailed", 7, ids, false, {}, args, QString()), 0);
    list = entries();
    EXPECT_EQ(list[0].first, registryId(111).toStdString());
    EXPECT_EQ(list[0].second, "(none)");

    // Without the flag nothing is reported.
    failedDependencies(false, {QStringLiteral("a")});
    ids.clear();
    EXPECT_EQ(e.setStateAndMessage("InstallFailed", 7, ids, false, {}, args, QString()), 0);
    EXPECT_TRUE(ids.isEmpty());
}

TEST_F(CommandExecutorStateTest, MissedScheduleWaitsForTheManager)
{
    struct Case {
        const char *mode;
        const char *subOperation;
        bool waits;
    };
    // With "autodeployreboot" the missed schedule waits for either sub-operation, with
    // "autodeploy" only for "Stage", and with the other modes for neither. The mixed spellings
    // show that case does not matter.
    const Case cases[] = {
        {"autodeployreboot", "StageDeploy", true},
        {"AutoDeployReboot", "stage", true},
        {"autodeploy", "Stage", true},
        {"autodeploy", "StageDeploy", false},
        {"autostage", "Stage", false},
        {"ondemand", "Stage", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.subOperation);
        ASSERT_EQ(state().setString(kVrKiv, "Mode", c.mode), 0);
        // Set anew for each case because the call leaves "Ignore" behind. That also means the
        // executor must decide about waiting from the value found before it resets this member.
        ASSERT_EQ(state().setString(kSettings, "UpdateSubOperationAllowed", c.subOperation), 0);
        // The log grows over the cases, so the count before the call is needed to see whether this
        // call added a line.
        const int before =
            loggedCount("Schedule is missed due to WaitingForUpdateManagerInstruction");
        QList<int> ids;
        QList<QStringList> args;
        ProbeExecutor e = executor();
        EXPECT_EQ(e.setStateAndMessage("ScheduleFailed", 64, ids, false, {}, args, QString()), 0);
        // Waiting is reported by adding id 82 to the caller's list.
        EXPECT_EQ(ids.contains(82), c.waits);
        EXPECT_EQ(loggedCount("Schedule is missed due to WaitingForUpdateManagerInstruction"),
                  before + (c.waits ? 1 : 0));
        EXPECT_EQ(settings()["UpdateSubOperationAllowed"].asString(), "Ignore");
        if (c.waits)
            EXPECT_EQ(levelOf(m_log.text(), QStringLiteral("Schedule is missed due to")), "[WARN]");
    }
}

TEST_F(CommandExecutorStateTest, IdWithoutKeyWritesNoMessage)
{
    // Gives the message and the state known values, "Success" and "Staged", which the refused
    // calls below must leave alone.
    ASSERT_EQ(setState("Staged", 34, {35}), 0);
    for (int id : {15, 33, 112}) {
        SCOPED_TRACE(id);
        const size_t from = mark();
        // An id without a key is handed back as the result, so the caller sees a nonzero value,
        // here 15, 33 or 112.
        EXPECT_EQ(setState("InstallFailed", id, {36}), id);
        const std::vector<Request> requests = requestsSince(from);
        // The clearing of the old list does not count here: it is a PUT, and writeOf() finds a
        // member only in a PATCH.
        for (const char *member : {"MessageID", "RequestStatus", "AdditionalMessageIDs"})
            EXPECT_EQ(writeOf(requests, kSettingsPath, member), -1) << member;
        const Json::Value remote = settings();
        EXPECT_EQ(remote["MessageID"].asString(), "Success");
        EXPECT_EQ(remote["RequestStatus"].asString(), "Staged");
        // The steps before the key check still ran.
        EXPECT_EQ(remote["UpdateSubOperationAllowed"].asString(), "Ignore");
        // The list set up with id 35 is cleared before the key check and no new one is written, so
        // the settings end up without the member instead of with ten blanks.
        EXPECT_FALSE(remote.isMember("AdditionalMessageIDs"));
    }
}

TEST_F(CommandExecutorStateTest, InstallOrStageModeOnlyForExactStates)
{
    struct Case {
        const char *state;
        bool quiet;
        const char *written; // nullptr: unchanged
    };
    // The state picks the first half of the value and the quiet flag the second: "Staging" gives
    // Staged and the other two Deployed, quiet gives AutoMode. A different case, or "Staged" as
    // the state, leaves the member alone.
    const Case cases[] = {
        {"Staging", false, "StagedInOnDemandMode"},
        {"Staging", true, "StagedInAutoMode"},
        {"Installing", false, "DeployedInOnDemandMode"},
        {"Installing", true, "DeployedInAutoMode"},
        {"Activated", true, "DeployedInAutoMode"},
        {"staging", false, nullptr},
        {"INSTALLING", true, nullptr},
        {"Staged", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.state << " quiet " << c.quiet);
        // Set back for each case, as a value left by the one before would hide that a state writes
        // nothing.
        ASSERT_EQ(state().setString(kSettings, "InstallOrStageOccurredViaMode", "None"), 0);
        EXPECT_EQ(setState(c.state, 34, {}, {}, QString(), false, c.quiet), 0);
        const std::string expected = c.written ? c.written : "None";
        EXPECT_EQ(settings()["InstallOrStageOccurredViaMode"].asString(), expected);
        EXPECT_EQ(
            documentObject(kSettingsData)["InstallOrStageOccurredViaMode"].toString().toStdString(),
            expected);
    }
}

TEST_F(CommandExecutorStateTest, RefusedMessageWriteIsNeverSuccess)
{
    // Id 34 stands for "Success", so handing it back after a refused write would read as success,
    // and the result is 1 instead. Any failure id such as 80 can be returned as it is.
    for (int id : {34, 80}) {
        SCOPED_TRACE(id);
        // A message that differs from the one written below, so it is sent.
        ASSERT_EQ(setState("Staged", 35), 0);
        // Twenty refusals are meant to outlast the retries of the write. The call with a count of
        // 0 afterwards ends the fault, so that the next pass can set up its state.
        fail("PATCH", kSettingsPath, 500, "{}", 20);
        EXPECT_EQ(setState("Staging", id), id == 34 ? 1 : 80);
        fail("PATCH", kSettingsPath, 500, "{}", 0);
        EXPECT_TRUE(logged("Failed to set state & message\n"));
        const Json::Value remote = settings();
        // This is the text of id 35 from the setup; neither the new message nor the new state has
        // reached the BMC.
        EXPECT_EQ(remote["MessageID"].asString(), "ClearStagingFailed");
        EXPECT_EQ(remote["RequestStatus"].asString(), "Staged");
        EXPECT_EQ(documentObject(kSettingsData)["RequestStatus"].toString(), "Staged");
    }
}

// The message lands and the state write is refused: a stage or deploy that
// thereby never starts leaves its local copy as it was, so the next
// command neither replays the start to the BMC nor recovers it as work cut
// short. An outcome is tried once more; refused again, it stays local,
// unsynced, to reach the BMC later.
TEST_F(CommandExecutorStateTest, RefusedStateWrites)
{
    // The counts build on three requests per write. Three refusals use up a single write, which is
    // final for the starts "Staging" and "Installing". "StageFailed" is written a second time, so
    // three refusals still end in success, while six use up both writes and leave the BMC at
    // "Staging" with "StageFailed" kept locally.
    const struct {
        const char *from;
        const char *to;
        int refused; // requests of the state's PATCH refused
        int result;  // 0, or any failure (-1)
        const char *bmc;
        const char *local;
    } cases[] = {{"Pending", "Staging", 3, -1, "Pending", "Pending"},
                 {"Staged", "Installing", 3, -1, "Staged", "Staged"},
                 {"Staging", "StageFailed", 3, 0, "StageFailed", "StageFailed"},
                 {"Staging", "StageFailed", 6, -1, "Staging", "StageFailed"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.to) + " " + std::to_string(c.refused));
        // Also leaves the sub-operation at "Ignore" and the message at that of id 35. The next
        // call then has no sub-operation change to send, while its message differs and is sent.
        ASSERT_EQ(setState(c.from, 35), 0);
        // The message's PATCH goes through, then the state's are refused.
        Json::Value fault;
        fault["kind"] = "status";
        fault["status"] = 500;
        fault["method"] = "PATCH";
        fault["path"] = kSettingsPath;
        // Counts PATCH requests to the settings only, so the PUT that clears the old list does not
        // shift it. The first PATCH is the message's, and the second is the first try of the
        // state.
        fault["nth"] = 2;
        fault["count"] = c.refused;
        m_bmc.command("rest-fault", fault);
        const int result = setState(c.to, 34);
        // Cleared before the checks, because refusals that are left over would hit the setup of
        // the next case.
        m_bmc.command("rest-clear-faults");
        if (c.result == 0)
            EXPECT_EQ(result, 0);
        else
            EXPECT_NE(result, 0);
        EXPECT_EQ(settings()["RequestStatus"].asString(), c.bmc);
        EXPECT_EQ(documentObject(kSettingsData)["RequestStatus"].toString(), c.local);
        if (c.result != 0)
            EXPECT_FALSE(documentObject(kSettingsData)["isWriteSynced"].toBool());
    }
}

TEST_F(CommandExecutorStateTest, ApplianceChangedBehindTheAgent)
{
    ASSERT_EQ(state().setString(kVrKiv, "OperationRequestor", "VRQuarry"), 0);
    const char request[] = R"({"BaselineUri":"http://depot.example.com/b.iso",)"
                           R"("InstallState":{"State":"Pending","MessageID":""}})";
    put(kAppliancePath, request);
    QString etag;
    // From here the agent knows the request as "Pending". The put below changes the appliance
    // without another refresh, so the agent's copy is stale when the state change is about to be
    // pushed.
    ASSERT_EQ(m_rest->refreshNamespace(QStringLiteral("VrServerSettings"), etag, true), 0);
    Json::Value moved = parse(request);
    moved["InstallState"]["State"] = "Installing";
    put(kAppliancePath, compact(moved));

    testing::internal::CaptureStdout();
    // Built by hand because executor() passes true as the second argument. With false, the error
    // text is looked for on standard output as well as in the log.
    ProbeExecutor e(false, false, &state());
    QList<int> ids;
    QList<QStringList> args;
    const int result = e.setStateAndMessage("Staging", 34, ids, false, {}, args, QString());
    // Pushes out text still held in the stdio buffer while the capture is on.
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    // A changed request has its own result, 17, apart from the 1 or the message id that a refused
    // message write gives.
    EXPECT_EQ(result, 17);
    EXPECT_NE(out.find("Operation request was changed unexpectedly while processing previous "
                       "request\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(levelOf(m_log.text(), QStringLiteral("Operation request was changed unexpectedly")),
              "[ERROR]");
}

TEST_F(CommandExecutorStateTest, AdditionalMessageIdsAlone)
{
    ProbeExecutor e = executor();
    size_t from = mark();
    // An empty list is turned down with 1 before any request is made; it does not write ten blank
    // entries.
    EXPECT_EQ(e.setAdditionalMessageIds({}), 1);
    EXPECT_TRUE(requestsSince(from).empty());

    EXPECT_EQ(e.setAdditionalMessageIds({35}), 0);
    auto list = entries();
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list[0].first, registryId(35).toStdString());

    fail("PATCH", kSettingsPath, 500, "{}", 20);
    // The result of a refused write is 1, the same as for an empty list, so only the log line
    // below tells the two apart.
    EXPECT_EQ(e.setAdditionalMessageIds({36}), 1);
    fail("PATCH", kSettingsPath, 500, "{}", 0);
    EXPECT_TRUE(logged("Failed to set additional message\n"));
}

TEST_F(CommandExecutorStateTest, GranularStatusLogsAndPublishes)
{
    ProbeExecutor e = executor();
    e.setGranularStatus(114, QStringLiteral("firmware.bin"), false);
    const QString id = registryId(114);
    EXPECT_TRUE(logged("Clearing previous Additional Message ID's from KIV Settings"));
    EXPECT_TRUE(logged(QStringLiteral("Granular status update  is : %1").arg(id)));
    EXPECT_TRUE(logged("Granular status Args are : firmware.bin"));
    // Also makes the last check of this test meaningful: the line is not in the log yet, so it
    // must come from the second call.
    EXPECT_FALSE(logged("Unable to set granular message"));
    // The state interface keeps the bare id locally.
    const Json::Value remote = settings()["AdditionalMessageIDs"];
    // Read from the BMC alone, since entries() expects each local entry to be an object with the
    // same MessageID.
    ASSERT_EQ(remote.size(), 10u);
    EXPECT_EQ(remote[0]["MessageID"].asString(), id.toStdString());
    ASSERT_EQ(remote[0]["MessageArgs"].size(), 1u);
    EXPECT_EQ(remote[0]["MessageArgs"][0].asString(), "firmware.bin");

    fail("PATCH", kSettingsPath, 500, "{}", 20);
    // The old list is cleared by a PUT of the whole settings and the new one written by a PATCH,
    // so both methods are refused to make sure that the update cannot get through.
    fail("PUT", kSettingsPath, 500, "{}", 20);
    e.setGranularStatus(115, QString(), false);
    EXPECT_TRUE(logged("Unable to set granular message"));
}

} // namespace
