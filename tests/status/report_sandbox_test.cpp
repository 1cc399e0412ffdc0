// The status block of the report over the real state interface against
// the emulator inside sim/sandbox, the registry lookup, and
// kiv-updatetool's file mode end to end.
#include "reporttestsupport.h"

#include <QProcess>

namespace {

using namespace reporttest;

class ReportStatusTest : public ReportTest
{
protected:
    // The appliance namespace with its own force options.
    void applianceForceOptions()
    {
        put(kAppliancePath, R"({"State":"Idle","InstallState":"Uninitialized",)"
                            R"("OperationRequestor":"VRQuarry","ApplianceUri":"",)"
                            R"("Downgrade":true,"Rewrite":false})");
        restart();
    }
};

// Whole status blocks: each label condition of the table once.
struct StatusCase {
    const char *golden;
    const char *data;      // CKIVData members
    const char *settings;  // CKIVSettingsData members
    const char *appliance; // the local CQYData document, "" none
    bool forceOptions;     // the appliance namespace has Downgrade and Rewrite
    bool mk10;
};

const StatusCase kStatusCases[] = {
    // A plain requestor, idle, nothing scheduled.
    {"status_plain", "{}", "{}", "", false, true},
    // The appliance's request with its address (credentials masked), force
    // options of its own, a waiting schedule and three optional components.
    {"status_quarry", R"({"OperationRequestor":"VRQuarry","Mode":"AutoDeployReboot"})",
     R"({"RequestStatus":"Scheduled",
         "UriBaseline":"https://fleet:Pa55word@images.example/base.iso",
         "UriBaselineVersion":"2026.12.0",
         "InstallationOptions":{"Rewrite":false,"Downgrade":true},
         "OptionalComponents":{"AXQ":true,"SNMP":true,"WBEM":true},
         "Schedule":{"DateTime":"2026-12-16T10:01:30Z","ScheduleStatus":"Waiting"}})",
     R"({"ApplianceUri":"https://admin:S3cret@appliance.example/rest",
         "InstallType":"FirmwareOnly"})",
     true, true},
    // The appliance's request without an address; a downgrade without the
    // appliance's own options is a forced deploy; one optional component; a
    // completed schedule.
    {"status_quarry_nouri", R"({"OperationRequestor":"VRQuarry"})",
     R"({"RequestStatus":"Staged","InstallationOptions":{"Rewrite":false,"Downgrade":true},
         "OptionalComponents":{"AXQ":false,"SNMP":true,"WBEM":false},
         "Schedule":{"DateTime":"2026-12-16T09:00:00Z","ScheduleStatus":"Completed"}})",
     R"({"ApplianceUri":"","InstallType":"SoftwareOnly"})", false, true},
    // A server of generation 9: no smart-card lines.
    {"status_mk9", "{}", R"({"OptionalComponents":{"AXQ":false,"SNMP":false,"WBEM":false}})", "",
     false, false},
};

class ReportStatusBlockTest : public ReportStatusTest,
                              public ::testing::WithParamInterface<StatusCase>
{
};

