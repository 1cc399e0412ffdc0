// The stage through the real program on an Mk9 server (its SMBIOS table),
// where the runner's update-mode decision takes the baseline road to the
// STAGE row: "/opt/kiv/bin/kiv -stage" on the command line and "kiv /svc"
// in AutoStage mode, against the emulator's legacy namespaces, its virtual
// media and bundles made by make-bundle, with the fake engine as the
// bundle's engine.
#include "documenttestsupport.h"
#include "secretsearch.h"
#include "stageendtoendfixture.h"

#include <QElapsedTimer>
#include <QThread>

#include <signal.h>

#include <functional>

namespace {

using namespace stagetest;

const QString kKiv = QStringLiteral("/opt/kiv/bin/kiv");
const char kSecret[] = "Mk9Secr3tPw";

bool waitFor(const std::function<bool()> &condition, int deadlineMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > deadlineMs)
            return false;
        QThread::msleep(100);
    }
    return true;
}

class KivStageMk9Test : public StageE2eTest
{
protected:
    KivStageMk9Test() { m_legacy = true; }
    void SetUp() override
    {
        if (!QFileInfo::exists(QStringLiteral("/sys/firmware/dmi/tables/DMI")))
            GTEST_SKIP() << "needs the sandbox with the Mk9 SMBIOS table";
        StageE2eTest::SetUp();
    }
    // "kiv -stage"; the status is the program's exit code.
    KivRun kivStage(bool offline = false)
    {
        KivRun r = runAgent(kKiv, {QStringLiteral("-stage")}, offline);
        r.status = r.exitCode;
        return r;
    }
    // The whole log directory holds no trace of the secret.
    static QString filesHolding(const char *secret)
    {
        QString found;
        runTool(QStringLiteral("grep"), {"-rl", secret, kLogDir}, &found);
        return found;
    }
    // Every log line of the agent's processes so far.
    static QString agentLogs()
    {
        QString text;
        for (const QFileInfo &f : QDir(kLogDir).entryInfoList({"kiv*.log"}, QDir::Files))
            text += QString::fromUtf8(readAll(f.filePath()));
        return text;
    }
};

TEST_F(KivStageMk9Test, OnlineStageThroughVirtualMedia)
{
    const QString image = kScratch + "/b.iso";
    usualBundle(image);
    serve(image);
    scenario(report({"listed-firmware.nqexe", "listed-unsigned-1.0.noarch.rpm"}));
    const size_t from = mark();
    const KivRun r = kivStage();
    ASSERT_EQ(r.status, 0) << diagnosis(r);
    EXPECT_TRUE(r.log.contains("Mode of update is detected as 85")) << diagnosis(r);
    EXPECT_TRUE(r.out.contains("Staged 2 components to [" + kStaging + "]")) << diagnosis(r);
    EXPECT_EQ(settingsText("RequestStatus"), "Staged");
    EXPECT_EQ(settingsText("MessageID"), bareKey(34));
    EXPECT_EQ(engineRuns("stage"), 1);
    // Each long wait is announced before it, in the stage's order, with
    // its bound where one is known.
    const QStringList waits = {
        "Copying RUX files to " + kStaging + "...",
        "Waiting for the update engine's dry run (at most 120 minutes)...",
        "Copying 2 components to the staging directory...",
        "Waiting 10 seconds before copying the bundle description...",
    };
    int at = 0;
    for (const QString &wait : waits) {
        const int found = r.out.indexOf(wait, at);
        EXPECT_GE(found, 0) << wait.toStdString() << diagnosis(r);
        at = found < 0 ? at : found + int(wait.size());
    }

    const std::set<std::string> expected =
        usualLayout({"listed-firmware.nqexe", "listed-unsigned-1.0.noarch.rpm"});
    EXPECT_EQ(joined(copiesOnly(layout(kStaging), expected)), joined(expected));

    EXPECT_EQ(inserts(from), 1);
    EXPECT_GE(ejects(from), 1);
    EXPECT_FALSE(QFileInfo::exists(kMountPoint));

    const Json::Value inv = resource(inventoryPath());
    EXPECT_EQ(inv["BundleVersion"].asString(), "1.2.3 4") << inv;
    EXPECT_TRUE(inv.isMember("StageStartTime"));
    EXPECT_TRUE(inv.isMember("TotalStageTimeInSecs"));
    // This sandbox's BMC is of the virtual-NIC type (its PCI tree), whose
    // firmware version is not read: no BMC text. The rhel8 identity's
    // release as the agent names it.
    EXPECT_EQ(inv["OxaVersion"].asString(), "") << inv;
    QString osName, osVersion;
    ASSERT_TRUE(CGlobal::getOsInfo(osName, osVersion));
    EXPECT_EQ(osName.toStdString() + ' ' + osVersion.toStdString(), "Red Hat Linux 8.4");
    EXPECT_EQ(inv["OSVersion"].asString(), "Red Hat Linux 8.4") << inv;
}

