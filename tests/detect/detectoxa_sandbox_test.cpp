// The BMC detection end to end inside sim/sandbox --bmc-https-ca --pci DIR:
// the PCI tree the sandbox mounted over /sys/bus/pci/devices (rewritten per
// case with the fixture builder), the emulator's channel nodes and its
// HTTPS road as the virtual NIC (VRN_VNIC_SERVICE_IP/PORT). The emulator's
// request logs show which roads were taken.
#include "bmccontrol.h"
#include "detectlog.h"
#include "testsupport.h"

#include "vrsrv/channelsecurity.h"
#include "vrsrv/config.h"
#include "vrsrv/detectoxa.h"
#include "vrsrv/oxastatus.h"
#include "vrsrv/platform.h"
#include "vrsrv/returncodes.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using detecttest::hasLine;
using detecttest::joined;
using detecttest::utilLines;

// Runs UTIL::DetectOXA from start to end and checks its return code, type, security state, log
// lines and the requests it caused. A test first shapes the surroundings: tree() rewrites the PCI
// functions, facts() and serviceRoot() set what the emulated BMC answers. It then calls detect(),
// which gathers the results in a Detection. The library keeps a generation cache and a channel
// security state for the whole process, so SetUp and TearDown reset both; without that, one test's
// detection could decide the next one's result.
const char kPciDevices[] = "/sys/bus/pci/devices";
const char kHostAppId[] = "0f5e2d8c-3b7a-4c19-a6e4-9d21b0c7f358";
const char kRoot[] = "/redfish/v1";

// The text goes between single quotes for the shell and nothing inside is escaped, so it must not
// contain a single quote itself.
std::string quoted(const std::string &text)
{
    return "'" + text + "'";
}

// The library's pauses (a channel close waits a second) cut short; the
// clock stays real.
class QuickPlatform : public vrsrv::Platform
{
public:
    // The cap is applied before the change to microseconds: a pause of 1000 ms becomes 20 * 1000 =
    // 20000 us, while one of 5 ms stays 5000 us.
    void SleepMs(uint32_t ms) override { ::usleep(std::min<uint32_t>(ms, 20) * 1000); }
};

// What one detect() call left behind. The type and security state are in-out arguments of the
// detection, so they show either its answer or the value the test put in.
struct Detection {
    int32_t rc = 0;
    int32_t type = 0;
    uint32_t securityState = 0;
    std::vector<std::string> lines;
    Json::Value channelRequests; // since the call began
    // Each entry is the method, a blank and the target, as in "GET /redfish/v1", limited to
    // requests logged since the call began.
    std::vector<std::string> httpsTargets;
    std::string log;
};

