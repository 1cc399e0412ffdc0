// The bundle import inside sim/sandbox --bmc-https-ca --vmedia: bundle
// images made by sim/fixtures/make-bundle with the agent's configuration
// directory, presented by the emulator's virtual media and mounted as a
// DVD; the real state interface, set executor and backup exporter, and
// the service stand-ins. Checked on the result, the console, the log, the
// emulator's virtual-media history and the documents.
#include "stateinterfacefixture.h"

#include "app/config/importconfigfromzpkcommandexecutor.h"
#include "app/framework/commandexecutorfactory.h"
#include "app/set/setcommandexecutor.h"
#include "standins.h"

#include "global.h"
#include "sandboxworklock.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace statetest;

const char kDevices[] = R"({"devices":[{"id":"1","media_types":["Floppy","USBStick"]},)"
                        R"({"id":"2","media_types":["CD","DVD"]}]})";
const QString kImages = QStringLiteral("/tmp/kiv-zpk-images");
const QString kFixed = QStringLiteral("/media/vrkivvmediaiso");
const char kConf[] = "vrkiv-1.0.1-6.7.0.linux.x86_64";
// The baseline as a manager sets it: with an account in the URI.
const std::string kUrl = "https://fleet:Depot-Pw-5521@depot.example.com/bundle.iso";

int shell(const QString &command, QString *output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), command});
    const bool done = p.waitForFinished(120000);
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return done && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

class ImportFromBundleTest : public StateInterfaceTest
{
protected:
    static void SetUpTestSuite()
    {
        if (QDir(kImages).exists())
            return;
        // Each configuration directory holds one kiv_cfg.dat; the image
        // names say what lies in the packages directory.
        const QString steps =
            QStringLiteral(
                "set -e; mkdir -p %1 && cd %1; B=%2; C=%3;"
                "mkdir a b bad link big;"
                "printf '[<POLLINGINTERVALINMINUTES>]\\n33\\n' > a/kiv_cfg.dat;"
                "printf '[<POLLINGINTERVALINMINUTES>]\\n44\\n' > b/kiv_cfg.dat;"
                "printf '[<POLLINGINTERVALINMINUTES>]\\n55\\n[<MODE>]\\nsometimes\\n' "
                "> bad/kiv_cfg.dat;"
                "ln -s /etc/passwd link/kiv_cfg.dat;"
                "{ printf '[<POLLINGINTERVALINMINUTES>]\\n66\\n'; head -c 1048576 /dev/zero "
                "| tr '\\0' '#'; echo; } > big/kiv_cfg.dat;"
                "$B --volume ZPKA --conf $C=a packages.iso >/dev/null;"
                "$B --volume ZPKV --root vr --conf $C=b vr.iso >/dev/null;"
                // Listed later in name order, given first.
                "$B --volume ZPK2 --conf vrkiv-1.0.1-6.7.1.linux.x86_64=b --conf $C=a "
                "two.iso >/dev/null;"
                "$B --volume ZPKN none.iso >/dev/null;"
                "$B --volume ZPKL --conf $C=link link.iso >/dev/null;"
                "$B --volume ZPKI --conf $C=bad invalid.iso >/dev/null;"
                "$B --volume ZPKB --conf $C=big big.iso >/dev/null;")
                .arg(kImages, QStringLiteral(MAKE_BUNDLE), QLatin1String(kConf));
        QString out;
        ASSERT_EQ(shell(steps, &out), 0) << out.toStdString();
    }

    void SetUp() override
    {
        useSandboxWorkLock();
        StateInterfaceTest::SetUp();
        ::unsetenv("KIV_STANDINS");
        put("/redfish/v1/Managers/1", R"({"Id":"1"})");
        m_bmc.command("vmedia", parse(kDevices));
        Json::Value p;
        p["type"] = "DVD";
        p["road"] = "device";
        p["vendor"] = "VRN";
        p["model"] = "Virtual DVD-ROM";
        ASSERT_TRUE(m_bmc.command("vmedia-present", p)["ok"].asBool());
        registerAgent();
        restart();
        QDir(QStringLiteral("/var/tmp/kiv")).removeRecursively();
        ASSERT_EQ(mkdir("/var/tmp/kiv", 0700), 0);
        ASSERT_TRUE(QDir().mkpath(CGlobal::applicationDirPath() + "/../config"));
        ASSERT_EQ(state().setInt(kVrKiv, "PollingIntervalInMinutes", 20), 0);
        ASSERT_EQ(state().setString(kSettings, "UriBaseline", QString::fromStdString(kUrl)), 0);
        given("Installing", true);
    }
    void TearDown() override
    {
        adapter().ejectVirtualMedia(QStringLiteral("DVD"));
        umount2(QFile::encodeName(kFixed).constData(), MNT_DETACH);
        QDir().rmdir(kFixed);
        StateInterfaceTest::TearDown();
    }

    void given(const char *status, bool selfUpdate)
    {
        ASSERT_EQ(state().setString(kSettings, "RequestStatus", status), 0);
        ASSERT_EQ(state().setBool(kVrKiv, "IsSelfUpdate", selfUpdate), 0);
    }
    void image(const char *file)
    {
        Json::Value i;
        i["url"] = kUrl;
        i["file"] = (kImages + QLatin1Char('/') + QLatin1String(file)).toStdString();
        ASSERT_TRUE(m_bmc.command("vmedia-image", i)["ok"].asBool());
    }

