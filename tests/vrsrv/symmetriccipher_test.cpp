/*
 * Runs SymmetricCipher with AES-256 keys in CBC and GCM mode. Each test initializes the library,
 * fills a SymmetricKey by import or generation, and hands the cipher a pointer to it. Published
 * vectors fix the exact output, round trips cover the padding, and altered input must fail the tag
 * check. The last test pins the return code for each kind of misuse. The length argument goes both
 * ways: room in the buffer on entry, bytes produced on return, so it is set again where a call
 * depends on it.
 */
#include "testsupport.h"
#include "vrsrv/crypto.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/symmetriccipher.h"
#include "vrsrv/symmetrickey.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vrsrv::crypto;
using vrsrvtest::fromHex;
using vrsrvtest::toHex;

TEST(SymmetricCipher, CbcKnownAnswerAndRoundTrips)
{
    ASSERT_EQ(Initialize(), 0);
    // NIST SP 800-38A F.2.5, CBC-AES256, first block.
    SymmetricKey key(kAes256Cbc);
    // Import() gets no length, so the buffer must hold the full 32 bytes that the key type calls
    // for. The vector is a temporary and is gone after this statement, while the key is used
    // further on.
    ASSERT_EQ(
        key.Import(
            fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4").data()),
        0);
    const std::vector<uint8_t> iv = fromHex("000102030405060708090a0b0c0d0e0f");
    const std::vector<uint8_t> plain = fromHex("6bc1bee22e409f96e93d7e117393172a");
    SymmetricCipher cipher(&key);
    std::vector<uint8_t> out(plain.size() + 16);
    size_t n = out.size();
    ASSERT_EQ(cipher.Encrypt(plain.data(), plain.size(), out.data(), &n, iv.data(), iv.size()), 0);
    ASSERT_EQ(n, 32u); // one block of PKCS #7 padding
    // Only the first block has a published value. The second one is the encrypted padding.
    EXPECT_EQ(toHex(out.data(), 16), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");

    // The lengths lie around the block edge, where padding changes: 15 bytes encrypt to 16, but 16
    // and 17 both encrypt to 32. Empty input still gives one block of padding.
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 4096u}) {
        std::vector<uint8_t> data(length);
        for (size_t i = 0; i < length; ++i)
            data[i] = uint8_t(i * 7);
        std::vector<uint8_t> enc(length + 16), dec(length + 16);
        size_t encLength = enc.size();
        ASSERT_EQ(cipher.Encrypt(data.data(), length, enc.data(), &encLength, iv.data(), 16), 0);
        EXPECT_EQ(encLength, (length / 16 + 1) * 16);
        // Decryption is offered room for the whole ciphertext, padding included, and then reports
        // the shorter plaintext length.
        size_t decLength = encLength;
        ASSERT_EQ(cipher.Decrypt(enc.data(), encLength, dec.data(), &decLength, iv.data(), 16), 0);
        ASSERT_EQ(decLength, length);
        EXPECT_EQ(std::vector<uint8_t>(dec.begin(), dec.begin() + long(length)), data);
    }
}

