/*
 * Runs AES-256 through OpenSSL's EVP interface. SetKey fixes the mode and makes a context; the
 * four public operations refuse the wrong mode and hand over to EncryptionOperation, which checks
 * the arguments, sets the context up again and handles the whole input in one call. A key must be
 * set first. The operations share one context, so two threads must not use the same object at
 * once.
 */
#include "symmetriccipherimpl.h"

#include "vrsrv/crypto.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/symmetrickey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>

namespace vrsrv {
namespace crypto {

namespace {
// Logs the message with the crypto library's error and returns -1, which callers pass on as their
// result.
int32_t fail(const char *message)
{
    VRSRV_DEBUG(VRSRV_DEBUG_E, "crypto::SymmetricCipherImpl: %s\n", message);
    DebugPrintCryptoErrorMsg("crypto::SymmetricCipherImpl");
    return -1;
}
} // namespace

SymmetricCipherImpl::~SymmetricCipherImpl()
{
    Cleanup(mp_context);
}

void SymmetricCipherImpl::SetKey(const SymmetricKey *key)
{
    Cleanup(mp_context);
    mp_key = key;
    // Bits 8 to 15 of the identifier choose the mode: 0x01000200 gives 2 and so GCM, other values
    // mean CBC. The mode is read only here, so a later change of the key's algorithm needs another
    // SetKey.
    m_gcm = key && ((key->GetAlgorithm() >> 8) & 0xFF) == 2;
    mp_context = EVP_CIPHER_CTX_new();
}

VRSRV_RC SymmetricCipherImpl::Encrypt(const void *in, size_t inLength, void *out, size_t *outLength,
                                      const void *iv, size_t ivLength)
{
    if (m_gcm)
        return VRSRV_RC_NotSupported;
    return EncryptionOperation(true, in, inLength, out, outLength, iv, ivLength, nullptr, 0);
}

VRSRV_RC SymmetricCipherImpl::EncryptWithTag(const void *in, size_t inLength, void *out,
                                             size_t *outLength, const void *iv, size_t ivLength,
                                             void *tag, size_t tagLength)
{
    // Without a key m_gcm is false, so the answer is VRSRV_RC_NotSupported here, not
    // VRSRV_RC_InvalidOperation.
    if (!m_gcm)
        return VRSRV_RC_NotSupported;
    return EncryptionOperation(true, in, inLength, out, outLength, iv, ivLength, tag, tagLength);
}

VRSRV_RC SymmetricCipherImpl::Decrypt(const void *in, size_t inLength, void *out, size_t *outLength,
                                      const void *iv, size_t ivLength)
{
    if (m_gcm)
        return VRSRV_RC_NotSupported;
    return EncryptionOperation(false, in, inLength, out, outLength, iv, ivLength, nullptr, 0);
}

VRSRV_RC SymmetricCipherImpl::DecryptWithTag(const void *in, size_t inLength, void *out,
                                             size_t *outLength, const void *iv, size_t ivLength,
                                             const void *tag, size_t tagLength)
{
    if (!m_gcm)
        return VRSRV_RC_NotSupported;
    // Dropping const is harmless because the decrypt direction only reads the tag.
    return EncryptionOperation(false, in, inLength, out, outLength, iv, ivLength,
                               const_cast<void *>(tag), tagLength);
}

VRSRV_RC SymmetricCipherImpl::EncryptionOperation(bool encrypt, const void *in, size_t inLength,
                                                  void *out, size_t *outLength, const void *iv,
                                                  size_t ivLength, void *tag, size_t tagLength)
{
    if (!mp_key || !mp_context)
        return VRSRV_RC_InvalidOperation;
    // EVP takes lengths as int, and the margin of 32 leaves space for padding. A null out passes
    // only when the caller states no room.
    if ((!in && inLength) || !outLength || (!out && *outLength) || !iv ||
        inLength > size_t(INT_MAX) - 32 || ivLength > size_t(INT_MAX))
        return VRSRV_RC_InvalidParameter;
    // CBC reads a 16-byte IV; GCM needs a non-empty IV and a tag of 1..16 bytes.
    if (m_gcm ? (ivLength == 0 || !tag || tagLength == 0 || tagLength > 16) : ivLength != 16)
        return VRSRV_RC_InvalidParameter;
    // Padding adds 1 to 16 bytes, so 32 bytes of input give 48, while 20 give 32 although 36 are
    // asked for.
    const size_t room = (!m_gcm && encrypt) ? inLength + 16 : inLength;
    if (*outLength < room) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "crypto::SymmetricCipherImpl: Buffer is too small (%lu < %lu)\n",
                    (unsigned long)*outLength, (unsigned long)room);
        *outLength = room;
        return VRSRV_RC_BufferTooSmall;
    }
    *outLength = 0;
    const EVP_CIPHER *cipher = m_gcm ? EVP_aes_256_gcm() : EVP_aes_256_cbc();
    const int direction = encrypt ? 1 : 0;
    // The cipher is set without key or IV first, because the GCM IV length must be known before
    // the IV is loaded.
    if (EVP_CipherInit_ex(mp_context, cipher, nullptr, nullptr, nullptr, direction) != 1)
        return VRSRV_RC(fail("EVP_CipherInit_ex[1] failed"));
    if (m_gcm &&
        EVP_CIPHER_CTX_ctrl(mp_context, EVP_CTRL_GCM_SET_IVLEN, int(ivLength), nullptr) != 1)
        return VRSRV_RC(fail("EVP_CTRL_GCM_SET_IVLEN failed"));
    if (EVP_CipherInit_ex(mp_context, nullptr, nullptr, mp_key->GetKeyData(),
                          static_cast<const unsigned char *>(iv), direction) != 1)
        return VRSRV_RC(fail("EVP_CipherInit_ex[2] failed"));
    unsigned char *o = static_cast<unsigned char *>(out);
    int produced = 0;
    // Empty input skips the update; CBC encryption then still yields one 16-byte padding block
    // from the final step.
    if (inLength && EVP_CipherUpdate(mp_context, o, &produced,
                                     static_cast<const unsigned char *>(in), int(inLength)) != 1)
        return VRSRV_RC(fail("EVP_CipherUpdate failed"));
    // The expected tag has to be in place before the final step, which does the comparison.
    if (m_gcm && !encrypt &&
        EVP_CIPHER_CTX_ctrl(mp_context, EVP_CTRL_GCM_SET_TAG, int(tagLength), tag) != 1)
        return VRSRV_RC(fail("EVP_CTRL_GCM_SET_TAG failed"));
    int last = 0;
    // CBC writes or checks the padding here, while GCM adds no bytes. A null out is kept null, not
    // offset.
    if (EVP_CipherFinal_ex(mp_context, o ? o + produced : nullptr, &last) != 1) {
        fail("EVP_CipherFinal_ex failed");
        // Unauthenticated plaintext is not handed out.
        if (o && produced)
            OPENSSL_cleanse(o, size_t(produced));
        return VRSRV_RC((m_gcm && !encrypt) ? VRSRV_RC_IncorrectGcmTag : -1);
    }
    // The tag exists only once the final step has succeeded.
    if (m_gcm && encrypt &&
        EVP_CIPHER_CTX_ctrl(mp_context, EVP_CTRL_GCM_GET_TAG, int(tagLength), tag) != 1)
        return VRSRV_RC(fail("EVP_CTRL_GCM_GET_TAG failed"));
    *outLength = size_t(produced) + size_t(last);
    return VRSRV_RC_Success;
}

} // namespace crypto
} // namespace vrsrv
