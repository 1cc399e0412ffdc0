// The managed status executor over the real state interface against the
// emulator inside sim/sandbox: the BMC's update task queue and component
// repository seeded as resources and read expanded, the console compared
// with the report followed by the golden listing of tests/status/data/.
#include "reporttestsupport.h"

#include "app/status/quenvalestatuscommandexecutor.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

using namespace reporttest;

const std::string kQueue = "/redfish/v1/UpdateService/UpdateTaskQueue";
const std::string kRepository = "/redfish/v1/UpdateService/ComponentRepository";

class ManagedStatusTest : public ReportTest
{
protected:
    void SetUp() override
    {
        ReportTest::SetUp();
        merge(kSettingsData, R"({"EnableOxaQueuedUpdates":true})");
        decide(88);
    }

    void decide(int decision)
    {
        restart();
        m_rest->setQueuedUpdateDecision(decision);
    }
    // Members in the order given: "1", "2", ...
    void seed(const std::string &collection, const std::vector<std::string> &members)
    {
        int id = 0;
        for (const std::string &member : members)
            put(collection + "/" + std::to_string(++id), member);
    }
    // The collection itself as a BMC might answer it, over the members seeded.
    void collectionBody(const std::string &collection, const std::string &json)
    {
        put(collection, json);
    }

    // One run; nothing of the agent's state or the BMC changes.
    Run managed()
    {
        const auto before = snapshot(QLatin1String(kDirectory));
        const size_t from = mark();
        CQuenvaleStatusCommandExecutor executor(false, false, &state(), false, true);
        EXPECT_TRUE(executor.isCommandAllowed());
        const Run r = run(executor);
        EXPECT_EQ(snapshot(QLatin1String(kDirectory)), before) << "a local document changed";
        for (const Request &request : requestsSince(from))
            EXPECT_EQ(request.method, "GET") << request.path << " " << request.body;
        return r;
    }
    // The report with the given user action (empty: the decision's
    // registry text), then the listing of the golden.
    void expectListing(const Run &r, const char *golden, const QString &action = QString())
    {
        EXPECT_EQ(r.result, 0);
        CReport plain(&state(), QString(), false);
        plain.setQueuedUserAction(action);
        testing::internal::CaptureStdout();
        plain.generate(false);
        const std::string expected =
            testing::internal::GetCapturedStdout() +
            dataFile(QStringLiteral("managed/%1.txt").arg(golden)).toStdString();
        EXPECT_EQ(r.out, expected)
            << golden
            << " actual base64: " << QByteArray::fromStdString(r.out).toBase64().toStdString();
        EXPECT_EQ(r.out.find("<The report is based on"), std::string::npos);
    }
};

const char kNic[] = R"({"Command":"ApplyUpdate","Filename":"nic.rpm","State":"Pending",)"
                    R"("UpdatableBy":["RuntimeAgent"],"Name":"NIC driver"})";
const char kNicRepository[] = R"({"Filename":"nic.rpm","Version":"1.2.3","Criticality":"Critical",)"
                              R"("Activates":"Immediately","Name":"NIC"})";

struct ListingCase {
    const char *name;
    std::vector<std::string> queue;
    std::vector<std::string> repository;
    const char *golden;
    std::vector<const char *> logged;    // lines the log holds
    std::vector<const char *> notLogged; // lines it must not hold
    bool agentPending = false;           // a "Pending" entry names the agent
};

const char kDeployAction[] =
    "Queued components of KIV are pending; execute \"kiv -deploy\" or \"kiv -deployreboot\" to "
    "apply them, or set the mode to autodeploy or autodeployreboot";

const char kMissing[] =
    "The component mentioned in the update queue is not present in the component repository";

