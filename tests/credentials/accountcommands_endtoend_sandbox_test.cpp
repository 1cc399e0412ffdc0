// The application-account and clear-credentials commands as a new user
// runs them: the real "/opt/kiv/bin/kiv" inside sim/sandbox --bmc-https-ca
// --swtpm --pci DIR, against the emulated newest BMC.
#include "kivendtoendsupport.h"
#include "tpmtestsupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <string>

namespace {

using namespace credtest;

const char kUser[] = "admin";
const char kPassword[] = "S3cret!";
const char kAccountsPath[] = "/redfish/v1/AccountService/Oem/Vrn/AppAccounts/";

struct KivRun {
    int status = -1;
    QString out;
};

class AccountCommandsE2eTest : public KivNewestBmcTest
{
protected:
    void SetUp() override
    {
        startEmulator(kUser, kPassword);
        Json::Value managers;
        managers["path"] = "/redfish/v1/Managers";
        managers["value"]["Members"][0]["@odata.id"] = "/redfish/v1/Managers/1";
        m_bmc.command("resource-put", managers);
    }

    KivRun kiv(const QStringList &args)
    {
        QProcess p;
        p.setProcessEnvironment(userEnvironment());
        p.start(kKiv, args);
        EXPECT_TRUE(p.waitForStarted(20000));
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(180000)) << args.join(' ').toStdString();
        KivRun r;
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
        return r;
    }
    // How many requests of this method the BMC saw under the account path.
    int accountRequests(const char *method)
    {
        int n = 0;
        const Json::Value answer = m_bmc.command("https-requests");
        for (const Json::Value &r : answer["requests"])
            if (r["method"].asString() == method &&
                r["target"].asString().rfind(kAccountsPath, 0) == 0)
                ++n;
        return n;
    }
    int accounts()
    {
        const Json::Value answer = m_bmc.command("https-app-accounts");
        return int(answer["accounts"].size());
    }
    std::string accountId()
    {
        const Json::Value answer = m_bmc.command("https-app-accounts");
        return answer["accounts"].size() == 1 ? answer["accounts"][0]["id"].asString() : "";
    }
    // The BMC answers the next DELETE of an application account with 500.
    void refuseDeletes()
    {
        Json::Value fault;
        fault["kind"] = "status";
        fault["method"] = "DELETE";
        fault["path"] = std::string(kAccountsPath) + "*";
        fault["status"] = 500;
        m_bmc.command("rest-fault", fault);
    }
    // The agent's TPM through the test bed's shim ("" for swtpm itself).
    void useTcti(const std::string &shimOptions)
    {
        QByteArray settings = readAll(kKivSettings);
        const int at = settings.indexOf("\ntcti=");
        ASSERT_GE(at, 0);
        const int end = settings.indexOf('\n', at + 1);
        const std::string tcti =
            shimOptions.empty() ? tpmtest::swtpmTcti() : tpmtest::shimTcti(shimOptions);
        // Quoted: an INI value's unquoted ";" starts a comment, which would
        // cut the shim's options from the TPM behind it.
        settings.replace(at + 1, end - at - 1, QByteArray("tcti=\"") + tcti.c_str() + "\"");
        QFile f(kKivSettings);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(settings);
    }
};

TEST_F(AccountCommandsE2eTest, CreateThenDeleteTheAppAccount)
{
    const KivRun created = kiv({"appaccount", "create", "-u", kUser, "-p", kPassword});
    EXPECT_EQ(created.status, 0) << created.out.toStdString();
    EXPECT_TRUE(created.out.contains("App account successfully created in Oxa and stored in TPM."))
        << created.out.toStdString();
    EXPECT_EQ(accounts(), 1);

    const KivRun deleted = kiv({"appaccount", "delete"});
    EXPECT_EQ(deleted.status, 0) << deleted.out.toStdString();
    EXPECT_EQ(accounts(), 0);

    // The logged command line is masked; nothing else keeps the password.
    EXPECT_EQ(filesHolding(QByteArray(kPassword)), QStringList());
    EXPECT_FALSE(created.out.contains(kPassword));
}

