// The stage command end to end, as a separate process built as kiv's STAGE
// row builds it ("kiv-updatetool stage run": the runner's update-mode
// decision ahead of the row does not reach the stage on this BMC yet),
// inside sim/sandbox --bmc-https-ca --vmedia --os rhel8, with bundles made
// by make-bundle, the fake engine as the bundle's engine and the
// emulator's virtual media. The request is seeded through the state
// interface of this process (installed in /opt/kiv/bin, so the documents
// are the agent's own); the outcome is read from the emulator, the staging
// directory, the request log and the log files.
#include "enginetestsupport.h"
#include "stateinterfacefixture.h"

#include "stagecommandexecutor.h"
#include "vrruxadapter.h"

#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>

#include <sys/mount.h>
#include <sys/stat.h>

#include <set>

namespace {

using namespace statetest;
namespace et = enginetest;

const QString kConf = QStringLiteral("/opt/kiv/vital/kiv.conf");
const QString kLogDir = QStringLiteral("/var/tmp/kiv");
const QString kStaging = QStringLiteral("/var/tmp/kiv/stagingdirectory");
const QString kScratch = QStringLiteral("/var/tmp/kivstagee2e");
const QString kBoot = QStringLiteral("/mnt/boot");
const QString kMountPoint = QStringLiteral("/media/vrkivvmediaiso");
const char kUri[] = "https://depot.example.com/bundles/b.iso";
const char kSecret[] = "Secr3tStagePw";

QString testset(const QString &rel)
{
    return QStringLiteral(TESTSET_DIR "/") + rel;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeText(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

int runTool(const QString &program, const QStringList &args, QString *output = nullptr)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(120000))
        return -1;
    if (output)
        *output = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Every path below the directory, relative, directories with a "/".
std::set<std::string> layout(const QString &dir)
{
    std::set<std::string> out;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QString rel = QDir(dir).relativeFilePath(path);
        if (it.fileInfo().isDir() && !it.fileInfo().isSymLink())
            rel += '/';
        out.insert(rel.toStdString());
    }
    return out;
}

std::string joined(const std::set<std::string> &set)
{
    std::string out;
    for (const std::string &s : set)
        out += s + "\n";
    return out;
}

// What the verification and the engine leave in the staging directory
// besides the copies, taken out by kind.
std::set<std::string> copiesOnly(std::set<std::string> got, const std::set<std::string> &expected)
{
    for (auto it = got.begin(); it != got.end();) {
        const std::string &p = *it;
        const bool verification = p == "zpkUnsignedComponents.sha512" || p.rfind("keys", 0) == 0;
        const bool engine = p.find("Combined_Report") != std::string::npos ||
                            (p.rfind("x64/", 0) == 0 && expected.count(p) == 0);
        it = verification || engine ? got.erase(it) : std::next(it);
    }
    return got;
}

struct KivRun {
    int status = -1;
    QString out;
    QString log;
};

class StageE2eTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        ASSERT_TRUE(QFileInfo::exists(QStringLiteral(UPDATETOOL_PATH)));
        // The agent's pauses divided by 100 and quick probes of the
        // virtual NIC.
        if (s_conf.isEmpty()) {
            QByteArray text = readAll(kConf);
            text.replace("scale=1\n", "scale=100\n");
            s_conf = text + "[timeouts]\nvnic_probe_pause_ms=100\n";
        }
        ASSERT_TRUE(writeText(kConf, s_conf));
        facts(R"({"generation":7,"security_state":3})");
        registerAgent();
        put(kServerPath, kValidServer);
        put(kAppliancePath, kValidServer);
        put("/redfish/v1/Managers", R"({"Members":[{"@odata.id":"/redfish/v1/Managers/1"}]})");
        put("/redfish/v1/Managers/1", R"({"Id":"1"})");
        m_bmc.command("vmedia", parse(R"({"devices":[{"id":"1","media_types":["Floppy"]},)"
                                      R"({"id":"2","media_types":["CD","DVD"]}]})"));
        m_bmc.command("vmedia-present", parse(R"({"type":"DVD","road":"device","vendor":"VRN",)"
                                              R"("model":"Virtual DVD-ROM"})"));
        et::clearFakeState();
        for (const QString &dir : {kStaging, kScratch, kBoot})
            QDir(dir).removeRecursively();
        QDir().mkpath(kScratch);
        QDir().mkpath(kBoot);
        QDir().mkpath(QStringLiteral("/var/log/rux"));
        QFile::remove(CVRRUXAdapter::engineDigestsFilePath());

