// Channel security against the emulator's real nodes (sim/sandbox --bmc):
// negotiation, password and certificate login, encrypted packets and their
// limits, a corrupted tag, clear replies, logout, the CNSA refusal and the
// CA files under /etc. Every fixed pause runs on a virtual clock.
#include "bmccontrol.h"
#include "channeltestsupport.h"
#include "testsupport.h"

#include "vrsrv/array.h"
#include "vrsrv/channel.h"
#include "vrsrv/channelsecurity.h"
#include "vrsrv/credentials.h"
#include "vrsrv/oxablob.h"
#include "vrsrv/oxastatus.h"
#include "vrsrv/qlifgetstatus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

using bmctest::BmcControl;

namespace {

// Runs the library's channel against an emulated BMC and judges each case from both ends: by the
// codes the library returns and by the emulator's own log of requests, blob operations and
// security events. The fixture clears leftover state and sets up one user on generation 6. A test
// normally stores its credentials, opens a channel and then sends a blob command. The login
// belongs to that first command, so a channel whose login will be refused still opens, and the
// refusal shows up as a transport failure with access denied in holder->status.
constexpr char kUser[] = "root";
constexpr char kPassword[] = "calvin-Secret-1";
const char *const kCaFiles[] = {"/etc/oxa-ca.pem", "/etc/bmc-ca.pem"};

Json::Value args(const std::string &json)
{
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(json, v)) << json;
    return v;
}

class SecureChannel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(BmcControl::available()) << "run inside sim/sandbox --bmc";
        // A CA file left by an earlier run would make the library refuse the emulator's
        // self-signed certificate, and the logins here would fail.
        for (const char *f : kCaFiles)
            unlink(f);
        m_bmc.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
        // Credentials and the learnt generation live outside the channel object, so values from
        // the previous test would otherwise carry over into this one.
        vrsrv::ResetChannelSecurityState();
        vrsrv::ResetGenerationCache();
        m_bmc.command("facts", args(R"({"generation":6,"security_state":3})"));
        m_bmc.command("security-user", args(std::string("{\"user\":\"") + kUser +
                                            "\",\"password\":\"" + kPassword + "\"}"));
        m_bmc.command("security", args(R"({"anonymous":false})"));
        BlifInitialize(nullptr);
    }
    void TearDown() override
    {
        if (holder) {
            (void)holder->Close(); // clean-up; the test checks what came before
            holder.reset();
        }
        BlifTerminate();
        for (const char *f : kCaFiles)
            unlink(f);
        EXPECT_TRUE(m_bmc.waitIdle());
    }

    // Only stores the record: a wrong password is accepted here too and is refused at the first
    // command. A failed ASSERT leaves just this helper, not the calling test, which runs on.
    void usePassword(const char *password = kPassword)
    {
        VRSRV_CREDENTIALS c = {};
        c.CredentialType = BLIF_CredentialType_UserAndPassword;
        c.pszUserName = kUser;
        c.pszPassword = password;
        ASSERT_EQ(BlifUseCredentials(&c), BLIFERR_Success);
    }
    void open()
    {
        holder = std::make_unique<BLIF::Channel>(uint32_t(0));
        ASSERT_EQ(holder->status, BLIFERR_Success);
    }
    uint32_t create(const char *name)
    {
        // Starts as a failure, so a call that leaves the result untouched cannot pass for success,
        // which is 0.
        uint32_t result = 1;
        Oxa::BLOB::Create(result, holder.get(), "test", name, nullptr, nullptr);
        return result;
    }
    std::vector<Json::Value> log(const std::string &type, uint64_t since = 0)
    {
        const Json::Value answer =
            m_bmc.call(args("{\"cmd\":\"requests\",\"since\":" + std::to_string(since) +
                            ",\"type\":\"" + type + "\"}"));
        std::vector<Json::Value> out;
        for (const Json::Value &e : answer["requests"])
            out.push_back(e);
        return out;
    }
    // Turns each event into one word that shows its outcome: a login with ok true becomes login+,
    // with ok false login-, and an event without an ok field keeps its bare name.
    std::vector<std::string> securityEvents()
    {
        std::vector<std::string> out;
        for (const Json::Value &e : log("security"))
            out.push_back(e["event"].asString() +
                          (e.isMember("ok") ? (e["ok"].asBool() ? "+" : "-") : ""));
        return out;
    }
    void identity(const std::string &name)
    {
        m_bmc.command("security-identity",
                      args("{\"cert_file\":\"" + vrsrvtest::pki(name + ".pem") +
                           "\",\"key_file\":\"" + vrsrvtest::pki(name + ".key") + "\"}"));
    }

    // Members are built in the order declared, and m_seams is built from m_clock, so the clock has
    // to stay above it.
    vrsrvtest::TestClock m_clock{1, vrsrvtest::TestClock::RealHundredth};
    vrsrvtest::ScopedSeams m_seams{m_clock, bmctest::testConfig()};
    BmcControl m_bmc;
    std::unique_ptr<BLIF::Channel> holder;
};

} // namespace

