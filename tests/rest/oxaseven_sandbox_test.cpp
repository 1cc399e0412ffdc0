// The BMC type and the application account of the virtual NIC against the
// emulator's HTTPS road and swtpm, inside sim/sandbox --bmc-https-ca
// --swtpm --pci DIR.
#include "redfishlibsandbox.h"

#include "rest/oxaseven.h"

#include "kivsettings.h"
#include "tpmtestsupport.h"
#include "zevadapter_testsupport.h"

#include "vrsrv/tpmrequesthandler.h"
#include "vrsrv/tpmutility.h"
#include "vrsrv/vnic.h"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace VNIC = Oxa::VNIC;

namespace {

const char kUser[] = "oxaadmin";
// Forbidden in the captured log and searched for in the log directory after each test, so the text
// must not turn up in a log line by chance.
const char kPassword[] = "Oxa7-Pw-3b1d-never-logged";
const char kRoot[] = "/redfish/v1/Managers/1";
// The account service, in any case.
const char kAccounts[] = "/redfish/v1/accountservice";

// Each test starts with a reset TPM, one known HTTPS user and the manager resource. The helpers
// look at both ends of an account, the emulator's list and the token in the TPM, without going
// through COxaSeven, so they can check what it did.
class OxaSevenTest : public sessiontest::SessionSandboxTest
{
protected:
    OxaSevenTest() : SessionSandboxTest("vnic") {}
    void SetUp() override
    {
        SessionSandboxTest::SetUp();
        // A fatal assertion in the base SetUp() returns only from that function, so this one has
        // to stop by itself.
        if (HasFatalFailure())
            return;
        m_seams.config().tpmTcti = tpmtest::swtpmTcti();
        m_seams.apply();
        tpmtest::resetTpm();
        Json::Value user;
        user["user"] = kUser;
        user["password"] = kPassword;
        m_bmc.command("https-user", user);
        resource(kRoot);
        m_seams.setVnicLocator(nullptr);
        m_secret = CRedfishLib::applicationSecret();
        m_appId = CRedfishLib::applicationId();
        m_log.forbid(QLatin1String(kPassword));
        m_log.forbid(m_secret);
    }
    void TearDown() override
    {
        // Two places are searched: the captured log lines and the files in the log directory. Both
        // checks come before the base class takes its setup down.
        EXPECT_TRUE(m_log.leaked().isEmpty()) << qPrintable(m_log.leaked().join(','));
        const QStringList leaked =
            secretsInLogDirectory({m_secret.toUtf8(), QByteArray(kPassword)});
        EXPECT_TRUE(leaked.isEmpty()) << qPrintable(leaked.join(','));
        SessionSandboxTest::TearDown();
    }

    Json::Value accounts() { return m_bmc.command("https-app-accounts")["accounts"]; }
    // The emulator's account of this host application, null when none.
    Json::Value account()
    {
        const Json::Value all = accounts();
        for (const Json::Value &a : all)
            if (a["hostAppId"].asString() == m_appId.toStdString())
                return a;
        return Json::Value();
    }
    // Reads the token from the TPM with the same application id and secret. An empty string means
    // that retrieval failed or that the token is empty.
    std::string storedToken()
    {
        auto store = VNIC::CreateTPMUtility();
        // The byte arrays are named because the constData() pointers must stay valid while the
        // strings are built from them.
        const QByteArray id = m_appId.toUtf8(), secret = m_secret.toUtf8();
        vrsrv::String token;
        if (VNIC::TPMRequestHandler::RetrieveAppToken(store.get(), vrsrv::String(id.constData()),
                                                      vrsrv::String(secret.constData()),
                                                      token) != 0)
            return std::string();
        // A null c_str() is replaced by an empty literal, since std::string must not be built from
        // a null pointer.
        return std::string(token.c_str() ? token.c_str() : "", token.length());
    }
    // Requests of the emulator's account service so far.
    int accountRequests()
    {
        int n = 0;
        // Waits for the emulator to be idle before it reads the list, so that a request still
        // being handled is not missed.
        m_bmc.waitIdle();
        const Json::Value log = m_bmc.command("https-requests");
        for (const Json::Value &r : log["requests"])
            if (strncasecmp(r["target"].asCString(), kAccounts, sizeof kAccounts - 1) == 0)
                ++n;
        return n;
    }
    int httpsRequests()
    {
        m_bmc.waitIdle();
        return int(m_bmc.command("https-requests")["requests"].size());
    }
    // Every call uses a new COxaSeven, so a repeat can learn of an earlier account only from what
    // lies outside the object.
    int create(const QString &user, const QString &password, bool switchFlag = false)
    {
        COxaSeven oxa;
        return oxa.createAppAccount(user, password, switchFlag);
    }