        // The request, as a manager leaves it.
        restart();
        seed(kSettings, "RequestStatus", "Pending");
        seed(kSettings, "OperationMode", "Online");
        seed(kSettings, "UriBaseline", kUri);
        seed(kSettings, "UpdateSubOperationAllowed", "");
        ASSERT_EQ(state().setInt(kSettings, "StageRetryCount", 0), 0);
        ASSERT_EQ(state().setInt(kSettings, "StageRetryDelay", 1), 0);
        ASSERT_EQ(state().setBool(kSettings, "SaveLogs", false), 0);
        ASSERT_EQ(state().setBool(kSettings, "DirectDeploy", false), 0);
        seed(kVrKiv, "Mode", "ondemand");
        seed(kVrKiv, "StagingDirectory", kStaging);
        seed(kVrKiv, "OperationRequestor", "OS Administrator");
    }
    void TearDown() override
    {
        for (const QString &m : m_mounts)
            ::umount2(QFile::encodeName(m).constData(), MNT_DETACH);
        StateInterfaceTest::TearDown();
    }

    void seed(const QString &ns, const char *key, const QString &value)
    {
        ASSERT_EQ(state().setString(ns, QLatin1String(key), value), 0) << key;
    }

    static QMap<QString, qint64> logSizes()
    {
        QMap<QString, qint64> sizes;
        for (const QFileInfo &f : QDir(kLogDir).entryInfoList({"kiv*.log"}, QDir::Files))
            sizes[f.filePath()] = f.size();
        return sizes;
    }
    static QString logsSince(const QMap<QString, qint64> &sizes)
    {
        QString added;
        for (const QFileInfo &f : QDir(kLogDir).entryInfoList({"kiv*.log"}, QDir::Files))
            added += QString::fromUtf8(readAll(f.filePath()).mid(int(sizes.value(f.filePath()))));
        return added;
    }
    static QProcessEnvironment environment(bool offline)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("MINISOBRAMBLE"));
        if (offline)
            env.insert(QStringLiteral("BRAMBLE"), QStringLiteral("1"));
        else
            env.remove(QStringLiteral("BRAMBLE"));
        return env;
    }
    // The stage in a process of its own; the status is the printed result.
    KivRun stage(bool offline = false)
    {
        const QMap<QString, qint64> before = logSizes();
        QProcess p;
        QProcessEnvironment env = environment(offline);
        env.insert(QStringLiteral("KIV_REST_USER"), QLatin1String(kUser));
        env.insert(QStringLiteral("KIV_REST_PASSWORD"), QLatin1String(kPassword));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(UPDATETOOL_PATH), {QStringLiteral("stage"), QStringLiteral("run")});
        EXPECT_TRUE(p.waitForStarted(20000));
        p.closeWriteChannel();
        EXPECT_TRUE(p.waitForFinished(300000));
        KivRun r;
        r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^result: (\\d+)$"),
                                                             QRegularExpression::MultilineOption)
                                              .match(r.out);
        r.status =
            p.exitStatus() == QProcess::NormalExit && m.hasMatch() ? m.captured(1).toInt() : -1;
        r.log = logsSince(before);
        return r;
    }

    // A made bundle image with the older test engine.
    void bundle(const QStringList &extra, const QString &image)
    {
        QStringList args{"--engine", testset("engine742")};
        args << extra << image;
        QString out;
        ASSERT_EQ(runTool(QStringLiteral(MAKE_BUNDLE), args, &out), 0) << out.toStdString();
    }
    // Two listed packages, one with a configuration directory, and one
    // the server does not need.
    void usualBundle(const QString &image, const QStringList &extra = {})
    {
        ASSERT_TRUE(writeText(kScratch + "/conf/settings.ini", "a=1\n"));
        ASSERT_TRUE(writeText(kScratch + "/other.nqexe", "not needed here"));
        bundle(QStringList{"--bp", "bp100.xml:1.2.3:4", "--registry", "--remaining", "--package",
                           testset("listed/listed-firmware.nqexe"), "--package",
                           testset("listed/listed-unsigned-1.0.noarch.rpm"), "--package",
                           kScratch + "/other.nqexe", "--conf",
                           "listed-unsigned-1.0.noarch=" + kScratch + "/conf"} +
                   extra,
               image);
    }
    // The image behind the baseline URI.
    void serve(const QString &image, const char *uri = kUri)
    {
        Json::Value i;
        i["url"] = uri;
        i["file"] = image.toStdString();
        ASSERT_TRUE(m_bmc.command("vmedia-image", i)["ok"].asBool());
    }
    // The bundle at /mnt/boot for the offline road, through the sandbox's
    // mount wrapper.
    void mountAtBoot(const QString &image)
    {
        QString out;
        ASSERT_EQ(runTool(QStringLiteral("mount"), {image, kBoot}, &out), 0) << out.toStdString();
        m_mounts.prepend(kBoot);
    }

    static QByteArray report(const QStringList &needed, bool failedDependency = false)
    {
        QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<combinedreport>"
                         "<updatetobeappliedreport><system>";
        if (!needed.isEmpty()) {
            xml += "<needs_install>";
            for (const QString &n : needed)
                xml += "<component><filename>" + n.toUtf8() + "</filename><name>N " + n.toUtf8() +
                       "</name><version>1.0</version></component>";
            xml += "</needs_install>";
        }
        xml += QByteArray("<has_failed_dependencies>") + (failedDependency ? "true" : "false") +
               "</has_failed_dependencies><has_omitted_components>false"
               "</has_omitted_components></system></updatetobeappliedreport>";
        if (failedDependency)
            xml += "<faileddependencyreport><system><component><filename>dep-a.rpm</filename>"
                   "<name>A</name></component><component><filename>dep-b.rpm</filename>"
                   "<name>B</name></component></system></faileddependencyreport>";
        xml += "<inventoryreport>";
        for (const QString &n : needed)
            xml += "<component><filename>" + n.toUtf8() +
                   "</filename><typeofcomponent>Firmware</typeofcomponent></component>";
        xml += "</inventoryreport></combinedreport>";
        return xml;
    }
    // The fake engine's release and its dry run.
    void scenario(const QByteArray &stageReport, int exitCode = 0,
                  const QByteArray &version = "7.4.2")
    {
        QJsonObject stage{{"exit", exitCode}};
        if (!stageReport.isEmpty())
            stage["report"] = QString::fromUtf8(stageReport);
        const QJsonObject root{{"version", QString::fromUtf8(version)}, {"stage", stage}};
        ASSERT_TRUE(et::writeScenario(QJsonDocument(root).toJson(QJsonDocument::Compact)));
    }
    int engineRuns(const char *operation)
    {
        int n = 0;
        for (const QJsonObject &r : et::records())
            n += r["operation"].toString() == QLatin1String(operation) ||
                 r["mode"].toString() == QLatin1String(operation);
        return n;
    }

    std::string settingsText(const char *key) { return resource(kSettingsPath)[key].asString(); }
    // The additional entries as "id[arg|arg]".
    std::vector<std::string> additional()
    {
        std::vector<std::string> list;
        const Json::Value settings = resource(kSettingsPath);
        for (const Json::Value &e : settings["AdditionalMessageIDs"]) {
            if (e["MessageID"].asString().empty())
                continue;
            std::string args;
            for (const Json::Value &a : e["MessageArgs"])
                args += (args.empty() ? "" : "|") + a.asString();
            list.push_back(e["MessageID"].asString() + "[" + args + "]");
        }
        return list;
    }
    static std::string key(int statusId)
    {
        QString id;
        CGlobal::getMessageId(statusId, id);
        return id.toStdString();
    }
    static std::string bareKey(int statusId)
    {
        const std::string k = key(statusId);
        return k.substr(k.rfind('.') + 1);
    }
    bool hasAdditional(int statusId, const std::string &args = std::string())
    {
        const std::string k = key(statusId);
        for (const std::string &e : additional())
            if (e.rfind(k + "[", 0) == 0 && (args.empty() || e == k + "[" + args + "]"))
                return true;
        return false;
    }
    // The ejects (a PATCH of a null "Image") since the mark.
    int ejects(size_t from)
    {
        int n = 0;
        for (const Request &r : requestsSince(from, "PATCH")) {
            const Json::Value body = parse(r.body);
            n += body.isMember("Image") && body["Image"].isNull();
        }
        return n;
    }
    int inserts(size_t from)
    {
        int n = 0;
        for (const Request &r : requestsSince(from)) {
            if (r.method != "PATCH" && r.method != "POST")
                continue;
            const Json::Value body = parse(r.body);
            n += body.isMember("Image") && body["Image"].isString();
        }
        return n;
    }
    std::string diagnosis(const KivRun &r)
    {
        return "exit " + std::to_string(r.status) + "\nconsole:\n" + r.out.toStdString() +
               "\nadditional: " + ::testing::PrintToString(additional()) +
               "\nsettings: " + compact(resource(kSettingsPath)["AdditionalMessageIDs"]) +
               "\nlog tail:\n" + r.log.right(6000).toStdString();
    }

    static QByteArray s_conf;
    QStringList m_mounts;
};