TEST_P(ReportStatusBlockTest, PrintsTheGoldenTextAndNoPassword)
{
    const StatusCase &c = GetParam();
    merge(kData, c.data);
    merge(kSettingsData, c.settings);
    if (*c.appliance)
        merge(kQYData, c.appliance);
    if (c.forceOptions)
        applianceForceOptions();
    CGlobal::m_isMk10OrLater = c.mk10;
    const std::string out = report();
    CGlobal::m_isMk10OrLater = true;
    expectGolden(out, c.golden);
    for (const char *secret : {"Pa55word", "S3cret"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
        EXPECT_FALSE(logText().contains(QLatin1String(secret))) << secret;
    }
}

INSTANTIATE_TEST_SUITE_P(Documents, ReportStatusBlockTest, ::testing::ValuesIn(kStatusCases),
                         [](const ::testing::TestParamInfo<StatusCase> &info) {
                             return std::string(info.param.golden);
                         });

// The agent's registry as installed: a key's "Message" and "Resolution".
QString agentRegistryText(const char *key, const char *member)
{
    QFile f(QStringLiteral("/opt/kiv/schemas/KIVRegistryEN_Redfish.json"));
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("(no registry)");
    return QJsonDocument::fromJson(f.readAll())
        .object()[QStringLiteral("Messages")]
        .toObject()[QLatin1String(key)]
        .toObject()[QLatin1String(member)]
        .toString();
}

TEST_F(ReportStatusTest, ScheduleStateAgainstTheBmcClock)
{
    const struct {
        const char *dateTime, *status, *expected;
    } cases[] = {
        {"2026-12-16T10:01:30Z", "Waiting", "Waiting (1 minutes remaining until deployment)"},
        {"2026-12-16T10:00:59Z", "waiting",
         "waiting (0 minutes have passed since the scheduled time, schedule will be executed in "
         "next polling interval)"},
        {"2026-12-16T09:44:01Z", "Waiting",
         "Waiting (15 minutes have passed since the scheduled time, schedule will be executed in "
         "next polling interval)"},
        {"2026-12-16T09:44:00Z", "Waiting",
         "Missed (More than 15 minutes have passed since the scheduled time, schedule could not be "
         "honored)"},
        // Without an offset the time is UTC, as the BMC writes it.
        {"2026-12-16T11:00:00", "Waiting", "Waiting (60 minutes remaining until deployment)"},
        // An unreadable time counts as no difference.
        {"next tuesday", "Waiting",
         "Waiting (0 minutes have passed since the scheduled time, schedule will be executed in "
         "next polling interval)"},
        {"2026-12-16T09:00:00Z", "Completed", "Completed"},
        {"2026-12-16T09:00:00Z", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dateTime);
        QJsonObject schedule{{"DateTime", QLatin1String(c.dateTime)},
                             {"ScheduleStatus", QLatin1String(c.status)}};
        merge(kSettingsData, QJsonObject{{"Schedule", schedule}});
        EXPECT_EQ(value("Scheduled Status").toStdString(), c.expected);
        EXPECT_EQ(value("Scheduled Time in UTC"),
                  QStringLiteral("%1(+15 minutes window to execute the schedule)")
                      .arg(QLatin1String(c.dateTime)));
        EXPECT_EQ(value("Current Oxa Time in UTC"), QStringLiteral("2026-12-16T10:00:00Z"));
    }
    // No time: none of the three lines, and the BMC's clock is not asked.
    merge(kSettingsData, R"({"Schedule":{"DateTime":"","ScheduleStatus":"Waiting"}})");
    size_t from = mark();
    std::string out = report();
    EXPECT_EQ(out.find("Scheduled"), std::string::npos) << out;
    EXPECT_EQ(count(from, "GET", kDateTimePath), 0u);
    // No schedule at all (the document's class gives a default child
    // without a time): nothing about a schedule either.
    merge(kSettingsData, QJsonObject{{"Schedule", QJsonValue()}});
    out = report();
    EXPECT_EQ(out.find("Scheduled"), std::string::npos) << out;
}

TEST_F(ReportStatusTest, ABmcClockThatFailsLeavesTheTimeLineOutAfterThreeTries)
{
    merge(kSettingsData, R"({"RequestStatus":"Scheduled",
                             "Schedule":{"DateTime":"2026-12-16T10:30:00Z","ScheduleStatus":"Waiting"}})");
    fail("GET", kDateTimePath, 500, "{}", 1000);
    const size_t from = mark();
    const std::string out = report();
    EXPECT_NE(out.find("Scheduled Time in UTC"), std::string::npos) << out;
    EXPECT_EQ(out.find("Current Oxa Time in UTC"), std::string::npos) << out;
    EXPECT_NE(out.find("Scheduled Status........................: Waiting (0 minutes have passed"),
              std::string::npos)
        << out;
    EXPECT_EQ(
        m_log.text().count(QStringLiteral("was unsuccessful to get the current Oxa DateTime")), 3);
    EXPECT_TRUE(logged(QStringLiteral("Unable to query current Oxa time from DB")));
    EXPECT_GE(count(from, "GET", kDateTimePath), 3u);
}

TEST_F(ReportStatusTest, WhoManagesTheUpdate)
{
    const struct {
        const char *requestor;
        const char *external; // the BMC's managing parties, "" none
        const char *expected;
    } cases[] = {
        {"VRQuarry", R"(["Skyhold Console"])", "VRN Quarry"},
        {"vrquarry", "", "VRN Quarry"},
        {"OS Administrator", R"(["Managed by the SKYHOLD console of the fleet"])",
         "Skyhold Console"},
        {"OS Administrator", "", "OS Administrator"},
        {"Oxa Relay Pack", R"(["Other Manager"])", "Oxa Relay Pack"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.requestor);
        Json::Value args(Json::objectValue);
        if (*c.external)
            args["external"] = parse(c.external);
        m_bmc.command("managers", args);
        merge(kData, QJsonObject{{"OperationRequestor", QLatin1String(c.requestor)}});
        EXPECT_EQ(value("System Update Manager").toStdString(), c.expected);
        EXPECT_EQ(hasValue("Deploy Type"), std::string(c.expected) == "VRN Quarry");
    }
}

