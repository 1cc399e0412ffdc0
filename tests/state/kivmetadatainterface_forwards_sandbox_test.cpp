// The state interface's operations over the REST layer's appliance
// synchronisation, request reset, messages, schedule status and
// queued-update decision, against the emulator inside sim/sandbox.
#include "stateinterfacefixture.h"

#include <QProcess>

namespace {

using namespace nstest;
using namespace statetest;

// A request the appliance has posted, in its record layout.
const char kRequest[] = R"({"BaselineUri":"http://depot.example.com/b.iso",)"
                        R"("InstallType":"FirmwareOnly","EnableOxaQueuedUpdates":true,)"
                        R"("InstallState":{"State":"Pending","MessageID":""}})";

// Adds to the base fixture the starting point the tests share: a registered agent and an appliance
// resource already on the emulator. The tests then compare up to three places that must agree
// after an operation: its return value, the resource on the emulator and the local document.
class StateForwardsTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        // The base set-up must run first, since the steps below use what it provides. The restart
        // comes last, so that whatever starts again finds the appliance resource already in place.
        StateInterfaceTest::SetUp();
        registerAgent();
        put(kAppliancePath, kValidServer);
        restart();
    }
};

TEST_F(StateForwardsTest, SyncToApplianceStoresFreshCopies)
{
    // Local side of the conflict: the agent holds Staged with StageDone. The appliance is first
    // read as Pending and then moves to Installing, so the sync has to settle two states that no
    // longer match.
    ASSERT_EQ(state().setString(kVrKiv, "OperationRequestor", "VRQuarry"), 0);
    ASSERT_EQ(state().setString(kSettings, "RequestStatus", "Staged"), 0);
    ASSERT_EQ(state().setString(kSettings, "MessageID", "StageDone"), 0);
    put(kAppliancePath, kRequest);
    QString readEtag;
    // This read must come before the appliance changes, so that the agent's last view is Pending
    // while the resource already says Installing.
    ASSERT_EQ(m_rest->refreshNamespace(QStringLiteral("VrServerSettings"), readEtag, true), 0);
    // The appliance moved its State on behind the agent.
    Json::Value server = parse(kRequest);
    server["InstallState"]["State"] = "Installing";
    put(kAppliancePath, compact(server));
    // The mismatch gives 17 rather than 0, and StageFailed replaces both Installing on the
    // appliance and Staged in the settings. The checks below look for it in both resources and
    // both documents.
    EXPECT_EQ(state().syncToQYNamespace(false, false), 17);
    std::string etag;
    const Json::Value remote = resource(kAppliancePath, &etag);
    EXPECT_EQ(remote["InstallState"]["State"].asString(), "StageFailed");
    EXPECT_EQ(documentObject(kQYData)["InstallState"].toObject()["State"].toString(),
              "StageFailed");
    // The stored etag must be the one the resource carries now, after the write; one kept from the
    // earlier read would differ. The check has to stay above the settings read, which reuses the
    // same variable.
    EXPECT_EQ(documentObject(kQYData)["etag"].toString(), bare(etag));
    const Json::Value settings = resource(kSettingsPath, &etag);
    EXPECT_EQ(settings["RequestStatus"].asString(), "StageFailed");
    EXPECT_EQ(documentObject(kSettingsData)["RequestStatus"].toString(), "StageFailed");
    EXPECT_EQ(documentObject(kSettingsData)["etag"].toString(), bare(etag));

    // An appliance that cannot be read: logged, not passed on, and the
    // local appliance document stays as it was.
    restart();
    // Taken after the restart, so that only the sync itself could account for a difference.
    const QByteArray before = documentBytes(kQYData);
    fail("GET", kAppliancePath, 503, "{}", 100);
    EXPECT_EQ(state().syncToQYNamespace(false, false), 0);
    EXPECT_TRUE(logged("Unable to sync VR Tools to QY in Quenvale mode in ZEV"));
    EXPECT_EQ(documentBytes(kQYData), before);
}

