// The application-account login with the real TPM store on the sandbox's
// swtpm: the seed is read from the TPM, the derived token the emulator
// accepts is written back, and the next login derives from that one.
#include "httptestsupport.h"
#include "tpmtestsupport.h"

#include "bmc/redfishservice.h"

#include "vrsrv/redfishclient.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/tpmrequesthandler.h"
#include "vrsrv/tpmutility.h"

#include <gtest/gtest.h>

namespace {

const char kAppId[] = "c30e8b3b-ff6f-4aa2-98df-2ac09f86bb4e";
const char kAppName[] = "kiv";
const char kSalt[] = "Q9mJDRd34cIqyX2scJUHTMxrObTW9Etb";
const char kSeed[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Opens a store of its own for each call, so the checks see what the TPM holds and not something a
// client kept in memory.
std::string storedToken()
{
    auto store = Oxa::VNIC::CreateTPMUtility();
    vrsrv::String token;
    EXPECT_EQ(Oxa::VNIC::TPMRequestHandler::RetrieveAppToken(store.get(), vrsrv::String(kAppId),
                                                             vrsrv::String(kSalt), token),
              0);
    return std::string(token.data(), token.length());
}

TEST(AppLoginWithTpm, TokenChainThroughTheRealStore)
{
    // Clears what earlier tests left in the TPM, so the chain starts from the seed saved below.
    tpmtest::resetTpm();
    vrsrvtest::ScopedSeams config{vrsrvtest::PrivatePins(), httptest::testConfig()};
    config.config().tpmTcti = tpmtest::swtpmTcti();
    config.config().tpmSemaphoreWaitMs = 2000;
    // The two settings are changed in the held configuration and installed here, which must happen
    // before the first store is created.
    config.apply();
    {
        // The inner block destroys this store before storedToken() opens another.
        auto store = Oxa::VNIC::CreateTPMUtility();
        ASSERT_EQ(Oxa::VNIC::TPMRequestHandler::SaveAppToken(store.get(), vrsrv::String(kAppId),
                                                             vrsrv::String(kSeed),
                                                             vrsrv::String(kSalt)),
                  0);
    }
    ASSERT_EQ(storedToken(), kSeed);

    bmc::RedfishService service;
    // The service starts from the same seed as the TPM. Both sides must derive the same next
    // token, or the login would be refused.
    service.addAppAccount(kAppId, kAppName, kSeed, true);
    auto server =
        httptest::startServer(httptest::tlsOptions(httptest::certificates().server),
                              [&](const bmc::HttpsRequest &r) { return service.handle(r); });
    ASSERT_TRUE(server);
    const int port = server->port();
    // Sends "vnic:" to the emulator's loopback port. The port is captured by value, so the locator
    // does not depend on the local variable.
    config.setVnicLocator([port](vrsrv::String &address, int32_t &p) {
        address.assignCString("127.0.0.1");
        p = port;
        return true;
    });

    std::string expected = kSeed;
    for (int round = 0; round < 2; ++round) {
        // Round 0 expects the token derived from the seed, round 1 the one derived from that
        // result. Each round uses a new client, so only the TPM can carry the token from one login
        // to the next.
        expected = bmc::RedfishService::deriveAppToken(expected, kAppName, kAppId);
        redfish::Client client("vnic:");
        ASSERT_EQ(
            client.Login(vrsrv::String(kAppId), vrsrv::String(kAppName), vrsrv::String(kSalt)), 0)
            << round;
        EXPECT_EQ(storedToken(), expected) << round;
        // Store and service must have moved on together; if one lagged behind, the next login
        // would start from different tokens.
        EXPECT_EQ(service.appAccounts().at(0).token, expected) << round;
        vrsrv::HttpResponse response;
        EXPECT_EQ(client.Transaction("GET", "/redfish/v1/SessionService/Sessions", nullptr, nullptr,
                                     0, response),
                  0);
    }

    // A wrong salt decrypts to bytes that are no token: the derivation
    // refuses them, nothing is sent and nothing saved.
    const size_t before = server->requests().size();
    redfish::Client client("vnic:");
    EXPECT_EQ(
        client.Login(vrsrv::String(kAppId), vrsrv::String(kAppName), vrsrv::String("another salt")),
        VRSRV_RC_InvalidParameter);
    EXPECT_EQ(server->requests().size(), before);
    EXPECT_EQ(storedToken(), expected);
    // Removes the locator, so later tests in this process do not find a server that is gone.
    config.setVnicLocator(nullptr);
}

} // namespace