// A direct deploy stages its install set up front, from a bundle with a
// database: what it reports staged is what lies in the staging directory.
TEST_F(KivStageMk9Test, DirectDeployKeepsAndCountsItsInstallSet)
{
    const QString image = kScratch + "/direct.iso";
    usualBundle(image, {"--component", "listed-firmware.nqexe", "--component",
                        "listed-unsigned-1.0.noarch.rpm"});
    serve(image);
    scenario(report({}));
    Json::Value settings = resource(settingsPath());
    settings["DirectDeploy"] = true;
    Json::Value set(Json::arrayValue);
    for (const char *name :
         {"listed-firmware.nqexe", "listed-unsigned-1.0.noarch.rpm", "gone.rpm"}) {
        Json::Value entry;
        entry["InstallComponent"] = name;
        set.append(entry);
    }
    settings["InstallSet"] = set;
    put(settingsPath(), Json::writeString(Json::StreamWriterBuilder(), settings));
    const KivRun r = kivStage();
    ASSERT_EQ(r.status, 0) << diagnosis(r);
    EXPECT_EQ(settingsText("RequestStatus"), "Staged") << diagnosis(r);
    for (const char *name :
         {"listed-firmware.nqexe", "listed-unsigned-1.0.noarch.rpm", "bp100.xml"})
        EXPECT_TRUE(QFileInfo::exists(kStaging + '/' + name)) << name << diagnosis(r);
    // The name the bundle does not hold is not counted.
    EXPECT_TRUE(r.out.contains("Staged 2 components to [" + kStaging + "]")) << diagnosis(r);
    EXPECT_EQ(engineRuns("stage"), 0);
    EXPECT_TRUE(r.out.contains("Verifying the signatures and digests of the staged components..."))
        << diagnosis(r);
    // Nothing is copied after the install set's check: it runs once.
    EXPECT_EQ(QString(r.log).remove('\n').count("SHA512SUM verification of NQEXEs has succeeded."),
              1)
        << diagnosis(r);
}

