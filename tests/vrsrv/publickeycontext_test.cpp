/*
 * Exercises PublicKeyContext with certificate, key and PKCS #12 files from the test PKI. The tests
 * follow the order a caller must keep: a certificate goes into an empty context first, then a
 * private key that matches it, and after that come validation, encryption and signatures. Small
 * helpers read a file and pass it to the import call, while TrustStore points the default CA
 * lookup at a chosen file for the length of a test. Table-driven cases check the return code
 * together with the state left behind, since a failed import must not leave a half-filled context.
 */
#include "testconstants.h"
#include "testsupport.h"
#include "vrsrv/crypto.h"
#include "vrsrv/msgdigest.h"
#include "vrsrv/publickeycontext.h"
#include "vrsrv/returncodes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace vrsrv::crypto;
using vrsrvtest::pki;
using vrsrvtest::readBytes;

namespace {

// Leaves the encoding to be detected unless the caller names one, and returns the import's code
// unchanged so that tests can expect failures too.
int32_t importFile(PublicKeyContext &key, const std::string &name,
                   uint32_t encoding = kEncodingDetect)
{
    const std::vector<uint8_t> data = readBytes(pki(name));
    return key.ImportCertificate(data.data(), data.size(), encoding);
}

// The context must already hold a certificate, otherwise the import answers
// VRSRV_RC_InvalidOperation. A null password means that none is supplied.
int32_t importKey(PublicKeyContext &key, const std::string &name, const char *password)
{
    const std::vector<uint8_t> data = readBytes(pki(name));
    return key.ImportPrivateKey(data.data(), data.size(), password, kEncodingDetect);
}

// The default trust store is steered by the environment so the host's
// own store never takes part.
class TrustStore
{
public:
    // The file need not exist: tests that want a store without any CA pass the name of a file they
    // never create.
    explicit TrustStore(const std::string &file)
    {
        setenv("SSL_CERT_FILE", file.c_str(), 1);
        setenv("SSL_CERT_DIR", m_dir.path().c_str(), 1);
    }
    // Removes the variables instead of restoring earlier values, so two instances must not
    // overlap.
    ~TrustStore()
    {
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
    }

private:
    // As a member it is built before the constructor body reads its path, and it is destroyed only
    // after the destructor body has unset the variable that names it.
    vrsrvtest::TempDir m_dir;
};

} // namespace

TEST(PublicKeyContext, KeyTypesAcceptedAndRefused)
{
    ASSERT_EQ(Initialize(), 0);
    const struct {
        const char *file;
        int32_t rc;
        uint32_t type;
    } cases[] = {
        {"rsa1024.pem", 0, kRsa1024},
        {"rsa2048.pem", 0, kRsa2048},
        {"rsa2048.der", 0, kRsa2048},
        {"rsa4096.pem", 0, kRsa4096},
        {"ecp384.pem", 0, kEcP384},
        {"rsa3072.pem", VRSRV_RC_InvalidAlgorithm, 0},
        {"ecp256.pem", VRSRV_RC_InvalidAlgorithm, 0},
        {"ed25519.pem", VRSRV_RC_InvalidAlgorithm, 0},
    };
    for (const auto &c : cases) {
        PublicKeyContext key;
        EXPECT_EQ(importFile(key, c.file), c.rc) << c.file;
        // A refused key reports type 0, not the type that was found in the certificate.
        EXPECT_EQ(key.GetKeyType(), c.type) << c.file;
        // A refused certificate leaves nothing behind.
        EXPECT_EQ(key.HasCertificate(), c.rc == 0) << c.file;
        EXPECT_EQ(key.HasPublicKey(), c.rc == 0) << c.file;
    }
}

