// The Redfish client over the channel roads ("local:", "blif:", a caller's
// channel) against the emulator process (sim/sandbox --bmc-https): the
// channel's own session token as the Redfish session, the login with two
// empty texts on a channel without security, the caller's channel left to
// the caller, channel errors as return codes, and one resource model seen
// from both roads.
#include "bmccontrol.h"
#include "channeltestsupport.h"
#include "httptestsupport.h"

#include "vrsrv/channel.h"
#include "vrsrv/channelsecurity.h"
#include "vrsrv/oxastatus.h"
#include "vrsrv/redfishclient.h"
#include "vrsrv/redfishlocaltransport.h"
#include "vrsrv/returncodes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using bmctest::BmcControl;

const char kUser[] = "root";
const char kPassword[] = "channel \"pass\\word";

std::string s(const vrsrv::String &text)
{
    return std::string(text.data(), text.length());
}

Json::Value args(const std::string &json)
{
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(json, v)) << json;
    return v;
}

vrsrv::Config seamConfig()
{
    vrsrv::Config config = bmctest::testConfig();
    config.httpConnectTimeoutMs = 5000;
    config.httpIoTimeoutMs = 5000;
    return config;
}

// Each test starts strict: the emulator refuses anonymous channels and unauthenticated Redfish
// requests, and one user is known on both roads. A test then loosens what it needs. The library's
// own state is cleared as well, since it outlives the clients of a single test.
class LocalRoadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(BmcControl::available()) << "run inside sim/sandbox --bmc-https";
        m_bmc.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
        m_bmc.command("https-reset");
        vrsrv::ResetChannelSecurityState();
        vrsrv::ResetGenerationCache();
        m_bmc.command("facts", args(R"({"generation":6,"security_state":3})"));
        Json::Value user;
        user["user"] = kUser;
        user["password"] = kPassword;
        // The same name and password are registered twice, once for the channel's login and once
        // for the HTTPS road, so one pair of constants serves both.
        m_bmc.command("security-user", user);
        m_bmc.command("https-user", user);
        m_bmc.command("security", args(R"({"anonymous":false})"));
        m_bmc.command("redfish-channel", args(R"({"requireAuth":true})"));
        Json::Value seed;
        seed["path"] = "/redfish/v1/Systems/1";
        seed["value"]["Id"] = "1";
        seed["value"]["PowerState"] = "On";
        m_bmc.command("resource-put", seed);
        // m_pins is declared after m_seams and its path does not exist when m_seams is
        // constructed, so the directory is filled in here and takes effect with apply().
        m_seams.config().tlsPinDirectory = m_pins.path();
        m_seams.apply();
        BlifInitialize(nullptr);
    }
    void TearDown() override
    {
        if (HasFailure())
            fprintf(stderr, "--- library debug log:\n%s\n", m_log.text().c_str());
        // The library is shut down first, so the wait checks that nothing is left in progress at
        // the emulator.
        BlifTerminate();
        EXPECT_TRUE(m_bmc.waitIdle());
    }
    int32_t get(redfish::Client &client, const char *path)
    {
        return client.Transaction("GET", path, nullptr, nullptr, 0, response);
    }
    Json::Value sessions() { return m_bmc.command("https-sessions")["sessions"]; }

    vrsrvtest::TestClock m_clock{1, vrsrvtest::TestClock::RealHundredth};
    vrsrvtest::ScopedSeams m_seams{m_clock, seamConfig()};
    vrsrvtest::TempDir m_pins;
    vrsrvtest::DebugLogCapture m_log;
    BmcControl m_bmc;
    vrsrv::HttpResponse response;
};

