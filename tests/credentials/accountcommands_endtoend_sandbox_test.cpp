// The application-account and clear-credentials commands as a new user
// runs them: the real "/opt/kiv/bin/kiv" inside sim/sandbox --bmc-https-ca
// --swtpm --pci DIR, against the emulated newest BMC.
#include "kivendtoendsupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <string>

namespace {

using namespace credtest;

const char kUser[] = "admin";
const char kPassword[] = "S3cret!";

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
    int accounts()
    {
        const Json::Value answer = m_bmc.command("https-app-accounts");
        return int(answer["accounts"].size());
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
