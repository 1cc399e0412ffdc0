// "appaccount create" and "appaccount delete" against the emulator's HTTPS
// road and swtpm, inside sim/sandbox --bmc-https-ca --swtpm --pci DIR.
#include "redfishlibsandbox.h"

#include "app/credentials/createappaccountcommandexecutor.h"
#include "app/credentials/deleteappaccountcommandexecutor.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"
#include "state/jsoninterface.h"

#include "tpmtestsupport.h"

#include "vrsrv/tpmrequesthandler.h"
#include "vrsrv/tpmutility.h"
#include "vrsrv/vnic.h"

#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

namespace VNIC = Oxa::VNIC;

namespace {

const char kUser[] = "oxaadmin";
const char kPassword[] = "S3cret!-app-account-never-logged";
const char kRoot[] = "/redfish/v1/Managers/1";
const char kVnicText[] = "Unable to access Oxa using virtual NIC.";
// The log wraps long lines: the head of the success text.
const char kCreated[] = "App account successfully created in Oxa and stored in TPM.";

// The executors run inside this process, over an adapter, REST, JSON and state chain built in
// SetUp. Results are checked in three places: the log, the emulator's account list and the token
// held in the TPM.
class AppAccountCommandsTest : public sessiontest::SessionSandboxTest
{
protected:
    AppAccountCommandsTest() : SessionSandboxTest("vnic") {}
    void SetUp() override
    {
        SessionSandboxTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the steps below would go on with a half-built fixture.
        if (HasFatalFailure())
            return;
        // The TPM setting has to be in the config before apply() is called.
        m_seams.config().tpmTcti = tpmtest::swtpmTcti();
        m_seams.apply();
        tpmtest::resetTpm();
        Json::Value user;
        user["user"] = kUser;
        user["password"] = kPassword;
        m_bmc.command("https-user", user);
        resource(kRoot);
        m_seams.setVnicLocator(nullptr);
        // Both values are read once here; account() finds the account by the id, and storedToken()
        // needs the id and the secret.
        m_secret = CRedfishLib::applicationSecret();
        m_appId = CRedfishLib::applicationId();
        // Registered before the first command runs, so that TearDown's check of the log covers the
        // whole test.
        m_log.forbid(QLatin1String(kPassword));
        m_log.forbid(m_secret);
        // A leftover marker would steer create() towards reactivation, so it is removed here and
        // again in TearDown.
        QFile::remove(marker());

        ASSERT_TRUE(m_base.isValid());
        // Each object takes raw pointers to those built before it, so the order is fixed: adapter,
        // then REST and JSON, then state.
        m_adapter = std::make_unique<CRestAdapter>(m_base.path(), false, true);
        m_rest = std::make_unique<CRestInterface>(m_adapter.get(), false, false);
        m_json = std::make_unique<CJsonInterface>(false, true, m_adapter.get());
        m_state = std::make_unique<CKIVMetaDataInterface>(m_rest.get(), m_json.get(), false);
    }
    void TearDown() override
    {
        // Released in reverse order, so that no object outlives one it points to. After a failed
        // SetUp the pointers may be null, and reset() then does nothing.
        m_state.reset();
        m_json.reset();
        m_rest.reset();
        m_adapter.reset();
        QFile::remove(marker());
        // Checked after the objects are gone, so that anything they log while being destroyed is
        // included.
        EXPECT_TRUE(m_log.leaked().isEmpty()) << qPrintable(m_log.leaked().join(','));
        const QStringList leaked =
            secretsInLogDirectory({m_secret.toUtf8(), QByteArray(kPassword)});
        EXPECT_TRUE(leaked.isEmpty()) << qPrintable(leaked.join(','));
        SessionSandboxTest::TearDown();
    }

    static QString marker()
    {
        return CGlobal::m_logDir.filePath(
            QLatin1String(CCreateAppAccountCommandExecutor::EXPIRY_MARKER));
    }
    // The ASSERT returns only from this helper; a caller carries on after a failure, though the
    // test is still marked as failed.
    static void touch(const QString &path)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }

    // Every call builds a new executor on the shared m_state and returns its exit code.
    int create(const QString &password = QLatin1String(kPassword))
    {
        CCreateAppAccountCommandExecutor e(false, false, m_state.get(), QLatin1String(kUser),
                                           password);
        return e.execute();
    }
    int remove()
    {
        CDeleteAppAccountCommandExecutor e(false, false, m_state.get());
        return e.execute();
    }

