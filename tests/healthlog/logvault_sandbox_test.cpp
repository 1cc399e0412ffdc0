// The health-log client against the emulator process on both roads
// (sim/sandbox --bmc-https --product-uuid): the channel's service-17
// packets and "/khlwrite" over HTTPS with the host key of the sandbox's
// product UUID and a live Redfish session. "Nothing sent" is read from
// the emulator's own request logs.
#include "bmccontrol.h"
#include "channeltestsupport.h"
#include "testconstants.h"
#include "testsupport.h"

#include "vrsrv/logvault.h"
#include "vrsrv/redfishclient.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/tlspeertrust.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Tests drive the client's exported calls and compare their return codes with what the emulator
// recorded. LogvaultTest clears the emulator and the client's process-wide state (token, start
// count, address locator) around each test. A start without a token leads to the channel road,
// while useHttps() logs in, sets the token and starts again for the HTTPS road. registerFeeder()
// then builds the class, feeder and descriptors that a record needs. Most checks take a mark or a
// count first, make their calls, and read the emulator's log from there.
std::string vnicUrl()
{
    // Both variables must be set before a test gets here: getenv() gives null for an unset one,
    // and a std::string can be neither built from null nor joined with it.
    return "https://" + std::string(getenv("VRN_VNIC_SERVICE_IP")) + ":" +
           getenv("VRN_VNIC_SERVICE_PORT");
}

std::vector<uint8_t> descriptor(uint8_t code, const char *name)
{
    // The zero fill matters: byte 1 stays 0 until the caller puts its class number there, and the
    // bytes after the name end it, since only strlen(name) bytes are copied. A name has 96 - 8 =
    // 88 bytes of room, 87 if a zero is to follow. "KIV OnDemand Logs" is 17 characters and fills
    // bytes 8 to 24.
    std::vector<uint8_t> d(96, 0);
    d[0] = 0x84;
    d[2] = code;
    d[4] = 5;
    d[6] = 1;
    memcpy(&d[8], name, strlen(name));
    return d;
}

class LogvaultTest : public ::testing::Test
{
protected:
    // makeConfig() runs while the members are still being built and reads pins, so pins and clock
    // must be declared ahead of seams.
    LogvaultTest() : seams(clock, makeConfig()) {}

    vrsrv::Config makeConfig()
    {
        vrsrv::Config config = bmctest::testConfig();
        // Each test gets its own pin directory, so a certificate pinned by one login, or a pin
        // file a test overwrites, cannot decide the outcome of another test.
        config.tlsPinDirectory = pins.path() + "/";
        return config;
    }

    void SetUp() override
    {
        // A fatal failure here makes googletest skip the test body but still run TearDown(), so
        // TearDown() must cope with a client that was never started.
        ASSERT_TRUE(bmctest::BmcControl::available());
        control.reset();
        control.command("https-reset");
        (void)SetLogvaultAuthToken(nullptr); // clearing the token answers false
        seams.setLogvaultVnicLocator(nullptr);
        // A start left over from an earlier test would shift the counts that later checks compare
        // with exact numbers.
        ASSERT_EQ(vrsrv::GetLogvaultInitCount(), 0);
    }
    void TearDown() override
    {
        (void)SetLogvaultAuthToken(nullptr); // clearing the token answers false
        // A test that fails halfway can leave several starts open. Each stop takes one off the
        // count, so the loop ends at 0 however many there were.
        while (vrsrv::GetLogvaultInitCount() > 0)
            TerminateLogvaultLibrary();
        // A test's locator may capture its local variables by reference, as the probe counter is
        // below. Those are gone once the test body returns, so the locator must not outlive it.
        seams.setLogvaultVnicLocator(nullptr);
    }

    // The health-log requests the emulator answered since mark.
    Json::Value healthRequests(uint64_t mark)
    {
        // Made as an array from the start, so that "no requests" has size 0 and can still be
        // indexed and compared like any other result.
        Json::Value out(Json::arrayValue);
        for (const Json::Value &r : control.requests(mark))
            if (r["type"].asString() == "healthlog")
                out.append(r);
        return out;
    }
    // The HTTPS requests that reached "/khlwrite", as the emulator saw them.
    Json::Value khlwriteEntries()
    {
        Json::Value out(Json::arrayValue);
        // Reads from mark 0, not from a caller's mark. Tests therefore either compare the size
        // before and after a call, or use indexes that count from the first post since SetUp()
        // reset the emulator.
        for (const Json::Value &r : control.requests(0))
            if (r["type"].asString() == "khlwrite")
                out.append(r);
        return out;
    }
    size_t khlwrites() { return khlwriteEntries().size(); }
    Json::Value healthLog() { return control.command("healthlog"); }