TEST_F(ReportStatusTest, ForceOptionsAndOptionalComponents)
{
    const struct {
        const char *options; // InstallationOptions, "" none
        bool applianceOptions;
        const char *force, *downgrade, *rewrite; // "" unset
    } cases[] = {
        {"", false, "No", "", ""},
        {R"({"Rewrite":false,"Downgrade":false})", false, "No", "", ""},
        {R"({"Rewrite":true,"Downgrade":false})", false, "Yes", "", ""},
        {R"({"Rewrite":false,"Downgrade":true})", false, "Yes", "", ""},
        {"", true, "No", "No", "No"},
        {R"({"Rewrite":true,"Downgrade":false})", true, "No", "No", "Yes"},
        {R"({"Rewrite":false,"Downgrade":true})", true, "No", "Yes", "No"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.options) + (c.applianceOptions ? " appliance" : ""));
        if (c.applianceOptions)
            applianceForceOptions();
        if (*c.options)
            merge(kSettingsData, QJsonObject{{"InstallationOptions", parseObject(c.options)}});
        else
            remove(kSettingsData, {"InstallationOptions"});
        CReport r(&state(), QString(), false);
        r.buildStatus(false);
        bool ok = false;
        EXPECT_EQ(r.statusRecord()->getString(QStringLiteral("Force Deploy"), ok).toStdString(),
                  c.force);
        EXPECT_EQ(r.statusRecord()->getString(QStringLiteral("Downgrade"), ok).toStdString(),
                  c.downgrade);
        EXPECT_EQ(r.statusRecord()->getString(QStringLiteral("Rewrite"), ok).toStdString(),
                  c.rewrite);
        const std::string out = report();
        EXPECT_EQ(out.find("Downgrade...") != std::string::npos, c.applianceOptions) << out;
        EXPECT_EQ(out.find("Rewrite...") != std::string::npos, c.applianceOptions) << out;
    }

    const struct {
        const char *optional, *expected;
    } components[] = {
        {R"({"AXQ":false,"SNMP":false,"WBEM":false})", "None"},
        {R"({"AXQ":false,"SNMP":false,"WBEM":true})", "WBEM"},
        {R"({"AXQ":true,"SNMP":true,"WBEM":true})", "AXQ,SNMP,WBEM"},
    };
    for (const auto &c : components) {
        SCOPED_TRACE(c.optional);
        merge(kSettingsData, QJsonObject{{"OptionalComponents", parseObject(c.optional)}});
        EXPECT_EQ(value("Optional Components").toStdString(), c.expected);
    }
}

TEST_F(ReportStatusTest, QueuedUpdatePathShowsTheRegistryTextAndNoBaselineOrInventory)
{
    merge(kSettingsData,
          R"({"RequestStatus":"InstalledPendingReboot","EnableOxaQueuedUpdates":true})");
    merge(kInventory, R"({"ComponentCount":0,"IsInstallerSuccess":true})");
    const struct {
        int decision;
        const char *key;
        bool active;
    } cases[] = {
        {86, "OxaQueuedUpdatePending", true},   {88, "OxaQueuedUpdateInProgress", true},
        {89, "OxaQueuedUpdateCompleted", true}, {90, "LegacyAndOxaQueuedUpdatesRequested", false},
        {91, "OxaQueuedUpdateDisabled", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.decision);
        restart();
        m_rest->setQueuedUpdateDecision(c.decision);
        const int before =
            m_log.text().count(QStringLiteral("Quenvale Mode : Fetch Oxa task queue directly"));
        const std::string out = report();
        const QString resolution = agentRegistryText(c.key, "Resolution");
        ASSERT_FALSE(resolution.isEmpty());
        EXPECT_NE(out.find(QStringLiteral("User Action Needed......................: %1")
                               .arg(resolution)
                               .toStdString()),
                  std::string::npos)
            << out;
        EXPECT_TRUE(logged(QStringLiteral("Message code = %1").arg(QLatin1String(c.key))));
        EXPECT_TRUE(logged(QStringLiteral("Update mode = %1").arg(c.decision)));
        EXPECT_EQ(out.find("Baseline URI") == std::string::npos, c.active) << out;
        EXPECT_EQ(out.find("[ INVENTORY REPORT ]") == std::string::npos, c.active) << out;
        EXPECT_EQ(
            m_log.text().count(QStringLiteral("Quenvale Mode : Fetch Oxa task queue directly")),
            before + (c.active ? 1 : 0));
    }
    restart();
    m_rest->setQueuedUpdateDecision(84);
    EXPECT_EQ(value("User Action Needed").toStdString(),
              "Execute \"activate\" or \"deployreboot\" command to reboot the system to activate "
              "the components");
}

