/*
 * Holds one X.509 certificate, its public key and optionally the matching private key, and runs
 * OpenSSL operations with them. An import parses the bytes and ProcessCertificate then derives the
 * public key, key type and flags; if that fails, Reset empties the object again. A private key
 * comes with the certificate through ImportPFX or later through ImportPrivateKey, and is kept only
 * if it matches the public key. Encrypting and verifying use the public key, decrypting and
 * signing the private one.
 */
#include "publickeyimpl.h"

#include "vrsrv/crypto.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/returncodes.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace vrsrv {
namespace crypto {

namespace {

// Hands the given password to the crypto library; never prompts.
int passwordCallback(char *buffer, int size, int, void *user)
{
    // A null user means no password was given. Returning -1 makes an encrypted PEM block fail to
    // load, where a null callback would let OpenSSL prompt on the terminal.
    if (!user || size <= 0)
        return -1;
    const char *password = static_cast<const char *>(user);
    const size_t n = std::strlen(password);
    // The length is returned and no terminator is needed, so a password of exactly size bytes
    // still fits. A longer one is refused, not cut.
    if (n > size_t(size))
        return -1;
    std::memcpy(buffer, password, n);
    return int(n);
}

// The BIO reads the caller's bytes without copying them, so data must outlive it. Callers check
// length against INT_MAX first, because BIO_new_mem_buf treats a negative length as a request to
// use strlen.
BIO *memoryBio(const void *data, size_t length)
{
    return BIO_new_mem_buf(data, int(length));
}

bool nameText(X509_NAME *name, std::string &text)
{
    BIO *buffer = BIO_new(BIO_s_mem());
    const char *p = nullptr;
    long n = 0;
    const bool ok = buffer && GetCertNameString(name, buffer, &p, &n);
    if (ok)
        text.assign(p, size_t(n));
    // Freed only after the characters were copied into text, so the result doesn't depend on the
    // BIO's memory.
    BIO_free(buffer);
    return ok;
}

bool isFile(const char *path)
{
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

PublicKeyImpl::~PublicKeyImpl()
{
    Reset();
}

// The free functions accept null, so this also works on a half-filled object. X509_get_pubkey gave
// mp_publicKey a reference of its own, which is why it is freed as well as the certificate.
void PublicKeyImpl::Reset()
{
    X509_free(mp_certificate);
    EVP_PKEY_free(mp_publicKey);
    EVP_PKEY_free(mp_privateKey);
    mp_certificate = nullptr;
    mp_publicKey = nullptr;
    mp_privateKey = nullptr;
    m_selfSigned = false;
    m_defaultCertificate = false;
    m_keyType = 0;
}

// Fills the object from a DER or PEM certificate. The certificate is stored before
// ProcessCertificate runs, because that method reads mp_certificate. A certificate already in
// place is not replaced.
VRSRV_RC PublicKeyImpl::ImportCertificate(const void *data, size_t length, uint32_t encoding)
{
    if (mp_certificate)
        return VRSRV_RC_InvalidOperation;
    if (!data || !length || length > size_t(INT_MAX))
        return VRSRV_RC_InvalidParameter;
    CheckEncoding(data, length, encoding);
    X509 *certificate = nullptr;
    if (encoding == kEncodingDer) {
        const unsigned char *p = static_cast<const unsigned char *>(data);
        certificate = d2i_X509(nullptr, &p, long(length));
    } else if (encoding == kEncodingPem) {
        BIO *bio = memoryBio(data, length);
        if (bio)
            certificate = PEM_read_bio_X509(bio, nullptr, passwordCallback, nullptr);
        BIO_free(bio);
    } else {
        return VRSRV_RC_InvalidParameter;
    }
    if (!certificate) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "crypto::ImportCertificate: X509 parse failed\n");
        DebugPrintCryptoErrorMsg("crypto::ImportCertificate");
        return VRSRV_RC_InvalidDataFormat;
    }
    mp_certificate = certificate;
    const int32_t rc = ProcessCertificate();
    if (rc != 0)
        Reset();
    return VRSRV_RC(rc);
}

VRSRV_RC PublicKeyImpl::ImportFromHandle(void *)
{
    return VRSRV_RC_NotSupported;
}

VRSRV_RC PublicKeyImpl::ImportFromSmartCard()
{
    return VRSRV_RC_NotSupported;
}

// Derives everything that depends on mp_certificate, which must be set. It doesn't undo its work
// on failure: mp_publicKey may already be set when an error is returned, so both importers call
// Reset afterwards.
VRSRV_RC PublicKeyImpl::ProcessCertificate()
{
    mp_publicKey = X509_get_pubkey(mp_certificate);
    if (!mp_publicKey) {
        DebugPrintCryptoErrorMsg("crypto::ProcessCertificate");
        return VRSRV_RC_InvalidDataFormat;
    }
    m_keyType = 0;
    const int id = EVP_PKEY_get_base_id(mp_publicKey);
    if (id == EVP_PKEY_RSA) {
        // The size is the modulus length in bytes, so 256 means 256 * 8 = 2048 bits. Another size,
        // such as 384 bytes for 3072 bits, matches no case and is refused below.
        switch (EVP_PKEY_get_size(mp_publicKey)) {
        case 128:
            m_keyType = kRsa1024;
            break;
        case 256:
            m_keyType = kRsa2048;
            break;
        case 512:
            m_keyType = kRsa4096;
            break;
        }
    } else if (id == EVP_PKEY_EC) {
        char group[64] = "";
        size_t n = 0;
        // OpenSSL reports P-384 as secp384r1. Another curve, such as prime256v1, leaves m_keyType
        // at 0 and ends as InvalidAlgorithm.
        if (EVP_PKEY_get_utf8_string_param(mp_publicKey, OSSL_PKEY_PARAM_GROUP_NAME, group,
                                           sizeof group, &n) == 1 &&
            std::strcmp(group, "secp384r1") == 0)
            m_keyType = kEcP384;
    }
    if (!m_keyType) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "crypto::ProcessCertificate: Unknown public key type\n");
        ERR_clear_error();
        return VRSRV_RC_InvalidAlgorithm;
    }

    std::string subject, issuer;
    const bool haveSubject = nameText(X509_get_subject_name(mp_certificate), subject);
    const bool haveIssuer = nameText(X509_get_issuer_name(mp_certificate), issuer);
    if (haveSubject)
        VRSRV_DEBUG(VRSRV_DEBUG_S, "crypto::PublicKeyImpl: Subject: %.*s\n", int(subject.size()),
                    subject.data());
    else
        VRSRV_DEBUG(VRSRV_DEBUG_E, "crypto::PublicKeyImpl: Can't get certificate Subject\n");
    if (haveIssuer)
        VRSRV_DEBUG(VRSRV_DEBUG_S, "crypto::PublicKeyImpl: Issuer:  %.*s\n", int(issuer.size()),
                    issuer.data());
    else
        VRSRV_DEBUG(VRSRV_DEBUG_E, "crypto::PublicKeyImpl: Can't get certificate Issuer\n");
    // A name that can't be read doesn't fail the import; both flags just stay false. Self-signed
    // means equal subject and issuer text, while the default flag looks at the issuer alone, so
    // both can be true at once.
    if (haveSubject && haveIssuer) {
        m_selfSigned = subject == issuer;
        if (m_selfSigned)
            VRSRV_DEBUG(VRSRV_DEBUG_S, "crypto::PublicKeyImpl: Self-signed certificate\n");
        m_defaultCertificate = issuer == kDefaultCertificateIssuer;
        if (m_defaultCertificate)
            VRSRV_DEBUG(VRSRV_DEBUG_S, "crypto::PublicKeyImpl: Default Oxa certificate\n");
    }
    ERR_clear_error();
    return VRSRV_RC_Success;
}

