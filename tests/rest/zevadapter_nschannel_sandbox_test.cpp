// The REST adapter's namespaces and BMC facts on a type-6 BMC over the
// local channel (sim/sandbox --bmc --pci DIR): the legacy URI set on the
// channel's request log, the legacy virtual-media body, the security state
// from the channel status, the task queue skipped, and every branch of the
// failure advice.
#include "zevadapternsfixture.h"

#include "vrsrv/testseams.h"

#include <QFile>

namespace {

using namespace nstest;

const QString kLsmod = QStringLiteral("/usr/lib/kiv-sim/lsmod");

// Each test starts with the driver listed as loaded and ends with the channel faults cleared and
// the list file removed, because both live outside the test's own objects and would otherwise
// reach the next test.
class AdapterNsChannelTest : public AdapterFixture
{
protected:
    AdapterNsChannelTest() : AdapterFixture(Road::Channel) {}

    void SetUp() override
    {
        AdapterFixture::SetUp();
        driverLoaded(true);
    }
    void TearDown() override
    {
        m_bmc.command("clear-faults");
        QFile::remove(kLsmod);
        AdapterFixture::TearDown();
    }
    // What the sandbox's lsmod stub lists.
    void driverLoaded(bool loaded)
    {
        QFile f(kLsmod);
        // A fatal assertion returns only from this helper: the test is marked failed, but its
        // caller runs on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The header line is written in both cases, so "not loaded" is a valid listing without the
        // module, not an empty file.
        f.write("Module                  Size  Used by\n");
        if (loaded)
            f.write("vroxa                  45056  0\n");
    }
    // The advice of a fresh adapter, printed twice over.
    std::string advice(bool redfish)
    {
        // The old adapter goes first, so that advice already given in an earlier case cannot keep
        // this one silent.
        m_adapter.reset();
        CRestAdapter &a = adapter(redfish);
        testing::internal::CaptureStdout();
        // Both calls fall inside one capture. The caller then counts the lines, which shows
        // whether the second call stayed silent.
        a.diagnoseFailure();
        a.diagnoseFailure();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(AdapterNsChannelTest, LegacyUrisOnTheChannelLog)
{
    // Most rows put the name, and the sub name if there is one, under the legacy system URI. Two
    // differ: the sub name QYTaskSettings becomes "tasksettings" in the URI, and updatetaskqueue
    // keeps its Redfish path with the trailing slash.
    const struct {
        const char *name;
        const char *sub;
        const char *uri;
    } cases[] = {
        {"", "", "/rest/v1/systems/1/vrkiv"},
        {"Settings", "", "/rest/v1/systems/1/vrkiv/Settings"},
        {"tasksettings", "", "/rest/v1/systems/1/vrkiv/tasksettings"},
        {"SystemInventory", "", "/rest/v1/systems/1/vrkiv/SystemInventory"},
        {"VrServerSettings", "", "/rest/v1/systems/1/vrserversettings"},
        {"VrServerSettings", "firmwaredriverbaselinesettings",
         "/rest/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings"},
        {"VrServerSettings", "QYTaskSettings", "/rest/v1/systems/1/vrserversettings/tasksettings"},
        {"updatetaskqueue", "", "/redfish/v1/updateService/updatetaskqueue/"},
    };
    CRestAdapter &a = adapter(false);
    ASSERT_TRUE(a.isOxaDetected());
    EXPECT_FALSE(a.isOxaSeven());
    for (const auto &c : cases) {
        put(c.uri, R"({"Id":"x"})");
        // The mark is taken after the resource is stored, so only what the adapter sends from here
        // on is counted.
        size_t from = mark();
        CHIntent read;
        QString etag;
        ASSERT_EQ(a.getNamespace(QLatin1String(c.name), read, etag, QLatin1String(c.sub)), 0)
            << c.uri;
        std::vector<Request> sent = requestsSince(from);
        ASSERT_EQ(sent.size(), 1u) << c.uri;
        EXPECT_EQ(sent[0].method, "GET");
        EXPECT_EQ(sent[0].path, c.uri);
        // The task queue row is checked for reading only.
        if (std::string(c.name) == "updatetaskqueue")
            continue;
        from = mark();
        CHIntent body;
        body.setInt(QStringLiteral("Count"), 2);
        // The etag filled in by the read above is handed on to the write.
        ASSERT_EQ(a.writeNamespace(body, QLatin1String(c.name), QStringLiteral("rawput"), etag,
                                   QLatin1String(c.sub)),
                  0);
        sent = requestsSince(from);
        // One write leads to two requests. The PUT must come first, and only its path and body are
        // checked here.
        ASSERT_EQ(sent.size(), 2u) << c.uri;
        EXPECT_EQ(sent[0].method, "PUT");
        EXPECT_EQ(sent[0].path, c.uri);
        EXPECT_EQ(compact(parse(sent[0].body)), R"({"Count":2})");
    }
}

TEST_F(AdapterNsChannelTest, LegacyVirtualMediaAndTaskQueue)
{
    // The DVD drive is the second device, so taking the first one listed would give VirtualMedia/1
    // and fail the URI check below.
    m_bmc.command("vmedia", parse(R"({"devices":[{"id":"1","media_types":["Floppy"]},)"
                                  R"({"id":"2","media_types":["DVD"]}]})"));
    CRestAdapter &a = adapter(false);
    QString uri, etag;
    ASSERT_EQ(a.findVirtualMediaDevice(uri, QStringLiteral("DVD"), etag), 0);
    EXPECT_EQ(uri, QStringLiteral("/rest/v1/Managers/1/VirtualMedia/2"));
    size_t from = mark();
    ASSERT_EQ(
        a.insertVirtualMedia(QStringLiteral("http://depot/b.iso"), QStringLiteral("DVD"), etag), 0);
    // Only PATCH requests are looked at, so any reads made on the way to the insert do not disturb
    // the count.
    std::vector<Request> patches = requestsSince(from, "PATCH");
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(compact(parse(patches[0].body)),
              R"({"Image":"http://depot/b.iso","Oem":{"Vr":{"BootOnNextServerReset":false}}})");
    EXPECT_TRUE(a.isVirtualMediaInserted(QStringLiteral("DVD")));
    EXPECT_EQ(a.ejectVirtualMedia(QStringLiteral("DVD"), false), 0);
    EXPECT_FALSE(a.isVirtualMediaInserted(QStringLiteral("DVD")));

    CHIntent queue;
    // A member set beforehand shows that the skipped call returns 0 and still leaves the caller's
    // record as it was.
    queue.setString(QStringLiteral("Keep"), QStringLiteral("me"));
    from = mark();
    EXPECT_EQ(a.getTaskQueue(queue, etag), 0);
    EXPECT_TRUE(requestsSince(from).empty());
    EXPECT_EQ(queue.toJson().toStdString(), R"({"Keep":"me"})");
    EXPECT_TRUE(
        logged(QStringLiteral("Skip reading Oxa Task Queue as system is not a Mk10 system")));
}

TEST_F(AdapterNsChannelTest, SecurityStateFromTheChannelStatus)
{
    const struct {
        int state;
        const char *text;
    } cases[] = {{3, "Production"}, {4, "High Security"}, {5, "FIPS"}, {6, "CNSA"}};
    for (const auto &c : cases) {
        facts("{\"generation\":6,\"security_state\":" + std::to_string(c.state) + "}");
        // The adapter and both cached values are dropped after the facts change; a value kept from
        // the case before, such as 3, could otherwise answer for 4.
        m_adapter.reset();
        vrsrv::ResetGenerationCache();
        vrsrv::ResetChannelSecurityState();
        // The preset text differs from each expected answer, so a call that returns 0 without
        // filling it in is noticed.
        QString state = QStringLiteral("None");
        EXPECT_EQ(adapter().getSecurityState(state), 0) << c.state;
        EXPECT_EQ(state.toStdString(), c.text);
        EXPECT_TRUE(logged(QStringLiteral("security state is %1").arg(QLatin1String(c.text))));
    }
    EXPECT_TRUE(logged(QStringLiteral("Fetching the security state for Oxa 5/6..")));

    // The status command refused (access denied: no channel reset to wait
    // for): both lines, 1, the text kept.
    m_bmc.fault(parse(R"({"type":"channel-error","command":2,"code":4294901764,"count":-1})"));
    QString state = QStringLiteral("None");
    EXPECT_EQ(adapter().getSecurityState(state), 1);
    EXPECT_EQ(state, QStringLiteral("None"));
    EXPECT_TRUE(logged(QStringLiteral("Failed to fetch security state for Oxa 5/6.")));
    EXPECT_TRUE(logged(QStringLiteral("Failed to determine oxa security state.")));
}

TEST_F(AdapterNsChannelTest, AdviceByBranchPrintedOnce)
{
    // Kept apart from the table because two cases end in this text: the table's last row and the
    // run without a BMC.
    const std::string communication = "Communication to Oxa failed. If Oxa is configured in any of "
                                      "the higher security modes, then use kiv -set";
    // Each row is set up to reach one branch. The last two Redfish rows differ only in
    // security_state, 4 against 3, and that alone moves the advice from the credentials text to
    // the general one.
    const struct {
        const char *what;
        const char *facts;
        bool driver;
        bool redfish;
        const std::string begins;
    } cases[] = {
        {"firmware 2.29", R"({"generation":4,"firmware_major":2,"firmware_minor":29})", true, true,
         "Current Oxa version is less than v2.30. Upgrade Oxa firmware to v2.30 or higher"},
        {"no driver", R"({"generation":6})", false, true,
         "Oxa Channel Interface Driver is not installed; KIV cannot function with out Oxa Channel "
         "Interface Driver"},
        {"legacy", R"({"generation":6})", true, false,
         "Unable to read Oxa version details. Ensure that Oxa version is v2.30 or higher"},
        {"higher mode", R"({"generation":6,"security_state":4})", true, true,
         "Oxa is in a higher security mode. KIV needs credentials to communicate with Oxa."},
        {"the rest", R"({"generation":6,"security_state":3})", true, true, communication},
    };
    for (const auto &c : cases) {
        facts(c.facts);
        // The new facts count only once the cached generation and security state are forgotten.
        vrsrv::ResetGenerationCache();
        vrsrv::ResetChannelSecurityState();
        driverLoaded(c.driver);
        const std::string out = advice(c.redfish);
        // A search allowed to match only at position 0 is a prefix test: the advice must begin
        // with the text and may go on after it.
        EXPECT_EQ(out.rfind(c.begins, 0), 0u) << c.what << ": " << out;
        // One newline after two calls means one line of advice, printed once.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.what << ": " << out;
    }
    // The higher mode's advice is also in the audit trail.
    EXPECT_TRUE(logged(QStringLiteral("Oxa is in a higher security mode.")));

    // No BMC found: the session exists, the type is unknown.
    pciTree("");
    // The generation found by the last row must be forgotten too, or the emptied PCI tree would
    // not be noticed.
    vrsrv::ResetGenerationCache();
    const std::string out = advice(true);
    EXPECT_EQ(out.rfind(communication, 0), 0u) << out;
    EXPECT_FALSE(adapter().isOxaDetected());
}

} // namespace