    // Returns a null value when no account carries this application's id; the tests read that as
    // "no account".
    Json::Value account()
    {
        const Json::Value all = m_bmc.command("https-app-accounts")["accounts"];
        for (const Json::Value &a : all)
            if (a["hostAppId"].asString() == m_appId.toStdString())
                return a;
        return Json::Value();
    }
    // Reads the token back from the TPM itself, independently of the executors. A failed retrieval
    // gives an empty string, which the tests take as "nothing stored".
    std::string storedToken()
    {
        auto store = VNIC::CreateTPMUtility();
        // Named variables keep the bytes alive while constData() pointers to them are in use.
        const QByteArray id = m_appId.toUtf8(), secret = m_secret.toUtf8();
        vrsrv::String token;
        if (VNIC::TPMRequestHandler::RetrieveAppToken(store.get(), vrsrv::String(id.constData()),
                                                      vrsrv::String(secret.constData()),
                                                      token) != 0)
            return std::string();
        return std::string(token.c_str() ? token.c_str() : "", token.length());
    }
    // Changes the emulator's side only: the token in the TPM and the marker file are left alone,
    // so a test must place the marker itself.
    void expire()
    {
        Json::Value inactive;
        inactive["hostAppId"] = m_appId.toStdString();
        inactive["hostAppName"] = CRedfishLib::hostApplicationName();
        inactive["active"] = false;
        m_bmc.command("https-app-account", inactive);
    }

    QString m_secret;
    QString m_appId;
    // Declared before the objects that use its path, so the directory is removed after they are
    // destroyed.
    QTemporaryDir m_base;
    std::unique_ptr<CRestAdapter> m_adapter;
    std::unique_ptr<CRestInterface> m_rest;
    std::unique_ptr<CJsonInterface> m_json;
    std::unique_ptr<CKIVMetaDataInterface> m_state;
};

TEST_F(AppAccountCommandsTest, CreateThenCreateAgainThenDeleteThenDeleteAgain)
{
    EXPECT_EQ(create(), 0);
    EXPECT_EQ(logCount(kCreated), 1);
    const Json::Value made = account();
    ASSERT_FALSE(made.isNull());
    EXPECT_FALSE(storedToken().empty());
    // The same token must be on both sides, or the stored one would not belong to the account.
    EXPECT_EQ(storedToken(), made["token"].asString());

    EXPECT_EQ(create(), 0);
    EXPECT_EQ(logCount("App account already exists"), 2); // the library's line and ours
    // Still one: the second create() succeeded without making another account.
    EXPECT_EQ(logCount(kCreated), 1);

    EXPECT_EQ(remove(), 0);
    EXPECT_EQ(logCount("App account has been deleted Successfully"), 1);
    EXPECT_TRUE(account().isNull());
    EXPECT_TRUE(storedToken().empty());

    // Counted beforehand because the log is cumulative; only a line added by the second removal
    // satisfies the check below.
    const int absent = logCount("App account does not exist");
    EXPECT_EQ(remove(), 0);
    EXPECT_GT(logCount("App account does not exist"), absent);
}

TEST_F(AppAccountCommandsTest, EmptyPasswordCreatesNothing)
{
    EXPECT_EQ(create(QLatin1String("")), 1);
    EXPECT_EQ(logCount("Failed to create the app account"), 1);
    EXPECT_TRUE(account().isNull());
    EXPECT_TRUE(storedToken().empty());
}

TEST_F(AppAccountCommandsTest, ExpiryMarkerLeadsToReactivation)
{
    ASSERT_EQ(create(), 0);
    const std::string first = storedToken();
    expire();
    touch(marker());

    // Refused: the marker stays for the next try.
    EXPECT_EQ(create(QLatin1String("wrong")), 1);
    EXPECT_TRUE(QFileInfo::exists(marker()));
    EXPECT_FALSE(account()["active"].asBool());

    EXPECT_EQ(create(), 0);
    EXPECT_FALSE(QFileInfo::exists(marker()));
    const Json::Value now = account();
    EXPECT_TRUE(now["active"].asBool());
    // Reactivation has to replace the token, not merely set the account active, and the next line
    // checks that the TPM holds the replacement.
    EXPECT_NE(storedToken(), first);
    EXPECT_EQ(storedToken(), now["token"].asString());
    // One line from the first create() and one from the reactivation; the refused attempt adds
    // none.
    EXPECT_EQ(logCount(kCreated), 2);
}