QByteArray StageE2eTest::s_conf;

const std::set<std::string> &usualLayout()
{
    static const std::set<std::string> expected = [] {
        std::set<std::string> e = {"RUXRegistryEN.json",
                                   "gatherlogs.sh",
                                   "vrrux742_b1.txt",
                                   "x64/",
                                   "x64/libvroncfg64.so",
                                   "x64/vroncfg",
                                   "x64/vrrux_bin_x64",
                                   "x64/vrrux_drop_table_x64",
                                   "x64/vrrux_migration_x64",
                                   "x64/vrrux_service_x64",
                                   "rux742.sha512",
                                   "listed-unsigned-1.0.noarch.rpm",
                                   "listed-unsigned-1.0.noarch_conf/",
                                   "listed-unsigned-1.0.noarch_conf/settings.ini",
                                   "bp100.xml"};
        for (const QString &name : CStageCommandExecutor::remainingEngineFileNames())
            e.insert(name.toStdString());
        return e;
    }();
    return expected;
}

// ---- the online road ----

TEST_F(StageE2eTest, OnlineStageThroughVirtualMediaEjectsAndRecords)
{
    // The bundle database names the package the engine needs.
    const QString image = kScratch + "/b.iso";
    usualBundle(image, {"--component", "listed-unsigned-1.0.noarch.rpm"});
    serve(image);
    scenario(report({"listed-unsigned-1.0.noarch.rpm"}));
    const size_t from = mark();
    const KivRun r = stage();
    ASSERT_EQ(r.status, 34) << diagnosis(r);
    EXPECT_EQ(settingsText("RequestStatus"), "Staged");
    EXPECT_EQ(settingsText("MessageID"), bareKey(34));
    EXPECT_EQ(engineRuns("stage"), 1);

    // The staged layout: the engine, the needed packages with their
    // configuration directory, the bundle description; nothing else.
    const std::set<std::string> &expected = usualLayout();
    EXPECT_EQ(joined(copiesOnly(layout(kStaging), expected)), joined(expected));
    EXPECT_FALSE(QFileInfo::exists(kStaging + "/other.nqexe"));
    EXPECT_FALSE(QFileInfo::exists(kStaging + "/listed-firmware.nqexe"));
    EXPECT_TRUE(QFileInfo::exists(kStaging + "/zpkUnsignedComponents.sha512"));

    // The engine record names the staging directory.
    EXPECT_TRUE(readAll(CVRRUXAdapter::engineDigestsFilePath()).contains(kStaging.toUtf8()));

    // One insert of the baseline, one eject, the mount point gone.
    EXPECT_EQ(inserts(from), 1);
    EXPECT_GE(ejects(from), 1);
    EXPECT_FALSE(QFileInfo::exists(kMountPoint));

    // The results record.
    const Json::Value inv = resource(kInventoryPath);
    const QRegularExpression stamp(QStringLiteral("^20\\d{12}$"));
    EXPECT_TRUE(stamp.match(QString::fromStdString(inv["StageStartTime"].asString())).hasMatch())
        << inv;
    EXPECT_TRUE(stamp.match(QString::fromStdString(inv["StageEndTime"].asString())).hasMatch());
    EXPECT_TRUE(inv.isMember("TotalStageTimeInSecs"));
    EXPECT_EQ(inv["BundleVersion"].asString(), "1.2.3 4");
    // The BMC's type and firmware version and the host's release as the
    // agent reads them.
    int oxaType = 0;
    float oxaVersion = 0;
    const std::string oxaText = state().getOxaFirmwareVersion(oxaType, oxaVersion) == 0
                                    ? QStringLiteral("Oxa%1 %2")
                                          .arg(oxaType)
                                          .arg(double(oxaVersion), 0, 'f', 2)
                                          .toStdString()
                                    : std::string();
    EXPECT_EQ(inv["OxaVersion"].asString(), oxaText);
    QString osName, osVersion;
    ASSERT_TRUE(CGlobal::getOsInfo(osName, osVersion));
    EXPECT_TRUE(osName.startsWith(QLatin1String("Red Hat"))) << osName.toStdString();
    EXPECT_EQ(inv["OSVersion"].asString(), (osName + ' ' + osVersion).toStdString());
}