    // A live session on the HTTPS road and the client switched to it.
    void useHttps()
    {
        // Calling this a second time in one test replaces the session with a new login, and the
        // new token replaces the old one in the client.
        session.reset(new redfish::Client(vnicUrl().c_str()));
        ASSERT_EQ(session->Login("root", "calvin"), 0);
        ASSERT_FALSE(session->sessionAuthToken.isEmpty());
        const std::string token(session->sessionAuthToken.data(),
                                session->sessionAuthToken.length());
        // The token has to be set before the start. With it the start prepares the host key from
        // the product UUID file instead of relying on a channel, and it fails if that file holds
        // no UUID.
        ASSERT_TRUE(SetLogvaultAuthToken(token.c_str()));
        ASSERT_TRUE(InitLogvaultLibrary());
    }

    // Class, feeder, code and field descriptors, the code: the audit log's start.
    uint32_t registerFeeder(const char *name = "KIV")
    {
        const int32_t logClass = AllocateLogvaultClass(name);
        EXPECT_GT(logClass, 0);
        uint32_t handle = 0;
        EXPECT_EQ(RegisterLogvaultFeeder(name, logClass, 0x02000000, 976, &handle), 0);
        EXPECT_NE(handle, 0u);
        std::vector<uint8_t> code = descriptor(6, "KIV OnDemand Logs");
        // The class number is stored in one byte, which is enough because the client refuses
        // classes outside 1 to 255.
        code[1] = uint8_t(logClass);
        EXPECT_EQ(DescribeLogvaultCode(handle, 96, code.data()), 0);
        std::vector<uint8_t> field = descriptor(6, "Installation GUID");
        // Turns the first byte from 0x84 into 0x8C, which sets the field descriptor apart from the
        // code descriptor above although both use code 6.
        field[0] |= 0x0C;
        field[1] = uint8_t(logClass);
        EXPECT_EQ(DescribeLogvaultField(handle, 96, field.data()), 0);
        EXPECT_EQ(SetLogvaultFeederCode(handle, 6, logClass), 0);
        return handle;
    }

    vrsrvtest::TestClock clock{0, vrsrvtest::TestClock::RealHundredth};
    vrsrvtest::TempDir pins;
    // Destroyed before pins and clock, as members go in reverse order, so the seams never refer to
    // a directory or clock that is already gone.
    vrsrvtest::ScopedSeams seams;
    bmctest::BmcControl control;
    std::unique_ptr<redfish::Client> session;
};

TEST_F(LogvaultTest, ChannelRoadKeepsClassFeederDescriptorsAndRecords)
{
    ASSERT_TRUE(InitLogvaultLibrary());
    const uint64_t mark = control.requestMark();
    const uint32_t handle = registerFeeder();
    // The length 7 is needed because the literal begins with a zero byte and would otherwise give
    // an empty string. The record is 7 bytes of lead, 14 of text and a closing zero, 22 in all,
    // and the emulator must report that same size.
    const std::string record =
        std::string("\0\3guid\0", 7) + "the audit text" + std::string(1, '\0');
    EXPECT_EQ(LogLogvaultData(handle, record.data(), uint32_t(record.size())), 0);

    const Json::Value log = healthLog();
    ASSERT_EQ(log["classes"].size(), 1u);
    EXPECT_EQ(log["classes"][0]["name"].asString(), "KIV");
    ASSERT_EQ(log["feeders"].size(), 1u);
    const Json::Value &feeder = log["feeders"][0];
    EXPECT_EQ(feeder["handle"].asUInt(), handle);
    EXPECT_EQ(feeder["flags"].asUInt(), 0x02000000u);
    EXPECT_EQ(feeder["record_size"].asUInt(), 976u);
    EXPECT_EQ(feeder["code_descriptors"][0]["name"].asString(), "KIV OnDemand Logs");
    EXPECT_EQ(feeder["field_descriptors"][0]["name"].asString(), "Installation GUID");
    EXPECT_EQ(feeder["codes"][0]["code"].asUInt(), 6u);
    ASSERT_EQ(log["records"].size(), 1u);
    EXPECT_EQ(log["records"][0]["road"].asString(), "channel");
    EXPECT_EQ(log["records"][0]["size"].asUInt(), record.size());
    EXPECT_EQ(log["records"][0]["texts"][1].asString(), "the audit text");

    // Six requests, each a 1,008-byte packet of service 17.
    const Json::Value requests = healthRequests(mark);
    // Five requests come from registerFeeder() and one from the log call; the start lies before
    // the mark and is not counted.
    ASSERT_EQ(requests.size(), 6u);
    for (const Json::Value &r : requests) {
        EXPECT_EQ(r["road"].asString(), "channel");
        EXPECT_EQ(r["length"].asUInt(), 1008u);
        // Op 13 is the class allocation, whose result is the new class number; the other five
        // requests answer 0 for success.
        EXPECT_EQ(r["result"].asInt(),
                  0 + (r["op"].asUInt() == 13 ? log["classes"][0]["number"].asInt() : 0));
    }
    // The first call removes the feeder, so the second names a handle the emulator no longer
    // knows. Its 5 must reach the caller unchanged and not be folded into the client's own -1.
    EXPECT_EQ(UnregisterLogvaultFeeder(handle), 0);
    EXPECT_EQ(UnregisterLogvaultFeeder(handle), 5) << "the BMC's answer is passed on";
}

