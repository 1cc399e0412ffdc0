/*
 * Declares the OpenSSL-backed key agreement that ECDH constructs in its own storage, so its size
 * must stay within ECDH::kImplSize.
 */
#pragma once

#include "vrsrv/ecdh.h"
#include "vrsrv/returncodes.h"

// Repeats OpenSSL's typedef, so that users of this header need not include OpenSSL's.
typedef struct evp_pkey_st EVP_PKEY;

namespace vrsrv {
namespace crypto {

class ECDHImpl : public ECDH::ImplBase
{
public:
    ~ECDHImpl() override;

    [[nodiscard]] VRSRV_RC SetCurve(uint32_t identifier) override;
    [[nodiscard]] VRSRV_RC GenerateKeyPair() override;
    [[nodiscard]] VRSRV_RC ExportOurPublicKey(void *buffer, size_t *length) override;
    [[nodiscard]] VRSRV_RC ImportPeerPublicKey(const void *bytes, size_t length) override;
    [[nodiscard]] VRSRV_RC ComputeSharedSecret() override;
    const uint8_t *GetSecret(size_t *length) const override;

private:
    EVP_PKEY *mp_ourKey = nullptr;
    EVP_PKEY *mp_peerKey = nullptr;
    // The OpenSSL curve number; 0 until SetCurve has succeeded.
    int m_curve = 0;
    uint8_t m_secret[128] = {};
    size_t m_secretLength = 0;
};

} // namespace crypto
} // namespace vrsrv
