// The namespace cache on a legacy (type 6) BMC over the local channel
// (sim/sandbox --bmc --pci DIR): the legacy URIs on the channel's request
// log for reads and member writes, no task queue, the legacy settings
// initial values, the legacy branch of the failure advice, and kiv-rest
// --legacy running a script over one cache.
#include "zevadapternsfixture.h"

#include "rest/zevinterface.h"

#include <algorithm>
#include <functional>

namespace {

using namespace nstest;
using resttest::kValidProductNamespace;
using resttest::kValidSettingsNamespace;
using resttest::thrown;

// Written in the exact spelling the emulator logs: count() compares paths with ==, so another case
// or a trailing slash would count as zero.
const char kProduct[] = "/rest/v1/systems/1/vrkiv";
const char kSettingsPath[] = "/rest/v1/systems/1/vrkiv/Settings";
const char kInventoryPath[] = "/rest/v1/systems/1/vrkiv/SystemInventory";
// Lies under /redfish/v1 although the rest of this suite is legacy. A task is planted here only to
// show that a legacy server's queue is left alone.
const char kQueuePath[] = "/redfish/v1/UpdateService/UpdateTaskQueue";
// A BMC that answers 5xx is not asked for its version: the advice says
// the REST service failed, with its code.
const char kFailedServiceAdvice[] = "The BMC's REST service did not answer (HTTP 500)";
const QString kSettings = QStringLiteral("Settings");

// Each test gets a type-6 BMC with seeded namespaces, and one interface that is built on first
// use. Faults or records can therefore be planted before the cache makes its first request.
class LegacyCacheTest : public AdapterFixture
{
protected:
    LegacyCacheTest() : AdapterFixture(Road::Channel) {}

    void SetUp() override
    {
        AdapterFixture::SetUp();
        // A fatal failure inside the base SetUp() only leaves that function. Without this check
        // the legacy setup would go on with a half-built fixture.
        if (HasFatalFailure())
            return;
        // The macro turns a fatal failure inside the helper into a return from here, so no
        // namespace is seeded on a BMC that did not come up.
        ASSERT_NO_FATAL_FAILURE(legacyChannelBmc());
        seedNamespaces(kProduct);
    }
    void TearDown() override
    {
        // The interface was built on the adapter's address, so it goes first, before the base
        // fixture takes down what it points to.
        m_rest.reset();
        // Drops planted answers that the test's requests did not use up.
        m_bmc.command("clear-faults");
        AdapterFixture::TearDown();
    }

    CRestInterface &rest()
    {
        // Builds only when there is none. After m_rest.reset() the next call therefore starts with
        // an empty cache, while a second call in one test returns the filled one.
        if (!m_rest)
            m_rest = std::make_unique<CRestInterface>(&adapter(false), false, false);
        return *m_rest;
    }
    size_t count(size_t from, const std::string &method, const std::string &path)
    {
        // Counts requests for exactly this path; those for child resources or other spellings are
        // left out.
        size_t n = 0;
        for (const Request &r : requestsSince(from, method))
            n += r.path == path;
        return n;
    }