TEST_F(KivStageMk9Test, OutcomesOnTheCommandLine)
{
    struct Case {
        const char *name;
        QStringList extraBundle; // empty with noImage: nothing behind the URI
        bool noImage;
        QStringList needed;
        int exitCode;
        const char *request;
        int messageId;
        const char *shown; // on the console
        bool mounted;
    };
    ASSERT_TRUE(writeText(kScratch + "/stranger-1.0.noarch.rpm", "not the maker's package"));
    const Case cases[] = {
        {"nothing applies",
         {},
         false,
         {},
         0,
         "Activated",
         34,
         "No applicable components found",
         true},
        {"an unlisted unsigned package",
         {"--package", kScratch + "/stranger-1.0.noarch.rpm"},
         false,
         {"listed-firmware.nqexe", "stranger-1.0.noarch.rpm"},
         1,
         "StageFailed",
         80,
         "Signature verification of components failed; Staging Failed",
         true},
        {"no image behind the URI",
         {},
         true,
         {},
         1,
         "StageFailed",
         40,
         "ISO Mounting failed; Staging Failed",
         false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        et::clearFakeState();
        QDir(kStaging).removeRecursively();
        seed(kSettings, "RequestStatus", "Pending");
        const QString image = kScratch + QStringLiteral("/o%1.iso").arg(++n);
        const QString uri = QStringLiteral("https://depot.example.com/o%1.iso").arg(n);
        seed(kSettings, "UriBaseline", uri);
        if (!c.noImage) {
            usualBundle(image, c.extraBundle);
            serve(image, uri.toUtf8().constData());
        }
        scenario(report(c.needed));
        const size_t from = mark();
        const KivRun r = kivStage();
        EXPECT_EQ(r.status, c.exitCode) << diagnosis(r);
        EXPECT_EQ(settingsText("RequestStatus"), c.request);
        EXPECT_EQ(settingsText("MessageID"), bareKey(c.messageId)) << diagnosis(r);
        EXPECT_TRUE(r.out.contains(QLatin1String(c.shown))) << diagnosis(r);
        if (c.mounted) {
            EXPECT_EQ(inserts(from), 1);
            EXPECT_GE(ejects(from), 1);
        }
        EXPECT_FALSE(QFileInfo::exists(kMountPoint));
        restart();
    }
}

TEST_F(KivStageMk9Test, UriPasswordIsShownNowhere)
{
    const QString image = kScratch + "/p.iso";
    usualBundle(image);
    const std::string uri = std::string("https://stager:") + kSecret + "@depot.example.com/p.iso";
    serve(image, uri.c_str());
    seed(kSettings, "UriBaseline", QString::fromStdString(uri));
    scenario(report({"listed-firmware.nqexe"}));
    const KivRun r = kivStage();
    EXPECT_EQ(r.status, 0) << diagnosis(r);
    EXPECT_EQ(settingsText("RequestStatus"), "Staged");
    EXPECT_TRUE(r.log.contains("https://<********>depot.example.com/p.iso")) << diagnosis(r);
    EXPECT_FALSE(r.out.contains(QLatin1String(kSecret)));
    EXPECT_FALSE(r.err.contains(QLatin1String(kSecret)));
    EXPECT_TRUE(filesHolding(kSecret).isEmpty()) << filesHolding(kSecret).toStdString();
    for (const std::string &e : additional())
        EXPECT_EQ(e.find(kSecret), std::string::npos) << e;
    EXPECT_EQ(settingsText("MessageID").find(kSecret), std::string::npos);
}

// The images the stage asked the virtual media to insert since the mark.
std::vector<std::string> insertedImages(const std::vector<Request> &requests)
{
    std::vector<std::string> images;
    for (const Request &r : requests) {
        const Json::Value body = parse(r.body);
        if ((r.method == "PATCH" || r.method == "POST") && body["Image"].isString())
            images.push_back(body["Image"].asString());
    }
    return images;
}

// The settings document as it lies on disk, and whether anything in its
// directory (the connection record beside it) holds the secret in clear.
QByteArray settingsOnDisk()
{
    return documentBytes(kSettingsData);
}
bool documentDirectoryHolds(const char *secret)
{
    const QDir dir = QFileInfo(CHIntent::metadataFilePath(kSettingsData)).absoluteDir();
    for (const QFileInfo &f : dir.entryInfoList(QDir::Files | QDir::Hidden))
        if (holdsSecret(readAll(f.filePath()), QLatin1String(secret)))
            return true;
    return false;
}

// The baseline URI as the local document and the BMC hold it. Compared
// with EXPECT_TRUE where it may hold the password, so no failure prints it.
std::string documentUri()
{
    return documentObject(kSettingsData)["UriBaseline"].toString().toStdString();
}

// The baseline URI's credentials stay out of the local settings document
// through kiv -set, the stage that mounts the URI, the whole-document
// writes that push the local record to the BMC and the synchronisation that
// brings the BMC's copy back; a URI without credentials is kept as given.
TEST_F(KivStageMk9Test, BaselineCredentialsStayOutOfTheSettingsDocument)
{
    const auto bmcUri = [this] { return resource(settingsPath())["UriBaseline"].asString(); };
    const QString image = kScratch + "/c.iso";
    usualBundle(image);
    const std::string uri = std::string("https://stager:") + kSecret + "@depot.example.com/c.iso";
    const std::string masked = "https://<********>depot.example.com/c.iso";
    serve(image, uri.c_str());
    scenario(report({"listed-firmware.nqexe"}));

    const KivRun set =
        runAgent(kKiv, {"-set", QString::fromStdString("baselineuri=" + uri)}, false);
    ASSERT_EQ(set.exitCode, 0) << diagnosis(set);
    EXPECT_FALSE(holdsSecret(settingsOnDisk(), QLatin1String(kSecret)));
    EXPECT_TRUE(documentUri() == masked);
    EXPECT_FALSE(documentDirectoryHolds(kSecret));
    EXPECT_TRUE(bmcUri() == uri);

    // Another setting's whole-document write pushes the local record.
    const KivRun other = runAgent(kKiv, {"-set", "rebootallowed=yes"}, false);
    ASSERT_EQ(other.exitCode, 0) << diagnosis(other);
    EXPECT_TRUE(bmcUri() == uri);

    const size_t from = mark();
    const KivRun r = kivStage();
    ASSERT_EQ(r.status, 0) << diagnosis(r);
    EXPECT_TRUE(insertedImages(requestsSince(from)) == std::vector<std::string>{uri});
    EXPECT_EQ(settingsText("RequestStatus"), "Staged");
    EXPECT_TRUE(bmcUri() == uri);
    EXPECT_TRUE(documentUri() == masked);
    EXPECT_FALSE(documentDirectoryHolds(kSecret));

    // The BMC credentials go; the keys stay for the baseline URI's.
    const KivRun cleared = runAgent(kKiv, {"-clearoxacreds"}, false);
    ASSERT_EQ(cleared.exitCode, 0) << diagnosis(cleared);
    EXPECT_TRUE(state().getString(kSettings, "UriBaseline").toStdString() == uri);
    ASSERT_EQ(state().saveCredentials(QLatin1String(kUser), QLatin1String(kPassword)), 0);

    const std::string plain = "https://depot.example.com/plain.iso";
    const KivRun unset =
        runAgent(kKiv, {"-set", QString::fromStdString("baselineuri=" + plain)}, false);
    ASSERT_EQ(unset.exitCode, 0) << diagnosis(unset);
    EXPECT_EQ(documentUri(), plain);
    EXPECT_EQ(bmcUri(), plain);
    EXPECT_EQ(state().getString(kSettings, "UriBaseline").toStdString(), plain);
    // Nothing is kept for a URI the document no longer holds.
    EXPECT_TRUE(documentObject(QStringLiteral("CKIVOxaDetails"))["baselinecredentials"]
                    .toString()
                    .isEmpty());

    EXPECT_FALSE(holdsSecret(agentLogs(), QLatin1String(kSecret)));
    for (const KivRun *run : {&set, &other, &r, &cleared, &unset})
        EXPECT_FALSE(holdsSecret(run->out + run->err, QLatin1String(kSecret)));
}

// A document an older version wrote holds the URI in clear: its first read
// moves the credentials to the store and masks the document, and the stage
// still mounts the whole URI.
TEST_F(KivStageMk9Test, OlderDocumentWithTheClearUriIsMigrated)
{
    const auto bmcUri = [this] { return resource(settingsPath())["UriBaseline"].asString(); };
    const QString image = kScratch + "/m.iso";
    usualBundle(image);
    const std::string uri = std::string("https://old:") + kSecret + "@depot.example.com/m.iso";
    serve(image, uri.c_str());
    scenario(report({"listed-firmware.nqexe"}));
    Json::Value settings = resource(settingsPath());
    settings["UriBaseline"] = uri;
    put(settingsPath(), Json::writeString(Json::StreamWriterBuilder(), settings));
    QJsonObject old = documentObject(kSettingsData);
    ASSERT_FALSE(old.isEmpty());
    old["UriBaseline"] = QString::fromStdString(uri);
    writeDocumentBytes(kSettingsData, QJsonDocument(old).toJson());
    ASSERT_TRUE(holdsSecret(settingsOnDisk(), QLatin1String(kSecret)));

    EXPECT_TRUE(state().getString(kSettings, "UriBaseline").toStdString() == uri);
    EXPECT_FALSE(holdsSecret(settingsOnDisk(), QLatin1String(kSecret)));
    EXPECT_FALSE(documentDirectoryHolds(kSecret));
    EXPECT_TRUE(state().getString(kSettings, "UriBaseline").toStdString() == uri);

    const size_t from = mark();
    const KivRun r = kivStage();
    ASSERT_EQ(r.status, 0) << diagnosis(r);
    EXPECT_TRUE(insertedImages(requestsSince(from)) == std::vector<std::string>{uri});
    EXPECT_TRUE(bmcUri() == uri);
    EXPECT_FALSE(documentDirectoryHolds(kSecret));
    EXPECT_FALSE(holdsSecret(agentLogs(), QLatin1String(kSecret)));
}

// Is PID a process that has not ended (a zombie has)?
bool alive(qint64 pid)
{
    const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(pid));
    const int close = stat.lastIndexOf(')');
    return close > 0 && stat.size() > close + 2 && stat.at(close + 2) != 'Z';
}