TEST(PublicKeyContext, MalformedCertificates)
{
    ASSERT_EQ(Initialize(), 0);
    const std::vector<uint8_t> pem = readBytes(pki("rsa2048.pem"));
    const std::vector<uint8_t> der = readBytes(pki("rsa2048.der"));
    const struct {
        // A std::string built from iterators keeps zero bytes, so it can carry DER as well as PEM
        // text.
        std::string data;
        uint32_t encoding;
        int32_t rc;
    } cases[] = {
        {"-----BEGI", kEncodingDetect, VRSRV_RC_InvalidDataFormat}, // short PEM reads as DER
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", kEncodingDetect,
         VRSRV_RC_InvalidDataFormat},
        {std::string(pem.begin(), pem.begin() + long(pem.size() / 2)), kEncodingDetect,
         VRSRV_RC_InvalidDataFormat},
        {std::string(der.begin(), der.end() - 10), kEncodingDer, VRSRV_RC_InvalidDataFormat},
        {std::string(pem.begin(), pem.end()), kEncodingDer, VRSRV_RC_InvalidDataFormat},
        {std::string(der.begin(), der.end()), kEncodingPem, VRSRV_RC_InvalidDataFormat},
        {std::string(der.begin(), der.end()), 7, VRSRV_RC_InvalidParameter},
        {"", kEncodingDetect, VRSRV_RC_InvalidParameter},
    };
    // An unknown encoding such as 7 and empty data count as bad parameters, while a known encoding
    // that does not fit the data is a format error.
    for (const auto &c : cases) {
        PublicKeyContext key;
        EXPECT_EQ(key.ImportCertificate(c.data.data(), c.data.size(), c.encoding), c.rc)
            << c.data.size() << " bytes, encoding " << c.encoding;
        EXPECT_FALSE(key.HasCertificate());
    }
    PublicKeyContext key;
    ASSERT_EQ(key.ImportCertificate(der.data(), der.size(), kEncodingDer), 0);
    // A context takes one certificate for its lifetime; even the identical one is refused a second
    // time.
    EXPECT_EQ(key.ImportCertificate(der.data(), der.size(), kEncodingDer),
              VRSRV_RC_InvalidOperation);
}

TEST(PublicKeyContext, PrivateKeys)
{
    ASSERT_EQ(Initialize(), 0);
    const struct {
        const char *certificate;
        const char *key;
        const char *password;
        int32_t rc;
    } cases[] = {
        {"rsa2048.pem", "rsa2048.key", nullptr, 0},
        {"rsa2048.pem", "rsa2048.enc.pem", "secret", 0},
        {"rsa2048.pem", "rsa2048.enc.pem", "wrong", VRSRV_RC_InvalidDataFormat},
        {"rsa2048.pem", "rsa2048.enc.pem", nullptr, VRSRV_RC_InvalidDataFormat}, // never prompts
        {"rsa2048.pem", "rsa2048.p8.der", "secret", 0},
        {"rsa2048.pem", "rsa2048.p8.der", "wrong", VRSRV_RC_InvalidDataFormat},
        {"rsa2048.pem", "rsa4096.key", nullptr, VRSRV_RC_InvalidDataFormat}, // another key
        {"ecp384.pem", "ecp384.key", nullptr, 0},
        {"ecp384.pem", "defleaf.key", nullptr, VRSRV_RC_InvalidDataFormat},
    };
    for (const auto &c : cases) {
        PublicKeyContext key;
        // The certificate must come first, because the private key is checked against its public
        // key: rsa4096.key is refused under rsa2048.pem.
        ASSERT_EQ(importFile(key, c.certificate), 0);
        EXPECT_EQ(importKey(key, c.key, c.password), c.rc) << c.key;
        // A key that was refused must not stay in the context.
        EXPECT_EQ(key.HasPrivateKey(), c.rc == 0) << c.key;
    }
    PublicKeyContext empty;
    EXPECT_EQ(importKey(empty, "rsa2048.key", nullptr), VRSRV_RC_InvalidOperation);
    PublicKeyContext twice;
    ASSERT_EQ(importFile(twice, "rsa2048.pem"), 0);
    ASSERT_EQ(importKey(twice, "rsa2048.key", nullptr), 0);
    // As with certificates, a second import is refused even when the key is the same.
    EXPECT_EQ(importKey(twice, "rsa2048.key", nullptr), VRSRV_RC_InvalidOperation);
}