// Takes a DER PKCS #12 bundle. One without a private key still succeeds, and ImportPrivateKey can
// add the key later; one without a certificate is refused. The key stays in a local variable until
// it has been compared with the certificate, so the error paths free it separately from Reset.
VRSRV_RC PublicKeyImpl::ImportPFX(const void *data, size_t length, const char *password,
                                  uint32_t encoding)
{
    if (mp_certificate || mp_publicKey || mp_privateKey)
        return VRSRV_RC_InvalidOperation;
    if (encoding != kEncodingDer)
        return VRSRV_RC_InvalidDataFormat;
    if (!data || !length || length > size_t(INT_MAX))
        return VRSRV_RC_InvalidParameter;
    BIO *bio = memoryBio(data, length);
    PKCS12 *p12 = bio ? d2i_PKCS12_bio(bio, nullptr) : nullptr;
    BIO_free(bio);
    if (!p12) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "crypto::ImportPFX: d2i_PKCS12_bio failed\n");
        DebugPrintCryptoErrorMsg("crypto::ImportPFX");
        return VRSRV_RC_InvalidDataFormat;
    }
    EVP_PKEY *key = nullptr;
    X509 *certificate = nullptr;
    STACK_OF(X509) *chain = nullptr;
    const int parsed = PKCS12_parse(p12, password, &key, &certificate, &chain);
    // The key and certificate from PKCS12_parse don't need p12 any more. Extra chain certificates
    // are not kept.
    PKCS12_free(p12);
    sk_X509_pop_free(chain, X509_free);
    if (parsed != 1) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "crypto::ImportPFX: PKCS12_parse failed\n");
        DebugPrintCryptoErrorMsg("crypto::ImportPFX");
        EVP_PKEY_free(key);
        X509_free(certificate);
        return VRSRV_RC_InvalidDataFormat;
    }
    if (!certificate) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "crypto::ImportPFX: No certificate found\n");
        EVP_PKEY_free(key);
        return VRSRV_RC_InvalidDataFormat;
    }
    mp_certificate = certificate;
    int32_t rc = ProcessCertificate();
    // EVP_PKEY_eq returns 1 only for a match; 0 and its negative results all count as a mismatch.
    if (rc == 0 && key && EVP_PKEY_eq(mp_publicKey, key) != 1) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "crypto::ImportPFX: Private key doesn't match certificate\n");
        rc = VRSRV_RC_InvalidDataFormat;
    }
    if (rc != 0) {
        EVP_PKEY_free(key);
        Reset();
        ERR_clear_error();
        return VRSRV_RC(rc);
    }
    mp_privateKey = key;
    return VRSRV_RC_Success;
}