TEST_F(SecureChannel, PasswordLoginEncryptedCommandsAndLogout)
{
    usePassword();
    open();
    ASSERT_EQ(create("a"), 0u);
    // More than one blob packet can carry, so the write and the read are each split in two; the
    // packet count below depends on this size.
    const std::vector<uint8_t> data(5000, 0x42);
    uint32_t result = 1;
    Oxa::BLOB::Write(result, holder.get(), "test", "a", data.data(), uint32_t(data.size()), nullptr,
                     nullptr);
    EXPECT_EQ(result, 0u);
    vrsrv::Array back;
    Oxa::BLOB::Read(result, holder.get(), "test", "a", back, nullptr, nullptr);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(std::vector<uint8_t>(back.data(), back.data() + back.count()), data);

    // The blob packets went encrypted: flag set, 48 bytes more than plain.
    size_t blobPackets = 0;
    // The log also holds the requests that set up the session, so only the blob command is
    // measured. Its packets have one fixed plain size, 4016 bytes, even for a create without data,
    // which makes 4064 once sealed.
    for (const Json::Value &r : log("request")) {
        if (r["command"].asUInt() != 0x011C)
            continue;
        ++blobPackets;
        EXPECT_EQ(r["flags"].asUInt() & 1, 1u);
        EXPECT_EQ(r["length"].asUInt(), 4016u + 48u);
    }
    EXPECT_EQ(blobPackets, 6u); // create, two writes, info, two reads

    uint8_t token[64];
    uint32_t tokenLength = sizeof token;
    ASSERT_EQ(BlifGetSessionKey(holder->hChannel, token, &tokenLength), BLIFERR_Success);
    EXPECT_EQ(tokenLength, 32u);
    tokenLength = 31;
    EXPECT_EQ(BlifGetSessionKey(holder->hChannel, token, &tokenLength), BLIFERR_BufferTooSmall);

    (void)holder->Close(); // clean-up; the test checks what came before
    holder.reset();
    // Read after the close, because closing is what logs out. The first three events and the last
    // are fixed; more may lie between them.
    const std::vector<std::string> events = securityEvents();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[0], "certificate+");
    EXPECT_EQ(events[1], "key-agreement+");
    EXPECT_EQ(events[2], "login+");
    EXPECT_EQ(events.back(), "logout+");
    EXPECT_EQ(log("security")[2]["user"].asString(), kUser);
}

TEST_F(SecureChannel, CertificateLogin)
{
    m_bmc.command("security-client",
                  args("{\"cert_file\":\"" + vrsrvtest::pki("rsa2048.pem") + "\"}"));
    const std::string cert = vrsrvtest::pki("rsa2048.pem"), key = vrsrvtest::pki("rsa2048.key");
    VRSRV_CREDENTIALS c = {};
    c.CredentialType = BLIF_CredentialType_Certificate;
    c.pszCertificateFile = cert.c_str();
    c.pszPrivateKeyFile = key.c_str();
    ASSERT_EQ(BlifUseCredentials(&c), BLIFERR_Success);
    open();
    EXPECT_EQ(create("c"), 0u);
    const std::vector<Json::Value> logins = log("security");
    bool certificateLogin = false;
    for (const Json::Value &e : logins)
        certificateLogin |=
            e["event"] == "login" && e["method"] == "certificate" && e["ok"].asBool();
    EXPECT_TRUE(certificateLogin);
}

TEST_F(SecureChannel, RefusedLoginsDenyAccess)
{
    const struct {
        const char *what;
        const char *password;
        int refusals;
    } cases[] = {{"wrong password", "nope", 0}, {"BMC refuses", kPassword, 1}};
    for (const auto &c : cases) {
        usePassword(c.password);
        // In the first case the count is 0, so the refusal comes from the wrong password alone; in
        // the second the password is right and the emulator turns one login down.
        m_bmc.command("security", args("{\"refuse_logins\":" + std::to_string(c.refusals) + "}"));
        open();
        EXPECT_EQ(create("r"), Oxa::BLOB::kTransportFailure) << c.what;
        EXPECT_EQ(holder->status, BLIFERR_AccessDenied) << c.what;
        (void)holder->Close(); // clean-up; the test checks what came before
        holder.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
    }
    usePassword();
    open();
    EXPECT_EQ(create("r"), 0u);
}

