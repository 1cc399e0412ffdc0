/*
 * Gives callers one object for a certificate and its keys, and forwards each operation to an
 * implementation that lives in the object's own storage. The inline methods pass their arguments
 * unchanged through mp_impl to the virtual functions of ImplBase; only ValidateCertificate without
 * arguments adds something, the default CA files. Users of this header therefore see neither the
 * implementation class nor the crypto library's headers. The constructor builds the implementation
 * and the destructor ends it, so a context is usable for its whole life without a separate start
 * call.
 */
#pragma once

#include "vrsrv/returncodes.h"

#include <cstddef>
#include <cstdint>

// Declared the way OpenSSL declares them, so this header needs no OpenSSL include. C++ allows the
// same typedef twice, so including both is no conflict.
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace vrsrv {
namespace crypto {

// A certificate with its public key and, optionally, its private key:
// one certificate (or one PKCS #12 import) and one private key per object.
class PublicKeyContext
{
public:
    // The contract between the context and its implementation. A new operation needs a pure
    // virtual function here, an override in the implementation and a forwarding method below;
    // without the override the implementation stays abstract and the constructor's placement new
    // does not compile.
    class ImplBase
    {
    public:
        // Virtual because the context destroys the implementation through this base type; the
        // derived class's members would otherwise not be released.
        virtual ~ImplBase();
        [[nodiscard]] virtual VRSRV_RC ImportCertificate(const void *data, size_t length,
                                                         uint32_t encoding) = 0;
        [[nodiscard]] virtual VRSRV_RC ImportFromHandle(void *handle) = 0;
        [[nodiscard]] virtual VRSRV_RC ImportFromSmartCard() = 0;
        [[nodiscard]] virtual VRSRV_RC ImportPFX(const void *data, size_t length,
                                                 const char *password, uint32_t encoding) = 0;
        [[nodiscard]] virtual VRSRV_RC ImportPrivateKey(const void *data, size_t length,
                                                        const char *password,
                                                        uint32_t encoding) = 0;
        [[nodiscard]] virtual bool HasCertificate() const = 0;
        [[nodiscard]] virtual bool HasPublicKey() const = 0;
        [[nodiscard]] virtual bool HasPrivateKey() const = 0;
        virtual uint32_t GetKeyType() const = 0;
        [[nodiscard]] virtual VRSRV_RC GetSignatureAlgorithm(uint32_t *scheme,
                                                             uint32_t *digest) const = 0;
        [[nodiscard]] virtual VRSRV_RC ExportCertificate(void *buffer, size_t *length,
                                                         uint32_t encoding) const = 0;
        // Both getters are const for the context only: the crypto library's objects come back as
        // non-const pointers, so a caller can change them even through a const context.
        virtual X509 *GetCertificate() const = 0;
        virtual EVP_PKEY *GetPrivateKey() const = 0;
        [[nodiscard]] virtual bool IsSelfSigned() const = 0;
        [[nodiscard]] virtual bool IsDefaultCertificate() const = 0;
        // The file list is a parameter so that the choice of defaults stays in the context; both
        // of its overloads end here.
        [[nodiscard]] virtual VRSRV_RC ValidateCertificate(const char *const *caFiles,
                                                           size_t caFileCount) const = 0;
        // This and the three other key operations below are not const, so code holding a const
        // context can inspect, export and validate the certificate but not use its keys.
        [[nodiscard]] virtual VRSRV_RC Encrypt(const void *in, size_t inLength, void *out,
                                               size_t *outLength) = 0;
        [[nodiscard]] virtual VRSRV_RC Decrypt(const void *in, size_t inLength, void *out,
                                               size_t *outLength) = 0;
        virtual uint32_t GetSignatureSize() const = 0;
        [[nodiscard]] virtual VRSRV_RC SignMsgDigest(uint32_t digestId, const void *digest,
                                                     size_t digestLength, void *signature,
                                                     size_t *signatureLength) = 0;
        [[nodiscard]] virtual VRSRV_RC VerifyMsgDigest(uint32_t digestId, const void *digest,
                                                       size_t digestLength, const void *signature,
                                                       size_t signatureLength) = 0;
    };

    // The trusted CA files a BMC certificate is checked against.
    static const char *const kDefaultCaFiles[2];

    // Sets mp_impl, which nothing changes afterwards; that is why the methods below use it without
    // a null test.
    PublicKeyContext();
    ~PublicKeyContext();
    // mp_impl points into the object's own m_storage. A memberwise copy would point into the
    // source object, and two destructors would then end the same implementation. With the copy
    // deleted there is no implicit move either, so contexts are handed on by reference or pointer.
    PublicKeyContext(const PublicKeyContext &) = delete;
    PublicKeyContext &operator=(const PublicKeyContext &) = delete;

    // encoding: 0 detect, 1 DER, 2 PEM.
    [[nodiscard]] VRSRV_RC ImportCertificate(const void *data, size_t length, uint32_t encoding)
    {
        return mp_impl->ImportCertificate(data, length, encoding);
    }
    // Platform certificate handles and smart cards are not supported.
    [[nodiscard]] VRSRV_RC ImportFromHandle(void *handle)
    {
        return mp_impl->ImportFromHandle(handle);
    }
    [[nodiscard]] VRSRV_RC ImportFromSmartCard() { return mp_impl->ImportFromSmartCard(); }
    // DER PKCS #12 only.
    [[nodiscard]] VRSRV_RC ImportPFX(const void *data, size_t length, const char *password,
                                     uint32_t encoding)
    {
        return mp_impl->ImportPFX(data, length, password, encoding);
    }
    // Any PEM private key, or an encrypted PKCS #8 structure in DER; it
    // must belong to the certificate.
    [[nodiscard]] VRSRV_RC ImportPrivateKey(const void *data, size_t length, const char *password,
                                            uint32_t encoding)
    {
        return mp_impl->ImportPrivateKey(data, length, password, encoding);
    }
    [[nodiscard]] bool HasCertificate() const { return mp_impl->HasCertificate(); }
    [[nodiscard]] bool HasPublicKey() const { return mp_impl->HasPublicKey(); }
    [[nodiscard]] bool HasPrivateKey() const { return mp_impl->HasPrivateKey(); }
    uint32_t GetKeyType() const { return mp_impl->GetKeyType(); }
    [[nodiscard]] VRSRV_RC GetSignatureAlgorithm(uint32_t *scheme, uint32_t *digest) const
    {
        return mp_impl->GetSignatureAlgorithm(scheme, digest);
    }
    // DER only; length in/out.
    [[nodiscard]] VRSRV_RC ExportCertificate(void *buffer, size_t *length, uint32_t encoding) const
    {
        return mp_impl->ExportCertificate(buffer, length, encoding);
    }
    X509 *GetCertificate() const { return mp_impl->GetCertificate(); }
    EVP_PKEY *GetPrivateKey() const { return mp_impl->GetPrivateKey(); }
    [[nodiscard]] bool IsSelfSigned() const { return mp_impl->IsSelfSigned(); }
    [[nodiscard]] bool IsDefaultCertificate() const { return mp_impl->IsDefaultCertificate(); }
    // Against kDefaultCaFiles (those that exist) and the crypto library's
    // default trust locations.
    [[nodiscard]] VRSRV_RC ValidateCertificate() const
    {
        // The 2 is the number of entries in kDefaultCaFiles and has to change together with that
        // array.
        return mp_impl->ValidateCertificate(kDefaultCaFiles, 2);
    }
    // The same against other CA files.
    [[nodiscard]] VRSRV_RC ValidateCertificate(const char *const *caFiles, size_t caFileCount) const
    {
        return mp_impl->ValidateCertificate(caFiles, caFileCount);
    }
    // RSA PKCS #1 v1.5; outLength in/out.
    [[nodiscard]] VRSRV_RC Encrypt(const void *in, size_t inLength, void *out, size_t *outLength)
    {
        // The padding takes at least 11 bytes, so a 2048-bit key (256 bytes) takes at most 256 -
        // 11 = 245 bytes of input and gives 256 bytes of output. Longer data does not fit in one
        // call.
        return mp_impl->Encrypt(in, inLength, out, outLength);
    }
    [[nodiscard]] VRSRV_RC Decrypt(const void *in, size_t inLength, void *out, size_t *outLength)
    {
        return mp_impl->Decrypt(in, inLength, out, outLength);
    }
    uint32_t GetSignatureSize() const { return mp_impl->GetSignatureSize(); }
    // Takes a digest the caller has already computed, not the message, and digestId says which
    // algorithm made it. VerifyMsgDigest needs the same digestId and digest to accept the
    // signature.
    [[nodiscard]] VRSRV_RC SignMsgDigest(uint32_t digestId, const void *digest, size_t digestLength,
                                         void *signature, size_t *signatureLength)
    {
        return mp_impl->SignMsgDigest(digestId, digest, digestLength, signature, signatureLength);
    }
    [[nodiscard]] VRSRV_RC VerifyMsgDigest(uint32_t digestId, const void *digest,
                                           size_t digestLength, const void *signature,
                                           size_t signatureLength)
    {
        return mp_impl->VerifyMsgDigest(digestId, digest, digestLength, signature, signatureLength);
    }

    // Bytes reserved for the implementation, checked against its real size in the constructor. A
    // new value changes the size of the context itself, so everything that embeds one has to be
    // rebuilt.
    static const size_t kImplSize = 96;

private:
    // Points at the object built in m_storage. It must not be passed to delete, since that memory
    // is part of this object.
    ImplBase *mp_impl;
    // Raw bytes have no alignment of their own, so alignas makes the place fit for the
    // implementation's members. A member needing more than 16 would need a larger value here.
    alignas(16) unsigned char m_storage[kImplSize];
};

} // namespace crypto
} // namespace vrsrv
