/*
 * Checks the digest and HMAC code against published answers by two routes: the one-call
 * _CreateMsgDigest and a MsgDigest object fed with Update and closed with Finish. One table drives
 * both routes, so a mismatch in just one of them points at buffering or finishing rather than at
 * the algorithm. Further tests pin down how the key, and not the HMAC bit of the id, selects
 * between plain digest and HMAC, and that a bad id or a short buffer is reported at Finish.
 */
#include "testsupport.h"
#include "vrsrv/crypto.h"
#include "vrsrv/msgdigest.h"
#include "vrsrv/returncodes.h"

#include <gtest/gtest.h>

#include <string>

using namespace vrsrv::crypto;

namespace {
// FIPS 180 and RFC 2202 / RFC 4231 known answers.
struct Vector {
    uint32_t id;
    // Empty for the plain digests; data() of an empty std::string is not null, so the zero length
    // alone has to mean "no key".
    std::string key;
    std::string data;
    // Lower-case hex, two digits per byte; the expected digest size is taken from its length.
    const char *digest;
};

const std::string kJefe = "what do ya want for nothing?";
// 131 bytes exceed the 128-byte block of SHA-384 and SHA-512, so HMAC must first hash the key down
// instead of padding it.
const std::string kLongKey(131, '\xaa');
const std::string kLongKeyData = "Test Using Larger Than Block-Size Key - Hash Key First";
// 56 characters, which is 448 bits.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

const Vector kVectors[] = {
    {kSha1, "", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {kSha256, "", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {kSha256, "", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {kSha384, "", "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c82"
     "5a7"},
    {kSha384, "", k448,
     "3391fdddfc8dc7393707a65b1b4709397cf8b1d162af05abfe8f450de5f36bc6b0455a8520bc4e6f5fe95b1fe3c84"
     "52b"},
    {kSha512, "", "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "bbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {kHmacSha1, "Jefe", kJefe, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {kHmacSha256, std::string(20, '\x0b'), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {kHmacSha256, "Jefe", kJefe,
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {kHmacSha384, "Jefe", kJefe,
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21"
     "649"},
    {kHmacSha384, kLongKey, kLongKeyData,
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44"
     "952"},
    {kHmacSha512, std::string(20, '\x0b'), "Hi There",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f"
     "4e4"
     "be9d914eeb61f1702e696c203a126854"},
    {kHmacSha512, "Jefe", kJefe,
     "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e"
     "6fd"
     "caeab1a34d4a6b4b636e070a38bce737"},
    {kHmacSha512, kLongKey, kLongKeyData,
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1"
     "e52"
     "95e64f73f63f0aec8b915a985d786598"},
};
} // namespace

TEST(MsgDigest, KnownAnswers)
{
    ASSERT_EQ(Initialize(), 0);
    for (const Vector &v : kVectors) {
        // Once in one piece through the one-call helper ...
        uint8_t out[64];
        ASSERT_EQ(_CreateMsgDigest(v.id, v.data.data(), v.data.size(), out, sizeof out,
                                   v.key.data(), v.key.size()),
                  0);
        // Two hex digits make one byte, so the 40 digits of a SHA-1 answer give 20.
        const size_t size = std::string(v.digest).size() / 2;
        EXPECT_EQ(vrsrvtest::toHex(out, size), v.digest) << std::hex << v.id;
        // ... and once byte by byte through the object.
        MsgDigest d(v.id, v.key.data(), v.key.size());
        EXPECT_EQ(d.GetSize(), size);
        // For the empty message this loop does not run, so Finish must also work with no Update
        // before it.
        for (char c : v.data)
            d.Update(&c, 1);
        uint8_t again[64] = {};
        // The buffer is declared exactly as large as the digest, so an exact fit has to be
        // accepted.
        ASSERT_EQ(d.Finish(again, size), 0);
        EXPECT_EQ(vrsrvtest::toHex(again, size), v.digest);
    }
}

TEST(MsgDigest, HmacBitWithoutKeyIsAPlainDigestAndAKeyMakesAnHmac)
{
    uint8_t plain[32], keyed[32];
    // An HMAC id with a null key falls back to the plain hash: the value expected is the SHA-256
    // answer for "abc" from the table.
    ASSERT_EQ(_CreateMsgDigest(kHmacSha256, "abc", 3, plain, 32, nullptr, 0), 0);
    EXPECT_EQ(vrsrvtest::toHex(plain, 32),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The reverse case: a plain id with a four-byte key gives the same value as the kHmacSha256
    // "Jefe" entry.
    ASSERT_EQ(_CreateMsgDigest(kSha256, kJefe.data(), kJefe.size(), keyed, 32, "Jefe", 4), 0);
    EXPECT_EQ(vrsrvtest::toHex(keyed, 32),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(MsgDigest, ErrorsAtFinish)
{
    uint8_t out[64];
    MsgDigest sha384(kSha384);
    sha384.Update("abc", 3);
    // SHA-384 produces 48 bytes, so 32 is refused rather than filled with a shortened digest.
    EXPECT_EQ(sha384.Finish(out, 32), VRSRV_RC_BufferTooSmall);

    // kMd5 is a named constant, yet it has no digest type here and fails just like the made-up
    // ids.
    for (uint32_t bad : {0u, kMd5, 0x01800202u, kAes256Gcm}) {
        MsgDigest d(bad);
        d.Update("abc", 3); // accepted silently
        EXPECT_EQ(d.Finish(out, sizeof out), -1) << std::hex << bad;
        EXPECT_EQ(GetMsgDigestType(bad), nullptr);
    }
}