const ListingCase kListingCases[] = {
    {"two_apply_one_reset",
     {R"({"Command":"ApplyUpdate","Filename":"bios.fwpkg","State":"Pending",)"
      R"("UpdatableBy":["Uefi"],"Name":"System BIOS"})",
      R"({"Command":"ResetServer","Filename":"reset.bin","State":"Pending",)"
      R"("UpdatableBy":["Bmc"],"Name":"Reset"})",
      R"({"Command":"applyupdate","Filename":"nic.rpm","State":"Pending",)"
      R"("UpdatableBy":["RuntimeAgent"],"Name":"NIC driver"})"},
     {R"({"Filename":"bios.fwpkg","Version":"2.10","Criticality":"Recommended",)"
      R"("Activates":"AfterReboot"})",
      kNicRepository},
     "two_apply_one_reset",
     {"Number of entries in the task queue is 3", "Component name is bios.fwpkg",
      "Number of entries in the component repository is 2"},
     {"Component name is reset.bin", kMissing},
     true},
    // Several counts from one entry; the words compare with case.
    {"agent_and_uefi",
     {R"({"Command":"ApplyUpdate","Filename":"fw.rpm","State":"Pending",)"
      R"("UpdatableBy":["RuntimeAgent","Uefi"],"Name":"Firmware set"})",
      R"({"Command":"ApplyUpdate","Filename":"ilo.bin","State":"Pending",)"
      R"("UpdatableBy":["runtimeagent","Bmc"],"Name":"Manager firmware"})"},
     {R"({"Filename":"fw.rpm","Version":"3.0","Criticality":"Optional","Activates":"immediately"})",
      R"({"Filename":"ilo.bin","Version":"2.5","Criticality":"Critical","Activates":"Immediately"})"},
     "agent_and_uefi",
     {},
     {kMissing},
     true},
    // A repository entry nobody queued is only named; a queued file the
    // repository lacks is logged and shows empty values.
    {"not_queued_and_missing",
     {R"({"Command":"ApplyUpdate","Filename":"a.rpm","State":"Pending",)"
      R"("UpdatableBy":["RuntimeAgent"],"Name":"Driver A"})"},
     {R"({"Filename":"other.rpm","Version":"7","Criticality":"Critical","Activates":"AfterReboot"})"},
     "not_queued_and_missing",
     {"Component name is other.rpm", kMissing},
     {},
     true},
    // The later entry of a file name fills both of its blocks.
    {"queued_twice",
     {R"({"Command":"ApplyUpdate","Filename":"x.rpm","State":"Pending",)"
      R"("UpdatableBy":["RuntimeAgent"],"Name":"X one"})",
      R"({"Command":"ApplyUpdate","Filename":"x.rpm","State":"Complete",)"
      R"("UpdatableBy":["RuntimeAgent"],"Name":"X two"})"},
     {R"({"Filename":"x.rpm","Version":"9.9","Criticality":"Critical","Activates":"AfterReboot"})"},
     "queued_twice",
     {},
     {kMissing},
     true},
    {"empty_queue", {}, {kNicRepository}, "empty", {}, {"Number of entries in the task queue"}},
    // Bad entries of the BMC (no file name, a text for the list) are
    // counted and read as empty.
    {"without_filename",
     {R"({"Command":"ApplyUpdate","State":"Pending","UpdatableBy":["RuntimeAgent"],"Name":"?"})",
      R"({"Command":"ApplyUpdate","Filename":7,"State":"Pending","UpdatableBy":["Uefi"]})", kNic},
     {kNicRepository},
     "without_filename",
     {kMissing},
     {},
     true},
    // The form the walk reads: the entry names its repository component;
    // the repository gives the file name and the version.
    {"component_reference",
     {R"({"Command":"ApplyUpdate","State":"Pending","UpdatableBy":["RuntimeAgent"],)"
      R"("Name":"Driver","Component":"/redfish/v1/UpdateService/ComponentRepository/2"})"},
     {kNicRepository, R"({"Filename":"qdrv-1.0.0.rpm","Version":"1.0.0","Criticality":"Critical",)"
                      R"("Activates":"AfterReboot"})"},
     "component_reference",
     {},
     {kMissing},
     true},
    {"updatableby_text",
     {R"({"Command":"ApplyUpdate","Filename":"nic.rpm","State":"Pending",)"
      R"("UpdatableBy":"RuntimeAgent","Name":"NIC driver"})"},
     {kNicRepository},
     "updatableby_text",
     {},
     {}},
};

class ManagedListingTest : public ManagedStatusTest,
                           public ::testing::WithParamInterface<ListingCase>
{
};

