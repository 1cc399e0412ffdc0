// The stage command end to end, as a separate process built as kiv's STAGE
// row builds it ("kiv-updatetool stage run": the runner's update-mode
// decision ahead of the row does not reach the stage on this BMC yet),
// inside sim/sandbox --bmc-https-ca --vmedia --os rhel8, with bundles made
// by make-bundle, the fake engine as the bundle's engine and the
// emulator's virtual media. The request is seeded through the state
// interface of this process (installed in /opt/kiv/bin, so the documents
// are the agent's own); the outcome is read from the emulator, the staging
// directory, the request log and the log files.
#include "stageendtoendfixture.h"

#include <QRegularExpression>

namespace {

using namespace stagetest;

const char kSecret[] = "Secr3tStagePw";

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
    const std::set<std::string> expected = usualLayout({"listed-unsigned-1.0.noarch.rpm"});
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

// Packages the bundle database names, of either kind, are staged online
// when the dry run needs them (also on a first stage, with no staging
// directory yet); the ones it names and the run does not need are not. The
// database stays in the staging directory unless packages it does not name
// were pre-copied.
TEST_F(StageE2eTest, NeededPackagesNamedInTheBundleDatabaseAreStaged)
{
    struct Case {
        const char *name;
        QStringList named; // CComponent rows
        QStringList needed;
        bool databaseKept;
    };
    const QString rpm = QStringLiteral("listed-unsigned-1.0.noarch.rpm");
    const QString nqexe = QStringLiteral("listed-firmware.nqexe");
    const Case cases[] = {
        {"a firmware package", {nqexe}, {nqexe}, false},
        {"both named, the firmware needed", {nqexe, rpm}, {nqexe}, true},
        {"both named and needed", {nqexe, rpm}, {nqexe, rpm}, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        et::clearFakeState();
        QDir(kStaging).removeRecursively();
        seed(kSettings, "RequestStatus", "Pending");
        const QString image = kScratch + QStringLiteral("/db%1.iso").arg(++n);
        QStringList extra;
        for (const QString &named : c.named)
            extra << "--component" << named;
        usualBundle(image, extra);
        serve(image);
        scenario(report(c.needed));
        const KivRun r = stage();
        ASSERT_EQ(r.status, 34) << diagnosis(r);
        EXPECT_EQ(settingsText("RequestStatus"), "Staged");
        std::vector<std::string> needed;
        for (const QString &name : c.needed)
            needed.push_back(name.toStdString());
        std::set<std::string> expected = usualLayout(needed);
        if (c.databaseKept)
            expected.insert({"db/", "db/BaselineDB.pdb"});
        EXPECT_EQ(joined(copiesOnly(layout(kStaging), expected)), joined(expected)) << diagnosis(r);
        restart();
    }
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
        // Unsigned, with a header text naming a known key as its signer.
        {"a package with a forged signer",
         {"--package", "@forged"},
         report({"listed-firmware.nqexe", "forged-1.0-1.noarch.rpm"}),
         0,
         "7.4.2",
         nullptr,
         80,
         0,
         "",
         false},
    };
    ASSERT_TRUE(writeText(kScratch + "/stranger-1.0.noarch.rpm", "not the maker's package"));
    ASSERT_EQ(runTool(QStringLiteral(MAKE_PACKAGES),
                      {"--testset", testset(""), "--out", kScratch, "--forge-signature", "known1",
                       "--file", "forged-1.0-1.noarch.rpm", "rpm", "forged", "1.0"}),
              0);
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
        extra.replaceInStrings(QStringLiteral("@forged"), kScratch + "/forged-1.0-1.noarch.rpm");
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
        // A refused package does not stay behind.
        if (c.result == 80)
            EXPECT_TRUE(QDir(kStaging).entryList({"*.rpm"}, QDir::Files).isEmpty()) << diagnosis(r);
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
        // The answer is kept: a loop over a member of the temporary would
        // read it after it is gone.
        const Json::Value answer = m_bmc.command("blob-list", args);
        for (const Json::Value &n : answer["names"])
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
    // The staging directory was cleared with the engine's log script; the
    // agent's own script collects for the upload.
    EXPECT_TRUE(r.log.contains(kAgentArchiveMade)) << diagnosis(r);
    EXPECT_FALSE(r.log.contains(kNoLogScript));
    EXPECT_FALSE(QFileInfo::exists(kMountPoint));
    // The archive reached the BMC's blob store over the channel (whose
    // certificate chains to the CA the host trusts): one chunk and its
    // count, and the agent says so.
    const std::set<std::string> stored = blobs();
    EXPECT_EQ(stored.count("FWU_VRRUXDETAILLOG_NCHUNKS"), 1u) << diagnosis(r);
    EXPECT_EQ(stored.count("FWU_VRRUXDETAILLOG_CHUNK0"), 1u);
    EXPECT_TRUE(r.log.contains("Successful collection of gatherlogs during offline mode"))
        << diagnosis(r);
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
