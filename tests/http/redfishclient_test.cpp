#include "httptestsupport.h"
#include "recordingtpmstore.h"
#include "testconstants.h"

#include "bmc/redfishservice.h"

#include "vrsrv/credentials.h"
#include "vrsrv/publickeycontext.h"
#include "vrsrv/redfishclient.h"
#include "vrsrv/redfishtransport.h"
#include "vrsrv/returncodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace {

using httptest::certificates;

const char kAppId[] = "c30e8b3b-ff6f-4aa2-98df-2ac09f86bb4e";
const char kAppName[] = "kiv";
const char kSalt[] = "salt-of-the-application-secret";
const char kSeed[] = "00112233445566778899aabbccddeeff";

std::string s(const vrsrv::String &text)
{
    return std::string(text.data(), text.length());
}

class RedfishClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bmc::HttpsOptions options = httptest::tlsOptions(certificates().server);
        options.clientCaPem = certificates().pki.ca().certificate;
        server = httptest::startServer(options, [this](const bmc::HttpsRequest &request) {
            if (intercept)
                if (std::optional<bmc::HttpsReply> reply = intercept(request))
                    return *reply;
            return service.handle(request);
        });
        ASSERT_TRUE(server);
        service.setUser("root", "p\"a\\ss\\\"w");
        const int port = server->port();
        config.setVnicLocator([port](vrsrv::String &address, int32_t &p) {
            address.assignCString("127.0.0.1");
            p = port;
            return true;
        });
        config.setAppTokenStoreFactory([this] { return store.make(); });
    }
    void TearDown() override
    {
        config.setVnicLocator(nullptr);
        config.setAppTokenStoreFactory(nullptr);
    }

    std::string url() const { return httptest::baseUrl(*server); }
    std::vector<bmc::HttpsRequest> requests() const { return server->requests(); }
    std::vector<bmc::HttpsRequest> requestsTo(const std::string &method,
                                              const std::string &path) const
    {
        std::vector<bmc::HttpsRequest> found;
        for (const bmc::HttpsRequest &r : requests())
            if (r.method == method && strcasecmp(r.path().c_str(), path.c_str()) == 0)
                found.push_back(r);
        return found;
    }
    int32_t get(redfish::Client &client, const char *path)
    {
        return client.Transaction("GET", path, nullptr, nullptr, 0, response);
    }

    vrsrvtest::ScopedSeams config{vrsrvtest::PrivatePins(), httptest::testConfig()};
    vrsrvtest::DebugLogCapture log;
    bmc::RedfishService service;
    std::function<std::optional<bmc::HttpsReply>(const bmc::HttpsRequest &)> intercept;
    std::unique_ptr<bmc::HttpsServer> server;
    httptest::RecordingTpmStore store;
    vrsrv::HttpResponse response;
};

TEST_F(RedfishClientTest, ServerNamesChooseTheHttpsRoad)
{
    const std::string port = std::to_string(server->port());
    const std::string names[] = {
        url(),
        "HTTPS://127.0.0.1:" + port,
        "127.0.0.1:" + port + "/ignored/path",
        // Any URL is forced to HTTPS, and its user information dropped.
        "http://someone:secret@127.0.0.1:" + port,
        "vnic:",
        "VNIC:",
    };
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        server->clearRequests();
        redfish::Client client(name.c_str());
        EXPECT_EQ(client.lastResult, 0);
        ASSERT_NE(client.pTransport, nullptr);
        EXPECT_EQ(client.vnicSession, strcasecmp(name.c_str(), "vnic:") == 0);
        ASSERT_EQ(get(client, "/redfish/v1"), 0);
        EXPECT_EQ(response.statusCode, 200);
        EXPECT_FALSE(requests().at(0).hasHeader("Authorization"));
    }
}