TEST(PublicKeyContext, Pkcs12WithAndWithoutPassPhrase)
{
    ASSERT_EQ(Initialize(), 0);
    const struct {
        const char *file;
        const char *password;
        // PKCS #12 data is accepted as DER; asking for PEM fails with a format error even when the
        // password is right.
        uint32_t encoding;
        int32_t rc;
        bool hasKey;
    } cases[] = {
        {"withpass.p12", "secret", kEncodingDer, 0, true},
        {"withpass.p12", "wrong", kEncodingDer, VRSRV_RC_InvalidDataFormat, false},
        {"withpass.p12", nullptr, kEncodingDer, VRSRV_RC_InvalidDataFormat, false},
        {"nopass.p12", nullptr, kEncodingDer, 0, true},
        {"nopass.p12", "", kEncodingDer, 0, true},
        {"certonly.p12", nullptr, kEncodingDer, VRSRV_RC_InvalidDataFormat,
         false}, // no certificate with a key
        {"rsa3072.p12", nullptr, kEncodingDer, VRSRV_RC_InvalidAlgorithm, false},
        {"withpass.p12", "secret", kEncodingPem, VRSRV_RC_InvalidDataFormat, false},
        {"rsa2048.der", nullptr, kEncodingDer, VRSRV_RC_InvalidDataFormat, false}, // no PKCS #12
    };
    for (const auto &c : cases) {
        PublicKeyContext key;
        const std::vector<uint8_t> data = readBytes(pki(c.file));
        EXPECT_EQ(key.ImportPFX(data.data(), data.size(), c.password, c.encoding), c.rc) << c.file;
        // The import is all or nothing: after a wrong password or a refused key type neither
        // certificate nor key is present.
        EXPECT_EQ(key.HasCertificate(), c.rc == 0) << c.file;
        EXPECT_EQ(key.HasPrivateKey(), c.hasKey) << c.file;
    }
    PublicKeyContext key;
    ASSERT_EQ(importFile(key, "rsa2048.pem"), 0);
    const std::vector<uint8_t> data = readBytes(pki("nopass.p12"));
    // A PKCS #12 file brings its own certificate, so it cannot be loaded into a context that
    // already has one.
    EXPECT_EQ(key.ImportPFX(data.data(), data.size(), nullptr, kEncodingDer),
              VRSRV_RC_InvalidOperation);
}

TEST(PublicKeyContext, SelfSignedAndDefaultFlags)
{
    ASSERT_EQ(Initialize(), 0);
    const struct {
        const char *file;
        bool selfSigned, isDefault;
        int32_t validation;
    } cases[] = {
        {"self.pem", true, false, VRSRV_RC_SelfSignedCertificate},
        {"defca.pem", true, true, VRSRV_RC_DefaultCertificate}, // default is checked first
        {"defleaf.pem", false, true, VRSRV_RC_DefaultCertificate},
        {"rsa2048.pem", false, false, VRSRV_RC_CertificateChainInvalid},
    };
    vrsrvtest::TempDir empty;
    // none.pem is never written, so the default store holds no CA and cannot change the expected
    // results.
    TrustStore none(empty.file("none.pem"));
    for (const auto &c : cases) {
        PublicKeyContext key;
        ASSERT_EQ(importFile(key, c.file), 0) << c.file;
        EXPECT_EQ(key.IsSelfSigned(), c.selfSigned) << c.file;
        EXPECT_EQ(key.IsDefaultCertificate(), c.isDefault) << c.file;
        // The codes show the order of the checks. defca.pem is both default and self-signed and
        // reports default; self.pem reports self-signed rather than a broken chain. Only a
        // certificate that passes both checks gets as far as the chain.
        EXPECT_EQ(key.ValidateCertificate(nullptr, 0), c.validation) << c.file;
    }
    // The test keeps its own copy of the issuer text, so a change to the constant in the code is
    // noticed.
    EXPECT_EQ(std::string(kDefaultCertificateIssuer), kivtest::kDefaultCertificateIssuer);
}

