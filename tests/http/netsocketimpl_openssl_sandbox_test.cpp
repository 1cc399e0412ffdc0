// The trusted CA files sit at fixed paths under /etc, and the default TLS
// port is 443: these cases run inside the sandbox only.
#include "httptestsupport.h"

#include "vrsrv/httpclient.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/tlspeertrust.h"
#include "vrsrv/url.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using httptest::certificates;
using httptest::parseUrl;

using httptest::get;

// Port 0 takes a free port. The result is null when the server did not start, with the failure
// already recorded.
std::unique_ptr<bmc::HttpsServer> serve(const bmc::PemPair &certificate,
                                        const std::string &address = "127.0.0.1", int port = 0)
{
    bmc::HttpsOptions options = httptest::tlsOptions(certificate);
    options.address = address;
    options.port = port;
    return httptest::startServer(
        options, [](const bmc::HttpsRequest &) { return httptest::textReply(200, "ok"); });
}

bool exists(const std::string &path)
{
    // lstat() does not follow links, so a dangling symbolic link still counts as existing.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class CaFileTest : public ::testing::TestWithParam<const char *>
{
protected:
    // Both CA files go first, so that only the one named by the parameter can vouch for a
    // certificate. Each case therefore tests its own path.
    void SetUp() override
    {
        unlink("/etc/oxa-ca.pem");
        unlink("/etc/bmc-ca.pem");
        vrsrvtest::writeFile(GetParam(), certificates().pki.ca().certificate);
    }
    void TearDown() override { unlink(GetParam()); }

    vrsrvtest::ScopedSeams config{vrsrvtest::PrivatePins(), httptest::testConfig()};
};

TEST_P(CaFileTest, CertificateFromTheCaIsAcceptedAndReplacesAPin)
{
    const std::string pin = vrsrv::TlsPeerTrust::PinFilePath("127.0.0.1");
    // This pin does not match the certificate served below. The connection must succeed through
    // the CA all the same, and the outdated pin must disappear.
    vrsrvtest::writeFile(pin, std::string(64, 'a') + "\n");
    chmod(pin.c_str(), 0600);
    auto server = serve(certificates().server);
    ASSERT_TRUE(server);
    EXPECT_EQ(get(httptest::baseUrl(*server)), 0);
    EXPECT_FALSE(exists(pin));
    // A second connection shows that acceptance through the CA does not write a new pin either.
    EXPECT_EQ(get(httptest::baseUrl(*server)), 0);
    EXPECT_FALSE(exists(pin));
    // The same certificate through a host name it names.
    EXPECT_EQ(get("https://localhost:" + std::to_string(server->port()) + "/"), 0);
}

TEST_P(CaFileTest, OpenSslServerWithTheSameCertificate)
{
    httptest::OpenSslServer server(certificates().file("server.pem"),
                                   certificates().file("server.key"));
    ASSERT_NE(server.port(), 0);
    EXPECT_EQ(get(server.url()), 0);
    EXPECT_FALSE(exists(vrsrv::TlsPeerTrust::PinFilePath("127.0.0.1")));
}

TEST_P(CaFileTest, CaCertificateForAnotherAddressCountsAsUnverified)
{
    // Signed by the CA, but for 127.0.0.1 only: at 127.0.0.2 it is pinned
    // like any unknown certificate, and later ones must match the pin.
    auto server = serve(certificates().server, "127.0.0.2");
    ASSERT_TRUE(server);
    EXPECT_EQ(get(httptest::baseUrl(*server)), 0);
    EXPECT_TRUE(exists(vrsrv::TlsPeerTrust::PinFilePath("127.0.0.2")));
    // The second server has another port, but the pin file is named by address alone, so the pin
    // from the first server applies. Its certificate differs from the pinned one and is refused.
    auto other = serve(certificates().selfA, "127.0.0.2");
    ASSERT_TRUE(other);
    EXPECT_EQ(get(httptest::baseUrl(*other)), VRSRV_RC_CertificateChainInvalid);
}

INSTANTIATE_TEST_SUITE_P(BothFiles, CaFileTest,
                         ::testing::Values("/etc/oxa-ca.pem", "/etc/bmc-ca.pem"));

TEST(DefaultPort, Port443MeansTlsWhateverTheScheme)
{
    vrsrvtest::ScopedSeams config{vrsrvtest::PrivatePins(), httptest::testConfig()};
    // The certificate is self-signed, so the first connection pins it and the next two must match
    // that pin.
    auto server = serve(certificates().selfA, "127.0.0.1", 443);
    ASSERT_TRUE(server);
    EXPECT_EQ(get("https://127.0.0.1"), 0);
    // Here the scheme says plain HTTP and only the port asks for TLS. The lines around it leave
    // the port out, and the last one the scheme too.
    EXPECT_EQ(get("http://127.0.0.1:443/"), 0);
    EXPECT_EQ(get("127.0.0.1"), 0);
    // Three recorded requests show that each URL form reached this server.
    EXPECT_EQ(server->requests().size(), 3u);
}

} // namespace