TEST_F(StateForwardsTest, SyncToApplianceRefusedReadsKeepLocalDocuments)
{
    const QByteArray appliance = documentBytes(kQYData);
    const QByteArray settings = documentBytes(kSettingsData);
    fail("GET", kAppliancePath, 503, "{}", 100);
    fail("GET", kSettingsPath, 503, "{}", 100);
    // With the settings unreadable as well, the result is nonzero, unlike the run above where the
    // appliance alone failed and the result was 0. Both documents are compared byte for byte, so
    // even a changed etag would show.
    EXPECT_NE(state().syncToQYNamespace(false, false), 0);
    EXPECT_EQ(documentBytes(kQYData), appliance);
    EXPECT_EQ(documentBytes(kSettingsData), settings);
}

TEST_F(StateForwardsTest, SyncFromApplianceStoresProductSettingsAndSchedule)
{
    put(kAppliancePath, kRequest);
    QString readEtag;
    ASSERT_EQ(m_rest->refreshNamespace(QStringLiteral("VrServerSettings"), readEtag, true), 0);
    // The request's InstallState has State Pending, and that value has to arrive as RequestStatus
    // both in the settings resource and in the local settings document.
    EXPECT_EQ(state().syncFromQYNamespace(false), 0);
    EXPECT_EQ(resource(kSettingsPath)["RequestStatus"].asString(), "Pending");
    EXPECT_EQ(documentObject(kSettingsData)["RequestStatus"].toString(), "Pending");
    std::string productEtag, settingsEtag;
    // Both etags are read after the sync, so the documents must hold those of the final resource
    // contents, including any write the sync made itself.
    resource(kProduct, &productEtag);
    resource(kSettingsPath, &settingsEtag);
    EXPECT_EQ(documentObject(kData)["etag"].toString(), bare(productEtag));
    EXPECT_EQ(documentObject(kSettingsData)["etag"].toString(), bare(settingsEtag));
    EXPECT_EQ(state().getScheduleStatusCode(), m_rest->getScheduleStatus());

    restart();
    fail("GET", kAppliancePath, 503, "{}", 100);
    const QByteArray before = documentBytes(kData);
    // In this direction a failed appliance read reaches the caller as a nonzero result, and the
    // product document stays untouched.
    EXPECT_NE(state().syncFromQYNamespace(false), 0);
    EXPECT_TRUE(logged("Unable to sync QY to VR Tools in ZEV"));
    EXPECT_EQ(documentBytes(kData), before);
}

TEST_F(StateForwardsTest, RequestStatusReset)
{
    // Gives the reset something to clear: Pending must become Idle, and the message must become
    // empty. The local document must then also be marked as write-synced.
    ASSERT_EQ(state().setString(kSettings, "RequestStatus", "Pending"), 0);
    ASSERT_EQ(state().setString(kSettings, "MessageID", "Something"), 0);
    ASSERT_EQ(state().setString(kSettings, "UriBaselineVersion", "2.0"), 0);
    EXPECT_EQ(state().syncRequestStatusFromOxa(), 0);
    const Json::Value remote = resource(kSettingsPath);
    EXPECT_EQ(remote["RequestStatus"].asString(), "Idle");
    EXPECT_EQ(remote["UriBaseline"].asString(), "None");
    EXPECT_EQ(documentObject(kSettingsData)["RequestStatus"].toString(), "Idle");
    EXPECT_EQ(documentObject(kSettingsData)["MessageID"].toString(), "");
    EXPECT_TRUE(documentObject(kSettingsData)["isWriteSynced"].toBool());

    // A refused BMC reset (its last write, which has something to send):
    // the local one still runs, the document is unsynced.
    ASSERT_EQ(state().setString(kSettings, "RequestStatus", "Pending"), 0);
    ASSERT_EQ(state().setString(kSettings, "UriBaselineVersion", "2.0"), 0);
    // Both verbs are refused, so the write fails whichever of them it uses.
    fail("PATCH", kSettingsPath, 500, "{}", 100);
    fail("PUT", kSettingsPath, 500, "{}", 100);
    // The refusal does not show in the return value, which is still 0. Only isWriteSynced being
    // false tells that the local Idle has not reached the BMC.
    EXPECT_EQ(state().resetRequestStatus(), 0);
    EXPECT_EQ(documentObject(kSettingsData)["RequestStatus"].toString(), "Idle");
    EXPECT_FALSE(documentObject(kSettingsData)["isWriteSynced"].toBool());
}

