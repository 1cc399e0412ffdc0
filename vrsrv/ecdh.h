#pragma once

#include "vrsrv/returncodes.h"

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
        [[nodiscard]] virtual VRSRV_RC SetCurve(uint32_t identifier) = 0;
        [[nodiscard]] virtual VRSRV_RC GenerateKeyPair() = 0;
        [[nodiscard]] virtual VRSRV_RC ExportOurPublicKey(void *buffer, size_t *length) = 0;
        [[nodiscard]] virtual VRSRV_RC ImportPeerPublicKey(const void *bytes, size_t length) = 0;
        [[nodiscard]] virtual VRSRV_RC ComputeSharedSecret() = 0;
        virtual const uint8_t *GetSecret(size_t *length) const = 0;
    };

    ECDH();
    ~ECDH();
    ECDH(const ECDH &) = delete;
    ECDH &operator=(const ECDH &) = delete;

    // 0 for kEcdhP384, -1 for anything else.
    [[nodiscard]] VRSRV_RC SetCurve(uint32_t identifier) { return mp_impl->SetCurve(identifier); }
    [[nodiscard]] VRSRV_RC GenerateKeyPair() { return mp_impl->GenerateKeyPair(); }
    // The uncompressed point (97 bytes on P-384); length in/out.
    [[nodiscard]] VRSRV_RC ExportOurPublicKey(void *buffer, size_t *length)
    {
        return mp_impl->ExportOurPublicKey(buffer, length);
    }
    [[nodiscard]] VRSRV_RC ImportPeerPublicKey(const void *bytes, size_t length)
    {
        return mp_impl->ImportPeerPublicKey(bytes, length);
    }
    [[nodiscard]] VRSRV_RC ComputeSharedSecret() { return mp_impl->ComputeSharedSecret(); }
    // VRSRV_RC_InvalidOperation before a secret was computed.
    [[nodiscard]] VRSRV_RC DeriveKey(uint32_t method, SymmetricKey &key);

    static const size_t kImplSize = 192;

private:
    ImplBase *mp_impl;
    alignas(16) unsigned char m_storage[kImplSize];
};

} // namespace crypto
} // namespace vrsrv
