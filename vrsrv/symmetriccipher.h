#pragma once

#include "vrsrv/returncodes.h"

#include <cstddef>
#include <cstdint>

namespace vrsrv {
namespace crypto {

class SymmetricKey;

// AES-256 in CBC (PKCS #7 padding) or GCM (no additional data), chosen by
// the key's identifier. outLength is in/out: on entry the room in out, on
// return the bytes produced. CBC encryption needs inLength + 16 bytes of
// room, the other operations inLength.
class SymmetricCipher
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase();
        virtual void SetKey(const SymmetricKey *key) = 0;
        [[nodiscard]] virtual VRSRV_RC Encrypt(const void *in, size_t inLength, void *out,
                                               size_t *outLength, const void *iv,
                                               size_t ivLength) = 0;
        [[nodiscard]] virtual VRSRV_RC EncryptWithTag(const void *in, size_t inLength, void *out,
                                                      size_t *outLength, const void *iv,
                                                      size_t ivLength, void *tag,
                                                      size_t tagLength) = 0;
        [[nodiscard]] virtual VRSRV_RC Decrypt(const void *in, size_t inLength, void *out,
                                               size_t *outLength, const void *iv,
                                               size_t ivLength) = 0;
        [[nodiscard]] virtual VRSRV_RC DecryptWithTag(const void *in, size_t inLength, void *out,
                                                      size_t *outLength, const void *iv,
                                                      size_t ivLength, const void *tag,
                                                      size_t tagLength) = 0;
    };

    // The key stays the caller's and must outlive its use here.
    explicit SymmetricCipher(const SymmetricKey *key = nullptr);
    ~SymmetricCipher();
    SymmetricCipher(const SymmetricCipher &) = delete;
    SymmetricCipher &operator=(const SymmetricCipher &) = delete;

    void SetKey(const SymmetricKey *key) { mp_impl->SetKey(key); }
    // CBC only.
    [[nodiscard]] VRSRV_RC Encrypt(const void *in, size_t inLength, void *out, size_t *outLength,
                                   const void *iv, size_t ivLength)
    {
        return mp_impl->Encrypt(in, inLength, out, outLength, iv, ivLength);
    }
    // GCM only; writes the tag.
    [[nodiscard]] VRSRV_RC EncryptWithTag(const void *in, size_t inLength, void *out,
                                          size_t *outLength, const void *iv, size_t ivLength,
                                          void *tag, size_t tagLength)
    {
        return mp_impl->EncryptWithTag(in, inLength, out, outLength, iv, ivLength, tag, tagLength);
    }
    // CBC only.
    [[nodiscard]] VRSRV_RC Decrypt(const void *in, size_t inLength, void *out, size_t *outLength,
                                   const void *iv, size_t ivLength)
    {
        return mp_impl->Decrypt(in, inLength, out, outLength, iv, ivLength);
    }
    // GCM only; VRSRV_RC_IncorrectGcmTag when the tag does not match.
    [[nodiscard]] VRSRV_RC DecryptWithTag(const void *in, size_t inLength, void *out,
                                          size_t *outLength, const void *iv, size_t ivLength,
                                          const void *tag, size_t tagLength)
    {
        return mp_impl->DecryptWithTag(in, inLength, out, outLength, iv, ivLength, tag, tagLength);
    }

    static const size_t kImplSize = 64;

private:
    ImplBase *mp_impl;
    alignas(16) unsigned char m_storage[kImplSize];
};

} // namespace crypto
} // namespace vrsrv
