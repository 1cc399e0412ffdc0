#include "httptestsupport.h"

#include "vrsrv/alloc.h"
#include "vrsrv/base64.h"
#include "vrsrv/credentials.h"
#include "vrsrv/httpclient.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/url.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using httptest::baseUrl;
using httptest::certificates;
using httptest::parseUrl;
using httptest::startServer;
using httptest::textReply;

std::string s(const vrsrv::String &text)
{
    return std::string(text.data(), text.length());
}

vrsrv::HttpRequest request(const char *method, const char *path, const std::string &body = "")
{
    vrsrv::HttpRequest r;
    r.method.assignCString(method);
    r.path.assignCString(path);
    if (!body.empty())
        r.body.copyFrom(body.data(), uint32_t(body.size()));
    return r;
}

// One request and its response over a client; the result of the first
// step that failed.
int32_t exchange(vrsrv::HttpClient &client, const vrsrv::HttpRequest &r,
                 vrsrv::HttpResponse &response)
{
    const int32_t rc = client.SendRequest(r);
    if (rc != 0)
        return rc;
    return client.ReceiveResponse(response);
}

class HttpClientTest : public ::testing::Test
{
protected:
    // A TLS server answering every request with the reply the test holds.
    void serve(bmc::HttpsOptions options = httptest::tlsOptions(certificates().server))
    {
        server = startServer(options, [this](const bmc::HttpsRequest &) { return reply; });
        ASSERT_TRUE(server);
        ASSERT_EQ(client.Connect(parseUrl(baseUrl(*server))), 0);
    }

    vrsrvtest::ScopedSeams config{vrsrvtest::PrivatePins(), httptest::testConfig()};
    bmc::HttpsReply reply = textReply(200, "hello");
    std::unique_ptr<bmc::HttpsServer> server;
    vrsrv::HttpClient client;
    vrsrv::HttpResponse response;
};

