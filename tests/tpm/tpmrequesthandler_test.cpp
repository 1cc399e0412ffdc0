// The request handler against a store of our own: what it puts into the
// forms, what it hands back, and how it contains a store that throws.
#include "testsupport.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/tpmrequesthandler.h"
#include "vrsrv/tpmutility.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace Oxa::VNIC;

namespace {

// Answers every operation with `status` (and `found`/`token`/`ids`), or
// throws when asked to; remembers what it was given.
class ScriptedStore : public TPMUtility
{
public:
    // Like the other operations, it records its input before finish, so the seen fields are filled
    // even when the store throws.
    void SaveAppToken(SaveAppTokenRespForm &form) override
    {
        seenId = std::string(form.hostAppId.data(), form.hostAppId.length());
        seenSalt = form.salt;
        seenToken = form.token;
        finish(form);
    }
    void RetrieveAppToken(RetrieveAppTokenRespForm &form) override
    {
        seenId = std::string(form.hostAppId.data(), form.hostAppId.length());
        seenSalt = form.salt;
        // The token goes into the form whatever the status and found flag say, so keeping it back
        // is left entirely to the handler.
        form.found = found;
        form.token = token;
        finish(form);
    }
    void RemoveAppToken(RemoveAppTokenRespForm &form) override
    {
        seenId = std::string(form.hostAppId.data(), form.hostAppId.length());
        finish(form);
    }
    void GetAppIdsInBlob(TPMResponseForm &form, std::vector<vrsrv::String> &out) override
    {
        seenId = std::string(form.hostAppId.data(), form.hostAppId.length());
        // The ids are appended before finish sets the status or throws, so a failing call leaves a
        // partly filled list for the handler to deal with.
        for (const auto &id : ids)
            out.push_back(vrsrv::String(id.c_str()));
        finish(form);
    }

    // The defaults describe a successful call, and a test changes only what it needs.
    int32_t status = 0;
    bool found = true;
    Bytes token;
    std::vector<std::string> ids;
    bool throwStandard = false;

    std::string seenId;
    Bytes seenSalt;
    Bytes seenToken;

private:
    // Runs last in each operation. When it throws, the form keeps its filled fields and its status
    // is not set here.
    void finish(TPMResponseForm &form)
    {
        if (throwStandard)
            throw std::runtime_error("store broke");
        form.status = status;
    }
};

// Takes the length from the string, so zero bytes in salts and tokens survive.
vrsrv::String bytesString(const std::string &s)
{
    vrsrv::String out;
    out.copyFrom(s.data(), uint32_t(s.size()));
    return out;
}

const std::string kId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

} // namespace

TEST(TPMRequestHandler, FormsCarryTheBytesAsGiven)
{
    ScriptedStore store;
    // The explicit lengths 5 and 6 keep the bytes after the embedded zero; built from the literal
    // alone, the salt would be just "s".
    const std::string salt("s\0lt\xff", 5);
    const std::string token("tok\0en", 6);
    EXPECT_EQ(TPMRequestHandler::SaveAppToken(&store, bytesString(kId), bytesString(token),
                                              bytesString(salt)),
              0);
    EXPECT_EQ(store.seenId, kId);
    EXPECT_EQ(store.seenSalt, Bytes(salt.begin(), salt.end()));
    EXPECT_EQ(store.seenToken, Bytes(token.begin(), token.end()));

    // A status set by the store must come back from the handler unchanged, for saving as well as
    // for removing.
    store.status = VRSRV_RC_NoFreeSlotInBlob;
    EXPECT_EQ(TPMRequestHandler::SaveAppToken(&store, bytesString(kId), bytesString(token),
                                              bytesString(salt)),
              VRSRV_RC_NoFreeSlotInBlob);
    store.status = VRSRV_RC_TpmNvWriteFailed;
    EXPECT_EQ(TPMRequestHandler::RemoveAppToken(&store, bytesString(kId)),
              VRSRV_RC_TpmNvWriteFailed);
}

