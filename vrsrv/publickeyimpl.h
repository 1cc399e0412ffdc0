/*
 * Declares the OpenSSL-backed implementation behind PublicKeyContext: a holder for a certificate
 * and its keys that starts empty and is filled by an import. The query methods just return stored
 * fields, while validation, encryption and signing work from the stored objects. A private key is
 * accepted only when it matches the public key already taken from the certificate.
 */
#pragma once

#include "vrsrv/publickeycontext.h"
#include "vrsrv/returncodes.h"

namespace vrsrv {
namespace crypto {

class PublicKeyImpl : public PublicKeyContext::ImplBase
{
public:
    ~PublicKeyImpl() override;

    [[nodiscard]] VRSRV_RC ImportCertificate(const void *data, size_t length,
                                             uint32_t encoding) override;
    [[nodiscard]] VRSRV_RC ImportFromHandle(void *handle) override;
    [[nodiscard]] VRSRV_RC ImportFromSmartCard() override;
    [[nodiscard]] VRSRV_RC ImportPFX(const void *data, size_t length, const char *password,
                                     uint32_t encoding) override;
    // Call after a certificate import; without a public key to compare with, it returns
    // InvalidOperation.
    [[nodiscard]] VRSRV_RC ImportPrivateKey(const void *data, size_t length, const char *password,
                                            uint32_t encoding) override;
    [[nodiscard]] bool HasCertificate() const override { return mp_certificate != nullptr; }
    [[nodiscard]] bool HasPublicKey() const override { return mp_publicKey != nullptr; }
    [[nodiscard]] bool HasPrivateKey() const override { return mp_privateKey != nullptr; }
    uint32_t GetKeyType() const override { return m_keyType; }
    [[nodiscard]] VRSRV_RC GetSignatureAlgorithm(uint32_t *scheme, uint32_t *digest) const override;
    [[nodiscard]] VRSRV_RC ExportCertificate(void *buffer, size_t *length,
                                             uint32_t encoding) const override;
    // The pointer stays owned by this object: don't free it, and don't use it after the object is
    // destroyed. The same holds for GetPrivateKey.
    X509 *GetCertificate() const override { return mp_certificate; }
    EVP_PKEY *GetPrivateKey() const override { return mp_privateKey; }
    [[nodiscard]] bool IsSelfSigned() const override { return m_selfSigned; }
    [[nodiscard]] bool IsDefaultCertificate() const override { return m_defaultCertificate; }
    [[nodiscard]] VRSRV_RC ValidateCertificate(const char *const *caFiles,
                                               size_t caFileCount) const override;
    [[nodiscard]] VRSRV_RC Encrypt(const void *in, size_t inLength, void *out,
                                   size_t *outLength) override;
    [[nodiscard]] VRSRV_RC Decrypt(const void *in, size_t inLength, void *out,
                                   size_t *outLength) override;
    uint32_t GetSignatureSize() const override;
    [[nodiscard]] VRSRV_RC SignMsgDigest(uint32_t digestId, const void *digest, size_t digestLength,
                                         void *signature, size_t *signatureLength) override;
    [[nodiscard]] VRSRV_RC VerifyMsgDigest(uint32_t digestId, const void *digest,
                                           size_t digestLength, const void *signature,
                                           size_t signatureLength) override;

private:
    // Expects mp_certificate to be set; after an error the caller must call Reset.
    [[nodiscard]] VRSRV_RC ProcessCertificate();
    void Reset();
    [[nodiscard]] VRSRV_RC RsaOperation(bool encrypt, const void *in, size_t inLength, void *out,
                                        size_t *outLength);

    X509 *mp_certificate = nullptr;
    bool m_selfSigned = false;
    bool m_defaultCertificate = false;
    // 0 until ProcessCertificate recognises the key; a successful import never leaves it 0.
    uint32_t m_keyType = 0;
    // Holds its own reference, taken from mp_certificate, and is freed separately in Reset.
    EVP_PKEY *mp_publicKey = nullptr;
    // Stays null when only a certificate was imported; Decrypt and SignMsgDigest then return
    // InvalidOperation.
    EVP_PKEY *mp_privateKey = nullptr;
};

} // namespace crypto
} // namespace vrsrv
