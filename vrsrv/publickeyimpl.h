#pragma once

#include "vrsrv/publickeycontext.h"

namespace vrsrv {
namespace crypto {

class PublicKeyImpl : public PublicKeyContext::ImplBase
{
public:
    ~PublicKeyImpl() override;

    [[nodiscard]] int32_t ImportCertificate(const void *data, size_t length,
                                            uint32_t encoding) override;
    [[nodiscard]] int32_t ImportFromHandle(void *handle) override;
    [[nodiscard]] int32_t ImportFromSmartCard() override;
    [[nodiscard]] int32_t ImportPFX(const void *data, size_t length, const char *password,
                                    uint32_t encoding) override;
    [[nodiscard]] int32_t ImportPrivateKey(const void *data, size_t length, const char *password,
                                           uint32_t encoding) override;
    [[nodiscard]] bool HasCertificate() const override { return mp_certificate != nullptr; }
    [[nodiscard]] bool HasPublicKey() const override { return mp_publicKey != nullptr; }
    [[nodiscard]] bool HasPrivateKey() const override { return mp_privateKey != nullptr; }
    uint32_t GetKeyType() const override { return m_keyType; }
    [[nodiscard]] int32_t GetSignatureAlgorithm(uint32_t *scheme, uint32_t *digest) const override;
    [[nodiscard]] int32_t ExportCertificate(void *buffer, size_t *length,
                                            uint32_t encoding) const override;
    X509 *GetCertificate() const override { return mp_certificate; }
    EVP_PKEY *GetPrivateKey() const override { return mp_privateKey; }
    [[nodiscard]] bool IsSelfSigned() const override { return m_selfSigned; }
    [[nodiscard]] bool IsDefaultCertificate() const override { return m_defaultCertificate; }
    [[nodiscard]] int32_t ValidateCertificate(const char *const *caFiles,
                                              size_t caFileCount) const override;
    [[nodiscard]] int32_t Encrypt(const void *in, size_t inLength, void *out,
                                  size_t *outLength) override;
    [[nodiscard]] int32_t Decrypt(const void *in, size_t inLength, void *out,
                                  size_t *outLength) override;
    uint32_t GetSignatureSize() const override;
    [[nodiscard]] int32_t SignMsgDigest(uint32_t digestId, const void *digest, size_t digestLength,
                                        void *signature, size_t *signatureLength) override;
    [[nodiscard]] int32_t VerifyMsgDigest(uint32_t digestId, const void *digest,
                                          size_t digestLength, const void *signature,
                                          size_t signatureLength) override;

private:
    [[nodiscard]] int32_t ProcessCertificate();
    void Reset();
    [[nodiscard]] int32_t RsaOperation(bool encrypt, const void *in, size_t inLength, void *out,
                                       size_t *outLength);

    X509 *mp_certificate = nullptr;
    bool m_selfSigned = false;
    bool m_defaultCertificate = false;
    uint32_t m_keyType = 0;
    EVP_PKEY *mp_publicKey = nullptr;
    EVP_PKEY *mp_privateKey = nullptr;
};

} // namespace crypto
} // namespace vrsrv