class DetectOXATest : public ::testing::Test
{
protected:
    // The emulator is reset and idle before the library's process-wide state is cleared, so a
    // detection starts with nothing left over on either side.
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so outside the sandbox no test
        // gets as far as rewriting /sys/bus/pci/devices.
        ASSERT_TRUE(bmctest::BmcControl::available())
            << "run inside sim/sandbox --bmc-https-ca --pci DIR";
        m_bmc.reset();
        m_bmc.command("https-reset");
        ASSERT_TRUE(m_bmc.waitIdle());
        vrsrv::ResetGenerationCache();
        vrsrv::ResetChannelSecurityState();
        vrsrv::Config config;
        // Short limits keep the tests of failing roads quick: a refused or silent peer costs about
        // a second here, not the library's normal waiting time.
        config.vnicProbeTimeoutMs = 1000;
        config.vnicProbeRetryPauseMs = 10;
        config.channelDefaultTimeoutMs = 3000;
        config.channelExchangeTimeoutMs = 3000;
        config.channelDeviceReadTimeoutMs = 1000;
        m_seams.setConfig(config);
        m_seams.setClock(&m_platform);
    }
    void TearDown() override
    {
        // The clock is a member of this fixture, so the library must let go of it before the
        // fixture is destroyed.
        m_seams.setClock(nullptr);
        m_seams.setConfig(vrsrv::Config());
        vrsrv::ResetGenerationCache();
        vrsrv::ResetChannelSecurityState();
    }

    // The sandbox's PCI tree, rewritten: options, then functions.
    void tree(const std::vector<std::string> &options, const std::vector<std::string> &functions)
    {
        std::string command = quoted(PCI_TREE_SCRIPT) + " --clean";
        for (const std::string &o : options)
            command += " " + quoted(o);
        command += " " + quoted(kPciDevices);
        for (const std::string &f : functions)
            command += " " + quoted(f);
        // ASSERT_EQ leaves only this helper: the failure is recorded, but the calling test goes on
        // with whatever tree is there.
        ASSERT_EQ(vrsrvtest::run(command), 0) << command;
    }

    // Both roads draw on these facts: the channel reports the generation and the security state,
    // and the emulator's own service root builds its PRODGEN from the same generation.
    void facts(int generation, int securityState)
    {
        Json::Value f;
        f["generation"] = generation;
        f["security_state"] = securityState;
        m_bmc.command("facts", f);
    }

    // The next GET of the service root answers with this body.
    void serviceRoot(const std::string &body, int status = 200)
    {
        Json::Value f;
        f["method"] = "GET";
        f["path"] = kRoot;
        f["status"] = status;
        f["body"] = body;
        // Despite the command's name the answer need not be a failure: the table of service root
        // bodies uses it with status 200 as well.
        m_bmc.command("https-fail", f);
    }

    // Returns the whole log and not just the latest requests, which is why detect() takes its
    // length before the call and cuts that many entries off afterwards.
    std::vector<std::string> httpsTargets()
    {
        std::vector<std::string> targets;
        const Json::Value answer = m_bmc.command("https-requests");
        for (const Json::Value &r : answer["requests"])
            targets.push_back(r["method"].asString() + " " + r["target"].asString());
        return targets;
    }

    // Takes a position in both request logs, runs the detection under a log capture, and then
    // reads what was added. The positions must be taken before the call, or its own requests would
    // count as old ones. The two start values let a test tell an output that was written from one
    // left alone.
    Detection detect(const char *id = kHostAppId, int32_t typeBefore = 0,
                     uint32_t securityBefore = 0)
    {
        Detection d;
        d.type = typeBefore;
        d.securityState = securityBefore;
        const size_t httpsBefore = httpsTargets().size();
        const uint64_t mark = m_bmc.requestMark();
        {
            // The capture lives in its own block, so it covers the detection and none of the
            // emulator queries that follow; its text has to be copied out before the block ends.
            vrsrvtest::DebugLogCapture capture("I");
            d.rc = UTIL::DetectOXA(vrsrv::String(id), d.type, d.securityState);
            d.log = capture.text();
        }
        d.lines = utilLines(d.log);
        d.channelRequests = m_bmc.requests(mark);
        const std::vector<std::string> all = httpsTargets();
        // Keeps the entries after the old length: with 1 before and 2 now, the second one remains.
        // The min() guards against a log that became shorter, where the start would otherwise lie
        // past the end; the result is then empty.
        d.httpsTargets.assign(all.begin() + long(std::min(httpsBefore, all.size())), all.end());
        EXPECT_TRUE(m_bmc.waitIdle());
        return d;
    }

    // The channel commands of the requests, in order.
    static std::vector<int> commands(const Json::Value &requests)
    {
        std::vector<int> out;
        // Requests without a "command" member are passed over, so this list can be shorter than
        // the request list it is made from.
        for (const Json::Value &r : requests)
            if (r.isMember("command"))
                out.push_back(r["command"].asInt());
        return out;
    }

    bmctest::BmcControl m_bmc;
    // Declared before m_seams, which was given its address: members are destroyed in reverse
    // order, so the platform outlives the seams.
    QuickPlatform m_platform;
    vrsrvtest::ScopedSeams m_seams;
};

// The one channel command a detection may send. The second-list test rejects any other, and the
// failure test makes this one go wrong.
const int kStatusCommand = 0x0002;

// Has to stay the first test of the suite: the others replace the mounted tree through tree(), and
// gtest runs tests in the order they are written unless told to shuffle.
TEST_F(DetectOXATest, TheSandboxMountedTheGivenTree)
{
    // The tree the sandbox copied from --pci: foreign functions only.
    const std::string listing = [] {
        std::string out;
        vrsrvtest::TempDir dir;
        // The listing takes the way over a file because run() hands back a status, not output. ls
        // sorts by name, which makes the comparison below independent of directory order.
        vrsrvtest::run("ls " + quoted(kPciDevices) + " > " + quoted(dir.file("ls")));
        return vrsrvtest::readFile(dir.file("ls"));
    }();
    EXPECT_EQ(listing, "0000:00:00.0\n0000:00:01.0\n0000:00:02.0\n");
    EXPECT_EQ(vrsrvtest::readFile(std::string(kPciDevices) + "/0000:00:01.0/vendor"), "0x8086\n");
}

