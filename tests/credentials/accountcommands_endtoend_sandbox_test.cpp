// The application-account and clear-credentials commands as a new user
// runs them: the real "/opt/kiv/bin/kiv" inside sim/sandbox --bmc-https-ca
// --swtpm --pci DIR, against the emulated newest BMC.
#include "bmccontrol.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <string>

namespace {

const QString kKiv = QStringLiteral("/opt/kiv/bin/kiv");
const QString kSettings = QStringLiteral("/opt/kiv/vital/kiv.conf");
const char kUser[] = "admin";
const char kPassword[] = "S3cret!";

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Log files (and every other file) of the writable trees holding the text.
QStringList filesHolding(const QByteArray &text)
{
    QStringList found;
    for (const QString &root : {QStringLiteral("/var/tmp"), QStringLiteral("/opt/kiv"),
                                QStringLiteral("/tmp"), QStringLiteral("/run")}) {
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info(path);
            if (info.isSymLink() || info.size() > 64 * 1024 * 1024)
                continue;
            const QByteArray bytes = readAll(path);
            if (!bytes.startsWith("\x7f"
                                  "ELF") &&
                bytes.contains(text))
                found << path;
        }
    }
    return found;
}

struct KivRun {
    int status = -1;
    QString out;
};

class AccountCommandsE2eTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD")) << "run inside sim/sandbox";
        ASSERT_TRUE(bmctest::BmcControl::available());
        ASSERT_TRUE(QFileInfo::exists(kKiv));
        QByteArray settings = readAll(kSettings);
        if (!settings.contains("vnic_probe_pause_ms")) {
            settings.replace("scale=1\n", "scale=100\n");
            settings += "[timeouts]\nvnic_probe_pause_ms=100\n";
            QFile f(kSettings);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(settings);
        }
        m_bmc.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
        m_bmc.command("https-reset");
        Json::Value user;
        user["user"] = kUser;
        user["password"] = kPassword;
        m_bmc.command("https-user", user);
        Json::Value facts;
        facts["generation"] = 7;
        m_bmc.command("facts", facts);
        Json::Value managers;
        managers["path"] = "/redfish/v1/Managers";
        managers["value"]["Members"][0]["@odata.id"] = "/redfish/v1/Managers/1";
        m_bmc.command("resource-put", managers);
        const std::string command =
            std::string("'") + PCI_TREE_SCRIPT + "' --clean /sys/bus/pci/devices";
        ASSERT_EQ(vrsrvtest::run(command), 0) << command;
    }

    KivRun kiv(const QStringList &args)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("BRAMBLE"));
        env.remove(QStringLiteral("MINISOBRAMBLE"));
        p.setProcessEnvironment(env);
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

    bmctest::BmcControl m_bmc;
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