// Sealing adds 48 bytes and a packet may have at most 4096. A plain packet of 4048 bytes comes to
// exactly 4096 and goes out; 4049 would need 4097 and is turned down before sending. CommandFailed
// is the right answer for the first size, since it shows that the BMC's reply was decrypted and
// understood.
TEST_F(SecureChannel, EncryptedPacketSizeLimit)
{
    usePassword();
    open();
    // Gets the login out of the way, so that after the mark the log holds just the packet under
    // test.
    ASSERT_EQ(create("warm"), 0u);
    const struct {
        uint32_t plain;
        int32_t rc;
        int sentLength; // -1: nothing sent
    } cases[] = {{4048, BLIFERR_CommandFailed, 4096}, {4049, BLIFERR_InvalidSize, -1}};
    for (const auto &c : cases) {
        const uint64_t mark = m_bmc.requestMark();
        std::vector<uint8_t> request = bmctest::packet(uint16_t(c.plain), 0x2345, 0x0999);
        std::vector<uint8_t> reply(4096);
        // An unknown command: the BMC's channel-error reply comes back sealed.
        EXPECT_EQ(BlifPacketExchangeSpecifyTimeout(holder->hChannel, request.data(), reply.data(),
                                                   uint32_t(reply.size()), 1000),
                  c.rc)
            << c.plain;
        const std::vector<Json::Value> sent = log("request", mark);
        if (c.sentLength < 0) {
            EXPECT_TRUE(sent.empty()) << c.plain;
        } else {
            ASSERT_EQ(sent.size(), 1u) << c.plain;
            EXPECT_EQ(sent[0]["length"].asInt(), c.sentLength);
        }
    }
}

TEST_F(SecureChannel, CorruptedTagIsDeniedThenTheNextReplyDecrypts)
{
    usePassword();
    open();
    ASSERT_EQ(create("t0"), 0u);
    // Set after t0, so that the bad tag hits a blob reply and not one of the login's replies.
    m_bmc.command("security", args(R"({"corrupt_tags":1})"));
    const uint64_t mark = m_bmc.requestMark();
    EXPECT_EQ(create("t1"), Oxa::BLOB::kTransportFailure);
    EXPECT_EQ(holder->status, BLIFERR_AccessDenied);
    EXPECT_EQ(log("blob", mark).size(), 1u); // access denied is not retried
    // Sent on the same channel without a new open: one bad tag must not spoil the session for
    // later packets.
    EXPECT_EQ(create("t2"), 0u);
}

TEST_F(SecureChannel, StatusAndPingStayClear)
{
    usePassword();
    open();
    ASSERT_EQ(create("s"), 0u);
    const uint64_t mark = m_bmc.requestMark();
    QLIF::CMD::GetStatus status(holder.get());
    ASSERT_TRUE(status.Execute(holder.get(), 0));
    EXPECT_EQ(status.Generation(), 6);
    EXPECT_EQ(BlifPing(holder->hChannel), BLIFERR_Success);
    const std::vector<Json::Value> sent = log("request", mark);
    // Encryption adds 48 bytes, so requests of 8 and 16 bytes cannot have been sealed. The entries
    // follow the order of the calls, status first.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["length"].asUInt(), 8u);
    EXPECT_EQ(sent[0]["flags"].asUInt(), 0u);
    EXPECT_EQ(sent[1]["length"].asUInt(), 16u);
    EXPECT_EQ(create("s2"), 0u); // and the encrypted road goes on
}

TEST_F(SecureChannel, CnsaNeedsFirmware140OnGeneration5)
{
    const struct {
        int minor;
        uint32_t result;
        int32_t status;
    } cases[] = {{39, Oxa::BLOB::kTransportFailure, BLIFERR_AccessDenied}, {40, 0, 0}};
    for (const auto &c : cases) {
        // Comes before usePassword() because the reset also drops stored credentials. It lets the
        // library judge firmware 1.40 afresh, without what it learnt from the BMC at 1.39.
        vrsrv::ResetChannelSecurityState();
        usePassword();
        m_bmc.command("facts", args("{\"generation\":5,\"firmware_major\":1,\"firmware_minor\":" +
                                    std::to_string(c.minor) + ",\"security_state\":6}"));
        open();
        EXPECT_EQ(create("g5"), c.result) << c.minor;
        EXPECT_EQ(holder->status, c.status) << c.minor;
        (void)holder->Close(); // clean-up; the test checks what came before
        holder.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
    }
}