TEST_F(StageE2eTest, FailuresAfterTheMountEjectToo)
{
    struct Case {
        const char *name;
        QStringList extraBundle;
        QByteArray report;
        int engineExit;
        const char *version;
        const char *securityState; // the emulator's facts, or nullptr
        int result;
        int additionalId; // 0: none looked for
        const char *additionalArgs;
        bool dryRun;
    };
    const Case cases[] = {
        {"a failed dry run with failed dependencies",
         {},
         report({"listed-firmware.nqexe"}, true),
         255,
         "7.4.2",
         nullptr,
         47,
         0,
         "",
         true},
        {"an engine below 8.1 in a high security state",
         {},
         report({}),
         0,
         "7.4.2",
         R"({"security_state":4})",
         108,
         0,
         "",
         false},
        {"an unlisted unsigned package",
         {"--package", "@stranger"},
         report({"listed-firmware.nqexe", "stranger-1.0.noarch.rpm"}),
         0,
         "7.4.2",
         nullptr,
         80,
         0,
         "",
         false},
    };
    ASSERT_TRUE(writeText(kScratch + "/stranger-1.0.noarch.rpm", "not the maker's package"));
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        et::clearFakeState();
        QDir(kStaging).removeRecursively();
        facts(c.securityState ? c.securityState : R"({"security_state":3})");
        seed(kSettings, "RequestStatus", "Pending");
        const QString image = kScratch + QStringLiteral("/f%1.iso").arg(++n);
        QStringList extra = c.extraBundle;
        extra.replaceInStrings(QStringLiteral("@stranger"), kScratch + "/stranger-1.0.noarch.rpm");
        usualBundle(image, extra);
        serve(image);
        scenario(c.report, c.engineExit, c.version);
        const size_t from = mark();
        const KivRun r = stage();
        EXPECT_EQ(r.status, c.result) << diagnosis(r);
        EXPECT_EQ(settingsText("RequestStatus"), "StageFailed");
        EXPECT_EQ(settingsText("MessageID"), bareKey(c.result)) << diagnosis(r);
        if (c.additionalId)
            EXPECT_TRUE(hasAdditional(c.additionalId, c.additionalArgs)) << diagnosis(r);
        EXPECT_EQ(engineRuns("stage"), c.dryRun ? 1 : 0);
        EXPECT_EQ(inserts(from), 1);
        EXPECT_GE(ejects(from), 1);
        EXPECT_FALSE(QFileInfo::exists(kMountPoint));
        restart();
    }
}