TEST_F(LogvaultTest, InvalidParametersSendNothing)
{
    ASSERT_TRUE(InitLogvaultLibrary());
    const uint32_t handle = registerFeeder();
    uint32_t out = 0;
    // Eleven descriptors of real memory, 1,056 bytes, one more than the ten that are accepted. The
    // call with 96 * 11 is thus refused for its length alone, and data is likewise one byte over
    // the 976 limit.
    const std::vector<uint8_t> list(96 * 11, 0);
    const std::vector<uint8_t> data(977, 'x');
    struct Case {
        const char *what;
        std::function<int32_t()> call;
    } refused[] = {
        {"null class name", [] { return AllocateLogvaultClass(nullptr); }},
        {"class 0", [&] { return RegisterLogvaultFeeder("F", 0, 0, 976, &out); }},
        {"class 256", [&] { return RegisterLogvaultFeeder("F", 256, 0, 976, &out); }},
        {"record size 0", [&] { return RegisterLogvaultFeeder("F", 1, 0, 0, &out); }},
        {"flag 0x08000000", [&] { return RegisterLogvaultFeeder("F", 1, 0x08000000, 976, &out); }},
        {"no handle place", [] { return RegisterLogvaultFeeder("F", 1, 0, 976, nullptr); }},
        {"null feeder name", [&] { return RegisterLogvaultFeeder(nullptr, 1, 0, 976, &out); }},
        {"unregister 0", [] { return UnregisterLogvaultFeeder(0); }},
        {"code 256", [&] { return SetLogvaultFeederCode(handle, 256, 1); }},
        {"code -1", [&] { return SetLogvaultFeederCode(handle, -1, 1); }},
        {"set code handle 0", [] { return SetLogvaultFeederCode(0, 1, 1); }},
        {"describe 95", [&] { return DescribeLogvaultCode(handle, 95, list.data()); }},
        {"describe 100", [&] { return DescribeLogvaultCode(handle, 100, list.data()); }},
        {"describe 0", [&] { return DescribeLogvaultCode(handle, 0, list.data()); }},
        {"describe no list", [&] { return DescribeLogvaultField(handle, 96, nullptr); }},
        {"describe 11 descriptors",
         [&] { return DescribeLogvaultField(handle, 96 * 11, list.data()); }},
        {"describe handle 0", [&] { return DescribeLogvaultCode(0, 96, list.data()); }},
        {"describe kind 5",
         [&] { return DescribeCore("DescribeLogvaultCode", 5, handle, 96, list.data()); }},
        {"log 977 bytes", [&] { return LogLogvaultData(handle, data.data(), 977); }},
        {"log no data", [&] { return LogLogvaultData(handle, nullptr, 5); }},
        {"log handle 0", [&] { return LogLogvaultData(0, data.data(), 5); }},
        {"log instance -1",
         [&] { return LogCore("LogLogvaultData", 6, handle, -1, 0, data.data(), 5); }},
        {"log field -1",
         [&] { return LogCore("LogLogvaultData", 6, handle, 0, -1, data.data(), 5); }},
    };
    // Taken after registerFeeder(), whose own requests would otherwise be counted against the
    // refused calls.
    const uint64_t mark = control.requestMark();
    for (const Case &c : refused)
        EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(healthRequests(mark).size(), 0u) << "an invalid call sent a request";
    // Wider than the check before it: a refused call must not cause a request of another type
    // either.
    EXPECT_EQ(control.requests(mark).size(), 0u);

    // The edges that are accepted, each one request.
    struct Accepted {
        const char *what;
        std::function<int32_t()> call;
        // The result may be the emulator's refusal: class 255 was never allocated here, so 22
        // comes back. What shows that the client let the call through is the one request logged,
        // not a result of 0.
        int32_t expected;
    } accepted[] = {
        {"flags 0x02000000, class 255",
         [&] { return RegisterLogvaultFeeder("F", 255, 0x02000000, 976, &out); }, 22},
        {"one descriptor", [&] { return DescribeLogvaultCode(handle, 96, list.data()); }, 0},
        {"ten descriptors", [&] { return DescribeLogvaultField(handle, 960, list.data()); }, 0},
        {"976 bytes", [&] { return LogLogvaultData(handle, data.data(), 976); }, 0},
        {"empty record", [&] { return LogLogvaultData(handle, nullptr, 0); }, 0},
        {"code 255", [&] { return SetLogvaultFeederCode(handle, 255, 1); }, 0},
    };
    for (const Accepted &a : accepted) {
        const uint64_t before = control.requestMark();
        EXPECT_EQ(a.call(), a.expected) << a.what;
        EXPECT_EQ(healthRequests(before).size(), 1u) << a.what;
    }
    const Json::Value records = healthLog()["records"];
    // Only the 976-byte and the empty log calls leave records; the refused ones above must not
    // appear.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["size"].asUInt(), 976u);
    EXPECT_EQ(records[1]["size"].asUInt(), 0u);
    // One descriptor comes from registerFeeder() and one from the ten identical zero descriptors,
    // which makes 2.
    EXPECT_EQ(healthLog()["feeders"][0]["field_descriptors"].size(), 2u)
        << "ten zero descriptors are one";
}

