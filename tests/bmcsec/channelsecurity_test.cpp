// The channel-security module: its switch and credentials, the code
// translation, and the hooks on a channel to the emulator in this process.
#include "channelfixture.h"
#include "vrsrv/channelsecurity.h"
#include "vrsrv/credentials.h"
#include "vrsrv/crypto.h"
#include "vrsrv/oxablob.h"
#include "vrsrv/publickeycontext.h"
#include "vrsrv/returncodes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

using namespace bmcsectest;

// Checks the library's channel-security layer: first the translation of error codes on its own,
// then the whole road over a channel to an emulator object in the same process. The tests change
// the emulator's facts, accounts and faults directly, open a channel, and compare the results of
// ping, blob and session-token calls with what the emulator logged. The library's security state
// outlives a channel, so a test that needs a new negotiation closes the channel, resets that
// state, sets credentials and opens again.
TEST(ChannelSecurityCodes, LibraryCodesAsChannelErrors)
{
    // Several codes share one error, such as 71 for both InvalidData and ConflictingOptions, so
    // the translation cannot be turned back. The bare code 1 in the last row ends up as 5, the
    // same as GeneralFailure.
    const struct {
        int32_t code, error;
    } cases[] = {
        {VRSRV_RC_Success, 0},
        {VRSRV_RC_Canceled, 84},
        {VRSRV_RC_InvalidData, 71},
        {VRSRV_RC_ConflictingOptions, 71},
        {VRSRV_RC_MissingParameter, 22},
        {VRSRV_RC_InvalidParameter, 22},
        {VRSRV_RC_AccessDenied, 13},
        {VRSRV_RC_NotSupported, 95},
        {VRSRV_RC_IOError, 5},
        {VRSRV_RC_GeneralFailure, 5},
        {1, 5},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TranslateErrorCode(c.code), c.error) << c.code;
}

class ChannelSecurityModule : public ChannelFixture
{
protected:
    // Changes the emulator alone. What the library has already learnt about the generation is a
    // separate state, which the caller has to reset.
    void setGeneration(int generation)
    {
        Json::Value facts;
        facts["generation"] = generation;
        std::string error;
        ASSERT_TRUE(bmc.facts().update(facts, error)) << error;
    }
    // Pings the emulator has received.
    size_t pings()
    {
        size_t n = 0;
        for (const Json::Value &e : logged("request"))
            if (e["command"].asInt() == 0x0FFF)
                ++n;
        return n;
    }
    uint32_t create(const char *name)
    {
        uint32_t result = 1;
        Oxa::BLOB::Create(result, holder.get(), "test", name, nullptr, nullptr);
        return result;
    }
};

TEST_F(ChannelSecurityModule, CredentialsNeededOnlyWhereLoginsExist)
{
    // The fixture's channel asked the BMC: generation 6.
    EXPECT_EQ(BlifIsSecuritySupported(), 1);
    EXPECT_EQ(BlifHasCredentials(), 0);
    VRSRV_CREDENTIALS c = {};
    c.CredentialType = BLIF_CredentialType_UserAndPassword;
    c.pszUserName = "u";
    c.pszPassword = "p";
    ASSERT_EQ(BlifUseCredentials(&c), BLIFERR_Success);
    EXPECT_EQ(BlifHasCredentials(), 1);
    EXPECT_EQ(BlifUseCredentials(nullptr), BLIFERR_InvalidParameter);
    // A record that fails the check also wipes the good one stored before it: the user "u" is gone
    // afterwards, not kept as a fallback.
    c.pszPassword = nullptr;
    EXPECT_EQ(BlifUseCredentials(&c), BLIFERR_InvalidParameter);
    EXPECT_EQ(BlifHasCredentials(), 0); // the failed record holds nothing

    BlifDisableSecurity();
    // No credentials are held at this point, so the 1 means that none are missing: with security
    // off, or on a generation without logins as below, nothing needs them.
    EXPECT_EQ(BlifHasCredentials(), 1);
    EXPECT_EQ(BlifIsSecuritySupported(), 0);
    BlifEnableSecurity();
    EXPECT_EQ(BlifIsSecuritySupported(), 1);

    vrsrv::ResetChannelSecurityState();
    setGeneration(4);
    EXPECT_EQ(BlifIsSecuritySupported(), 0);
    EXPECT_EQ(BlifHasCredentials(), 1);
}

TEST_F(ChannelSecurityModule, UnknownGenerationLeavesTheChannelUnprepared)
{
    (void)holder->Close(); // clean-up; the test checks what came before
    vrsrv::ResetChannelSecurityState();
    fault(R"({"type":"channel-error","command":2,"count":-1})");
    holder = std::make_unique<BLIF::Channel>(uint32_t(0));
    // Command 2 is the status request that tells the generation. When it fails the answer is -1,
    // distinct from 0, so that an unknown generation is not taken for one without security, and
    // the ping is refused instead of going out in the clear.
    EXPECT_EQ(BlifIsSecuritySupported(), -1);
    EXPECT_EQ(BlifPing(holder->hChannel), BLIFERR_BrokenPipe);
}

TEST_F(ChannelSecurityModule, SessionTokenOnlyAfterALogin)
{
    // No credentials: encrypted, but no session.
    ASSERT_EQ(create("a"), 0u);
    uint8_t token[64];
    uint32_t length = sizeof token;
    EXPECT_EQ(BlifGetSessionKey(holder->hChannel, token, &length), BLIFERR_NotSupported);

    reopen(true);
    ASSERT_EQ(create("b"), 0u);
    length = 31;
    EXPECT_EQ(BlifGetSessionKey(holder->hChannel, token, &length), BLIFERR_BufferTooSmall);
    // The length goes in as the room in the buffer and comes back as the size of the token, so it
    // is set again before each call.
    length = sizeof token;
    ASSERT_EQ(BlifGetSessionKey(holder->hChannel, token, &length), BLIFERR_Success);
    ASSERT_EQ(length, 32u);
    for (uint32_t i = 0; i < length; ++i)
        EXPECT_TRUE(isalnum(token[i])) << i; // usable as a header text
}