    QString m_secret;
    QString m_appId;
};

TEST_F(OxaSevenTest, CreateRemoveAndTheirRepeats)
{
    EXPECT_EQ(create(QLatin1String(kUser), QLatin1String(kPassword)), 0);
    EXPECT_GT(accountRequests(), 0);
    const Json::Value made = account();
    ASSERT_FALSE(made.isNull());
    EXPECT_FALSE(storedToken().empty());
    // Both ends must agree: the token kept in the TPM is the one the emulator issued.
    EXPECT_EQ(storedToken(), made["token"].asString());
    EXPECT_EQ(logCount("Appaccount creation successful."), 1);

    // A stored token answers before the user name is looked at.
    EXPECT_EQ(create(QString(), QString()), 132);
    EXPECT_EQ(logCount("App account already exists."), 1);

    {
        COxaSeven oxa;
        EXPECT_EQ(oxa.removeAppAccount(), 0);
    }
    EXPECT_TRUE(account().isNull());
    EXPECT_TRUE(storedToken().empty());
    EXPECT_EQ(logCount("Removal of app account  successfull"), 1);

    // The second removal is judged by differences. The account service must see no further
    // request, so result 133 is reached without asking it, and exactly one more "does not exist"
    // line is logged.
    const int before = accountRequests();
    const int absentLines = logCount("App account does not exist.");
    {
        COxaSeven oxa;
        EXPECT_EQ(oxa.removeAppAccount(), 133);
    }
    EXPECT_EQ(accountRequests(), before);
    EXPECT_EQ(logCount("App account does not exist."), absentLines + 1);
}

// A refused creation must leave neither an account nor a token behind, and a successful one must
// leave both.
TEST_F(OxaSevenTest, CreationWithoutCredentialsOrWithAFailingSwitch)
{
    struct Case {
        const char *name;
        QString user;
        QString password;
        bool switchFlag;
        int result;
        bool created;
    };
    const Case cases[] = {
        {"no password", QLatin1String(kUser), QString(), false, 1, false},
        {"no user", QString(), QLatin1String(kPassword), false, 1, false},
        {"empty password is given", QLatin1String(kUser), QLatin1String(""), false, 1, false},
        {"switch to vnic", QLatin1String(kUser), QLatin1String(kPassword), true, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The TPM and the emulator both start over in each case, as a token left from an earlier
        // one would give 132. The user is entered again after the emulator's reset.
        tpmtest::resetTpm();
        m_bmc.command("https-reset");
        Json::Value user;
        user["user"] = kUser;
        user["password"] = kPassword;
        m_bmc.command("https-user", user);
        const int nullLines = logCount("User name or password is null. App account not created.");
        EXPECT_EQ(create(c.user, c.password, c.switchFlag), c.result);
        EXPECT_EQ(!account().isNull(), c.created);
        EXPECT_EQ(!storedToken().empty(), c.created);
        // Null and empty differ here: QString() is null and logs the line, while QLatin1String("")
        // makes an empty string that is not null. That case still returns 1 but adds no such line.
        const bool isNull = c.user.isNull() || c.password.isNull();
        EXPECT_EQ(logCount("User name or password is null. App account not created."),
                  nullLines + (isNull ? 1 : 0));
    }
}

TEST_F(OxaSevenTest, InactiveAccountIsReactivatedWithANewToken)
{
    ASSERT_EQ(create(QLatin1String(kUser), QLatin1String(kPassword)), 0);
    const std::string first = storedToken();
    // Marks the account inactive on the emulator only, so the TPM still holds the first token when
    // reactivation starts.
    Json::Value inactive;
    inactive["hostAppId"] = m_appId.toStdString();
    inactive["hostAppName"] = CRedfishLib::hostApplicationName();
    inactive["active"] = false;
    m_bmc.command("https-app-account", inactive);

    COxaSeven oxa;
    EXPECT_EQ(oxa.reactivateAppAccount(QLatin1String(kUser), QString()), 1);
    EXPECT_EQ(oxa.reactivateAppAccount(QLatin1String(kUser), QLatin1String(kPassword)), 0);
    // This line ends in "successfull." and the one for creation in "successful.", so neither text
    // contains the other and the first creation is not counted here.
    EXPECT_EQ(logCount("Appaccount creation successfull."), 1);
    const Json::Value now = account();
    ASSERT_FALSE(now.isNull());
    EXPECT_TRUE(now["active"].asBool());
    EXPECT_NE(storedToken(), first);
    EXPECT_EQ(storedToken(), now["token"].asString());

    // Wrong credentials: the library's refusal is a failure.
    EXPECT_EQ(oxa.reactivateAppAccount(QLatin1String(kUser), QLatin1String("wrong")), 1);
    // Exactly one: the missing password above also returned 1, but without this line, so only the
    // wrong password accounts for it.
    EXPECT_EQ(logCount("Error value from ReactivateAppToken with Appid error : "), 1);
}

TEST_F(OxaSevenTest, DetectionResults)
{
    const char *address = std::getenv("VRN_VNIC_SERVICE_IP");
    ASSERT_NE(address, nullptr);
    // Copied into a string because setenv() and unsetenv() may invalidate the pointer that
    // getenv() returned.
    const std::string saved = address;
    // Preset in the output argument to show whether it is written. Result 134 leaves 4242 in
    // place, while result 1 sets the type to 0.
    const uint32_t untouched = 4242;
    struct Case {
        const char *name;
        std::string pci;
        bool vnicAddress;
        int result;
        uint32_t type;
    };
    const Case cases[] = {
        {"virtual NIC", "0000:00:1f.0=vnic", true, 0, 7},
        {"no road and no BMC function", "", false, 134, untouched},
        // Detection falls back to the service root, which refuses.
        {"service root refused", "", true, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tree(c.pci);
        // Clears the cache so that a case is not answered with what an earlier one detected.
        vrsrv::ResetGenerationCache();
        if (c.vnicAddress)
            ::setenv("VRN_VNIC_SERVICE_IP", saved.c_str(), 1);
        else
            ::unsetenv("VRN_VNIC_SERVICE_IP");
        // The expected result also selects the setup: only the case that expects 1 makes the
        // service root answer with status 500.
        if (c.result == 1)
            fail("GET", "/redfish/v1/", 500, "{}", 20);
        uint32_t type = untouched;
        COxaSeven oxa;
        EXPECT_EQ(oxa.detectOxaType(type), c.result);
        EXPECT_EQ(type, c.type);
        // Only one case succeeds, so its line is counted exactly. The failures add up over the
        // loop, so at least one is asked for.
        if (c.result == 0)
            EXPECT_EQ(logCount("OxaType is 7"), 1);
        else
            EXPECT_GE(logCount("Error value from DetectOXA is : "), 1);
        // Clears the failing answer before the next case, and before the test ends.
        m_bmc.command("https-reset");
    }
    ::setenv("VRN_VNIC_SERVICE_IP", saved.c_str(), 1);
}

TEST_F(OxaSevenTest, AnotherProcessHoldingTheRestLockHoldsBackTheAccountService)
{
    const std::string lockFile =
        (CGlobal::applicationDirPath() + QStringLiteral("/oxarest.lock")).toStdString();
    // With -o, flock closes the lock's descriptor before it starts sh, so the lock belongs to
    // flock alone and ends with it, even if the sleep lives on. "held" is printed only once the
    // lock is taken, so waiting for it keeps the caller from getting there first.
    resttest::Child holder({"flock", "-o", lockFile, "sh", "-c", "echo held; exec sleep 600"});
    ASSERT_TRUE(holder.waitFor("held", 10000));
    const int before = httpsRequests();
    // A value that create() is not expected to return, so reading -100 later means that the call
    // is still waiting.
    std::atomic<int> result{-100};
    std::thread caller([&]() { result = create(QLatin1String(kUser), QLatin1String(kPassword)); });
    // An observation window, not a specified pause.
    ::usleep(400 * 1000);
    // These checks must not be fatal ones: leaving the test before join() would destroy a running
    // std::thread, which ends the process.
    EXPECT_EQ(result.load(), -100);
    EXPECT_EQ(httpsRequests(), before);
    // The holder has to go before join(), because the caller cannot finish while the lock is held.
    holder.kill(SIGTERM);
    caller.join();
    holder.finish();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(account().isNull());
}

} // namespace
