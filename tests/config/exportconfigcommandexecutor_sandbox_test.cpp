// The export executor on the real state interface over the agent's
// documents in "/opt/kiv/6_7_0_0", against the emulator inside
// sim/sandbox: which uses carry the internal block, the file name, the
// failures that leave an old file whole, the modes of the backups, the
// system-inventory copy and the masked baseline URI.
#include "app/config/configfile.h"
#include "app/config/exportconfigcommandexecutor.h"
#include "app/framework/commandexecutorfactory.h"
#include "frameworktestsupport.h"
#include "stateinterfacefixture.h"

#include "command/command.h"
#include "fixedtimesource.h"
#include "global.h"
#include "logcapture.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace {

using namespace statetest;

const char kStaging[] = "/var/tmp/kiv/stagingdirectory";
const char kInventoryFile[] = "/var/tmp/kiv/stagingdirectory/ExportedSystemInventoryData.json";
const char kBackup[] = "/opt/kiv/bin/../config/backup_cfg.dat";
const char kInstalling[] = "/opt/kiv/bin/../config/backup_cfg_installing.dat";

HIntentList fileName(const QString &name, const QString &value)
{
    HSharedPtr r(new CHIntent(QStringLiteral("parameter")));
    r->setString(QStringLiteral("parameter_name"), name);
    r->setString(QStringLiteral("parameter_value"), value);
    return {r};
}

QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(unreadable)");
}

int modeOf(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

class ExportConfigTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        registerAgent();
        restart();
        QDir(QStringLiteral("/var/tmp/kiv")).removeRecursively();
        ASSERT_EQ(mkdir("/var/tmp/kiv", 0700), 0);
        ASSERT_EQ(mkdir(kStaging, 0700), 0);
        ASSERT_EQ(state().setString(kVrKiv, "StagingDirectory", kStaging), 0);
        QDir(QStringLiteral("/tmp/e")).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/tmp/e")));
    }

    // Runs one executor; stdout is kept in m_printed.
    int run(bool quiet, bool secondQuiet, bool backup, const HIntentList &params, bool internal)
    {
        CExportConfigCommandExecutor exporter(quiet, secondQuiet, backup, &state(), params,
                                              internal);
        testing::internal::CaptureStdout();
        const int result = exporter.execute();
        fflush(stdout);
        m_printed = testing::internal::GetCapturedStdout();
        return result;
    }
    int exportTo(const QString &path, bool backup = false, bool internal = false)
    {
        return run(false, false, backup, fileName("FILENAME", path), internal);
    }

    LogCapture m_log;
    std::string m_printed;
};

TEST_F(ExportConfigTest, InternalBlockByFlagsAndSelfUpdate)
{
    struct Row {
        bool backup;
        bool internal;
        bool selfUpdate;
        const char *first; // the first entry of the file
    };
    const Row rows[] = {
        {false, false, false, "[<FORCE>]\n"},
        {false, false, true, "[<ISSELFUPDATE>]\ntrue\n"},
        {true, false, false, "[<FORCE>]\n"},
        {true, false, true, "[<FORCE>]\n"},
        {true, true, false, "[<ISSELFUPDATE>]\nfalse\n"},
        {true, true, true, "[<ISSELFUPDATE>]\ntrue\n"},
        {false, true, false, "[<ISSELFUPDATE>]\nfalse\n"},
        {false, true, true, "[<ISSELFUPDATE>]\ntrue\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "backup " << row.backup << " internal " << row.internal
                                        << " self-update " << row.selfUpdate);
        ASSERT_EQ(state().setBool(kVrKiv, "IsSelfUpdate", row.selfUpdate), 0);
        QFile::remove(kInventoryFile);
        const QString before = m_log.text();
        const QString path = QStringLiteral("/tmp/e/conf.dat");
        EXPECT_EQ(exportTo(path, row.backup, row.internal), 0);
        const QByteArray text = bytesOf(path);
        EXPECT_TRUE(text.startsWith(row.first)) << text.left(40).toStdString();
        const bool block = text.startsWith("[<ISSELFUPDATE>]");
        EXPECT_EQ(text.contains("[<REQUESTSTATUS>]"), block);
        EXPECT_EQ(QFile::exists(kInventoryFile), block);
        EXPECT_EQ(m_log.text()
                      .mid(before.size())
                      .contains("Successfully exported system inventory content"),
                  block);
    }
}