// "vnic:" with an IPv6 address builds the fields itself: a real server on
// "::1" answers.
TEST(RedfishClientIPv6, VnicRoadToAnIPv6Address)
{
    vrsrvtest::ScopedSeams config{vrsrvtest::PrivatePins(), httptest::testConfig()};
    bmc::HttpsOptions options = httptest::tlsOptions(certificates().selfA);
    options.address = "::1";
    auto server = httptest::startServer(
        options, [](const bmc::HttpsRequest &) { return httptest::textReply(200, "ok"); });
    if (!server)
        GTEST_SKIP() << "no IPv6 loopback here";
    const int port = server->port();
    config.setVnicLocator([port](vrsrv::String &address, int32_t &p) {
        address.assignCString("::1");
        p = port;
        return true;
    });
    redfish::Client client("vnic:");
    config.setVnicLocator(nullptr);
    ASSERT_EQ(client.lastResult, 0);
    ASSERT_NE(client.pTransport, nullptr);
    vrsrv::HttpResponse response;
    EXPECT_EQ(client.Transaction("GET", "/redfish/v1", nullptr, nullptr, 0, response), 0);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(RedfishClientTest, SetServerNameRulesAndReset)
{
    redfish::Client client;
    EXPECT_EQ(client.lastResult, -1);
    EXPECT_EQ(client.SetServerName(nullptr), VRSRV_RC_InvalidParameter);
    EXPECT_EQ(client.SetServerName(""), VRSRV_RC_InvalidParameter);
    EXPECT_EQ(get(client, "/redfish/v1"), VRSRV_RC_NotConnected);
    ASSERT_EQ(client.SetServerName(url().c_str()), 0);
    redfish::Transport *first = client.pTransport;
    EXPECT_EQ(client.SetServerName("vnic:"), VRSRV_RC_NotSupported);
    EXPECT_EQ(client.pTransport, first);
    EXPECT_FALSE(client.vnicSession);
    client.defaultHeaders.add("X-Extra", "1");
    client.omitODataVersion = true;
    client.Reset();
    EXPECT_EQ(client.pTransport, nullptr);
    EXPECT_EQ(client.lastResult, -1);
    EXPECT_EQ(client.defaultHeaders.count(), 0u);
    EXPECT_FALSE(client.omitODataVersion);
    EXPECT_TRUE(client.logoutOnDestroy);
    EXPECT_EQ(client.SetServerName("vnic:"), 0);
    EXPECT_TRUE(client.vnicSession);

    // No virtual NIC answers: no transport.
    config.setVnicLocator([](vrsrv::String &, int32_t &) { return false; });
    redfish::Client other("vnic:");
    EXPECT_EQ(other.lastResult, VRSRV_RC_InvalidServerName);
    EXPECT_EQ(other.pTransport, nullptr);
    EXPECT_EQ(other.SetServerName("vnic:"), VRSRV_RC_InvalidServerName);
    // The real discovery would read the host's SMBIOS table.
    config.setVnicLocator(nullptr);

    // A name that is no URL leaves the client without transport: nothing
    // may reach port 443 of the host a half-parsed name named.
    for (const char *name : {"https://127.0.0.1:99999/", "https://127.0.0.1:80x/",
                             "https://[::1]:8443/", "https://::1/"}) {
        SCOPED_TRACE(name);
        redfish::Client bad;
        EXPECT_EQ(bad.SetServerName(name), VRSRV_RC_InvalidServerName);
        EXPECT_EQ(bad.lastResult, VRSRV_RC_InvalidServerName);
        EXPECT_EQ(bad.pTransport, nullptr);
        EXPECT_EQ(bad.Login("root", "secret"), VRSRV_RC_NotConnected);
    }

    // A server name that cannot be used still installs the transport; the
    // first exchange reports the HTTP client's result.
    redfish::Client broken("https:///nohost");
    EXPECT_EQ(broken.lastResult, 0);
    ASSERT_NE(broken.pTransport, nullptr);
    EXPECT_FALSE(broken.pTransport->IsConnected());
    EXPECT_EQ(get(broken, "/redfish/v1"), VRSRV_RC_NotConnected);
}

TEST_F(RedfishClientTest, TransactionCodesByStatus)
{
    redfish::Client client(url().c_str());
    const struct {
        int status;
        int32_t rc;
    } cases[] = {{200, 0},
                 {201, 0},
                 {204, 0},
                 {207, 0},
                 {299, 0},
                 {401, VRSRV_RC_AccessDenied},
                 {403, VRSRV_RC_HttpErrorStatus},
                 {404, VRSRV_RC_HttpErrorStatus},
                 {500, VRSRV_RC_HttpErrorStatus},
                 {302, VRSRV_RC_HttpErrorStatus}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        service.failNext("GET", "/redfish/v1", c.status,
                         "{\"status\":" + std::to_string(c.status) + "}", 1);
        EXPECT_EQ(get(client, "/redfish/v1"), c.rc);
        EXPECT_EQ(client.lastResult, c.rc);
        EXPECT_EQ(response.resultCode, c.rc);
        EXPECT_EQ(response.statusCode, c.status);
        // The answer stays with the caller.
        EXPECT_EQ(s(response.body), "{\"status\":" + std::to_string(c.status) + "}");
    }
    EXPECT_TRUE(client.pTransport->IsConnected());
}

TEST_F(RedfishClientTest, RedirectsOnlyToAbsoluteUrlsAndOnlyOnce)
{
    redfish::Client client(url().c_str());
    ASSERT_EQ(client.Login("root", "p\"a\\ss\\\"w"), 0);
    const std::string token = s(client.sessionAuthToken);

    // Absolute: the path and query of the Location, on the same server.
    service.redirectNext("/redfish/v1/Old", "https://elsewhere.example:1234/redfish/v1?from=old",
                         1);
    server->clearRequests();
    EXPECT_EQ(get(client, "/redfish/v1/Old"), 0);
    auto log = requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].target, "/redfish/v1?from=old");
    EXPECT_EQ(log[1].header("X-Auth-Token"), token);
    EXPECT_EQ(response.statusCode, 200);

    const struct {
        const char *name;
        std::string location;
        size_t requests;
    } refused[] = {
        {"relative", "/redfish/v1", 1},
        {"no path after the host", "https://elsewhere.example", 1},
        {"scheme-relative without a path", "//host", 1},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        service.redirectNext("/redfish/v1/Old", c.location, 1);
        server->clearRequests();
        EXPECT_EQ(get(client, "/redfish/v1/Old"), VRSRV_RC_HttpErrorStatus);
        EXPECT_EQ(response.statusCode, 308);
        EXPECT_EQ(requests().size(), c.requests);
    }

    // A second 308 is not followed.
    service.redirectNext("/redfish/v1/A", "https://h/redfish/v1/B", 1);
    service.redirectNext("/redfish/v1/B", "https://h/redfish/v1", 1);
    server->clearRequests();
    EXPECT_EQ(get(client, "/redfish/v1/A"), VRSRV_RC_HttpErrorStatus);
    EXPECT_EQ(response.statusCode, 308);
    EXPECT_EQ(requests().size(), 2u);
}

