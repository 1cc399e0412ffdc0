// The library's security steps against the emulator's own BMC side, with
// no channel in between: status decoding, key agreement, logins, the
// encrypted packet form and its failures.
#include "bmcside.h"
#include "testconstants.h"
#include "vrsrv/crypto.h"
#include "vrsrv/publickeycontext.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace bmcsectest;
using namespace blifsec;

namespace {

// A blob create on service 0: any management command travels encrypted.
Packet blobCreate(const char *name)
{
    Packet p = request(4016, 0x1234, 0x011C);
    p[8] = 1;
    memcpy(&p[12], "test", 4);
    // Neither copy brings a terminating zero. The strings end because request() fills the whole
    // packet with zeros first.
    memcpy(&p[28], name, strlen(name));
    return p;
}

// Reads the four bytes after the first eight of the IV, in the host's byte order. memcpy avoids a
// misaligned read.
uint32_t ivCounter(const uint8_t *iv)
{
    uint32_t c;
    memcpy(&c, iv + 8, 4);
    return c;
}

// A client with a finished key agreement and a password login. The order matters: the user must
// exist before the login, and the login travels encrypted, so it needs the negotiated key. The
// checks are EXPECT because ASSERT cannot be used in a constructor, so a test carries on after a
// failed setup.
struct LoggedIn {
    BmcSide bmc;
    SecureClient client;
    LoggedIn()
    {
        bmc.modules().security().addUser("root", "calvin");
        EXPECT_EQ(client.negotiate(bmc), 0);
        EXPECT_EQ(client.loginWithPassword(bmc, "root", "calvin"), 0u);
    }
};

// With withPrivateKey false the context holds only the certificate's public half, which the test
// for a missing private key needs.
vrsrv::crypto::PublicKeyContext *loadClient(vrsrv::crypto::PublicKeyContext &key,
                                            const std::string &name, bool withPrivateKey = true)
{
    const std::string cert = pem(name + ".pem");
    EXPECT_EQ(key.ImportCertificate(cert.data(), cert.size(), vrsrv::crypto::kEncodingDetect), 0);
    if (withPrivateKey) {
        const std::string k = pem(name + ".key");
        EXPECT_EQ(key.ImportPrivateKey(k.data(), k.size(), nullptr, vrsrv::crypto::kEncodingDetect),
                  0);
    }
    return &key;
}

// Sends the login through the session already agreed in s and returns the reply's status word,
// where 0 means accepted. An empty reply would read as 0 as well, so the check on rc is what
// proves that a reply was opened.
uint32_t certificateLogin(LoggedIn &s, vrsrv::crypto::PublicKeyContext &client)
{
    Packet login(kCertificateLoginRequestLength);
    EXPECT_EQ(BuildCertificateLogin(s.client.block(), client, login.data()), 0);
    int32_t rc = 0;
    const Packet reply = s.client.call(s.bmc, login, &rc);
    EXPECT_EQ(rc, 0);
    return u32At(reply, 8);
}

} // namespace

// The version word packs generation, major and minor into its top three bytes: generation 5 with
// firmware 1.40 gives 0x05012800, since 40 is 0x28. Controller types 3, 4 and 5 fix the generation
// at 1, 2 and 3 whatever byte 71 holds, while type 9 takes it from that byte. Below generation 5
// the security state is 3 even though byte 72 holds 6.
TEST(BlifSecStatus, GenerationVersionAndSecurityState)
{
    const struct {
        uint8_t controllerType, generationByte, securityByte, major, minor;
        uint32_t generation, versionWord, securityState;
    } cases[] = {
        {3, 7, 6, 1, 2, 1, 0x01010200, 3},
        {4, 7, 6, 1, 2, 2, 0x02010200, 3}, // byte 72 is not read below generation 5
        {5, 7, 6, 1, 2, 3, 0x03010200, 3},
        {9, 0, 6, 1, 2, 3, 0x03010200, 3}, // no generation byte: 3
        {9, 5, 6, 1, 40, 5, 0x05012800, 6},
        {9, 6, 2, 7, 10, 6, 0x06070A00, 2},
    };
    for (const auto &c : cases) {
        uint8_t reply[kStatusReplyLength] = {};
        reply[16] = c.minor;
        reply[17] = c.major;
        reply[68] = c.controllerType;
        reply[71] = c.generationByte;
        reply[72] = c.securityByte;
        const Status s = ParseStatus(reply);
        EXPECT_EQ(s.generation, c.generation) << int(c.controllerType);
        EXPECT_EQ(s.versionWord, c.versionWord) << int(c.controllerType);
        EXPECT_EQ(s.securityState, c.securityState) << int(c.controllerType);
    }
}