TEST_F(LogvaultTest, SequenceNumbersCountUpAndWrap)
{
    ASSERT_TRUE(InitLogvaultLibrary());
    // The number is raised before it is used, so setting 0 makes the next request carry 1.
    vrsrv::SetLogvaultSequence(0);
    uint64_t mark = control.requestMark();
    for (int i = 0; i < 3; ++i)
        (void)AllocateLogvaultClass("KIV"); // only the sequence numbers count here
    Json::Value r = healthRequests(mark);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]["sequence"].asUInt(), 1u);
    EXPECT_EQ(r[1]["sequence"].asUInt(), 2u);
    EXPECT_EQ(r[2]["sequence"].asUInt(), 3u);

    // Puts the counter just below the 16-bit limit: the three requests carry 65535, 0 and 1. The
    // calls must also succeed, which shows that replies are still matched to their requests across
    // the wrap.
    vrsrv::SetLogvaultSequence(65534);
    mark = control.requestMark();
    for (int i = 0; i < 3; ++i)
        EXPECT_GT(AllocateLogvaultClass("KIV"), 0) << "the reply to sequence " << 65535 + i;
    r = healthRequests(mark);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0]["sequence"].asUInt(), 65535u);
    EXPECT_EQ(r[1]["sequence"].asUInt(), 0u);
    EXPECT_EQ(r[2]["sequence"].asUInt(), 1u);
}

