/*
 * Carries a byte stream over TCP or TLS through a chain of OpenSSL BIOs on a non-blocking socket.
 * Connect builds the chain, runs the handshake and checks the peer. Write may leave bytes in a
 * buffer, so a request must be flushed before its answer is awaited. Reads and writes alternate
 * between a BIO call and waitForRetry, which polls until the deadline or the idle bound, whichever
 * comes first. Close undoes whatever stage was reached, but the deadline and idle settings outlive
 * it and hold for a later Connect.
 */
#include "vrsrv/netsocketimpl_openssl.h"

#include "vrsrv/config.h"
#include "vrsrv/credentials.h"
#include "vrsrv/crypto.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/platform.h"
#include "vrsrv/publickeycontext.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/tlspeertrust.h"
#include "vrsrv/url.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vrsrv {

NetSocket::ImplBase::~ImplBase() = default;

namespace {

// This list governs the suites up to TLS 1.2; those of TLS 1.3 have a separate setting, which is
// left alone. Leaving out kRSA drops the suites that send the session secret under the server's
// RSA key.
const char kCipherList[] = "HIGH:!aNULL:!kRSA:!PSK:!SRP:!MD5:!RC4";

uint64_t nowMs()
{
    return GetPlatform().MonotonicMs();
}

// A write to a server that went away raises SIGPIPE, whose default action
// ends the process. The library must not change the process's signal
// handling, so it blocks the signal on this thread while it writes and
// takes back a SIGPIPE that the write raised.
class SigpipeGuard
{
public:
    // A SIGPIPE pending before the guard is not ours, so it is noted first and left alone later.
    // Guards may nest: when a failing Connect calls Close, the inner guard finds the signal
    // blocked and leaves the mask to the outer one.
    SigpipeGuard()
    {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, &m_old);
        m_wasBlocked = sigismember(&m_old, SIGPIPE) == 1;
    }
    // A SIGPIPE raised under the guard is taken back while still blocked, since unblocking first
    // would deliver it. errno is restored because the calls here may change it before the caller
    // looks.
    ~SigpipeGuard()
    {
        const int saved = errno;
        if (!m_wasPending) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, SIGPIPE);
                const struct timespec zero = {0, 0};
                while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
                }
            }
        }
        if (!m_wasBlocked)
            pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
        errno = saved;
    }
    SigpipeGuard(const SigpipeGuard &) = delete;
    SigpipeGuard &operator=(const SigpipeGuard &) = delete;

private:
    sigset_t m_old;
    bool m_wasPending;
    bool m_wasBlocked;
};

} // namespace

NetSocketImpl_OpenSSL::NetSocketImpl_OpenSSL()
    : m_ready(crypto::Initialize() == 0), m_tls(false), m_fd(-1), m_ioTimeoutMs(0), m_deadlineMs(0),
      mp_context(nullptr), mp_chain(nullptr), mp_ssl(nullptr)
{
}

NetSocketImpl_OpenSSL::~NetSocketImpl_OpenSSL()
{
    Close();
}

bool NetSocketImpl_OpenSSL::IsOpen() const
{
    return mp_chain != nullptr;
}

// Works at every stage and may be called twice. Freeing a TLS BIO can send a close_notify, hence
// the guard. The end-of-stream and idle flags are kept, so they can still be asked for afterwards.
void NetSocketImpl_OpenSSL::Close()
{
    SigpipeGuard guard;
    // The chain owns the TLS object and the socket.
    if (mp_chain)
        BIO_free_all(mp_chain);
    else if (m_fd >= 0)
        close(m_fd);
    mp_chain = nullptr;
    mp_ssl = nullptr;
    m_fd = -1;
    SSL_CTX_free(mp_context);
    mp_context = nullptr;
}

// Stores a point in time, not a length: at clock 100000 a call with 30000 gives 130000, which all
// later calls share.
void NetSocketImpl_OpenSSL::StartDeadline(uint32_t milliseconds)
{
    m_deadlineMs = nowMs() + milliseconds;
    m_idleEnded = false;
}

