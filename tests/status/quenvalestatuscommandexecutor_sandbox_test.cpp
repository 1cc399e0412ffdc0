// The managed status executor over the real state interface against the
// emulator inside sim/sandbox: the BMC's update task queue and component
// repository seeded as resources and read expanded, the console compared
// with the report followed by the golden listing of tests/status/data/.
#include "reporttestsupport.h"

#include "quenvalestatuscommandexecutor.h"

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
    // The report as it prints on its own, then the listing of the golden.
    void expectListing(const Run &r, const char *golden)
    {
        EXPECT_EQ(r.result, 0);
        const std::string expected =
            report() + dataFile(QStringLiteral("managed/%1.txt").arg(golden)).toStdString();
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
};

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
     {"Component name is reset.bin", kMissing}},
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
     {kMissing}},
    // A repository entry nobody queued is only named; a queued file the
    // repository lacks is logged and shows empty values.
    {"not_queued_and_missing",
     {R"({"Command":"ApplyUpdate","Filename":"a.rpm","State":"Pending",)"
      R"("UpdatableBy":["RuntimeAgent"],"Name":"Driver A"})"},
     {R"({"Filename":"other.rpm","Version":"7","Criticality":"Critical","Activates":"AfterReboot"})"},
     "not_queued_and_missing",
     {"Component name is other.rpm", kMissing},
     {}},
    // The later entry of a file name fills both of its blocks.
    {"queued_twice",
     {R"({"Command":"ApplyUpdate","Filename":"x.rpm","State":"Pending",)"
      R"("UpdatableBy":["RuntimeAgent"],"Name":"X one"})",
      R"({"Command":"ApplyUpdate","Filename":"x.rpm","State":"Complete",)"
      R"("UpdatableBy":["RuntimeAgent"],"Name":"X two"})"},
     {R"({"Filename":"x.rpm","Version":"9.9","Criticality":"Critical","Activates":"AfterReboot"})"},
     "queued_twice",
     {},
     {kMissing}},
    {"empty_queue", {}, {kNicRepository}, "empty", {}, {"Number of entries in the task queue"}},
    // Bad entries of the BMC (no file name, a text for the list) are
    // counted and read as empty.
    {"without_filename",
     {R"({"Command":"ApplyUpdate","State":"Pending","UpdatableBy":["RuntimeAgent"],"Name":"?"})",
      R"({"Command":"ApplyUpdate","Filename":7,"State":"Pending","UpdatableBy":["Uefi"]})", kNic},
     {kNicRepository},
     "without_filename",
     {kMissing},
     {}},
    // The form the walk reads: the entry names its repository component;
    // the repository gives the file name and the version.
    {"component_reference",
     {R"({"Command":"ApplyUpdate","State":"Pending","UpdatableBy":["RuntimeAgent"],)"
      R"("Name":"Driver","Component":"/redfish/v1/UpdateService/ComponentRepository/2"})"},
     {kNicRepository, R"({"Filename":"qdrv-1.0.0.rpm","Version":"1.0.0","Criticality":"Critical",)"
                      R"("Activates":"AfterReboot"})"},
     "component_reference",
     {},
     {kMissing}},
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
    expectListing(r, c.golden);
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

// The reads go to the paths as spelled, expanded; each is made once.
TEST_F(ManagedStatusTest, ReadsTheTwoExpandedCollectionsOnce)
{
    seed(kQueue, {kNic});
    seed(kRepository, {kNicRepository});
    const size_t from = mark();
    expectListing(managed(), "nic_only");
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
        expectListing(managed(), c.golden);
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
