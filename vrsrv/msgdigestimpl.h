/*
 * Declares the state of a message digest, with separate context pointers for a hash and for a MAC.
 */
#pragma once

#include "vrsrv/msgdigest.h"
#include "vrsrv/returncodes.h"

// Repeating the library's struct tags here spares those who include this header the OpenSSL
// headers.
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace vrsrv {
namespace crypto {

class MsgDigestImpl : public MsgDigest::ImplBase
{
public:
    MsgDigestImpl(uint32_t identifier, const void *key, size_t keyLength);
    ~MsgDigestImpl() override;

    uint32_t GetSize() const override;
    void Update(const void *bytes, size_t length) override;
    [[nodiscard]] VRSRV_RC Finish(void *out, size_t outSize) override;

private:
    EVP_MD_CTX *mp_digest = nullptr;
    EVP_MAC_CTX *mp_hmac = nullptr;
    uint32_t m_size = 0;
    bool m_failed = false;
};

} // namespace crypto
} // namespace vrsrv