TEST_F(LogvaultTest, CountedStartsCloseTheChannelAtTheLastStop)
{
    vrsrvtest::DebugLogCapture log("10");
    const uint64_t events = control.eventMark();
    ASSERT_TRUE(InitLogvaultLibrary());
    ASSERT_TRUE(InitLogvaultLibrary());
    EXPECT_EQ(vrsrv::GetLogvaultInitCount(), 2);
    EXPECT_GT(AllocateLogvaultClass("KIV"), 0);
    Json::Value opened;
    // The open is awaited only after a request, because a start alone opens no node. The event
    // comes from another process, so it is waited for rather than read once.
    ASSERT_TRUE(control.waitEvent("open", -1, events, 5000, &opened));
    EXPECT_EQ(opened["errno"].asInt(), 0);

    TerminateLogvaultLibrary();
    // With two starts the first stop only lowers the count, so another user in the same process
    // keeps a working channel.
    EXPECT_EQ(vrsrv::GetLogvaultInitCount(), 1);
    EXPECT_GT(AllocateLogvaultClass("KIV"), 0) << "the channel is still open";
    EXPECT_EQ(log.text().find("TerminateLogvaultLibrary: Channel closed"), std::string::npos);

    TerminateLogvaultLibrary();
    EXPECT_EQ(vrsrv::GetLogvaultInitCount(), 0);
    EXPECT_NE(log.text().find("TerminateLogvaultLibrary: Channel closed"), std::string::npos);
    EXPECT_TRUE(control.waitEvent("release", -1, events, 5000));
    EXPECT_TRUE(control.waitIdle());

    // One stop too many must leave the count at 0. If it went to -1, the next start would bring it
    // only to 0 and its stop would no longer balance.
    TerminateLogvaultLibrary();
    EXPECT_EQ(vrsrv::GetLogvaultInitCount(), 0);
    EXPECT_NE(log.text().find("TerminateLogvaultLibrary: Negative init count!"), std::string::npos);

    // Without a channel every request fails; nothing reaches the BMC.
    const uint64_t mark = control.requestMark();
    EXPECT_EQ(AllocateLogvaultClass("KIV"), -1);
    EXPECT_NE(log.text().find("AllocateLogvaultClass returning -1"), std::string::npos);
    EXPECT_EQ(healthRequests(mark).size(), 0u);
}

TEST_F(LogvaultTest, NoNodeFailsTheRequestsNotTheStart)
{
    // With no node to open, the start still succeeds and is counted, so it needs its stop; the
    // failure shows first in the request.
    control.setNodes(0);
    vrsrvtest::DebugLogCapture log("10");
    // The channel opens a node at its first exchange.
    EXPECT_TRUE(InitLogvaultLibrary());
    const uint64_t mark = control.requestMark();
    EXPECT_EQ(AllocateLogvaultClass("KIV"), -1);
    EXPECT_EQ(healthRequests(mark).size(), 0u);
    EXPECT_NE(log.text().find("AllocateLogvaultClass returning -1"), std::string::npos);
    TerminateLogvaultLibrary();
    EXPECT_EQ(vrsrv::GetLogvaultInitCount(), 0);
}

TEST_F(LogvaultTest, HttpsRoadWithHostKeyAndSession)
{
    vrsrvtest::DebugLogCapture debugLog("10");
    useHttps();
    const size_t before = khlwrites();
    const uint32_t handle = registerFeeder();
    EXPECT_EQ(LogLogvaultData(handle, "over https", 10), 0);
    // The BMC's handle 0 rule is its own: the client sends it.
    EXPECT_EQ(UnregisterLogvaultFeeder(0), 5);
    // Five posts from registerFeeder(), one record and one unregister make seven.
    EXPECT_EQ(khlwrites(), before + 7);

    std::vector<std::string> functions;
    for (const Json::Value &r : khlwriteEntries()) {
        EXPECT_TRUE(r["key_ok"].asBool());
        EXPECT_EQ(r["content_type"].asString(), "application/octet-stream");
        EXPECT_EQ(r["method"].asString(), "POST");
        EXPECT_EQ(r["body_length"].asUInt(), 1008u);
        EXPECT_EQ(r["status"].asInt(), 200);
        functions.push_back(r["function"].asString());
    }
    // Compared with every post since the reset, so this also proves that nothing else was posted.
    // Both describe calls appear under their shared core's name, and so does the log call.
    EXPECT_EQ(functions,
              (std::vector<std::string>{"AllocateLogvaultClass", "RegisterLogvaultFeeder",
                                        "DescribeCore", "DescribeCore", "SetLogvaultFeederCode",
                                        "LogCore", "UnregisterLogvaultFeeder"}));
    const Json::Value records = healthLog()["records"];
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["road"].asString(), "https");
    EXPECT_EQ(records[0]["texts"][0].asString(), "over https");
    EXPECT_EQ(control.openNodes().size(), 0u) << "the HTTPS road opens no channel";
    // The HTTPS request log stays readable with these binary bodies.
    const Json::Value logged = control.command("https-requests")["requests"];
    ASSERT_GE(logged.size(), 7u);
    const Json::Value &last = logged[logged.size() - 1];
    EXPECT_EQ(last["target"].asString(), "/khlwrite");
    // Two hex digits for each byte: 1,008 bytes give 2,016 characters, so the body was logged
    // whole, zero bytes included.
    EXPECT_EQ(last["bodyHex"].asString().size(), 2016u);
    // Neither the token, the host key nor the UUID it comes from is logged.
    const std::string text = debugLog.text();
    // Checked first because the searches below pass on an empty capture too; this line proves that
    // the key step was really logged.
    EXPECT_NE(text.find("HMAC generated successfully"), std::string::npos);
    EXPECT_EQ(text.find(session->sessionAuthToken.c_str()), std::string::npos);
    EXPECT_EQ(text.find(kivtest::kHealthLogKatKey), std::string::npos);
    EXPECT_EQ(text.find("4C4C4544"), std::string::npos);
    EXPECT_EQ(text.find(kivtest::kHealthLogKatUuid), std::string::npos);

    // A stop forgets the token: the next request takes the channel road.
    TerminateLogvaultLibrary();
    ASSERT_TRUE(InitLogvaultLibrary());
    const uint64_t mark = control.requestMark();
    EXPECT_GT(AllocateLogvaultClass("KIV"), 0);
    EXPECT_EQ(healthRequests(mark)[0]["road"].asString(), "channel");
}