TEST_F(AppAccountCommandsTest, GateRefusesWithoutTheVirtualNic)
{
    const char *address = std::getenv("VRN_VNIC_SERVICE_IP");
    ASSERT_NE(address, nullptr);
    // Copied because the pointer from getenv may become invalid once the loop changes the
    // variable.
    const std::string saved = address;
    struct Case {
        const char *name;
        bool vnicAddress;
        const char *createText;
        const char *deleteText;
    };
    const Case cases[] = {
        {"no road", false, kVnicText, kVnicText},
        {"service root refused", true,
         "Oxa version detection failed. Failed to create the app account",
         "Oxa version detection failed. Failed to remove the app account"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tree("");
        if (c.vnicAddress)
            ::setenv("VRN_VNIC_SERVICE_IP", saved.c_str(), 1);
        else
            ::unsetenv("VRN_VNIC_SERVICE_IP");
        // Pass 0 creates and pass 1 deletes.
        for (int command = 0; command < 2; ++command) {
            vrsrv::ResetGenerationCache();
            // Set up again on each pass, because every pass ends with https-reset.
            if (c.vnicAddress)
                fail("GET", "/redfish/v1/", 500, "{}", 20);
            const char *text = command == 0 ? c.createText : c.deleteText;
            // In the first case both commands log the same text, so only a rise in the count shows
            // that this command wrote it.
            const int before = logCount(text);
            EXPECT_EQ(command == 0 ? create() : remove(), 1);
            EXPECT_GT(logCount(text), before);
            m_bmc.command("https-reset");
        }
        EXPECT_TRUE(account().isNull());
        EXPECT_TRUE(storedToken().empty());
    }
    ::setenv("VRN_VNIC_SERVICE_IP", saved.c_str(), 1);
}

} // namespace

namespace {

// The TPM's defined NV indices, as tpm2-tools lists them.
std::string nvIndices()
{
    // Error output is merged in, so a failing tool's message ends up in the returned text.
    FILE *p = ::popen("tpm2_getcap handles-nv-index 2>&1", "r");
    if (!p)
        return "<no tpm2_getcap>";
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    // Both failure results begin with "<", which the caller looks for to tell them from a real
    // listing.
    return ::pclose(p) == 0 ? out : "<failed> " + out;
}

TEST_F(AppAccountCommandsTest, ChannelGenerationsAreRefusedAndTheTpmIsUntouched)
{
    // A token from an earlier account: the refusal must leave it alone.
    ASSERT_EQ(create(), 0);
    const std::string token = storedToken();
    ASSERT_FALSE(token.empty());
    const std::string before = nvIndices();
    // Without this, two identical failure texts would compare equal later and the TPM would seem
    // unchanged.
    ASSERT_EQ(before.find("<"), std::string::npos) << before;
    const char kGate[] = "App account is supported only on Mk12 servers with Oxa7";
    for (const int generation : {5, 6}) {
        SCOPED_TRACE(generation);
        tree("0000:00:1f.0=channel");
        facts(generation, 3);
        vrsrv::ResetGenerationCache();
        // A new process on that server.
        m_state.reset();
        m_json.reset();
        m_rest.reset();
        // The assignment destroys the old adapter, so the three objects pointing to it were
        // released first.
        m_adapter = std::make_unique<CRestAdapter>(m_base.path(), false, true);
        m_rest = std::make_unique<CRestInterface>(m_adapter.get(), false, false);
        m_json = std::make_unique<CJsonInterface>(false, true, m_adapter.get());
        m_state = std::make_unique<CKIVMetaDataInterface>(m_rest.get(), m_json.get(), false);
        for (int command = 0; command < 2; ++command) {
            // Exactly one more line is expected from each command, so the count is taken anew on
            // each pass.
            const int gated = logCount(kGate);
            EXPECT_EQ(command == 0 ? create() : remove(), 1);
            EXPECT_EQ(logCount(kGate), gated + 1) << qPrintable(m_log.text().right(1500));
        }
        // The index list shows whether an index was added or removed; the token comparison also
        // catches a value rewritten under the same index.
        EXPECT_EQ(nvIndices(), before);
        EXPECT_EQ(storedToken(), token);
    }
}

} // namespace