TEST_F(ReportStatusTest, CurrentOperationStatusFromTheFirstMessage)
{
    QFile fixture(dataPath(QStringLiteral("engine_registry.json")));
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    engineRegistry(fixture.readAll());
    const QString pending = agentRegistryText("PendingRequestAccepted", "Message");
    ASSERT_FALSE(pending.isEmpty());
    const struct {
        const char *status;
        const char *messages; // AdditionalMessageIDs
        bool queued, offline;
        const char *expected; // nullptr: no such label
    } cases[] = {
        {"Staging", R"([{"MessageID":"RUX.8.1.0.ComponentStagingInProgress",
                        "MessageArgs":["a.rpm","2","5"]}])",
         false, false, "Staging a.rpm (2 of 5)."},
        {"Installing", R"([{"MessageID":"RUX.8.1.0.ComponentDeploymentInProgress",
                           "MessageArgs":["x","y","b.rpm","3","7"]},
                          {"MessageID":"RUX.8.1.0.DeploymentFailed","MessageArgs":["c"]}])",
         false, false, "Deploying b.rpm (3 of 7)."},
        {"Installing", R"([{"MessageID":"RUX.8.1.0.ComponentDeploymentInProgress",
                           "MessageArgs":["b.rpm","3"]}])",
         false, false, "Deploying b.rpm (3 of %3)."},
        // An argument holding a placeholder goes in as it is.
        {"Activating", R"([{"MessageID":"RUX.8.1.0.ComponentStagingInProgress",
                           "MessageArgs":["%2","file%20name","9"]}])",
         false, false, "Staging %2 (file%20name of 9)."},
        {"Staging", R"([{"MessageID":"RUX.8.1.0.InventoryInProgress"}])", false, false,
         "Inventory of the components is in progress."},
        {"Staging", R"([{"MessageID":"RUX.8.1.0.ResolutionOnly"}])", false, false,
         "Shown only with the message.Do this."},
        // The agent's own messages come from its registry.
        {"Staging", R"([{"MessageID":"KIV.6.7.0.PendingRequestAccepted"}])", false, false, ""},
        {"Staging", R"([{"MessageID":"vrkiv.6.7.0.PendingRequestAccepted"}])", false, false, ""},
        // A key the registry lacks: the label is set, empty.
        {"Staging", R"([{"MessageID":"RUX.8.1.0.NoSuchKey"}])", false, false, ""},
        // Arguments that are not a list are no arguments; numbers read as
        // their texts.
        {"Staging",
         R"([{"MessageID":"RUX.8.1.0.ComponentStagingInProgress","MessageArgs":"a.rpm"}])", false,
         false, "Staging %1 (%2 of %3)."},
        {"Staging",
         R"([{"MessageID":"RUX.8.1.0.ComponentStagingInProgress","MessageArgs":[1,2,3]}])", false,
         false, "Staging 1 (2 of 3)."},
        {"Staging", R"([{"MessageID":"KIV.6.7.0.Success"}])", false, false, nullptr},
        {"Staging", R"([{"MessageArgs":["a"]}])", false, false, nullptr},
        {"Staging", "[]", false, false, nullptr},
        {"Staging", R"([{"MessageID":"RUX.8.1.0.InventoryInProgress"}])", true, false, nullptr},
        {"Staging", R"([{"MessageID":"RUX.8.1.0.InventoryInProgress"}])", false, true, nullptr},
        {"staging", R"([{"MessageID":"RUX.8.1.0.InventoryInProgress"}])", false, false, nullptr},
        {"Staged", R"([{"MessageID":"RUX.8.1.0.InventoryInProgress"}])", false, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.messages);
        QJsonParseError error;
        const QJsonArray messages = QJsonDocument::fromJson(c.messages, &error).array();
        ASSERT_EQ(error.error, QJsonParseError::NoError);
        merge(kSettingsData, QJsonObject{{"RequestStatus", QLatin1String(c.status)},
                                         {"AdditionalMessageIDs", messages},
                                         {"EnableOxaQueuedUpdates", c.queued}});
        const std::string expected =
            c.expected &&
                    std::string(c.messages).find("PendingRequestAccepted") != std::string::npos
                ? pending.toStdString()
                : (c.expected ? c.expected : "");
        EXPECT_EQ(hasValue("Current Operation Status", c.offline), c.expected != nullptr);
        EXPECT_EQ(value("Current Operation Status", c.offline).toStdString(), expected);
        const std::string out = report(c.offline);
        EXPECT_EQ(out.find("Current Operation Status") != std::string::npos, c.expected != nullptr)
            << out;
    }
}