// Needs a public key from an earlier import and no private key yet. PEM input may be plain or
// encrypted, while DER input is read as an encrypted PKCS #8 structure. A key that fails to load
// or to match is freed and never stored.
VRSRV_RC PublicKeyImpl::ImportPrivateKey(const void *data, size_t length, const char *password,
                                         uint32_t encoding)
{
    if (!mp_publicKey || mp_privateKey)
        return VRSRV_RC_InvalidOperation;
    if (!data || !length || length > size_t(INT_MAX))
        return VRSRV_RC_InvalidParameter;
    CheckEncoding(data, length, encoding);
    EVP_PKEY *key = nullptr;
    BIO *bio = memoryBio(data, length);
    if (bio && encoding == kEncodingPem) {
        // OpenSSL passes password to passwordCallback as user, and calls it only for an encrypted
        // block.
        key = PEM_read_bio_PrivateKey(bio, nullptr, passwordCallback, const_cast<char *>(password));
    } else if (bio && encoding == kEncodingDer) {
        X509_SIG *p8 = d2i_PKCS8_bio(bio, nullptr);
        if (p8) {
            // Decryption yields the inner key structure, from which EVP_PKCS82PKEY builds a
            // separate key, so both intermediates can be freed here. A failed decryption leaves
            // key null for the common test below.
            PKCS8_PRIV_KEY_INFO *info =
                PKCS8_decrypt(p8, password, password ? int(std::strlen(password)) : 0);
            if (info)
                key = EVP_PKCS82PKEY(info);
            PKCS8_PRIV_KEY_INFO_free(info);
            X509_SIG_free(p8);
        }
    }
    BIO_free(bio);
    if (!key) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "crypto::ImportPrivateKey: PKCS #8 import failed\n");
        DebugPrintCryptoErrorMsg("crypto::ImportPrivateKey");
        return VRSRV_RC_InvalidDataFormat;
    }
    if (EVP_PKEY_eq(mp_publicKey, key) != 1) {
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "crypto::ImportPrivateKey: Private key doesn't match certificate\n");
        EVP_PKEY_free(key);
        ERR_clear_error();
        return VRSRV_RC_InvalidDataFormat;
    }
    mp_privateKey = key;
    return VRSRV_RC_Success;
}

