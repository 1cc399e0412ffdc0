/*
 * Computes a digest or an HMAC through OpenSSL's EVP calls. The constructor sets up one of two
 * contexts, depending on whether a key was given, and Update() and Finish() work on the one that
 * is set. Errors in the constructor or in Update() are not reported there but remembered, so the
 * caller learns of them from Finish() and has to check its result.
 */
#include "msgdigestimpl.h"

#include "vrsrv/crypto.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/returncodes.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace vrsrv {
namespace crypto {

MsgDigestImpl::MsgDigestImpl(uint32_t identifier, const void *key, size_t keyLength)
{
    const EVP_MD *md = GetMsgDigestType(identifier);
    if (!md) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "crypto::MsgDigestImpl: Invalid algorithm (0x%08X)\n",
                    identifier);
        return;
    }
    if (IsVersion3OrLater())
        VRSRV_DEBUG(VRSRV_DEBUG_S, "crypto::MsgDigestImpl: Calling EVP_MD_get_size\n");
    else
        VRSRV_DEBUG(VRSRV_DEBUG_S, "crypto::MsgDigestImpl: Calling EVP_MD_size\n");
    m_size = uint32_t(EVP_MD_get_size(md));
    if (key && keyLength) {
        EVP_MAC *mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
        mp_hmac = mac ? EVP_MAC_CTX_new(mac) : nullptr;
        // The context holds its own reference to the MAC, so this one can be released at once.
        // Null is accepted.
        EVP_MAC_free(mac);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                             const_cast<char *>(EVP_MD_get0_name(md)), 0),
            OSSL_PARAM_construct_end()};
        if (!mp_hmac || EVP_MAC_init(mp_hmac, static_cast<const unsigned char *>(key), keyLength,
                                     params) != 1) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "crypto::MsgDigestImpl: HMAC init failed\n");
            DebugPrintCryptoErrorMsg("crypto::MsgDigestImpl");
            EVP_MAC_CTX_free(mp_hmac);
            // With no context left, Finish() reports the failure and the destructor does not free
            // it a second time.
            mp_hmac = nullptr;
        }
    } else {
        mp_digest = EVP_MD_CTX_new();
        if (!mp_digest || EVP_DigestInit_ex(mp_digest, md, nullptr) != 1) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "crypto::MsgDigestImpl: EVP_DigestInit_ex failed\n");
            DebugPrintCryptoErrorMsg("crypto::MsgDigestImpl");
            EVP_MD_CTX_free(mp_digest);
            mp_digest = nullptr;
        }
    }
}

MsgDigestImpl::~MsgDigestImpl()
{
    // At most one of the two is set; freeing null does nothing.
    EVP_MD_CTX_free(mp_digest);
    EVP_MAC_CTX_free(mp_hmac);
}

uint32_t MsgDigestImpl::GetSize() const
{
    return m_size;
}

void MsgDigestImpl::Update(const void *bytes, size_t length)
{
    if (!bytes || !length || m_failed)
        return;
    int ok = 1;
    if (mp_digest)
        ok = EVP_DigestUpdate(mp_digest, bytes, length);
    else if (mp_hmac)
        ok = EVP_MAC_update(mp_hmac, static_cast<const unsigned char *>(bytes), length);
    if (ok != 1) {
        // A lost update must not yield a digest of the remaining bytes.
        m_failed = true;
        DebugPrintCryptoErrorMsg("crypto::MsgDigestImpl::Update");
    }
}

VRSRV_RC MsgDigestImpl::Finish(void *out, size_t outSize)
{
    // Covers an unknown identifier, a failed setup and a failed update.
    if ((!mp_digest && !mp_hmac) || m_failed)
        return VRSRV_RC_GeneralFailure;
    // Checked before anything is written: SHA-384 needs 48 bytes, so a 32-byte buffer is refused
    // and left as it was.
    if (outSize < m_size) {
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "crypto::MsgDigestImpl::Finish: Buffer is too small (%lu < %lu)\n",
                    (unsigned long)outSize, (unsigned long)m_size);
        return VRSRV_RC_BufferTooSmall;
    }
    if (!out)
        return VRSRV_RC_InvalidParameter;
    int ok;
    if (mp_digest) {
        unsigned int n = 0;
        ok = EVP_DigestFinal_ex(mp_digest, static_cast<unsigned char *>(out), &n);
    } else {
        size_t n = 0;
        ok = EVP_MAC_final(mp_hmac, static_cast<unsigned char *>(out), &n, outSize);
    }
    if (ok != 1) {
        DebugPrintCryptoErrorMsg("crypto::MsgDigestImpl::Finish");
        return VRSRV_RC_GeneralFailure;
    }
    return VRSRV_RC_Success;
}

} // namespace crypto
} // namespace vrsrv
