/*
 * Serves HTTP/1.1 over TLS or plain TCP from one accept thread plus one thread per connection, and
 * can misbehave on request: silence, resets, raw or trickled bytes, endless chunks. A connection
 * thread reads a request through a buffered Stream, logs it, asks the handler for a reply, notes
 * the outcome in the log and frames the answer. m_mutex guards the request log, the open sockets
 * and both sets of worker threads, while the mode switches and the stop flag are read without it.
 * Startup opens the sockets before the accept thread runs; stop ends that thread first, so that no
 * new worker can appear while the others are being joined.
 */
#include "httpsserver.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bmc {

namespace {

// Applied twice: to a line still waiting for its newline, and to the summed length of one
// request's header lines.
const size_t kMaxHeaderBytes = 64 * 1024;
// Limits the decoded body, whether it comes in chunks or with a Content-Length.
const size_t kMaxBodyBytes = 64 * 1024 * 1024;

// The cast to unsigned char matters because tolower is undefined for negative values, which a
// plain char above 127 can be.
std::string lower(std::string text)
{
    for (char &c : text)
        c = char(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string &text)
{
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t'))
        ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r'))
        --e;
    return text.substr(b, e - b);
}

// Writes to a peer that went away raise SIGPIPE on the writing thread:
// the server's threads keep it blocked, so the process's own disposition
// (which the client code under test must cope with) stays untouched.
void blockSigpipe()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// One connection's byte stream, buffered, over TLS or plain TCP.
class Stream
{
public:
    // Borrows the descriptor and the TLS session without closing or freeing either; a null ssl
    // selects plain socket calls.
    Stream(int fd, SSL *ssl) : m_fd(fd), mp_ssl(ssl) {}

    // Returns one line without its LF or CRLF and leaves the bytes behind it buffered for the next
    // read. The limit is tested while no newline is buffered, so a peer that sends none cannot
    // grow the buffer forever. False means the limit was passed or the stream ended.
    bool readLine(std::string &line, size_t max)
    {
        line.clear();
        for (;;) {
            const size_t nl = m_buffer.find('\n', m_pos);
            if (nl != std::string::npos) {
                line.assign(m_buffer, m_pos, nl - m_pos);
                m_pos = nl + 1;
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return true;
            }
            if (m_buffer.size() - m_pos > max || !fill())
                return false;
        }
    }

    // Appends to out instead of replacing it, which is how readRequest joins the data of
    // successive chunks into one body.
    bool readExact(size_t count, std::string &out)
    {
        while (m_buffer.size() - m_pos < count)
            if (!fill())
                return false;
        out.append(m_buffer, m_pos, count);
        m_pos += count;
        return true;
    }

    bool writeAll(const std::string &data)
    {
        // A single write may take just part of the data, so the loop resumes at done until all of
        // it is sent. Empty data succeeds without a write.
        size_t done = 0;
        while (done < data.size()) {
            int n;
            // The plain path suppresses SIGPIPE per call with MSG_NOSIGNAL; SSL_write has no such
            // flag and depends on blockSigpipe having run on this thread.
            if (mp_ssl)
                n = SSL_write(mp_ssl, data.data() + done, int(data.size() - done));
            else
                n = int(send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL));
            if (n <= 0) {
                if (!mp_ssl && n < 0 && errno == EINTR)
                    continue;
                return false;
            }
            done += size_t(n);
        }
        return true;
    }

    // Waits until the peer goes away (or the server shuts the socket).
    void drain()
    {
        char scratch[4096];
        for (;;) {
            const int n = mp_ssl ? SSL_read(mp_ssl, scratch, sizeof scratch)
                                 : int(recv(m_fd, scratch, sizeof scratch, 0));
            if (n <= 0 && !(n < 0 && !mp_ssl && errno == EINTR))
                return;
        }
    }

private:
    // Adds at least one byte to the buffer or returns false on end of stream or error. An
    // interrupted plain recv is retried.
    bool fill()
    {
        // Space is reclaimed once everything buffered has been consumed; until then m_pos marks
        // where unread bytes begin, which may already belong to the next request.
        if (m_pos > 0 && m_pos == m_buffer.size()) {
            m_buffer.clear();
            m_pos = 0;
        }
        char chunk[16384];
        for (;;) {
            const int n = mp_ssl ? SSL_read(mp_ssl, chunk, sizeof chunk)
                                 : int(recv(m_fd, chunk, sizeof chunk, 0));
            if (n > 0) {
                m_buffer.append(chunk, size_t(n));
                return true;
            }
            if (n < 0 && !mp_ssl && errno == EINTR)
                continue;
            return false;
        }
    }

    int m_fd;
    SSL *mp_ssl;
    std::string m_buffer;
    size_t m_pos = 0;
};

// Reads one whole request, body included, and fills the parsed fields. False covers both a closed
// connection and a malformed or oversized request; serve then ends the connection without an
// answer.
bool readRequest(Stream &stream, HttpsRequest &request)
{
    std::string line;
    // Blank lines before a request are skipped, as servers commonly do.
    do {
        if (!stream.readLine(line, kMaxHeaderBytes))
            return false;
    } while (line.empty());
    // For "GET /redfish/v1 HTTP/1.1" the spaces are at 3 and 15, so the target is the 11
    // characters from index 4. A line with fewer than two spaces is refused.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos)
        return false;
    request.method = line.substr(0, sp1);
    request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    request.version = line.substr(sp2 + 1);
    size_t total = 0;
    for (;;) {
        if (!stream.readLine(line, kMaxHeaderBytes))
            return false;
        // Each line is bounded on its own, so the sum is what stops a request with endless short
        // headers.
        total += line.size();
        if (total > kMaxHeaderBytes)
            return false;
        if (line.empty())
            break;
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return false;
        // Headers keep their order, spelling and repeats; lookups later ignore case and take the
        // first match.
        request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    // Chunked coding is tested first, so a Content-Length sent along with it is not used.
    if (lower(request.header("Transfer-Encoding")) == "chunked") {
        for (;;) {
            if (!stream.readLine(line, 1024))
                return false;
            // Parsing stops at the first character that is not a hex digit, so an extension is
            // ignored: "1a;x=1" gives 26.
            const unsigned long size = strtoul(line.c_str(), nullptr, 16);
            // The size is compared alone first, so a huge value cannot wrap the sum in the second
            // test.
            if (size > kMaxBodyBytes || request.body.size() + size > kMaxBodyBytes)
                return false;
            if (size == 0) {
                // Trailers up to the empty line.
                do {
                    if (!stream.readLine(line, kMaxHeaderBytes))
                        return false;
                } while (!line.empty());
                break;
            }
            // The extra readLine takes the CRLF that closes the chunk's data. Left in the stream,
            // it would be read as an empty size line, which parses as 0 and would end the body
            // early.
            if (!stream.readExact(size, request.body) || !stream.readLine(line, 2))
                return false;
        }
    } else if (request.hasHeader("Content-Length")) {
        const std::string text = request.header("Content-Length");
        char *end = nullptr;
        const unsigned long long n = strtoull(text.c_str(), &end, 10);
        // The whole text must be a number, so "12abc" is refused. A value too large for the type
        // becomes the type's maximum and fails the limit.
        if (text.empty() || *end || n > kMaxBodyBytes)
            return false;
        if (!stream.readExact(size_t(n), request.body))
            return false;
    }
    return true;
}

// Gives an empty string for a missing header as well as for an empty one; hasHeaderIn tells the
// two apart.
std::string headerValue(const HeaderPairs &headers, const std::string &name)
{
    for (const auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return h.second;
    return std::string();
}

bool hasHeaderIn(const HeaderPairs &headers, const std::string &name)
{
    for (const auto &h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

char hexDigit(unsigned v)
{
    return "0123456789abcdef"[v & 15];
}

// Takes the lowest four bits first and puts each digit in front: 26 gives "a", then "1a". The do
// loop makes zero come out as "0".
std::string hexOf(size_t n)
{
    std::string text;
    do {
        text.insert(text.begin(), hexDigit(unsigned(n & 15)));
        n >>= 4;
    } while (n);
    return text;
}

// The status a raw answer's first line gives (0: none readable).
int rawStatus(const std::string &raw)
{
    if (raw.compare(0, 5, "HTTP/") != 0)
        return 0;
    const size_t space = raw.find(' ');
    // Three characters must follow the space. In "HTTP/1.1 503" the space is at 8 and the size is
    // 12, which just fits.
    if (space == std::string::npos || space + 4 > raw.size())
        return 0;
    int status = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
        if (raw[i] < '0' || raw[i] > '9')
            return 0;
        status = status * 10 + (raw[i] - '0');
    }
    return status;
}

} // namespace

std::string HttpsRequest::header(const std::string &name) const
{
    return headerValue(headers, name);
}

bool HttpsRequest::hasHeader(const std::string &name) const
{
    return hasHeaderIn(headers, name);
}

std::string HttpsRequest::path() const
{
    // Without a query, find returns npos and substr keeps the whole target; "/a?b=1" gives "/a".
    return target.substr(0, target.find('?'));
}

const char *HttpsServer::reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 412:
        return "Precondition Failed";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    // An unlisted code still gets a phrase, so a scripted status needs no entry here; a reply can
    // also bring its own reason.
    default:
        return "Status";
    }
}

// Members are initialised in declaration order, so m_options must stay declared ahead of the three
// switches that read it; the parameter itself has been moved from.
HttpsServer::HttpsServer(HttpsOptions options, Handler handler)
    : m_options(std::move(options)), m_handler(std::move(handler)),
      m_keepAlive(m_options.keepAlive), m_chunked(m_options.chunked), m_silent(m_options.silent)
{
}

HttpsServer::~HttpsServer()
{
    stop();
}

// Read for each reply, so a change also reaches connections that are already open.
void HttpsServer::setKeepAlive(bool on)
{
    m_keepAlive = on;
}

// Affects replies whose framing is Default; a reply that names its framing keeps it.
void HttpsServer::setChunked(bool on)
{
    m_chunked = on;
}

// Read once when a connection's thread begins, so connections already being served go on
// answering.
void HttpsServer::setSilent(bool on)
{
    m_silent = on;
}

std::vector<HttpsRequest> HttpsServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// Lets a caller poll for news: with 5 requests logged, from = 3 returns the last two and sets
// total to 5, which can be the next from. The count and the copy are taken under one lock, so they
// agree. A from at or past the end gives an empty list.
std::vector<HttpsRequest> HttpsServer::requestsFrom(size_t from, size_t &total) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    total = m_requests.size();
    if (from >= m_requests.size())
        return {};
    return std::vector<HttpsRequest>(m_requests.begin() + std::ptrdiff_t(from), m_requests.end());
}

