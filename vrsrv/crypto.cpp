/*
 * Wraps OpenSSL for the library: one-time start-up, random bytes, digests, key derivation, error
 * logging and certificate name printing. Initialize fills g_module once; GenerateRandomBytes and
 * IsVersion3OrLater only read it, so they depend on an earlier Initialize, while _CreateMsgDigest
 * starts the module itself. Key derivation runs from the SymmetricKey overload to the raw-buffer
 * overload and, for the channel method, on to DeriveKey_QLIF, which makes two digest calls. Each
 * derivation step overwrites its own secret work buffers before it returns.
 */
#include "vrsrv/crypto.h"

#include "vrsrv/debuglog.h"
#include "vrsrv/msgdigest.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/symmetrickey.h"
#include "vrsrv/textutil.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace vrsrv {
namespace crypto {

const char *const kDefaultCertificateIssuer =
    "C=US, ST=Texas, L=RoundRock, O=Oxa Systems, OU=Baseboard Management Controller, "
    "CN=Oxa Default CA";

namespace {

// The fixed texts the BMC uses in the same derivation.
const char kQlifLabel[8] = {'Q', 'L', 'I', 'F', 'S', 'E', 'S', 'S'};
// Neither text has a terminating zero; DeriveKey_QLIF copies them by the counts 8 and 14.
const char kQlifContext[14] = {'C', 'H', 'A', 'N', 'N', 'E', 'L',
                               '-', 'A', 'E', 'S', '2', '5', '6'};

struct ModuleState {
    bool ready = false;
    bool version3 = false;
    std::recursive_mutex *mutex = nullptr;
};

ModuleState g_module;
OnceFlag g_once;

bool initializeBackEnd()
{
    const char *version = OpenSSL_version(OPENSSL_VERSION);
    VRSRV_DEBUG(VRSRV_DEBUG_S, "crypto::Initialize: Using %s version\n", version);
    int major = 0, minor = 0, patch = 0;
    const char *space = version ? std::strchr(version, ' ') : nullptr;
    // The number is taken after the first space: "OpenSSL 1.1.1" gives major 1, "OpenSSL 3.0.2"
    // gives 3 and sets version3. One parsed number is enough, and a text without a space leaves
    // version3 false.
    if (space && std::sscanf(space + 1, "%d.%d.%d", &major, &minor, &patch) >= 1)
        g_module.version3 = major > 2;
    return true;
}

void initializeOnce()
{
    g_module = ModuleState();
    // Lives for the process: other statics may use it during exit.
    g_module.mutex = new std::recursive_mutex;
    g_module.ready = initializeBackEnd();
    if (g_module.ready)
        VRSRV_DEBUG(VRSRV_DEBUG_S, "crypto::Initialize: Cryptography module ready\n");
}

} // namespace

VRSRV_RC Initialize()
{
    RunOnce(g_once, initializeOnce);
    if (!g_module.ready) {
        VRSRV_DEBUG(VRSRV_DEBUG_E,
                    "crypto::Initialize: Cryptography module initialization failed\n");
        return VRSRV_RC_GeneralFailure;
    }
    return VRSRV_RC_Success;
}

bool IsVersion3OrLater()
{
    return g_module.version3;
}

VRSRV_RC GenerateRandomBytes(void *buffer, size_t count)
{
    // This does not start the module itself. The test comes first, so even a count of zero fails
    // before Initialize has run.
    if (!g_module.ready || !g_module.mutex)
        return VRSRV_RC_GeneralFailure;
    if (!count)
        return VRSRV_RC_Success;
    // RAND_bytes takes its count as an int, so a larger size_t would not survive the cast below.
    if (!buffer || count > size_t(INT32_MAX))
        return VRSRV_RC_GeneralFailure;
    std::lock_guard<std::recursive_mutex> lock(*g_module.mutex);
    if (RAND_bytes(static_cast<unsigned char *>(buffer), int(count)) != 1) {
        DebugPrintCryptoErrorMsg("GenerateRandomBytes");
        return VRSRV_RC_GeneralFailure;
    }
    return VRSRV_RC_Success;
}

void Cleanup(EVP_CIPHER_CTX *&context)
{
    // Freeing a null context is harmless, and clearing the caller's pointer makes a second Cleanup
    // harmless too.
    EVP_CIPHER_CTX_free(context);
    context = nullptr;
}

void DebugPrintCryptoErrorMsg(const char *context)
{
    unsigned long e;
    // The queue is drained even when the level is off; entries left behind would show up under the
    // next failure's context.
    while ((e = ERR_get_error()) != 0) {
        if (DebugLevelEnabled(VRSRV_DEBUG_E)) {
            char text[512];
            ERR_error_string_n(e, text, sizeof text);
            DebugPrint("%s: %s\n", context ? context : "", text);
        }
    }
}

void DebugPrintX509StoreErrorMsg(X509_STORE_CTX *store, const char *context)
{
    if (!store || !DebugLevelEnabled(VRSRV_DEBUG_E))
        return;
    DebugPrint("%s: %s (depth %d)\n", context ? context : "",
               X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)),
               X509_STORE_CTX_get_error_depth(store));
}

