// The real "/opt/kiv/bin/kiv" on the on-demand road inside sim/sandbox
// --bmc-https-ca --pci DIR: command lines that do not parse, the words the
// runner takes out, the BMC credentials of the command line (stored by SET,
// asked for on a pseudo-terminal) and the small commands whose executors
// exist. No secret of these runs may reach a file or the console.
#include "bmccontrol.h"
#include "ptyprocess.h"
#include "secretsearch.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QStringList>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

const QString kKiv = QStringLiteral("/opt/kiv/bin/kiv");
const QString kSettings = QStringLiteral("/opt/kiv/vital/kiv.conf");
const QString kLogDir = QStringLiteral("/var/tmp/kiv");
const char kUser[] = "root";
// Distinct enough that a grep of the whole machine finds only real leaks.
const char kPassword[] = "Calvin-8y3Q";
const char kWrong[] = "Wrong-7Hk2";
const char kTyped[] = "Typed-Q4z9";

const QString kInvalid = QStringLiteral(
    "Command or parameter(s) is invalid or out-of-range. Use kiv /help to get available commands "
    "and syntax.\n");
const QString kSaved =
    QStringLiteral("Successfully saved Oxa credentials. Use the command kiv -clearoxacreds to "
                   "clear stored Oxa credentials.\n");
const QString kDenied =
    QStringLiteral("Oxa cannot be accessed with the username and password supplied.\n");

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

struct KivRun {
    int status = -1;
    QString out;
    QString log;
};

// The stored credential files wherever the agent keeps them.
QStringList credentialFiles()
{
    QStringList found;
    QDirIterator it(QStringLiteral("/opt/kiv"), {"CKIVOxaDetails.json", "kiv_aes"}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found << it.next();
    found.sort();
    return found;
}

// Files under the agent's and the test bed's writable trees that hold the
// text (programs left out).
QStringList filesHolding(const QByteArray &text)
{
    return filesHoldingText({QStringLiteral("/var/tmp"), QStringLiteral("/opt/kiv"),
                             QStringLiteral("/tmp"), QStringLiteral("/run")},
                            text,
                            {QStringLiteral(KIV_SOURCE_TREE), QStringLiteral(KIV_BUILD_TREE)});
}

class OnDemandE2eTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD")) << "run inside sim/sandbox";
        ASSERT_TRUE(bmctest::BmcControl::available());
        ASSERT_TRUE(QFileInfo::exists(kKiv));
        // Quick probes of the virtual NIC and the agent's pauses divided by
        // 100. The HTTP bounds are raised by as much, so a loaded machine's
        // slow handshake with the emulator is not taken for a dead BMC.
        if (s_settings.isEmpty()) {
            QByteArray text = readAll(kSettings);
            text.replace("scale=1\n", "scale=100\n");
            s_settings = text + "[timeouts]\nvnic_probe_pause_ms=100\n"
                                "http_connect_ms=3000000\nhttp_io_ms=30000000\n";
        }
        writeAll(kSettings, s_settings);
        m_bmc.reset();
        ASSERT_TRUE(m_bmc.waitIdle());
        m_bmc.command("https-reset");
        Json::Value user;
        user["user"] = kUser;
        user["password"] = kPassword;
        m_bmc.command("https-user", user);
        Json::Value f;
        f["generation"] = 7;
        m_bmc.command("facts", f);
        // The managers collection, which the connection test of SET reads.
        Json::Value managers;
        managers["path"] = "/redfish/v1/Managers";
        managers["value"]["Members"][0]["@odata.id"] = "/redfish/v1/Managers/1";
        m_bmc.command("resource-put", managers);
        const std::string command =
            std::string("'") + PCI_TREE_SCRIPT + "' --clean /sys/bus/pci/devices";
        ASSERT_EQ(vrsrvtest::run(command), 0) << command;
        for (const QString &file : credentialFiles())
            QFile::remove(file);
    }

    static QMap<QString, qint64> logSizes()
    {
        QMap<QString, qint64> sizes;
        for (const QFileInfo &f : QDir(kLogDir).entryInfoList({"kiv_*.log"}, QDir::Files))
            sizes[f.filePath()] = f.size();
        return sizes;
    }
    static QString logsSince(const QMap<QString, qint64> &sizes)
    {
        QString added;
        for (const QFileInfo &f : QDir(kLogDir).entryInfoList({"kiv_*.log"}, QDir::Files))
            added += QString::fromUtf8(readAll(f.filePath()).mid(int(sizes.value(f.filePath()))));
        return added;
    }
    KivRun kiv(const QStringList &args)
    {
        const QMap<QString, qint64> before = logSizes();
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
        r.log = logsSince(before);
        return r;
    }
    void storeCredentials()
    {
        const KivRun r = kiv({QStringLiteral("-set"), QStringLiteral("oxausername=%1").arg(kUser),
                              QStringLiteral("oxapassword=%1").arg(kPassword)});
        ASSERT_TRUE(r.out.startsWith(kSaved)) << r.out.toStdString() << r.log.toStdString();
    }
    void expectNoSecretAnywhere(const QString &console = QString())
    {
        for (const char *secret : {kPassword, kWrong, kTyped}) {
            SCOPED_TRACE(secret);
            EXPECT_EQ(filesHolding(QByteArray(secret)), QStringList());
            EXPECT_FALSE(console.contains(QLatin1String(secret)));
        }
    }

    bmctest::BmcControl m_bmc;
    static QByteArray s_settings;
};

