/*
 * Declares the EVP-backed implementation that SymmetricCipher builds in its own storage. The
 * public overrides check the mode and share EncryptionOperation. Added fields count against
 * kImplSize, which a static_assert in the constructor of SymmetricCipher enforces.
 */
#pragma once

#include "vrsrv/returncodes.h"
#include "vrsrv/symmetriccipher.h"

// Repeats OpenSSL's own typedef so that users of this header need not include its headers.
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace vrsrv {
namespace crypto {

class SymmetricCipherImpl : public SymmetricCipher::ImplBase
{
public:
    ~SymmetricCipherImpl() override;

    void SetKey(const SymmetricKey *key) override;
    [[nodiscard]] VRSRV_RC Encrypt(const void *in, size_t inLength, void *out, size_t *outLength,
                                   const void *iv, size_t ivLength) override;
    [[nodiscard]] VRSRV_RC EncryptWithTag(const void *in, size_t inLength, void *out,
                                          size_t *outLength, const void *iv, size_t ivLength,
                                          void *tag, size_t tagLength) override;
    [[nodiscard]] VRSRV_RC Decrypt(const void *in, size_t inLength, void *out, size_t *outLength,
                                   const void *iv, size_t ivLength) override;
    [[nodiscard]] VRSRV_RC DecryptWithTag(const void *in, size_t inLength, void *out,
                                          size_t *outLength, const void *iv, size_t ivLength,
                                          const void *tag, size_t tagLength) override;

private:
    // The tag is written when encrypting and read when decrypting; CBC callers pass null and 0.
    [[nodiscard]] VRSRV_RC EncryptionOperation(bool encrypt, const void *in, size_t inLength,
                                               void *out, size_t *outLength, const void *iv,
                                               size_t ivLength, void *tag, size_t tagLength);

    // Borrowed; its bytes are read at every operation, so the key must still exist then.
    const SymmetricKey *mp_key = nullptr;
    bool m_gcm = false;
    // Null until SetKey, which makes operations return VRSRV_RC_InvalidOperation.
    EVP_CIPHER_CTX *mp_context = nullptr;
};

} // namespace crypto
} // namespace vrsrv
