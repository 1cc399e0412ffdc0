// Virtual-NIC discovery on loopback: the address formats, the type-42
// record walk, the address sources in order, the connection probe and
// ReadyToUse's probes and pauses under the library's platform seam.
#include "testsupport.h"
#include "vnictestsupport.h"

#include "vrsrv/config.h"
#include "vrsrv/platform.h"
#include "vrsrv/redfishclient.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/smbios.h"
#include "vrsrv/vnic.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace VNIC = Oxa::VNIC;
using vnictest::Listener;
using vnictest::refusedPort;
using vnictest::s;

namespace {

// Fixture of the discovery tests. Each test starts from the same state: a 2000 ms probe bound, a
// test clock that records pauses, neither service variable set, and a table built with no options.
// A test then adds the sources it needs through the table, setDefault or the environment, calls
// into VNIC, and judges the result by return values, by the captured log and by the pauses the
// clock counted.
class VnicTest : public ::testing::Test
{
protected:
    // The two variables belong to the whole process, so a value from the calling shell or an
    // earlier test would act as an extra source. They are cleared here and again in TearDown.
    void SetUp() override
    {
        vrsrv::Config config;
        // Long enough for a loopback connection on a busy host. A test that has to wait the bound
        // out lowers it first, then calls apply.
        config.vnicProbeTimeoutMs = 2000;
        seams.setConfig(config);
        seams.setClock(&platform);
        ::unsetenv("VRN_VNIC_SERVICE_IP");
        ::unsetenv("VRN_VNIC_SERVICE_PORT");
        // No options means a table without a type-42 record, so the SMBIOS source finds nothing
        // until a test asks for one.
        table.use("");
    }
    void TearDown() override
    {
        ::unsetenv("VRN_VNIC_SERVICE_IP");
        ::unsetenv("VRN_VNIC_SERVICE_PORT");
    }
    // Sets the address of the default source. Changing the config is not the last step: apply has
    // to follow, as it does wherever a test edits seams.config().
    void setDefault(const std::string &address)
    {
        seams.config().vnicDefaultAddress = address;
        seams.apply();
    }
    // Counts the places where a text occurs. The search resumes one character after the last hit,
    // so overlapping matches count too: "aa" occurs twice in "aaa".
    static int count(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    // Declared before seams, which is given its address. Members are destroyed in reverse order,
    // so the clock outlives the seams that point to it.
    vrsrvtest::TestClock platform;
    vrsrvtest::ScopedSeams seams;
    // Collects the log of the whole test and is not cleared between steps, so a check for a
    // repeated or absent message has to count hits or compare with an earlier snapshot.
    vrsrvtest::DebugLogCapture log;
    vnictest::Table table;
};

// The whole text has to match. IPv4 takes exactly four decimal parts up to 255 without leading
// zeros; IPv6 takes exactly eight groups of at most four hex digits in either case. A space or
// newline at either end, or brackets, already gives UNKNOWN.
TEST(VnicFormat, GetIPFormatTable)
{
    const struct {
        const char *text;
        int format;
    } cases[] = {
        {"127.0.0.1", VNIC::IP_FORMAT_IPV4},
        {"0.0.0.0", VNIC::IP_FORMAT_IPV4},
        {"255.255.255.255", VNIC::IP_FORMAT_IPV4},
        {"169.254.95.120", VNIC::IP_FORMAT_IPV4},
        {"256.1.1.1", VNIC::IP_FORMAT_UNKNOWN},
        {"10.01.0.1", VNIC::IP_FORMAT_UNKNOWN}, // a leading zero in a part
        {"1.2.3", VNIC::IP_FORMAT_UNKNOWN},
        {"1.2.3.4.5", VNIC::IP_FORMAT_UNKNOWN},
        {" 1.2.3.4", VNIC::IP_FORMAT_UNKNOWN},
        {"1.2.3.4 ", VNIC::IP_FORMAT_UNKNOWN},
        {"1.2.3.4\n", VNIC::IP_FORMAT_UNKNOWN},
        {"fe80:0:0:0:0:0:0:1", VNIC::IP_FORMAT_IPV6},
        {"FE80:ABCD:0:0:0:0:ffff:1", VNIC::IP_FORMAT_IPV6},
        {"0:0:0:0:0:0:0:1", VNIC::IP_FORMAT_IPV6},
        {"::1", VNIC::IP_FORMAT_UNKNOWN}, // shortened: not the full form
        {"fe80::1", VNIC::IP_FORMAT_UNKNOWN},
        {"fe80:0:0:0:0:0:0:12345", VNIC::IP_FORMAT_UNKNOWN},
        {"fe80:0:0:0:0:0:0", VNIC::IP_FORMAT_UNKNOWN},
        {"fe80:0:0:0:0:0:0:g", VNIC::IP_FORMAT_UNKNOWN},
        {"[fe80:0:0:0:0:0:0:1]", VNIC::IP_FORMAT_UNKNOWN},
        {"", VNIC::IP_FORMAT_UNKNOWN},
        {"localhost", VNIC::IP_FORMAT_UNKNOWN},
    };
    for (const auto &c : cases)
        EXPECT_EQ(VNIC::GetIPFormat(vrsrv::String(c.text)), c.format) << "\"" << c.text << "\"";
}

// An unknown format must leave the output alone. The text starts as "unchanged", becomes the IPv4
// and then the IPv6 form, and the last two calls still find "fe80::1" in it.
TEST(VnicFormat, FormatAddress)
{
    // Both formats share a 16-byte array; IPv4 reads only the first four bytes, here 169.254.0.7.
    const uint8_t v4[16] = {169, 254, 0, 7};
    const uint8_t v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    vrsrv::String out("unchanged");
    VNIC::FormatAddress(VNIC::IP_FORMAT_IPV4, v4, out);
    EXPECT_EQ(s(out), "169.254.0.7");
    VNIC::FormatAddress(VNIC::IP_FORMAT_IPV6, v6, out);
    // The output is the shortened form, which GetIPFormat reports as UNKNOWN. The two functions
    // are not inverses for IPv6.
    EXPECT_EQ(s(out), "fe80::1");
    VNIC::FormatAddress(VNIC::IP_FORMAT_UNKNOWN, v4, out);
    EXPECT_EQ(s(out), "fe80::1");
    VNIC::FormatAddress(7, v4, out);
    EXPECT_EQ(s(out), "fe80::1");
}

// The walk over hand-made records: what each variant makes of it.
TEST(VnicHostInterface, RecordWalkTable)
{
    using vnictest::HostInterfaceRecord;
    using vnictest::Protocol;
    // The two records carry different ports, so the port shows which one the walk took: 8443 for
    // IPv4, 443 if it wrongly stopped at IPv6, 0 if it took none.
    const Protocol v4 = Protocol::redfish(1, {192, 168, 7, 2}, 8443);
    const Protocol v6 = Protocol::redfish(2, {0xfe, 0x80}, 443);
    // The shortened records show the order of the checks. Kept to 4 bytes, the interface type is
    // missing and the answer is NOT_NETWORK; kept to 6, the type can be read but the device byte
    // cannot, so it is NOT_USB. Only a record that passes both gets as far as its protocol records
    // and can end in NO_IPV4.
    const struct {
        const char *name;
        HostInterfaceRecord record;
        int result;
        // Stays 0 for every refused record, so a refusal must not leave a half-filled service
        // behind.
        uint16_t port;
    } cases[] = {
        {"usual", HostInterfaceRecord({v4}), VNIC::HOST_INTERFACE_ACCEPTED, 8443},
        {"ipv6 first, ipv4 second", HostInterfaceRecord({v6, v4}), VNIC::HOST_INTERFACE_ACCEPTED,
         8443},
        {"ipv6 only", HostInterfaceRecord({v6}), VNIC::HOST_INTERFACE_NO_IPV4, 0},
        {"other protocol first",
         HostInterfaceRecord({Protocol::raw(2, std::vector<uint8_t>(100, 1)), v4}),
         VNIC::HOST_INTERFACE_ACCEPTED, 8443},
        {"redfish data of 91 bytes",
         HostInterfaceRecord({Protocol::raw(4, std::vector<uint8_t>(91, 1))}),
         VNIC::HOST_INTERFACE_NO_IPV4, 0},
        {"no protocol records", HostInterfaceRecord({}), VNIC::HOST_INTERFACE_NO_IPV4, 0},
        {"device type 3", HostInterfaceRecord({v4}).device(3), VNIC::HOST_INTERFACE_NOT_USB, 0},
        {"device data of 7 bytes", HostInterfaceRecord({v4}).deviceLength(7),
         VNIC::HOST_INTERFACE_NOT_USB, 0},
        {"interface type 0x41", HostInterfaceRecord({v4}).interfaceType(0x41),
         VNIC::HOST_INTERFACE_NOT_NETWORK, 0},
        {"device data of 0 bytes", HostInterfaceRecord({v4}).deviceLength(0),
         VNIC::HOST_INTERFACE_NOT_NETWORK, 0},
        // The count claims more records than there are bytes.
        {"count past the area", HostInterfaceRecord({v6}).count(5), VNIC::HOST_INTERFACE_NO_IPV4,
         0},
        // The protocol record runs past the formatted area by one byte.
        {"protocol past the area", HostInterfaceRecord({v4}).cut(1), VNIC::HOST_INTERFACE_NO_IPV4,
         0},
        {"header only", HostInterfaceRecord({v4}).keep(4), VNIC::HOST_INTERFACE_NOT_NETWORK, 0},
        {"device byte missing", HostInterfaceRecord({v4}).keep(6), VNIC::HOST_INTERFACE_NOT_USB, 0},
    };
    for (const auto &c : cases) {
        const std::vector<uint8_t> bytes = c.record.bytes();
        // New for each case, so a port left by an accepted record cannot show up in the next one.
        VNIC::HostInterfaceService service;
        EXPECT_EQ(VNIC::ParseHostInterface(bytes.data(), uint32_t(bytes.size()), service), c.result)
            << c.name;
        EXPECT_EQ(service.port, c.port) << c.name;
        // The address is only defined for an accepted record. Its first and fourth bytes, 192 and
        // 2, show that it was copied from the right offset.
        if (c.result == VNIC::HOST_INTERFACE_ACCEPTED) {
            EXPECT_EQ(service.addressFormat, 1) << c.name;
            EXPECT_EQ(service.address[0], 192) << c.name;
            EXPECT_EQ(service.address[3], 2) << c.name;
        }
    }
    // A null pointer has to be refused before anything is read, even when the length claims 200
    // bytes.
    VNIC::HostInterfaceService service;
    EXPECT_EQ(VNIC::ParseHostInterface(nullptr, 200, service), VNIC::HOST_INTERFACE_NOT_NETWORK);
}

// Whole tables from the generator, read by Exists and source 0.
TEST_F(VnicTest, SmbiosSourceFromGeneratedTables)
{
    // A port of 0 and a port left out both come back as 443. The line is null where no refusal is
    // expected in the log.
    const struct {
        const char *options;
        bool exists;
        const char *address;
        int port;
        const char *line;
    } cases[] = {
        {"--type42 169.254.3.1:8443", true, "169.254.3.1", 8443, nullptr},
        {"--type42 169.254.3.1:0", true, "169.254.3.1", 443, nullptr},
        {"--type42 169.254.3.1", true, "169.254.3.1", 443, nullptr},
        {"", false, "", 0, "VNIC::Exists, ErrorMessage: No Type 42 SMBIOS Record present"},
        {"--type42 169.254.3.1 --type42-device 3", false, "", 0,
         "VNIC::Exists, ErrorMessage: Type 42 SMBIOS Record, Not a USB Interface"},
        {"--type42 169.254.3.1 --type42-ipv6", false, "", 0,
         "VNIC::Exists, ErrorMessage: No IPv4 protocol"},
        {"--type42 169.254.3.1:8443 --type42-ipv6-first", true, "169.254.3.1", 8443, nullptr},
    };
    for (const auto &c : cases) {
        table.use(c.options);
        EXPECT_EQ(VNIC::Exists(), c.exists) << c.options;
        VNIC::ServiceDetails details;
        // Starts as true, so the refused cases prove that the call itself writes false.
        bool found = true;
        VNIC::GetServiceDetails(VNIC::SOURCE_SMBIOS, details, found);
        EXPECT_EQ(found, c.exists) << c.options;
        EXPECT_EQ(s(details.address), c.address) << c.options;
        EXPECT_EQ(details.port, c.port) << c.options;
        // A refused record leaves the details empty: format UNKNOWN, no address, and port 0 rather
        // than the usual 443.
        EXPECT_EQ(details.ipFormat, c.exists ? VNIC::IP_FORMAT_IPV4 : VNIC::IP_FORMAT_UNKNOWN)
            << c.options;
        if (c.line) {
            EXPECT_NE(log.text().find(c.line), std::string::npos) << c.options;
            EXPECT_NE(log.text().find(
                          "VNIC::GetServiceDetails(), ErrorMessage: VNIC::Exists returned false"),
                      std::string::npos);
        }
    }
}

// Exists keeps an accepted record but not a refusal. Two calls on a refused table therefore log
// the reason twice, while a second call on an accepted one adds nothing to the log.
TEST_F(VnicTest, ARefusalSearchesAgainAnAcceptedRecordStays)
{
    table.use("--type42 169.254.3.1 --type42-device 3");
    EXPECT_FALSE(VNIC::Exists());
    EXPECT_FALSE(VNIC::Exists());
    EXPECT_EQ(count(log.text(), "Not a USB Interface"), 2);

    table.use("--type42 169.254.3.1:8443");
    ASSERT_TRUE(VNIC::Exists());
    const std::string before = log.text();
    EXPECT_TRUE(VNIC::Exists());
    // Answered from the kept record: no second walk, nothing logged.
    EXPECT_EQ(log.text(), before);
}

TEST_F(VnicTest, DefaultAndEnvironmentSources)
{
    // Both variables are reused for every call below, so each call has to overwrite what the one
    // before it left.
    VNIC::ServiceDetails details;
    bool found = true;
    // An empty default: nothing is guessed.
    VNIC::GetServiceDetails(VNIC::SOURCE_DEFAULT, details, found);
    EXPECT_FALSE(found);
    EXPECT_TRUE(details.address.isEmpty());
    setDefault("169.254.0.17");
    VNIC::GetServiceDetails(VNIC::SOURCE_DEFAULT, details, found);
    EXPECT_TRUE(found);
    EXPECT_EQ(s(details.address), "169.254.0.17");
    EXPECT_EQ(details.port, 443);
    EXPECT_EQ(details.ipFormat, VNIC::IP_FORMAT_IPV4);
    // A host name has no IP format, so the source counts as not found although an address is
    // configured.
    setDefault("bmc.local");
    VNIC::GetServiceDetails(VNIC::SOURCE_DEFAULT, details, found);
    EXPECT_FALSE(found);

    VNIC::GetServiceDetails(VNIC::SOURCE_ENVIRONMENT, details, found);
    EXPECT_FALSE(found);
    EXPECT_NE(
        log.text().find(
            "VNIC::GetServiceDetails(), WarnMessage: Environment Variable: VRN_VNIC_SERVICE_IP "
            "not found"),
        std::string::npos);

    // Only the leading digits of the port text count: "8443abc" gives 8443, while "https" and the
    // empty text give 0 and the source is still found. A number above 65535 refuses the whole
    // source instead of being cut to 16 bits, where 65536 would turn into 0.
    const struct {
        const char *ip;
        const char *port; // null: unset
        bool found;
        int format;
        int portOut;
    } cases[] = {
        {"127.0.0.5", "8443", true, VNIC::IP_FORMAT_IPV4, 8443},
        {"127.0.0.5", nullptr, true, VNIC::IP_FORMAT_IPV4, 443},
        {"127.0.0.5", "https", true, VNIC::IP_FORMAT_IPV4, 0}, // 0 stands for 443
        {"127.0.0.5", "8443abc", true, VNIC::IP_FORMAT_IPV4, 8443},
        {"127.0.0.5", "", true, VNIC::IP_FORMAT_IPV4, 0},
        {"127.0.0.5", "65535", true, VNIC::IP_FORMAT_IPV4, 65535},
        {"127.0.0.5", "65536", false, VNIC::IP_FORMAT_UNKNOWN, 0},
        {"127.0.0.5", "99999999999999999999", false, VNIC::IP_FORMAT_UNKNOWN, 0},
        {"0:0:0:0:0:0:0:1", "8443", true, VNIC::IP_FORMAT_IPV6, 8443},
        {"::1", "8443", false, VNIC::IP_FORMAT_UNKNOWN, 0},
        {"127.00.0.1", "8443", false, VNIC::IP_FORMAT_UNKNOWN, 0},
        {"", "8443", false, VNIC::IP_FORMAT_UNKNOWN, 0},
    };
    for (const auto &c : cases) {
        ::setenv("VRN_VNIC_SERVICE_IP", c.ip, 1);
        // Unset and empty are different cases: an unset variable gives the default 443, an empty
        // one gives 0.
        if (c.port)
            ::setenv("VRN_VNIC_SERVICE_PORT", c.port, 1);
        else
            ::unsetenv("VRN_VNIC_SERVICE_PORT");
        VNIC::GetServiceDetails(VNIC::SOURCE_ENVIRONMENT, details, found);
        EXPECT_EQ(found, c.found) << c.ip << " " << (c.port ? c.port : "(unset)");
        EXPECT_EQ(details.ipFormat, c.format) << c.ip;
        EXPECT_EQ(details.port, c.portOut) << c.ip << " " << (c.port ? c.port : "(unset)");
        EXPECT_EQ(s(details.address), c.found ? c.ip : "") << c.ip;
    }
    // The three colons are the one after "value" followed by the refused address "::1".
    EXPECT_NE(
        log.text().find(
            "VNIC::GetServiceDetails(), ErrorMessage: Unknown IP Format in Environment Variable: "
            "VRN_VNIC_SERVICE_IP, value:::1"),
        std::string::npos);
    EXPECT_NE(log.text().find("VRN_VNIC_SERVICE_PORT not found, using default"), std::string::npos);

    // Any other source number: nothing.
    VNIC::GetServiceDetails(3, details, found);
    EXPECT_FALSE(found);
}

TEST_F(VnicTest, ProbeSucceedsOnlyAgainstAListener)
{
    Listener listener;
    ASSERT_TRUE(listener.ok());
    VNIC::ServiceDetails details;
    details.ipFormat = VNIC::IP_FORMAT_IPV4;
    details.address = "127.0.0.1";
    details.port = listener.port();
    EXPECT_TRUE(VNIC::VerifyConnectivity(details));
    // Nothing is sent: the accepted connection is closed without data.
    EXPECT_EQ(listener.acceptAndRead(), 0);

    // A refused port: writable, yet with a pending error.
    details.port = refusedPort();
    EXPECT_FALSE(VNIC::VerifyConnectivity(details));

    // The format field still says IPv4, so the text goes to the address parser, which rejects 300
    // as a part. The probe relies on the format it is given and does not work it out from the
    // text.
    details.address = "127.0.0.300";
    EXPECT_FALSE(VNIC::VerifyConnectivity(details));
    EXPECT_NE(log.text().find("VNIC::VerifyConnectivity(), ErrorMessage: Invalid IP"),
              std::string::npos);
    // The other way round: a good address with an unknown format is refused too, with its own
    // message.
    details.ipFormat = VNIC::IP_FORMAT_UNKNOWN;
    details.address = "127.0.0.1";
    EXPECT_FALSE(VNIC::VerifyConnectivity(details));
    EXPECT_NE(log.text().find("VNIC::VerifyConnectivity(), ErrorMessage: Unknown IP Format"),
              std::string::npos);
    // An IPv4 text given as IPv6 does not parse.
    details.ipFormat = VNIC::IP_FORMAT_IPV6;
    EXPECT_FALSE(VNIC::VerifyConnectivity(details));
}

TEST_F(VnicTest, ProbeOverIPv6)
{
    // Some hosts and containers have no IPv6 loopback; the test is then skipped, not failed.
    Listener listener(AF_INET6);
    if (!listener.ok())
        GTEST_SKIP() << "no IPv6 loopback here";
    ::setenv("VRN_VNIC_SERVICE_IP", "0:0:0:0:0:0:0:1", 1);
    ::setenv("VRN_VNIC_SERVICE_PORT", std::to_string(listener.port()).c_str(), 1);
    // The table has no type-42 record and the default is empty, so only the environment is left to
    // answer.
    ASSERT_EQ(VNIC::ReadyToUse(), 0);
    // The address comes back as it was set, in the full form, not shortened to "::1".
    EXPECT_EQ(s(VNIC::GetIPAddress()), "0:0:0:0:0:0:0:1");
    EXPECT_EQ(VNIC::GetServicePort(), listener.port());
    EXPECT_GE(listener.acceptAll(), 1);
}

// A listener whose backlog is full drops the handshake: the probe waits
// out its bound and says so.
TEST_F(VnicTest, ProbeTimesOutWithinItsBound)
{
    // Lowered from the fixture's 2000 ms because this test waits until the bound runs out.
    seams.config().vnicProbeTimeoutMs = 300;
    seams.apply();
    Listener listener(AF_INET, 0);
    ASSERT_TRUE(listener.ok());
    // Has to come before the probe. While the queue has room the kernel completes a handshake
    // without any accept call, and the probe would succeed.
    ASSERT_TRUE(listener.fillBacklog());
    VNIC::ServiceDetails details;
    details.ipFormat = VNIC::IP_FORMAT_IPV4;
    details.address = "127.0.0.1";
    details.port = listener.port();
    EXPECT_FALSE(VNIC::VerifyConnectivity(details));
    EXPECT_NE(log.text().find("VNIC::VerifyConnectivity(), ErrorMessage: Timeout"),
              std::string::npos);
}

// Sources in order, three probes per found source with a pause between
// them, the first answer wins.
TEST_F(VnicTest, ReadyToUseProbesEachSourceThreeTimes)
{
    const int refused = refusedPort();
    table.use("--type42 127.0.0.1:" + std::to_string(refused));
    Listener listener;
    ASSERT_TRUE(listener.ok());
    ::setenv("VRN_VNIC_SERVICE_IP", "127.0.0.1", 1);
    ::setenv("VRN_VNIC_SERVICE_PORT", std::to_string(listener.port()).c_str(), 1);

    ASSERT_EQ(VNIC::ReadyToUse(), 0);
    // SMBIOS: three failed probes, two pauses; no default; then the
    // environment answers at once.
    EXPECT_EQ(platform.slept(), 2u * vrsrv::GetConfig().vnicProbeRetryPauseMs);
    const std::string text = log.text();
    EXPECT_EQ(count(text, "VNIC::VerifyConnectivity() 127.0.0.1:" + std::to_string(refused)), 3);
    EXPECT_EQ(
        count(text, "VNIC::VerifyConnectivity() 127.0.0.1:" + std::to_string(listener.port())), 1);
    EXPECT_NE(text.find("VerifyConnectivity failed. Retrying 1."), std::string::npos);
    EXPECT_NE(text.find("VerifyConnectivity failed. Retrying 2."), std::string::npos);
    EXPECT_EQ(text.find("VerifyConnectivity failed. Retrying 3."), std::string::npos);
    // The pauses are told once, before the first, with what they wait for
    // and their bound; the source that answers at once tells none.
    const std::string pauses = std::to_string(2u * vrsrv::GetConfig().vnicProbeRetryPauseMs);
    EXPECT_EQ(platform.announced(),
              std::vector<std::string>{"the BMC's virtual NIC to answer at 127.0.0.1 port " +
                                       std::to_string(refused) + " " + pauses});
    // The default source is named in the log even though its address is empty, so the order of all
    // three can be read from the text positions.
    EXPECT_LT(text.find("Using SMBIOS"), text.find("Using DefaultIP"));
    EXPECT_LT(text.find("Using DefaultIP"), text.find("Using EnvVariable"));
    EXPECT_NE(text.find("VNIC::GetServiceDetails(), Message :VerifyConnectivity Success"),
              std::string::npos);

    // GetIPAddress and GetServicePort each probe again.
    platform.clearSleeps();
    // Each of the two calls goes through the sources from the start: three failed SMBIOS probes
    // with two pauses, then the environment. That makes four pauses in all, and with the first
    // ReadyToUse the listener has three connections waiting.
    EXPECT_EQ(s(VNIC::GetIPAddress()), "127.0.0.1");
    EXPECT_EQ(VNIC::GetServicePort(), listener.port());
    EXPECT_EQ(platform.slept(), 4u * vrsrv::GetConfig().vnicProbeRetryPauseMs);
    EXPECT_EQ(listener.acceptAll(), 3);
}

TEST_F(VnicTest, NothingAnswers)
{
    const int refused = refusedPort();
    table.use("--type42 127.0.0.1:" + std::to_string(refused));
    ::setenv("VRN_VNIC_SERVICE_IP", "127.0.0.1", 1);
    ::setenv("VRN_VNIC_SERVICE_PORT", std::to_string(refused).c_str(), 1);
    seams.setVnicLocator(nullptr);

    // A success first, so the failure must empty the kept details.
    {
        // The environment answers only inside this block. The port variable is set back to the
        // refused port before the block ends, so both sources fail from here on.
        Listener listener;
        ASSERT_TRUE(listener.ok());
        ::setenv("VRN_VNIC_SERVICE_PORT", std::to_string(listener.port()).c_str(), 1);
        ASSERT_EQ(VNIC::ReadyToUse(), 0);
        ::setenv("VRN_VNIC_SERVICE_PORT", std::to_string(refused).c_str(), 1);
    }
    platform.clearSleeps();
    EXPECT_EQ(VNIC::ReadyToUse(), VRSRV_RC_VnicConnectFailure);
    // Two sources with an address, each with three failed probes and two pauses. The empty default
    // is not probed and adds no pause.
    EXPECT_EQ(platform.slept(), 4u * vrsrv::GetConfig().vnicProbeRetryPauseMs);
    EXPECT_NE(log.text().find("VNIC::ReadyToUse : End "), std::string::npos);
    EXPECT_TRUE(VNIC::GetIPAddress().isEmpty());
    EXPECT_NE(log.text().find("VNIC::GetIPAddress(), ErrorMessage: ReadyToUse failed"),
              std::string::npos);
    // A failed discovery still returns 443, so the port alone does not show the failure; the empty
    // address does.
    EXPECT_EQ(VNIC::GetServicePort(), 443);
    EXPECT_NE(log.text().find("VNIC::GetServicePort(), ErrorMessage: ReadyToUse failed"),
              std::string::npos);

    redfish::Client client;
    // SetServerName does not pass on the discovery's own code: the caller sees an invalid server
    // name, and the client is left without a transport or a session flag.
    EXPECT_EQ(client.SetServerName("vnic:"), VRSRV_RC_InvalidServerName);
    EXPECT_EQ(client.pTransport, nullptr);
    EXPECT_FALSE(client.vnicSession);
}

// Without root: -60 at once, and the listener sees no connection.
TEST_F(VnicTest, NotRootGivesItsErrorWithoutAProbe)
{
    Listener listener;
    ASSERT_TRUE(listener.ok());
    // The table and the environment both point to a live listener, so a probe made in spite of the
    // missing privilege would succeed and be counted at the end.
    table.use("--type42 127.0.0.1:" + std::to_string(listener.port()));
    ::setenv("VRN_VNIC_SERVICE_IP", "127.0.0.1", 1);
    ::setenv("VRN_VNIC_SERVICE_PORT", std::to_string(listener.port()).c_str(), 1);
    ASSERT_EQ(::geteuid(), 0u) << "the test runs as root and drops it in a child";
    // The user change happens in a child, because giving up root here would affect every later
    // test in this process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A failed expectation in the child would not reach the parent's test result, so the outcome
    // travels as the exit code: 0 for the expected answers, 1 for wrong ones, 3 if the user could
    // not be changed. Leaving through _exit keeps the child from running the remaining tests and
    // the parent's cleanup.
    if (child == 0) {
        if (::seteuid(65534) != 0)
            ::_exit(3);
        const int32_t rc = VNIC::ReadyToUse();
        const bool empty = VNIC::GetIPAddress().isEmpty() && VNIC::GetServicePort() == 443;
        ::_exit(rc == VRSRV_RC_InsufficientPrivileges && empty ? 0 : 1);
    }
    int status = 0;
    // Waiting comes before the listener is counted, so any connection the child made is already in
    // the queue. A child killed by a signal has no exit code and fails the next check.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(listener.acceptAll(), 0);
}

} // namespace

namespace {

// Refusals that come before any TPM or BMC access, and the discovery's
// code handed through when no virtual NIC answers.
TEST_F(VnicTest, AccountOperationsRefuseEarly)
{
    // The id has 36 characters, the accepted length; the first invalid case below drops the last
    // one.
    const vrsrv::String id("c30e8b3b-ff6f-4aa2-98df-2ac09f86bb4e"), name("kiv");
    VNIC::AppLoginInfo token;
    token.salt = "salt";
    token.useAppToken = true;
    VNIC::AppLoginInfo password;
    password.userName = "admin";
    password.password = "secret";
    // Each bad login is a copy of a good one with a single field emptied, so only that field can
    // cause the refusal.
    VNIC::AppLoginInfo noSalt = token;
    noSalt.salt.clear();
    VNIC::AppLoginInfo noPassword = password;
    noPassword.password.clear();
    const struct {
        const char *what;
        vrsrv::String id, name;
        VNIC::AppLoginInfo login;
    } invalid[] = {
        {"35-character id", vrsrv::String("c30e8b3b-ff6f-4aa2-98df-2ac09f86bb4"), name, token},
        {"empty id", vrsrv::String(""), name, token},
        {"empty name", id, vrsrv::String(""), password},
        {"token login without salt", id, name, noSalt},
        {"password login without password", id, name, noPassword},
    };
    for (const auto &c : invalid) {
        // Set to true before each call, so the check below proves that a refusal writes false.
        bool registered = true;
        EXPECT_EQ(VNIC::IsHostAppRegisteredWithTPMAndOxa(c.id, c.name, c.login, registered),
                  VRSRV_RC_InvalidParameter)
            << c.what;
        EXPECT_FALSE(registered) << c.what;
        EXPECT_EQ(VNIC::RemoveAppToken(c.id, c.name, c.login), VRSRV_RC_InvalidParameter) << c.what;
    }
    bool exists = true;
    EXPECT_EQ(VNIC::AppIdExistsInTPM(vrsrv::String("short"), exists), VRSRV_RC_InvalidParameter);
    EXPECT_FALSE(exists);

    // Nothing answers: the discovery's -50 comes through, nothing is sent.
    ::setenv("VRN_VNIC_SERVICE_IP", "127.0.0.1", 1);
    ::setenv("VRN_VNIC_SERVICE_PORT", std::to_string(refusedPort()).c_str(), 1);
    redfish::Client client;
    // The parameters are valid this time, so the call gets past the checks and fails only when the
    // discovery finds no answer.
    EXPECT_EQ(VNIC::RedfishLogin(id, name, password, client), VRSRV_RC_VnicConnectFailure);
    EXPECT_EQ(client.pTransport, nullptr);
    exists = true;
    EXPECT_EQ(VNIC::AppIdExistsInOXA(id, name, password, exists), VRSRV_RC_VnicConnectFailure);
    EXPECT_FALSE(exists);
    EXPECT_NE(log.text().find("ReadyToUse failed"), std::string::npos);
    // The password was passed to several calls above, refused ones and ones that reached the
    // discovery. It must not appear anywhere in the log of this test.
    EXPECT_EQ(log.text().find("secret"), std::string::npos);
}

} // namespace
