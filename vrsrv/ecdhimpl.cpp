/*
 * Runs one Diffie-Hellman agreement through OpenSSL's EVP calls. The curve must be chosen first;
 * then the own key is generated and the peer's key imported, in either order, and the secret can
 * be computed once both exist. A step taken too early answers VRSRV_RC_InvalidOperation. The
 * secret stays in a fixed member buffer, from which ECDH::DeriveKey reads it.
 */
#include "ecdhimpl.h"

#include "vrsrv/crypto.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/returncodes.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <cstring>

namespace vrsrv {
namespace crypto {

namespace {
const char *curveName(int nid)
{
    return nid == NID_secp384r1 ? "P-384" : nullptr;
}
} // namespace

ECDHImpl::~ECDHImpl()
{
    // EVP_PKEY_free accepts null, so an object that never got its keys needs no check here.
    EVP_PKEY_free(mp_ourKey);
    EVP_PKEY_free(mp_peerKey);
    // The volatile writes keep the compiler from dropping stores to memory that is about to go
    // away.
    for (auto &b : m_secret)
        *static_cast<volatile uint8_t *>(&b) = 0xFF;
}

VRSRV_RC ECDHImpl::SetCurve(uint32_t identifier)
{
    if (identifier != kEcdhP384)
        return VRSRV_RC_GeneralFailure;
    m_curve = NID_secp384r1;
    return VRSRV_RC_Success;
}

VRSRV_RC ECDHImpl::GenerateKeyPair()
{
    // One key pair per object: a second call is refused, because the peer may already hold the
    // first public key.
    if (!m_curve || mp_ourKey)
        return VRSRV_RC_InvalidOperation;
    mp_ourKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curveName(m_curve));
    if (!mp_ourKey) {
        DebugPrintCryptoErrorMsg("crypto::ECDHImpl::GenerateKeyPair");
        return VRSRV_RC_GeneralFailure;
    }
    return VRSRV_RC_Success;
}

VRSRV_RC ECDHImpl::ExportOurPublicKey(void *buffer, size_t *length)
{
    if (!mp_ourKey)
        return VRSRV_RC_InvalidOperation;
    if (!length)
        return VRSRV_RC_InvalidParameter;
    // The call with a null buffer only asks for the size. An uncompressed P-384 point takes 1 + 48
    // + 48 = 97 bytes, so a caller offering 64 gets VRSRV_RC_BufferTooSmall and 97 in *length.
    size_t needed = 0;
    if (EVP_PKEY_get_octet_string_param(mp_ourKey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                        &needed) != 1) {
        DebugPrintCryptoErrorMsg("crypto::ECDHImpl::ExportOurPublicKey");
        return VRSRV_RC_GeneralFailure;
    }
    if (!buffer || *length < needed) {
        *length = needed;
        return VRSRV_RC_BufferTooSmall;
    }
    if (EVP_PKEY_get_octet_string_param(mp_ourKey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        static_cast<unsigned char *>(buffer), *length,
                                        &needed) != 1) {
        DebugPrintCryptoErrorMsg("crypto::ECDHImpl::ExportOurPublicKey");
        return VRSRV_RC_GeneralFailure;
    }
    *length = needed;
    return VRSRV_RC_Success;
}

VRSRV_RC ECDHImpl::ImportPeerPublicKey(const void *bytes, size_t length)
{
    if (!m_curve || mp_peerKey)
        return VRSRV_RC_InvalidOperation;
    if (!bytes || !length)
        return VRSRV_RC_GeneralFailure;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                                            const_cast<char *>(curveName(m_curve)),
                                                            0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                             const_cast<void *>(bytes), length),
                           OSSL_PARAM_construct_end()};
    // Stays null unless the key is built, so the failure path below can free it in either case.
    EVP_PKEY *peer = nullptr;
    int ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
             EVP_PKEY_fromdata(ctx, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (ok) {
        // The point must lie on the curve and not be the point at infinity.
        EVP_PKEY_CTX *check = EVP_PKEY_CTX_new_from_pkey(nullptr, peer, nullptr);
        ok = check && EVP_PKEY_public_check(check) == 1;
        EVP_PKEY_CTX_free(check);
    }
    if (!ok) {
        EVP_PKEY_free(peer);
        DebugPrintCryptoErrorMsg("crypto::ECDHImpl::ImportPeerPublicKey");
        return VRSRV_RC_GeneralFailure;
    }
    // Stored only after the check; a refused key leaves the slot empty, and another import may
    // follow.
    mp_peerKey = peer;
    return VRSRV_RC_Success;
}

VRSRV_RC ECDHImpl::ComputeSharedSecret()
{
    if (!mp_ourKey || !mp_peerKey)
        return VRSRV_RC_InvalidOperation;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, mp_ourKey, nullptr);
    size_t n = 0;
    int ok = ctx && EVP_PKEY_derive_init(ctx) == 1 &&
             EVP_PKEY_derive_set_peer(ctx, mp_peerKey) == 1 &&
             EVP_PKEY_derive(ctx, nullptr, &n) == 1;
    // The derivation without a buffer reported the size, 48 bytes on P-384. It must fit m_secret
    // before the second derivation writes there.
    if (ok && n > sizeof m_secret) {
        EVP_PKEY_CTX_free(ctx);
        return VRSRV_RC_GeneralFailure;
    }
    ok = ok && EVP_PKEY_derive(ctx, m_secret, &n) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        DebugPrintCryptoErrorMsg("crypto::ECDHImpl::ComputeSharedSecret");
        return VRSRV_RC_GeneralFailure;
    }
    // Set last: until a derivation has succeeded GetSecret reports 0, and ECDH::DeriveKey refuses.
    m_secretLength = n;
    return VRSRV_RC_Success;
}

const uint8_t *ECDHImpl::GetSecret(size_t *length) const
{
    if (length)
        *length = m_secretLength;
    return m_secret;
}

} // namespace crypto
} // namespace vrsrv