// An account is made on both sides or on neither: a token the host cannot
// keep leaves no account on the BMC to block the next create.
TEST_F(AccountCommandsE2eTest, CreateLeavesNoAccountWhenTheHostCannotKeepTheToken)
{
    const struct {
        const char *what;
        const char *shim; // "" for swtpm itself
        const char *droppedHeader;
    } cases[] = {
        {"the TPM's random draw fails", "failrandom", nullptr},
        {"the TPM has no room for a slot", "nvfull", nullptr},
        {"the BMC's answer carries no token", "", "X-Auth-AppToken"},
    };
    for (const auto &c : cases) {
        // No slot yet, so the store must define one.
        tpmtest::resetTpm();
        useTcti(c.shim);
        if (c.droppedHeader) {
            Json::Value fault;
            fault["kind"] = "drop-header";
            fault["method"] = "POST";
            fault["path"] = kAccountsPath;
            fault["header"] = c.droppedHeader;
            m_bmc.command("rest-fault", fault);
        }
        const int posts = accountRequests("POST"), deletes = accountRequests("DELETE");
        const KivRun failed = kiv({"appaccount", "create", "-u", kUser, "-p", kPassword});
        EXPECT_EQ(failed.status, 1) << c.what << "\n" << failed.out.toStdString();
        EXPECT_TRUE(failed.out.contains("Failed to create the app account"))
            << c.what << "\n"
            << failed.out.toStdString();
        EXPECT_FALSE(failed.out.contains("Oxa holds an app account")) << c.what << "\n"
                                                                      << failed.out.toStdString();
        // The BMC made the account, and took it back.
        EXPECT_EQ(accountRequests("POST"), posts + 1) << c.what;
        EXPECT_EQ(accountRequests("DELETE"), deletes + 1) << c.what;
        EXPECT_EQ(accounts(), 0) << c.what;

        useTcti("");
        const KivRun created = kiv({"appaccount", "create", "-u", kUser, "-p", kPassword});
        EXPECT_EQ(created.status, 0) << c.what << "\n" << created.out.toStdString();
        EXPECT_EQ(accounts(), 1) << c.what;
        ASSERT_EQ(kiv({"appaccount", "delete"}).status, 0) << c.what;
        ASSERT_EQ(accounts(), 0) << c.what;
    }
}

// When the account the TPM could not keep cannot be taken back either, the
// create says the BMC holds it and how to remove it; a removal the BMC
// refuses says it still holds it and promises nothing of the TPM.
TEST_F(AccountCommandsE2eTest, AnAccountThatCouldNotBeTakenBackIsNamedAndRemovable)
{
    tpmtest::resetTpm(); // an earlier test of the shard may have left a token
    useTcti("failrandom");
    refuseDeletes();
    const KivRun failed = kiv({"appaccount", "create", "-u", kUser, "-p", kPassword});
    EXPECT_EQ(failed.status, 1) << failed.out.toStdString();
    EXPECT_TRUE(failed.out.contains("Failed to create the app account"))
        << failed.out.toStdString();
    EXPECT_TRUE(failed.out.contains("Oxa holds an app account of this host that the TPM does not"))
        << failed.out.toStdString();
    EXPECT_FALSE(failed.out.contains("successfully created")) << failed.out.toStdString();
    EXPECT_EQ(accounts(), 1);

    useTcti("");
    refuseDeletes();
    const KivRun refused = kiv({"appaccount", "delete", "-u", kUser, "-p", kPassword});
    EXPECT_EQ(refused.status, 1) << refused.out.toStdString();
    EXPECT_TRUE(refused.out.contains("Failed to delete the app account"))
        << refused.out.toStdString();
    EXPECT_TRUE(refused.out.contains("Oxa still holds the app account."))
        << refused.out.toStdString();
    EXPECT_FALSE(refused.out.contains("token stays in the TPM")) << refused.out.toStdString();
    EXPECT_FALSE(refused.out.contains("deleted Successfully")) << refused.out.toStdString();
    EXPECT_EQ(accounts(), 1);

    const KivRun removed = kiv({"appaccount", "delete", "-u", kUser, "-p", kPassword});
    EXPECT_EQ(removed.status, 0) << removed.out.toStdString();
    EXPECT_TRUE(removed.out.contains("App account has been deleted Successfully"))
        << removed.out.toStdString();
    EXPECT_EQ(accounts(), 0);
    EXPECT_EQ(kiv({"appaccount", "create", "-u", kUser, "-p", kPassword}).status, 0);
    EXPECT_EQ(accounts(), 1);
}

