/*
 * Checks key derivation, random bytes, encoding detection and the symmetric key object. The
 * 32-byte derivation is tested twice: against a fixed known answer, and against a second
 * computation made here with OpenSSL calls, so that an error in the library cannot confirm itself.
 * Initialize comes before any derivation or random draw, and a test stops there if it fails.
 */
#include "testconstants.h"
#include "testsupport.h"
#include "vrsrv/crypto.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/symmetrickey.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <vector>

using namespace vrsrv::crypto;

namespace {

// The derivation computed apart from the library: SHA-384 and HMAC-SHA-512
// through EVP directly, over the 31-byte block laid out by hand.
std::vector<uint8_t> independentQlif(const std::vector<uint8_t> &secret)
{
    // SHA-384 fills the first 48 bytes and the last 16 stay zero. HMAC-SHA-512 pads a short key
    // with zeros up to its 128-byte block, so passing all 64 bytes gives the same result as
    // passing 48.
    uint8_t key[64] = {};
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(secret.data(), secret.size(), key, &n, EVP_sha384(), nullptr), 1);
    EXPECT_EQ(n, 48u);
    // Layout: counter in bytes 0 to 3, label in 4 to 11, a zero byte at 12, context in 13 to 26,
    // bit count in 27 to 30. The count 512 is 0x200, stored low byte first as 00 02 00 00.
    uint8_t block[31];
    const uint32_t counter = 1, bits = 512;
    for (int i = 0; i < 4; ++i) {
        block[i] = uint8_t(counter >> (8 * i)); // little-endian
        block[27 + i] = uint8_t(bits >> (8 * i));
    }
    std::memcpy(block + 4, kivtest::kQlifLabel, 8);
    block[12] = 0;
    std::memcpy(block + 13, kivtest::kQlifContext, 14);

    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA512";
    // A length of 0 makes OpenSSL measure the string itself, so the digest name must end in a zero
    // byte.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    uint8_t t[64];
    size_t tn = 0;
    EXPECT_EQ(EVP_MAC_init(ctx, key, sizeof key, params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, block, sizeof block), 1);
    EXPECT_EQ(EVP_MAC_final(ctx, t, &tn, sizeof t), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    // The MAC is 64 bytes long and the key is its first half, although the block states 512 bits.
    return std::vector<uint8_t>(t, t + 32);
}

std::vector<uint8_t> qlif(const std::vector<uint8_t> &secret)
{
    // The 0xEE fill makes bytes that the derivation leaves unwritten show up in the comparison
    // instead of passing as zeros.
    std::vector<uint8_t> out(32, 0xEE);
    EXPECT_EQ(DeriveKey_QLIF(secret.data(), secret.size(), out.data(), out.size()), 0);
    return out;
}

} // namespace

TEST(DeriveKey, QlifMatchesTheFixedKnownAnswer)
{
    ASSERT_EQ(Initialize(), 0);
    const std::vector<uint8_t> secret(kivtest::kQlifKatSecret, kivtest::kQlifKatSecret + 48);
    EXPECT_EQ(vrsrvtest::toHex(qlif(secret).data(), 32), kivtest::kQlifKatKeyHex);
}

TEST(DeriveKey, QlifMatchesAnIndependentComputation)
{
    ASSERT_EQ(Initialize(), 0);
    // The secret is hashed before use, so its length is free: 1 byte and 200 bytes both end as a
    // 48-byte digest. The length is printed on failure because the random secret differs in each
    // run.
    for (size_t length : {48u, 1u, 66u, 200u}) {
        std::vector<uint8_t> secret(length);
        ASSERT_EQ(GenerateRandomBytes(secret.data(), secret.size()), 0);
        EXPECT_EQ(qlif(secret), independentQlif(secret)) << length;
    }
}

