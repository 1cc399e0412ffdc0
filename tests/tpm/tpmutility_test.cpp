// The parts of the store that need no TPM: the token cipher and the
// operations' refusals while not connected.
#include "testsupport.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/smbios.h"
#include "vrsrv/smbiossource.h"
#include "vrsrv/tpmutilitynvimpl.h"

#include <gtest/gtest.h>

#include <string>

using namespace Oxa::VNIC;

namespace {

// The system UUID of the table the tests load, in table order, and the
// text it must give (first three groups little-endian).
const char kUuidHex[] = "00112233445566778899AABBCCDDEEFF";
// The bytes 00112233 turn round to 33221100, 4455 to 5544 and 6677 to 7766, while the last eight
// keep their order. The text is 36 characters long, which reference() relies on.
const char kUuidText[] = "33221100-5544-7766-8899-AABBCCDDEEFF";

// Checks the cipher on a store that is never connected. form() builds a request with a fixed key
// and IV, the store fills in its output, and reference() computes the expected bytes from the same
// request.
class TokenCipher : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The shared reader loads once, on its first query: point it at a
        // table of our own before anything asks.
        static vrsrvtest::TempDir dir;
        const std::string table = dir.file("DMI");
        ASSERT_EQ(
            vrsrvtest::run(vrsrvtest::smbiosGen() + " --out '" + table + "' --uuid " + kUuidHex),
            0);
        // The seams get the address of this object, so it is static, to outlive this function and
        // serve every test of the suite.
        static SMBIOSSource source;
        source.kernelTablePath = table;
        // Nothing creates "none" in the directory, so the other two places yield no table of the
        // host machine.
        source.efiSystabPath = dir.file("none");
        source.physicalMemoryPath = dir.file("none");
        static vrsrvtest::ScopedSeams seams;
        seams.setSMBIOSSource(&source);
        vrsrv::String uuid;
        // Checked here because the UUID text goes into the key: with another UUID, each comparison
        // with the reference would fail without showing why.
        FormatSystemUuid(SharedSMBIOS().GetSystemUUID(), uuid);
        ASSERT_STREQ(uuid.c_str(), kUuidText);
    }

    static Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

    // The key is 32 bytes and the IV 16, the sizes AES-256 in CFB mode needs; tests alter the
    // returned form to break one of them.
    EncryptDecryptResponseForm form(const Bytes &input, bool encrypt,
                                    const std::string &salt = "salt-text")
    {
        EncryptDecryptResponseForm f;
        f.hostAppId = vrsrv::String("3F2504E0-4F89-11D3-9A0C-0305E82C3301");
        f.recordKey =
            vrsrvtest::fromHex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
        f.iv = vrsrvtest::fromHex("F0E0D0C0B0A090807060504030201000");
        f.salt = bytes(salt);
        f.input = input;
        f.encrypt = encrypt;
        return f;
    }

    // The same cipher through the openssl command line: key SHA-256 of
    // record key, UUID text and salt; AES-256-CFB (128-bit feedback).
    static Bytes reference(const EncryptDecryptResponseForm &f)
    {
        vrsrvtest::TempDir dir;
        Bytes material = f.recordKey;
        // 36 leaves out the terminating NUL of the array, which would otherwise change the hash.
        material.insert(material.end(), kUuidText, kUuidText + 36);
        material.insert(material.end(), f.salt.begin(), f.salt.end());
        vrsrvtest::writeFile(dir.file("material"), material.data(), material.size());
        vrsrvtest::writeFile(dir.file("in"), f.input.data(), f.input.size());
        EXPECT_EQ(vrsrvtest::run("openssl dgst -sha256 -binary -out '" + dir.file("key") + "' '" +
                                 dir.file("material") + "'"),
                  0);
        const Bytes key = vrsrvtest::readBytes(dir.file("key"));
        // -K passes the finished key as hex, so openssl derives none from a password.
        EXPECT_EQ(vrsrvtest::run("openssl enc -aes-256-cfb -nopad -nosalt " +
                                 std::string(f.encrypt ? "-e" : "-d") + " -K " +
                                 vrsrvtest::toHex(key.data(), key.size()) + " -iv " +
                                 vrsrvtest::toHex(f.iv.data(), f.iv.size()) + " -in '" +
                                 dir.file("in") + "' -out '" + dir.file("out") + "'"),
                  0);
        return vrsrvtest::readBytes(dir.file("out"));
    }

    TPMUtilityNVImpl store;
};

} // namespace