TEST_F(StateForwardsTest, AdditionalMessages)
{
    size_t from = mark();
    // With the last argument true, "a,b" is split at the comma into two message arguments. The
    // message takes the first of ten slots, and the other nine are written with an empty
    // MessageID.
    EXPECT_EQ(state().setAdditionalMessageIds("StageStarted", "a,b", true), 0);
    EXPECT_EQ(documentObject(kSettingsData)["AdditionalMessageIDs"].toArray().first().toString(),
              "StageStarted");
    const Json::Value messages = resource(kSettingsPath)["AdditionalMessageIDs"];
    // Stops the test on a wrong size, because the lines below index into the array.
    ASSERT_EQ(messages.size(), 10u);
    EXPECT_EQ(messages[0]["MessageID"].asString(), "StageStarted");
    EXPECT_EQ(messages[0]["MessageArgs"].size(), 2u);
    for (Json::ArrayIndex i = 1; i < messages.size(); ++i)
        EXPECT_EQ(messages[i]["MessageID"].asString(), "");
    EXPECT_EQ(registrations(from), 0u);

    // Lost: one registration, one more try.
    restart();
    fail("PATCH", kSettingsPath, 404, "{}", 3);
    // Marked after the restart, so that a registration made while starting up is not counted as
    // the one caused by the 404.
    from = mark();
    EXPECT_EQ(state().setAdditionalMessageIds("DeployStarted", "", false), 0);
    EXPECT_EQ(registrations(from), 1u);
    EXPECT_EQ(resource(kSettingsPath)["AdditionalMessageIDs"][0]["MessageID"].asString(),
              "DeployStarted");
}

TEST_F(StateForwardsTest, ScheduleStatusWrite)
{
    // A schedule has to be stored first with status Idle, so that the change to code 6, whose text
    // is Waiting, can be seen.
    HSharedPtr schedule(new CHIntent);
    schedule->setString("ScheduleOptions", "StageImmediatelyAndRetryAtDeployTime");
    schedule->setString("ScheduleStatus", "Idle");
    ASSERT_EQ(state().setHIntent(kSettings, "Schedule", schedule), 0);
    const size_t from = mark();
    EXPECT_EQ(state().setScheduleStatus(6), 0);
    EXPECT_EQ(state().getScheduleStatusCode(), 6);
    // The document and the resource are each compared with the text function of their own layer,
    // so the two mappings must both fit code 6.
    EXPECT_EQ(documentObject(kSettingsData)["Schedule"].toObject()["ScheduleStatus"].toString(),
              CJsonInterface::scheduleStatusText(6));
    std::string etag;
    EXPECT_EQ(resource(kSettingsPath, &etag)["Schedule"]["ScheduleStatus"].asString(),
              CRestInterface::scheduleStatusText(6).toStdString());
    EXPECT_EQ(documentObject(kSettingsData)["etag"].toString(), bare(etag));
    // Either verb will do, but at least one request must have gone out; a matching local document
    // alone is not enough.
    EXPECT_GE(count(from, "PATCH", kSettingsPath) + count(from, "PUT", kSettingsPath), 1u);
}