TEST_F(DetectOXATest, FirstListFunctionIsType7WithoutAskingTheBmc)
{
    tree({"--foreign", "4"}, {"0000:00:1f.0=vnic"});
    // Starting from 42 shows that both outputs are really written: the type becomes 7 and the
    // security state is set back to 0, although no BMC was asked for it.
    const Detection d = detect(kHostAppId, 42, 42);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.type, 7);
    EXPECT_EQ(d.securityState, 0u);
    EXPECT_EQ(d.channelRequests.size(), 0u) << d.channelRequests.toStyledString();
    EXPECT_TRUE(d.httpsTargets.empty());
    EXPECT_EQ(joined(d.lines), "DetectOXA I Start\n"
                               "DetectOXA I PCI Device 0000:00:1f.0, Detected Oxa type is 7\n"
                               "DetectOXA I End\n");
}

// A function of the second list yields the provisional type 100, and the channel is then asked for
// the real generation. Generation 5 with state 2 gives type 5 and state 2; generation 4 with state
// 1 gives type 4 but state 3; generation 9 leaves the type at 100.
TEST_F(DetectOXATest, SecondListFunctionReadsGenerationAndSecurityState)
{
    const struct {
        int generation;
        int securityState;
        int32_t type;
    } cases[] = {
        {5, 2, 5},
        {6, 1, 6},
        {4, 1, 4},   // up to generation 4 the state is 3 whatever the BMC says
        {9, 2, 100}, // above 7: the type stays 100, still a success
    };
    tree({"--foreign", "2"}, {"0000:3b:00.0=channel"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.generation);
        // A generation remembered from the row before would hide the new facts.
        vrsrv::ResetGenerationCache();
        facts(c.generation, c.securityState);
        const Detection d = detect();
        EXPECT_EQ(d.rc, 0) << joined(d.lines);
        EXPECT_EQ(d.type, c.type);
        EXPECT_EQ(d.securityState, c.generation <= 4 ? 3u : uint32_t(c.securityState));
        // Status commands only: no key agreement or login for the security state.
        const std::vector<int> sent = commands(d.channelRequests);
        // Needed beside the next check, since all_of is true for an empty list and would pass if
        // nothing had been sent.
        EXPECT_FALSE(sent.empty());
        EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](int command) {
            return command == kStatusCommand;
        })) << d.channelRequests.toStyledString();
        EXPECT_TRUE(d.httpsTargets.empty());
        // The 100 in this message is the type the PCI scan gave, before the channel's answer
        // replaces it.
        EXPECT_TRUE(hasLine(
            d.lines, "DetectOXA W Detecting Oxa generation using QLIF call for Oxa type 100"));
        EXPECT_TRUE(hasLine(d.lines, "DetectOXAUsingQLIF I End"));
    }
    // Channel security stays off for the process after the detection.
    EXPECT_TRUE(BlifIsSecurityDisabled());
}

// When the channel cannot tell the generation, the provisional 100 stays in the output although
// the call returns -1. Callers therefore have to look at the return code before the type.
TEST_F(DetectOXATest, FailingStatusCommandGivesType100AndMinusOne)
{
    tree({}, {"0000:3b:00.0=channel2"});
    Json::Value f;
    f["type"] = "channel-error";
    f["command"] = kStatusCommand;
    f["count"] = -1;
    m_bmc.fault(f);
    const Detection d = detect();
    EXPECT_EQ(d.rc, -1);
    EXPECT_EQ(d.type, 100);
    EXPECT_EQ(d.securityState, 0u);
    EXPECT_TRUE(
        hasLine(d.lines, "DetectOXAUsingQLIF E GetGeneration failed - unable to get Oxa type"))
        << joined(d.lines);
    EXPECT_TRUE(hasLine(d.lines, "DetectOXA E DetectOXAUsingQLIF failed, error: -1"));
    // The closing line belongs to a detection that succeeded, so a failed one must not log it.
    EXPECT_FALSE(hasLine(d.lines, "DetectOXA I End"));
}