TEST_F(AccountCommandsE2eTest, DeleteThatTheBmcRefusesKeepsTheTokenAndFails)
{
    tpmtest::resetTpm(); // an earlier test of the shard may have left a token
    ASSERT_EQ(kiv({"appaccount", "create", "-u", kUser, "-p", kPassword}).status, 0);
    const std::string id = accountId();
    ASSERT_FALSE(id.empty());
    Json::Value fault;
    fault["method"] = "DELETE";
    fault["path"] = kAccountsPath + id + "/";
    fault["status"] = 500;
    m_bmc.command("https-fail", fault);

    const KivRun refused = kiv({"appaccount", "delete"});
    EXPECT_EQ(refused.status, 1) << refused.out.toStdString();
    EXPECT_TRUE(refused.out.contains("Failed to delete the app account"))
        << refused.out.toStdString();
    EXPECT_TRUE(refused.out.contains("Oxa still holds the app account"))
        << refused.out.toStdString();
    EXPECT_TRUE(refused.out.contains("token stays in the TPM")) << refused.out.toStdString();
    EXPECT_FALSE(refused.out.contains("deleted Successfully")) << refused.out.toStdString();
    EXPECT_EQ(accounts(), 1);
    // The TPM still holds the token.
    const KivRun again = kiv({"appaccount", "create", "-u", kUser, "-p", kPassword});
    EXPECT_EQ(again.status, 0) << again.out.toStdString();
    EXPECT_TRUE(again.out.contains("App account already exists")) << again.out.toStdString();

    // The token was kept, so the next delete reaches the account.
    const KivRun deleted = kiv({"appaccount", "delete"});
    EXPECT_EQ(deleted.status, 0) << deleted.out.toStdString();
    EXPECT_TRUE(deleted.out.contains("App account has been deleted Successfully"))
        << deleted.out.toStdString();
    EXPECT_EQ(accounts(), 0);
}

// An account only the BMC holds (its token lost with a cleared TPM): the
// create says how to get out, and a delete with the user's login does it.
TEST_F(AccountCommandsE2eTest, AnAccountOnlyTheBmcHoldsIsRemovedWithTheUsersLogin)
{
    tpmtest::resetTpm(); // an earlier test of the shard may have left a token
    ASSERT_EQ(kiv({"appaccount", "create", "-u", kUser, "-p", kPassword}).status, 0);
    tpmtest::resetTpm();
    ASSERT_EQ(accounts(), 1);

    const KivRun blocked = kiv({"appaccount", "create", "-u", kUser, "-p", kPassword});
    EXPECT_EQ(blocked.status, 1) << blocked.out.toStdString();
    EXPECT_TRUE(blocked.out.contains("kiv appaccount delete -u <username> -p <password>"))
        << blocked.out.toStdString();

    const KivRun plain = kiv({"appaccount", "delete"});
    EXPECT_EQ(plain.status, 0) << plain.out.toStdString();
    EXPECT_TRUE(plain.out.contains("App account does not exist")) << plain.out.toStdString();
    EXPECT_EQ(accounts(), 1);

    const KivRun removed = kiv({"appaccount", "delete", "-u", kUser, "-p", kPassword});
    EXPECT_EQ(removed.status, 0) << removed.out.toStdString();
    EXPECT_TRUE(removed.out.contains("App account has been deleted Successfully"))
        << removed.out.toStdString();
    EXPECT_EQ(accounts(), 0);
    EXPECT_FALSE(removed.out.contains(kPassword));

    EXPECT_EQ(kiv({"appaccount", "create", "-u", kUser, "-p", kPassword}).status, 0);
    EXPECT_EQ(accounts(), 1);
    EXPECT_EQ(filesHolding(QByteArray(kPassword)), QStringList());
}