TEST_F(ChannelSecurityModule, SessionTokenCredentialsAreRefusedAtLogin)
{
    (void)holder->Close(); // clean-up; the test checks what came before
    VRSRV_CREDENTIALS c = {};
    c.CredentialType = BLIF_CredentialType_SessionToken;
    strcpy(c.szToken, "token");
    c.cbToken = 5;
    // Storing this kind of credentials succeeds; the refusal comes with the login, at the first
    // blob command.
    ASSERT_EQ(BlifUseCredentials(&c), BLIFERR_Success);
    holder = std::make_unique<BLIF::Channel>(uint32_t(0));
    EXPECT_EQ(create("t"), Oxa::BLOB::kTransportFailure);
    EXPECT_EQ(holder->status, BLIFERR_AccessDenied);
}

TEST_F(ChannelSecurityModule, ClosingLogsOut)
{
    reopen(true);
    ASSERT_EQ(create("c"), 0u);
    (void)holder->Close(); // clean-up; the test checks what came before
    std::vector<std::string> events;
    for (const Json::Value &e : logged("security"))
        events.push_back(e["event"].asString());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "logout");
    EXPECT_TRUE(logged("security").back()["ok"].asBool());
}

// Every security reply cut short of the fields read is refused: a cut
// status never reads as a generation without security, a cut login never
// counts as a session. The cuts are whole packets (PktLen says so), made
// before the BMC seals them.
TEST_F(ChannelSecurityModule, ShortRepliesAreRefusedAtEveryFieldBoundary)
{
    std::string error;
    // Lets the BMC accept the rsa2048 certificate, which the row with certificate login presents.
    ASSERT_TRUE(bmc.modules().security().addClientCa(pem("ca.pem"), error)) << error;
    vrsrv::crypto::PublicKeyContext key;
    const std::string cert = pem("rsa2048.pem"), privateKey = pem("rsa2048.key");
    ASSERT_EQ(key.ImportCertificate(cert.data(), cert.size(), vrsrv::crypto::kEncodingDetect), 0);
    ASSERT_EQ(key.ImportPrivateKey(privateKey.data(), privateKey.size(), nullptr,
                                   vrsrv::crypto::kEncodingDetect),
              0);
    const struct {
        int command;
        bool certificate;      // log in by certificate rather than by password
        std::vector<int> cuts; // each refused
        int whole;             // the full reply, accepted
    } cases[] = {
        {0x0002, false, {8, 12, 16, 17, 18, 22, 68, 69, 71, 72}, 100},
        {0x0141, false, {8, 12, 16, 24, 27}, 28},
        {0x0078, false, {8, 12, 24, 40, 55}, 56},
        {0x014A, true, {8, 11, 12, 24, 43}, 44},
    };
    for (const auto &c : cases) {
        std::vector<int> lengths = c.cuts;
        // The full length runs through the same fault as the cuts. It proves that a refusal comes
        // from the missing bytes and not from the fault being in place.
        lengths.push_back(c.whole);
        for (int cut : lengths) {
            const bool whole = cut == c.whole;
            SCOPED_TRACE(testing::Message() << "command " << c.command << " cut at " << cut);
            reopen(true);
            (void)holder->Close(); // clean-up; the test checks what came before
            // The reopen() call is there for the account and generation 6. The channel it opened
            // has already negotiated with whole replies, so it is closed and forgotten to make the
            // next one read the cut reply.
            vrsrv::ResetChannelSecurityState();
            VRSRV_CREDENTIALS cred = {};
            if (c.certificate) {
                cred.CredentialType = BLIF_CredentialType_PublicKey;
                cred.pPublicKey = &key;
            } else {
                cred.CredentialType = BLIF_CredentialType_UserAndPassword;
                cred.pszUserName = "agent";
                cred.pszPassword = "agent-pw";
            }
            ASSERT_EQ(BlifUseCredentials(&cred), BLIFERR_Success);
            bmc.faults().clear();
            fault(R"({"type":"short","command":)" + std::to_string(c.command) + R"(,"length":)" +
                  std::to_string(cut) + R"(,"count":-1})");
            const size_t pingsBefore = pings();
            holder = std::make_unique<BLIF::Channel>(uint32_t(0));
            uint8_t token[32];
            uint32_t length = sizeof token;
            if (whole) {
                EXPECT_EQ(BlifPing(holder->hChannel), BLIFERR_Success);
                EXPECT_EQ(create("whole"), 0u);
                EXPECT_EQ(BlifGetSessionKey(holder->hChannel, token, &length), BLIFERR_Success);
                // The emulator's store lasts through the loop, so the blob is removed before the
                // next row creates the same name.
                uint32_t deleted = 1;
                Oxa::BLOB::Delete(deleted, holder.get(), "test", "whole", nullptr);
            } else {
                EXPECT_NE(BlifPing(holder->hChannel), BLIFERR_Success);
                // A failed ping alone could also mean that the BMC refused it; the unchanged count
                // shows that the library held it back.
                EXPECT_EQ(pings(), pingsBefore) << "a ping went out";
                EXPECT_NE(create("cut"), 0u);
                EXPECT_NE(BlifGetSessionKey(holder->hChannel, token, &length), BLIFERR_Success);
            }
            // The next round starts with reopen(), which asserts a working channel and would fail
            // under a fault still in place.
            bmc.faults().clear();
        }
    }
}
