#pragma once

#include "vrsrv/returncodes.h"

#include <cstdint>
#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace vrsrv {

// Decides whether the server at the other end of a TLS connection may be
// used. A certificate that chains to a trusted CA file or the system store
// and names the host is accepted (and drops any pin). Any other is pinned
// on first contact (its SHA-256 fingerprint in a private file in the pin
// directory) and must be presented unchanged later.
class TlsPeerTrust
{
public:
    // Loads the trusted CA files into the context.
    static void PrepareContext(SSL_CTX *context);
    // Asks the handshake to check the host name or address.
    [[nodiscard]] static bool PrepareConnection(SSL *ssl, const char *host);
    // After the handshake: 0 when the peer may be used, else
    // VRSRV_RC_CertificateChainInvalid (logged with the remedy).
    [[nodiscard]] static VRSRV_RC CheckPeer(SSL *ssl, const char *host);

    // The pin file for a host in the configured pin directory.
    static std::string PinFilePath(const char *host);
};

} // namespace vrsrv
