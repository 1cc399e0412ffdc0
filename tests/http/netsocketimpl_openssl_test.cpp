// The TLS socket: argument checks, lines and reads, and the client
// certificate presented in the handshake.
#include "httptestsupport.h"

#include "vrsrv/credentials.h"
#include "vrsrv/httpclient.h"
#include "vrsrv/netsocketimpl_openssl.h"
#include "vrsrv/publickeycontext.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/url.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using httptest::certificates;
using httptest::parseUrl;

using httptest::get;

// Runs a server that asks for a client certificate without insisting on one: a client with none is
// still answered. The tests can then tell from the recorded requests who presented what.
class ClientCertificateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bmc::HttpsOptions options = httptest::tlsOptions(certificates().server);
        options.clientCaPem = certificates().pki.ca().certificate;
        server = httptest::startServer(
            options, [](const bmc::HttpsRequest &) { return httptest::textReply(200, "ok"); });
        // A fatal failure in SetUp() keeps the test body from running, so the tests use server and
        // keyContext without checking them again.
        ASSERT_TRUE(server);
        const std::string cert = certificates().client.certificate;
        const std::string key = certificates().client.key;
        ASSERT_EQ(keyContext.ImportCertificate(cert.data(), cert.size(), 2), 0);
        ASSERT_EQ(keyContext.ImportPrivateKey(key.data(), key.size(), nullptr, 2), 0);
    }

    // The settings come first among the members, so they are in place before the server starts and
    // are restored after it is destroyed.
    vrsrvtest::ScopedSeams config{vrsrvtest::PrivatePins(), httptest::testConfig()};
    std::unique_ptr<bmc::HttpsServer> server;
    vrsrv::crypto::PublicKeyContext keyContext;
};

TEST_F(ClientCertificateTest, KeyContextIsPresentedInTheHandshake)
{
    VRSRV_CREDENTIALS credentials;
    std::memset(&credentials, 0, sizeof credentials);
    credentials.CredentialType = BLIF_CredentialType_PublicKey;
    // The credentials hold a bare pointer, so the key context must outlive their use. As a fixture
    // member it does.
    credentials.pPublicKey = &keyContext;
    ASSERT_EQ(get(httptest::baseUrl(*server), &credentials), 0);
    // get() makes a new client for each call. This one has no credentials, and the certificate of
    // the call before must not carry over to it.
    ASSERT_EQ(get(httptest::baseUrl(*server)), 0);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].clientCertificate);
    EXPECT_TRUE(requests[0].clientCertificateVerified);
    EXPECT_NE(requests[0].clientSubject.find("kiv-agent"), std::string::npos);
    EXPECT_FALSE(requests[1].clientCertificate);
}

TEST_F(ClientCertificateTest, CertificateTakenLaterOpensANewConnection)
{
    vrsrv::HttpClient client;
    ASSERT_EQ(client.Connect(parseUrl(httptest::baseUrl(*server))), 0);
    vrsrv::HttpRequest request;
    request.method.assignCString("GET");
    request.path.assignCString("/");
    vrsrv::HttpResponse response;
    ASSERT_EQ(client.SendRequest(request), 0);
    ASSERT_EQ(client.ReceiveResponse(response), 0);
    VRSRV_CREDENTIALS credentials;
    std::memset(&credentials, 0, sizeof credentials);
    credentials.CredentialType = BLIF_CredentialType_PublicKey;
    credentials.pPublicKey = &keyContext;
    // The client is already connected, and its handshake took place without a certificate. The
    // next request has to go over a new connection to present one.
    ASSERT_EQ(client.UseCredentials(&credentials), 0);
    ASSERT_EQ(client.SendRequest(request), 0);
    ASSERT_EQ(client.ReceiveResponse(response), 0);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].clientCertificate);
    EXPECT_TRUE(requests[1].clientCertificateVerified);
    // One connection for each request: had the first been reused, this would be 1 and the second
    // request would carry no certificate.
    EXPECT_EQ(server->connections(), 2);
}