TEST_F(LogvaultTest, HttpsNameCutTo31Characters)
{
    useHttps();
    const std::string name(40, 'n');
    // The same 40-character name is allocated twice. Both are cut to the same 31 characters, so
    // the emulator must end with one class, not two.
    EXPECT_GT(AllocateLogvaultClass(name.c_str()), 0);
    uint32_t handle = 0;
    const int32_t logClass = AllocateLogvaultClass(name.c_str());
    EXPECT_EQ(RegisterLogvaultFeeder(name.c_str(), logClass, 0, 100, &handle), 0);
    const Json::Value log = healthLog();
    ASSERT_EQ(log["classes"].size(), 1u);
    EXPECT_EQ(log["classes"][0]["name"].asString(), name.substr(0, 31));
    EXPECT_EQ(log["feeders"][0]["name"].asString(), name.substr(0, 31));
}

TEST_F(LogvaultTest, HttpsErrorStatuses)
{
    useHttps();
    const uint32_t handle = registerFeeder();
    Json::Value refuse;
    // Covers the next two requests, one log call and one allocation, to show that both kinds of
    // call hand the rate-limit code on instead of a plain -1.
    refuse["refuse_next"] = 2;
    control.command("healthlog-rate-limit", refuse);
    EXPECT_EQ(LogLogvaultData(handle, "limited", 7), VRSRV_RC_KhlWriteRateLimit);
    EXPECT_EQ(AllocateLogvaultClass("KIV"), VRSRV_RC_KhlWriteRateLimit);

    Json::Value window;
    window["writes"] = 1;
    // An hour, so that the second write falls inside the window however slowly the test runs.
    window["window_ms"] = 3600000;
    control.command("healthlog-rate-limit", window);
    EXPECT_EQ(LogLogvaultData(handle, "one", 3), 0);
    EXPECT_EQ(LogLogvaultData(handle, "two", 3), VRSRV_RC_KhlWriteRateLimit);
    // Set back before the status cases, whose expected -1 must come from the HTTP status and not
    // be mixed up with the rate-limit code.
    window["writes"] = 0;
    control.command("healthlog-rate-limit", window);

    for (int status : {500, 404, 401, 400}) {
        Json::Value shape;
        shape["status"] = status;
        control.command("healthlog-https-reply", shape);
        EXPECT_EQ(LogLogvaultData(handle, "failed", 6), -1) << status;
    }
    // Only "one" was stored; the limited calls and the four failed statuses must leave no record
    // behind.
    EXPECT_EQ(healthLog()["records"].size(), 1u);
}