// Maps the certificate's signature NID to a scheme and digest, for example sha256WithRSAEncryption
// to kSchemeRsaPkcs1 and kSha256. Without a certificate it returns -1; an unlisted algorithm
// returns 0 with both values 0. Either pointer may be null, and the outputs are written even on
// failure.
VRSRV_RC PublicKeyImpl::GetSignatureAlgorithm(uint32_t *scheme, uint32_t *digest) const
{
    uint32_t s = 0, d = 0;
    int32_t rc = -1;
    if (mp_certificate) {
        rc = 0;
        switch (X509_get_signature_nid(mp_certificate)) {
        case NID_md5WithRSAEncryption:
            s = kSchemeRsaPkcs1, d = kMd5;
            break;
        case NID_sha1WithRSAEncryption:
            s = kSchemeRsaPkcs1, d = kSha1;
            break;
        case NID_sha256WithRSAEncryption:
            s = kSchemeRsaPkcs1, d = kSha256;
            break;
        case NID_sha384WithRSAEncryption:
            s = kSchemeRsaPkcs1, d = kSha384;
            break;
        case NID_sha512WithRSAEncryption:
            s = kSchemeRsaPkcs1, d = kSha512;
            break;
        case NID_ecdsa_with_SHA1:
            s = kSchemeEcdsa, d = kSha1;
            break;
        case NID_ecdsa_with_SHA256:
            s = kSchemeEcdsa, d = kSha256;
            break;
        case NID_ecdsa_with_SHA384:
            s = kSchemeEcdsa, d = kSha384;
            break;
        case NID_ecdsa_with_SHA512:
            s = kSchemeEcdsa, d = kSha512;
            break;
        case NID_rsassaPss:
            // The NID for RSA-PSS doesn't name the digest, which sits in the algorithm parameters,
            // so d stays 0.
            s = kSchemeRsaPss;
            break;
        default:
            break;
        }
    }
    if (scheme)
        *scheme = s;
    if (digest)
        *digest = d;
    return VRSRV_RC(rc);
}

// On entry *length is the room in buffer, on success the encoded size. With a null buffer or too
// little room, say 512 for a 900-byte certificate, *length becomes 900, nothing is written and
// InvalidSize is returned.
VRSRV_RC PublicKeyImpl::ExportCertificate(void *buffer, size_t *length, uint32_t encoding) const
{
    if (encoding != kEncodingDer)
        return VRSRV_RC_InvalidDataFormat;
    if (!mp_certificate)
        return VRSRV_RC_GeneralFailure;
    if (!length)
        return VRSRV_RC_InvalidParameter;
    const int n = i2d_X509(mp_certificate, nullptr);
    if (n <= 0) {
        DebugPrintCryptoErrorMsg("crypto::ExportCertificate");
        return VRSRV_RC_GeneralFailure;
    }
    if (!buffer || *length < size_t(n)) {
        *length = size_t(n);
        return VRSRV_RC_InvalidSize;
    }
    // i2d_X509 moves the pointer past the bytes it writes, so it gets a copy.
    unsigned char *p = static_cast<unsigned char *>(buffer);
    if (i2d_X509(mp_certificate, &p) != n) {
        DebugPrintCryptoErrorMsg("crypto::ExportCertificate");
        return VRSRV_RC_GeneralFailure;
    }
    *length = size_t(n);
    return VRSRV_RC_Success;
}