TEST_F(StateForwardsTest, ForwardsPassResultsOnUnchanged)
{
    CKIVMetaDataInterface &s = state();
    CRestInterface &r = *m_rest;
    // Each row pairs a call on the state interface with the REST call it should equal. Both run
    // against the same REST object, the state interface first, so a new row needs a call that
    // gives the same result when repeated.
    const struct {
        const char *what;
        std::function<int()> mine;
        std::function<int()> theirs;
    } rows[] = {
        {"decideQueuedUpdate", [&] { return s.decideQueuedUpdate(); },
         [&] { return r.decideQueuedUpdate(); }},
        {"getQueuedUpdateDecision", [&] { return s.getQueuedUpdateDecision(); },
         [&] { return r.getQueuedUpdateDecision(); }},
        {"isQueuedUpdateActive", [&] { return int(s.isQueuedUpdateActive()); },
         [&] { return int(r.isQueuedUpdateActive()); }},
        {"hasTaskQueueEntries", [&] { return int(s.hasTaskQueueEntries()); },
         [&] { return int(r.hasTaskQueueEntries()); }},
        {"parseServerSettings", [&] { return s.parseServerSettings(); },
         [&] { return r.parseServerSettings(); }},
        {"readTaskSettings", [&] { return s.readTaskSettings(); },
         [&] { return r.readTaskSettings(); }},
        {"syncFromZEV without documents", [&] { return s.syncFromZEV(false, false, true, false); },
         [&] {
             // The REST call also hands back an etag, which the comparison does not need. The four
             // flags are passed in the same order as in the state call.
             QString etag;
             return r.updateOperationRequestor(false, false, true, false, etag);
         }},
    };
    for (const auto &row : rows)
        EXPECT_EQ(row.mine(), row.theirs()) << row.what;
    EXPECT_TRUE(logged("Inside syncFromZEV"));

    // A failed decision is logged.
    CGlobal::m_isMk10OrLater = true;
    fail("GET", "/redfish/v1/UpdateService/UpdateTaskQueue", 500, "{}", 100);
    restart();
    // Asks state() afresh instead of using the reference taken before the restart. The log line is
    // expected for a result of 1 only.
    if (state().decideQueuedUpdate() == 1)
        EXPECT_TRUE(logged("Unable to check update mode from ZEV"));
}

TEST_F(StateForwardsTest, SyncFromZevWithDocumentsReturnsTheirResult)
{
    // An empty component list is still a readable inventory, so the sync has to succeed with 0.
    put(kInventoryPath, R"({"ComponentInventory":[],"NodeStatus":"Idle"})");
    EXPECT_EQ(state().syncFromZEV(true, true, false, true), 0);
    EXPECT_TRUE(logged("Inside syncFromZEVToDB"));
    fail("GET", kInventoryPath, 503, "{}", 100);
    restart();
    // When documents are asked for, a failed inventory read must come back as a nonzero result.
    EXPECT_NE(state().syncFromZEV(true, false, false, false), 0);
}

// A synchronisation asks who manages the server before each of its
// appliance reads: one read of the service root answers them all, each ask
// logging as before. Outside a synchronisation every ask reads it.
TEST_F(StateForwardsTest, OneSynchronisationReadsTheServiceRootOnce)
{
    put(kInventoryPath, R"({"ComponentInventory":[],"NodeStatus":"Idle"})");
    // Counts the GETs made since a mark. "root" needs an exact path, with or without the final
    // slash, because other Redfish paths begin with the same text; any other word counts the paths
    // containing vrserversettings.
    const auto reads = [&](size_t from, const char *what) {
        int n = 0;
        for (const Request &r : requestsSince(from, "GET")) {
            const bool root = r.path == "/redfish/v1/" || r.path == "/redfish/v1";
            if (std::string(what) == "root" ? root
                                            : r.path.find("vrserversettings") != std::string::npos)
                ++n;
        }
        return n;
    };
    size_t from = mark();
    EXPECT_EQ(state().syncFromZEV(true, true, true, true), 0);
    EXPECT_EQ(reads(from, "root"), 1);
    EXPECT_EQ(reads(from, "appliance"), 2) << "the appliance itself is read each time";
    from = mark();
    EXPECT_EQ(state().syncFromZEV(true, true, false, false), 0);
    EXPECT_EQ(reads(from, "root"), 1) << "the next synchronisation reads it again";

    from = mark();
    QString etag;
    // Two refreshes called directly, with no synchronisation around them, so each reads the
    // service root for itself: two reads.
    EXPECT_EQ(m_rest->refreshNamespace(QStringLiteral("VrServerSettings"), etag, true), 0);
    EXPECT_EQ(m_rest->refreshNamespace(QStringLiteral("VrServerSettings"), etag, true), 0);
    EXPECT_EQ(reads(from, "root"), 2);

    // Under the cloud console: the appliance is never read, and every ask
    // logs its lines.
    Json::Value managers(Json::objectValue);
    managers["external"] = parse(R"(["Skyhold Console"])");
    m_bmc.command("managers", managers);
    restart();
    const QString managed = QStringLiteral("Server Managed by SKC");
    const QString stopped = QStringLiteral(" External Manager is SKC , QY sync stopped");
    // The log may already hold these lines, so the counts are taken beforehand and only the
    // increase is compared.
    const int managedBefore = loggedCount(managed), stoppedBefore = loggedCount(stopped);
    from = mark();
    (void)state().syncFromZEV(true, true, true, true);
    EXPECT_EQ(reads(from, "root"), 1);
    EXPECT_EQ(reads(from, "appliance"), 0);
    // At least two asks must have logged although the root was read once. The next check demands
    // equal increases, so neither line may be logged without the other.
    EXPECT_GE(loggedCount(stopped) - stoppedBefore, 2);
    EXPECT_EQ(loggedCount(managed) - managedBefore, loggedCount(stopped) - stoppedBefore);
    m_bmc.command("managers", Json::Value(Json::objectValue));
}

