// The import executor on the real state interface over "/opt/kiv/6_7_0_0",
// against the emulator inside sim/sandbox, with the real set executor and
// backup exporter and the stand-ins for the service registration: the
// state gate, files the reader rejects, the system-inventory import with
// its bad files, the self-update round trip through the installing
// backup, and the application's restore of that backup.
#include "stateinterfacefixture.h"

#include "app/config/exportconfigcommandexecutor.h"
#include "app/config/importconfigcommandexecutor.h"
#include "app/framework/commandexecutorfactory.h"
#include "app/set/setcommandexecutor.h"
#include "app/vrtoolsapplication.h"
#include "standins.h"

#include "global.h"
#include "kivconstants.h"
#include "logcapture.h"
#include "sandboxworklock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace statetest;

const char kStaging[] = "/var/tmp/kiv/stagingdirectory";
const QString kInventoryFile =
    QStringLiteral("/var/tmp/kiv/stagingdirectory/ExportedSystemInventoryData.json");
// The backups lie beside the program directory, here the test's own.
const QString kBackup = CGlobal::applicationDirPath() + QStringLiteral("/../config/backup_cfg.dat");
const QString kInstalling =
    CGlobal::applicationDirPath() + QStringLiteral("/../config/backup_cfg_installing.dat");
const QString kFile = QStringLiteral("/tmp/e/c.dat");
const char kSuccess[] = "Configuration settings imported successfully and will take effect "
                        "during stage/deploy operation";