TEST(SymmetricCipher, GcmKnownAnswerRoundTripAndTagFailure)
{
    ASSERT_EQ(Initialize(), 0);
    // Published GCM test case 14 (McGrew and Viega): AES-256, zero key and IV, one zero block.
    SymmetricKey key(kAes256Gcm);
    ASSERT_EQ(key.Import(std::vector<uint8_t>(32, 0).data()), 0);
    SymmetricCipher cipher(&key);
    const std::vector<uint8_t> iv(12, 0), plain(16, 0);
    // GCM adds no padding, so the ciphertext is as long as the plaintext and the tag travels
    // separately.
    std::vector<uint8_t> enc(16);
    uint8_t tag[16];
    size_t n = enc.size();
    ASSERT_EQ(cipher.EncryptWithTag(plain.data(), 16, enc.data(), &n, iv.data(), 12, tag, 16), 0);
    EXPECT_EQ(toHex(enc.data(), n), "cea7403d4d606b6e074ec5d3baf39d18");
    EXPECT_EQ(toHex(tag, 16), "d0d1c8a799996bf0265b98b5d48ab919");

    std::vector<uint8_t> dec(16);
    n = dec.size();
    ASSERT_EQ(cipher.DecryptWithTag(enc.data(), 16, dec.data(), &n, iv.data(), 12, tag, 16), 0);
    EXPECT_EQ(dec, plain);

    // A changed tag, ciphertext or IV is caught, and no plaintext is left behind.
    const std::string message = "sixteen byte msg";
    const std::vector<uint8_t> secretPlain(message.begin(), message.end());
    std::vector<uint8_t> sealed(16);
    n = sealed.size();
    ASSERT_EQ(
        cipher.EncryptWithTag(secretPlain.data(), 16, sealed.data(), &n, iv.data(), 12, tag, 16),
        0);
    // Each round starts from fresh copies and flips one bit: in the tag, then in the ciphertext,
    // then in the IV. A failure thus belongs to just that one change.
    for (int where = 0; where < 3; ++where) {
        std::vector<uint8_t> e = sealed, v = iv;
        uint8_t t[16];
        std::copy(tag, tag + 16, t);
        (where == 0 ? t[3] : where == 1 ? e[5] : v[0]) ^= 0x40;
        // The filler 0x55 is the letter U, which the message does not contain, so a buffer left
        // untouched passes the check below just as a wiped one does.
        std::vector<uint8_t> out(16, 0x55);
        n = out.size();
        EXPECT_EQ(cipher.DecryptWithTag(e.data(), 16, out.data(), &n, v.data(), 12, t, 16),
                  VRSRV_RC_IncorrectGcmTag)
            << where;
        // GCM encrypts by XOR with a key stream, so a flipped ciphertext bit flips the same
        // plaintext bit. In round 1 a leaked byte 5 would be 'e' (0x65) turned into 0x25, and that
        // is the value to look for.
        for (size_t i = 0; i < 16; ++i)
            EXPECT_NE(out[i], secretPlain[i] ^ (where == 1 && i == 5 ? 0x40 : 0))
                << where << " " << i;
    }
}

TEST(SymmetricCipher, ModeMismatchAndBadArguments)
{
    ASSERT_EQ(Initialize(), 0);
    SymmetricKey gcm(kAes256Gcm), cbc(kAes256Cbc);
    ASSERT_EQ(gcm.Generate(), 0);
    ASSERT_EQ(cbc.Generate(), 0);
    uint8_t in[32] = {}, out[64], iv[16] = {}, tag[16];
    size_t n = sizeof out;

    SymmetricCipher none;
    // Without a key the cipher reports an invalid operation, not a bad parameter.
    EXPECT_EQ(none.Encrypt(in, 16, out, &n, iv, 16), VRSRV_RC_InvalidOperation);

    SymmetricCipher g(&gcm);
    // The plain calls have no way to hand over a tag, so a GCM key is refused there although the
    // other arguments are usable.
    EXPECT_EQ(g.Encrypt(in, 16, out, &n, iv, 16), VRSRV_RC_NotSupported);
    EXPECT_EQ(g.Decrypt(in, 16, out, &n, iv, 16), VRSRV_RC_NotSupported);
    EXPECT_EQ(g.EncryptWithTag(in, 16, out, &n, iv, 0, tag, 16), VRSRV_RC_InvalidParameter);
    // A GCM tag has at most 16 bytes, and the buffer here holds no more, so 17 must be refused
    // before anything is written.
    EXPECT_EQ(g.EncryptWithTag(in, 16, out, &n, iv, 12, tag, 17), VRSRV_RC_InvalidParameter);

    SymmetricCipher c(&cbc);
    EXPECT_EQ(c.EncryptWithTag(in, 16, out, &n, iv, 12, tag, 16), VRSRV_RC_NotSupported);
    EXPECT_EQ(c.DecryptWithTag(in, 16, out, &n, iv, 12, tag, 16), VRSRV_RC_NotSupported);
    EXPECT_EQ(c.Encrypt(in, 16, out, &n, iv, 8), VRSRV_RC_InvalidParameter); // short IV
    // Room for the padding block is required.
    n = 31;
    // 16 bytes of input need 32 bytes of output, so 31 is one short. The call fails but still puts
    // the needed size into n, which lets a caller retry.
    EXPECT_EQ(c.Encrypt(in, 16, out, &n, iv, 16), VRSRV_RC_BufferTooSmall);
    EXPECT_EQ(n, 32u);
    // A ciphertext that is not whole blocks fails.
    n = sizeof out;
    EXPECT_EQ(c.Decrypt(in, 15, out, &n, iv, 16), -1);

    // A new key may be set at any time.
    c.SetKey(&gcm);
    n = sizeof out;
    EXPECT_EQ(c.EncryptWithTag(in, 16, out, &n, iv, 12, tag, 16), 0);
}