TEST_F(RedfishClientTest, RequestsFromPartsCarryTheStandardHeaders)
{
    redfish::Client client(url().c_str());
    client.defaultHeaders.add("X-Default", "d");
    client.defaultHeaders.add("X-Both", "from-default");
    vrsrv::HeaderList extra;
    extra.add("X-Both", "from-extra");
    ASSERT_EQ(client.Transaction("GET", "/redfish/v1", &extra, nullptr, 0, response), 0);
    client.omitODataVersion = true;
    ASSERT_EQ(get(client, "/redfish/v1"), 0);
    const auto log = requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].header("OData-Version"), "4.0");
    EXPECT_EQ(log[0].header("X-Default"), "d");
    EXPECT_EQ(log[0].header("X-Both"), "from-extra");
    EXPECT_FALSE(log[0].hasHeader("X-Auth-Token"));
    EXPECT_FALSE(log[0].hasHeader("Content-Type"));
    EXPECT_FALSE(log[1].hasHeader("OData-Version"));
}

TEST_F(RedfishClientTest, LineFeedsBecomeCrLfOnlyInUntypedBodies)
{
    redfish::Client client(url().c_str());
    ASSERT_EQ(client.Login("root", "p\"a\\ss\\\"w"), 0);
    service.setResourceHandler([](const bmc::HttpsRequest &, const bmc::RedfishSession &) {
        return bmc::RedfishService::jsonReply(200, "{}");
    });
    const struct {
        const char *name;
        std::string body;
        const char *contentType; // given by the caller, or null
        std::string sent;
        std::string sentType;
    } cases[] = {
        {"untyped", "{\n\"a\":1\n}", nullptr, "{\r\n\"a\":1\r\n}", "application/json"},
        {"typed", "{\n\"a\":1\n}", "text/plain", "{\n\"a\":1\n}", "text/plain"},
        {"already CR LF", "a\r\nb\nc", nullptr, "a\r\nb\nc", "application/json"},
        {"one line", "{\"a\":1}", nullptr, "{\"a\":1}", "application/json"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        server->clearRequests();
        vrsrv::HeaderList extra;
        if (c.contentType)
            extra.add("Content-Type", c.contentType);
        ASSERT_EQ(client.Transaction("PATCH", "/redfish/v1/Systems/1", &extra, c.body.data(),
                                     c.body.size(), response),
                  0);
        const bmc::HttpsRequest got = requests().at(0);
        EXPECT_EQ(got.body, c.sent);
        EXPECT_EQ(got.header("Content-Length"), std::to_string(c.sent.size()));
        EXPECT_EQ(got.header("Content-Type"), c.sentType);
    }
    // Content-Encoding also keeps the body as it is.
    server->clearRequests();
    vrsrv::HeaderList encoded;
    encoded.add("Content-Encoding", "identity");
    const std::string body = "x\ny";
    ASSERT_EQ(client.Transaction("POST", "/redfish/v1/Systems", &encoded, body.data(), body.size(),
                                 response),
              0);
    EXPECT_EQ(requests().at(0).body, "x\ny");
}

TEST_F(RedfishClientTest, TransactionArgumentChecksSendNothing)
{
    redfish::Client unset;
    EXPECT_EQ(unset.Transaction("GET", "/", nullptr, nullptr, 0, response), VRSRV_RC_NotConnected);
    redfish::Client client(url().c_str());
    const char body[] = "x";
    EXPECT_EQ(client.Transaction("POST", "/p", nullptr, body, 0, response),
              VRSRV_RC_InvalidParameter);
    EXPECT_EQ(client.Transaction("POST", "/p", nullptr, nullptr, 5, response),
              VRSRV_RC_InvalidParameter);
    EXPECT_EQ(client.Transaction("", "/p", nullptr, nullptr, 0, response),
              VRSRV_RC_InvalidParameter);
    EXPECT_EQ(client.Transaction("GET", "", nullptr, nullptr, 0, response),
              VRSRV_RC_InvalidParameter);
    EXPECT_EQ(client.Transaction(nullptr, "/p", nullptr, nullptr, 0, response),
              VRSRV_RC_InvalidParameter);
    EXPECT_EQ(client.lastResult, VRSRV_RC_InvalidParameter);
    EXPECT_TRUE(requests().empty());
}

TEST_F(RedfishClientTest, PasswordLoginEscapesTheBodyAndHidesSecrets)
{
    const std::string password = "p\"a\\ss\\\"w";
    {
        redfish::Client client(url().c_str());
        ASSERT_EQ(client.Login("root", password.c_str()), 0);
        ASSERT_EQ(service.sessions().size(), 1u);
        const bmc::RedfishSession session = service.sessions()[0];
        EXPECT_EQ(s(client.sessionAuthToken), session.token);
        EXPECT_EQ(s(client.sessionLocation), session.location);
        EXPECT_EQ(session.user, "root");
        const bmc::HttpsRequest post =
            requestsTo("POST", "/redfish/v1/SessionService/Sessions/").at(0);
        EXPECT_EQ(post.header("Content-Type"), "application/json");
        EXPECT_EQ(post.body, "{\"UserName\":\"root\",\"Password\":\"p\\\"a\\\\ss\\\\\\\"w\"}");

        EXPECT_EQ(client.Login("root", password.c_str()), VRSRV_RC_NotSupported);
        ASSERT_EQ(get(client, "/redfish/v1/SessionService/Sessions"), 0);
        EXPECT_EQ(requests().back().header("X-Auth-Token"), session.token);
        // Leaving the scope logs out.
    }
    EXPECT_TRUE(service.sessions().empty());
    EXPECT_EQ(requestsTo("DELETE", "/redfish/v1/SessionService/Sessions/1").size(), 1u);
    const std::string text = log.text();
    EXPECT_EQ(text.find(password), std::string::npos);
    EXPECT_NE(text.find("(hidden)"), std::string::npos);
    for (const bmc::HttpsRequest &r : requests())
        if (!r.header("X-Auth-Token").empty())
            EXPECT_EQ(text.find(r.header("X-Auth-Token")), std::string::npos);
}

TEST_F(RedfishClientTest, PasswordLoginFailuresAndArguments)
{
    redfish::Client unset;
    EXPECT_EQ(unset.Login("root", "x"), VRSRV_RC_NotConnected);
    redfish::Client client(url().c_str());
    EXPECT_EQ(client.Login("root", "wrong"), VRSRV_RC_AccessDenied);
    EXPECT_TRUE(client.sessionAuthToken.isEmpty());
    EXPECT_EQ(client.Login(nullptr, "x"), VRSRV_RC_InvalidParameter);
    EXPECT_EQ(client.Login("", "x"), VRSRV_RC_InvalidParameter);
    EXPECT_EQ(client.Login("root", nullptr), VRSRV_RC_InvalidParameter);
    EXPECT_EQ(client.Login(static_cast<const VRSRV_CREDENTIALS *>(nullptr)),
              VRSRV_RC_InvalidParameter);
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(RedfishClientTest, AbsoluteSessionLocationIsReducedToItsPath)
{
    service.setLocationPrefix("https://127.0.0.1:" + std::to_string(server->port()));
    redfish::Client client(url().c_str());
    ASSERT_EQ(client.Login("root", "p\"a\\ss\\\"w"), 0);
    EXPECT_EQ(s(client.sessionLocation), "/redfish/v1/SessionService/Sessions/1");
    EXPECT_EQ(client.Logout(), 0);
    EXPECT_TRUE(service.sessions().empty());
}

TEST_F(RedfishClientTest, CredentialRecordKinds)
{
    redfish::Client client(url().c_str());
    VRSRV_CREDENTIALS record;
    std::memset(&record, 0, sizeof record);

    record.CredentialType = BLIF_CredentialType_None;
    EXPECT_EQ(client.Login(&record), 0);
    EXPECT_TRUE(client.sessionAuthToken.isEmpty());

    record.CredentialType = BLIF_CredentialType_SessionToken;
    EXPECT_EQ(client.Login(&record), VRSRV_RC_NotSupported); // empty token
    std::strcpy(record.szToken, "adopted-token");
    record.cbToken = 13;
    EXPECT_EQ(client.Login(&record), 0);
    EXPECT_EQ(s(client.sessionAuthToken), "adopted-token");
    EXPECT_FALSE(client.logoutOnDestroy);

    redfish::Client other(url().c_str());
    std::memset(&record, 0, sizeof record);
    record.CredentialType = BLIF_CredentialType_Stored;
    EXPECT_EQ(other.Login(&record), VRSRV_RC_NotSupported);
}

TEST_F(RedfishClientTest, AdoptedSessionIsNotDeletedOnDestruction)
{
    {
        redfish::Client owner(url().c_str());
        ASSERT_EQ(owner.Login("root", "p\"a\\ss\\\"w"), 0);
        VRSRV_CREDENTIALS record;
        std::memset(&record, 0, sizeof record);
        record.CredentialType = BLIF_CredentialType_SessionToken;
        const std::string token = s(owner.sessionAuthToken);
        std::strcpy(record.szToken, token.c_str());
        record.cbToken = uint32_t(token.size());
        {
            redfish::Client adopter(url().c_str());
            ASSERT_EQ(adopter.Login(&record), 0);
            ASSERT_EQ(get(adopter, "/redfish/v1/SessionService/Sessions"), 0);
        }
        EXPECT_EQ(service.sessions().size(), 1u);
        owner.logoutOnDestroy = false;
    }
    EXPECT_EQ(service.sessions().size(), 1u);
    EXPECT_TRUE(requestsTo("DELETE", "/redfish/v1/SessionService/Sessions/1").empty());
}

TEST_F(RedfishClientTest, LogoutEmptiesTheSessionWhateverHappens)
{
    redfish::Client unset;
    EXPECT_EQ(unset.Logout(), VRSRV_RC_NotConnected);

    redfish::Client client(url().c_str());
    EXPECT_EQ(client.Logout(), 0);
    EXPECT_TRUE(requests().empty());

    client.sessionAuthToken.assignCString("token-without-location");
    EXPECT_EQ(client.Logout(), VRSRV_RC_NotSupported);
    EXPECT_TRUE(client.sessionAuthToken.isEmpty());
    EXPECT_TRUE(requests().empty());

    ASSERT_EQ(client.Login("root", "p\"a\\ss\\\"w"), 0);
    service.failNext("DELETE", "/redfish/v1/SessionService/Sessions/1", 500, "{}", 1);
    EXPECT_EQ(client.Logout(), VRSRV_RC_HttpErrorStatus);
    EXPECT_TRUE(client.sessionAuthToken.isEmpty());
    EXPECT_TRUE(client.sessionLocation.isEmpty());
}

class CertificateLoginTest : public RedfishClientTest
{
protected:
    void import(const bmc::PemPair &pair)
    {
        ASSERT_EQ(key.ImportCertificate(pair.certificate.data(), pair.certificate.size(), 2), 0);
        ASSERT_EQ(key.ImportPrivateKey(pair.key.data(), pair.key.size(), nullptr, 2), 0);
        std::memset(&record, 0, sizeof record);
        record.CredentialType = BLIF_CredentialType_PublicKey;
        record.pPublicKey = &key;
    }
    vrsrv::crypto::PublicKeyContext key;
    VRSRV_CREDENTIALS record;
};

TEST_F(CertificateLoginTest, ClientCertificateGivesASessionWithLowerCaseSegment)
{
    import(certificates().client);
    redfish::Client client(url().c_str());
    ASSERT_EQ(client.Login(&record), 0);
    ASSERT_EQ(service.sessions().size(), 1u);
    EXPECT_EQ(service.sessions()[0].kind, "certificate");
    // The BMC answered ".../Sessions/Cert1ABC/".
    EXPECT_EQ(s(client.sessionLocation), "/redfish/v1/SessionService/Sessions/cert1abc/");
    const bmc::HttpsRequest login = requestsTo("GET", "/html/login_cert.html").at(0);
    EXPECT_TRUE(login.clientCertificateVerified);
    ASSERT_EQ(get(client, "/redfish/v1/SessionService/Sessions"), 0);
    EXPECT_EQ(client.Logout(), 0);
    EXPECT_TRUE(service.sessions().empty());
}

TEST_F(CertificateLoginTest, UntrustedCertificateIsRefused)
{
    import(certificates().selfA);
    redfish::Client client(url().c_str());
    EXPECT_EQ(client.Login(&record), VRSRV_RC_AccessDenied);
    EXPECT_TRUE(client.sessionAuthToken.isEmpty());
    EXPECT_TRUE(service.sessions().empty());
}

class AppLoginTest : public RedfishClientTest
{
protected:
    void SetUp() override
    {
        RedfishClientTest::SetUp();
        store.put(kAppId, kSeed, kSalt);
        service.addAppAccount(kAppId, kAppName, kSeed, true);
    }
    int32_t login(redfish::Client &client)
    {
        return client.Login(vrsrv::String(kAppId), vrsrv::String(kAppName), vrsrv::String(kSalt));
    }
    std::string derive(const std::string &seed)
    {
        return bmc::RedfishService::deriveAppToken(seed, kAppName, kAppId);
    }
    std::string bmcToken() { return service.appAccounts().at(0).token; }
};

TEST_F(AppLoginTest, DerivedTokenIsAcceptedAndSavedAndTheChainMovesOn)
{
    std::string expected = kSeed;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        expected = derive(expected);
        redfish::Client client("vnic:");
        ASSERT_EQ(login(client), 0);
        EXPECT_FALSE(client.sessionAuthToken.isEmpty());
        EXPECT_FALSE(client.sessionLocation.isEmpty());
        EXPECT_EQ(store.token(kAppId), expected);
        EXPECT_EQ(bmcToken(), expected);
        ASSERT_EQ(get(client, "/redfish/v1/SessionService/Sessions"), 0);
    }
    const auto posts = requestsTo("POST", "/redfish/v1/SessionService/Sessions/");
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].body,
              "{\"ComputedAT\":true,\"AppToken\":\"" + derive(kSeed) +
                  "\",\"Signature\":\"\",\"DigestType\":\"None\",\"HostAppName\":\"kiv\","
                  "\"HostAppId\":\"" +
                  std::string(kAppId) + "\"}");
    const auto calls = store.calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].operation, "Retrieve");
    EXPECT_EQ(calls[0].salt, kSalt);
    EXPECT_EQ(calls[1].operation, "Save");
    EXPECT_EQ(calls[1].token, derive(kSeed));
    EXPECT_EQ(calls[1].salt, kSalt);
    // No token reaches the log.
    const std::string text = log.text();
    EXPECT_EQ(text.find(kSeed), std::string::npos);
    EXPECT_EQ(text.find(expected), std::string::npos);
}

