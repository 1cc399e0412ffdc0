// "vnic:" leads to port 443 when the virtual NIC reports 443 or 0: a fixed
// port, so inside the sandbox only.
#include "httptestsupport.h"

#include "bmc/redfishservice.h"

#include "vrsrv/redfishclient.h"

#include <gtest/gtest.h>

namespace {

// The server takes port 443 itself, so a client can reach it only if both reported values lead
// there: 443 directly, and 0 by falling back to the default.
TEST(VnicServerName, DefaultPortWhenTheNicSays443OrNothing)
{
    vrsrvtest::ScopedSeams config{vrsrvtest::PrivatePins(), httptest::testConfig()};
    bmc::RedfishService service;
    bmc::HttpsOptions options = httptest::tlsOptions(httptest::certificates().server);
    options.port = 443;
    auto server = httptest::startServer(
        options, [&](const bmc::HttpsRequest &r) { return service.handle(r); });
    ASSERT_TRUE(server);
    for (int reported : {443, 0}) {
        config.setVnicLocator([reported](vrsrv::String &address, int32_t &port) {
            address.assignCString("127.0.0.1");
            port = reported;
            return true;
        });
        redfish::Client client("vnic:");
        // The constructor leaves its result in lastResult, so a failure to resolve "vnic:" shows
        // here, before any request.
        ASSERT_EQ(client.lastResult, 0) << reported;
        vrsrv::HttpResponse response;
        EXPECT_EQ(client.Transaction("GET", "/redfish/v1", nullptr, nullptr, 0, response), 0)
            << reported;
        EXPECT_NE(std::string(response.body.data(), response.body.length()).find("PRODGEN"),
                  std::string::npos);
    }
    config.setVnicLocator(nullptr);
    // One request per round: both values reached this server, and creating a client sent nothing
    // of its own.
    EXPECT_EQ(server->requests().size(), 2u);
}

} // namespace