// Verifies the certificate against the given CA files plus OpenSSL's default locations. The flags
// are tested first, so default and self-signed certificates get their own return codes without a
// chain being built; one that is both reports DefaultCertificate.
VRSRV_RC PublicKeyImpl::ValidateCertificate(const char *const *caFiles, size_t caFileCount) const
{
    if (!mp_certificate)
        return VRSRV_RC_InvalidOperation;
    if (m_defaultCertificate)
        return VRSRV_RC_DefaultCertificate;
    if (m_selfSigned)
        return VRSRV_RC_SelfSignedCertificate;
    X509_STORE *store = X509_STORE_new();
    if (!store)
        return VRSRV_RC_CertificateChainInvalid;
    for (size_t i = 0; caFiles && i < caFileCount; ++i) {
        // Unusable CA files are not fatal: other paths than regular files are skipped silently,
        // and load errors are only logged.
        if (!isFile(caFiles[i]))
            continue;
        if (X509_STORE_load_file(store, caFiles[i]) != 1) {
            VRSRV_DEBUG(VRSRV_DEBUG_W, "crypto::ValidateCertificate: Can't load %s\n", caFiles[i]);
            DebugPrintCryptoErrorMsg("crypto::ValidateCertificate");
        }
    }
    X509_STORE_set_default_paths(store);
    // Missing default locations leave errors behind that mean nothing here.
    ERR_clear_error();
    X509_STORE_CTX *context = X509_STORE_CTX_new();
    int32_t rc = VRSRV_RC_CertificateChainInvalid;
    // No untrusted certificates are passed, so intermediates have to be found in the store too.
    if (context && X509_STORE_CTX_init(context, store, mp_certificate, nullptr) == 1) {
        if (X509_verify_cert(context) == 1)
            rc = 0;
        else
            DebugPrintX509StoreErrorMsg(context, "crypto::ValidateCertificate");
    }
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    ERR_clear_error();
    return VRSRV_RC(rc);
}

// Shared body of Encrypt and Decrypt for a single RSA block with PKCS #1 v1.5 padding. The padding
// takes at least 11 bytes, so a 2048-bit key encrypts at most 256 - 11 = 245 bytes. *outLength is
// the room on entry; a null out makes OpenSSL report the size needed.
VRSRV_RC PublicKeyImpl::RsaOperation(bool encrypt, const void *in, size_t inLength, void *out,
                                     size_t *outLength)
{
    EVP_PKEY *key = encrypt ? mp_publicKey : mp_privateKey;
    if (!key)
        return VRSRV_RC_InvalidOperation;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return VRSRV_RC_NotSupported;
    if (!in || !outLength)
        return VRSRV_RC_InvalidParameter;
    const char *where = encrypt ? "crypto::Encrypt" : "crypto::Decrypt";
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t n = *outLength;
    // Padding can be set only after the context is initialised for the operation; the chain stops
    // at the first failure, and *outLength then stays unchanged.
    int ok = context &&
             (encrypt ? EVP_PKEY_encrypt_init(context) : EVP_PKEY_decrypt_init(context)) == 1 &&
             EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1;
    if (ok)
        ok = (encrypt ? EVP_PKEY_encrypt(context, static_cast<unsigned char *>(out), &n,
                                         static_cast<const unsigned char *>(in), inLength)
                      : EVP_PKEY_decrypt(context, static_cast<unsigned char *>(out), &n,
                                         static_cast<const unsigned char *>(in), inLength)) == 1;
    EVP_PKEY_CTX_free(context);
    if (!ok) {
        DebugPrintCryptoErrorMsg(where);
        return VRSRV_RC_GeneralFailure;
    }
    *outLength = n;
    return VRSRV_RC_Success;
}

VRSRV_RC PublicKeyImpl::Encrypt(const void *in, size_t inLength, void *out, size_t *outLength)
{
    return RsaOperation(true, in, inLength, out, outLength);
}