QByteArray OnDemandE2eTest::s_settings;

TEST_F(OnDemandE2eTest, LinesThatDoNotParse)
{
    const QList<QStringList> lines = {
        {}, {"status"}, {"-", "status"}, {"-nosuch"}, {"--SILENT", "-version"}};
    for (const QStringList &line : lines) {
        SCOPED_TRACE(line.join(' ').toStdString());
        const KivRun r = kiv(line);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kInvalid);
    }
}

TEST_F(OnDemandE2eTest, SilentAndInstallerWordsAreTakenOut)
{
    const KivRun plain = kiv({QStringLiteral("-version")});
    ASSERT_EQ(plain.status, 0);
    ASSERT_TRUE(plain.out.contains("version 6.7.0.0")) << plain.out.toStdString();

    // "--silent" written exactly goes and changes nothing else.
    const KivRun silent = kiv({QStringLiteral("--silent"), QStringLiteral("-version")});
    EXPECT_EQ(silent.status, 0);
    EXPECT_EQ(silent.out, plain.out);

    // Every exact "-installer" goes; the line is logged without them.
    const KivRun installer = kiv(
        {QStringLiteral("-installer"), QStringLiteral("-version"), QStringLiteral("-installer")});
    EXPECT_EQ(installer.status, 0);
    EXPECT_EQ(installer.out, plain.out);
    EXPECT_TRUE(installer.log.contains("Detected Installer parameter, truncating it to -version\n"))
        << installer.log.toStdString();
}

TEST_F(OnDemandE2eTest, SetStoresCredentialsInPrivateFiles)
{
    // A wrong password stores nothing.
    const KivRun wrong = kiv({QStringLiteral("-set"), QStringLiteral("oxausername=%1").arg(kUser),
                              QStringLiteral("oxapassword=%1").arg(kWrong)});
    EXPECT_TRUE(wrong.out.startsWith(kDenied)) << wrong.out.toStdString();
    EXPECT_EQ(credentialFiles(), QStringList());

    const KivRun right = kiv({QStringLiteral("-set"), QStringLiteral("oxausername=%1").arg(kUser),
                              QStringLiteral("oxapassword=%1").arg(kPassword)});
    EXPECT_TRUE(right.out.startsWith(kSaved)) << right.out.toStdString() << right.log.toStdString();
    // The set executor runs after the credential step and has nothing of
    // its own to refuse.
    EXPECT_EQ(right.status, 0) << right.out.toStdString();
    const QStringList files = credentialFiles();
    ASSERT_EQ(files.size(), 2) << files.join(' ').toStdString();
    for (const QString &file : files) {
        SCOPED_TRACE(file.toStdString());
        struct stat st;
        ASSERT_EQ(::lstat(file.toLocal8Bit().constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_FALSE(holdsSecret(readAll(file), kPassword));
    }

    // The stored account serves the next command without any on its line.
    const KivRun status = kiv({QStringLiteral("-isselfupdate")});
    EXPECT_FALSE(status.out.contains("high security modes")) << status.out.toStdString();
    expectNoSecretAnywhere(wrong.out + right.out + status.out);
}

TEST_F(OnDemandE2eTest, MissingPasswordIsAskedWithoutEcho)
{
    storeCredentials();
    std::vector<std::string> env;
    for (const QString &e : QProcessEnvironment::systemEnvironment().toStringList())
        if (!e.startsWith("BRAMBLE=") && !e.startsWith("MINISOBRAMBLE="))
            env.push_back(e.toStdString());
    ASSERT_TRUE(ptytest::ensurePtyDevices());
    ptytest::PtyProcess child(kKiv.toStdString(), {"-clearstaging", "OXAUSERNAME=root"}, env);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.readUntil("Provide Oxa password for Oxa username: ", 120000))
        << child.output();
    // One key at a time, each while the agent reads with echo off.
    for (const char c : std::string(kTyped) + "\n") {
        ASSERT_TRUE(child.waitEchoOff(60000));
        ASSERT_TRUE(child.type(std::string(1, c)));
    }
    const int status = child.wait(180000);
    EXPECT_NE(status, -1) << child.output();
    const std::string out = child.output();
    EXPECT_EQ(out.find(kTyped), std::string::npos) << out;
    EXPECT_EQ(out.find("*"), std::string::npos) << "nothing stands in for the keys either";
    expectNoSecretAnywhere(QString::fromStdString(out));
}

// The small commands whose executors exist, end to end.
TEST_F(OnDemandE2eTest, SmallCommands)
{
    storeCredentials();
    const QByteArray help = readAll(QStringLiteral("/opt/kiv/doc/OnDemandHelp.txt"));
    ASSERT_FALSE(help.isEmpty());

    const KivRun version = kiv({QStringLiteral("-version")});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.contains("version 6.7.0.0")) << version.out.toStdString();

    const KivRun shown = kiv({QStringLiteral("-help")});
    EXPECT_EQ(shown.status, 0);
    EXPECT_TRUE(shown.out.contains(QString::fromUtf8(help).trimmed())) << shown.out.toStdString();

    const KivRun selfUpdate = kiv({QStringLiteral("-isselfupdate")});
    // The query always ends with 1, whatever it prints.
    EXPECT_EQ(selfUpdate.status, 1);
    EXPECT_EQ(selfUpdate.out, "no\n");

    const QString staged = QStringLiteral("/var/tmp/kiv/stagingdirectory/left-over.rpm");
    QDir().mkpath(QFileInfo(staged).path());
    writeAll(staged, "x");
    const KivRun cleared = kiv({QStringLiteral("-clearstaging")});
    EXPECT_EQ(cleared.status, 0);
    EXPECT_EQ(cleared.out, "Cleared Staging directory\n");
    EXPECT_FALSE(QFileInfo::exists(staged)) << cleared.log.toStdString();

    const QString exported = QStringLiteral("/var/tmp/exported.cfg");
    QFile::remove(exported);
    const KivRun exportRun = kiv({QStringLiteral("-exportconfig"), exported});
    EXPECT_EQ(exportRun.status, 0);
    EXPECT_TRUE(exportRun.out.startsWith("Exporting configuration setting to " + exported + '\n'))
        << exportRun.out.toStdString();
    EXPECT_TRUE(QFileInfo(exported).isFile()) << exportRun.log.toStdString();
    EXPECT_FALSE(readAll(exported).isEmpty());

    expectNoSecretAnywhere(version.out + shown.out + selfUpdate.out + cleared.out + exportRun.out);
}