TEST_F(StageE2eTest, UriPasswordIsShownNowhere)
{
    // No image behind it: the mount fails after the check passed.
    const std::string uri = std::string("https://stager:") + kSecret + "@depot.example.com/n.iso";
    seed(kSettings, "UriBaseline", QString::fromStdString(uri));
    const KivRun r = stage();
    EXPECT_EQ(r.status, 40);
    EXPECT_EQ(settingsText("MessageID"), bareKey(40)) << diagnosis(r);
    EXPECT_TRUE(r.log.contains(
        QStringLiteral("Mounting Baseline URI https://<********>depot.example.com/n.iso")))
        << diagnosis(r);
    EXPECT_FALSE(r.out.contains(QLatin1String(kSecret)));
    QString found;
    runTool(QStringLiteral("grep"), {"-rl", kSecret, kLogDir}, &found);
    EXPECT_TRUE(found.isEmpty()) << found.toStdString();
    for (const std::string &e : additional())
        EXPECT_EQ(e.find(kSecret), std::string::npos) << e;
    EXPECT_EQ(settingsText("MessageID").find(kSecret), std::string::npos);
}

TEST_F(StageE2eTest, InvalidBaselineUriIsRecordedAsStored)
{
    // A manager wrote a value the agent itself would refuse to write
    // whole: the BMC and the local copy hold it.
    seed(kSettings, "UriBaseline", "ftp://depot.example.com/b.iso");
    const KivRun r = stage();
    EXPECT_EQ(r.status, 36);
    EXPECT_EQ(settingsText("RequestStatus"), "StageFailed") << diagnosis(r);
    EXPECT_EQ(settingsText("MessageID"), bareKey(36));
    EXPECT_TRUE(hasAdditional(37, "ftp://depot.example.com/b.iso")) << diagnosis(r);
    EXPECT_EQ(settingsText("UriBaseline"), "ftp://depot.example.com/b.iso");
}