// The "mount" listing's lines of one mount point.
QStringList mountLines(const QString &path)
{
    QString out;
    runTool(QStringLiteral("mount"), {}, &out);
    QStringList found;
    for (const QString &line : out.split(QLatin1Char('\n')))
        if (line.split(QLatin1Char(' ')).value(2) == path)
            found << line;
    return found;
}

// A stage killed with SIGKILL during its dry run leaves the image inserted
// and mounted; its dry run ends with it. The next stage clears both first
// and stages; nothing of either run stays.
TEST_F(KivStageMk9Test, StageAfterAKilledStageClearsWhatItLeft)
{
    const QString image = kScratch + "/killed.iso";
    const QString marker = QStringLiteral("/opt/kiv/vmedia.inserted");
    usualBundle(image);
    serve(image);
    ASSERT_TRUE(et::writeScenario(R"({"version":"7.4.2","stage":{"hang":true}})"));
    QProcess agent;
    QProcessEnvironment env = environment(false);
    env.insert(QStringLiteral("KIV_REST_USER"), QLatin1String(statetest::kUser));
    env.insert(QStringLiteral("KIV_REST_PASSWORD"), QLatin1String(statetest::kPassword));
    agent.setProcessEnvironment(env);
    agent.setProcessChannelMode(QProcess::MergedChannels);
    agent.start(kKiv, {QStringLiteral("-stage")});
    ASSERT_TRUE(agent.waitForStarted(20000));
    qint64 engine = 0;
    const bool dryRunStarted = waitFor(
        [&] {
            for (const QJsonObject &r : et::records())
                if (r["operation"].toString() == QLatin1String("stage"))
                    engine = qint64(r["pid"].toDouble());
            return engine > 0 || agent.state() == QProcess::NotRunning;
        },
        240000);
    ASSERT_TRUE(dryRunStarted && engine > 0)
        << agent.readAll().toStdString() << agentLogs().right(6000).toStdString();
    ASSERT_FALSE(mountLines(kMountPoint).isEmpty()) << "the stage did not mount the image";
    ASSERT_TRUE(QFileInfo::exists(marker));
    // An ended child has no pid, and kill(0) would signal this test.
    ASSERT_GT(agent.processId(), 0);
    ::kill(pid_t(agent.processId()), SIGKILL);
    ASSERT_TRUE(agent.waitForFinished(30000));
    EXPECT_TRUE(waitFor([&] { return !alive(engine); }, 30000))
        << "the dry run outlived its killed agent";
    // What the killed stage left.
    EXPECT_FALSE(mountLines(kMountPoint).isEmpty());
    EXPECT_EQ(m_bmc.command("vmedia-state", Json::Value())["drives"].size(), 1u);

    // A manager's new request.
    et::clearFakeState();
    scenario(report({"listed-firmware.nqexe", "listed-unsigned-1.0.noarch.rpm"}));
    restart();
    seed(kSettings, "RequestStatus", "Pending");
    const size_t from = mark();
    const KivRun r = kivStage();
    ASSERT_EQ(r.status, 0) << diagnosis(r);
    EXPECT_EQ(settingsText("RequestStatus"), "Staged") << diagnosis(r);
    EXPECT_TRUE(r.log.contains("An earlier stage left an image mounted at " + kMountPoint))
        << diagnosis(r);
    EXPECT_TRUE(r.log.contains("An earlier stage left an image inserted (DVD); ejecting it"))
        << diagnosis(r);
    // The leftover's eject, then this stage's insert and eject.
    EXPECT_EQ(inserts(from), 1);
    EXPECT_GE(ejects(from), 2);
    EXPECT_TRUE(mountLines(kMountPoint).isEmpty())
        << mountLines(kMountPoint).join('\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(kMountPoint));
    EXPECT_FALSE(QFileInfo::exists(marker));
    EXPECT_EQ(m_bmc.command("vmedia-state", Json::Value())["drives"].size(), 0u)
        << m_bmc.command("vmedia-state", Json::Value());
    EXPECT_EQ(engineRuns("stage"), 1);
}

// ---- the offline road: the bundle at /mnt/boot ----

class KivOfflineStageMk9Test : public KivStageMk9Test
{
protected:
    void SetUp() override
    {
        KivStageMk9Test::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        seed(kSettings, "OperationMode", "Offline");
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

TEST_F(KivOfflineStageMk9Test, GoodStageFromBoot)
{
    const QString image = kScratch + "/good.iso";
    usualBundle(image);
    mountAtBoot(image);
    scenario(report({"listed-firmware.nqexe", "listed-unsigned-1.0.noarch.rpm"}));
    const std::set<std::string> before = blobs();
    const KivRun r = kivStage(true);
    ASSERT_EQ(r.status, 0) << diagnosis(r);
    EXPECT_EQ(settingsText("RequestStatus"), "Staged");
    const std::set<std::string> expected =
        usualLayout({"listed-firmware.nqexe", "listed-unsigned-1.0.noarch.rpm"});
    EXPECT_EQ(joined(copiesOnly(layout(kStaging), expected)), joined(expected));
    EXPECT_FALSE(r.log.contains("gatherlogs during offline mode"));
    EXPECT_EQ(blobs(), before);
}

TEST_F(KivOfflineStageMk9Test, FailedStageCollectsItsLogsWithTheAgentScript)
{
    ASSERT_TRUE(writeText(kScratch + "/stranger-1.0.noarch.rpm", "not the maker's package"));
    const QString image = kScratch + "/bad.iso";
    usualBundle(image, {"--package", kScratch + "/stranger-1.0.noarch.rpm"});
    mountAtBoot(image);
    scenario(report({"listed-firmware.nqexe", "stranger-1.0.noarch.rpm"}));
    const KivRun r = kivStage(true);
    EXPECT_EQ(r.status, 1) << diagnosis(r);
    EXPECT_EQ(settingsText("RequestStatus"), "StageFailed");
    EXPECT_EQ(settingsText("MessageID"), bareKey(80));
    EXPECT_TRUE(r.out.contains("Signature verification of components failed; Staging Failed"));
    // The engine's script went with the cleared staging directory; the
    // agent's own made the archive for the upload.
    EXPECT_TRUE(r.log.contains(kAgentArchiveMade)) << diagnosis(r);
    EXPECT_FALSE(r.log.contains(kNoLogScript));
}

// ---- the service ----

TEST_F(KivStageMk9Test, AutoStageServiceStagesOnItsCycle)
{
    const QString image = kScratch + "/svc.iso";
    usualBundle(image);
    serve(image);
    scenario(report({"listed-firmware.nqexe"}));
    seed(kVrKiv, "Mode", "AutoStage");
    seed(kSettings, "UpdateSubOperationAllowed", "StageDeploy");
    QProcess service;
    service.setProcessEnvironment(environment(false));
    service.start(kKiv, {QStringLiteral("/svc")});
    ASSERT_TRUE(service.waitForStarted(20000));
    const bool staged = waitFor(
        [this] {
            const std::string request = settingsText("RequestStatus");
            return request == "Staged" || request == "StageFailed";
        },
        240000);
    if (service.processId() > 0)
        ::kill(pid_t(service.processId()), SIGUSR1);
    if (!service.waitForFinished(60000)) {
        service.kill();
        service.waitForFinished(20000);
    }
    ASSERT_TRUE(staged) << agentLogs().right(6000).toStdString();
    EXPECT_EQ(settingsText("RequestStatus"), "Staged") << agentLogs().right(6000).toStdString();
    // A manager allowed the deploy too: a higher mode is needed for it.
    EXPECT_EQ(settingsText("MessageID"), bareKey(83));
    EXPECT_TRUE(QFileInfo::exists(kStaging + "/listed-firmware.nqexe"));
    EXPECT_FALSE(QFileInfo::exists(kStaging + "/listed-unsigned-1.0.noarch.rpm"));
    EXPECT_FALSE(QFileInfo::exists(kMountPoint));
    EXPECT_EQ(engineRuns("stage"), 1);
}

} // namespace