TEST_P(ManagedListingTest, ReportThenListing)
{
    const ListingCase &c = GetParam();
    seed(kQueue, c.queue);
    seed(kRepository, c.repository);
    if (c.queue.empty())
        collectionBody(kQueue, R"({"Members":[],"Members@odata.count":0})");
    const int at = logMark();
    const Run r = managed();
    expectListing(r, c.golden, c.agentPending ? QLatin1String(kDeployAction) : QString());
    const QString log = logSince(at);
    EXPECT_TRUE(
        log.contains(QStringLiteral("In CQuenvaleStatusCommandExecutor::getExpandedUpdateTask()")));
    EXPECT_TRUE(log.contains(
        QStringLiteral("In CQuenvaleStatusCommandExecutor::getExpandedComponentInfo()")));
    for (const char *line : c.logged)
        EXPECT_TRUE(log.contains(QLatin1String(line))) << line;
    for (const char *line : c.notLogged)
        EXPECT_FALSE(log.contains(QLatin1String(line))) << line;
}

INSTANTIATE_TEST_SUITE_P(Queues, ManagedListingTest, ::testing::ValuesIn(kListingCases),
                         [](const ::testing::TestParamInfo<ListingCase> &info) {
                             return std::string(info.param.name);
                         });

// Nothing but the agent applies its own pending entries: the user action
// names the command, or the automatic mode that will.
TEST_F(ManagedStatusTest, UserActionNamesWhatAppliesTheAgentsPendingEntries)
{
    QFile registry(QStringLiteral("/opt/kiv/schemas/KIVRegistryEN_Redfish.json"));
    ASSERT_TRUE(registry.open(QIODevice::ReadOnly));
    const std::string waitForBmc = QJsonDocument::fromJson(registry.readAll())
                                       .object()["Messages"]
                                       .toObject()["OxaQueuedUpdatePending"]
                                       .toObject()["Resolution"]
                                       .toString()
                                       .toStdString();
    ASSERT_NE(waitForBmc.find("wait for the BMC"), std::string::npos);
    const struct {
        const char *name;
        const char *mode;
        std::vector<std::string> queue;
        std::string action;
    } cases[] = {
        {"agent entry by its component",
         "OnDemand",
         {R"({"Command":"ApplyUpdate","State":"Pending","UpdatableBy":["RuntimeAgent"],)"
          R"("Component":"/redfish/v1/UpdateService/ComponentRepository/1"})"},
         kDeployAction},
        {"the older updater name",
         "OnDemand",
         {R"({"Command":"ApplyUpdate","Filename":"a.rpm","State":"Pending","UpdatableBy":["RUX/KIV"]})"},
         kDeployAction},
        {"autodeploy",
         "autodeploy",
         {kNic},
         "Queued components of KIV are pending; the KIV service applies them in its mode "
         "autodeploy, wait for it to complete"},
        {"autodeployreboot",
         "AutoDeployReboot",
         {kNic},
         "Queued components of KIV are pending; the KIV service applies them in its mode "
         "AutoDeployReboot, wait for it to complete"},
        {"only the BMC's and UEFI's",
         "OnDemand",
         {R"({"Command":"ApplyUpdate","Filename":"b.bin","State":"Pending","UpdatableBy":["Bmc"]})",
          R"({"Command":"ApplyUpdate","Filename":"u.bin","State":"Pending","UpdatableBy":["Uefi"]})"},
         waitForBmc},
        {"the agent's entry done",
         "OnDemand",
         {R"({"Command":"ApplyUpdate","Filename":"a.rpm","State":"Complete","UpdatableBy":["RuntimeAgent"]})",
          R"({"Command":"ApplyUpdate","Filename":"b.bin","State":"Pending","UpdatableBy":["Bmc"]})"},
         waitForBmc},
        // The walk stopped at a failed item of the agent: the failure is
        // named, ahead of what is still pending behind it.
        {"the agent's entries failed",
         "autodeploy",
         {R"({"Command":"ApplyUpdate","Filename":"a.rpm","State":"Exception","UpdatableBy":["RuntimeAgent"]})",
          R"({"Command":"ApplyUpdate","Filename":"c.rpm","State":"Exception","UpdatableBy":["RUX/KIV"]})",
          kNic},
         "The queued update ended with failed items: a.rpm, c.rpm; review the task queue's "
         "results and the component log, then retry with \"kiv -deploy\""},
        {"only the BMC's entry failed",
         "OnDemand",
         {R"({"Command":"ApplyUpdate","Filename":"b.bin","State":"Exception","UpdatableBy":["Bmc"]})",
          kNic},
         kDeployAction},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        merge(kData, QJsonObject{{"Mode", QLatin1String(c.mode)}});
        seed(kQueue, c.queue);
        seed(kRepository, {kNicRepository});
        decide(86);
        const Run r = managed();
        EXPECT_NE(r.out.find("User Action Needed......................: " + c.action),
                  std::string::npos)
            << r.out;
        for (size_t n = 1; n <= c.queue.size(); ++n)
            put(kQueue + "/" + std::to_string(n), "{}");
    }
}

