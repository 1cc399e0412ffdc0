// The Redfish client against the emulator process over its HTTPS road
// (sim/sandbox --bmc-https-ca): the test CA is installed as the trusted
// BMC CA, so the certificate is verified and nothing is pinned; the
// emulator's control socket scripts the answers.
#include "bmccontrol.h"
#include "httptestsupport.h"
#include "recordingtpmstore.h"
#include "testconstants.h"

#include "bmc/redfishservice.h"

#include "vrsrv/redfishclient.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/tlspeertrust.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const char kAppId[] = "c30e8b3b-ff6f-4aa2-98df-2ac09f86bb4e";
const char kAppName[] = "kiv";
const char kSalt[] = "the application secret";
const char kSeed[] = "00112233445566778899aabbccddeeff";

// Copied by length, so a zero byte in a body does not cut the text short.
std::string s(const vrsrv::String &text)
{
    return std::string(text.data(), text.length());
}

// The address the sandbox announces, as the virtual-NIC discovery reads it.
bool fromEnvironment(vrsrv::String &address, int32_t &port)
{
    const char *ip = std::getenv("VRN_VNIC_SERVICE_IP");
    const char *p = std::getenv("VRN_VNIC_SERVICE_PORT");
    // Both variables are checked before either output is written, so a false return leaves address
    // and port as they were.
    if (!ip || !p)
        return false;
    address.assignCString(ip);
    port = std::atoi(p);
    return true;
}

// The tests share a separate emulator process, so SetUp clears it and adds one user before a test
// scripts its own case. The seams in config decide where "vnic:" finds its address and which store
// an app login uses.
class EmulatorHttpsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(bmctest::BmcControl::available());
        control.reset();
        control.command("https-reset");
        Json::Value user;
        user["user"] = "admin";
        // The quote and the backslash have to be escaped in the login's JSON; unescaped, they
        // would break the text and the logins below would fail.
        user["password"] = "quote\" and back\\slash";
        control.command("https-user", user);
        config.setVnicLocator(fromEnvironment);
        // The lambda captures this fixture and hands out its store, so TearDown has to remove it
        // before the members are destroyed.
        config.setAppTokenStoreFactory([this] { return store.make(); });
    }
    void TearDown() override
    {
        config.setVnicLocator(nullptr);
        config.setAppTokenStoreFactory(nullptr);
    }
    Json::Value requests() { return control.command("https-requests")["requests"]; }

    vrsrvtest::ScopedSeams config{vrsrvtest::PrivatePins(), httptest::testConfig()};
    bmctest::BmcControl control;
    httptest::RecordingTpmStore store;
    vrsrv::HttpResponse response;
};

TEST_F(EmulatorHttpsTest, ServiceRootOverTheVerifiedVnicRoad)
{
    Json::Value facts;
    // Set over the control socket and read back through HTTPS: generation 7 has to appear in the
    // service root as "PRODGEN":"Oxa7".
    facts["generation"] = 7;
    control.command("facts", facts);
    redfish::Client client("vnic:");
    ASSERT_EQ(client.lastResult, 0);
    EXPECT_TRUE(client.vnicSession);
    ASSERT_EQ(client.Transaction("GET", "/redfish/v1", nullptr, nullptr, 0, response), 0);
    EXPECT_TRUE(IsJsonResponse(response));
    EXPECT_NE(s(response.body).find("\"PRODGEN\":\"Oxa7\""), std::string::npos) << s(response.body);
    // The CA vouched for the certificate: nothing was pinned.
    EXPECT_NE(access(vrsrv::TlsPeerTrust::PinFilePath("127.0.0.1").c_str(), F_OK), 0);
}

TEST_F(EmulatorHttpsTest, PasswordSessionAndTheResourceTree)
{
    Json::Value seed;
    seed["path"] = "/redfish/v1/Systems/1";
    seed["value"]["Id"] = "1";
    seed["value"]["PowerState"] = "On";
    control.command("resource-put", seed);
    {
        redfish::Client client(("https://" + std::string(std::getenv("VRN_VNIC_SERVICE_IP")) + ":" +
                                std::getenv("VRN_VNIC_SERVICE_PORT"))
                                   .c_str());
        // Asked before Login on purpose: the refusal shows that the 0 further down comes from the
        // session and not from an open resource.
        EXPECT_EQ(client.Transaction("GET", "/redfish/v1/Systems/1", nullptr, nullptr, 0, response),
                  VRSRV_RC_AccessDenied);
        ASSERT_EQ(client.Login("admin", "quote\" and back\\slash"), 0);
        ASSERT_EQ(client.Transaction("GET", "/redfish/v1/Systems/1", nullptr, nullptr, 0, response),
                  0);
        EXPECT_NE(s(response.body).find("\"PowerState\":\"On\""), std::string::npos)
            << s(response.body);
        // Two lone line feeds go in, 22 bytes in all. The request log checked below must show each
        // of them as a carriage return and line feed, which makes 24.
        const std::string patch = "{\n\"PowerState\":\"Off\"\n}";
        ASSERT_EQ(client.Transaction("PATCH", "/redfish/v1/Systems/1", nullptr, patch.data(),
                                     patch.size(), response),
                  0);
        EXPECT_EQ(control.command("https-sessions")["sessions"].size(), 1u);
    }
    // The session is gone with the client, the change stays in the tree.
    EXPECT_EQ(control.command("https-sessions")["sessions"].size(), 0u);
    Json::Value get;
    get["path"] = "/redfish/v1/Systems/1";
    EXPECT_EQ(control.command("resource-get", get)["value"]["PowerState"].asString(), "Off");
    // Starts as false, so a log without any PATCH fails as well; with several, the last one would
    // decide.
    bool crlf = false;
    for (const Json::Value &r : requests())
        if (r["method"].asString() == "PATCH")
            crlf = r["body"].asString() == "{\r\n\"PowerState\":\"Off\"\r\n}";
    EXPECT_TRUE(crlf);

    // The log's tail from an index: what a long run asks for after each step.
    const Json::Value all = control.command("https-requests");
    ASSERT_GE(all["requests"].size(), 2u);
    Json::Value from;
    from["from"] = all["requests"].size() - 1;
    const Json::Value tail = control.command("https-requests", from);
    // The count is the size of the whole log, not of the slice: with 6 requests, from is 5, one
    // entry comes back and count is still 6.
    EXPECT_EQ(tail["count"].asUInt64(), all["requests"].size());
    ASSERT_EQ(tail["requests"].size(), 1u);
    EXPECT_EQ(tail["requests"][0]["sequence"],
              all["requests"][all["requests"].size() - 1]["sequence"]);
    from["from"] = 1000000;
    EXPECT_EQ(control.command("https-requests", from)["requests"].size(), 0u);
}