void NetSocketImpl_OpenSSL::SetIdleBound(uint32_t milliseconds)
{
    m_idleMs = milliseconds;
    m_lastProgressMs = nowMs();
    m_idleEnded = false;
}

// Reads the error queue as the failed read left it, so nothing may touch the queue in between. A
// negative n is an end only over TLS, after a close_notify or a recognised cut.
bool NetSocketImpl_OpenSSL::streamEnded(int n)
{
    if (!m_tls) {
        m_endedCleanly = true;
        return n == 0;
    }
    if (SSL_get_shutdown(mp_ssl) & SSL_RECEIVED_SHUTDOWN) {
        m_endedCleanly = true;
        return true;
    }
    // The connection closed without the peer's close_notify: an end, but
    // not one that proves the data before it whole.
    const unsigned long error = ERR_peek_last_error();
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
    const bool cut = ERR_GET_LIB(error) == ERR_LIB_SSL &&
                     ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
#else
    const bool cut = error == 0;
#endif
    if (!cut && n != 0)
        return false;
    VRSRV_DEBUG(VRSRV_DEBUG_E, "NetSocket::Read: TLS stream ended without close_notify\n");
    ERR_clear_error();
    m_endedCleanly = false;
    return true;
}

// With a started deadline of 12000 every call gets 12000. Without one, a call at clock 5000 with
// an I/O time-out of 20000 gets 25000, and the next call starts afresh.
uint64_t NetSocketImpl_OpenSSL::ioDeadline() const
{
    return m_deadlineMs != 0 ? m_deadlineMs : nowMs() + m_ioTimeoutMs;
}

// The retry flags belong to the BIO that was just called, so callers must pass that same one. The
// loops also rely on this method to turn a hard failure, which has no retry flag, into a return
// code.
VRSRV_RC NetSocketImpl_OpenSSL::waitForRetry(BIO *bio, uint64_t deadline)
{
    if (!BIO_should_retry(bio))
        return VRSRV_RC_IOError;
    short events = 0;
    // TLS can need the other direction than the caller's, such as reading during a write, so the
    // events come from the BIO's flags.
    if (BIO_should_read(bio))
        events |= POLLIN;
    if (BIO_should_write(bio))
        events |= POLLOUT;
    if (events == 0)
        events = POLLIN | POLLOUT;
    for (;;) {
        const uint64_t now = nowMs();
        // The earlier bound wins. With last progress at 10000, an idle bound of 5000 and a
        // deadline of 40000, end is 15000, so at clock 12000 the poll lasts at most 3000 ms. With
        // a deadline of 14000 idle is false and the deadline ends the wait.
        const bool idle = m_idleMs != 0 && m_lastProgressMs + m_idleMs < deadline;
        const uint64_t end = idle ? m_lastProgressMs + m_idleMs : deadline;
        if (now >= end) {
            m_idleEnded = idle;
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        idle ? "NetSocket: no byte moved for %u ms\n"
                             : "NetSocket: the transfer's deadline passed\n",
                        m_idleMs);
            return VRSRV_RC_Timeout;
        }
        const uint64_t left = end - now;
        struct pollfd pfd = {m_fd, events, 0};
        // poll takes an int, so longer waits are cut to its maximum. After a 0 or an interruption
        // the loop works out the remaining time again, and the check at its top decides on the
        // time-out.
        const int ready = poll(&pfd, 1, left > 0x7fffffffu ? 0x7fffffff : int(left));
        if (ready > 0)
            return VRSRV_RC_Success; // the BIO call reports what the socket holds
        if (ready < 0 && errno != EINTR)
            return VRSRV_RC_IOError;
    }
}