// The BMC's account went but the TPM could not clear its slot: the delete
// fails and says so without claiming the BMC holds the account; the next
// delete drops the token the BMC no longer takes.
TEST_F(AccountCommandsE2eTest, DeleteThatTheTpmCannotFinishSaysTheAccountLeftOxa)
{
    tpmtest::resetTpm(); // an earlier test of the shard may have left a token
    ASSERT_EQ(kiv({"appaccount", "create", "-u", kUser, "-p", kPassword}).status, 0);
    useTcti("nvwritefail");
    const KivRun failed = kiv({"appaccount", "delete", "-u", kUser, "-p", kPassword});
    EXPECT_EQ(failed.status, 1) << failed.out.toStdString();
    EXPECT_TRUE(failed.out.contains("Failed to delete the app account"))
        << failed.out.toStdString();
    EXPECT_TRUE(failed.out.contains(
        "The app account was removed from Oxa, but its token could not be removed from the TPM"))
        << failed.out.toStdString();
    EXPECT_FALSE(failed.out.contains("Oxa still holds")) << failed.out.toStdString();
    EXPECT_EQ(accounts(), 0);

    useTcti("");
    const KivRun deleted = kiv({"appaccount", "delete"});
    EXPECT_EQ(deleted.status, 0) << deleted.out.toStdString();
    EXPECT_TRUE(deleted.out.contains("App account has been deleted Successfully"))
        << deleted.out.toStdString();
    EXPECT_EQ(kiv({"appaccount", "create", "-u", kUser, "-p", kPassword}).status, 0);
    EXPECT_EQ(accounts(), 1);
}

TEST_F(AccountCommandsE2eTest, ClearCredentialsIsRefusedWhileInstalling)
{
    // A first run registers the agent with the BMC.
    const KivRun set = kiv({"-set", QStringLiteral("oxausername=%1").arg(kUser),
                            QStringLiteral("oxapassword=%1").arg(kPassword)});
    ASSERT_TRUE(set.out.contains("Successfully saved Oxa credentials")) << set.out.toStdString();
    // The BMC's copy of the agent's settings says a deploy is installing.
    const std::string settings = "/redfish/v1/systems/1/vrkiv/Settings";
    Json::Value get;
    get["path"] = settings;
    Json::Value document = m_bmc.command("resource-get", get)["value"];
    ASSERT_TRUE(document.isObject()) << settings;
    document["RequestStatus"] = "Installing";
    Json::Value put;
    put["path"] = settings;
    put["value"] = document;
    m_bmc.command("resource-put", put);

    // And so does the agent's own copy.
    QDirIterator local(QStringLiteral("/opt/kiv"), {"CKIVSettingsData.json"}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (local.hasNext()) {
        const QString path = local.next();
        QJsonDocument doc = QJsonDocument::fromJson(readAll(path));
        QJsonObject object = doc.object();
        object.insert(QStringLiteral("RequestStatus"), QStringLiteral("Installing"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(object).toJson());
    }

    const KivRun refused = kiv({"-clearoxacreds"});
    EXPECT_EQ(refused.status, 1) << refused.out.toStdString();
    EXPECT_TRUE(refused.out.contains(
        "Current deploy status is Installing. Oxa credentials cannot be cleared in this state"))
        << refused.out.toStdString();
    // Still stored.
    QStringList stored;
    QDirIterator it(QStringLiteral("/opt/kiv"), {"CKIVOxaDetails.json"}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        stored << it.next();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_TRUE(readAll(stored.first()).contains("username"));
}

} // namespace
