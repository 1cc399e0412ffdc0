// The application accounts against the emulator's HTTPS road and the
// sandbox's swtpm (sim/sandbox --bmc-https --swtpm): the virtual NIC is
// found through the environment the sandbox sets, tokens live in the real
// TPM store, and the emulator's control socket scripts the BMC's answers.
#include "bmccontrol.h"
#include "testsupport.h"
#include "tpmtestsupport.h"
#include "vnictestsupport.h"

#include "vrsrv/config.h"
#include "vrsrv/redfishclient.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/tpmrequesthandler.h"
#include "vrsrv/tpmutility.h"
#include "vrsrv/vnic.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace VNIC = Oxa::VNIC;
using vnictest::s;

namespace {

// The comparison of app ids in ExistsInOxaByTheLastFourCharacters turns on the tail of this value,
// bb4e, so that test's table must change together with it. The invalid id in GenerateRefusals is
// this one cut by its last character, 35 characters instead of 36.
const char kAppId[] = "c30e8b3b-ff6f-4aa2-98df-2ac09f86bb4e";
const char kAppName[] = "kiv";
const char kSalt[] = "Q9mJDRd34cIqyX2scJUHTMxrObTW9Etb-an-application-secret";
const char kUser[] = "admin";
// The quote and the backslash both need escaping in a JSON string, so a login that built its body
// without escaping would be refused in each test that uses this password.
const char kPassword[] = "pass\"word\\with quotes";
// The trailing slash matters: the tests append an account id, a query or a wildcard directly to
// this path.
const char kAccounts[] = "/redfish/v1/AccountService/Oem/Vrn/AppAccounts/";

vrsrv::String str(const char *text)
{
    return vrsrv::String(text);
}

// Each test gets a new fixture, but the TPM and the emulator live outside the process and keep
// their state, so SetUp clears both. Tests therefore can't run in parallel against the same
// sandbox. The helpers look at the two sides separately: accounts(), accountToken() and
// accountId() ask the emulator, storedToken() and inTpm() ask the TPM.
class VnicAccountsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so without the sandbox a test
        // stops here and doesn't go on to touch a TPM or send requests.
        ASSERT_TRUE(bmctest::BmcControl::available());
        ASSERT_NE(std::getenv("VRN_VNIC_SERVICE_IP"), nullptr);
        tpmtest::resetTpm();
        // Changes made through config.config() are followed by apply() throughout these tests; the
        // pins go to a directory of this test's own, so no pin of an earlier test is met.
        config.config().tlsPinDirectory = pins.path() + "/";
        config.apply();
        control.reset();
        control.command("https-reset");
        // The password logins need this user on the emulator. Tests that send https-reset again
        // enter it again straight after, for the same reason.
        Json::Value user;
        user["user"] = kUser;
        user["password"] = kPassword;
        control.command("https-user", user);
        config.setVnicLocator(nullptr);
    }

    // Returning by value is needed: the subscript gives a reference into the temporary reply,
    // which is gone when the function returns. A reply without the member gives a null value,
    // which loops zero times and counts as empty.
    Json::Value accounts() { return control.command("https-app-accounts")["accounts"]; }
    Json::Value requests() { return control.command("https-requests")["requests"]; }
    // Takes the first account in list order with this exact id. The empty string means no such
    // account, but an account entered with an empty token gives the same result.
    std::string accountToken(const std::string &hostAppId)
    {
        for (const Json::Value &a : accounts())
            if (a["hostAppId"].asString() == hostAppId)
                return a["token"].asString();
        return "";
    }
    std::string accountId(const std::string &hostAppId)
    {
        for (const Json::Value &a : accounts())
            if (a["hostAppId"].asString() == hostAppId)
                return a["id"].asString();
        return "";
    }
    // Puts an account on the emulator through the control socket, so the TPM store stays
    // untouched. That is how the tests make an account only the BMC holds, or an inactive one.
    std::string addAccount(const std::string &hostAppId, const std::string &name,
                           const std::string &token = "", bool active = true)
    {
        Json::Value a;
        a["hostAppId"] = hostAppId;
        a["hostAppName"] = name;
        a["token"] = token;
        a["active"] = active;
        return control.command("https-app-account", a)["id"].asString();
    }
    // Scripts an answer for one method and path. The emulator sends it in place of doing the work,
    // so a scripted DELETE with status 200 still leaves the account there. The answer is used up
    // by the request it meets: tests go on to a successful call without any reset.
    void fail(const std::string &method, const std::string &path, int status,
              const std::string &body, const std::string &contentType = "application/json")
    {
        Json::Value f;
        f["method"] = method;
        f["path"] = path;
        f["status"] = status;
        f["body"] = body;
        f["contentType"] = contentType;
        control.command("https-fail", f);
    }
    // Reads with kSalt, the salt generate() saves with, and through a store created on each call,
    // so it follows the TPM connection configured at that moment.
    std::string storedToken(const char *hostAppId = kAppId)
    {
        auto store = VNIC::CreateTPMUtility();
        vrsrv::String token;
        (void)VNIC::TPMRequestHandler::RetrieveAppToken(store.get(), str(hostAppId), str(kSalt),
                                                        token); // an empty token tells the test
        return s(token);
    }
    // Looks for the slot only, without a salt, so it tells a missing token from one that can't be
    // read. The lookup itself must succeed; a failed one is reported here and not taken for
    // absence.
    bool inTpm(const char *hostAppId = kAppId)
    {
        bool exists = false;
        EXPECT_EQ(VNIC::AppIdExistsInTPM(str(hostAppId), exists), 0);
        return exists;
    }
    int32_t generate()
    {
        return VNIC::GenerateAndSaveAppToken(str(kAppId), str(kAppName), str(kSalt), str(kUser),
                                             str(kPassword));
    }
    // Logs in with the app id, name and salt; the token isn't passed, as it comes from the TPM. A
    // successful login replaces the token on both sides, so a token read before this call is out
    // of date after it.
    int32_t appLogin()
    {
        redfish::Client client("vnic:");
        return client.Login(str(kAppId), str(kAppName), str(kSalt));
    }
    // Login as the user, for the calls that must reach the BMC even when the app's own token is
    // missing or no longer accepted.
    VNIC::AppLoginInfo passwordLogin()
    {
        VNIC::AppLoginInfo login;
        login.userName = kUser;
        login.password = kPassword;
        return login;
    }
    // Carries the salt and the flag but no token: the stored one is used. User name and password
    // stay unset.
    VNIC::AppLoginInfo tokenLogin()
    {
        VNIC::AppLoginInfo login;
        login.salt = kSalt;
        login.useAppToken = true;
        return login;
    }

    // Members are destroyed in reverse order, so the configuration that points at this directory
    // goes before the directory does.
    vrsrvtest::TempDir pins;
    vrsrvtest::ScopedSeams config{tpmtest::testConfig()};
    bmctest::BmcControl control;
    vrsrvtest::DebugLogCapture log;
};