TEST_F(AppLoginTest, OlderBmcGetsOneMorePostWithTheSeed)
{
    service.setComputedTokenSupport(false);
    redfish::Client client("vnic:");
    ASSERT_EQ(login(client), 0);
    EXPECT_FALSE(client.sessionAuthToken.isEmpty());
    const auto posts = requestsTo("POST", "/redfish/v1/SessionService/Sessions/");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_NE(posts[0].body.find("\"ComputedAT\":true"), std::string::npos);
    EXPECT_EQ(posts[1].body.find("ComputedAT"), std::string::npos);
    EXPECT_NE(posts[1].body.find(std::string("\"AppToken\":\"") + kSeed + "\""), std::string::npos);
    // The stored token stays the seed.
    EXPECT_EQ(store.token(kAppId), kSeed);
    EXPECT_EQ(bmcToken(), kSeed);
    for (const auto &call : store.calls())
        EXPECT_NE(call.operation, "Save");

    // A second refusal is returned as it is.
    redfish::Client again("vnic:");
    service.failNext("POST", "/redfish/v1/SessionService/Sessions", 400,
                     "{\"error\":\"ComputedAT unknown\"}", 2);
    server->clearRequests();
    EXPECT_EQ(login(again), VRSRV_RC_HttpErrorStatus);
    EXPECT_EQ(requestsTo("POST", "/redfish/v1/SessionService/Sessions/").size(), 2u);
}