TEST_F(ExportConfigTest, DefaultNameAndConsoleCopy)
{
    FixedTimeSource clock(QDateTime(QDate(2026, 12, 14), QTime(9, 30, 5)));
    ScopedTimeSource scoped(&clock);
    const QString expected =
        CGlobal::applicationDirPath() + "/TidewellToolsConfiguration_14-12-2026_09-30-05.dat";
    const QRegularExpression pattern(QStringLiteral(
        "/TidewellToolsConfiguration_\\d\\d-\\d\\d-\\d{4}_\\d\\d-\\d\\d-\\d\\d\\.dat$"));
    ASSERT_TRUE(pattern.match(expected).hasMatch());
    struct Row {
        const char *what;
        HIntentList params;
    };
    const Row rows[] = {
        {"no records", {}},
        {"an empty value", fileName("FILENAME", "")},
        {"a lower-case name", fileName("filename", "/tmp/e/other.dat")},
        {"another name", fileName("FILE", "/tmp/e/other.dat")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        QFile::remove(expected);
        EXPECT_EQ(run(false, false, false, row.params, false), 0);
        EXPECT_TRUE(QFile::exists(expected));
        EXPECT_FALSE(QFile::exists("/tmp/e/other.dat"));
        EXPECT_EQ(modeOf(expected), 0600);
        const QStringList lines = QString::fromStdString(m_printed).split('\n');
        // The copy's last line end, then the one the message adds.
        ASSERT_EQ(lines.size(), 18) << m_printed;
        EXPECT_EQ(lines[0], "Exporting configuration setting to " + expected);
        for (int i = 1; i <= 14; ++i)
            EXPECT_EQ(lines[i].indexOf(":  "), 50) << lines[i].toStdString();
        EXPECT_EQ(lines[15], "");
        EXPECT_EQ(lines[16], "Exported to " + expected + " successfully");
        EXPECT_EQ(lines[17], "");
    }
    QFile::remove(expected);
}

TEST_F(ExportConfigTest, ParsedCommandReachesTheExporterThroughTheFactory)
{
    CCommand command(8, QStringLiteral("EXPORTCONFIG"), QStringLiteral(" /tmp/e/new/conf.dat "),
                     &state());
    ASSERT_TRUE(command.validateParameters());
    bool ok = false;
    const HIntentList params = command.getCommandRecord()
                                   ->getHIntent(QStringLiteral("parameters"), ok)
                                   ->getHIntentList(QStringLiteral("parameter"), ok);
    CCommandExecutorFactory factory(&state(), &adapter(), m_rest.get(), false, false, false, false);
    CCommandExecutorSharedPtr executor;
    ASSERT_TRUE(factory.createExecutor(8, params, executor, false));
    ASSERT_TRUE(executor.dynamicCast<CExportConfigCommandExecutor>());
    testing::internal::CaptureStdout();
    EXPECT_EQ(executor->execute(), 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("Exporting configuration setting to /tmp/e/new/conf.dat\n", 0), 0u);
    EXPECT_NE(printed.find("\nExported to /tmp/e/new/conf.dat successfully\n"), std::string::npos);
    EXPECT_TRUE(bytesOf("/tmp/e/new/conf.dat").startsWith("[<FORCE>]\n"));

    // The backup exporter never prints, whatever the quiet flag.
    const CExportConfigCommandExecutorSharedPtr backup =
        CCommandExecutorFactory::createBackupExporter(
            false, true, QStringLiteral("../config/backup_cfg.dat"), &state(), false);
    ASSERT_TRUE(backup);
    EXPECT_TRUE(backup->isBackup());
    EXPECT_FALSE(backup->isInternal());
    EXPECT_EQ(backup->filePath(), CGlobal::applicationDirPath() + "/../config/backup_cfg.dat");
}

TEST_F(ExportConfigTest, MissingDirectoriesAreMadeByTheExport)
{
    // Made here, after the gate, one component at a time; a link root owns
    // (as the system's own) is followed.
    ASSERT_TRUE(QDir().mkpath("/tmp/e/real"));
    ASSERT_EQ(symlink("/tmp/e/real", "/tmp/e/rootlink"), 0);
    EXPECT_EQ(exportTo("/tmp/e/rootlink/x1/y2/conf.dat"), 0) << m_printed;
    EXPECT_TRUE(bytesOf("/tmp/e/real/x1/y2/conf.dat").startsWith("[<FORCE>]\n"));
    EXPECT_TRUE(m_log.text().contains("Absolute path of the file is /tmp/e/rootlink/x1/y2"));
    EXPECT_EQ(frameworktest::levelOf(m_log.text(), "Successfully created the location provided"),
              "[INFO]");
}

TEST_F(ExportConfigTest, FailuresAreReportedAndLeaveTheOldFileWhole)
{
    // Below a link another user planted: nothing is made through it.
    ASSERT_TRUE(QDir().mkpath("/tmp/e/target"));
    ASSERT_EQ(symlink("/tmp/e/target", "/tmp/e/planted"), 0);
    ASSERT_EQ(lchown("/tmp/e/planted", 65534, 65534), 0);
    EXPECT_EQ(exportTo("/tmp/e/planted/missing/conf.dat"), 1);
    EXPECT_EQ(m_printed, "Failed to export: Unable to create /tmp/e/planted/missing/conf.dat "
                         "file\n");
    EXPECT_EQ(frameworktest::levelOf(m_log.text(), "Failed to export: Unable to create"),
              "[ERROR]");
    EXPECT_EQ(frameworktest::levelOf(m_log.text(), "Could not create the provided location"),
              "[INFO]");
    EXPECT_TRUE(QDir("/tmp/e/target").isEmpty());

    // A read-only bind mount over a directory holding an earlier export.
    ASSERT_TRUE(QDir().mkpath("/tmp/e/ro"));
    QFile old("/tmp/e/ro/conf.dat");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("[<MODE>]\nautostage\n");
    old.close();
    ASSERT_EQ(mount("/tmp/e/ro", "/tmp/e/ro", nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, "/tmp/e/ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(exportTo("/tmp/e/ro/conf.dat"), 1);
    EXPECT_EQ(m_printed, "Failed to export: Unable to create /tmp/e/ro/conf.dat file\n");
    EXPECT_EQ(bytesOf("/tmp/e/ro/conf.dat"), "[<MODE>]\nautostage\n");
    EXPECT_EQ(QDir("/tmp/e/ro").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"conf.dat"});
    ASSERT_EQ(umount2("/tmp/e/ro", 0), 0);

    // A directory at the path itself.
    ASSERT_TRUE(QDir().mkpath("/tmp/e/dir.dat"));
    EXPECT_EQ(exportTo("/tmp/e/dir.dat"), 1);
}

TEST_F(ExportConfigTest, BackupsAndInventoryAreOwnerOnly)
{
    EXPECT_EQ(modeOf("/opt/kiv/config"), 0700);
    for (const char *path : {kBackup, kInstalling}) {
        SCOPED_TRACE(path);
        const bool internal = QString(path) == kInstalling;
        QFile::remove(path);
        EXPECT_EQ(run(false, true, true, fileName("FILENAME", path), internal), 0);
        EXPECT_EQ(m_printed, "");
        EXPECT_EQ(modeOf(path), 0600);
        ASSERT_EQ(chmod(path, 0644), 0);
        EXPECT_EQ(run(false, true, true, fileName("FILENAME", path), internal), 0);
        EXPECT_EQ(modeOf(path), 0600);
        EXPECT_EQ(bytesOf(path).startsWith("[<ISSELFUPDATE>]\nfalse\n"), internal);
    }
    EXPECT_EQ(modeOf(kInventoryFile), 0600);
    ASSERT_EQ(chmod(kInventoryFile, 0644), 0);
    EXPECT_EQ(run(true, true, true, fileName("FILENAME", kInstalling), true), 0);
    EXPECT_EQ(modeOf(kInventoryFile), 0600);

    // A user export: a new file is owner-only, an existing one keeps its mode.
    EXPECT_EQ(exportTo("/tmp/e/user.dat"), 0);
    EXPECT_EQ(modeOf("/tmp/e/user.dat"), 0600);
    ASSERT_EQ(chmod("/tmp/e/user.dat", 0640), 0);
    EXPECT_EQ(exportTo("/tmp/e/user.dat"), 0);
    EXPECT_EQ(modeOf("/tmp/e/user.dat"), 0640);
}

TEST_F(ExportConfigTest, InventoryCopyDropsTheTypeMembers)
{
    QJsonObject inventory = documentObject(kInventory);
    inventory["Type"] = "SystemInventory";
    inventory["@odata.type"] = "#SystemInventory.v1_0_0.SystemInventory";
    inventory["NodeStatus"] = "Staged";
    QJsonArray components;
    components.append(QJsonObject{{"ComponentFileName", "fw.zpk"}});
    inventory["ComponentInventory"] = components;
    writeDocumentBytes(kInventory, QJsonDocument(inventory).toJson());

    EXPECT_EQ(exportTo("/tmp/e/conf.dat", true, true), 0);
    const QJsonObject written = QJsonDocument::fromJson(bytesOf(kInventoryFile)).object();
    EXPECT_TRUE(written.contains("@odata.id"));
    EXPECT_TRUE(written.contains("@odata.context"));
    EXPECT_FALSE(written.contains("Type"));
    EXPECT_FALSE(written.contains("@odata.type"));
    EXPECT_EQ(written["NodeStatus"].toString(), "Staged");
    EXPECT_EQ(written["ComponentInventory"].toArray().first().toObject()["ComponentFileName"],
              "fw.zpk");
}

TEST_F(ExportConfigTest, UnsafeOrMissingStagingDirectoryWritesNoInventory)
{
    ASSERT_TRUE(QDir().mkpath("/srv/elsewhere"));
    ASSERT_EQ(chmod("/srv/elsewhere", 0700), 0);
    struct Row {
        const char *what;
        const char *staging;
        std::function<void()> prepare;
        const char *problem;
    };
    const Row rows[] = {
        {"a symbolic link", "/srv/linked",
         [] { ASSERT_EQ(symlink("/srv/elsewhere", "/srv/linked"), 0); },
         "/srv/linked is a symbolic link"},
        {"missing", "/srv/missing", [] {}, "/srv/missing does not exist"},
        {"a system directory", "/etc", [] {}, "/etc is not allowed as a staging directory"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        row.prepare();
        ASSERT_EQ(state().setString(kVrKiv, "StagingDirectory", row.staging), 0);
        const QString before = m_log.text();
        EXPECT_EQ(exportTo("/tmp/e/conf.dat", true, true), 0);
        EXPECT_TRUE(bytesOf("/tmp/e/conf.dat").startsWith("[<ISSELFUPDATE>]"));
        // Compared without white space: the logger wraps long messages.
        const QRegularExpression space(QStringLiteral("\\s"));
        const QString added = m_log.text().mid(before.size()).remove(space);
        const QString error =
            QStringLiteral(
                "Staging Directory %1 does not exists; system inventory export failed: %2")
                .arg(row.staging, row.problem);
        EXPECT_TRUE(added.contains(QString(error).remove(space))) << added.toStdString();
        EXPECT_EQ(frameworktest::levelOf(m_log.text(), "Staging Directory"), "[ERROR]");
        EXPECT_TRUE(added.contains("Failedtoexportsysteminventorycontent"));
        EXPECT_FALSE(
            QFile::exists(QStringLiteral("/srv/elsewhere/ExportedSystemInventoryData.json")));
        EXPECT_FALSE(QFile::exists(QString(row.staging) + "/ExportedSystemInventoryData.json"));
    }
}

TEST_F(ExportConfigTest, BaselineUriPasswordReachesNoFile)
{
    ASSERT_EQ(state().setString(kSettings, "UriBaseline", "https://u:p4ss@h/b.iso"), 0);
    m_log.forbid("p4ss");
    EXPECT_EQ(exportTo("/opt/kiv/user.dat"), 0);
    EXPECT_EQ(run(true, true, true, fileName("FILENAME", kBackup), false), 0);
    EXPECT_EQ(run(true, true, true, fileName("FILENAME", kInstalling), true), 0);
    EXPECT_TRUE(bytesOf(kInstalling).contains("[<BASELINEURI>]\nhttps://<********>h/b.iso\n"));
    EXPECT_TRUE(m_log.leaked().isEmpty());
    // The setting itself stays in the agent's settings document; nothing
    // else under the two trees holds the password.
    for (const char *root : {"/opt/kiv", "/var/tmp/kiv"}) {
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (QFileInfo(path).fileName() == kSettingsData + ".json")
                continue;
            EXPECT_FALSE(bytesOf(path).contains("p4ss")) << path.toStdString();
        }
    }
}

} // namespace