TEST(NetSocketImpl_OpenSSL, ArgumentChecks)
{
    vrsrvtest::ScopedSeams config{vrsrvtest::PrivatePins(), httptest::testConfig()};
    vrsrv::NetSocketImpl_OpenSSL socket;
    EXPECT_EQ(socket.Connect("", 443, true, nullptr), VRSRV_RC_InvalidParameter);
    EXPECT_EQ(socket.Connect(nullptr, 443, true, nullptr), VRSRV_RC_InvalidParameter);
    EXPECT_EQ(socket.Connect("127.0.0.1", 0, true, nullptr), VRSRV_RC_InvalidParameter);
    EXPECT_FALSE(socket.IsOpen());
    char buffer[16];
    // Starting from 7 shows that a failed Read() still sets the count to 0, rather than leaving
    // the old value.
    uint32_t count = 7;
    EXPECT_EQ(socket.Read(buffer, sizeof buffer, &count), VRSRV_RC_NotConnected);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(socket.Write("x", 1), VRSRV_RC_NotConnected);
    EXPECT_EQ(socket.Flush(), VRSRV_RC_NotConnected);
}

TEST(NetSocketImpl_OpenSSL, LinesAndReadsOverPlainTcp)
{
    vrsrvtest::ScopedSeams config{vrsrvtest::PrivatePins(), httptest::testConfig()};
    // The handler captures the reply by reference, so it is declared before the server and
    // outlives it.
    bmc::HttpsReply reply;
    reply.raw = "first line\r\nsecond\n" + std::string(5000, 'L') + "\nrest-of-it";
    auto server = httptest::startServer(httptest::plainOptions(),
                                        [&](const bmc::HttpsRequest &) { return reply; });
    ASSERT_TRUE(server);
    vrsrv::NetSocketImpl_OpenSSL socket;
    ASSERT_EQ(socket.Connect("127.0.0.1", server->port(), false, nullptr), 0);
    // Connecting an open socket again is refused, and the refusal leaves the first connection
    // usable, as the exchange below shows.
    EXPECT_EQ(socket.Connect("127.0.0.1", server->port(), false, nullptr),
              VRSRV_RC_InvalidOperation);
    // The empty line ends the request headers; the server needs it to see a complete request and
    // answer.
    ASSERT_EQ(socket.WriteString(vrsrv::String("GET / HTTP/1.1\r\n\r\n")), 0);
    ASSERT_EQ(socket.Flush(), 0);

    char small[8];
    uint32_t count = 0;
    // One of the 8 bytes is kept back, so 7 arrive. The remainder of the line is not lost: the
    // next ReadLine() starts at "ine".
    ASSERT_EQ(socket.ReadLine(small, sizeof small, &count), 0);
    EXPECT_EQ(std::string(small, count), "first l"); // size - 1 bytes
    vrsrv::String line;
    ASSERT_EQ(socket.ReadLine(line), 0);
    EXPECT_EQ(std::string(line.data(), line.length()), "ine\r\n");
    ASSERT_EQ(socket.ReadLine(line), 0);
    EXPECT_EQ(std::string(line.data(), line.length()), "second\n");
    // The line is 5001 bytes with its newline, and comes in two pieces: kMaxLine bytes, then the
    // remainder. With a limit of 4096 that would be 4096 and 905. The checks hold for limits from
    // 2501 to 5000; outside that range the line would split differently.
    ASSERT_EQ(socket.ReadLine(line), 0);
    EXPECT_EQ(line.length(), vrsrv::NetSocket::kMaxLine);
    ASSERT_EQ(socket.ReadLine(line), 0);
    EXPECT_EQ(line.length(), 5000 - vrsrv::NetSocket::kMaxLine + 1);
    char rest[64];
    // Asks for 64 bytes and gets 10. A short count at the end of the stream is a success, not an
    // error.
    ASSERT_EQ(socket.Read(rest, sizeof rest, &count), 0);
    EXPECT_EQ(std::string(rest, count), "rest-of-it"); // the stream ended
    // The end of the stream also reads as success with length 0. An empty line differs from it,
    // because ReadLine() keeps the line ending and so returns at least "\n".
    ASSERT_EQ(socket.ReadLine(line), 0);
    EXPECT_EQ(line.length(), 0u);
    socket.Close();
    EXPECT_FALSE(socket.IsOpen());
}

} // namespace