// Tries the resolved addresses in order until one connects. On success the caller owns the
// connected, non-blocking fd; on failure fd stays -1 and every socket tried has been closed.
VRSRV_RC NetSocketImpl_OpenSSL::openTcp(const char *host, int32_t port, int &fd, uint64_t deadline)
{
    fd = -1;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    struct addrinfo *list = nullptr;
    const int gai = getaddrinfo(host, service, &hints, &list);
    if (gai != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "NetSocket::Connect: Can't resolve %s: %s\n", host,
                    gai_strerror(gai));
        return VRSRV_RC_CannotConnect;
    }
    int32_t rc = VRSRV_RC_CannotConnect;
    for (struct addrinfo *ai = list; ai; ai = ai->ai_next) {
        const int s =
            socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (s < 0)
            continue;
        int error = 0;
        if (connect(s, ai->ai_addr, ai->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                // The time-out is assumed up front: if the deadline passes or poll returns 0,
                // ETIMEDOUT stands. Otherwise SO_ERROR overwrites it, with 0 if the connection was
                // made.
                error = ETIMEDOUT;
                for (;;) {
                    const uint64_t now = nowMs();
                    if (now >= deadline)
                        break;
                    const uint64_t left = deadline - now;
                    struct pollfd pfd = {s, POLLOUT, 0};
                    const int ready = poll(&pfd, 1, left > 0x7fffffffu ? 0x7fffffff : int(left));
                    if (ready < 0 && errno == EINTR)
                        continue;
                    if (ready > 0) {
                        socklen_t len = sizeof error;
                        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                            error = errno;
                    } else if (ready < 0) {
                        error = errno;
                    }
                    break;
                }
            }
        }
        if (error == 0) {
            // The socket stays non-blocking: every wait is a poll with the
            // deadline, never a blocking call the peer could stretch.
            const int one = 1;
            (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); // latency only
            fd = s;
            rc = VRSRV_RC_Success;
            break;
        }
        close(s);
        VRSRV_DEBUG(VRSRV_DEBUG_E, "NetSocket::Connect: connect to %s:%d failed: %s\n", host, port,
                    strerror(error));
        // A refused address lets the next one try, but a time-out ends the search, as all
        // addresses share the deadline.
        if (error == ETIMEDOUT) {
            rc = VRSRV_RC_Timeout;
            break;
        }
    }
    freeaddrinfo(list);
    return VRSRV_RC(rc);
}