TEST_F(ReportStatusTest, RegistryLookupFailuresGiveTheEmptyTextAndTheirError)
{
    CReport r(&state(), QString(), false);
    const QString path = kStaging + QStringLiteral("/RUXRegistryEN.json");
    QFile::remove(path);
    EXPECT_EQ(r.lookupRegistryText(QStringLiteral("InventoryInProgress"), true, true), QString());
    EXPECT_TRUE(logged(QStringLiteral("Reading Contents from file %1 failed").arg(path)));

    // Nested past the reader's bound.
    QByteArray deep;
    for (int i = 0; i < 1100; ++i)
        deep += "{\"Messages\":";
    deep += "{}";
    for (int i = 0; i < 1100; ++i)
        deep += "}";
    const struct {
        QByteArray content;
        QString error;
    } cases[] = {
        {dataFile(QStringLiteral("engine_notjson.json")),
         QStringLiteral("Could not convert JSON content from %1 to HIntent").arg(path)},
        {"", QStringLiteral("Could not convert JSON content from %1 to HIntent").arg(path)},
        {deep, QStringLiteral("Could not convert JSON content from %1 to HIntent").arg(path)},
        {dataFile(QStringLiteral("engine_nomessages.json")),
         QStringLiteral("File %1 does not contain 'Messages' section").arg(path)},
        {dataFile(QStringLiteral("engine_messageslist.json")),
         QStringLiteral("File %1 does not contain 'Messages' section").arg(path)},
        {R"({"Messages":{"InventoryInProgress":"text"}})",
         QStringLiteral("File %1 does not contain InventoryInProgress code").arg(path)},
        {dataFile(QStringLiteral("engine_registry.json")).replace("InventoryInProgress", "Other"),
         QStringLiteral("File %1 does not contain InventoryInProgress code").arg(path)},
        // The key is matched exactly.
        {dataFile(QStringLiteral("engine_registry.json"))
             .replace("InventoryInProgress", "inventoryinprogress"),
         QStringLiteral("File %1 does not contain InventoryInProgress code").arg(path)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error.toStdString());
        engineRegistry(c.content);
        const int before = m_log.text().count(c.error);
        EXPECT_EQ(r.lookupRegistryText(QStringLiteral("InventoryInProgress"), true, true),
                  QString());
        EXPECT_EQ(m_log.text().count(c.error), before + 1);
    }

    // A good registry: "none" gives the message alone, otherwise joined.
    engineRegistry(dataFile(QStringLiteral("engine_registry.json")));
    EXPECT_EQ(r.lookupRegistryText(QStringLiteral("InventoryInProgress"), true, true),
              QStringLiteral("Inventory of the components is in progress."));
    EXPECT_EQ(r.lookupRegistryText(QStringLiteral("InventoryInProgress"), false, true),
              QStringLiteral("none"));
    EXPECT_EQ(r.lookupRegistryText(QStringLiteral("DeploymentFailed"), true, true),
              QStringLiteral("Deployment of %1 failed. Check the engine's logs and deploy again."));
    EXPECT_TRUE(logged(QStringLiteral("Resolution message isDeployment of %1 failed. Check the "
                                      "engine's logs and deploy again.")));
    // The agent's registry beside the program.
    EXPECT_EQ(r.lookupRegistryText(QStringLiteral("RecoveryStageFailed"), false, false),
              agentRegistryText("RecoveryStageFailed", "Resolution"));
    EXPECT_EQ(r.lookupRegistryText(QStringLiteral("Success"), true, false),
              agentRegistryText("Success", "Message"));
}