// The reads go to the paths as spelled, expanded; each is made once.
TEST_F(ManagedStatusTest, ReadsTheTwoExpandedCollectionsOnce)
{
    seed(kQueue, {kNic});
    seed(kRepository, {kNicRepository});
    const size_t from = mark();
    expectListing(managed(), "nic_only", QLatin1String(kDeployAction));
    size_t queue = 0, repository = 0;
    for (const Request &request : requestsSince(from, "GET")) {
        queue += request.path == "/redfish/v1/UpdateService/UpdateTaskQueue/?$expand=." ||
                 request.path == "/redfish/v1/UpdateService/UpdateTaskQueue/?%24expand=.";
        repository += request.path == "/redfish/v1/UpdateService/ComponentRepository/?$expand=." ||
                      request.path == "/redfish/v1/UpdateService/ComponentRepository/?%24expand=.";
    }
    EXPECT_EQ(queue, 1u);
    EXPECT_EQ(repository, 1u);
}

// A failed expanded read, or a collection whose count or member list is
// not what a BMC sends, leaves that part empty; the command still lists.
TEST_F(ManagedStatusTest, UnreadableCollectionsLeaveTheirPartEmpty)
{
    seed(kQueue, {kNic});
    seed(kRepository, {kNicRepository});
    const std::string nicLink = R"([{"@odata.id":")" + kQueue + R"(/1"}])";
    const struct {
        const char *name;
        std::function<void()> arrange;
        const char *golden;
    } cases[] = {
        {"a count that is a text",
         [&] {
             collectionBody(kQueue, R"({"Members@odata.count":"1","Members":)" + nicLink + "}");
         },
         "empty"},
        {"a negative count",
         [&] { collectionBody(kQueue, R"({"Members@odata.count":-1,"Members":)" + nicLink + "}"); },
         "empty"},
        {"a fractional count",
         [&] {
             collectionBody(kQueue, R"({"Members@odata.count":1.5,"Members":)" + nicLink + "}");
         },
         "empty"},
        {"members that are no list",
         [&] {
             collectionBody(kQueue, R"({"Members@odata.count":1,"Members":{"@odata.id":")" +
                                        kQueue + R"(/1"}})");
         },
         "empty"},
        {"a repository count that is a text",
         [&] {
             collectionBody(kQueue, R"({"Members@odata.count":1,"Members":)" + nicLink + "}");
             collectionBody(kRepository, R"({"Members@odata.count":"1","Members":[{"@odata.id":")" +
                                             kRepository + R"(/1"}]})");
         },
         "repository_unread"},
        // Last: the scripted failure outlasts the row.
        {"the queue's read fails",
         [&] {
             Json::Value f;
             f["method"] = "GET";
             f["path"] = kQueue + "/";
             f["query"] = "$expand=.";
             f["status"] = 500;
             f["count"] = 100;
             m_bmc.command("https-fail", f);
         },
         "empty"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        decide(88);
        const int at = logMark();
        // Where the queue was read, its pending entry of the agent names
        // the command.
        expectListing(managed(), c.golden,
                      std::string(c.golden) == "empty" ? QString() : QLatin1String(kDeployAction));
        EXPECT_FALSE(logSince(at).contains(QLatin1String(kMissing)));
    }
}

// Off the queued-update path the executor prints the report alone.
TEST_F(ManagedStatusTest, OffTheQueuedPathOnlyTheReport)
{
    seed(kQueue, {kNic});
    seed(kRepository, {kNicRepository});
    for (int decision : {84, 85, 90, 91}) {
        SCOPED_TRACE(decision);
        decide(decision);
        const size_t from = mark();
        const Run r = managed();
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.out, report());
        for (const Request &request : requestsSince(from))
            EXPECT_EQ(request.path.find("expand"), std::string::npos) << request.path;
    }
}

} // namespace