// Any failure on the way releases what was built so far, so the object is closed again and can be
// used for another attempt.
VRSRV_RC NetSocketImpl_OpenSSL::Connect(const char *host, int32_t port, bool tls,
                                        const VRSRV_PROCESSED_CREDENTIALS *credentials)
{
    if (!m_ready)
        return VRSRV_RC_NotSupported;
    if (IsOpen())
        return VRSRV_RC_InvalidOperation;
    SigpipeGuard guard;
    if (!host || !*host || port == 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_S, "NetSocket::Connect: Invalid host/port\n");
        return VRSRV_RC_InvalidParameter;
    }
    // Port 443 means TLS even when the caller passed false.
    m_tls = tls || port == 443;
    m_endedCleanly = true;
    const Config &config = GetConfig();
    m_ioTimeoutMs = config.httpIoTimeoutMs;

    if (m_tls) {
        mp_context = SSL_CTX_new(TLS_client_method());
        if (!mp_context) {
            crypto::DebugPrintCryptoErrorMsg("SSL_CTX_new");
            return VRSRV_RC_GeneralFailure;
        }
        // TLS 1.2 at least, whatever the system's security level allows.
        if (SSL_CTX_set_min_proto_version(mp_context, TLS1_2_VERSION) != 1) {
            crypto::DebugPrintCryptoErrorMsg("SSL_CTX_set_min_proto_version");
            Close();
            return VRSRV_RC_GeneralFailure;
        }
        SSL_CTX_set_options(mp_context, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
        if (SSL_CTX_set_cipher_list(mp_context, kCipherList) != 1) {
            crypto::DebugPrintCryptoErrorMsg("SSL_CTX_set_cipher_list");
            Close();
            return VRSRV_RC_GeneralFailure;
        }
        TlsPeerTrust::PrepareContext(mp_context);
    }

    // Connecting and the handshake end by the connect bound, and by the
    // request's deadline when that comes first.
    uint64_t deadline = nowMs() + config.httpConnectTimeoutMs;
    if (m_deadlineMs != 0 && m_deadlineMs < deadline)
        deadline = m_deadlineMs;
    int32_t rc = openTcp(host, port, m_fd, deadline);
    if (rc != 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "NetSocket::Connect: BIO_do_connect failed\n");
        Close();
        return VRSRV_RC(rc);
    }

    BIO *socketBio = BIO_new_socket(m_fd, BIO_CLOSE);
    BIO *buffer = BIO_new(BIO_f_buffer());
    if (!socketBio || !buffer) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "NetSocket::Connect: BIO_new_connect failed\n");
        crypto::DebugPrintCryptoErrorMsg("BIO_new_connect");
        BIO_free(buffer);
        // The socket must be closed exactly once: through socketBio if that exists, else directly.
        // m_fd is then cleared so that Close does not close a descriptor number that may be in use
        // elsewhere by now.
        if (socketBio)
            BIO_free(socketBio);
        else
            close(m_fd);
        m_fd = -1;
        Close();
        return VRSRV_RC_GeneralFailure;
    }
    if (!m_tls) {
        mp_chain = BIO_push(buffer, socketBio);
        return VRSRV_RC_Success;
    }

    // The 1 asks for the client side. mp_ssl is only borrowed from this BIO, so it must be cleared
    // wherever the BIO is freed.
    BIO *sslBio = BIO_new_ssl(mp_context, 1);
    if (!sslBio || BIO_get_ssl(sslBio, &mp_ssl) != 1 || !mp_ssl) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "NetSocket::Connect: BIO_new_connect failed\n");
        crypto::DebugPrintCryptoErrorMsg("BIO_new_connect");
        BIO_free(sslBio);
        BIO_free(buffer);
        BIO_free(socketBio);
        m_fd = -1;
        mp_ssl = nullptr;
        Close();
        return VRSRV_RC_GeneralFailure;
    }
    // Data runs from buffer to TLS to socket. Pushing the socket BIO under the TLS BIO gives the
    // TLS object its transport, so this must precede the handshake. From here on Close frees all
    // three.
    mp_chain = BIO_push(buffer, BIO_push(sslBio, socketBio));

    const bool numeric = IsNumericIPv4Address(host) || IsNumericIPv6Address(host);
    if (!numeric)
        SSL_set_tlsext_host_name(mp_ssl, host);
    // This has to come before the handshake, during which OpenSSL verifies the certificate chain.
    if (config.tlsVerifyPeer && !TlsPeerTrust::PrepareConnection(mp_ssl, host)) {
        crypto::DebugPrintCryptoErrorMsg("X509_VERIFY_PARAM");
        Close();
        return VRSRV_RC_GeneralFailure;
    }
    if (credentials && credentials->Type == 8 && credentials->pKeyContext) {
        X509 *certificate = credentials->pKeyContext->GetCertificate();
        EVP_PKEY *key = credentials->pKeyContext->GetPrivateKey();
        // The certificate goes in first so that the key can be checked against it. A key context
        // that cannot be used ends the attempt; it does not go on without a client certificate.
        if (!certificate || !key || SSL_use_certificate(mp_ssl, certificate) != 1 ||
            SSL_use_PrivateKey(mp_ssl, key) != 1) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "NetSocket::Connect: Can't use the client certificate\n");
            crypto::DebugPrintCryptoErrorMsg("SSL_use_certificate");
            Close();
            return VRSRV_RC_PrivateKeyUnavailable;
        }
    }

    for (;;) {
        if (BIO_do_handshake(sslBio) == 1)
            break;
        rc = waitForRetry(sslBio, deadline);
        if (rc == VRSRV_RC_Success)
            continue;
        if (rc != VRSRV_RC_Timeout)
            rc = VRSRV_RC_CannotConnect;
        VRSRV_DEBUG(VRSRV_DEBUG_E, "NetSocket::Connect: BIO_do_handshake failed%s\n",
                    rc == VRSRV_RC_Timeout ? " (timed out)" : "");
        crypto::DebugPrintCryptoErrorMsg("BIO_do_handshake");
        Close();
        return VRSRV_RC(rc);
    }