TEST_F(LogvaultTest, HttpsRepliesAreZeroedAndOnlyAWholeOneIsTaken)
{
    useHttps();
    const int32_t logClass = AllocateLogvaultClass("KIV");
    ASSERT_GT(logClass, 0);
    struct Case {
        const char *what;
        const char *type;
        // -1 leaves the emulator's reply at its full length, as the accepted media-type case
        // shows; other values cut the body to that many bytes.
        int size;
        int32_t expected;
    } cases[] = {
        {"empty body", "application/octet-stream", 0, -1},
        {"JSON body", "application/json", -1, -1},
        {"no content type", "", -1, -1},
        {"media type with parameters", "Application/Octet-Stream; q=1", -1, logClass},
        // A reply shorter than its packet is a cut one, not a result of 0.
        {"header only", "application/octet-stream", 8, -1},
        {"one byte short", "application/octet-stream", LOGVAULT_REPLY_SIZE - 1, -1},
    };
    for (const Case &c : cases) {
        Json::Value shape;
        shape["content_type"] = c.type;
        shape["body_size"] = c.size;
        control.command("healthlog-https-reply", shape);
        EXPECT_EQ(AllocateLogvaultClass("KIV"), c.expected) << c.what;
    }

    // Nothing of a short body is taken: the reply holds only the failure.
    Json::Value shape;
    // Ten bytes end in the middle of the result at bytes 8 to 11, so a client that copied what
    // arrived would show it in the checks below.
    shape["body_size"] = 10;
    control.command("healthlog-https-reply", shape);
    uint8_t request[LOGVAULT_REQUEST_SIZE];
    InitializeLogvaultRequest(request);
    request[12] = 13;
    memcpy(request + 20, "KIV", 3);
    uint8_t reply[LOGVAULT_REPLY_SIZE];
    // A non-zero fill shows that the client itself clears the buffer: a byte it left alone would
    // still read 0xEE.
    memset(reply, 0xEE, sizeof reply);
    EXPECT_FALSE(ExecuteLogvaultRequest(request, reply, "AllocateLogvaultClass"));
    // Puts the result together low byte first. A failure is four bytes of 0xFF, which read as -1.
    EXPECT_EQ(int32_t(reply[8] | reply[9] << 8 | reply[10] << 16 | uint32_t(reply[11]) << 24), -1);
    for (size_t at = 0; at < sizeof reply; ++at)
        if (at < 8 || at >= 12)
            ASSERT_EQ(reply[at], 0) << "byte " << at;
}

TEST_F(LogvaultTest, HttpsSendsNothingWithoutAVerifiedAddress)
{
    useHttps();
    TerminateLogvaultLibrary();
    // Discovery found nothing: no guessed address gets the key and token.
    seams.setLogvaultVnicLocator([](vrsrv::String &address, int32_t &port) {
        // The address is cleared but a usable port is given, so the refusal must rest on the empty
        // address alone. The start in useHttps() still succeeds; only the request fails.
        address.clear();
        port = 443;
    });
    useHttps();
    const size_t before = khlwrites();
    vrsrvtest::DebugLogCapture log("10");
    EXPECT_EQ(AllocateLogvaultClass("KIV"), -1);
    EXPECT_EQ(khlwrites(), before);
    EXPECT_NE(log.text().find("no verified virtual NIC address"), std::string::npos);
}

TEST_F(LogvaultTest, HttpsRefusesAPeerThatDoesNotMatchItsPin)
{
    useHttps();
    TerminateLogvaultLibrary();
    // Another certificate than the one pinned at the login.
    const std::string pin = vrsrv::TlsPeerTrust::PinFilePath(getenv("VRN_VNIC_SERVICE_IP"));
    // Has the form of 64 hex digits but belongs to no certificate used here, so the comparison
    // fails rather than the reading of the file.
    vrsrvtest::writeFile(pin, std::string(64, 'a') + "\n");
    const std::string token(session->sessionAuthToken.data(), session->sessionAuthToken.length());
    // The token of the first login is used again. Calling useHttps() would log in anew and meet
    // the changed pin before the health-log request was ever tried.
    ASSERT_TRUE(SetLogvaultAuthToken(token.c_str()));
    ASSERT_TRUE(InitLogvaultLibrary());
    const size_t before = khlwrites();
    EXPECT_EQ(AllocateLogvaultClass("KIV"), -1);
    EXPECT_EQ(khlwrites(), before);
    EXPECT_EQ(healthLog()["classes"].size(), 0u);
}