TEST_F(LocalRoadTest, ServerNamesAndTheChannelToken)
{
    // Two names in two spellings each: the choice of the local transport must not depend on upper
    // or lower case.
    for (const char *name : {"local:", "LOCAL:", "blif:", "Blif:"}) {
        SCOPED_TRACE(name);
        {
            // Without credentials the secured channel cannot be set up.
            redfish::Client anonymous(name);
            EXPECT_EQ(get(anonymous, "/redfish/v1"), VRSRV_RC_AccessDenied);
        }
        redfish::Client client(name);
        ASSERT_EQ(client.lastResult, 0);
        ASSERT_NE(dynamic_cast<redfish::LocalTransport *>(client.pTransport), nullptr);
        EXPECT_FALSE(client.vnicSession);
        ASSERT_EQ(client.Login(kUser, kPassword), 0);
        // The channel's token is the session: no Redfish session was made.
        EXPECT_EQ(client.sessionAuthToken.length(), 32u);
        EXPECT_FALSE(client.logoutOnDestroy);
        EXPECT_EQ(sessions().size(), 0u);
        ASSERT_EQ(get(client, "/redfish/v1"), 0);
        EXPECT_NE(s(response.body).find("PRODGEN"), std::string::npos);
        ASSERT_EQ(get(client, "/redfish/v1/Systems/1"), 0);
        EXPECT_NE(s(response.body).find("\"PowerState\":\"On\""), std::string::npos);
        // The channel's token has no session resource to delete.
        EXPECT_EQ(client.Logout(), VRSRV_RC_NotSupported);
        // Despite that return code Logout has done its local part: the token is dropped and the
        // client's own channel handle is null.
        EXPECT_TRUE(client.sessionAuthToken.isEmpty());
        EXPECT_EQ(static_cast<redfish::LocalTransport *>(client.pTransport)->ownChannel.hChannel,
                  nullptr);
        // Each name has to begin with a library that knows no security state from the pass before.
        // The client is still alive here, but its channel handle is already null, so it holds no
        // channel across the restart.
        BlifTerminate();
        vrsrv::ResetChannelSecurityState();
        BlifInitialize(nullptr);
        ASSERT_TRUE(m_bmc.waitIdle());
    }
}

TEST_F(LocalRoadTest, OneResourceModelOnBothRoads)
{
    // One client writes through the channel, the other reads through HTTPS, and both stay logged
    // in together: a copy of the tree kept per road would still say On.
    redfish::Client local("local:");
    ASSERT_EQ(local.Login(kUser, kPassword), 0);
    const std::string patch = "{\"PowerState\":\"Off\"}";
    ASSERT_EQ(local.Transaction("PATCH", "/redfish/v1/Systems/1", nullptr, patch.data(),
                                patch.size(), response),
              0);

    const std::string url = std::string("https://") + std::getenv("VRN_VNIC_SERVICE_IP") + ":" +
                            std::getenv("VRN_VNIC_SERVICE_PORT");
    redfish::Client https(url.c_str());
    ASSERT_EQ(https.Login(kUser, kPassword), 0);
    ASSERT_EQ(get(https, "/redfish/v1/Systems/1"), 0);
    EXPECT_NE(s(response.body).find("\"PowerState\":\"Off\""), std::string::npos)
        << s(response.body);
    EXPECT_NE(s(https.sessionAuthToken), s(local.sessionAuthToken));
    // A token that is neither the channel's nor a session's is refused.
    local.sessionAuthToken.assignCString("0123456789abcdefghijABCDEFGHIJ01");
    // The invented token has 32 characters, as long as a real channel token, so the refusal rests
    // on its value and not on its length.
    EXPECT_EQ(get(local, "/redfish/v1/Systems/1"), VRSRV_RC_AccessDenied);
    (void)local.Logout(); // clean-up; the checks are done
}