HSharedPtr record(const QString &name, const QString &value = QString())
{
    HSharedPtr r(new CHIntent(QStringLiteral("parameter")));
    r->setString(QStringLiteral("parameter_name"), name);
    r->setString(QStringLiteral("parameter_value"), value);
    return r;
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

qint64 mtimeNs(const QString &path)
{
    struct stat st;
    if (stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

class ImportConfigTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        useSandboxWorkLock();
        StateInterfaceTest::SetUp();
        ::unsetenv("KIV_STANDINS");
        registerAgent();
        restart();
        QFile::remove(KivStandins::callLogPath());
        QFile::remove(kBackup);
        QFile::remove(kInstalling);
        QDir(QStringLiteral("/var/tmp/kiv")).removeRecursively();
        ASSERT_EQ(mkdir("/var/tmp/kiv", 0700), 0);
        ASSERT_EQ(mkdir(kStaging, 0700), 0);
        ASSERT_EQ(state().setString(kVrKiv, "StagingDirectory", kStaging), 0);
        QDir(QStringLiteral("/tmp/e")).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(QStringLiteral("/tmp/e")));
        ASSERT_TRUE(QDir().mkpath(QFileInfo(kBackup).absolutePath()));
        given("Idle", false, "Online");
    }

    void given(const char *status, bool selfUpdate, const char *operationMode)
    {
        ASSERT_EQ(state().setString(kSettings, "RequestStatus", status), 0);
        ASSERT_EQ(state().setBool(kVrKiv, "IsSelfUpdate", selfUpdate), 0);
        ASSERT_EQ(state().setString(kSettings, "OperationMode", operationMode), 0);
    }

    // The graph of the command: the set executor with the import flag,
    // the stand-ins for the service and the real backup exporter.
    std::unique_ptr<CImportConfigCommandExecutor>
    executor(const HIntentList &params, bool everything = false, bool offline = false)
    {
        const CCommandExecutorSharedPtr backup = CCommandExecutorFactory::createBackupExporter(
            false, true, QStringLiteral("../config/backup_cfg.dat"), &state(), false);
        m_set = CSetCommandExecutorSharedPtr(new CSetCommandExecutor(
            false, false, &state(), {},
            CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Register, &state())),
            CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Deregister, &state())),
            backup, QStringLiteral("/opt/kiv/bin/kiv"), true));
        return std::make_unique<CImportConfigCommandExecutor>(false, false, &state(), params, m_set,
                                                              everything, offline);
    }
    int run(const HIntentList &params, bool everything = false)
    {
        auto import = executor(params, everything);
        m_from = mark();
        m_logStart = m_log.text().size();
        testing::internal::CaptureStdout();
        const int result = import->execute();
        fflush(stdout);
        m_printed = QString::fromStdString(testing::internal::GetCapturedStdout());
        return result;
    }
    int importFile(const QByteArray &text, bool everything = false)
    {
        EXPECT_TRUE(writeBytes(kFile, text));
        return run({record(QStringLiteral("FILENAME"), kFile)}, everything);
    }
    QString logSince() const { return m_log.text().mid(m_logStart); }
    size_t documentWrites()
    {
        size_t n = 0;
        for (const char *method : {"PUT", "PATCH", "POST"})
            n += count(m_from, method, kSettingsPath) + count(m_from, method, kProduct) +
                 count(m_from, method, kInventoryPath);
        return n;
    }

    // The BMC loses the product namespace with everything below it.
    void deleteProductNamespace()
    {
        std::vector<std::string> doomed;
        const Json::Value paths = m_bmc.command("resources")["paths"];
        for (const Json::Value &path : paths) {
            const std::string p = lower(path.asString());
            if (p == kProduct || p.rfind(std::string(kProduct) + "/", 0) == 0)
                doomed.push_back(path.asString());
        }
        std::sort(doomed.begin(), doomed.end(),
                  [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
        for (const std::string &path : doomed) {
            Json::Value r;
            r["path"] = path;
            m_bmc.command("resource-delete", r);
        }
        ASSERT_FALSE(doomed.empty());
    }

    CSetCommandExecutorSharedPtr m_set;
    QString m_printed;
    size_t m_from = 0;
    int m_logStart = 0;
};

TEST_F(ImportConfigTest, GateByStateSelfUpdateAndOperationMode)
{
    struct Row {
        const char *status;
        bool selfUpdate;
        const char *operationMode;
        bool offline;
        bool allowed;
    };
    const Row rows[] = {
        {"Idle", false, "Online", false, true},
        {"pending", false, "Online", false, true},
        {"StageFailed", false, "Online", true, true},
        {"InstallFailed", false, "Online", false, true},
        {"Activated", false, "Online", false, true},
        {"ActivateFailed", false, "Online", false, true},
        {"InstalledPendingReboot", false, "Online", false, true},
        // Outside a self-update these three are refused.
        {"Staged", false, "Online", false, false},
        {"Scheduled", false, "Online", false, false},
        {"Installing", false, "Online", false, false},
        {"staged", true, "Online", false, true},
        {"Scheduled", true, "Online", false, true},
        {"INSTALLING", true, "Online", false, true},
        {"Staging", true, "Online", false, false},
        {"Activating", false, "Online", false, false},
        {"ScheduleFailed", true, "Online", false, false},
        // The "Offline" operation mode opens it, unless the agent runs in
        // the offline environment itself.
        {"Staging", false, "offline", false, true},
        {"Staged", false, "Offline", false, true},
        {"Staged", false, "Offline", true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.status << " self-update " << row.selfUpdate << " "
                                        << row.operationMode << " offline " << row.offline);
        given(row.status, row.selfUpdate, row.operationMode);
        auto import = executor({}, false, row.offline);
        testing::internal::CaptureStdout();
        EXPECT_EQ(import->isCommandAllowed(), row.allowed);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (row.allowed)
            EXPECT_EQ(printed, "");
        else
            EXPECT_EQ(printed, std::string("Current deploy status is ") + row.status +
                                   ". ImportConfig command is not allowed\n");
    }

    // A refused import reads nothing and changes nothing.
    given("Staging", false, "Online");
    const QString mode = state().getString(kVrKiv, "Mode");
    ASSERT_NE(mode.toLower(), "ondemand");
    EXPECT_EQ(importFile("[<MODE>]\nondemand\n"), 1);
    EXPECT_FALSE(m_printed.contains("Importing configuration settings"));
    EXPECT_EQ(documentWrites(), 0u);
    EXPECT_FALSE(QFile::exists(kBackup));
    EXPECT_EQ(state().getString(kVrKiv, "Mode"), mode);
}

TEST_F(ImportConfigTest, RejectedFileAppliesNothing)
{
    ASSERT_EQ(state().setString(kVrKiv, "Mode", "OnDemand"), 0);
    ASSERT_EQ(state().setBool(kSettings, "SaveLogs", false), 0);
    // A backup from an earlier run, dated in the past.
    ASSERT_TRUE(writeBytes(kBackup, "[<MODE>]\nOnDemand\n"));
    const struct timespec past[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(kBackup).constData(), past, 0), 0);
    const qint64 before = mtimeNs(kBackup);

    EXPECT_EQ(importFile("[<MODE>]\nautostage\n[<SAVELOGS>]\ntrue\n"
                         "[<POLLINGINTERVALINMINUTES>]\n1\n"),
              1);
    EXPECT_TRUE(m_printed.contains("Importing configuration settings\n"));
    EXPECT_TRUE(m_printed.contains("Error while reading config file " + kFile + "\n"));
    EXPECT_FALSE(m_printed.contains(kSuccess));
    EXPECT_EQ(documentWrites(), 0u);
    EXPECT_EQ(mtimeNs(kBackup), before);
    EXPECT_EQ(state().getString(kVrKiv, "Mode"), "OnDemand");
    EXPECT_FALSE(state().getBool(kSettings, "SaveLogs"));
    EXPECT_TRUE(logSince().contains("Parameter value 1 for parameter POLLINGINTERVALINMINUTES"));
}