TEST_F(AppLoginTest, RefusalsAndTheirCodes)
{
    struct Case {
        const char *name;
        std::function<void()> arrange;
        int32_t rc;
        size_t posts;
    };
    const Case cases[] = {
        {"inactive account", [&] { service.setAppAccountActive(kAppId, false); },
         VRSRV_RC_InactiveAppAccount, 1},
        {"token chain broken",
         [&] { store.put(kAppId, "ffeeddccbbaa99887766554433221100", kSalt); },
         VRSRV_RC_AccessDenied, 1},
        {"wrong salt", [&] { store.put(kAppId, kSeed, "other salt"); }, VRSRV_RC_AccessDenied, 1},
        {"store fails", [&] { store.retrieveStatus = VRSRV_RC_TpmNvReadFailed; },
         VRSRV_RC_TpmNvReadFailed, 0},
        // The store's own code for an id it does not hold.
        {"id not in store",
         [&] {
             store.reset();
             store.put("another-id-0000-0000-0000-000000000000", kSeed, kSalt);
         },
         VRSRV_RC_AppIdNotFoundInBlob, 0},
        {"2xx that is not JSON",
         [&] {
             intercept = [](const bmc::HttpsRequest &r) -> std::optional<bmc::HttpsReply> {
                 if (r.method != "POST")
                     return std::nullopt;
                 return httptest::textReply(201, "created");
             };
         },
         VRSRV_RC_InvalidDataFormat, 1},
        {"207 without session",
         [&] {
             service.failNext("POST", "/redfish/v1/SessionService/Sessions", 207,
                              "{\"partial\":true}", 1);
         },
         0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        store.reset();
        store.put(kAppId, kSeed, kSalt);
        service.setAppAccountActive(kAppId, true);
        intercept = nullptr;
        c.arrange();
        server->clearRequests();
        redfish::Client client("vnic:");
        EXPECT_EQ(login(client), c.rc);
        EXPECT_EQ(client.lastResult, c.rc);
        EXPECT_EQ(requestsTo("POST", "/redfish/v1/SessionService/Sessions/").size(), c.posts);
        EXPECT_TRUE(client.sessionAuthToken.isEmpty());
        EXPECT_EQ(bmcToken(), kSeed);
    }
}

// The BMC has accepted the derived token when the save runs: one failed
// save is tried again; a second failure ends the session on the BMC (none
// leaks) and returns the store's code, and the log says the stored token
// is one step behind, which the next login meets as a refusal.
TEST_F(AppLoginTest, SaveFailureIsRetriedOnceThenEndsTheSession)
{
    const struct {
        int failures;
        int32_t rc;
    } cases[] = {{1, 0}, {2, VRSRV_RC_TpmNvWriteFailed}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failures);
        const std::string before = store.token(kAppId);
        ASSERT_EQ(bmcToken(), before);
        const size_t sessions = service.sessions().size();
        const size_t calls = store.calls().size();
        store.saveStatus = VRSRV_RC_TpmNvWriteFailed;
        store.saveFailures = c.failures;
        redfish::Client client("vnic:");
        EXPECT_EQ(login(client), c.rc);
        EXPECT_EQ(bmcToken(), derive(before));
        size_t saves = 0;
        for (size_t i = calls; i < store.calls().size(); ++i)
            saves += store.calls()[i].operation == "Save";
        EXPECT_EQ(saves, 2u);
        if (c.rc == 0) {
            EXPECT_EQ(store.token(kAppId), derive(before));
            EXPECT_FALSE(client.sessionAuthToken.isEmpty());
            EXPECT_EQ(service.sessions().size(), sessions + 1);
            continue;
        }
        EXPECT_TRUE(client.sessionAuthToken.isEmpty());
        EXPECT_EQ(service.sessions().size(), sessions) << "the session leaked";
        EXPECT_EQ(store.token(kAppId), before);
        EXPECT_NE(log.text().find("SaveAppToken Failed for recreated app account"),
                  std::string::npos);
        EXPECT_NE(log.text().find("one step behind"), std::string::npos);
        store.saveStatus = 0;
        redfish::Client next("vnic:");
        EXPECT_EQ(login(next), VRSRV_RC_AccessDenied);
    }
}