#if OPENSSL_VERSION_MAJOR >= 3
    VRSRV_DEBUG(VRSRV_DEBUG_I, "NetSocket::Connect: Calling SSL_get1_peer_certificate\n");
#else
    VRSRV_DEBUG(VRSRV_DEBUG_I, "NetSocket::Connect: Calling SSL_get_peer_certificate\n");
#endif
    // The check comes before Connect returns, so no caller data goes out to a server that fails
    // it.
    rc = TlsPeerTrust::CheckPeer(mp_ssl, host);
    if (rc != 0) {
        Close();
        return VRSRV_RC(rc);
    }
    return VRSRV_RC_Success;
}

// Success with a count below size means that the stream ended. On failure count still tells how
// many bytes of buffer are valid.
VRSRV_RC NetSocketImpl_OpenSSL::Read(void *buffer, uint32_t size, uint32_t *count)
{
    if (count)
        *count = 0;
    if (!IsOpen())
        return VRSRV_RC_NotConnected;
    // A read may write too: the alert after a stream cut by the peer.
    SigpipeGuard guard;
    uint32_t got = 0;
    const uint64_t deadline = ioDeadline();
    while (got < size) {
        // BIO_read takes an int, so large requests go in steps of at most 0x40000000 bytes; 3 GiB
        // needs at least three.
        const uint32_t want = size - got > 0x40000000u ? 0x40000000u : size - got;
        const int n = BIO_read(mp_chain, static_cast<char *>(buffer) + got, int(want));
        if (n > 0) {
            got += uint32_t(n);
            m_lastProgressMs = nowMs();
            continue;
        }
        // A hard failure that is not an end goes on to waitForRetry, which finds no retry flag and
        // gives VRSRV_RC_IOError.
        if (!BIO_should_retry(mp_chain) && streamEnded(n))
            break; // the stream ended
        const int32_t code = waitForRetry(mp_chain, deadline);
        if (code == VRSRV_RC_Success)
            continue;
        VRSRV_DEBUG(VRSRV_DEBUG_E, "NetSocket::Read: %s\n",
                    code == VRSRV_RC_Timeout ? "timed out" : "failed");
        crypto::DebugPrintCryptoErrorMsg("NetSocket::Read");
        if (count)
            *count = got;
        return VRSRV_RC(code);
    }
    if (count)
        *count = got;
    return VRSRV_RC_Success;
}

// Success does not promise a line break: the line may have filled the buffer or the stream may
// have ended. With a size above 1, a count of 0 means the end.
VRSRV_RC NetSocketImpl_OpenSSL::ReadLine(char *buffer, uint32_t size, uint32_t *count)
{
    if (count)
        *count = 0;
    if (!IsOpen())
        return VRSRV_RC_NotConnected;
    if (!buffer || size == 0 || size > 0x7fffffffu)
        return VRSRV_RC_InvalidParameter;
    buffer[0] = 0;
    SigpipeGuard guard;
    uint32_t got = 0;
    const uint64_t deadline = ioDeadline();
    // One byte is kept for the zero. With size 8 and "Con" already stored, BIO_gets is offered 5
    // bytes and adds at most 4 characters, so got cannot pass 7.
    while (got + 1 < size) {
        const int n = BIO_gets(mp_chain, buffer + got, int(size - got));
        if (n > 0) {
            got += uint32_t(n);
            m_lastProgressMs = nowMs();
            if (buffer[got - 1] == '\n')
                break;
            // A partial line without a retry: the stream ended or failed,
            // which the next read reports.
            if (!BIO_should_retry(mp_chain))
                break;
        } else if (!BIO_should_retry(mp_chain) && streamEnded(n)) {
            break;
        }
        const int32_t code = waitForRetry(mp_chain, deadline);
        if (code == VRSRV_RC_Success)
            continue;
        VRSRV_DEBUG(VRSRV_DEBUG_E, "NetSocket::ReadLine: %s\n",
                    code == VRSRV_RC_Timeout ? "timed out" : "failed");
        crypto::DebugPrintCryptoErrorMsg("NetSocket::ReadLine");
        buffer[got] = 0;
        if (count)
            *count = got;
        return VRSRV_RC(code);
    }
    buffer[got] = 0;
    if (count)
        *count = got;
    return VRSRV_RC_Success;
}