// Only states 6 and 7 are refused, and only on generation 5 below 1.40. The 0.99 row shows that
// major counts before minor: 99 is above 40, yet the firmware is older. Generation 6 passes with
// 1.0.
TEST(BlifSecStatus, CnsaNeedsFirmware140OnGeneration5)
{
    const struct {
        uint32_t generation, major, minor, securityState;
        bool refused;
    } cases[] = {
        {5, 1, 39, 6, true},  {5, 1, 39, 7, true}, {5, 1, 40, 6, false},
        {5, 1, 39, 5, false}, {5, 0, 99, 6, true}, {6, 1, 0, 6, false},
    };
    for (const auto &c : cases) {
        // Builds the word in the layout that ParseStatus produces, with the lowest byte left at
        // zero.
        const Status s = {c.generation, c.generation << 24 | c.major << 16 | c.minor << 8,
                          c.securityState};
        EXPECT_EQ(CnsaRefuses(s), c.refused)
            << c.major << "." << c.minor << " state " << c.securityState;
    }
}

TEST(BlifSecNegotiation, PasswordLoginThenEncryptedCommandsThenLogout)
{
    LoggedIn s;
    EXPECT_NE(s.client.block().SessionToken[0], 0);
    // Read after the login, which has already sent and received a sealed packet on these counters.
    const uint32_t sendBefore = ivCounter(s.client.block().SendIv);
    const uint32_t recvBefore = ivCounter(s.client.block().RecvIv);
    int32_t rc = 0;
    Packet reply = s.client.call(s.bmc, blobCreate("one"), &rc);
    ASSERT_EQ(rc, 0);
    // A reply carries the request's command with the top bit set, here 0x811C.
    EXPECT_EQ(u16At(reply, 4), 0x011C | 0x8000);
    EXPECT_EQ(u32At(reply, 8), 0u);
    EXPECT_EQ(s.bmc.modules().blobs().names("test"), std::vector<std::string>{"one"});
    // One packet each way moves each counter on by one.
    EXPECT_EQ(ivCounter(s.client.block().SendIv), sendBefore + 1);
    EXPECT_EQ(ivCounter(s.client.block().RecvIv), recvBefore + 1);

    Packet logout(kLoginRequestLength);
    BuildLogout(logout.data());
    reply = s.client.call(s.bmc, logout, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(u32At(reply, 8), 0u);
    // The old token no longer opens the door.
    s.bmc.modules().security().setAnonymous(false);
    // Logout ends the login but not the key agreement. The packet is still sealed and opened, so
    // rc stays 0 and the refusal shows only in the reply's command and status.
    reply = s.client.call(s.bmc, blobCreate("two"), &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(u16At(reply, 4), 0xFFFF);
    EXPECT_EQ(u32At(reply, 8), 0xFFFF0004u);
}

// All four attempts run on one negotiation, so a refused login must leave the session usable. A
// wrong password and an unknown user get the same status. refuseLogins(1) uses itself up on the
// third attempt, and the same credentials then succeed on the fourth.
TEST(BlifSecNegotiation, RefusedLogins)
{
    BmcSide bmc;
    bmc.modules().security().addUser("root", "calvin");
    SecureClient client;
    ASSERT_EQ(client.negotiate(bmc), 0);
    EXPECT_EQ(client.loginWithPassword(bmc, "root", "wrong"), kivtest::kLoginStatusRefused);
    EXPECT_EQ(client.loginWithPassword(bmc, "nobody", "calvin"), kivtest::kLoginStatusRefused);
    bmc.modules().security().refuseLogins(1);
    EXPECT_EQ(client.loginWithPassword(bmc, "root", "calvin"), kivtest::kLoginStatusRefused);
    EXPECT_EQ(client.loginWithPassword(bmc, "root", "calvin"), 0u);
}

TEST(BlifSecNegotiation, TokenTravelsInsideEveryCommand)
{
    LoggedIn s;
    s.bmc.modules().security().setAnonymous(false);
    int32_t rc = 0;
    EXPECT_EQ(u32At(s.client.call(s.bmc, blobCreate("a"), &rc), 8), 0u);
    // Changes only the client's copy of the token. The keys and counters still match, so the
    // packet opens at the BMC and is refused for its token alone.
    s.client.block().SessionToken[5] ^= 1;
    const Packet refused = s.client.call(s.bmc, blobCreate("b"), &rc);
    ASSERT_EQ(rc, 0); // the refusal itself arrives sealed
    EXPECT_EQ(u16At(refused, 4), 0xFFFF);
    EXPECT_EQ(u32At(refused, 8), 0xFFFF0004u);
    // The second XOR with the same bit restores the token, and the session goes on as if nothing
    // had happened.
    s.client.block().SessionToken[5] ^= 1;
    EXPECT_EQ(u32At(s.client.call(s.bmc, blobCreate("c"), &rc), 8), 0u);
    // "b" is missing, so the refused command was not carried out.
    EXPECT_EQ(s.bmc.modules().blobs().names("test"), (std::vector<std::string>{"a", "c"}));
}

// Sealing a request adds 48 bytes: 8 becomes 56, and 4048 becomes exactly 4096. One byte more
// would need 4097, and the call returns 22 with a sent length of 0.
TEST(BlifSecPacket, EncryptedSizes)
{
    LoggedIn s;
    const struct {
        uint32_t plain;
        int32_t rc;
        uint32_t sent;
    } cases[] = {{8, 0, 56}, {4048, 0, 4096}, {4049, 22, 0}, {4096, 22, 0}};
    for (const auto &c : cases) {
        Packet plain = request(uint16_t(c.plain), 7, 0x0999);
        uint8_t out[kMaxPacket];
        // A value no case expects, so a call that leaves the length untouched is noticed. The
        // refused sizes must set it to 0.
        uint32_t sent = 12345;
        EXPECT_EQ(EncryptPacket(s.client.block(), plain.data(), c.plain, out, &sent), c.rc)
            << c.plain;
        EXPECT_EQ(sent, c.sent) << c.plain;
        if (c.rc == 0) {
            // The header stays readable in the sealed packet: the length at offset 0 is the sealed
            // one, and the command at offset 4 is unchanged.
            EXPECT_EQ(u16At(Packet(out, out + 2), 0), c.sent);
            EXPECT_EQ(out[7] & 1, 1);
            EXPECT_EQ(u16At(Packet(out, out + 6), 4), 0x0999);
        }
    }
}

// A block without a session key cannot encrypt: the plain login (its
// password) must not stay behind in the send buffer.
TEST(BlifSecPacket, FailedEncryptionLeavesNoPlainPacket)
{
    SecureClient client;
    uint8_t login[kLoginRequestLength];
    BuildPasswordLogin(login, "agent", "secret-password");
    uint8_t out[kMaxPacket];
    uint32_t sent = 12345;
    EXPECT_EQ(EncryptPacket(client.block(), login, sizeof login, out, &sent), 13);
    EXPECT_EQ(sent, 0u);
    // Built with an explicit length so that the search covers the whole buffer. A string made from
    // the pointer alone would end at the first zero byte.
    const std::string buffer(reinterpret_cast<const char *>(out), sizeof out);
    EXPECT_EQ(buffer.find("secret-password"), std::string::npos);
    EXPECT_EQ(buffer.find("agent"), std::string::npos);
}

TEST(BlifSecPacket, TagMismatchThenTheNextReplyDecrypts)
{
    LoggedIn s;
    const uint32_t before = ivCounter(s.client.block().RecvIv);
    s.bmc.modules().security().corruptTags(1);
    int32_t rc = 0;
    s.client.call(s.bmc, blobCreate("x"), &rc);
    EXPECT_EQ(rc, 13);
    // The receive counter moves on although the reply was rejected. The BMC has used up a value
    // for sending it, so a counter left behind would make the reply to "y" fail as well.
    EXPECT_EQ(ivCounter(s.client.block().RecvIv), before + 1);
    const Packet reply = s.client.call(s.bmc, blobCreate("y"), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(u32At(reply, 8), 0u);
}

TEST(BlifSecPacket, ReceivedPacketChecks)
{
    LoggedIn s;
    int32_t rc = 0;
    // A genuine sealed reply to work on.
    uint8_t sent[kMaxPacket];
    uint32_t sentLength = 0;
    const Packet plain = blobCreate("z");
    ASSERT_EQ(
        EncryptPacket(s.client.block(), plain.data(), uint32_t(plain.size()), sent, &sentLength),
        0);
    const Packet sealed = s.bmc.exchange(Packet(sent, sent + sentLength));
    // A sealed reply is 16 bytes longer than its 12 plain ones, whereas a sealed request grows by
    // 48.
    ASSERT_EQ(sealed.size(), 12u + 16u);
    uint8_t out[kMaxPacket], scratch[kMaxPacket];

    // Cut short: the header promises more than arrived.
    const uint32_t before = ivCounter(s.client.block().RecvIv);
    uint32_t outLength = sizeof out;
    EXPECT_EQ(DecryptPacket(s.client.block(), sealed.data(), uint32_t(sealed.size() - 1), out,
                            &outLength, scratch),
              EPROTO);
    // A reply that is too short to open still uses up a counter value, as a tag mismatch does.
    EXPECT_EQ(ivCounter(s.client.block().RecvIv), before + 1);
    // Too short to hold a tag.
    Packet runt = request(20, 1, 0x011C | 0x8000);
    // The length is the buffer's capacity on the way in and the result's length on the way out, so
    // it has to be set again before each call.
    outLength = sizeof out;
    EXPECT_EQ(DecryptPacket(s.client.block(), runt.data(), 20, out, &outLength, scratch), EPROTO);
    (void)rc;
}

// The plain reply is 12 bytes and the caller has room for 10. The call succeeds, writes those 10
// and reports 10, while the copied header still says 12, which is how a caller can tell that the
// text was cut.
TEST(BlifSecPacket, ShortCallerBufferGetsThePrefix)
{
    LoggedIn s;
    uint8_t sent[kMaxPacket];
    uint32_t sentLength = 0;
    const Packet plain = blobCreate("p");
    ASSERT_EQ(
        EncryptPacket(s.client.block(), plain.data(), uint32_t(plain.size()), sent, &sentLength),
        0);
    const Packet sealed = s.bmc.exchange(Packet(sent, sent + sentLength));
    uint8_t out[10] = {}, scratch[kMaxPacket];
    uint32_t outLength = sizeof out;
    ASSERT_EQ(DecryptPacket(s.client.block(), sealed.data(), uint32_t(sealed.size()), out,
                            &outLength, scratch),
              0);
    EXPECT_EQ(outLength, 10u);
    EXPECT_EQ(u16At(Packet(out, out + 10), 0), 12); // the plain length
}

// Bends one field of the certificate reply at a time between its receipt and its parsing. The
// reply holds a length before each part: certificate at 12 and 14, public key at 3086 and 3088,
// signature at 3344 and 3346. The intact row shows that the setup itself negotiates, so each 13
// comes from the change.
TEST(BlifSecKeyAgreement, TamperedCertificateReplies)
{
    NoDefaultTrust trust;
    const struct {
        const char *what;
        void (*tamper)(Packet &);
        int32_t rc;
    } cases[] = {
        {"signature", [](Packet &p) { p[3346 + 10] ^= 1; }, 13},
        {"public key", [](Packet &p) { p[3088 + 40] ^= 1; }, 13},
        {"certificate", [](Packet &p) { p[14 + 4] ^= 0xFF; }, 13},
        {"no signature", [](Packet &p) { p[3344] = p[3345] = 0; }, 13},
        {"oversized key",
         [](Packet &p) {
             // Makes the key length 0x0101, or 257, one above the 256 bytes the field holds. With
             // both bytes equal, their order does not matter.
             p[3086] = 0x01;
             p[3087] = 0x01;
         },
         13},
        {"intact", [](Packet &) {}, 0},
    };
    for (const auto &c : cases) {
        BmcSide bmc;
        SecureClient client;
        EXPECT_EQ(client.negotiate(bmc, {}, c.tamper), c.rc) << c.what;
    }
}

// A CA file that cannot be read does not make validation count, but one readable file in the list
// does, even beside a missing one. So the same "ecp384" identity passes with only the missing file
// and fails once otherca.pem is added.
TEST(BlifSecKeyAgreement, CaFilesDecideOverTheBmcCertificate)
{
    NoDefaultTrust trust;
    const std::string missing = "/nonexistent/kiv-ca.pem";
    const struct {
        const char *identity; // "" for the emulator's own self-signed one
        std::vector<std::string> caFiles;
        int32_t rc;
    } cases[] = {
        {"", {missing}, 0},                        // warning only
        {"", {vrsrvtest::pki("ca.pem")}, 13},      // a CA file: validation counts
        {"ecp384", {vrsrvtest::pki("ca.pem")}, 0}, // chains to it
        {"ecp384", {missing, vrsrvtest::pki("otherca.pem")}, 13},
        {"ecp384", {missing}, 0},                   // chain unknown, no CA file
        {"rsa2048", {vrsrvtest::pki("ca.pem")}, 0}, // RSA signature over the key
        {"defleaf", {missing}, 0},
    };
    for (const auto &c : cases) {
        BmcSide bmc;
        if (*c.identity)
            bmc.useIdentity(c.identity);
        SecureClient client;
        // The message reads caFiles.back(), so a row must name at least one file.
        EXPECT_EQ(client.negotiate(bmc, c.caFiles), c.rc)
            << (*c.identity ? c.identity : "self-signed") << " with " << c.caFiles.back();
    }
}

// The first and third rows present the same certificate and differ only in whether the BMC was
// told to trust it. The last row shows that trusting a CA does not let in a certificate which that
// CA did not issue.
TEST(BlifSecLogin, CertificateLoginByTrustedCertificateOrCa)
{
    const struct {
        const char *client;
        bool trustLeaf, trustCa;
        uint32_t status;
    } cases[] = {
        {"rsa2048", true, false, 0},
        {"ecp384", false, true, 0},
        {"rsa2048", false, false, kivtest::kLoginStatusRefused},
        {"self", false, true, kivtest::kLoginStatusRefused}, // not issued by the CA
    };
    for (const auto &c : cases) {
        // A new BMC for each row, so trust added for one cannot let in the next.
        LoggedIn s;
        std::string error;
        if (c.trustLeaf)
            ASSERT_TRUE(s.bmc.modules().security().addClientCertificate(
                pem(std::string(c.client) + ".pem"), error));
        if (c.trustCa)
            ASSERT_TRUE(s.bmc.modules().security().addClientCa(pem("ca.pem"), error));
        vrsrv::crypto::PublicKeyContext key;
        loadClient(key, c.client);
        EXPECT_EQ(certificateLogin(s, key), c.status) << c.client;
    }
}

TEST(BlifSecLogin, CertificateLoginSignsThisAgreement)
{
    LoggedIn s;
    std::string error;
    ASSERT_TRUE(s.bmc.modules().security().addClientCa(pem("ca.pem"), error));
    vrsrv::crypto::PublicKeyContext key;
    loadClient(key, "rsa2048");
    // The login signs the hash in the client's block. With one bit changed there, the signature
    // covers a value the BMC does not share.
    s.client.block().KeyAgreementHash[0] ^= 1; // a signature over another agreement
    EXPECT_EQ(certificateLogin(s, key), kivtest::kLoginStatusRefused);
    // With the hash restored, the same session and key are accepted, so the refusal above came
    // from the hash and did not end the session.
    s.client.block().KeyAgreementHash[0] ^= 1;
    EXPECT_EQ(certificateLogin(s, key), 0u);
}

// Building the login already fails with 13, so no packet reaches the BMC. An empty context and one
// with only a certificate are treated alike.
TEST(BlifSecLogin, CertificateLoginNeedsThePrivateKey)
{
    LoggedIn s;
    vrsrv::crypto::PublicKeyContext empty;
    Packet login(kCertificateLoginRequestLength);
    EXPECT_EQ(BuildCertificateLogin(s.client.block(), empty, login.data()), 13);
    vrsrv::crypto::PublicKeyContext publicOnly;
    loadClient(publicOnly, "rsa2048", false);
    EXPECT_EQ(BuildCertificateLogin(s.client.block(), publicOnly, login.data()), 13);
}

// The user name starts at 12 and the password at 140, which leaves 128 bytes for the name: at most
// 127 characters and a zero. Of 200 characters 127 remain.
TEST(BlifSecLogin, PasswordRequestCutsLongTexts)
{
    Packet login(kLoginRequestLength);
    const std::string longText(200, 'u');
    BuildPasswordLogin(login.data(), longText.c_str(), "pw");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&login[12])), std::string(127, 'u'));
    // Without this zero the name would run on into the password that follows it.
    EXPECT_EQ(login[12 + 127], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&login[140])), "pw");
    EXPECT_EQ(u16At(login, 0), kLoginRequestLength);
    EXPECT_EQ(u16At(login, 2), kLoginSequence);
    EXPECT_EQ(login[7], 1);
}