TEST_F(HttpClientTest, RequestHeadersInOrderWithReplacement)
{
    serve();
    client.SetHeader("X-Default", "one");
    client.SetHeader("Accept", "application/json");
    client.SetHeader("X-Default", "two");
    vrsrv::HttpRequest r = request("post", "/redfish/v1/x?y=1", "{\"a\":1}");
    r.headers.add("Content-Type", "application/json");
    r.headers.add("Connection", "close-please");
    ASSERT_EQ(exchange(client, r, response), 0);

    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    const bmc::HttpsRequest &got = requests[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/redfish/v1/x?y=1");
    EXPECT_EQ(got.version, "HTTP/1.1");
    EXPECT_EQ(got.body, "{\"a\":1}");
    const bmc::HeaderPairs expected = {
        {"Host", "127.0.0.1"},
        {"Accept", "application/json"},
        {"Accept-Encoding", "identity"},
        {"Connection", "Keep-Alive"},
        {"User-Agent", "libvrsrv/3.6.0.0 (Linux)"},
        {"Content-Type", "application/json"},
        {"Content-Length", "7"},
        {"X-Default", "two"},
        // A further Connection header is added, never replaced.
        {"Connection", "close-please"},
    };
    EXPECT_EQ(got.headers, expected);
}

TEST_F(HttpClientTest, NoBodyNoContentHeaders)
{
    serve();
    ASSERT_EQ(exchange(client, request("GET", "/"), response), 0);
    const bmc::HttpsRequest got = server->requests().at(0);
    EXPECT_FALSE(got.hasHeader("Content-Type"));
    EXPECT_FALSE(got.hasHeader("Content-Length"));
    EXPECT_FALSE(got.hasHeader("Authorization"));
    EXPECT_FALSE(got.hasHeader("X-Auth-Token"));
}

TEST_F(HttpClientTest, BasicAuthorizationFromTheUrl)
{
    serve();
    vrsrv::HttpClient withUser;
    const std::string url =
        "https://admin:pa:s\"s@127.0.0.1:" + std::to_string(server->port()) + "/";
    ASSERT_EQ(withUser.Connect(parseUrl(url)), 0);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(exchange(withUser, request("GET", "/"), response), 0);
    const std::string plain = "admin:pa:s\"s";
    char *encoded = vrsrv::Base64Encode(plain.data(), plain.size(), "Basic ");
    for (const bmc::HttpsRequest &got : server->requests())
        EXPECT_EQ(got.header("Authorization"), encoded);
    vrsrv::Free(encoded);
}

TEST_F(HttpClientTest, SessionTokenCredentials)
{
    serve();
    VRSRV_CREDENTIALS credentials;
    std::memset(&credentials, 0, sizeof credentials);
    credentials.CredentialType = BLIF_CredentialType_SessionToken;
    std::strcpy(credentials.szToken, "0123456789abcdef");
    credentials.cbToken = 16;
    ASSERT_EQ(client.UseCredentials(&credentials), 0);
    ASSERT_EQ(exchange(client, request("GET", "/"), response), 0);
    EXPECT_EQ(server->requests().at(0).header("X-Auth-Token"), "0123456789abcdef");
}

TEST_F(HttpClientTest, RequestTextWithLineBreaksIsRefused)
{
    serve();
    vrsrv::HttpRequest r = request("GET", "/");
    r.headers.add("X-Auth-Token", "abc\r\nX-Injected: 1");
    EXPECT_EQ(client.SendRequest(r), VRSRV_RC_InvalidParameter);
    EXPECT_EQ(exchange(client, request("GET", "/a b\r\nX: 1"), response),
              VRSRV_RC_InvalidParameter);
    // Nothing went out, and the client still works.
    ASSERT_EQ(exchange(client, request("GET", "/"), response), 0);
    EXPECT_EQ(server->requests().size(), 1u);
}

struct BodyCase {
    const char *name;
    bool chunked;
    bmc::Framing framing;
    std::string body;
    std::string expected;
};

TEST_F(HttpClientTest, BodiesByLengthAndChunks)
{
    serve();
    const std::string big(300 * 1024 + 7, 'b');
    const BodyCase cases[] = {
        {"length", false, bmc::Framing::Length, "hello", "hello"},
        {"empty length", false, bmc::Framing::Length, "", ""},
        {"chunked, two chunks", true, bmc::Framing::Chunked, "hello world", "hello world"},
        {"chunked, large", true, bmc::Framing::Chunked, big, big},
        {"length, large", false, bmc::Framing::Length, big, big},
        // Neither a length nor chunks: the body runs to the close.
        {"close-delimited", false, bmc::Framing::Close, "to the close", "to the close"},
    };
    for (const BodyCase &c : cases) {
        SCOPED_TRACE(c.name);
        reply = textReply(200, c.body);
        reply.framing = c.framing;
        ASSERT_EQ(exchange(client, request("GET", "/"), response), 0);
        EXPECT_EQ(response.statusCode, 200);
        EXPECT_EQ(s(response.body), c.expected);
        EXPECT_EQ(s(response.headers.get("Transfer-Encoding")), c.chunked ? "chunked" : "");
    }
}

struct RawCase {
    const char *name;
    std::string raw;
    int32_t rc;
    int status;
    std::string text;
    std::string body;
};

TEST_F(HttpClientTest, RawResponsesParseOrFail)
{
    serve();
    const RawCase cases[] = {
        {"minimal", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 0, 200, "OK", "hi"},
        {"HTTP/1.0", "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n", 0, 404, "Not Found",
         ""},
        {"lone line feeds", "HTTP/1.1 201 Created\nContent-Length: 3\n\nabc", 0, 201, "Created",
         "abc"},
        {"no status text", "HTTP/1.1 204\r\n\r\n", 0, 204, "", ""},
        {"padded text", "HTTP/1.1 200    Fine thanks   \r\n\r\n", 0, 200, "Fine thanks", ""},
        {"chunk extension",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n0\r\n\r\n", 0, 200,
         "OK", "abc"},
        // The body ends early: an I/O error, and no body.
        {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", VRSRV_RC_IOError,
         200, "OK", ""},
        {"short chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n01234",
         VRSRV_RC_IOError, 200, "OK", ""},
        {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", VRSRV_RC_InvalidDataFormat, 0, "", ""},
        {"lower case", "http/1.1 200 OK\r\n\r\n", VRSRV_RC_InvalidDataFormat, 0, "", ""},
        {"status 99", "HTTP/1.1 99 Low\r\n\r\n", VRSRV_RC_InvalidDataFormat, 0, "", ""},
        {"status 1000", "HTTP/1.1 1000 High\r\n\r\n", VRSRV_RC_InvalidDataFormat, 0, "", ""},
        {"no number", "HTTP/1.1 OK\r\n\r\n", VRSRV_RC_InvalidDataFormat, 0, "", ""},
        {"nothing", "\r\n", VRSRV_RC_InvalidDataFormat, 0, "", ""},
        {"header without colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n", VRSRV_RC_InvalidDataFormat,
         200, "OK", ""},
        {"header starting with colon", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", VRSRV_RC_InvalidDataFormat,
         200, "OK", ""},
        {"header line too long",
         "HTTP/1.1 200 OK\r\nX-Long: " + std::string(5000, 'a') + "\r\n\r\n",
         VRSRV_RC_InvalidDataFormat, 200, "OK", ""},
    };
    for (const RawCase &c : cases) {
        SCOPED_TRACE(c.name);
        reply = bmc::HttpsReply();
        reply.raw = c.raw;
        ASSERT_EQ(client.SendRequest(request("GET", "/")), 0);
        EXPECT_EQ(client.ReceiveResponse(response), c.rc);
        EXPECT_EQ(response.statusCode, c.status);
        EXPECT_EQ(s(response.statusText), c.text);
        EXPECT_EQ(s(response.body), c.body);
    }
}

TEST_F(HttpClientTest, HeadersKeepRepeatsAndBlanksBeforeTheColon)
{
    serve();
    reply = bmc::HttpsReply();
    reply.raw =
        "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Name :  v1 \r\nset-cookie: b=2\r\nEmpty:\r\n\r\n";
    ASSERT_EQ(exchange(client, request("GET", "/"), response), 0);
    ASSERT_EQ(response.headers.count(), 4u);
    EXPECT_EQ(s(response.headers.at(0).value), "a=1");
    EXPECT_EQ(s(response.headers.at(1).name), "X-Name ");
    EXPECT_EQ(s(response.headers.at(1).value), "v1");
    EXPECT_EQ(s(response.headers.at(2).name), "set-cookie");
    EXPECT_EQ(s(response.headers.at(2).value), "b=2");
    EXPECT_EQ(s(response.headers.at(3).value), "");
}

TEST_F(HttpClientTest, KeepAliveReusesOneConnection)
{
    serve();
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(exchange(client, request("GET", "/"), response), 0);
    EXPECT_EQ(server->connections(), 1);
}

TEST_F(HttpClientTest, AnythingButKeepAliveReconnects)
{
    serve();
    const std::string answers[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na",
        "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nb",
        "HTTP/1.1 200 OK\r\nConnection: upgrade, keep-alive\r\nContent-Length: 1\r\n\r\nc",
    };
    int connections = 1;
    for (const std::string &raw : answers) {
        reply = bmc::HttpsReply();
        reply.raw = raw;
        ASSERT_EQ(exchange(client, request("GET", "/"), response), 0) << raw;
        // The server closed after the raw answer: reuse would fail here.
        reply = textReply(200, "next");
        ASSERT_EQ(exchange(client, request("GET", "/"), response), 0) << raw;
        EXPECT_EQ(s(response.body), "next");
        EXPECT_EQ(server->connections(), ++connections) << raw;
    }
    // The letter case of Keep-Alive does not matter.
    reply = textReply(200, "x");
    reply.headers.emplace_back("Connection", "keep-alive");
    ASSERT_EQ(exchange(client, request("GET", "/"), response), 0);
    ASSERT_EQ(exchange(client, request("GET", "/"), response), 0);
    EXPECT_EQ(server->connections(), connections);
}

TEST_F(HttpClientTest, OrderOfCallsIsChecked)
{
    vrsrv::HttpClient fresh;
    EXPECT_EQ(fresh.SendRequest(request("GET", "/")), VRSRV_RC_NotConnected);
    EXPECT_EQ(fresh.ReceiveResponse(response), VRSRV_RC_InvalidOperation);
    serve();
    EXPECT_EQ(client.ReceiveResponse(response), VRSRV_RC_InvalidOperation);
    ASSERT_EQ(client.SendRequest(request("GET", "/")), 0);
    EXPECT_EQ(client.SendRequest(request("GET", "/")), VRSRV_RC_InvalidOperation);
    EXPECT_EQ(client.GetLastResult(), VRSRV_RC_InvalidOperation);
    EXPECT_EQ(client.ReceiveResponse(response), 0);
    EXPECT_EQ(client.GetLastResult(), 0);
}

TEST_F(HttpClientTest, ConnectChoosesSchemeAndPort)
{
    const struct {
        const char *url;
        int32_t rc;
    } cases[] = {
        {"ftp://127.0.0.1/", VRSRV_RC_InvalidDataFormat},
        {"https:///path", VRSRV_RC_InvalidServerName},
        {"/path", VRSRV_RC_InvalidServerName},
        {"https://127.0.0.1/", 0},
        {"HTTP://127.0.0.1:8080/", 0},
        {"127.0.0.1", 0},
    };
    for (const auto &c : cases) {
        vrsrv::HttpClient fresh;
        EXPECT_EQ(fresh.Connect(parseUrl(c.url)), c.rc) << c.url;
    }
}

TEST_F(HttpClientTest, PlainHttpServer)
{
    serve(httptest::plainOptions());
    reply.framing = bmc::Framing::Chunked;
    ASSERT_EQ(exchange(client, request("GET", "/"), response), 0);
    EXPECT_EQ(s(response.body), "hello");
}

TEST_F(HttpClientTest, RefusedConnectionReportsAndRecovers)
{
    serve();
    vrsrv::HttpClient other;
    const int port = server->port();
    server.reset();
    ASSERT_EQ(other.Connect(parseUrl("https://127.0.0.1:" + std::to_string(port))), 0);
    EXPECT_EQ(other.SendRequest(request("GET", "/")), VRSRV_RC_CannotConnect);
    EXPECT_EQ(other.ReceiveResponse(response), VRSRV_RC_InvalidOperation);
}

struct SizeCase {
    const char *name;
    std::string raw;
    uint32_t endlessChunk;
};

TEST_F(HttpClientTest, OversizedOrEndlessBodiesFail)
{
    serve();
    const SizeCase cases[] = {
        {"declared length over 2 GiB", "HTTP/1.1 200 OK\r\nContent-Length: 2147483649\r\n\r\nabc",
         0},
        {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 0},
        {"chunk over 2 GiB", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000001\r\nabc",
         0},
        {"huge chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n", 0},
        {"chunks adding up past 2 GiB",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n7ffffffd\r\n", 0},
        {"endless chunked body", "", 64 * 1024},
    };
    for (const SizeCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.endlessChunk) {
            // Shrinks the bound so the endless body reaches it quickly.
            config.config().httpMaxBodyBytes = 4 * 1024 * 1024;
            config.apply();
        }
        reply = bmc::HttpsReply();
        reply.raw = c.raw;
        reply.endlessChunkBytes = c.endlessChunk;
        ASSERT_EQ(client.SendRequest(request("GET", "/")), 0);
        EXPECT_EQ(client.ReceiveResponse(response), VRSRV_RC_InvalidSize);
        EXPECT_LE(response.body.length(), config.config().httpMaxBodyBytes);
        // The connection was closed; the next request works on a new one.
        reply = textReply(200, "after");
        ASSERT_EQ(exchange(client, request("GET", "/"), response), 0);
        EXPECT_EQ(s(response.body), "after");
    }
}

TEST_F(HttpClientTest, BodyAtTheBoundIsTaken)
{
    config.config().httpMaxBodyBytes = 1000;
    config.apply();
    serve();
    reply = textReply(200, std::string(1000, 'x'));
    ASSERT_EQ(exchange(client, request("GET", "/"), response), 0);
    EXPECT_EQ(response.body.length(), 1000u);
    reply.body.push_back('y');
    for (bmc::Framing framing : {bmc::Framing::Length, bmc::Framing::Chunked}) {
        reply.framing = framing;
        ASSERT_EQ(client.SendRequest(request("GET", "/")), 0);
        EXPECT_EQ(client.ReceiveResponse(response), VRSRV_RC_InvalidSize);
    }
}

TEST_F(HttpClientTest, SilentServerTimesOutWithinTheBound)
{
    // The short bounds only where the server stays silent: every step that
    // must succeed runs under the generous ones, so a loaded machine's slow
    // handshake is not taken for a timeout.
    const auto bounds = [this](uint32_t ms) {
        config.config().httpConnectTimeoutMs = ms;
        config.config().httpIoTimeoutMs = ms;
        config.apply();
    };
    const auto generous = vrsrv::GetConfig().httpIoTimeoutMs;
    // Far below the library's own bounds (30 s to connect), which a wait
    // that ignored the setting would run to; far above 300 ms, as the
    // client's set-up before the wait (the TLS context, the trust store)
    // is slow on a loaded machine.
    const auto limit = std::chrono::milliseconds(vrsrv::Config().httpConnectTimeoutMs / 3);

    // Takes the connection but never answers the handshake.
    bounds(300);
    bmc::HttpsOptions options = httptest::tlsOptions(certificates().server);
    options.silent = true;
    serve(options);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.SendRequest(request("GET", "/")), VRSRV_RC_Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit);

    // Completes the handshake, takes the request, never answers it: the
    // request's one deadline ends the wait for the response.
    server->setSilent(false);
    bounds(generous);
    ASSERT_EQ(exchange(client, request("GET", "/"), response), 0);
    bounds(300);
    reply = bmc::HttpsReply();
    reply.silent = true;
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(client.SendRequest(request("GET", "/")), 0);
    EXPECT_EQ(client.ReceiveResponse(response), VRSRV_RC_Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit);

    // The client is usable again.
    bounds(generous);
    reply = textReply(200, "awake");
    ASSERT_EQ(exchange(client, request("GET", "/"), response), 0);
    EXPECT_EQ(s(response.body), "awake");
}

TEST_F(HttpClientTest, WriteToAClosedConnectionFailsWithoutSignal)
{
    serve();
    // Says Keep-Alive but closes: the client's next write meets a dead peer.
    reply = bmc::HttpsReply();
    reply.raw = "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(exchange(client, request("GET", "/"), response), 0);
    // Give the server time to close its side.
    usleep(100000);
    const std::string big(4 * 1024 * 1024, 'z');
    reply = textReply(200, "ok");
    // The process is still here: the lost connection is replaced and the
    // request sent once more on the new one.
    ASSERT_EQ(exchange(client, request("POST", "/", big), response), 0);
    EXPECT_EQ(s(response.body), "ok");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body.size(), big.size());
    EXPECT_NE(requests[1].connection, requests[0].connection);
}