TEST_F(VnicAccountsTest, VnicRoadEndToEnd)
{
    // The constructor already finds the virtual NIC and reports through lastResult, so it has to
    // be checked before the login is tried.
    redfish::Client client("vnic:");
    ASSERT_EQ(client.lastResult, 0);
    EXPECT_TRUE(client.vnicSession);
    ASSERT_EQ(client.Login(kUser, kPassword), 0);
    vrsrv::HttpResponse response;
    ASSERT_EQ(client.Transaction("GET", "/redfish/v1/", nullptr, nullptr, 0, response), 0);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_NE(s(response.body).find("RootService"), std::string::npos);
    // Shows which source gave the address: the environment, not a default or a locator.
    EXPECT_NE(log.text().find("Using EnvVariable"), std::string::npos);
}

// The unused default address comes first: three refused probes with two
// pauses (through the platform seam), then the environment answers.
TEST_F(VnicAccountsTest, DefaultAddressProbedBeforeTheEnvironment)
{
    // A clock that records the pauses instead of waiting for them, so the retry time can be
    // compared exactly.
    vrsrvtest::TestClock platform;
    config.setClock(&platform);
    // Relies on nothing listening on port 443 of the loopback address; a listener there could
    // answer the probes meant to be refused.
    config.config().vnicDefaultAddress = "127.0.0.1";
    config.apply();
    EXPECT_EQ(VNIC::ReadyToUse(), 0);
    // Three probes have two gaps between them: no pause follows the last refusal, and the
    // environment's address answers without one. With a pause of 1000 ms the sum would be 2000.
    EXPECT_EQ(platform.slept(), 2u * vrsrv::GetConfig().vnicProbeRetryPauseMs);
    EXPECT_NE(log.text().find("VNIC::VerifyConnectivity() 127.0.0.1:443"), std::string::npos);
    // The port must be that of the address that answered, not the 443 tried first.
    EXPECT_EQ(VNIC::GetServicePort(), std::atoi(std::getenv("VRN_VNIC_SERVICE_PORT")));
    // The clock is a local of this test and the fixture's configuration outlives it, so the
    // pointer has to be taken out before the function ends. The checks above are EXPECTs, so a
    // failed one doesn't skip this line.
    config.setClock(nullptr);
}