const EVP_MD *GetMsgDigestType(uint32_t identifier)
{
    // Clearing the HMAC bit folds both forms into one case: kHmacSha256 0x01000102 becomes kSha256
    // 0x01000002. kMd5 has no case and gives null.
    switch (identifier & ~uint32_t(kHmacBit)) {
    case kSha1:
        return EVP_sha1();
    case kSha256:
        return EVP_sha256();
    case kSha384:
        return EVP_sha384();
    case kSha512:
        return EVP_sha512();
    default:
        return nullptr;
    }
}

VRSRV_RC _CreateMsgDigest(uint32_t identifier, const void *data, size_t length, void *out,
                          size_t outSize, const void *key, size_t keyLength)
{
    if (Initialize() != 0)
        return VRSRV_RC_GeneralFailure;
    MsgDigest digest(identifier, key, keyLength);
    digest.Update(data, length);
    return digest.Finish(out, outSize);
}

VRSRV_RC DeriveKey(uint32_t method, const void *secret, size_t secretLength, SymmetricKey &key)
{
    uint8_t work[32];
    const size_t n = key.GetKeySize();
    int32_t rc = VRSRV_RC_InvalidSize;
    // The work buffer limits keys to 32 bytes; an empty or larger key size returns InvalidSize
    // without deriving.
    if (n && n <= sizeof work) {
        rc = DeriveKey(method, secret, secretLength, work, n);
        if (rc == 0)
            rc = key.Import(work);
    }
    // The volatile writes keep the compiler from dropping the wipe of a buffer nobody reads again.
    for (auto &b : work)
        *static_cast<volatile uint8_t *>(&b) = 0xFF;
    return VRSRV_RC(rc);
}

VRSRV_RC DeriveKey(uint32_t method, const void *secret, size_t secretLength, void *out,
                   size_t outLength)
{
    if (!out)
        return VRSRV_RC_InvalidParameter;
    // Zeroing comes before the secret is read, so the secret must not overlap the output. With an
    // unknown method the caller is left with zeros.
    std::memset(out, 0, outLength);
    switch (method) {
    case kDeriveCopy:
        // A 16-byte secret for a 32-byte output is followed by 16 zero bytes; a 48-byte secret is
        // cut to its first 32.
        if (secret && secretLength)
            std::memcpy(out, secret, secretLength < outLength ? secretLength : outLength);
        return VRSRV_RC_Success;
    case kDeriveQlif:
        return DeriveKey_QLIF(secret, secretLength, out, outLength);
    default:
        return VRSRV_RC_InvalidAlgorithm;
    }
}

VRSRV_RC DeriveKey_QLIF(const void *secret, size_t secretLength, void *out, size_t outLength)
{
    if (outLength != 32 || !out)
        return VRSRV_RC_InvalidSize;
    if (!secret && secretLength)
        return VRSRV_RC_InvalidParameter;
    // SHA-384 fills 48 bytes and the last 16 stay zero. HMAC-SHA-512 pads short keys with zeros to
    // its 128-byte block, so keying with all 64 gives the same result as keying with 48.
    uint8_t K[64] = {};
    uint8_t M[31];
    uint8_t T[64];
    int32_t rc = _CreateMsgDigest(kSha384, secret, secretLength, K, 48, nullptr, 0);
    if (rc == 0) {
        // Layout of the 31 bytes: counter 0 to 3, label 4 to 11, zero separator 12, context 13 to
        // 26, length 27 to 30.
        M[0] = 1, M[1] = 0, M[2] = 0, M[3] = 0;
        std::memcpy(M + 4, kQlifLabel, 8);
        M[12] = 0;
        std::memcpy(M + 13, kQlifContext, 14);
        // The length is 512 bits, stored as 00 02 00 00. It names the whole HMAC block, although
        // only the first 32 of its 64 bytes become the key; changing it would change the key.
        M[27] = 512 & 0xFF, M[28] = 512 >> 8, M[29] = 0, M[30] = 0;
        rc = _CreateMsgDigest(kSha512, M, sizeof M, T, sizeof T, K, sizeof K);
        if (rc == 0)
            std::memcpy(out, T, 32);
    }
    OPENSSL_cleanse(K, sizeof K);
    OPENSSL_cleanse(M, sizeof M);
    OPENSSL_cleanse(T, sizeof T);
    return VRSRV_RC(rc);
}

void CheckEncoding(const void *data, size_t length, uint32_t &encoding)
{
    if (encoding != kEncodingDetect)
        return;
    encoding = (data && length >= 10 && std::memcmp(data, "-----BEGIN", 10) == 0) ? kEncodingPem
                                                                                  : kEncodingDer;
}

bool GetCertNameString(X509_NAME *name, BIO *buffer, const char **text, long *length)
{
    if (!name || !buffer || !text || !length)
        return false;
    // No flag reverses the name, so its parts keep the certificate's order, joined by ", " as in
    // kDefaultCertificateIssuer.
    const unsigned long flags =
        ASN1_STRFLGS_RFC2253 | ASN1_STRFLGS_ESC_QUOTE | XN_FLAG_SEP_CPLUS_SPC;
    (void)BIO_reset(buffer);
    if (X509_NAME_print_ex(buffer, name, 0, flags) < 0)
        return false;
    char *p = nullptr;
    // Nothing is copied and no zero ends the text: callers must use the length, and the pointer
    // goes stale when the BIO is reset, written or freed.
    const long n = BIO_get_mem_data(buffer, &p);
    if (n < 0 || !p)
        return false;
    *text = p;
    *length = n;
    return true;
}

} // namespace crypto
} // namespace vrsrv
