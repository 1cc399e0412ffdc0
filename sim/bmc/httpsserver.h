#pragma once

// The HTTPS side of the emulator (the BMC's virtual NIC): a TLS (or, for
// tests, plain TCP) HTTP/1.1 server on a loopback address. It parses each
// request, hands it to a handler and frames the handler's reply with
// Content-Length, chunked coding or close, as its options say. Answers can
// also be raw bytes, silence or an endless chunked body, so the client's
// error paths can be reached.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace bmc {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpsRequest {
    std::string method;
    // Path and query as sent.
    std::string target;
    std::string version;
    // In the order received.
    HeaderPairs headers;
    std::string body;
    // Number of the connection (from 1) and of the request on it (from 1).
    int connection = 0;
    int sequence = 0;
    // A client certificate was presented, and it chains to the client CA.
    bool clientCertificate = false;
    bool clientCertificateVerified = false;
    std::string clientSubject;
    // Came as HTTP text over the channel, not over HTTPS.
    bool channel = false;
    // The request log's record of the answer: its HTTP status (0: none
    // was sent) and the fault that shaped it, if any.
    int answerStatus = 0;
    std::string fault;

    // The first value of a header (name without regard to case), else "".
    std::string header(const std::string &name) const;
    bool hasHeader(const std::string &name) const;
    // The path without the query.
    std::string path() const;
};

enum class Framing {
    Default, // what the server's options say
    Length,  // Content-Length
    Chunked, // Transfer-Encoding: chunked, the body in two chunks
    Close,   // no length; the connection closes after the body
};

struct HttpsReply {
    int status = 200;
    std::string reason; // empty: the standard text
    HeaderPairs headers;
    std::string body;
    Framing framing = Framing::Default;
    // Sent instead of a framed reply, verbatim; the connection then closes.
    std::string raw;
    // No answer at all; the connection stays open until the peer leaves
    // or the server stops.
    bool silent = false;
    // No answer: the connection is reset (TCP RST, no TLS close).
    bool reset = false;
    // The fault that made this reply, for the request log.
    std::string fault;
    // After the headers, chunks of this size until the peer goes away.
    uint32_t endlessChunkBytes = 0;
    // With raw: one byte, then this pause, until all are sent or the peer
    // goes away (a peer that keeps every single wait short).
    uint32_t trickleMs = 0;
};

struct HttpsOptions {
    std::string address = "127.0.0.1";
    int port = 0; // 0: any free port
    bool tls = true;
    std::string certificatePem;
    std::string keyPem;
    // Client certificates are asked for and checked against this CA.
    std::string clientCaPem;
    // "Connection: Keep-Alive" and persistent connections (else "close").
    bool keepAlive = true;
    bool chunked = false;
    // Take connections but never speak (not even the TLS handshake).
    bool silent = false;
};

class HttpsServer
{
public:
    using Handler = std::function<HttpsReply(const HttpsRequest &)>;

    HttpsServer(HttpsOptions options, Handler handler);
    ~HttpsServer();
    HttpsServer(const HttpsServer &) = delete;
    HttpsServer &operator=(const HttpsServer &) = delete;

    bool start(std::string &error);
    void stop();
    int port() const { return m_port; }
    const HttpsOptions &options() const { return m_options; }

    // Changes framing and silence for later connections and requests.
    void setKeepAlive(bool on);
    void setChunked(bool on);
    void setSilent(bool on);

    // Connections accepted so far.
    int connections() const { return m_connectionCount.load(); }
    // Every request parsed so far, in arrival order.
    std::vector<HttpsRequest> requests() const;
    // The requests from index `from` on, and how many were logged in all:
    // a long run asks for what is new, not the whole log each time.
    std::vector<HttpsRequest> requestsFrom(size_t from, size_t &total) const;
    void clearRequests();

    static const char *reasonPhrase(int status);

private:
    void acceptLoop();
    void serve(int fd, int number);
    void joinFinished();

    HttpsOptions m_options;
    Handler m_handler;
    SSL_CTX *mp_context = nullptr;
    int m_listenFd = -1;
    int m_wakeFds[2] = {-1, -1};
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connectionCount{0};
    std::atomic<bool> m_keepAlive;
    std::atomic<bool> m_chunked;
    std::atomic<bool> m_silent;
    mutable std::mutex m_mutex;
    std::vector<HttpsRequest> m_requests;
    std::thread m_acceptThread;
    std::map<int, std::thread> m_workers;
    // Workers that have ended; joined, never detached, so none is still
    // running its thread-exit clean-up when the process ends.
    std::vector<std::thread> m_finished;
    std::vector<int> m_openFds;
};

} // namespace bmc