TEST_F(StageE2eTest, SelfDiscoveryKeepsTheConfDirectoryOfNeededComponentsOnly)
{
    ASSERT_TRUE(writeText(kScratch + "/conf/settings.ini", "a=1\n"));
    const QString image = kScratch + "/sd.iso";
    bundle({"--bp", "bp100.xml:1.2.3:4", "--registry", "--remaining", "--package",
            testset("listed/listed-unsigned-1.0.noarch.rpm"), "--package",
            testset("listed/listed-firmware.nqexe"), "--conf",
            "listed-unsigned-1.0.noarch=" + kScratch + "/conf", "--conf",
            "listed-firmware=" + kScratch + "/conf", "--component",
            "listed-unsigned-1.0.noarch.rpm", "--component", "listed-firmware.nqexe"},
           image);
    serve(image);
    scenario(report({"listed-unsigned-1.0.noarch.rpm"}));
    const KivRun r = stage();
    ASSERT_EQ(r.status, 34) << diagnosis(r);
    EXPECT_EQ(settingsText("RequestStatus"), "Staged");
    EXPECT_TRUE(QFileInfo(kStaging + "/listed-unsigned-1.0.noarch_conf/settings.ini").isFile());
    EXPECT_TRUE(QFileInfo::exists(kStaging + "/listed-unsigned-1.0.noarch.rpm"));
    EXPECT_FALSE(QFileInfo::exists(kStaging + "/listed-firmware_conf"));
    EXPECT_FALSE(QFileInfo::exists(kStaging + "/listed-firmware.nqexe"));
}

// ---- the offline road ----

class OfflineStageE2eTest : public StageE2eTest
{
protected:
    void SetUp() override
    {
        StageE2eTest::SetUp();
        seed(kSettings, "OperationMode", "Offline");
        // The channel the offline road talks to the BMC through.
        ASSERT_TRUE(writeText(QStringLiteral("/usr/lib/kiv-sim/lsmod"),
                              "Module                  Size  Used by\n"
                              "vroxa                  45056  0\n"));
    }
    std::set<std::string> blobs()
    {
        Json::Value args;
        args["namespace"] = "tmp";
        std::set<std::string> out;
        for (const Json::Value &n : m_bmc.command("blob-list", args)["names"])
            out.insert(n.asString());
        return out;
    }
};

TEST_F(OfflineStageE2eTest, OlderEngineStagesFromBootAndVerifiesComponents)
{
    ASSERT_TRUE(writeText(kScratch + "/stranger-1.0.noarch.rpm", "not the maker's package"));
    const QString image = kScratch + "/off.iso";
    usualBundle(image, {"--package", kScratch + "/stranger-1.0.noarch.rpm"});
    mountAtBoot(image);
    scenario(report({"listed-firmware.nqexe", "stranger-1.0.noarch.rpm"}));
    const KivRun r = stage(true);
    EXPECT_EQ(r.status, 80);
    EXPECT_EQ(settingsText("RequestStatus"), "StageFailed") << diagnosis(r);
    EXPECT_EQ(settingsText("MessageID"), bareKey(80));
    EXPECT_TRUE(r.log.contains("Signature verification of components failed; Staging Failed"));
    EXPECT_FALSE(QFileInfo::exists(kStaging + "/stranger-1.0.noarch.rpm"));
    // The staging directory was cleared with the engine's log script, so
    // the offline log collection has nothing to run.
    EXPECT_TRUE(r.log.contains("gatherlogs during offline mode")) << diagnosis(r);
    EXPECT_FALSE(QFileInfo::exists(kMountPoint));
}

TEST_F(OfflineStageE2eTest, GoodOfflineStageUploadsNoLogs)
{
    const QString image = kScratch + "/good.iso";
    usualBundle(image);
    mountAtBoot(image);
    scenario(report({"listed-firmware.nqexe", "listed-unsigned-1.0.noarch.rpm"}));
    const std::set<std::string> before = blobs();
    const KivRun r = stage(true);
    ASSERT_EQ(r.status, 34) << diagnosis(r);
    EXPECT_EQ(settingsText("RequestStatus"), "Staged");
    EXPECT_TRUE(QFileInfo::exists(kStaging + "/listed-unsigned-1.0.noarch_conf/settings.ini"));
    EXPECT_FALSE(r.log.contains("gatherlogs during offline mode"));
    EXPECT_EQ(blobs(), before);
}

} // namespace
