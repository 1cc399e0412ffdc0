#pragma once

#include "vrsrv/netsocket.h"

typedef struct bio_st BIO;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vrsrv {

// The socket over the crypto library's BIO layer: a buffering BIO in front
// of a TLS BIO or of the plain socket. Connecting and the TLS handshake are
// bounded by the connect time-out, every later read and write by the I/O
// time-out (both from the library's configuration).
class NetSocketImpl_OpenSSL : public NetSocket::ImplBase
{
public:
    NetSocketImpl_OpenSSL();
    ~NetSocketImpl_OpenSSL() override;
    NetSocketImpl_OpenSSL(const NetSocketImpl_OpenSSL &) = delete;
    NetSocketImpl_OpenSSL &operator=(const NetSocketImpl_OpenSSL &) = delete;

    bool IsOpen() const override;
    void Close() override;
    int32_t Connect(const char *host, int32_t port, bool tls,
                    const VRSRV_PROCESSED_CREDENTIALS *credentials) override;
    int32_t Read(void *buffer, uint32_t size, uint32_t *count) override;
    int32_t ReadLine(char *buffer, uint32_t size, uint32_t *count) override;
    int32_t ReadLine(String &line) override;
    int32_t Write(const void *bytes, uint32_t length) override;
    int32_t WriteString(const String &text) override;
    int32_t Flush() override;

private:
    int32_t openTcp(const char *host, int32_t port, int &fd);
    bool setTimeouts(uint32_t milliseconds);
    // A failed BIO call: retry (true) while the wait bound has not passed.
    bool mayRetry(uint64_t startMs, int32_t &code);

    bool m_ready;
    bool m_tls;
    int m_fd;
    uint32_t m_ioTimeoutMs;
    SSL_CTX *mp_context;
    BIO *mp_chain;
    SSL *mp_ssl;
};

} // namespace vrsrv