TEST_F(LocalRoadTest, WithoutChannelSecurityTwoEmptyTextsPostAnEmptyLogin)
{
    // Called before the client is made, so its channel is opened without security and there is no
    // channel token to use. Login then has to create a real Redfish session, in contrast to the
    // secured case.
    BlifDisableSecurity();
    {
        redfish::Client client("local:");
        ASSERT_EQ(client.Login("", ""), 0);
        EXPECT_TRUE(client.m_SecurityDisabled);
        ASSERT_EQ(sessions().size(), 1u);
        EXPECT_EQ(sessions()[0]["user"].asString(), "");
        EXPECT_EQ(s(client.sessionLocation), sessions()[0]["location"].asString());
        EXPECT_TRUE(client.logoutOnDestroy);
        ASSERT_EQ(get(client, "/redfish/v1/Systems/1"), 0);
    }
    // Destroying the client deleted its session.
    EXPECT_EQ(sessions().size(), 0u);

    m_bmc.command("redfish-channel", args(R"({"allowEmptyLogin":false})"));
    redfish::Client refused("local:");
    EXPECT_EQ(refused.Login("", ""), VRSRV_RC_AccessDenied);
    EXPECT_TRUE(refused.sessionAuthToken.isEmpty());
    // SetUp turned requireAuth on and the refused login left no token, so the request is refused
    // too.
    EXPECT_EQ(get(refused, "/redfish/v1/Systems/1"), VRSRV_RC_AccessDenied);
}

TEST_F(LocalRoadTest, CallersChannelStaysTheCallers)
{
    BlifDisableSecurity();
    // Without authentication no Login is needed, which leaves the ownership of the channel as the
    // only thing under test.
    m_bmc.command("redfish-channel", args(R"({"requireAuth":false})"));
    // The cast picks the constructor that takes a number; a bare 0 could also mean a null handle.
    BLIF::Channel holder(uint32_t(0));
    ASSERT_EQ(holder.status, 0);
    {
        redfish::Client client;
        ASSERT_EQ(client.UseLocalServer(&holder), 0);
        // A client takes its transport once; the refused second call must leave the first one
        // working, as the GET shows.
        EXPECT_EQ(client.UseLocalServer(&holder), VRSRV_RC_NotSupported);
        ASSERT_EQ(get(client, "/redfish/v1/Systems/1"), 0);
    }
    ASSERT_NE(holder.hChannel, nullptr);
    EXPECT_EQ(BlifPing(holder.hChannel), 0) << "the caller's channel is still open";
    EXPECT_EQ(holder.Close(), 0);

    // A holder without a handle gets one of its own, which it then owns.
    BLIF::Channel empty(static_cast<HCHANNEL>(nullptr));
    {
        redfish::Client client;
        ASSERT_EQ(client.UseLocalServer(&empty), 0);
        ASSERT_EQ(get(client, "/redfish/v1/Systems/1"), 0);
    }
    ASSERT_NE(empty.hChannel, nullptr);
    EXPECT_TRUE(empty.closeTheHandle);
    EXPECT_EQ(empty.Close(), 0);

    redfish::Client nothing;
    EXPECT_EQ(nothing.UseLocalServer(nullptr), VRSRV_RC_InvalidParameter);
}

TEST_F(LocalRoadTest, ChannelErrorsBecomeReturnCodes)
{
    struct Case {
        const char *name;
        const char *arrange; // control command, or ""
        bool login;
        const char *password;
        int32_t rc;
    };
    const Case cases[] = {
        {"no device node", R"({"cmd":"nodes","count":0})", false, kPassword,
         VRSRV_RC_DriverNotInstalled},
        {"every node busy", R"({"cmd":"fault","type":"open-error","errno":16,"count":-1})", false,
         kPassword, VRSRV_RC_IOError},
        {"channel login refused", "", true, "wrong", VRSRV_RC_AccessDenied},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The reset comes first to lift the fault of the case before; the user is then registered
        // anew, so in the last case only the password is wrong.
        m_bmc.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
        Json::Value user;
        user["user"] = kUser;
        user["password"] = kPassword;
        m_bmc.command("security-user", user);
        // An empty text is no valid JSON and args() would mark the test as failed, so the case
        // without a command is skipped here.
        if (*c.arrange)
            m_bmc.call(args(c.arrange));
        // The library is restarted after the arrangement, so it meets the missing or busy nodes
        // with nothing remembered from earlier.
        BlifTerminate();
        vrsrv::ResetChannelSecurityState();
        BlifInitialize(nullptr);
        redfish::Client client("local:");
        const int32_t rc = c.login ? client.Login(kUser, c.password) : get(client, "/redfish/v1");
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(client.lastResult, c.rc);
    }
    m_bmc.reset();
}

} // namespace