TEST_F(VnicAccountsTest, GenerateSavesTheTokenAndItsLoginWorks)
{
    EXPECT_FALSE(inTpm());
    ASSERT_EQ(generate(), 0);
    EXPECT_TRUE(inTpm());
    const std::string issued = accountToken(kAppId);
    ASSERT_EQ(issued.size(), 32u);
    EXPECT_EQ(storedToken(), issued);
    // The account list was read whole.
    bool expanded = false;
    // Collected only for the failure message, so a missing expanded GET shows what was requested
    // instead.
    std::string targets;
    for (const Json::Value &r : requests()) {
        targets += r["method"].asString() + " " + r["target"].asString() + "\n";
        if (r["method"].asString() == "GET" &&
            r["target"].asString() == std::string(kAccounts) + "?$expand=.")
            expanded = true;
    }
    EXPECT_TRUE(expanded) << targets;

    ASSERT_EQ(appLogin(), 0);
    // The login derives a new token and saves it. Comparing with the BMC's copy as well matters,
    // since a new token on one side alone would lock the host out at the next login.
    EXPECT_NE(storedToken(), issued);
    EXPECT_EQ(storedToken(), accountToken(kAppId));

    // Starts as the opposite of the expected result, so the call must set it.
    bool registered = false;
    EXPECT_EQ(VNIC::IsHostAppRegisteredWithTPMAndOxa(str(kAppId), str(kAppName), passwordLogin(),
                                                     registered),
              0);
    EXPECT_TRUE(registered);
    // With both sides holding the id the code is AppIdAlreadyRegistered; GenerateRefusals covers
    // the two codes for an id held by one side only.
    EXPECT_EQ(generate(), VRSRV_RC_AppIdAlreadyRegistered);

    // Neither the token nor the password reaches the log.
    const std::string text = log.text();
    EXPECT_EQ(text.find(issued), std::string::npos);
    EXPECT_EQ(text.find(storedToken()), std::string::npos);
    // Searches for the password as a JSON body carries it, with a backslash before the quote,
    // which is the form a logged request would show.
    EXPECT_EQ(text.find("pass\\\"word"), std::string::npos);
    EXPECT_EQ(text.find(kSalt), std::string::npos);
}

TEST_F(VnicAccountsTest, GenerateRefusals)
{
    // Only in the TPM store.
    {
        // The inner block closes this store before generate() runs. The token is a made-up one of
        // 32 characters, which the BMC has never issued.
        auto store = VNIC::CreateTPMUtility();
        ASSERT_EQ(VNIC::TPMRequestHandler::SaveAppToken(store.get(), str(kAppId),
                                                        str("00112233445566778899aabbccddeeff"),
                                                        str(kSalt)),
                  0);
    }
    EXPECT_EQ(generate(), VRSRV_RC_AppIdPresentInTpm);
    // Only the TPM side is cleared, as the BMC has no account at this point. Without this the next
    // case would see the id on both sides.
    ASSERT_EQ(VNIC::RemoveAppTokenTPM(str(kAppId)), 0);
    EXPECT_FALSE(inTpm());

    // Only on the BMC.
    addAccount(kAppId, kAppName);
    EXPECT_EQ(generate(), VRSRV_RC_AppIdPresentInOxa);
    EXPECT_FALSE(inTpm());
    // Drops the account added above, so the next case starts with neither side holding the id.
    control.command("https-reset");
    Json::Value user;
    user["user"] = kUser;
    user["password"] = kPassword;
    control.command("https-user", user);

    // The BMC's answer has no token: nothing saved.
    fail("POST", kAccounts, 201, "{\"Id\":\"7\"}");
    EXPECT_EQ(generate(), VRSRV_RC_NotFound);
    EXPECT_FALSE(inTpm());

    // A wrong password: the login's code, nothing saved.
    EXPECT_EQ(VNIC::GenerateAndSaveAppToken(str(kAppId), str(kAppName), str(kSalt), str(kUser),
                                            str("wrong")),
              VRSRV_RC_AccessDenied);
    EXPECT_FALSE(inTpm());

    // Each row spoils a single argument: an id one character short, then an empty name, salt, user
    // and password in turn. Both calls must refuse it as an invalid parameter.
    const struct {
        const char *id, *name, *salt, *user, *password;
    } invalid[] = {
        {"c30e8b3b-ff6f-4aa2-98df-2ac09f86bb4", kAppName, kSalt, kUser, kPassword},
        {kAppId, "", kSalt, kUser, kPassword},
        {kAppId, kAppName, "", kUser, kPassword},
        {kAppId, kAppName, kSalt, "", kPassword},
        {kAppId, kAppName, kSalt, kUser, ""},
    };
    for (const auto &c : invalid) {
        EXPECT_EQ(VNIC::GenerateAndSaveAppToken(str(c.id), str(c.name), str(c.salt), str(c.user),
                                                str(c.password)),
                  VRSRV_RC_InvalidParameter);
        EXPECT_EQ(VNIC::ReactivateAppToken(str(c.id), str(c.name), str(c.salt), str(c.user),
                                           str(c.password)),
                  VRSRV_RC_InvalidParameter);
    }
    // Covers the whole run since the reset: neither the scripted 201, the wrong password nor the
    // invalid arguments left an account behind.
    EXPECT_TRUE(accounts().empty());
}