// A 5000-byte line comes as 4095 bytes, then 905 from the next call. On failure line is set too,
// to what had arrived.
VRSRV_RC NetSocketImpl_OpenSSL::ReadLine(String &line)
{
    char buffer[NetSocket::kMaxLine + 1];
    uint32_t count = 0;
    const int32_t rc = ReadLine(buffer, sizeof buffer, &count);
    line.copyFrom(buffer, count);
    return VRSRV_RC(rc);
}

// Success means that the chain took the bytes, not that they were sent. On failure the caller is
// not told how many were taken.
VRSRV_RC NetSocketImpl_OpenSSL::Write(const void *bytes, uint32_t length)
{
    if (!IsOpen())
        return VRSRV_RC_NotConnected;
    SigpipeGuard guard;
    uint32_t done = 0;
    const uint64_t deadline = ioDeadline();
    while (done < length) {
        const uint32_t chunk = length - done > 0x40000000u ? 0x40000000u : length - done;
        const int n = BIO_write(mp_chain, static_cast<const char *>(bytes) + done, int(chunk));
        if (n > 0) {
            done += uint32_t(n);
            m_lastProgressMs = nowMs();
            continue;
        }
        // done is unchanged here, so the retry offers the same bytes from the same address, as TLS
        // expects of a repeated write.
        const int32_t code = waitForRetry(mp_chain, deadline);
        if (code == VRSRV_RC_Success)
            continue;
        VRSRV_DEBUG(VRSRV_DEBUG_E, "NetSocket::Write: %s\n",
                    code == VRSRV_RC_Timeout ? "timed out" : "failed");
        crypto::DebugPrintCryptoErrorMsg("NetSocket::Write");
        return VRSRV_RC(code);
    }
    return VRSRV_RC_Success;
}

VRSRV_RC NetSocketImpl_OpenSSL::WriteString(const String &text)
{
    if (!IsOpen())
        return VRSRV_RC_NotConnected;
    const int32_t rc = Write(text.data(), text.length());
    if (rc != 0)
        crypto::DebugPrintCryptoErrorMsg("NetSocket::WriteString");
    return VRSRV_RC(rc);
}

// A full socket can stop BIO_flush part-way with a retry; the next round sends the rest.
VRSRV_RC NetSocketImpl_OpenSSL::Flush()
{
    if (!IsOpen())
        return VRSRV_RC_NotConnected;
    SigpipeGuard guard;
    const uint64_t deadline = ioDeadline();
    for (;;) {
        if (BIO_flush(mp_chain) == 1)
            return VRSRV_RC_Success;
        const int32_t code = waitForRetry(mp_chain, deadline);
        if (code == VRSRV_RC_Success)
            continue;
        VRSRV_DEBUG(VRSRV_DEBUG_E, "NetSocket::Flush: %s\n",
                    code == VRSRV_RC_Timeout ? "timed out" : "failed");
        crypto::DebugPrintCryptoErrorMsg("NetSocket::Flush");
        return VRSRV_RC(code);
    }
}

} // namespace vrsrv