TEST(PublicKeyContext, ChainValidationAgainstCaFiles)
{
    ASSERT_EQ(Initialize(), 0);
    vrsrvtest::TempDir dir;
    TrustStore none(dir.file("none.pem"));
    const std::string ca = pki("ca.pem"), other = pki("otherca.pem"),
                      missing = dir.file("missing.pem");
    const std::string garbage = dir.file("garbage.pem");
    // The file exists and can be read but contains no certificate, which must count as a failed
    // chain, just like a missing file.
    vrsrvtest::writeFile(garbage, "not a certificate\n");
    const struct {
        const char *file;
        // Order does not matter and a missing file is skipped, so one file with the right CA is
        // enough.
        std::vector<std::string> caFiles;
        int32_t rc;
    } cases[] = {
        {"rsa2048.pem", {ca}, 0},
        {"rsa2048.pem", {missing, ca}, 0}, // the second file alone is enough
        {"ecp384.pem", {ca, missing}, 0},
        {"rsa2048.pem", {other}, VRSRV_RC_CertificateChainInvalid},
        {"rsa2048.pem", {missing}, VRSRV_RC_CertificateChainInvalid},
        {"rsa2048.pem", {garbage}, VRSRV_RC_CertificateChainInvalid},
        {"expired.pem", {ca}, VRSRV_RC_CertificateChainInvalid},
    };
    // Iterating by reference matters here: the pointers collected below point into the strings of
    // the table entry and must stay valid through the validation call.
    for (const auto &c : cases) {
        PublicKeyContext key;
        ASSERT_EQ(importFile(key, c.file), 0) << c.file;
        std::vector<const char *> files;
        for (const std::string &f : c.caFiles)
            files.push_back(f.c_str());
        // expired.pem fails against the same ca.pem that validates rsa2048.pem, so a right CA does
        // not excuse the dates.
        EXPECT_EQ(key.ValidateCertificate(files.data(), files.size()), c.rc) << c.file;
    }
    PublicKeyContext empty;
    // Without a certificate there is nothing to validate, and that is reported as a wrong call
    // order rather than as a broken chain.
    EXPECT_EQ(empty.ValidateCertificate(nullptr, 0), VRSRV_RC_InvalidOperation);
}

TEST(PublicKeyContext, DefaultTrustStoreWithoutCaFiles)
{
    ASSERT_EQ(Initialize(), 0);
    // This time the default store contains the right CA, so it can vouch for the certificate
    // although no CA file is passed.
    TrustStore store(pki("ca.pem"));
    PublicKeyContext key;
    ASSERT_EQ(importFile(key, "rsa2048.pem"), 0);
    EXPECT_EQ(key.ValidateCertificate(nullptr, 0), 0);
}

TEST(PublicKeyContext, SignatureAlgorithms)
{
    ASSERT_EQ(Initialize(), 0);
    const struct {
        const char *file;
        // For RSA-PSS the scheme is reported but the digest is 0.
        uint32_t scheme, digest;
    } cases[] = {
        {"md5rsa.pem", kSchemeRsaPkcs1, kMd5},       {"sha1rsa.pem", kSchemeRsaPkcs1, kSha1},
        {"rsa2048.pem", kSchemeRsaPkcs1, kSha256},   {"sha384rsa.pem", kSchemeRsaPkcs1, kSha384},
        {"sha512rsa.pem", kSchemeRsaPkcs1, kSha512}, {"ecdsa1.pem", kSchemeEcdsa, kSha1},
        {"ecdsa256.pem", kSchemeEcdsa, kSha256},     {"ecdsa384.pem", kSchemeEcdsa, kSha384},
        {"ecdsa512.pem", kSchemeEcdsa, kSha512},     {"pss.pem", kSchemeRsaPss, 0},
    };
    for (const auto &c : cases) {
        PublicKeyContext key;
        ASSERT_EQ(importFile(key, c.file), 0) << c.file;
        // 99 matches no expected value, so an output that is left unwritten shows up.
        uint32_t scheme = 99, digest = 99;
        EXPECT_EQ(key.GetSignatureAlgorithm(&scheme, &digest), 0);
        EXPECT_EQ(scheme, c.scheme) << c.file;
        EXPECT_EQ(digest, c.digest) << c.file;
    }
    PublicKeyContext empty;
    uint32_t scheme = 99, digest = 99;
    // On failure both outputs are still set to 0, so a caller does not go on with old values.
    EXPECT_EQ(empty.GetSignatureAlgorithm(&scheme, &digest), -1);
    EXPECT_EQ(scheme, 0u);
    EXPECT_EQ(digest, 0u);
}