TEST_F(AppLoginTest, ArgumentAndRoadChecks)
{
    redfish::Client unset;
    EXPECT_EQ(login(unset), VRSRV_RC_NotConnected);

    redfish::Client client("vnic:");
    const struct {
        std::string id, name, salt;
    } bad[] = {
        {std::string(kAppId).substr(1), kAppName, kSalt},
        {std::string(kAppId) + "0", kAppName, kSalt},
        {"", kAppName, kSalt},
        {kAppId, "", kSalt},
        {kAppId, kAppName, ""},
    };
    for (const auto &b : bad)
        EXPECT_EQ(client.Login(vrsrv::String(b.id.c_str()), vrsrv::String(b.name.c_str()),
                               vrsrv::String(b.salt.c_str())),
                  VRSRV_RC_InvalidParameter)
            << b.id << "/" << b.name << "/" << b.salt;

    // Only over the virtual NIC.
    redfish::Client byUrl(url().c_str());
    EXPECT_EQ(login(byUrl), VRSRV_RC_NotSupported);

    // Not twice.
    ASSERT_EQ(login(client), 0);
    EXPECT_EQ(login(client), VRSRV_RC_NotSupported);
    EXPECT_TRUE(store.calls().size() == 2u);

    // An empty store gives an empty seed, which the derivation refuses.
    store.reset();
    redfish::Client fresh("vnic:");
    EXPECT_EQ(login(fresh), VRSRV_RC_InvalidParameter);
}