TEST_F(EmulatorHttpsTest, RedirectsFramingAndConnections)
{
    redfish::Client client("vnic:");
    ASSERT_EQ(client.Login("admin", "quote\" and back\\slash"), 0);

    Json::Value redirect;
    redirect["path"] = "/redfish/v1/Moved";
    redirect["location"] = "https://bmc.example/redfish/v1";
    control.command("https-redirect", redirect);
    // The .example domain is reserved and leads to no real host, yet the call must give 0; the
    // same path redirected to a location without scheme and host gives VRSRV_RC_HttpErrorStatus
    // below.
    EXPECT_EQ(client.Transaction("GET", "/redfish/v1/Moved", nullptr, nullptr, 0, response), 0);
    redirect["location"] = "/redfish/v1";
    control.command("https-redirect", redirect);
    EXPECT_EQ(client.Transaction("GET", "/redfish/v1/Moved", nullptr, nullptr, 0, response),
              VRSRV_RC_HttpErrorStatus);

    // Taken after the login and the redirects, so only connections opened by the GETs below can
    // raise the count.
    const int before = control.command("https-info")["connections"].asInt();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(client.Transaction("GET", "/redfish/v1", nullptr, nullptr, 0, response), 0);
    EXPECT_EQ(control.command("https-info")["connections"].asInt(), before) << "kept alive";

    Json::Value framing;
    framing["keepAlive"] = false;
    framing["chunked"] = true;
    control.command("https-framing", framing);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(client.Transaction("GET", "/redfish/v1", nullptr, nullptr, 0, response), 0);
        EXPECT_NE(s(response.body).find("PRODGEN"), std::string::npos);
    }
    // The first went on the open connection and closed it; each later one
    // needed a new one.
    EXPECT_EQ(control.command("https-info")["connections"].asInt(), before + 2);
}

TEST_F(EmulatorHttpsTest, AppAccountLoginAndTheOlderBmcFallback)
{
    // Both sides start from the same seed: the store holds it for the client, the account holds it
    // as its token.
    store.put(kAppId, kSeed, kSalt);
    Json::Value account;
    account["hostAppId"] = kAppId;
    account["hostAppName"] = kAppName;
    account["token"] = kSeed;
    control.command("https-app-account", account);
    {
        redfish::Client client("vnic:");
        ASSERT_EQ(
            client.Login(vrsrv::String(kAppId), vrsrv::String(kAppName), vrsrv::String(kSalt)), 0);
    }
    // Login is expected to replace the seed on both sides by a token derived from seed, name and
    // id; the value to compare with comes from the emulator's own function.
    const std::string derived = bmc::RedfishService::deriveAppToken(kSeed, kAppName, kAppId);
    EXPECT_EQ(store.token(kAppId), derived);
    EXPECT_EQ(control.command("https-app-accounts")["accounts"][0]["token"].asString(), derived);

    Json::Value off;
    off["on"] = false;
    control.command("https-computed-token", off);
    {
        redfish::Client client("vnic:");
        ASSERT_EQ(
            client.Login(vrsrv::String(kAppId), vrsrv::String(kAppName), vrsrv::String(kSalt)), 0);
    }
    // The store already held the derived token, and that one must remain: deriving again from it
    // would give another value here.
    EXPECT_EQ(store.token(kAppId), derived) << "the seed stays after the fallback";

    // An inactive account must be told apart by its own return code, not folded into
    // VRSRV_RC_AccessDenied.
    account["active"] = false;
    control.command("https-app-account", account);
    redfish::Client client("vnic:");
    EXPECT_EQ(client.Login(vrsrv::String(kAppId), vrsrv::String(kAppName), vrsrv::String(kSalt)),
              VRSRV_RC_InactiveAppAccount);
}

} // namespace