TEST(TPMRequestHandler, RetrieveHandsOutTheTokenOnlyWhenFound)
{
    const std::string secret = "0123456789abcdef0123456789ABCDEF";
    // The token may leave only when the status is 0 and found is true. The third row sets found
    // beside a failure status, so testing the flag alone would not pass.
    const struct {
        int32_t status;
        bool found;
        bool expectToken;
    } cases[] = {
        {0, true, true},
        {0, false, false},
        {VRSRV_RC_AppIdNotFoundInBlob, true, false},
        {VRSRV_RC_EncryptDecryptFailed, false, false},
    };
    for (const auto &c : cases) {
        ScriptedStore store;
        store.status = c.status;
        store.found = c.found;
        store.token = Bytes(secret.begin(), secret.end());
        // Old text in the output must be gone in the refused cases too, or a caller could take it
        // for a token.
        vrsrv::String out("stale text from before");
        EXPECT_EQ(
            TPMRequestHandler::RetrieveAppToken(&store, bytesString(kId), bytesString("salt"), out),
            c.status);
        EXPECT_EQ(std::string(out.data(), out.length()), c.expectToken ? secret : "")
            << c.status << " " << c.found;
        EXPECT_EQ(store.seenSalt, Bytes({'s', 'a', 'l', 't'}));
    }
}

TEST(TPMRequestHandler, ListAppendsAndIsEmptiedOnFailure)
{
    ScriptedStore store;
    store.ids = {"A", "B"};
    std::vector<vrsrv::String> ids;
    ids.push_back(vrsrv::String("before"));
    EXPECT_EQ(TPMRequestHandler::GetAppIdsInBlob(&store, bytesString(kId), ids), 0);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_TRUE(ids[0].equals("before"));
    EXPECT_TRUE(ids[2].equals("B"));

    // The list still holds three entries from the successful call and the store adds two more
    // before it fails. All five must go, including the one that was there before the handler was
    // first called.
    store.status = VRSRV_RC_TpmGetCapabilityFailed;
    EXPECT_EQ(TPMRequestHandler::GetAppIdsInBlob(&store, bytesString(kId), ids),
              VRSRV_RC_TpmGetCapabilityFailed);
    EXPECT_TRUE(ids.empty());
}

TEST(TPMRequestHandler, ExceptionOfTheStoreGivesMinus35)
{
    vrsrvtest::DebugLogCapture log;
    ScriptedStore store;
    store.throwStandard = true;
    // The form already holds this token when the store throws, yet the output must end up empty:
    // neither the 32 bytes nor the old text may remain.
    store.token = Bytes(32, 'k');
    vrsrv::String token("old");
    std::vector<vrsrv::String> ids{vrsrv::String("old")};
    EXPECT_EQ(TPMRequestHandler::SaveAppToken(&store, bytesString(kId), bytesString("t"),
                                              bytesString("s")),
              VRSRV_RC_Exception);
    EXPECT_EQ(
        TPMRequestHandler::RetrieveAppToken(&store, bytesString(kId), bytesString("s"), token),
        VRSRV_RC_Exception);
    EXPECT_TRUE(token.isEmpty());
    EXPECT_EQ(TPMRequestHandler::GetAppIdsInBlob(&store, bytesString(kId), ids),
              VRSRV_RC_Exception);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(TPMRequestHandler::RemoveAppToken(&store, bytesString(kId)), VRSRV_RC_Exception);
    // A null store gives the same code as a throwing one, so callers have a single result to
    // handle.
    EXPECT_EQ(TPMRequestHandler::RemoveAppToken(nullptr, bytesString(kId)), VRSRV_RC_Exception);
    const std::string text = log.text();
    // Each operation logs under its own name, with the id shortened to its last four characters
    // and the text of the exception after the generic prefix.
    for (const char *method :
         {"SaveAppToken", "RetrieveAppToken", "GetAppIdsInBlob", "RemoveAppToken"})
        EXPECT_NE(
            text.find(std::string("TPMLOG TPMRequestHandler::") + method +
                      " : hostAppId:\"XX3301\", ErrorMessage:\"Generic Exception store broke\""),
            std::string::npos)
            << method;
}

TEST(TPMRequestHandler, CreateTPMUtilityGivesAFreshDisconnectedStore)
{
    // Both objects are alive at the same time, so different addresses prove that no shared
    // instance is handed out. Creating a store doesn't connect it.
    auto a = CreateTPMUtility();
    auto b = CreateTPMUtility();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_FALSE(a->IsConnected());
}