TEST_F(VnicAccountsTest, ExistsInOxaByTheLastFourCharacters)
{
    // The last four characters decide, with case taken into account: an id that shares only bb4e
    // matches, even bb4e alone, while bb4f and BB4E don't. The listed name differs from kAppName
    // in each row, so the name plays no part.
    const struct {
        const char *listed;
        bool exists;
    } cases[] = {
        {kAppId, true},
        {"00000000-0000-0000-0000-00000000bb4e", true},
        {"bb4e", true},
        {"c30e8b3b-ff6f-4aa2-98df-2ac09f86bb4f", false},
        {"c30e8b3b-ff6f-4aa2-98df-2ac09f86BB4E", false},
    };
    for (const auto &c : cases) {
        // No slot yet, so the store must define one.
        tpmtest::resetTpm();
        control.command("https-reset");
        Json::Value user;
        user["user"] = kUser;
        user["password"] = kPassword;
        control.command("https-user", user);
        // An account ending in 5555 is entered first, so a match must come from looking beyond a
        // single entry.
        addAccount("11111111-2222-3333-4444-555555555555", "other");
        addAccount(c.listed, "some name");
        // Set to the opposite of the expected value, so a call that returned 0 without writing the
        // result would be caught.
        bool exists = !c.exists;
        EXPECT_EQ(VNIC::AppIdExistsInOXA(str(kAppId), str(kAppName), passwordLogin(), exists), 0)
            << c.listed;
        EXPECT_EQ(exists, c.exists) << c.listed;
    }
    // A list that is not one.
    fail("GET", kAccounts, 200, "{\"Members\":{}}");
    // Starts as true to show that a failed call sets it to false. Here the JSON is sound but
    // Members is an object and not an array, hence InvalidData; a body that isn't JSON at all
    // gives InvalidDataFormat.
    bool exists = true;
    EXPECT_EQ(VNIC::AppIdExistsInOXA(str(kAppId), str(kAppName), passwordLogin(), exists),
              VRSRV_RC_InvalidData);
    EXPECT_FALSE(exists);
    fail("GET", kAccounts, 200, "not json");
    EXPECT_EQ(VNIC::AppIdExistsInOXA(str(kAppId), str(kAppName), passwordLogin(), exists),
              VRSRV_RC_InvalidDataFormat);
    // Nested 100,000 deep (200 KB): refused as no JSON, nothing crashes.
    fail("GET", kAccounts, 200,
         "{\"Members\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
    EXPECT_EQ(VNIC::AppIdExistsInOXA(str(kAppId), str(kAppName), passwordLogin(), exists),
              VRSRV_RC_InvalidDataFormat);
    // The body is a valid empty list, so the content type alone causes the refusal.
    fail("GET", kAccounts, 200, "{\"Members\":[]}", "text/html");
    EXPECT_EQ(VNIC::AppIdExistsInOXA(str(kAppId), str(kAppName), passwordLogin(), exists),
              VRSRV_RC_InvalidDataFormat);
}

TEST_F(VnicAccountsTest, ReactivateAnInactiveAccount)
{
    ASSERT_EQ(generate(), 0);
    // The control socket enters the account as inactive, which the TPM knows nothing of: its token
    // stays, yet the login is refused with a code of its own.
    addAccount(kAppId, kAppName, "", false);
    EXPECT_EQ(appLogin(), VRSRV_RC_InactiveAppAccount);
    const std::string before = storedToken();

    ASSERT_EQ(VNIC::ReactivateAppToken(str(kAppId), str(kAppName), str(kSalt), str(kUser),
                                       str(kPassword)),
              0);
    const std::string recreated = accountToken(kAppId);
    // A new token must come from the BMC and replace the old one in the TPM; the login after it
    // proves that both sides hold the same one.
    EXPECT_NE(recreated, before);
    EXPECT_EQ(storedToken(), recreated);
    EXPECT_EQ(appLogin(), 0);
    // Only the masked token is logged.
    const std::string text = log.text();
    // The log keeps only the end of the token: of 32 characters, substr(28) leaves the last four,
    // and the first 28 appear as asterisks.
    EXPECT_NE(
        text.find(
            "Successfully received reactivated AppToken from Oxa ****************************" +
            recreated.substr(28)),
        std::string::npos);
    EXPECT_EQ(text.find(recreated), std::string::npos);
}

TEST_F(VnicAccountsTest, ReactivateAnswers)
{
    ASSERT_EQ(generate(), 0);
    const std::string saved = storedToken();
    // The path contains the account's id as the emulator assigned it, so it can be built only
    // after generate().
    const std::string action =
        std::string(kAccounts) + accountId(kAppId) + "/Actions/VrnOxaAppAccount.RecreateAccount/";
    const std::string first = "0123456789abcdef0123456789abcdef";
    const std::string later = "fedcba9876543210fedcba9876543210";
    // The token is looked for among the MessageArgs of the extended info: a string of exactly 32
    // characters. The short string, the number 5 and first with a 0 added, 33 characters, all fail
    // that. With two candidates the later wins, and an entry without MessageArgs between them is
    // passed over. The successful row must stay last, since it changes the stored token the others
    // expect to find unchanged.
    const struct {
        const char *name;
        std::string body;
        int32_t rc;
        std::string stored;
    } cases[] = {
        {"no error member", "{\"x\":1}", VRSRV_RC_InvalidData, saved},
        {"error not an object", "{\"error\":[]}", VRSRV_RC_InvalidData, saved},
        {"no extended info", "{\"error\":{\"code\":\"x\"}}", VRSRV_RC_InvalidData, saved},
        {"no 32-character argument",
         "{\"error\":{\"@Message.ExtendedInfo\":[{\"MessageArgs\":[\"short\", 5, \"" + first +
             "0\"]}]}}",
         VRSRV_RC_NotFound, saved},
        {"null body", "null", VRSRV_RC_InvalidDataFormat, saved},
        {"nested 100,000 deep",
         "{\"error\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
         VRSRV_RC_InvalidDataFormat, saved},
        {"two tokens: the later one",
         "{\"error\":{\"@Message.ExtendedInfo\":[{\"MessageArgs\":[\"" + first +
             "\"]},{\"MessageId\":\"x\"},"
             "{\"MessageArgs\":[\"" +
             later + "\"]}]}}",
         0, later},
    };
    for (const auto &c : cases) {
        fail("POST", action, 200, c.body);
        EXPECT_EQ(VNIC::ReactivateAppToken(str(kAppId), str(kAppName), str(kSalt), str(kUser),
                                           str(kPassword)),
                  c.rc)
            << c.name;
        EXPECT_EQ(storedToken(), c.stored) << c.name;
    }
    // No account to re-create.
    EXPECT_EQ(VNIC::ReactivateAppToken(str(kAppId), str("another name"), str(kSalt), str(kUser),
                                       str(kPassword)),
              VRSRV_RC_AppIdPresentInOxa);
}

TEST_F(VnicAccountsTest, RemoveClearsBothSides)
{
    ASSERT_EQ(generate(), 0);
    // A second account shows that the removal picks its own: one of the two must be left.
    addAccount("99999999-2222-3333-4444-555555555555", "other");
    ASSERT_EQ(VNIC::RemoveAppToken(str(kAppId), str(kAppName), str(kSalt)), 0);
    EXPECT_EQ(accountId(kAppId), "");
    EXPECT_EQ(accounts().size(), 1u);
    EXPECT_FALSE(inTpm());
    // The BMC account was removed through a login with its own token.
    bool tokenLoginSeen = false;
    for (const Json::Value &r : requests())
        if (r["method"].asString() == "POST" &&
            r["body"].asString().find("\"ComputedAT\":true") != std::string::npos)
            tokenLoginSeen = true;
    EXPECT_TRUE(tokenLoginSeen);
}

// The token is the only way this host reaches its account: it stays while
// the BMC may still hold the account, and goes once the BMC refuses it.
TEST_F(VnicAccountsTest, RemoveKeepsTheTokenWhileTheBmcHoldsTheAccount)
{
    ASSERT_EQ(generate(), 0);
    // Kept from before the refusals, so the later checks show it is the same account and not a new
    // one.
    const std::string id = accountId(kAppId);
    const std::string accountPath = std::string(kAccounts) + id + "/";
    // Status 200 isn't enough to count as removed: the answer must also be JSON. The account does
    // still exist here, because the scripted answer replaced the deletion.
    fail("DELETE", accountPath, 200, "deleted", "text/plain");
    EXPECT_EQ(VNIC::RemoveAppTokenOXA(str(kAppId), str(kAppName), passwordLogin()),
              VRSRV_RC_InvalidDataFormat);
    EXPECT_EQ(accountId(kAppId), id);

    // Tries the refusal with both kinds of login. In the token row the login is accepted before
    // the DELETE fails, so the stored token has moved on by then; the final removal with the salt
    // works only because that new token was kept.
    const struct {
        const char *what;
        int status;
        const char *body;
        const char *type;
        VNIC::AppLoginInfo login;
        int32_t rc;
    } refusals[] = {
        {"password login, DELETE not JSON", 200, "deleted", "text/plain", passwordLogin(),
         VRSRV_RC_InvalidDataFormat},
        {"password login, DELETE 500", 500, "{}", "application/json", passwordLogin(),
         VRSRV_RC_HttpErrorStatus},
        {"token login, DELETE 500", 500, "{}", "application/json", tokenLogin(),
         VRSRV_RC_HttpErrorStatus},
    };
    for (const auto &c : refusals) {
        fail("DELETE", accountPath, c.status, c.body, c.type);
        EXPECT_EQ(VNIC::RemoveAppToken(str(kAppId), str(kAppName), c.login), c.rc) << c.what;
        EXPECT_TRUE(inTpm()) << c.what;
        EXPECT_EQ(accountId(kAppId), id) << c.what;
    }
    EXPECT_NE(log.text().find("RemoveAppTokenOXA failed: the token stays in the TPM"),
              std::string::npos);

    // Once the BMC answers, both sides go.
    EXPECT_EQ(VNIC::RemoveAppToken(str(kAppId), str(kAppName), str(kSalt)), 0);
    EXPECT_FALSE(inTpm());
    EXPECT_EQ(accountId(kAppId), "");
}

TEST_F(VnicAccountsTest, RemoveDropsATokenTheBmcNoLongerTakes)
{
    ASSERT_EQ(generate(), 0);
    // The account went on the BMC's side (a manager removed it).
    control.command("https-reset");
    Json::Value user;
    user["user"] = kUser;
    user["password"] = kPassword;
    control.command("https-user", user);
    ASSERT_TRUE(inTpm());
    // The BMC refuses the token's login, so no account can be reached with it any more. Dropping
    // the token completes the removal, which is why the result is 0 and not the login's error.
    EXPECT_EQ(VNIC::RemoveAppToken(str(kAppId), str(kAppName), str(kSalt)), 0);
    EXPECT_FALSE(inTpm());
}

// Whatever fails after the BMC made the account, it is taken back, so a
// later create does not meet an account only the BMC holds.
TEST_F(VnicAccountsTest, GenerateTakesBackTheAccountTheHostCouldNotKeep)
{
    // The rows break different steps: the first two the TPM's side, the third the BMC's answer,
    // whose X-Auth-AppToken header is taken out although the account was made.
    const struct {
        const char *what;
        const char *shim; // "" for swtpm itself
        const char *droppedHeader;
        int32_t rc; // 0: any failure
    } cases[] = {
        {"the TPM's random draw fails", "failrandom", nullptr, 0},
        {"the TPM has no room for a slot", "nvfull", nullptr, 0},
        {"the answer carries no token", "", "X-Auth-AppToken", VRSRV_RC_NotFound},
    };
    for (const auto &c : cases) {
        // No slot yet, so the store must define one.
        tpmtest::resetTpm();
        control.command("https-reset");
        Json::Value user;
        user["user"] = kUser;
        user["password"] = kPassword;
        control.command("https-user", user);
        // An empty shim name means the plain swtpm connection. It is set in each round, so no
        // round depends on what the one before left.
        config.config().tpmTcti = *c.shim ? tpmtest::shimTcti(c.shim) : tpmtest::swtpmTcti();
        config.apply();
        if (c.droppedHeader) {
            Json::Value fault;
            fault["kind"] = "drop-header";
            fault["method"] = "POST";
            fault["path"] = kAccounts;
            fault["header"] = c.droppedHeader;
            control.command("rest-fault", fault);
        }
        const int32_t rc = generate();
        if (c.rc)
            EXPECT_EQ(rc, c.rc) << c.what;
        else
            EXPECT_NE(rc, 0) << c.what;
        // That code would say the account is still on the BMC, which must not be the outcome when
        // it was taken back.
        EXPECT_NE(rc, VRSRV_RC_AppIdPresentInOxa) << c.what;
        EXPECT_TRUE(accounts().empty()) << c.what;
        // An empty list alone could also mean the account was never made; the DELETE among the
        // requests shows it was made and then removed.
        bool deleted = false;
        for (const Json::Value &r : requests())
            if (r["method"].asString() == "DELETE")
                deleted = true;
        EXPECT_TRUE(deleted) << c.what;

        // Back to the working TPM before looking at the slot and creating again. The second create
        // succeeds only if the failed one left nothing on either side, and the dropped header
        // applies to the first POST alone.
        config.config().tpmTcti = tpmtest::swtpmTcti();
        config.apply();
        EXPECT_FALSE(inTpm()) << c.what;
        ASSERT_EQ(generate(), 0) << c.what;
        EXPECT_TRUE(inTpm()) << c.what;
        EXPECT_EQ(accounts().size(), 1u) << c.what;
        ASSERT_EQ(VNIC::RemoveAppToken(str(kAppId), str(kAppName), str(kSalt)), 0) << c.what;
    }
}

// The account the TPM could not keep, and the BMC refuses to remove again:
// the answer names the state left, an account only the BMC holds.
TEST_F(VnicAccountsTest, GenerateSaysWhenTheBmcKeepsTheAccountItCouldNotTakeBack)
{
    config.config().tpmTcti = tpmtest::shimTcti("failrandom");
    config.apply();
    Json::Value fault;
    fault["kind"] = "status";
    fault["method"] = "DELETE";
    // The wildcard stands for the account id, which isn't known until generate() has made the
    // account.
    fault["path"] = std::string(kAccounts) + "*";
    fault["status"] = 500;
    control.command("rest-fault", fault);
    EXPECT_EQ(generate(), VRSRV_RC_AppIdPresentInOxa);
    EXPECT_EQ(accounts().size(), 1u);
    EXPECT_NE(log.text().find("could not be removed again: Oxa still holds it"), std::string::npos);
    // The two messages exclude each other: the log must not claim that nothing is left while the
    // BMC holds the account.
    EXPECT_EQ(log.text().find("No app account of this host is left"), std::string::npos);

    config.config().tpmTcti = tpmtest::swtpmTcti();
    config.apply();
    EXPECT_FALSE(inTpm());
    // With a working TPM the result is the same code, now because the create finds the account
    // already there. The fault was used up by the first DELETE, so the removal that follows gets
    // through.
    EXPECT_EQ(generate(), VRSRV_RC_AppIdPresentInOxa);
    // The user's login reaches it.
    EXPECT_EQ(VNIC::RemoveAppTokenOXA(str(kAppId), str(kAppName), passwordLogin()), 0);
    EXPECT_TRUE(accounts().empty());
    EXPECT_EQ(generate(), 0);
}

// The BMC's account went but the TPM could not clear its slot: the answer
// names the state left, a token only the TPM holds, which the next removal
// drops once the BMC refuses it.
TEST_F(VnicAccountsTest, RemoveSaysWhenOnlyTheTokenIsLeft)
{
    ASSERT_EQ(generate(), 0);
    // Only writes to the slot fail with this shim; reads pass, so inTpm() still sees the token
    // below while the shim is in place.
    config.config().tpmTcti = tpmtest::shimTcti("nvwritefail");
    config.apply();
    // The password login is used, and the BMC's account is removed first. The code therefore names
    // the TPM as the one side still holding the id.
    EXPECT_EQ(VNIC::RemoveAppToken(str(kAppId), str(kAppName), passwordLogin()),
              VRSRV_RC_AppIdPresentInTpm);
    EXPECT_EQ(accountId(kAppId), "");
    EXPECT_TRUE(inTpm());

    config.config().tpmTcti = tpmtest::swtpmTcti();
    config.apply();
    // Now the token's own login is refused, as its account is gone, and the slot is cleared on
    // that ground.
    EXPECT_EQ(VNIC::RemoveAppToken(str(kAppId), str(kAppName), str(kSalt)), 0);
    EXPECT_FALSE(inTpm());
}

TEST_F(VnicAccountsTest, RemoveWithAnotherNameLeavesTheAccount)
{
    ASSERT_EQ(generate(), 0);
    // The id matches but the name doesn't, so no account is picked. Having nothing to remove
    // counts as success, not as an error.
    EXPECT_EQ(VNIC::RemoveAppTokenOXA(str(kAppId), str("not kiv"), passwordLogin()), 0);
    EXPECT_NE(accountId(kAppId), "");
    // The TPM slot goes by the id alone, so the token is dropped although the account under
    // kAppName stays on the BMC.
    EXPECT_EQ(VNIC::RemoveAppToken(str(kAppId), str("not kiv"), passwordLogin()), 0);
    EXPECT_NE(accountId(kAppId), "");
    EXPECT_FALSE(inTpm());
    EXPECT_EQ(VNIC::RemoveAppToken(str("short"), str(kAppName), passwordLogin()),
              VRSRV_RC_InvalidParameter);
}

// A refused login keeps the stored token; an accepted one moves it on.
TEST_F(VnicAccountsTest, DerivedTokenSavedOnlyWhenAccepted)
{
    ASSERT_EQ(generate(), 0);
    const std::string issued = storedToken();
    // Scripts a refusal of the session request only, so the token sent was in fact a good one and
    // can be used again below.
    fail("POST", "/redfish/v1/SessionService/Sessions/", 401, "{\"error\":{\"message\":\"no\"}}");
    redfish::Client refused;
    EXPECT_EQ(VNIC::RedfishLogin(str(kAppId), str(kAppName), tokenLogin(), refused),
              VRSRV_RC_AccessDenied);
    // If the derived token were saved before the answer came, the TPM would hold one the BMC never
    // took on, and the next login would fail.
    EXPECT_EQ(storedToken(), issued);
    EXPECT_EQ(accountToken(kAppId), issued);

    redfish::Client accepted;
    // Succeeds from the same stored token that the refused attempt started with.
    ASSERT_EQ(VNIC::RedfishLogin(str(kAppId), str(kAppName), tokenLogin(), accepted), 0);
    EXPECT_NE(storedToken(), issued);
    EXPECT_EQ(storedToken(), accountToken(kAppId));
    EXPECT_FALSE(accepted.sessionAuthToken.isEmpty());
}

TEST_F(VnicAccountsTest, ValidRedfishResponseTable)
{
    // The media type must match as a whole, in any case; parameters after a semicolon and a space
    // before it are allowed, so application/jsonx fails. Status 200, 201 and 206 pass but 207
    // doesn't, so not every 2xx is accepted. A bad status and a bad type have separate codes.
    const struct {
        const char *contentType;
        int status;
        int32_t rc;
    } cases[] = {
        {"application/json", 200, 0},
        {"Application/JSON; charset=utf-8", 206, 0},
        {"application/json ;charset=utf-8", 201, 0},
        {"application/json", 207, VRSRV_RC_HttpErrorStatus},
        {"application/json", 404, VRSRV_RC_HttpErrorStatus},
        {"text/plain", 200, VRSRV_RC_InvalidDataFormat},
        {"application/jsonx", 200, VRSRV_RC_InvalidDataFormat},
        {nullptr, 200, VRSRV_RC_InvalidDataFormat},
    };
    for (const auto &c : cases) {
        vrsrv::HttpResponse response;
        response.statusCode = c.status;
        // The null row leaves the header out altogether, which is refused like a wrong type.
        if (c.contentType)
            response.headers.add("Content-Type", c.contentType);
        EXPECT_EQ(VNIC::IsValidRedfishResponse(str(kAppId), response), c.rc)
            << (c.contentType ? c.contentType : "(none)") << " " << c.status;
    }
}

} // namespace