TEST_F(ReportStatusTest, RequestStatusChoosesTheInventorySection)
{
    merge(kInventory,
          R"({"ComponentCount":0,"IsInstallerSuccess":true,"HasFailedDependencies":false,
                          "HasOmittedComponents":false,"RebootRequiredAfterDeploy":false,
                          "NodeStatus":"Updated"})");
    QString retry;
    CGlobal::getMessageId(71, retry);
    const struct {
        const char *status;
        bool retryMessage;
        const char *header; // nullptr: no section
    } cases[] = {
        {"Staged", false, "<The report is based on the staging results alone>"},
        {"Installing", false, "<The report is based on the staging results alone>"},
        {"Scheduled", false, "<The report is based on the staging results alone>"},
        {"Scheduled", true, nullptr},
        {"Idle", false, nullptr},
        {"idle", false, nullptr},
        {"Pending", false, nullptr},
        {"Staging", false, nullptr},
        {"StageFailed", false, nullptr},
        {"ScheduleFailed", false, nullptr},
        {"InstalledPendingReboot", false, "NodeStatus"},
        {"Activated", false, "NodeStatus"},
        {"SomethingNew", false, "NodeStatus"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        QJsonArray messages;
        if (c.retryMessage)
            messages.append(QJsonObject{{"MessageID", retry.toLower()}});
        merge(kSettingsData, QJsonObject{{"RequestStatus", QLatin1String(c.status)},
                                         {"AdditionalMessageIDs", messages}});
        const std::string out = report();
        EXPECT_EQ(out.find("[ INVENTORY REPORT ]") != std::string::npos, c.header != nullptr)
            << out;
        if (c.header)
            EXPECT_NE(out.find(c.header), std::string::npos) << out;
    }
}

// kiv-updatetool's report in file mode: nothing on the console, the file
// holds the console's text; a link at the path is refused.
TEST_F(ReportStatusTest, FileModeEndToEnd)
{
    merge(kSettingsData, R"({"UriBaseline":"https://fleet:Pa55word@images.example/base.iso"})");
    const std::string console = report();
    resttest::writeChildSettings(100);
    auto tool = [](const QStringList &args, QByteArray &out) {
        QProcess p;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KIV_REST_USER"), QLatin1String(nstest::kUser));
        environment.insert(QStringLiteral("KIV_REST_PASSWORD"), QLatin1String(nstest::kPassword));
        p.setProcessEnvironment(environment);
        p.start(QStringLiteral(KIV_UPDATETOOL), args);
        EXPECT_TRUE(p.waitForFinished(120000));
        out = p.readAllStandardOutput();
        return p.exitCode();
    };
    QByteArray out;
    ASSERT_EQ(tool({QStringLiteral("report")}, out), 0);
    EXPECT_EQ(out.toStdString(), console);

    const QString file = QStringLiteral("/var/tmp/kiv/r.txt");
    writeFile(file, QByteArray(8192, 'x'));
    ASSERT_EQ(tool({QStringLiteral("report"), QStringLiteral("--file"), file}, out), 0);
    EXPECT_EQ(out, QByteArray());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll().toStdString(), console);
    f.close();

    const QString target = QStringLiteral("/var/tmp/kiv/target.txt");
    writeFile(target, "keep\n");
    QFile::remove(file);
    ASSERT_TRUE(QFile::link(target, file));
    ASSERT_EQ(tool({QStringLiteral("report"), QStringLiteral("--file"), file}, out), 0);
    EXPECT_EQ(out, QByteArray());
    QFile t(target);
    ASSERT_TRUE(t.open(QIODevice::ReadOnly));
    EXPECT_EQ(t.readAll(), QByteArray("keep\n"));
    QString logs;
    for (const QString &name :
         QDir(QStringLiteral("/var/tmp/kiv")).entryList({QStringLiteral("*.log")})) {
        QString text;
        if (CGlobal::readFile(text, QStringLiteral("/var/tmp/kiv/") + name))
            logs += text;
    }
    EXPECT_TRUE(logs.contains(QStringLiteral("Failed to open %1 for writing").arg(file)));
    EXPECT_FALSE(logs.contains(QStringLiteral("Pa55word")));
    QFile::remove(file);
    QFile::remove(target);

    EXPECT_EQ(tool({QStringLiteral("report"), QStringLiteral("--file")}, out), 2);
    EXPECT_EQ(tool({QStringLiteral("report"), QStringLiteral("extra")}, out), 2);
}

} // namespace