TEST(DeriveKey, MethodsAndSizes)
{
    ASSERT_EQ(Initialize(), 0);
    uint8_t secret[48];
    for (int i = 0; i < 48; ++i)
        secret[i] = uint8_t(i + 1);
    uint8_t out[32];
    // An output of 16 bytes is refused rather than filled with a shortened key, both in the direct
    // call and through the general DeriveKey.
    EXPECT_EQ(DeriveKey_QLIF(secret, 48, out, 16), VRSRV_RC_InvalidSize);
    EXPECT_EQ(DeriveKey(kDeriveQlif, secret, 48, out, 16), VRSRV_RC_InvalidSize);
    EXPECT_EQ(DeriveKey(7, secret, 48, out, 32), VRSRV_RC_InvalidAlgorithm);

    std::memset(out, 0xEE, sizeof out);
    // Copying takes the front of the secret: of 48 bytes the first 32 fit and the rest are
    // dropped.
    ASSERT_EQ(DeriveKey(kDeriveCopy, secret, 48, out, 32), 0);
    EXPECT_EQ(std::memcmp(out, secret, 32), 0);
    // Without this refill, bytes left over from the previous copy would hide whether the short
    // copy clears the tail.
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(DeriveKey(kDeriveCopy, secret, 8, out, 32), 0); // short secret: rest zero
    EXPECT_EQ(std::memcmp(out, secret, 8), 0);
    for (int i = 8; i < 32; ++i)
        EXPECT_EQ(out[i], 0);

    // Into a key object: the derived bytes become the key.
    SymmetricKey key(kAes256Gcm);
    ASSERT_EQ(DeriveKey(kDeriveQlif, kivtest::kQlifKatSecret, 48, key), 0);
    EXPECT_EQ(vrsrvtest::toHex(key.GetKeyData(), 32), kivtest::kQlifKatKeyHex);
    // A key with no algorithm has size 0, so there is no room for derived bytes and even the plain
    // copy is refused.
    SymmetricKey unset;
    EXPECT_EQ(DeriveKey(kDeriveCopy, secret, 48, unset), VRSRV_RC_InvalidSize);
}

TEST(Crypto, RandomBytesAndEncodingDetection)
{
    ASSERT_EQ(Initialize(), 0);
    uint8_t a[32] = {}, b[32] = {};
    ASSERT_EQ(GenerateRandomBytes(a, sizeof a), 0);
    ASSERT_EQ(GenerateRandomBytes(b, sizeof b), 0);
    // Two honest 32-byte draws are equal with a chance of 1 in 2^256, so equality means that the
    // buffers were not filled randomly.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);

    const struct {
        const char *data;
        uint32_t given, expected;
    } cases[] = {{"-----BEGIN CERTIFICATE-----", kEncodingDetect, kEncodingPem},
                 {"-----BEGIN", kEncodingDetect, kEncodingPem},
                 {"-----BEGI", kEncodingDetect, kEncodingDer}, // shorter than 10 bytes
                 {"\x30\x82\x01\x0a", kEncodingDetect, kEncodingDer},
                 {"-----BEGIN X", kEncodingDer, kEncodingDer}}; // a given encoding stays
    for (const auto &c : cases) {
        uint32_t e = c.given;
        // The third argument is both input and output: kEncodingDetect is replaced by the finding.
        // Exactly ten characters, "-----BEGIN", are enough for PEM.
        CheckEncoding(c.data, std::strlen(c.data), e);
        EXPECT_EQ(e, c.expected) << c.data;
    }
}

TEST(SymmetricKey, SizesFromTheIdentifier)
{
    SymmetricKey key;
    EXPECT_EQ(key.GetKeySize(), 0u);
    EXPECT_EQ(key.SetAlgorithm(kAes256Gcm), 0);
    EXPECT_EQ(key.GetKeySize(), 32u);
    EXPECT_EQ(key.SetAlgorithm(0x00800103), 0); // 128-bit key
    EXPECT_EQ(key.GetKeySize(), 16u);
    // Keys longer than 256 bits would not fit and are refused.
    EXPECT_EQ(key.SetAlgorithm(0x02000203), VRSRV_RC_InvalidAlgorithm);
    // A refused algorithm leaves the earlier one in force, so the size is still 16.
    EXPECT_EQ(key.GetKeySize(), 16u);
    EXPECT_EQ(key.SetAlgorithm(0x00000203), VRSRV_RC_InvalidAlgorithm);

    ASSERT_EQ(Initialize(), 0);
    SymmetricKey a(kAes256Gcm), b(kAes256Gcm);
    ASSERT_EQ(a.Generate(), 0);
    uint8_t bytes[32];
    // Export is given no buffer length, so the caller must provide room for the whole key, here 32
    // bytes.
    ASSERT_EQ(a.Export(bytes), 0);
    ASSERT_EQ(b.Import(bytes), 0);
    EXPECT_EQ(std::memcmp(a.GetKeyData(), b.GetKeyData(), 32), 0);
    b.Wipe();
    EXPECT_EQ(vrsrvtest::toHex(b.GetKeyData(), 32), std::string(64, '0'));
}