TEST_F(DetectOXATest, NoPciMatchAsksTheServiceRoot)
{
    // The first number in PRODGEN decides: "Oxa 7, was 9" gives 7. Above 7 the result is 101, not
    // the channel's 100, and a number too long for an integer also ends at 101 instead of wrapping
    // round. A missing or mistyped member gives -16, a body that does not parse -3, and a status
    // other than 200 gives -12.
    const struct {
        const char *what;
        int generation;   // the emulator's PRODGEN is "Oxa<generation>"
        std::string body; // else this body
        int status;
        int32_t rc;
        int32_t type;
        const char *line;
    } cases[] = {
        {"generation 7", 7, "", 200, 0, 7, "DetectOXAUsingVNIC I End"},
        {"generation 12", 12, "", 200, 0, 101, "DetectOXAUsingVNIC I End"},
        {"generation 0", 0, "", 200, 0, 0, "DetectOXAUsingVNIC I End"},
        {"first number counts", 0, R"({"Oem":{"Vrn":{"Moniker":{"PRODGEN":"Oxa 7, was 9"}}}})", 200,
         0, 7, "DetectOXAUsingVNIC I End"},
        {"a huge number", 0,
         R"({"Oem":{"Vrn":{"Moniker":{"PRODGEN":"Oxa99999999999999999999999"}}}})", 200, 0, 101,
         "DetectOXAUsingVNIC I End"},
        {"no digits", 0, R"({"Oem":{"Vrn":{"Moniker":{"PRODGEN":"OxaNext"}}}})", 200, -16, 0,
         "DetectOXAUsingVNIC E \"Invalid PRODGEN\" in the response."},
        {"PRODGEN a number", 0, R"({"Oem":{"Vrn":{"Moniker":{"PRODGEN":7}}}})", 200, -16, 0,
         "DetectOXAUsingVNIC E \"PRODGEN\" not found in the response."},
        {"no Oem", 0, R"({"Id":"RootService"})", 200, -16, 0,
         "DetectOXAUsingVNIC E \"Oem\" not found in the response."},
        {"Vrn not an object", 0, R"({"Oem":{"Vrn":"x"}})", 200, -16, 0,
         "DetectOXAUsingVNIC E \"Vrn\" not found in the response."},
        {"no Moniker", 0, R"({"Oem":{"Vrn":{}}})", 200, -16, 0,
         "DetectOXAUsingVNIC E \"Moniker\" not found in the response."},
        {"root an array", 0, R"([1,2])", 200, -16, 0,
         "DetectOXAUsingVNIC E \"Oem\" not found in the response."},
        {"not JSON", 0, "{\"Oem\":", 200, -3, 0,
         "DetectOXAUsingVNIC E GetJSON failed, Invalid JSON"},
        {"status 202", 0, "{}", 202, -12, 0,
         "DetectOXAUsingVNIC E Get /redfish/v1 returned HTTP status 202"},
        {"status 500", 0, "{}", 500, -12, 0,
         "DetectOXAUsingVNIC E UTIL::DetectOXAUsingVNIC : ERROR: Get /redfish/v1 failed: HTTP "
         "server returned error status. (-12)"},
    };
    // Functions with only some of the ids, and foreign ones: no PCI type.
    tree({"--foreign", "3"}, {"0000:00:1f.0=VendorA:DeviceA:VendorB:ForeignDevice",
                              "0000:00:1f.1=VendorA:DeviceA:SubsystemChannelA:SubsystemVnic"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The reset comes before the row's facts and prepared answer, so it cannot undo them.
        m_bmc.command("https-reset");
        facts(c.generation, 2);
        // With an empty body nothing is prepared, and the emulator answers with its own service
        // root for the row's generation.
        if (!c.body.empty())
            serviceRoot(c.body, c.status);
        const Detection d = detect();
        EXPECT_EQ(d.rc, c.rc);
        EXPECT_EQ(d.type, c.type);
        // The emulator's state is 2 in these rows, so a 0 here also shows that the channel was not
        // asked.
        EXPECT_EQ(d.securityState, 0u);
        EXPECT_TRUE(hasLine(d.lines, c.line)) << joined(d.lines);
        // Error 0 means that the scan itself worked and found no match; a directory that cannot be
        // opened gives -1 in the same message.
        EXPECT_TRUE(hasLine(
            d.lines, "DetectOXA W Failed to identify Oxa type using DetectOXAUsingPCID, error: 0 - "
                     "fallback to DetectOXAUsingVNIC"));
        if (c.rc != 0)
            EXPECT_TRUE(hasLine(d.lines, "DetectOXA E DetectOXAUsingVNIC failed, error: " +
                                             std::to_string(c.rc)));
        // Exactly one GET, for the error statuses too: an answer that arrived is not asked for
        // again.
        EXPECT_EQ(d.httpsTargets, std::vector<std::string>{"GET /redfish/v1"});
        EXPECT_EQ(d.channelRequests.size(), 0u) << d.channelRequests.toStyledString();
    }
}

// A service root answer of 5 is not final, unlike the 0, 7 and 12 of the table above: the channel
// is asked as well, and from there comes the security state 2.
TEST_F(DetectOXATest, ServiceRootGeneration5GoesOnToTheChannel)
{
    tree({}, {});
    facts(5, 2);
    const Detection d = detect();
    EXPECT_EQ(d.rc, 0) << joined(d.lines);
    EXPECT_EQ(d.type, 5);
    EXPECT_EQ(d.securityState, 2u);
    EXPECT_EQ(d.httpsTargets, std::vector<std::string>{"GET /redfish/v1"});
    EXPECT_FALSE(commands(d.channelRequests).empty());
    EXPECT_TRUE(
        hasLine(d.lines, "DetectOXA W Detecting Oxa generation using QLIF call for Oxa type 5"));
}

TEST_F(DetectOXATest, WrongIdLengthFailsBeforeAnything)
{
    // The tree holds a function that would give type 7, so the unchanged 9 below proves that the
    // scan did not run.
    tree({}, {"0000:00:1f.0=vnic"});
    const std::string id36(kHostAppId);
    // The id must have exactly 36 characters; 35, 37 and 0 are tried.
    for (const std::string &id : {id36.substr(0, 35), id36 + "0", std::string()}) {
        SCOPED_TRACE(id);
        const Detection d = detect(id.c_str(), 9, 9);
        EXPECT_EQ(d.rc, -2);
        EXPECT_EQ(d.type, 9);
        EXPECT_EQ(d.securityState, 9u);
        EXPECT_EQ(joined(d.lines), "DetectOXA I Start\nDetectOXA E InvalidParameter\n");
        EXPECT_EQ(d.channelRequests.size(), 0u);
        EXPECT_TRUE(d.httpsTargets.empty());
    }
}

TEST_F(DetectOXATest, UnreadablePciDirectoryFallsBackToTheVirtualNic)
{
    // Were this function still visible the scan would give 100, so the 7 at the end can only come
    // from the service root.
    tree({}, {"0000:00:1f.0=channel"});
    // A tmpfs over the parent hides "devices" altogether.
    ASSERT_EQ(
        ::mount("hide", "/sys/bus/pci", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755"), 0);
    facts(7, 2);
    const Detection d = detect();
    // Uncovers the tree again straight after the detection, because later tests rewrite it under
    // the same path.
    EXPECT_EQ(::umount("/sys/bus/pci"), 0);
    EXPECT_EQ(d.rc, 0) << joined(d.lines);
    EXPECT_EQ(d.type, 7);
    EXPECT_TRUE(hasLine(d.lines, "DetectOXA E PCI Device directory /sys/bus/pci/devices/ cannot be "
                                 "opened, return Oxa type is 0"))
        << joined(d.lines);
    EXPECT_TRUE(hasLine(d.lines, "DetectOXA E DetectOXAUsingPCID failed, error: -1"));
    EXPECT_TRUE(hasLine(
        d.lines, "DetectOXA W Failed to identify Oxa type using DetectOXAUsingPCID, error: -1 - "
                 "fallback to DetectOXAUsingVNIC"));
    EXPECT_EQ(d.httpsTargets, std::vector<std::string>{"GET /redfish/v1"});
}

TEST_F(DetectOXATest, UnreachableVirtualNicReturnsTheReadinessCode)
{
    tree({"--foreign", "1"}, {});
    const std::string ip = std::getenv("VRN_VNIC_SERVICE_IP");
    // Copied into a string because the setenv below replaces the variable, and the old port is
    // needed to put it back.
    const std::string port = std::getenv("VRN_VNIC_SERVICE_PORT");
    // A loopback port where nothing listens: every probe is refused.
    ::setenv("VRN_VNIC_SERVICE_PORT", "9", 1);
    const Detection d = detect();
    ::setenv("VRN_VNIC_SERVICE_PORT", port.c_str(), 1);
    EXPECT_EQ(d.rc, -50);
    EXPECT_EQ(d.type, 0);
    EXPECT_TRUE(hasLine(d.lines, "DetectOXAUsingVNIC E ReadyToUse Failed, Enable VNIC"))
        << joined(d.lines);
    EXPECT_TRUE(hasLine(d.lines, "DetectOXA E DetectOXAUsingVNIC failed, error: -50"));
    // The emulator's log stays empty because the probes went to the other port.
    EXPECT_TRUE(d.httpsTargets.empty());
    EXPECT_FALSE(ip.empty());
}

} // namespace