// A server that closes an idle kept-alive connection: the next request
// meets the end of the stream before any status byte and is sent once
// more on a new connection; a server that closes without answering a
// fresh connection is an I/O error, not a malformed reply.
TEST_F(HttpClientTest, StaleKeptAliveConnectionIsReplacedOnce)
{
    std::atomic<int> served{0};
    server =
        startServer(httptest::tlsOptions(certificates().server), [&](const bmc::HttpsRequest &) {
            bmc::HttpsReply r;
            ++served;
            r.raw = "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n"
                    "Content-Length: 2\r\n\r\nok";
            return r;
        });
    ASSERT_TRUE(server);
    ASSERT_EQ(client.Connect(parseUrl(baseUrl(*server))), 0);
    ASSERT_EQ(exchange(client, request("GET", "/a"), response), 0);
    usleep(100000); // the server's close reaches us
    ASSERT_EQ(exchange(client, request("GET", "/b"), response), 0);
    EXPECT_EQ(s(response.body), "ok");
    EXPECT_EQ(served.load(), 2);
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/b");

    // A fresh connection that ends without a status line is not resent,
    // and is an I/O error rather than a malformed reply.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    std::atomic<int> accepted{0};
    std::thread closer([&] {
        // Reads the request, then closes without a byte of answer.
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            return;
        ++accepted;
        char buffer[4096];
        (void)recv(fd, buffer, sizeof buffer, 0); // whatever arrived
        close(fd);
    });
    vrsrv::HttpClient fresh;
    ASSERT_EQ(fresh.Connect(
                  parseUrl("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/")),
              0);
    EXPECT_EQ(exchange(fresh, request("GET", "/c"), response), VRSRV_RC_IOError);
    closer.join();
    close(listener);
    EXPECT_EQ(accepted.load(), 1);
}