TEST_F(AppLoginTest, ExceptionsBecomeMinus35)
{
    config.setAppTokenStoreFactory([]() -> std::unique_ptr<Oxa::VNIC::TPMUtility> {
        throw std::runtime_error("store exploded");
    });
    redfish::Client client("vnic:");
    EXPECT_EQ(login(client), VRSRV_RC_Exception);
    EXPECT_NE(log.text().find("Generic Exception store exploded"), std::string::npos);
}

TEST(KeyBasedKeyDerive, KnownAnswerAndChecks)
{
    redfish::Client client;
    vrsrv::String out;
    ASSERT_EQ(client.KeyBasedKeyDeriveAppToken(kivtest::kAppTokenKatSeed, 32,
                                               kivtest::kAppTokenKatName, 3,
                                               kivtest::kAppTokenKatId, 36, out),
              0);
    EXPECT_EQ(s(out), kivtest::kAppTokenKatDerived);
    EXPECT_EQ(client.lastResult, 0);
    // Upper-case digits name the same key.
    std::string upper = kivtest::kAppTokenKatSeed;
    for (char &c : upper)
        c = char(toupper(c));
    vrsrv::String again;
    ASSERT_EQ(client.KeyBasedKeyDeriveAppToken(upper.c_str(), 32, "kiv", 3, kivtest::kAppTokenKatId,
                                               36, again),
              0);
    EXPECT_EQ(s(again), kivtest::kAppTokenKatDerived);
    // The emulator's own derivation agrees.
    EXPECT_EQ(bmc::RedfishService::deriveAppToken(kivtest::kAppTokenKatSeed, "kiv",
                                                  kivtest::kAppTokenKatId),
              kivtest::kAppTokenKatDerived);

    const struct {
        const char *name;
        const char *token;
        size_t length;
        const char *appName;
        const char *appId;
    } bad[] = {
        {"31 characters", kivtest::kAppTokenKatSeed, 31, "kiv", kivtest::kAppTokenKatId},
        {"33 characters", "00112233445566778899aabbccddeeff0", 33, "kiv", kivtest::kAppTokenKatId},
        {"not hexadecimal", "0011223344556677889900aabbccddzz", 32, "kiv", kivtest::kAppTokenKatId},
        {"no token", nullptr, 32, "kiv", kivtest::kAppTokenKatId},
        {"no name", kivtest::kAppTokenKatSeed, 32, nullptr, kivtest::kAppTokenKatId},
        {"no id", kivtest::kAppTokenKatSeed, 32, "kiv", nullptr},
    };
    for (const auto &b : bad) {
        vrsrv::String unchanged("before");
        EXPECT_EQ(client.KeyBasedKeyDeriveAppToken(b.token, b.length, b.appName, b.appName ? 3 : 0,
                                                   b.appId, b.appId ? 36 : 0, unchanged),
                  VRSRV_RC_InvalidParameter)
            << b.name;
        EXPECT_EQ(s(unchanged), "before") << b.name;
    }
}

