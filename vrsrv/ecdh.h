#pragma once

#include <cstddef>
#include <cstdint>

namespace vrsrv {
namespace crypto {

class SymmetricKey;

// Elliptic-curve Diffie-Hellman on P-384: one curve, one own key pair,
// one peer key per object. The secret is wiped on destruction.
class ECDH
{
public:
    class ImplBase
    {
    public:
        virtual ~ImplBase();
        [[nodiscard]] virtual int32_t SetCurve(uint32_t identifier) = 0;
        [[nodiscard]] virtual int32_t GenerateKeyPair() = 0;
        [[nodiscard]] virtual int32_t ExportOurPublicKey(void *buffer, size_t *length) = 0;
        [[nodiscard]] virtual int32_t ImportPeerPublicKey(const void *bytes, size_t length) = 0;
        [[nodiscard]] virtual int32_t ComputeSharedSecret() = 0;
        virtual const uint8_t *GetSecret(size_t *length) const = 0;
    };

    ECDH();
    ~ECDH();
    ECDH(const ECDH &) = delete;
    ECDH &operator=(const ECDH &) = delete;

    // 0 for kEcdhP384, -1 for anything else.
    [[nodiscard]] int32_t SetCurve(uint32_t identifier) { return mp_impl->SetCurve(identifier); }
    [[nodiscard]] int32_t GenerateKeyPair() { return mp_impl->GenerateKeyPair(); }
    // The uncompressed point (97 bytes on P-384); length in/out.
    [[nodiscard]] int32_t ExportOurPublicKey(void *buffer, size_t *length)
    {
        return mp_impl->ExportOurPublicKey(buffer, length);
    }
    [[nodiscard]] int32_t ImportPeerPublicKey(const void *bytes, size_t length)
    {
        return mp_impl->ImportPeerPublicKey(bytes, length);
    }
    [[nodiscard]] int32_t ComputeSharedSecret() { return mp_impl->ComputeSharedSecret(); }
    // VRSRV_RC_InvalidOperation before a secret was computed.
    [[nodiscard]] int32_t DeriveKey(uint32_t method, SymmetricKey &key);

    static const size_t kImplSize = 192;

private:
    ImplBase *mp_impl;
    alignas(16) unsigned char m_storage[kImplSize];
};

} // namespace crypto
} // namespace vrsrv