TEST_F(ImportConfigTest, CommentsOnlyReachTheSetExecutorEmpty)
{
    EXPECT_EQ(importFile("# exported by hand\n\n// nothing else\n"), 0);
    EXPECT_TRUE(m_printed.endsWith(QString(kSuccess) + "\n")) << m_printed.toStdString();
    // The set executor ran: its successful run takes the backup.
    EXPECT_TRUE(QFile::exists(kBackup));
    EXPECT_TRUE(logSince().contains("Importing from config file " + kFile));
}

TEST_F(ImportConfigTest, FileNameOnlyFromAFirstFilenameRecord)
{
    ASSERT_TRUE(writeBytes(kFile, "[<MODE>]\nautostage\n"));
    struct Row {
        const char *what;
        HIntentList params;
    };
    const Row rows[] = {
        {"no records", {}},
        {"lower-case name", {record(QStringLiteral("filename"), kFile)}},
        {"second record",
         {record(QStringLiteral("importeverything")), record(QStringLiteral("FILENAME"), kFile)}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(run(row.params), 1);
        EXPECT_TRUE(m_printed.endsWith("Config file does not exist in ZPK\n"))
            << m_printed.toStdString();
        EXPECT_EQ(documentWrites(), 0u);
    }
    // A named file that is not there.
    EXPECT_EQ(run({record(QStringLiteral("FILENAME"), QStringLiteral("/tmp/e/none.dat"))}), 1);
    EXPECT_TRUE(m_printed.endsWith("Config file /tmp/e/none.dat does not exist in ZPK\n"));
}

TEST_F(ImportConfigTest, ImportEverythingWithoutInventoryKeepsTheResult)
{
    QFile::remove(kInventoryFile);
    EXPECT_EQ(importFile("# empty\n", true), 0);
    const QString log = logSince();
    EXPECT_TRUE(log.contains("Importing system inventory content"));
    EXPECT_TRUE(log.contains("File " + kInventoryFile + " does not exists"));
    EXPECT_TRUE(log.contains("Failed to import system inventory name space content"));
    EXPECT_EQ(count(m_from, "PUT", kInventoryPath), 0u);

    // A failed configuration import keeps its own result too.
    EXPECT_EQ(importFile("[<MODE>]\nnone\n", true), 1);
    EXPECT_TRUE(logSince().contains("File " + kInventoryFile + " does not exists"));
}

TEST_F(ImportConfigTest, InventoryWithoutTheRedfishKeys)
{
    ASSERT_TRUE(writeBytes(kInventoryFile,
                           R"({"@odata.id":"/elsewhere","@odata.type":"#x.y","Type":"t",)"
                           R"("@odata.context":"/ctx","ComponentInventory":)"
                           R"([{"FileName":"a.rpm"},{"FileName":"b.rpm"}]})"));
    // Imported during a self-update without the flag too.
    given("Installing", true, "Online");
    EXPECT_EQ(importFile("# empty\n"), 0);
    EXPECT_TRUE(logSince().contains("Successfully imported system inventory name space content"));

    auto check = [](const QJsonObject &o, const char *where) {
        SCOPED_TRACE(where);
        for (const char *key : {"@odata.id", "@odata.type", "Type", "@odata.context"})
            EXPECT_FALSE(o.contains(key)) << key;
        const QJsonArray components = o.value("ComponentInventory").toArray();
        ASSERT_EQ(components.size(), 2);
        EXPECT_EQ(components[0].toObject().value("FileName").toString(), "a.rpm");
        EXPECT_EQ(components[1].toObject().value("FileName").toString(), "b.rpm");
    };
    check(content(kInventory), "local");
    const Json::Value remote = resource(kInventoryPath);
    ASSERT_TRUE(remote["ComponentInventory"].isArray());
    ASSERT_EQ(remote["ComponentInventory"].size(), 2u);
    EXPECT_EQ(remote["ComponentInventory"][1]["FileName"].asString(), "b.rpm");
    EXPECT_NE(remote.get("Type", "").asString(), "t");
    EXPECT_NE(remote.get("@odata.id", "").asString(), "/elsewhere");
}

TEST_F(ImportConfigTest, BadInventoryFilesWriteNothing)
{
    ASSERT_TRUE(writeBytes(QStringLiteral("/tmp/e/inventory.json"),
                           R"({"ComponentInventory":[{"FileName":"a.rpm"}]})"));
    const QJsonObject before = content(kInventory);
    QByteArray deep = "{\"a\":";
    deep += QByteArray(300, '[') + QByteArray(300, ']') + "}";
    enum Kind { Bytes, Link, Fifo, Huge };
    struct Row {
        const char *what;
        Kind kind;
        QByteArray bytes;
        const char *message;
    };
    const Row rows[] = {
        {"not JSON", Bytes, "ComponentInventory = a.rpm", "Failed to create JSON out of %1"},
        {"a list, no object", Bytes, "[1,2]", "Failed to create JSON out of %1"},
        {"300 nested arrays", Bytes, deep, "Failed to create JSON out of %1"},
        {"a link to another file", Link, {}, "Failed to read from %1"},
        // A FIFO would block a plain read for ever.
        {"a FIFO", Fifo, {}, "Failed to read from %1"},
        {"larger than the bound", Huge, {}, "Failed to read from %1"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        QFile::remove(kInventoryFile);
        switch (row.kind) {
        case Bytes:
            ASSERT_TRUE(writeBytes(kInventoryFile, row.bytes));
            break;
        case Link:
            ASSERT_TRUE(QFile::link(QStringLiteral("/tmp/e/inventory.json"), kInventoryFile));
            break;
        case Fifo:
            ASSERT_EQ(mkfifo(QFile::encodeName(kInventoryFile).constData(), 0600), 0);
            break;
        case Huge: {
            QFile f(kInventoryFile);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            ASSERT_TRUE(f.resize(CImportConfigCommandExecutor::MAX_INVENTORY_BYTES + 1));
            break;
        }
        }
        EXPECT_EQ(importFile("# empty\n", true), 0);
        const QString log = logSince();
        EXPECT_TRUE(log.contains(QString::fromLatin1(row.message).arg(kInventoryFile)));
        EXPECT_TRUE(log.contains("Failed to import system inventory name space content"));
        EXPECT_EQ(count(m_from, "PUT", kInventoryPath), 0u);
        EXPECT_EQ(content(kInventory), before);
    }
    QFile::remove(kInventoryFile);
}

// The agent's documents without what an import does not carry.
QJsonObject carried(const QString &document)
{
    QJsonObject o = content(document);
    for (const char *key : {"update_at", "created_at", "ServiceState"})
        o.remove(key);
    return o;
}

TEST_F(ImportConfigTest, SelfUpdateRoundTripThroughTheInstallingBackup)
{
    const QString uri = QStringLiteral("https://fleet:Depot-Pw-5521@depot.example.com/b.iso");
    ASSERT_EQ(state().setString(kVrKiv, "Mode", "autodeploy"), 0);
    ASSERT_EQ(state().setInt(kVrKiv, "PollingIntervalInMinutes", 45), 0);
    given("Installing", true, "Online");
    ASSERT_EQ(state().setString(kSettings, "UriBaseline", uri), 0);
    const CExportConfigCommandExecutorSharedPtr backup =
        CCommandExecutorFactory::createBackupExporter(
            false, true, QStringLiteral("../config/backup_cfg_installing.dat"), &state(), true);
    ASSERT_EQ(backup->execute(), 0);
    ASSERT_TRUE(QFile::exists(kInstalling));
    const QJsonObject agentBefore = carried(kData);
    const QJsonObject settingsBefore = carried(kSettingsData);

    // What the new version starts with.
    ASSERT_EQ(state().setString(kVrKiv, "Mode", "OnDemand"), 0);
    ASSERT_EQ(state().setInt(kVrKiv, "PollingIntervalInMinutes", 300), 0);
    HSharedPtr reboot = state().getHIntent(kSettings, QStringLiteral("RebootOptions"));
    ASSERT_TRUE(reboot);
    reboot->setString(QStringLiteral("Action"), QStringLiteral("Always"));
    reboot->setString(QStringLiteral("RebootMessage"), QStringLiteral("changed"));
    ASSERT_EQ(state().setHIntent(kSettings, QStringLiteral("RebootOptions"), reboot), 0);
    ASSERT_NE(carried(kData), agentBefore);
    ASSERT_NE(carried(kSettingsData), settingsBefore);

    EXPECT_EQ(run({record(QStringLiteral("FILENAME"), kInstalling),
                   record(QStringLiteral("importeverything"))},
                  true),
              0);
    EXPECT_TRUE(m_printed.contains(kSuccess)) << m_printed.toStdString();
    EXPECT_EQ(carried(kData), agentBefore);
    EXPECT_EQ(carried(kSettingsData), settingsBefore);
    EXPECT_EQ(state().getString(kSettings, "UriBaseline"), uri);
    EXPECT_EQ(QString::fromStdString(resource(kSettingsPath)["UriBaseline"].asString()), uri);
    EXPECT_TRUE(logSince().contains("Masked baseline URI in "));
    EXPECT_FALSE(logSince().contains("Depot-Pw-5521"));
    EXPECT_TRUE(logSince().contains("Successfully imported system inventory name space content"));
}

// ---- the application's restore of the installing backup ----

TEST_F(ImportConfigTest, StartUpRestoresTheInstallingBackupOnce)
{
    ASSERT_EQ(state().setString(kVrKiv, "Mode", "OnDemand"), 0);
    ASSERT_EQ(state().setInt(kVrKiv, "PollingIntervalInMinutes", 77), 0);
    given("Idle", false, "Online");
    auto backup = [&] {
        return CCommandExecutorFactory::createBackupExporter(
                   false, true, QStringLiteral("../config/backup_cfg_installing.dat"), &state(),
                   true)
            ->execute();
    };
    ASSERT_EQ(backup(), 0);

    // The BMC loses the product namespace: the agent registers anew with
    // the shipped values and imports the file.
    deleteProductNamespace();
    restart();
    auto restore = [&] {
        return CVRTOOLSApplication::restoreInstallingBackup(false, &state(), &adapter(),
                                                            m_rest.get(), false);
    };
    EXPECT_EQ(restore(), 0);
    EXPECT_FALSE(QFile::exists(kInstalling));
    restart();
    EXPECT_EQ(resource(kProduct)["PollingIntervalInMinutes"].asInt(), 77);
    EXPECT_EQ(resource(kProduct)["Mode"].asString(), "OnDemand");
    EXPECT_EQ(state().getInt(kVrKiv, "PollingIntervalInMinutes"), 77);

    // An import the gate refuses keeps the file for the next start.
    given("Staging", false, "Online");
    ASSERT_EQ(backup(), 0);
    deleteProductNamespace();
    restart();
    EXPECT_EQ(restore(), 1);
    EXPECT_TRUE(QFile::exists(kInstalling));
}

} // namespace

namespace {

TEST_F(ImportConfigTest, RebootAllowedTakesTheCommandLineWords)
{
    const struct {
        const char *word;
        bool allowed;
    } words[] = {{"yes", true},    {"no", false},  {"YES", true},
                 {"false", false}, {"True", true}, {"1", true}};
    for (const auto &w : words) {
        SCOPED_TRACE(w.word);
        ASSERT_EQ(state().setBool(kSettings, "RebootAllowed", !w.allowed), 0);
        EXPECT_EQ(importFile(QByteArray("[<REBOOTALLOWED>]\n") + w.word + "\n"), 0)
            << m_printed.toStdString();
        EXPECT_EQ(state().getBool(kSettings, "RebootAllowed"), w.allowed);
        EXPECT_EQ(resource(kSettingsPath)["RebootAllowed"].asBool(), w.allowed);
    }
}

// What the host documents, the BMC and the backup hold before the import,
// and that all of it is unchanged after a write failed halfway.
class HalfWrittenImportTest : public ImportConfigTest
{
protected:
    void SetUp() override
    {
        ImportConfigTest::SetUp();
        ASSERT_EQ(state().setBool(kSettings, "SaveLogs", false), 0);
        ASSERT_EQ(state().setInt(kVrKiv, "PollingIntervalInMinutes", 5), 0);
        ASSERT_TRUE(writeBytes(kBackup, "[<SAVELOGS>]\nfalse\n"));
        m_backup = mtimeNs(kBackup);
    }
    void expectNothingApplied()
    {
        EXPECT_TRUE(m_printed.contains("Failed to import configuration settings"));
        EXPECT_FALSE(m_printed.contains(kSuccess));
        EXPECT_TRUE(m_printed.contains("Import not applied: writing the agent namespace failed"))
            << m_printed.toStdString();
        EXPECT_FALSE(documentObject(kSettingsData)["SaveLogs"].toBool());
        EXPECT_FALSE(resource(kSettingsPath)["SaveLogs"].asBool());
        EXPECT_EQ(documentObject(kData)["PollingIntervalInMinutes"].toInt(), 5);
        EXPECT_EQ(resource(kProduct)["PollingIntervalInMinutes"].asInt(), 5);
        EXPECT_EQ(mtimeNs(kBackup), m_backup);
    }
    static constexpr char kChange[] = "[<SAVELOGS>]\ntrue\n[<POLLINGINTERVALINMINUTES>]\n90\n";
    qint64 m_backup = 0;
};

TEST_F(HalfWrittenImportTest, BmcRefusesTheAgentNamespace)
{
    fail("PUT", kProduct, 500, "{}", 50);
    fail("PATCH", kProduct, 500, "{}", 50);
    EXPECT_NE(importFile(kChange), 0);
    m_bmc.command("clear-faults");
    expectNothingApplied();
}

TEST_F(HalfWrittenImportTest, AgentDocumentLockedByAnotherHolder)
{
    // The store's lock of the agent document, held through a file
    // description of its own as another process would hold it.
    const QString lockPath = CHIntent::metadataFilePath(QStringLiteral("CKIVData")) + ".lock";
    const int fd =
        ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    CJsonInterface::setLockWaitMs(300);
    EXPECT_NE(importFile(kChange), 0);
    CJsonInterface::setLockWaitMs(60000);
    ::close(fd);
    expectNothingApplied();
    // The host document that could not be written was not run ahead of
    // in the BMC either.
    EXPECT_TRUE(logSince().contains("the BMC copy is left as it is")) << logSince().toStdString();
}

} // namespace