// Bodies: read to the close when neither a length nor chunks delimit them;
// none for HEAD, 1xx, 204 and 304; a stream cut before the declared end is
// an I/O error, never a shorter success.
TEST_F(HttpClientTest, BodiesEndByTheirFramingOrTheClose)
{
    const std::string large(300 * 1024, 'b'); // several read blocks
    const struct {
        const char *method;
        std::string raw;
        int32_t result;
        std::string body;
    } cases[] = {
        {"GET", "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\n\r\n<Edmx/>", 0, "<Edmx/>"},
        {"GET", "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n\r\n" + large, 0, large},
        {"GET", "HTTP/1.0 200 OK\r\n\r\n", 0, ""},
        {"GET", "HTTP/1.1 204 No Content\r\nConnection: Keep-Alive\r\n\r\n", 0, ""},
        {"GET", "HTTP/1.1 304 Not Modified\r\nConnection: Keep-Alive\r\n\r\n", 0, ""},
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: Keep-Alive\r\n\r\n", 0, ""},
        {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b", VRSRV_RC_IOError, ""},
        {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", VRSRV_RC_IOError, ""},
        {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", VRSRV_RC_IOError,
         ""},
        {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
         VRSRV_RC_IOError, ""},
        {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc", VRSRV_RC_IOError,
         ""},
        {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0,
         "abc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.raw.substr(0, 80));
        reply = bmc::HttpsReply();
        reply.raw = c.raw;
        server.reset();
        serve();
        EXPECT_EQ(exchange(client, request(c.method, "/redfish/v1/$metadata"), response), c.result);
        EXPECT_EQ(s(response.body), c.result == 0 ? c.body : "");
        client.Close();
    }
}

// A bound past which the close-delimited body is refused, as a declared one.
TEST_F(HttpClientTest, BodyToTheCloseKeepsTheBodyBound)
{
    config.config().httpMaxBodyBytes = 1000;
    config.apply();
    const struct {
        size_t size;
        int32_t result;
    } cases[] = {{1000, 0}, {1001, VRSRV_RC_InvalidSize}};
    for (const auto &c : cases) {
        reply = bmc::HttpsReply();
        reply.raw = "HTTP/1.1 200 OK\r\n\r\n" + std::string(c.size, 'x');
        server.reset();
        serve();
        EXPECT_EQ(exchange(client, request("GET", "/"), response), c.result) << c.size;
        client.Close();
    }
}

// One deadline covers the whole request: a server that sends one byte per
// short pause (each wait well inside the bound) still times out.
TEST_F(HttpClientTest, TricklingServerTimesOutByOneDeadline)
{
    config.config().httpIoTimeoutMs = 400;
    config.apply();
    reply = bmc::HttpsReply();
    reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + std::string(200, 't');
    reply.trickleMs = 20; // about five seconds for the whole reply
    serve();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(client, request("GET", "/"), response), VRSRV_RC_Timeout);
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_LT(spent, std::chrono::milliseconds(3000));
}

// Framing that does not say plainly where the body ends is a malformed
// answer, never a shorter or longer body taken as whole.
TEST_F(HttpClientTest, LooseFramingIsAFailedRead)
{
    serve();
    const std::string quarter(25000, 'q');
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const RawCase cases[] = {
        {"chunk-size line without a digit",
         ok + "Transfer-Encoding: chunked\r\n\r\n61a8\r\n" + quarter + "\r\nzz\r\n" + quarter,
         VRSRV_RC_InvalidDataFormat, 200, "OK", ""},
        {"empty chunk-size line", ok + "Transfer-Encoding: chunked\r\n\r\n\r\nabc\r\n0\r\n\r\n",
         VRSRV_RC_InvalidDataFormat, 200, "OK", ""},
        {"chunk-size line with junk after the digits",
         ok + "Transfer-Encoding: chunked\r\n\r\n3x\r\nabc\r\n0\r\n\r\n",
         VRSRV_RC_InvalidDataFormat, 200, "OK", ""},
        {"chunk longer than its size",
         ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
         VRSRV_RC_InvalidDataFormat, 200, "OK", ""},
        {"negative length", ok + "Content-Length: -5\r\n\r\nhello", VRSRV_RC_InvalidDataFormat, 200,
         "OK", ""},
        {"signed length", ok + "Content-Length: +100000\r\n\r\n" + quarter,
         VRSRV_RC_InvalidDataFormat, 200, "OK", ""},
        {"length in letters", ok + "Content-Length: abc\r\n\r\nabc", VRSRV_RC_InvalidDataFormat,
         200, "OK", ""},
        {"empty length", ok + "Content-Length:\r\n\r\nabc", VRSRV_RC_InvalidDataFormat, 200, "OK",
         ""},
        {"length list", ok + "Content-Length: 3, 3\r\n\r\nabc", VRSRV_RC_InvalidDataFormat, 200,
         "OK", ""},
        {"two different lengths", ok + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
         VRSRV_RC_InvalidDataFormat, 200, "OK", ""},
        {"two equal lengths", ok + "Content-Length: 3\r\ncontent-length: 3\r\n\r\nabc", 0, 200,
         "OK", "abc"},
        {"capital Chunked wins over a length",
         ok + "Transfer-Encoding: Chunked\r\nContent-Length: 3\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 0,
         200, "OK", "hello"},
        {"CHUNKED", ok + "Transfer-Encoding: CHUNKED\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 0, 200, "OK",
         "hi"},
        {"trailer lines", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
         0, 200, "OK", "abc"},
        // The stream ended before the empty line that ends the headers.
        {"header block cut", ok + "Content-Type: text/plain\r\n", VRSRV_RC_IOError, 200, "OK", ""},
    };
    for (const RawCase &c : cases) {
        SCOPED_TRACE(c.name);
        reply = bmc::HttpsReply();
        reply.raw = c.raw;
        ASSERT_EQ(client.SendRequest(request("GET", "/")), 0);
        EXPECT_EQ(client.ReceiveResponse(response), c.rc);
        EXPECT_EQ(response.statusCode, c.status);
        EXPECT_EQ(s(response.body), c.body);
    }
}

// A TLS server of its own, to end a stream in ways the emulator never
// does: each connection's handshake, then the test's function with the
// session and the socket; the function decides how the stream ends.
class RawTlsServer
{
public:
    using Serve = std::function<void(SSL *, int)>;
    explicit RawTlsServer(Serve serve) : m_serve(std::move(serve))
    {
        m_context = SSL_CTX_new(TLS_server_method());
        const bmc::PemPair &pair = certificates().server;
        BIO *c = BIO_new_mem_buf(pair.certificate.data(), int(pair.certificate.size()));
        BIO *k = BIO_new_mem_buf(pair.key.data(), int(pair.key.size()));
        X509 *cert = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
        EVP_PKEY *key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
        SSL_CTX_use_certificate(m_context, cert);
        SSL_CTX_use_PrivateKey(m_context, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        BIO_free(c);
        BIO_free(k);
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            listen(m_listener, 8) == 0 &&
            getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~RawTlsServer()
    {
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
        SSL_CTX_free(m_context);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/"; }
    int connections() const { return m_connections.load(); }

    // Reads one request's header block (the tests send no bodies).
    static bool readRequest(SSL *ssl)
    {
        std::string text;
        char c;
        while (text.size() < 65536 && SSL_read(ssl, &c, 1) == 1) {
            text.push_back(c);
            if (text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0)
                return true;
        }
        return false;
    }
    static bool writeAll(SSL *ssl, const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const int n = SSL_write(ssl, bytes.data() + done, int(bytes.size() - done));
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return true;
    }

private:
    void run()
    {
        // A write to a client that went away fails here, not the process.
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        for (;;) {
            const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            ++m_connections;
            SSL *ssl = SSL_new(m_context);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1)
                m_serve(ssl, fd);
            // No SSL_shutdown here: the function sends close_notify or not.
            SSL_free(ssl);
            close(fd);
        }
    }

    Serve m_serve;
    SSL_CTX *m_context = nullptr;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

// A body that runs to the close is whole only when the TLS stream ended
// with its close_notify; a stream cut without it, inside a record or
// between records, is a failed read and nothing of the body is used.
TEST_F(HttpClientTest, TlsStreamCutWithoutCloseNotifyIsAFailedRead)
{
    const std::string body(100000, 'c');
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
    enum class End { CloseNotify, CutInsideRecord, CutBetweenRecords };
    const struct {
        const char *name;
        End end;
        int32_t rc;
    } cases[] = {
        {"close_notify", End::CloseNotify, 0},
        {"cut inside a record", End::CutInsideRecord, VRSRV_RC_IOError},
        {"cut between records", End::CutBetweenRecords, VRSRV_RC_IOError},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawTlsServer tls([&](SSL *ssl, int fd) {
            if (!RawTlsServer::readRequest(ssl))
                return;
            if (c.end == End::CloseNotify) {
                RawTlsServer::writeAll(ssl, head + body);
                SSL_shutdown(ssl);
                return;
            }
            RawTlsServer::writeAll(ssl, head + body.substr(0, 32723));
            if (c.end == End::CutInsideRecord) {
                // An application-data record header for 16 KiB, and only
                // a part of the record after it.
                const unsigned char part[] = {0x17, 0x03, 0x03, 0x40, 0x00, 1, 2, 3, 4, 5, 6, 7};
                (void)!write(fd, part, sizeof part);
            }
            ::shutdown(fd, SHUT_WR);
        });
        vrsrv::HttpClient fresh;
        ASSERT_EQ(fresh.Connect(parseUrl(tls.url())), 0);
        EXPECT_EQ(exchange(fresh, request("GET", "/big"), response), c.rc);
        EXPECT_EQ(response.body.length(), c.rc == 0 ? body.size() : 0u);
    }
}

// A server that closes an idle kept-alive connection without close_notify
// (as many do) still has its next request sent once more on a new one.
TEST_F(HttpClientTest, KeptAliveConnectionCutWhileIdleIsReplaced)
{
    RawTlsServer tls([](SSL *ssl, int fd) {
        if (!RawTlsServer::readRequest(ssl))
            return;
        RawTlsServer::writeAll(ssl,
                               "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n"
                               "\r\nok");
        ::shutdown(fd, SHUT_WR);
    });
    vrsrv::HttpClient fresh;
    ASSERT_EQ(fresh.Connect(parseUrl(tls.url())), 0);
    ASSERT_EQ(exchange(fresh, request("GET", "/a"), response), 0);
    usleep(100000); // the cut reaches us
    ASSERT_EQ(exchange(fresh, request("GET", "/b"), response), 0);
    EXPECT_EQ(s(response.body), "ok");
    EXPECT_EQ(tls.connections(), 2);
}

// Takes a streamed body: counts it, checks it against the pattern the
// servers below send, and keeps none of it.
class CountingSink : public vrsrv::BodySink
{
public:
    bool begin(int64_t declaredLength, uint32_t wholeTransferMs) override
    {
        declared = declaredLength;
        wholeMs = wholeTransferMs;
        return true;
    }
    bool write(const char *data, uint32_t length) override
    {
        for (uint32_t i = 0; i < length; ++i)
            if (data[i] != char('a' + (received + i) % 26))
                intact = false;
        received += length;
        largestPiece = std::max(largestPiece, length);
        return received <= refuseAfter;
    }
    void timedOut(bool idle) override { endedBy = idle ? "idle" : "whole"; }

    int64_t declared = -2;
    uint32_t wholeMs = 0;
    uint64_t received = 0;
    uint32_t largestPiece = 0;
    uint64_t refuseAfter = ~uint64_t(0);
    bool intact = true;
    std::string endedBy;
};

std::string pattern(size_t from, size_t length)
{
    std::string out(length, 0);
    for (size_t i = 0; i < length; ++i)
        out[i] = char('a' + (from + i) % 26);
    return out;
}

// A streamed 2xx body goes to its receiver in pieces, never into the
// response; other answers keep their body; a receiver that stops the
// transfer makes it a failed read.
TEST_F(HttpClientTest, StreamedBodiesGoToTheReceiverInPieces)
{
    serve();
    const std::string big = pattern(0, 1000 * 1000);
    for (bmc::Framing framing :
         {bmc::Framing::Length, bmc::Framing::Chunked, bmc::Framing::Close}) {
        SCOPED_TRACE(int(framing));
        server.reset();
        serve();
        reply = textReply(200, big, "application/octet-stream");
        reply.framing = framing;
        CountingSink sink;
        response.bodySink = &sink;
        ASSERT_EQ(exchange(client, request("GET", "/fwrepo/x"), response), 0);
        EXPECT_EQ(sink.received, big.size());
        EXPECT_TRUE(sink.intact);
        EXPECT_LE(sink.largestPiece, 64u * 1024);
        EXPECT_EQ(sink.declared, framing == bmc::Framing::Length ? int64_t(big.size()) : -1);
        EXPECT_EQ(response.body.length(), 0u);
        client.Close();
    }
    // An error answer is not streamed: its body stays for the caller.
    CountingSink sink;
    response.bodySink = &sink;
    reply = textReply(404, "{\"error\":1}", "application/json");
    ASSERT_EQ(exchange(client, request("GET", "/fwrepo/y"), response), 0);
    EXPECT_EQ(sink.received, 0u);
    EXPECT_EQ(s(response.body), "{\"error\":1}");

    CountingSink refusing;
    refusing.refuseAfter = 100000;
    response.bodySink = &refusing;
    reply = textReply(200, big, "application/octet-stream");
    EXPECT_EQ(exchange(client, request("GET", "/fwrepo/x"), response), VRSRV_RC_Canceled);
    response.bodySink = nullptr;
}

// A streamed body's time: each read is bounded by a silence of the I/O
// bound, the whole transfer by its declared length at the slowest rate
// taken, and at least by the I/O bound; the receiver hears which ended it.
TEST_F(HttpClientTest, StreamedBodyBoundsIdleAndWhole)
{
    // Bounds that a loaded machine's handshake keeps inside.
    config.config().httpIoTimeoutMs = 2000;
    config.config().httpMinTransferBytesPerSecond = 20;
    config.apply();
    const auto raw = [](size_t length, size_t sent) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
               pattern(0, sent);
    };

    // The head at once, then the body one byte per pause.
    const auto trickler = [&](size_t length, int pauseMs) {
        return std::make_unique<RawTlsServer>([&raw, length, pauseMs](SSL *ssl, int) {
            if (!RawTlsServer::readRequest(ssl))
                return;
            const std::string all = raw(length, length);
            const size_t head = all.size() - length;
            RawTlsServer::writeAll(ssl, all.substr(0, head));
            for (size_t i = head; i < all.size(); ++i) {
                if (!RawTlsServer::writeAll(ssl, all.substr(i, 1)))
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            }
            SSL_shutdown(ssl);
        });
    };
    const auto fetch = [&](RawTlsServer &server, CountingSink &sink) {
        vrsrv::HttpClient fresh;
        if (fresh.Connect(parseUrl(server.url())) != 0)
            return int32_t(-999);
        response.bodySink = &sink;
        const int32_t rc = exchange(fresh, request("GET", "/"), response);
        response.bodySink = nullptr;
        return rc;
    };

    // One byte per 10 ms: far past the request's one deadline, never idle
    // for a whole read bound, inside 300 bytes at 20 bytes/s.
    {
        auto server = trickler(300, 10);
        CountingSink trickled;
        EXPECT_EQ(fetch(*server, trickled), 0);
        EXPECT_EQ(trickled.received, 300u);
        EXPECT_EQ(trickled.wholeMs, 15000u);
        EXPECT_EQ(trickled.endedBy, "");
    }

    // Part of the body, then silence: the idle bound ends it.
    {
        RawTlsServer silent([&](SSL *ssl, int) {
            if (!RawTlsServer::readRequest(ssl))
                return;
            RawTlsServer::writeAll(ssl, raw(1000, 10));
            char c;
            while (SSL_read(ssl, &c, 1) > 0) {
            } // until the client goes away
        });
        CountingSink idle;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(fetch(silent, idle), VRSRV_RC_Timeout);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_EQ(idle.endedBy, "idle");
    }

    // Bytes keep coming but too slowly for the length declared: the
    // whole-transfer bound (here the I/O bound, 300 bytes at 1,000
    // bytes/s being less) ends it.
    {
        config.config().httpMinTransferBytesPerSecond = 1000;
        config.apply();
        auto server = trickler(300, 20);
        CountingSink slow;
        EXPECT_EQ(fetch(*server, slow), VRSRV_RC_Timeout);
        EXPECT_EQ(slow.endedBy, "whole");
        EXPECT_EQ(slow.wholeMs, 2000u);
        EXPECT_LT(slow.received, 300u);
    }
}

// A link that moves 64 KB/s still delivers a 64 MB component. Run at a
// time scale of 100, as the test bed's seam divides every bound: the I/O
// bound of 300 s becomes 3 s and the slowest rate taken grows 100-fold;
// the link moves 64 KB per 10 ms.
TEST_F(HttpClientTest, SlowLinkDeliversALargeComponent)
{
    const uint32_t scale = 100;
    const vrsrv::Config defaults;
    config.config().httpIoTimeoutMs = defaults.httpIoTimeoutMs / scale;
    config.config().httpMinTransferBytesPerSecond = defaults.httpMinTransferBytesPerSecond * scale;
    config.apply();
    const size_t total = 64 * 1000 * 1000;
    const size_t piece = 64 * 1000;
    RawTlsServer link([&](SSL *ssl, int) {
        if (!RawTlsServer::readRequest(ssl))
            return;
        RawTlsServer::writeAll(ssl, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) +
                                        "\r\nContent-Type: application/octet-stream\r\n\r\n");
        auto next = std::chrono::steady_clock::now();
        for (size_t at = 0; at < total; at += piece) {
            if (!RawTlsServer::writeAll(ssl, pattern(at, piece)))
                return;
            next += std::chrono::milliseconds(1000 / scale);
            std::this_thread::sleep_until(next);
        }
        SSL_shutdown(ssl);
    });
    vrsrv::HttpClient fresh;
    ASSERT_EQ(fresh.Connect(parseUrl(link.url())), 0);
    CountingSink sink;
    response.bodySink = &sink;
    EXPECT_EQ(exchange(fresh, request("GET", "/fwrepo/big.bin"), response), 0);
    EXPECT_EQ(sink.received, total);
    EXPECT_TRUE(sink.intact);
    EXPECT_EQ(sink.endedBy, "");
    response.bodySink = nullptr;
}

} // namespace