TEST_F(TokenCipher, MatchesTheReferenceCipher)
{
    // The lengths cover two whole blocks (32), less than one block (5), and two blocks and a byte
    // (33). The last input needs its explicit length of 3, as it starts with a NUL and would
    // otherwise become an empty string.
    const std::string inputs[] = {"0123456789abcdef0123456789ABCDEF", "short", std::string(33, 'x'),
                                  std::string("\0\1\2", 3)};
    for (const auto &input : inputs) {
        // Decryption gets the same plain inputs: CFB takes any bytes as ciphertext, so both
        // directions can be compared with openssl.
        for (bool encrypt : {true, false}) {
            auto f = form(bytes(input), encrypt);
            // Copied beforehand because the store works on the form itself, and reference() reads
            // the IV from it after the call.
            const Bytes ivBefore = f.iv;
            store.EncryptDecrypt(f);
            ASSERT_EQ(f.status, 0);
            EXPECT_EQ(f.output.size(), input.size()) << "no padding";
            EXPECT_EQ(f.output, reference(f)) << input << (encrypt ? " encrypt" : " decrypt");
            EXPECT_EQ(f.iv, ivBefore) << "the record's IV is not changed";
        }
    }
}

TEST_F(TokenCipher, RoundTripsAndDependsOnSalt)
{
    const Bytes token = bytes("ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    auto enc = form(token, true);
    store.EncryptDecrypt(enc);
    ASSERT_EQ(enc.status, 0);
    EXPECT_NE(enc.output, token);

    // The encrypted output goes back in under the same key, IV and salt, which is all that
    // decryption needs.
    auto dec = form(enc.output, false);
    store.EncryptDecrypt(dec);
    ASSERT_EQ(dec.status, 0);
    EXPECT_EQ(dec.output, token);

    // No integrity check: another salt decrypts to other bytes, status 0.
    auto other = form(enc.output, false, "another-salt");
    store.EncryptDecrypt(other);
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.output.size(), token.size());
    EXPECT_NE(other.output, token);
}

TEST_F(TokenCipher, WrongKeyOrIvLengthIsAnException)
{
    vrsrvtest::DebugLogCapture log;
    auto f = form(bytes("x"), true);
    // Leaves 31 key bytes; further down the IV grows to 17. Both are reported through the status,
    // not thrown at the caller.
    f.recordKey.pop_back();
    store.EncryptDecrypt(f);
    EXPECT_EQ(f.status, VRSRV_RC_Exception);
    // The log shows just the end of the id: "...82C3301" appears as "XX3301".
    EXPECT_NE(
        log.text().find(
            "TPMLOG TPMUtility::EncryptDecrypt : hostAppId:\"XX3301\", ErrorMessage:\"Generic "
            "Exception "),
        std::string::npos);
    auto g = form(bytes("x"), true);
    g.iv.push_back(0);
    store.EncryptDecrypt(g);
    EXPECT_EQ(g.status, VRSRV_RC_Exception);
}

// No step here may reach for a TPM. The test sets no status in the forms, and each still reads -1
// afterwards, so a caller cannot take a refusal for success.
TEST(TPMUtilityNotConnected, StepsRefuseAndLeaveTheStatus)
{
    vrsrvtest::DebugLogCapture log;
    TPMUtilityNVImpl store;
    EXPECT_FALSE(store.IsConnected());

    FetchBlobRespForm fetch;
    store.FetchBlobHandle(fetch);
    EXPECT_EQ(fetch.status, -1);
    EXPECT_FALSE(fetch.found);

    std::vector<uint32_t> handles;
    TPMResponseForm list;
    store.GetTpmHandlesInRangeUsingCap(handles, list);
    EXPECT_EQ(list.status, -1);
    EXPECT_TRUE(handles.empty());

    vrsrv::tpm::Handle handle;
    TPMResponseForm define;
    store.GetInitialHandleForNvWrite(handle, define);
    EXPECT_EQ(define.status, -1);

    // Disconnecting without a connection is a warning, not an error. The two-character id is
    // logged in full after the mask, as "XXid", while the empty ids of the forms above give a bare
    // "XX".
    store.DisconnectTPM(vrsrv::String("id"));
    const std::string text = log.text();
    EXPECT_NE(text.find("TPMUtilityNVImpl::FetchBlobHandle : hostAppId:\"XX\", ErrorMessage:\"TPM "
                        "is not connected !\""),
              std::string::npos);
    EXPECT_NE(text.find("TPMUtilityNVImpl::GetTpmHandlesInRangeUsingCap : hostAppId:\"XX\", "
                        "ErrorMessage:\"TPM is "
                        "not connected !\""),
              std::string::npos);
    EXPECT_NE(text.find("TPMUtilityNVImpl::GetInitialHandleForNvWrite : hostAppId:\"XX\", "
                        "ErrorMessage:\"TPM is not "
                        "connected !\""),
              std::string::npos);
    EXPECT_NE(text.find("TPMUtility::DisconnectTPM : hostAppId:\"XXid\", WarnMessage:\"Already "
                        "Disconnected !\""),
              std::string::npos);
    // 899 indices from 0x01000835 end at 0x01000BB7, the last one included.
    EXPECT_EQ(store.NvRangeStart(), 0x01000835u);
    EXPECT_EQ(store.NvRangeCount(), 899u);
}