// An Mk9 server (its SMBIOS product name): the agent needs no stored BMC
// account there; the account given still serves the run's own requests.
// Runs only in the sandbox given that table.
TEST_F(OnDemandE2eTest, Mk9NeedsNoStoredCredentials)
{
    if (!QFileInfo::exists(QStringLiteral("/sys/firmware/dmi/tables/DMI")))
        GTEST_SKIP() << "needs the sandbox with the Mk9 SMBIOS table";
    const unsigned before = m_bmc.command("https-requests")["requests"].size();
    const KivRun r = kiv({QStringLiteral("-set"), QStringLiteral("oxausername=%1").arg(kUser),
                          QStringLiteral("oxapassword=%1").arg(kPassword)});
    EXPECT_TRUE(r.out.startsWith(QStringLiteral("Credentials not required on this system.\n")))
        << r.out.toStdString() << r.log.toStdString();
    EXPECT_EQ(credentialFiles(), QStringList());
    const Json::Value requests = m_bmc.command("https-requests")["requests"];
    bool loggedInAsGiven = false;
    for (unsigned i = before; i < requests.size(); ++i) {
        const Json::Value &q = requests[i];
        if (q["method"].asString() == "POST" &&
            q["target"].asString().find("Sessions") != std::string::npos &&
            q["body"].asString().find(std::string("\"") + kUser + "\"") != std::string::npos)
            loggedInAsGiven = true;
    }
    EXPECT_TRUE(loggedInAsGiven) << "no login with the account given";
    expectNoSecretAnywhere(r.out);
}

} // namespace

namespace {

// "STATUS" end to end: the report alone, and the views with
// "serversettings" in either spelling; none of them changes a document.
TEST_F(OnDemandE2eTest, StatusCommands)
{
    storeCredentials();
    const auto documents = [] {
        QMap<QString, QByteArray> files;
        QDirIterator it(QStringLiteral("/opt/kiv/6_7_0_0"), QDir::Files);
        while (it.hasNext()) {
            const QString path = it.next();
            files[path] = readAll(path);
        }
        return files;
    };
    const KivRun plain = kiv({QStringLiteral("-status")});
    EXPECT_EQ(plain.status, 0) << plain.log.toStdString();
    EXPECT_TRUE(plain.out.contains("System Update Manager...................: "))
        << plain.out.toStdString();
    EXPECT_TRUE(plain.out.contains("Oxa Security Mode")) << plain.out.toStdString();

    // A BMC in a high-security state: the install-set view, no USB medium.
    Json::Value facts;
    facts["security_state"] = 4;
    m_bmc.command("facts", facts);
    const QMap<QString, QByteArray> before = documents();
    for (const char *word : {"serversettings", "ServerSettings"}) {
        SCOPED_TRACE(word);
        const KivRun view = kiv({QStringLiteral("-status"), QLatin1String(word)});
        EXPECT_EQ(view.status, 0) << view.log.toStdString();
        EXPECT_TRUE(view.out.contains("Bios:NA; LocalStorage:NA; Deploy:Uninitialized"))
            << view.out.toStdString();
        EXPECT_TRUE(view.out.contains("Oxa Security Mode.......................: High Security"))
            << view.out.toStdString();
        EXPECT_FALSE(view.out.contains("System Update Manager")) << view.out.toStdString();
        EXPECT_EQ(documents(), before);
    }
    expectNoSecretAnywhere(plain.out);
}

} // namespace