// No credentials are set and SetUp() has turned anonymous access off, yet the create succeeds:
// generation 4 has no logins. For the same reason there is no session token, and
// BlifGetSessionKey() reports NotSupported.
TEST_F(SecureChannel, OlderGenerationsRunInTheClear)
{
    m_bmc.command("facts", args(R"({"generation":4})"));
    open();
    EXPECT_EQ(create("clear"), 0u);
    EXPECT_TRUE(securityEvents().empty());
    for (const Json::Value &r : log("request"))
        EXPECT_EQ(r["flags"].asUInt(), 0u);
    uint8_t token[32];
    uint32_t length = sizeof token;
    EXPECT_EQ(BlifGetSessionKey(holder->hChannel, token, &length), BLIFERR_NotSupported);
}

TEST_F(SecureChannel, CaFilesStopAnInvalidBmcCertificate)
{
    const struct {
        const char *identity; // "" keeps the emulator's own self-signed one
        const char *caFile;   // written as /etc/bmc-ca.pem, "" for none
        uint32_t result;
    } cases[] = {
        {"", "", 0},                                  // no CA file: a warning only
        {"", "ca.pem", Oxa::BLOB::kTransportFailure}, // self-signed: refused
        {"ecp384", "ca.pem", 0},
        {"ecp384", "otherca.pem", Oxa::BLOB::kTransportFailure},
    };
    for (const auto &c : cases) {
        unlink("/etc/bmc-ca.pem");
        if (*c.caFile)
            vrsrvtest::writeFile("/etc/bmc-ca.pem", vrsrvtest::readFile(vrsrvtest::pki(c.caFile)));
        // The ecp384 identity passes with ca.pem and fails with otherca.pem, so the verdict
        // follows the issuer of the certificate and not the mere presence of a CA file.
        if (*c.identity)
            identity(c.identity);
        else
            m_bmc.command("security-identity", args(R"({"generate":true})"));
        usePassword();
        open();
        EXPECT_EQ(create("ca"), c.result) << c.identity << " / " << c.caFile;
        if (c.result != 0)
            EXPECT_EQ(holder->status, BLIFERR_AccessDenied);
        (void)holder->Close(); // clean-up; the test checks what came before
        holder.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
    }
}

TEST_F(SecureChannel, CertificateOnlyServesTrustedCertificateLoginsAlone)
{
    // The BMC gets the CA and not the client certificate itself, so the rsa2048 leaf is accepted
    // through its issuer, while the self-signed one has no issuer that the BMC knows.
    m_bmc.command("security-client-ca",
                  args("{\"cert_file\":\"" + vrsrvtest::pki("ca.pem") + "\"}"));
    m_bmc.command("security", args(R"({"certificate_only":true})"));
    const struct {
        const char *what;
        const char *certificate; // "" logs in with the password, nullptr not at all
        uint32_t result;
    } cases[] = {
        {"leaf of the trusted CA", "rsa2048", 0},
        {"self-signed", "self", Oxa::BLOB::kTransportFailure},
        {"password", "", Oxa::BLOB::kTransportFailure},
        {"no login", nullptr, Oxa::BLOB::kTransportFailure},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the last case, which sets no credentials, would log in with what an earlier
        // case had stored.
        vrsrv::ResetChannelSecurityState();
        const std::string cert =
            c.certificate ? vrsrvtest::pki(std::string(c.certificate) + ".pem") : std::string();
        const std::string key =
            c.certificate ? vrsrvtest::pki(std::string(c.certificate) + ".key") : std::string();
        // A nullptr matches neither branch, so that case opens the channel with no credentials
        // set; the empty string falls through to the password.
        if (c.certificate && *c.certificate) {
            VRSRV_CREDENTIALS credentials = {};
            credentials.CredentialType = BLIF_CredentialType_Certificate;
            credentials.pszCertificateFile = cert.c_str();
            credentials.pszPrivateKeyFile = key.c_str();
            ASSERT_EQ(BlifUseCredentials(&credentials), BLIFERR_Success);
        } else if (c.certificate) {
            usePassword();
        }
        const uint64_t mark = m_bmc.requestMark();
        open();
        EXPECT_EQ(create("cac"), c.result);
        if (c.result != 0)
            EXPECT_EQ(holder->status, BLIFERR_AccessDenied);
        // The blob command reached the store only for the certificate login.
        EXPECT_EQ(log("blob", mark).empty(), c.result != 0);
        (void)holder->Close(); // clean-up; the test checks what came before
        holder.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
    }
}