    // The row's graph: the set executor with the import flag and the
    // second quiet flag, the service stand-ins, the real backup exporter.
    int run(bool quiet = false)
    {
        const CCommandExecutorSharedPtr backup = CCommandExecutorFactory::createBackupExporter(
            quiet, true, QStringLiteral("../config/backup_cfg.dat"), &state(), false);
        const CSetCommandExecutorSharedPtr set(new CSetCommandExecutor(
            quiet, true, &state(), {},
            CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Register, &state())),
            CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Deregister, &state())),
            backup, QStringLiteral("/opt/kiv/bin/kiv"), true));
        CImportConfigFromZPKCommandExecutor import(quiet, true, &state(), &adapter(), m_rest.get(),
                                                   {}, set);
        m_history = historyMark();
        m_logStart = m_log.text().size();
        testing::internal::CaptureStdout();
        const int result = import.execute();
        fflush(stdout);
        m_printed = QString::fromStdString(testing::internal::GetCapturedStdout());
        return result;
    }

    Json::ArrayIndex historyMark() { return m_bmc.command("vmedia-state")["history"].size(); }
    // The virtual-media history since the run: "insert" or "eject".
    std::vector<std::string> history()
    {
        const Json::Value all = m_bmc.command("vmedia-state")["history"];
        std::vector<std::string> out;
        for (Json::ArrayIndex i = m_history; i < all.size(); ++i)
            out.push_back(all[i]["action"].asString());
        return out;
    }
    QString logSince() const { return m_log.text().mid(m_logStart); }
    // Whether the log since the run holds the text, however the log
    // wrapped it.
    bool loggedSince(const QString &text) const
    {
        auto flat = [](QString s) { return s.remove(QRegularExpression(QStringLiteral("\\s"))); };
        return flat(logSince()).contains(flat(text));
    }
    int polling() { return state().getInt(kVrKiv, "PollingIntervalInMinutes"); }

    QString m_printed;
    Json::ArrayIndex m_history = 0;
    int m_logStart = 0;
};

const std::vector<std::string> kInsertEject{"insert", "eject"};

TEST_F(ImportFromBundleTest, RefusedOutsideAnInstallingSelfUpdate)
{
    image("packages.iso");
    struct Row {
        const char *status;
        bool selfUpdate;
    };
    for (const Row &row : {Row{"Installing", false}, Row{"Staged", true}, Row{"Pending", true}}) {
        SCOPED_TRACE(row.status);
        given(row.status, row.selfUpdate);
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(m_printed, "");
        EXPECT_TRUE(logSince().contains(QStringLiteral("Current deploy status is %1. ImportConfig "
                                                       "command is not allowed")
                                            .arg(row.status)));
        EXPECT_TRUE(history().empty());
        EXPECT_EQ(polling(), 20);
    }
}

TEST_F(ImportFromBundleTest, AppliesTheBundlesFileAndEjects)
{
    struct Row {
        const char *file;
        int polling;
    };
    // "packages", "vr/swpackages", and two directories taken by name.
    for (const Row &row : {Row{"packages.iso", 33}, Row{"vr.iso", 44}, Row{"two.iso", 33}}) {
        SCOPED_TRACE(row.file);
        ASSERT_EQ(state().setInt(kVrKiv, "PollingIntervalInMinutes", 20), 0);
        image(row.file);
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(m_printed, "");
        EXPECT_EQ(polling(), row.polling);
        EXPECT_EQ(history(), kInsertEject);
        const QString log = logSince();
        EXPECT_TRUE(log.contains("Configuration settings imported successfully"));
        EXPECT_TRUE(log.contains("Dismounting ISO"));
        EXPECT_FALSE(log.contains("Depot-Pw-5521"));
        EXPECT_FALSE(log.contains("Dismounting ISO failed"));
    }
}

TEST_F(ImportFromBundleTest, MissingOrUnusableFileStillEjects)
{
    struct Row {
        const char *file;
        QString message;
    };
    const QString linked = kFixed + "/packages/" + kConf + "_conf/kiv_cfg.dat";
    const Row rows[] = {
        {"none.iso", QStringLiteral("Config file does not exist in ZPK")},
        // A link on the image is never followed.
        {"link.iso", "Config file " + linked + " does not exist in ZPK"},
        {"big.iso", "Error while reading config file " + linked},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file);
        image(row.file);
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(m_printed, "");
        EXPECT_TRUE(loggedSince(row.message)) << logSince().toStdString();
        EXPECT_EQ(history(), kInsertEject);
        EXPECT_EQ(polling(), 20);
    }
}

TEST_F(ImportFromBundleTest, BusyVirtualMediaGives29WithoutEject)
{
    image("packages.iso");
    // The one connection is taken by a floppy.
    Json::Value devices = parse(kDevices);
    devices["max_connections"] = 1;
    m_bmc.command("vmedia", devices);
    QString etag;
    ASSERT_EQ(adapter().insertVirtualMedia(QStringLiteral("http://depot/f.img"),
                                           QStringLiteral("Floppy"), etag),
              0);
    EXPECT_EQ(run(), 29);
    EXPECT_TRUE(logSince().contains("Unable to mount ZPK because Oxa virtual media is busy"));
    for (const std::string &action : history())
        EXPECT_NE(action, "eject");
    EXPECT_EQ(polling(), 20);
}

TEST_F(ImportFromBundleTest, OnlyTheValueChecksTextReachesTheConsole)
{
    image("invalid.iso");
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(m_printed, "Invalid options: Supported values are OnDemand, AutoStage, AutoDeploy or "
                         "AutoDeployReboot\n");
    EXPECT_EQ(polling(), 20);
    EXPECT_TRUE(logSince().contains("Error while reading config file"));
    EXPECT_EQ(history(), kInsertEject);
}

} // namespace