TEST(PublicKeyContext, ExportRsaAndSignatures)
{
    ASSERT_EQ(Initialize(), 0);
    PublicKeyContext key;
    ASSERT_EQ(importFile(key, "rsa2048.pem"), 0);
    // Export gives back the DER form.
    const std::vector<uint8_t> der = readBytes(pki("rsa2048.der"));
    std::vector<uint8_t> out(der.size());
    // One byte short on purpose: the call must fail and store the needed size in n, which the
    // successful export below then relies on.
    size_t n = out.size() - 1;
    EXPECT_EQ(key.ExportCertificate(out.data(), &n, kEncodingDer), VRSRV_RC_InvalidSize);
    EXPECT_EQ(n, der.size());
    // Export offers DER only; PEM is refused even though the buffer is large enough.
    EXPECT_EQ(key.ExportCertificate(out.data(), &n, kEncodingPem), VRSRV_RC_InvalidDataFormat);
    ASSERT_EQ(key.ExportCertificate(out.data(), &n, kEncodingDer), 0);
    EXPECT_EQ(out, der);

    // RSA needs the private key to decrypt and to sign.
    uint8_t cipher[256], plain[256], sig[512];
    // Each size is the buffer's capacity on entry and the length written on return. A 2048-bit RSA
    // key yields blocks of 256 bytes.
    size_t cn = sizeof cipher, pn = sizeof plain, sn = sizeof sig;
    ASSERT_EQ(key.Encrypt("session key", 11, cipher, &cn), 0);
    EXPECT_EQ(cn, 256u);
    // Encrypting needed only the certificate's public key; decrypting and signing have to wait for
    // the private key.
    EXPECT_EQ(key.Decrypt(cipher, cn, plain, &pn), VRSRV_RC_InvalidOperation);
    uint8_t digest[32];
    ASSERT_EQ(_CreateMsgDigest(kSha256, "message", 7, digest, 32, nullptr, 0), 0);
    EXPECT_EQ(key.SignMsgDigest(kSha256, digest, 32, sig, &sn), VRSRV_RC_InvalidOperation);
    // The signature size follows from the public key, so it is known before a private key is
    // present.
    EXPECT_EQ(key.GetSignatureSize(), 256u);

    ASSERT_EQ(importKey(key, "rsa2048.key", nullptr), 0);
    // The ciphertext made before the key import is used here, which shows that the import leaves
    // the public key unchanged.
    ASSERT_EQ(key.Decrypt(cipher, cn, plain, &pn), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(plain), pn), "session key");
    ASSERT_EQ(key.SignMsgDigest(kSha256, digest, 32, sig, &sn), 0);
    EXPECT_EQ(key.VerifyMsgDigest(kSha256, digest, 32, sig, sn), 0);
    // One flipped bit must give the specific signature error, not a general failure.
    sig[10] ^= 1;
    EXPECT_EQ(key.VerifyMsgDigest(kSha256, digest, 32, sig, sn), VRSRV_RC_IncorrectSignature);

    // EC signs the digest as it is; RSA encryption is not for EC keys.
    PublicKeyContext ec;
    ASSERT_EQ(importFile(ec, "ecp384.pem"), 0);
    ASSERT_EQ(importKey(ec, "ecp384.key", nullptr), 0);
    uint8_t d384[48];
    ASSERT_EQ(_CreateMsgDigest(kSha384, "message", 7, d384, 48, nullptr, 0), 0);
    // The RSA signature left its own length in sn, so the full capacity has to be set again before
    // signing.
    sn = sizeof sig;
    ASSERT_EQ(ec.SignMsgDigest(kSha384, d384, 48, sig, &sn), 0);
    EXPECT_EQ(ec.VerifyMsgDigest(kSha384, d384, 48, sig, sn), 0);
    // Here the signature stays intact and the digest changes; the mismatch must be found from this
    // side as well.
    d384[0] ^= 1;
    EXPECT_EQ(ec.VerifyMsgDigest(kSha384, d384, 48, sig, sn), VRSRV_RC_IncorrectSignature);
    cn = sizeof cipher;
    // The buffer is ample, so the refusal comes from the key type and not from the size.
    EXPECT_EQ(ec.Encrypt("x", 1, cipher, &cn), VRSRV_RC_NotSupported);
}
