#pragma once

#include "vrsrv/netsocket.h"
#include "vrsrv/returncodes.h"

typedef struct bio_st BIO;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vrsrv {

// The socket over the crypto library's BIO layer: a buffering BIO in front
// of a TLS BIO or of the plain socket, over a non-blocking socket whose
// every wait is a poll bounded by a deadline. Connecting and the TLS
// handshake are bounded by the connect time-out; reads and writes by the
// deadline StartDeadline set, else by the I/O time-out counted from the
// start of each call (both bounds from the library's configuration).
class NetSocketImpl_OpenSSL : public NetSocket::ImplBase
{
public:
    NetSocketImpl_OpenSSL();
    ~NetSocketImpl_OpenSSL() override;
    NetSocketImpl_OpenSSL(const NetSocketImpl_OpenSSL &) = delete;
    NetSocketImpl_OpenSSL &operator=(const NetSocketImpl_OpenSSL &) = delete;

    [[nodiscard]] bool IsOpen() const override;
    void Close() override;
    [[nodiscard]] VRSRV_RC Connect(const char *host, int32_t port, bool tls,
                                   const VRSRV_PROCESSED_CREDENTIALS *credentials) override;
    [[nodiscard]] VRSRV_RC Read(void *buffer, uint32_t size, uint32_t *count) override;
    [[nodiscard]] VRSRV_RC ReadLine(char *buffer, uint32_t size, uint32_t *count) override;
    [[nodiscard]] VRSRV_RC ReadLine(String &line) override;
    [[nodiscard]] VRSRV_RC Write(const void *bytes, uint32_t length) override;
    [[nodiscard]] VRSRV_RC WriteString(const String &text) override;
    [[nodiscard]] VRSRV_RC Flush() override;
    void StartDeadline(uint32_t milliseconds) override;
    void SetIdleBound(uint32_t milliseconds) override;
    [[nodiscard]] bool IdleBoundEnded() const override { return m_idleEnded; }
    [[nodiscard]] bool EndedCleanly() const override { return m_endedCleanly; }

private:
    [[nodiscard]] VRSRV_RC openTcp(const char *host, int32_t port, int &fd, uint64_t deadline);
    // The deadline of one read or write call.
    uint64_t ioDeadline() const;
    // After a BIO call that did not finish: waits until the socket can do
    // what the BIO asked for. 0 to try again; VRSRV_RC_IOError when the
    // call failed outright, VRSRV_RC_Timeout when the deadline passed.
    [[nodiscard]] VRSRV_RC waitForRetry(BIO *bio, uint64_t deadline);
    // After a BIO read gave n (0 or less) and no retry: true when that is
    // the end of the stream (noting whether the peer ended it itself),
    // false when the read failed.
    bool streamEnded(int n);

    bool m_ready;
    bool m_tls;
    int m_fd;
    uint32_t m_ioTimeoutMs;
    uint64_t m_deadlineMs; // 0: none started
    uint32_t m_idleMs = 0;
    uint64_t m_lastProgressMs = 0;
    bool m_idleEnded = false;
    bool m_endedCleanly = true;
    SSL_CTX *mp_context;
    BIO *mp_chain;
    SSL *mp_ssl;
};

} // namespace vrsrv