TEST_F(LogvaultTest, HttpsKeyAndTokenAreChecked)
{
    useHttps();
    // A token the emulator never issued.
    ASSERT_TRUE(SetLogvaultAuthToken("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(AllocateLogvaultClass("KIV"), -1);
    EXPECT_EQ(khlwriteEntries()[0]["refused"].asString(), "no live session");
    // A token the credentials record cannot hold is not sent at all.
    const size_t before = khlwrites();
    // Setting a 120-character token succeeds; it is the request that fails, before anything is
    // posted. The next post in the log therefore has index 1.
    ASSERT_TRUE(SetLogvaultAuthToken(std::string(120, 't').c_str()));
    EXPECT_EQ(AllocateLogvaultClass("KIV"), -1);
    EXPECT_EQ(khlwrites(), before);

    // A host key made from another UUID than the BMC reads.
    const std::string token(session->sessionAuthToken.data(), session->sessionAuthToken.length());
    ASSERT_TRUE(SetLogvaultAuthToken(token.c_str()));
    vrsrvtest::writeFile(LOGVAULT_PRODUCT_UUID_PATH,
                         std::string("11111111-2222-3333-4444-555555555555\n"));
    // The host key is made from the file at the start and kept. The file is put right before the
    // request, so the mismatch below proves that the request uses the kept key; the start after it
    // reads the file again and repairs the key.
    ASSERT_TRUE(InitLogvaultLibrary());
    vrsrvtest::writeFile(LOGVAULT_PRODUCT_UUID_PATH,
                         std::string(kivtest::kHealthLogKatUuid) + "\n");
    EXPECT_EQ(AllocateLogvaultClass("KIV"), -1);
    EXPECT_EQ(khlwriteEntries()[1]["refused"].asString(), "host key mismatch");
    ASSERT_TRUE(InitLogvaultLibrary());
    EXPECT_GT(AllocateLogvaultClass("KIV"), 0);
    EXPECT_EQ(healthLog()["classes"].size(), 1u);

    // Without a UUID there is no key, and the start says so.
    vrsrvtest::writeFile(LOGVAULT_PRODUCT_UUID_PATH, std::string("\n"));
    EXPECT_FALSE(InitLogvaultLibrary());
    // The file is shared by the tests in this process, so it must be restored even though this
    // start failed.
    vrsrvtest::writeFile(LOGVAULT_PRODUCT_UUID_PATH,
                         std::string(kivtest::kHealthLogKatUuid) + "\n");
}

} // namespace

// A discovery that found no address is held for a minute: the requests in
// between fail at once instead of probing again; after it, one new probe.
TEST_F(LogvaultTest, HttpsFailedDiscoveryIsHeldForAMinute)
{
    useHttps();
    TerminateLogvaultLibrary();
    std::atomic<int> probes{0};
    seams.setLogvaultVnicLocator([&](vrsrv::String &address, int32_t &port) {
        ++probes;
        address.clear();
        port = 443;
    });
    useHttps();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(AllocateLogvaultClass("KIV"), -1);
    // Three requests but one probe: the first request looks for the address and the next two use
    // its held failure.
    EXPECT_EQ(probes.load(), 1);
    // The clock moves by its step when it is read, so one read with the step set jumps ahead and a
    // step of 0 holds it there. At 59,000 ms the failure is still held; 1,000 ms more make the
    // full 60,000 and allow the second probe.
    clock.setStep(59000);
    (void)clock.MonotonicMs(); // a little under a minute later
    clock.setStep(0);
    EXPECT_EQ(AllocateLogvaultClass("KIV"), -1);
    EXPECT_EQ(probes.load(), 1);
    clock.setStep(1000);
    (void)clock.MonotonicMs();
    clock.setStep(0);
    EXPECT_EQ(AllocateLogvaultClass("KIV"), -1);
    EXPECT_EQ(probes.load(), 2);
}

// A start on the channel road, then a token: the stop still closes the
// channel the start opened.
TEST_F(LogvaultTest, StopAfterTheTokenBalancesAChannelStart)
{
    ASSERT_TRUE(InitLogvaultLibrary());
    ASSERT_EQ(vrsrv::GetLogvaultInitCount(), 1);
    // Any text will do, as no request is sent. The stop must go by how the start was made, not by
    // the token present now, or the channel would stay open.
    ASSERT_TRUE(SetLogvaultAuthToken("a-token"));
    vrsrvtest::DebugLogCapture log("10");
    TerminateLogvaultLibrary();
    EXPECT_EQ(vrsrv::GetLogvaultInitCount(), 0);
    EXPECT_NE(log.text().find("TerminateLogvaultLibrary: Channel closed"), std::string::npos);
}