TEST(KeyBasedKeyDerive, GenericModesMacsAndResults)
{
    redfish::Client client;
    const unsigned char key[16] = {1, 2, 3};
    unsigned char out[16];
    EXPECT_EQ(client.KeyBasedKeyDeriveGeneric(key, 16, "l", 1, "c", 1, nullptr, 0, out, 16,
                                              "SHA256", "counter", "HMAC"),
              0);
    EXPECT_EQ(client.lastResult, -1) << "a success is not stored";
    EXPECT_EQ(client.KeyBasedKeyDeriveGeneric(key, 16, "l", 1, "c", 1, nullptr, 0, out, 16,
                                              "SHA256", "sideways", "HMAC"),
              VRSRV_RC_GeneralFailure);
    EXPECT_EQ(client.KeyBasedKeyDeriveGeneric(key, 16, "l", 1, "c", 1, nullptr, 0, out, 16,
                                              "SHA256", "counter", "POLY1305"),
              VRSRV_RC_GeneralFailure);
    EXPECT_EQ(client.KeyBasedKeyDeriveGeneric(nullptr, 16, "l", 1, "c", 1, nullptr, 0, out, 16,
                                              "SHA256", "counter", "HMAC"),
              VRSRV_RC_InvalidParameter);
    EXPECT_EQ(client.KeyBasedKeyDeriveGeneric(key, 16, "l", 1, "c", 1, nullptr, 0, out, 0, "SHA256",
                                              "counter", "HMAC"),
              VRSRV_RC_InvalidParameter);
    EXPECT_EQ(client.lastResult, VRSRV_RC_InvalidParameter);
    // A digest the KDF does not know fails inside it.
    EXPECT_EQ(client.KeyBasedKeyDeriveGeneric(key, 16, "l", 1, "c", 1, nullptr, 0, out, 16,
                                              "NOSUCH", "counter", "HMAC"),
              VRSRV_RC_GeneralFailure);
    // The label changes the result.
    unsigned char other[16];
    ASSERT_EQ(client.KeyBasedKeyDeriveGeneric(key, 16, "m", 1, "c", 1, nullptr, 0, other, 16,
                                              "SHA256", "counter", "HMAC"),
              0);
    EXPECT_NE(std::memcmp(out, other, 16), 0);
}

} // namespace