// A certificate may take 1 to 3072 bytes, and a key or signature up to 256, each limit tested at
// its edge. A signature of 104 bytes starting at 3346 needs 3450 bytes, so a reply of 3346 + 103
// is one short.
TEST(BlifSecKeyAgreement, CertificateReplyLengthsAreBounded)
{
    const struct {
        uint16_t cert, key, sig;
        size_t replyLength;
        bool ok;
    } cases[] = {
        {100, 97, 104, kCertificateReplyLength, true},
        {0, 97, 104, kCertificateReplyLength, false},
        {3073, 97, 104, kCertificateReplyLength, false},
        {3072, 256, 256, kCertificateReplyLength, true},
        {100, 257, 104, kCertificateReplyLength, false},
        {100, 97, 257, kCertificateReplyLength, false},
        {100, 97, 104, 3346 + 103, false}, // signature runs past the reply
        {100, 97, 104, 100, false},
    };
    for (const auto &c : cases) {
        // The buffer has its full size in each row and only the length passed to the parser
        // varies.
        Packet reply(kCertificateReplyLength, 0);
        memcpy(&reply[12], &c.cert, 2);
        memcpy(&reply[3086], &c.key, 2);
        memcpy(&reply[3344], &c.sig, 2);
        CertificateReply parsed;
        EXPECT_EQ(ParseCertificateReply(reply.data(), c.replyLength, parsed), c.ok)
            << c.cert << "/" << c.key << "/" << c.sig << " in " << c.replyLength;
    }
}

// Each side is checked against a fixed expected key. Comparing the two only with each other would
// pass if both were wrong in the same way.
TEST(BlifSecKeyAgreement, BothSidesDeriveTheKnownSessionKey)
{
    uint8_t emulator[32];
    ASSERT_TRUE(bmc::deriveSessionKey(kivtest::kQlifKatSecret, 48, emulator));
    EXPECT_EQ(vrsrvtest::toHex(emulator, 32), kivtest::kQlifKatKeyHex);
    uint8_t library[32];
    // Needed here because no SecureClient is built, whose constructor otherwise starts the crypto
    // library.
    ASSERT_EQ(vrsrv::crypto::Initialize(), 0);
    ASSERT_EQ(vrsrv::crypto::DeriveKey_QLIF(kivtest::kQlifKatSecret, 48, library, 32), 0);
    EXPECT_EQ(vrsrvtest::toHex(library, 32), kivtest::kQlifKatKeyHex);
}