void HttpsServer::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

// On failure, error is set and whatever was already opened stays in the members, where stop
// releases it.
bool HttpsServer::start(std::string &error)
{
    if (m_options.tls) {
        mp_context = SSL_CTX_new(TLS_server_method());
        if (!mp_context) {
            error = "SSL_CTX_new failed";
            return false;
        }
        BIO *c =
            BIO_new_mem_buf(m_options.certificatePem.data(), int(m_options.certificatePem.size()));
        BIO *k = BIO_new_mem_buf(m_options.keyPem.data(), int(m_options.keyPem.size()));
        X509 *cert = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
        EVP_PKEY *key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
        BIO_free(c);
        BIO_free(k);
        // The certificate goes in before the key because OpenSSL then checks that the two belong
        // together, so a mismatched pair fails here and not at the first handshake.
        const bool ok = cert && key && SSL_CTX_use_certificate(mp_context, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(mp_context, key) == 1;
        // The context holds its own references, so the local ones are dropped on success and
        // failure alike; both calls accept null.
        X509_free(cert);
        EVP_PKEY_free(key);
        if (!ok) {
            error = "the server certificate or key cannot be used";
            ERR_clear_error();
            return false;
        }
        if (!m_options.clientCaPem.empty()) {
            BIO *ca =
                BIO_new_mem_buf(m_options.clientCaPem.data(), int(m_options.clientCaPem.size()));
            X509 *caCert = PEM_read_bio_X509(ca, nullptr, nullptr, nullptr);
            BIO_free(ca);
            if (!caCert) {
                error = "the client CA cannot be read";
                return false;
            }
            // Adds the CA to the store that client certificates are checked against. Without a
            // client CA, this whole block is skipped and no client certificate is requested.
            X509_STORE_add_cert(SSL_CTX_get_cert_store(mp_context), caCert);
            X509_free(caCert);
            // Asked for, never required: the verdict is read per request.
            SSL_CTX_set_verify(mp_context, SSL_VERIFY_PEER,
                               [](int, X509_STORE_CTX *) { return 1; });
        }
    }

    // A colon in the address selects IPv6, as in "::1"; the same test picks the socket address
    // layout below, so the two must agree.
    m_listenFd = socket(strchr(m_options.address.c_str(), ':') ? AF_INET6 : AF_INET,
                        SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0 || pipe2(m_wakeFds, O_CLOEXEC) != 0) {
        error = std::string("socket: ") + strerror(errno);
        return false;
    }
    const int one = 1;
    // Allows a restart on the same port while connections from an earlier run are still in
    // TIME_WAIT.
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_storage storage;
    std::memset(&storage, 0, sizeof storage);
    socklen_t length;
    if (strchr(m_options.address.c_str(), ':')) {
        auto *a6 = reinterpret_cast<struct sockaddr_in6 *>(&storage);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(uint16_t(m_options.port));
        if (inet_pton(AF_INET6, m_options.address.c_str(), &a6->sin6_addr) != 1) {
            error = "bad address " + m_options.address;
            return false;
        }
        length = sizeof *a6;
    } else {
        auto *a4 = reinterpret_cast<struct sockaddr_in *>(&storage);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(uint16_t(m_options.port));
        if (inet_pton(AF_INET, m_options.address.c_str(), &a4->sin_addr) != 1) {
            error = "bad address " + m_options.address;
            return false;
        }
        length = sizeof *a4;
    }
    if (bind(m_listenFd, reinterpret_cast<struct sockaddr *>(&storage), length) != 0 ||
        listen(m_listenFd, 64) != 0) {
        error = "bind " + m_options.address + ":" + std::to_string(m_options.port) + ": " +
                strerror(errno);
        return false;
    }
    // With port 0 the kernel picks a free port at bind, so the real number has to be read back. It
    // arrives in network byte order.
    getsockname(m_listenFd, reinterpret_cast<struct sockaddr *>(&storage), &length);
    m_port = storage.ss_family == AF_INET6
                 ? ntohs(reinterpret_cast<struct sockaddr_in6 *>(&storage)->sin6_port)
                 : ntohs(reinterpret_cast<struct sockaddr_in *>(&storage)->sin_port);
    // Started last, because the loop uses the listening socket and the wake pipe at once.
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

// With m_mutex held. A finished worker only has its return left to run.
void HttpsServer::joinFinished()
{
    for (std::thread &t : m_finished)
        if (t.joinable())
            t.join();
    m_finished.clear();
}

// Ends all threads in a fixed order and then releases what they used. The flag makes a repeated
// call, such as the destructor's, return at once.
void HttpsServer::stop()
{
    if (m_stopping.exchange(true))
        return;
    // The accept thread sleeps in poll without a timeout, so the flag alone would not wake it; the
    // byte in the pipe does.
    if (m_wakeFds[1] >= 0) {
        const char c = 0;
        (void)!write(m_wakeFds[1], &c, 1);
    }
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    std::map<int, std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Shutdown makes blocked reads and writes return but leaves the descriptor open, since the
        // worker still uses it and closes it itself.
        for (int fd : m_openFds)
            shutdown(fd, SHUT_RDWR);
        workers.swap(m_workers);
    }
    // Joined without the lock, because each worker needs m_mutex to finish; holding it here would
    // deadlock.
    for (auto &w : workers)
        if (w.second.joinable())
            w.second.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Collects workers that had moved themselves to m_finished before the swap above.
        joinFinished();
    }
    if (m_listenFd >= 0)
        close(m_listenFd);
    for (int &fd : m_wakeFds)
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    m_listenFd = -1;
    SSL_CTX_free(mp_context);
    mp_context = nullptr;
}