VRSRV_RC PublicKeyImpl::Decrypt(const void *in, size_t inLength, void *out, size_t *outLength)
{
    return RsaOperation(false, in, inLength, out, outLength);
}

// For RSA this is the exact length, such as 256 bytes for a 2048-bit key. For EC it is an upper
// limit, since DER encoded ECDSA signatures vary in length.
uint32_t PublicKeyImpl::GetSignatureSize() const
{
    if (!mp_publicKey)
        return 0;
    if (IsVersion3OrLater())
        VRSRV_DEBUG(VRSRV_DEBUG_S, "PublicKeyImpl::GetSignatureSize: Calling EVP_PKEY_get_size\n");
    else
        VRSRV_DEBUG(VRSRV_DEBUG_S, "PublicKeyImpl::GetSignatureSize: Calling EVP_PKEY_size\n");
    const int n = EVP_PKEY_get_size(mp_publicKey);
    return n > 0 ? uint32_t(n) : 0;
}

namespace {
// Padding and digest for RSA; EC signs the digest as it is.
bool prepareSignature(EVP_PKEY_CTX *context, EVP_PKEY *key, uint32_t digestId)
{
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return true;
    if (EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) != 1)
        return false;
    // With a digest type set, OpenSSL checks the digest's length, 32 bytes for SHA-256, and wraps
    // it in a DigestInfo before padding. If md is null the bytes are padded without that wrapper,
    // so signer and verifier must agree on digestId.
    const EVP_MD *md = GetMsgDigestType(digestId);
    return !md || EVP_PKEY_CTX_set_signature_md(context, md) == 1;
}
} // namespace

// Signs a digest the caller has already computed; nothing is hashed here. *signatureLength is the
// room on entry and the real length on success. A null signature only asks for the size.
VRSRV_RC PublicKeyImpl::SignMsgDigest(uint32_t digestId, const void *digest, size_t digestLength,
                                      void *signature, size_t *signatureLength)
{
    if (!mp_privateKey)
        return VRSRV_RC_InvalidOperation;
    if (!digest || !signatureLength)
        return VRSRV_RC_InvalidParameter;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_pkey(nullptr, mp_privateKey, nullptr);
    size_t n = *signatureLength;
    const int ok = context && EVP_PKEY_sign_init(context) == 1 &&
                   prepareSignature(context, mp_privateKey, digestId) &&
                   EVP_PKEY_sign(context, static_cast<unsigned char *>(signature), &n,
                                 static_cast<const unsigned char *>(digest), digestLength) == 1;
    EVP_PKEY_CTX_free(context);
    if (!ok) {
        DebugPrintCryptoErrorMsg("crypto::SignMsgDigest");
        return VRSRV_RC_GeneralFailure;
    }
    *signatureLength = n;
    return VRSRV_RC_Success;
}

// Every failure after the parameter checks, even a context that can't be set up, is reported as
// IncorrectSignature, so an internal error can't pass for a valid signature.
VRSRV_RC PublicKeyImpl::VerifyMsgDigest(uint32_t digestId, const void *digest, size_t digestLength,
                                        const void *signature, size_t signatureLength)
{
    if (!mp_publicKey)
        return VRSRV_RC_InvalidOperation;
    if (!digest || !signature)
        return VRSRV_RC_InvalidParameter;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_pkey(nullptr, mp_publicKey, nullptr);
    const int ok =
        context && EVP_PKEY_verify_init(context) == 1 &&
        prepareSignature(context, mp_publicKey, digestId) &&
        EVP_PKEY_verify(context, static_cast<const unsigned char *>(signature), signatureLength,
                        static_cast<const unsigned char *>(digest), digestLength) == 1;
    EVP_PKEY_CTX_free(context);
    if (!ok) {
        DebugPrintCryptoErrorMsg("crypto::VerifyMsgDigest");
        return VRSRV_RC_IncorrectSignature;
    }
    return VRSRV_RC_Success;
}

} // namespace crypto
} // namespace vrsrv