TEST_F(StateForwardsTest, DriverCommands)
{
    ASSERT_EQ(state().setString(kVrKiv, "OperationRequestor", "VRQuarry"), 0);
    put(kAppliancePath, kRequest);
    // The order matters: from-appliance brings in Pending, the two set commands replace it with
    // Staging and its message, and to-appliance sends those on. Reading the appliance after the
    // set commands would put Pending back.
    const QStringList lines = {
        "state sync product-settings appliance",
        "state from-appliance",
        "state set Settings RequestStatus string Staging",
        "state set Settings MessageID string KIV.1.Staging",
        "state to-appliance",
        "state messages KIV.1.Args a,,b split",
        "state schedule 6",
        "state decide",
        "state to-appliance sideways",
    };
    QProcess driver;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The password goes through the environment, while the user name is given as an argument.
    environment.insert("KIV_REST_PASSWORD", kPassword);
    driver.setProcessEnvironment(environment);
    driver.start(KIV_REST_BINARY, {"--user", kUser, "-"});
    ASSERT_TRUE(driver.waitForStarted());
    driver.write((lines.join('\n') + '\n').toUtf8());
    // Ends the driver's input, so that it can finish instead of waiting for more commands.
    driver.closeWriteChannel();
    ASSERT_TRUE(driver.waitForFinished(120000));
    const QString out = QString::fromUtf8(driver.readAllStandardOutput());
    // Every command but the unknown flag answers 0.
    EXPECT_EQ(out.count(QStringLiteral("result: 0\n")), lines.size() - 1) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("status: Waiting"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("decision: "))) << out.toStdString();

    const Json::Value appliance = resource(kAppliancePath);
    EXPECT_EQ(appliance["InstallState"]["State"].asString(), "Staging");
    EXPECT_EQ(appliance["InstallState"]["MessageID"].asString(), "KIV.1.Staging");
    // The address from the posted request must survive, so sending the state may not drop the rest
    // of the record.
    EXPECT_EQ(appliance["BaselineUri"].asString(), "http://depot.example.com/b.iso");
    const Json::Value settings = resource(kSettingsPath);
    ASSERT_EQ(settings["AdditionalMessageIDs"].size(), 10u);
    // Splitting "a,,b" keeps the empty middle part, giving three arguments; dropping it would move
    // b into the second place.
    EXPECT_EQ(compact(settings["AdditionalMessageIDs"][0]["MessageArgs"]), R"(["a","","b"])");
    EXPECT_EQ(settings["Schedule"]["ScheduleStatus"].asString(), "Waiting");
}

} // namespace