void HttpsServer::acceptLoop()
{
    blockSigpipe();
    for (;;) {
        // Built afresh each round with revents at zero, so after an interrupted poll neither test
        // below sees an old event.
        struct pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFds[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (m_stopping || (fds[1].revents & POLLIN))
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const int one = 1;
        // Small writes go out at once, which keeps trickled single bytes from being gathered into
        // larger packets.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int number = ++m_connectionCount;
        // Held until the worker is in m_workers. A connection that ends at once waits for this
        // lock in serve and so finds its own entry.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            close(fd);
            return;
        }
        joinFinished();
        m_openFds.push_back(fd);
        m_workers.emplace(number, std::thread([this, fd, number] { serve(fd, number); }));
    }
}

// Runs one connection from handshake to close. Every way out of the request loop leads to the
// cleanup at the end, which removes the socket from the shared list and hands the thread over for
// joining.
void HttpsServer::serve(int fd, int number)
{
    blockSigpipe();
    SSL *ssl = nullptr;
    bool ok = true;
    // A silent connection does not even get a TLS handshake: its bytes are read and dropped until
    // the peer leaves or stop shuts the socket.
    if (m_silent) {
        Stream(fd, nullptr).drain();
        ok = false;
    } else if (mp_context) {
        ssl = SSL_new(mp_context);
        SSL_set_fd(ssl, fd);
        ok = SSL_accept(ssl) == 1;
    }
    bool clientCertificate = false, clientVerified = false;
    std::string subject;
    if (ok && ssl) {
        // The verdict is read just when a certificate was sent, because OpenSSL also reports
        // X509_V_OK when there was none. The get0 call passes no ownership, so peer is not freed.
        if (X509 *peer = SSL_get0_peer_certificate(ssl)) {
            clientCertificate = true;
            clientVerified = SSL_get_verify_result(ssl) == X509_V_OK;
            char text[512];
            X509_NAME_oneline(X509_get_subject_name(peer), text, sizeof text);
            subject = text;
        }
    }
    // One Stream lasts for the whole connection, so bytes of a following request that arrived
    // early are kept for the next round.
    Stream stream(fd, ssl);
    for (int sequence = 1; ok && !m_stopping; ++sequence) {
        HttpsRequest request;
        if (!readRequest(stream, request))
            break;
        request.connection = number;
        request.sequence = sequence;
        request.clientCertificate = clientCertificate;
        request.clientCertificateVerified = clientVerified;
        request.clientSubject = subject;
        size_t logged = 0;
        {
            // Logged before the handler runs, so the request is visible even while its answer is
            // pending.
            std::lock_guard<std::mutex> lock(m_mutex);
            logged = m_requests.size();
            m_requests.push_back(request);
        }
        // The handler runs without m_mutex, so it may read the request log itself. Several
        // connections can call it at the same time, so it must cope with concurrent calls.
        HttpsReply reply;
        if (m_handler)
            reply = m_handler(request);
        else
            reply.status = 404;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The log may have been cleared while the handler ran, so the index is checked before
            // use.
            if (logged < m_requests.size()) {
                const bool none = reply.silent || reply.reset;
                m_requests[logged].answerStatus = none                ? 0
                                                  : reply.raw.empty() ? reply.status
                                                                      : rawStatus(reply.raw);
                m_requests[logged].fault = reply.fault;
            }
        }
        if (reply.reset) {
            // An abortive close: the peer reads a reset, no TLS close.
            const struct linger hard = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            if (ssl) {
                SSL_free(ssl);
                ssl = nullptr;
            }
            break;
        }
        if (reply.silent) {
            stream.drain();
            break;
        }
        // Sends the raw answer one byte at a time with a pause after each: 100 bytes at 50 ms take
        // about 5 seconds. The stop flag is tested per byte, so stop waits for about one pause.
        if (!reply.raw.empty() && reply.trickleMs) {
            for (size_t i = 0; i < reply.raw.size() && !m_stopping; ++i) {
                if (!stream.writeAll(reply.raw.substr(i, 1)))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(reply.trickleMs));
            }
            break;
        }
        // Raw text goes out exactly as given. The connection then closes, since nothing here knows
        // where such an answer ends for the peer.
        if (!reply.raw.empty()) {
            stream.writeAll(reply.raw);
            break;
        }
        Framing framing = reply.framing;
        if (framing == Framing::Default)
            framing = m_chunked ? Framing::Chunked : Framing::Length;
        if (reply.endlessChunkBytes)
            framing = Framing::Chunked;
        // With Close framing, the end of the connection is what marks the end of the body, so it
        // cannot be kept open.
        bool keep = m_keepAlive && framing != Framing::Close;
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                           (reply.reason.empty() ? reasonPhrase(reply.status) : reply.reason) +
                           "\r\n";
        for (const auto &h : reply.headers)
            head += h.first + ": " + h.second + "\r\n";
        // A Connection header from the reply is sent as it stands and may turn keep-alive off, but
        // it cannot turn it on when the server has it off.
        if (hasHeaderIn(reply.headers, "Connection"))
            keep = keep &&
                   strcasecmp(headerValue(reply.headers, "Connection").c_str(), "Keep-Alive") == 0;
        else
            head += keep ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
        std::string out;
        if (framing == Framing::Length) {
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
            out = head + reply.body;
        } else if (framing == Framing::Chunked) {
            head += "Transfer-Encoding: chunked\r\n\r\n";
            out = head;
            if (reply.endlessChunkBytes) {
                const std::string chunk = hexOf(reply.endlessChunkBytes) + "\r\n" +
                                          std::string(reply.endlessChunkBytes, 'x') + "\r\n";
                // Repeats the same chunk without a terminating one until the peer leaves or the
                // server stops; a write blocked on a full socket is freed by the shutdown in stop.
                if (stream.writeAll(out))
                    while (!m_stopping && stream.writeAll(chunk)) {
                    }
                break;
            }
            // Two chunks, so a reader must join them.
            const size_t half = reply.body.size() / 2;
            // A 5-byte body goes out as chunks of 2 and 3, a 1-byte body as a single chunk. Empty
            // pieces are skipped because a chunk of size 0 would end the body early.
            if (half)
                out += hexOf(half) + "\r\n" + reply.body.substr(0, half) + "\r\n";
            if (reply.body.size() > half)
                out += hexOf(reply.body.size() - half) + "\r\n" + reply.body.substr(half) + "\r\n";
            out += "0\r\n\r\n";
        } else {
            out = head + "\r\n" + reply.body;
            keep = false;
        }
        if (!stream.writeAll(out) || !keep)
            break;
    }
    // The TLS close message needs the socket, so it is sent before the descriptor is closed below.
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The socket leaves the list and is closed under one lock. Otherwise stop could shut down a
    // descriptor number that the system had already given to something else.
    for (auto it = m_openFds.begin(); it != m_openFds.end(); ++it)
        if (*it == fd) {
            m_openFds.erase(it);
            break;
        }
    close(fd);
    // A thread cannot join itself, so it moves its handle to m_finished. Once stopping has begun
    // the handle stays in m_workers, where stop takes and joins it.
    if (!m_stopping) {
        // Joined by the next accept or by stop.
        auto it = m_workers.find(number);
        if (it != m_workers.end()) {
            m_finished.push_back(std::move(it->second));
            m_workers.erase(it);
        }
    }
}

} // namespace bmc