    std::unique_ptr<CRestInterface> m_rest;
};

TEST_F(LegacyCacheTest, ReadsAndWritesOnTheLegacyUris)
{
    CRestInterface &r = rest();
    ASSERT_TRUE(adapter(false).isOxaDetected());
    ASSERT_FALSE(adapter(false).isRedfish());
    QString etag;
    // The first typed read fetches the whole Settings record and the second is answered from it,
    // hence one GET for two reads.
    size_t from = mark();
    EXPECT_EQ(r.readString(kSettings, QStringLiteral("RequestStatus"), etag),
              QStringLiteral("Idle"));
    EXPECT_EQ(r.readLongLong(kSettings, QStringLiteral("Retries"), etag), 3);
    EXPECT_EQ(count(from, "GET", kSettingsPath), 1u);
    EXPECT_EQ(requestsSince(from).size(), 1u) << "nothing under /redfish/v1";
    // With the record dropped, the next read has to fetch again, which shows that the single GET
    // above came from caching.
    r.invalidateNamespace(kSettings);
    from = mark();
    EXPECT_FALSE(r.readBool(kSettings, QStringLiteral("RebootAllowed"), etag));
    EXPECT_EQ(count(from, "GET", kSettingsPath), 1u);

    // Compare-then-send on the channel: unchanged sends nothing, a change
    // one PATCH of the member.
    const struct {
        const char *what;
        std::function<int()> write;
        size_t patches;
    } cases[] = {
        {"unchanged text",
         [&] { return r.writeString(kSettings, QStringLiteral("RequestStatus"), "Idle", etag); },
         0},
        {"unchanged integer",
         [&] { return r.writeLongLong(kSettings, QStringLiteral("Retries"), 3, etag); }, 0},
        {"false to an absent member",
         [&] { return r.writeBool(kSettings, QStringLiteral("AbsentFlag"), false, etag); }, 0},
        {"changed text",
         [&] { return r.writeString(kSettings, QStringLiteral("RequestStatus"), "Pending", etag); },
         1},
    };
    // The cases share one cache and run in order. The changed text comes last because it replaces
    // the "Idle" that the first case compares against.
    for (const auto &c : cases) {
        from = mark();
        EXPECT_EQ(c.write(), 0) << c.what;
        EXPECT_EQ(count(from, "PATCH", kSettingsPath), c.patches) << c.what;
    }
    EXPECT_EQ(resource(kSettingsPath)["RequestStatus"].asString(), "Pending");

    // Refused three times: 18, the cached value back, and the same write
    // again is sent.
    fail("PATCH", kSettingsPath, 500, "{}", 3);
    // This one write has to use up all three planted answers, since the repeat below is expected
    // to succeed.
    EXPECT_EQ(r.writeString(kSettings, QStringLiteral("RequestStatus"), "Done", etag), 18);
    // Were "Done" left in the cache, the repeated write would compare equal, send nothing and
    // still return 0, and the BMC would never get the value.
    EXPECT_EQ(r.readString(kSettings, QStringLiteral("RequestStatus"), etag),
              QStringLiteral("Pending"));
    from = mark();
    EXPECT_EQ(r.writeString(kSettings, QStringLiteral("RequestStatus"), "Done", etag), 0);
    EXPECT_EQ(count(from, "PATCH", kSettingsPath), 1u);

    // The inventory's member write is a PUT of the whole record.
    put(kInventoryPath, R"({"NodeStatus":"ok"})");
    from = mark();
    EXPECT_EQ(
        r.writeString(QStringLiteral("SystemInventory"), QStringLiteral("NodeStatus"), "bad", etag),
        0);
    EXPECT_EQ(count(from, "PATCH", kInventoryPath), 0u);
    EXPECT_EQ(count(from, "PUT", kInventoryPath), 1u);
    EXPECT_EQ(resource(kInventoryPath)["NodeStatus"].asString(), "bad");

    // The legacy name has no suffix; a type-7 BMC gives KIVSettings_Mk10.json instead.
    EXPECT_EQ(r.settingsInitialValuesFile(), QStringLiteral("../schemas/KIVSettings.json"));
}

TEST_F(LegacyCacheTest, NoTaskQueueOnALegacyServer)
{
    // A real pending task on the emulator makes sure the empty result comes from not asking, not
    // from an empty queue.
    put(std::string(kQueuePath) + "/1", R"({"State":"Pending"})");
    CRestInterface &r = rest();
    QString etag;
    const size_t from = mark();
    // The record was never filled, so every one of these names throws the same text with its own
    // name in it, even "Members" and "Name", which are not numbers.
    for (const char *member : {"Members@odata.count", "Members", "Name"})
        EXPECT_EQ(thrown([&] {
                      r.readLongLong(QStringLiteral("updatetaskqueue"), QLatin1String(member),
                                     etag);
                  }),
                  "Type mismatch when reading field " + std::string(member) + " from Oxa");
    // Even a forced refresh reports success: a server without a task queue is not an error. The
    // mark was taken before the reads, so the next check covers them too.
    EXPECT_EQ(r.refreshNamespace(QStringLiteral("updatetaskqueue"), etag, true), 0);
    EXPECT_TRUE(requestsSince(from).empty());
    EXPECT_TRUE(r.copyNamespaceRecord(QStringLiteral("updatetaskqueue")).memberNames().isEmpty());
}

TEST_F(LegacyCacheTest, FailedServiceAdviceOnceAndNoneForMissing)
{
    const struct {
        const char *name;
        const char *path;
        const char *json;
        int status;
        int code;
        bool advice;
    } cases[] = {
        // The settings reader gives 1 for any failure, the inventory the
        // call path's code.
        {"Settings", kSettingsPath, kValidSettingsNamespace, 500, 1, true},
        {"SystemInventory", kInventoryPath, "{}", 500, 18, true},
        {"VRKIV", kProduct, kValidProductNamespace, 404, 72, false},
    };
    for (const auto &c : cases) {
        // The interface goes before the adapter it points to. Each case then starts with an empty
        // cache and has given no advice yet.
        m_rest.reset();
        m_adapter.reset();
        put(c.path, c.json);
        CRestInterface &r = rest();
        QString etag;
        // One good read comes first, so that the failures below hit a namespace already marked as
        // read.
        ASSERT_EQ(r.refreshNamespace(QLatin1String(c.name), etag, false), 0) << c.name;
        // Starts at -1, a value no case expects, so a code that was not assigned cannot pass.
        int codes[2] = {-1, -1};
        testing::internal::CaptureStdout();
        for (int &code : codes) {
            // Planted anew for each of the two refreshes, with enough answers for three attempts.
            fail("GET", c.path, c.status, "{}", 3);
            code = r.refreshNamespace(QLatin1String(c.name), etag, true);
        }
        const std::string out = testing::internal::GetCapturedStdout();
        for (int code : codes)
            EXPECT_EQ(code, c.code) << c.name;
        if (c.advice) {
            // rfind() with position 0 matches only at the start, so the advice has to be the first
            // thing printed.
            EXPECT_EQ(out.rfind(kFailedServiceAdvice, 0), 0u) << c.name << ": " << out;
            // Two failures but a single newline: the second failure adds no further advice.
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.name << ": " << out;
        } else {
            EXPECT_EQ(out, "") << c.name;
        }
        // Read before the failures: still read.
        const size_t from = mark();
        // A failed forced refresh does not take away the read mark, so an unforced one returns 0
        // without a request.
        EXPECT_EQ(r.refreshNamespace(QLatin1String(c.name), etag, false), 0) << c.name;
        EXPECT_TRUE(requestsSince(from).empty()) << c.name;
    }
}

TEST_F(LegacyCacheTest, DriverScriptOverOneCache)
{
    resttest::writeChildSettings(100);
    const size_t from = mark();
    // The password goes through the environment and not the argument list. The script lines are
    // then sent to the running child one by one.
    resttest::Child driver({resttest::restDriver(), "--user", kUser, "--legacy", "-"},
                           {{"KIV_REST_PASSWORD", kPassword}});
    for (const char *line : {"read Settings RequestStatus string", "read Settings Retries long",
                             "write Settings Retries long 3",
                             "read updatetaskqueue Members@odata.count long", "copy Settings"})
        driver.send(line);
    // The thrown read is the one failure of the script.
    EXPECT_EQ(driver.finish(), 1) << driver.output();
    const std::string out = driver.output();
    EXPECT_NE(out.find("value: Idle\n"), std::string::npos) << out;
    EXPECT_NE(out.find("value: 3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("exception: Type mismatch when reading field Members@odata.count from Oxa"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("record: {"), std::string::npos) << out;
    // Two reads, a write and a copy of Settings cost one GET, so the script's commands share one
    // cache.
    EXPECT_EQ(count(from, "GET", kSettingsPath), 1u);
    // Writing 3 over a stored 3 is no change and sends nothing.
    EXPECT_TRUE(requestsSince(from, "PATCH").empty());
    EXPECT_EQ(count(from, "GET", std::string(kQueuePath)), 0u);
}

} // namespace
