#pragma once

#include "vrsrv/returncodes.h"

#include <cstddef>
#include <cstdint>

typedef struct x509_store_ctx_st X509_STORE_CTX;
typedef struct X509_name_st X509_NAME;
typedef struct bio_st BIO;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_md_st EVP_MD;

namespace vrsrv {
namespace crypto {

class SymmetricKey;

// Algorithm identifiers: bits 16..31 a size in bits, 8..15 a variant,
// 0..7 a family.
constexpr uint32_t kSha1 = 0x00A00002;
constexpr uint32_t kHmacSha1 = 0x00A00102;
constexpr uint32_t kSha256 = 0x01000002;
constexpr uint32_t kHmacSha256 = 0x01000102;
constexpr uint32_t kSha384 = 0x01800002;
constexpr uint32_t kHmacSha384 = 0x01800102;
constexpr uint32_t kSha512 = 0x02000002;
constexpr uint32_t kHmacSha512 = 0x02000102;
constexpr uint32_t kMd5 = 0x00800001;
constexpr uint32_t kHmacBit = 0x00000100;

constexpr uint32_t kAes256Gcm = 0x01000203;
constexpr uint32_t kAes256Cbc = 0x01000003;

constexpr uint32_t kRsa1024 = 0x04000004;
constexpr uint32_t kRsa2048 = 0x08000004;
constexpr uint32_t kRsa4096 = 0x10000004;
constexpr uint32_t kEcP384 = 0x01808005;
constexpr uint32_t kEcdhP384 = 0x01808006;

constexpr uint32_t kSchemeRsaPkcs1 = 4;
constexpr uint32_t kSchemeEcdsa = 7;
constexpr uint32_t kSchemeRsaPss = 260;

constexpr uint32_t kDeriveCopy = 264;
constexpr uint32_t kDeriveQlif = 520;

// Certificate encodings.
constexpr uint32_t kEncodingDetect = 0;
constexpr uint32_t kEncodingDer = 1;
constexpr uint32_t kEncodingPem = 2;

// Starts the module once per process; 0 when ready, else -1.
[[nodiscard]] VRSRV_RC Initialize();
// The running crypto library reports a major version above 2.
[[nodiscard]] bool IsVersion3OrLater();

// 0, or -1 when the module is not ready or the generator fails.
[[nodiscard]] VRSRV_RC GenerateRandomBytes(void *buffer, size_t count);
void Cleanup(EVP_CIPHER_CTX *&context);

// Logs and empties the crypto library's error queue.
void DebugPrintCryptoErrorMsg(const char *context);
void DebugPrintX509StoreErrorMsg(X509_STORE_CTX *store, const char *context);

// The digest for an identifier of the table (with or without the HMAC
// bit), else null.
const EVP_MD *GetMsgDigestType(uint32_t identifier);

[[nodiscard]] VRSRV_RC _CreateMsgDigest(uint32_t identifier, const void *data, size_t length,
                                        void *out, size_t outSize, const void *key,
                                        size_t keyLength);

// Derives key->GetKeySize() bytes and imports them into the key.
[[nodiscard]] VRSRV_RC DeriveKey(uint32_t method, const void *secret, size_t secretLength,
                                 SymmetricKey &key);
// Method 264 copies, 520 is DeriveKey_QLIF; the output is zeroed first.
[[nodiscard]] VRSRV_RC DeriveKey(uint32_t method, const void *secret, size_t secretLength,
                                 void *out, size_t outLength);
// The channel session key: one SP 800-108 counter-mode block of
// HMAC-SHA-512 keyed with SHA-384(secret), little-endian counter and
// length. The output must be 32 bytes.
[[nodiscard]] VRSRV_RC DeriveKey_QLIF(const void *secret, size_t secretLength, void *out,
                                      size_t outLength);

// Sets a detected encoding: PEM when the data begins with "-----BEGIN"
// (10 bytes or more), else DER. A given encoding is kept.
void CheckEncoding(const void *data, size_t length, uint32_t &encoding);

// Prints a name on one line into the memory BIO; text and length point
// into the BIO. False when it cannot be printed.
[[nodiscard]] bool GetCertNameString(X509_NAME *name, BIO *buffer, const char **text, long *length);

// The issuer of the BMC's factory default certificate, in that one-line form.
extern const char *const kDefaultCertificateIssuer;

} // namespace crypto
} // namespace vrsrv
