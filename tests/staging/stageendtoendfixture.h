#pragma once

// The stage end to end inside sim/sandbox --bmc-https-ca --vmedia --os
// rhel8: the request seeded through the state interface of the test
// process (installed in /opt/kiv/bin, so the documents are the agent's
// own), bundles from make-bundle behind the emulator's virtual media or at
// "/mnt/boot", the fake engine as the bundle's engine; the stage runs as a
// process of its own and the outcome is read from the emulator, the
// staging directory, the request log and the log files.
#include "stagetestsupport.h"

#include "engines/engine/vrruxadapter.h"

#include <QRegularExpression>

#include <sys/mount.h>

namespace stagetest {

inline const QString kConf = QStringLiteral("/opt/kiv/vital/kiv.conf");
inline const QString kLogDir = QStringLiteral("/var/tmp/kiv");
inline const QString kStaging = QStringLiteral("/var/tmp/kiv/stagingdirectory");
inline const QString kScratch = QStringLiteral("/var/tmp/kivstagee2e");
inline const QString kBoot = QStringLiteral("/mnt/boot");
inline const QString kMountPoint = QStringLiteral("/media/vrkivvmediaiso");
inline constexpr char kUri[] = "https://depot.example.com/bundles/b.iso";

struct KivRun {
    int status = -1;   // the stage's result
    int exitCode = -1; // the process's
    QString out;
    QString err;
    QString log;
};

using namespace statetest;
namespace et = enginetest;

class StageE2eTest : public StageTestBase
{
protected:
    void SetUp() override
    {
        StageTestBase::SetUp();
        ASSERT_TRUE(QFileInfo::exists(QStringLiteral(UPDATETOOL_PATH)));
        // The agent's pauses and time-outs divided by 20 (the engine's
        // version run keeps 15 s on a loaded machine) and quick probes of
        // the virtual NIC.
        if (s_conf.isEmpty()) {
            QByteArray text = readAll(kConf);
            text.replace("scale=1\n", "scale=20\n");
            s_conf = text + "[timeouts]\nvnic_probe_pause_ms=100\n";
        }
        ASSERT_TRUE(writeText(kConf, s_conf));
        if (m_legacy) {
            // An Mk9 server: its BMC's legacy namespaces.
            facts(R"({"generation":6,"security_state":3,"firmware_major":7,"firmware_minor":10})");
            CGlobal::m_isMk10OrLater = false;
        } else {
            facts(R"({"generation":7,"security_state":3})");
        }
        registerAgent(!m_legacy);
        put(onRoad(kServerPath), kValidServer);
        put(onRoad(kAppliancePath), kValidServer);
        const std::string managers = onRoad("/redfish/v1/Managers");
        put(managers, R"({"Members":[{"@odata.id":")" + managers + R"(/1"}]})");
        put(managers + "/1", R"({"Id":"1"})");
        if (m_legacy)
            ASSERT_EQ(state().saveCredentials(QLatin1String(kUser), QLatin1String(kPassword)), 0);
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
    // A Redfish path as this road's BMC serves it.
    std::string onRoad(const std::string &redfishPath) const
    {
        const std::string prefix = "/redfish/v1";
        return m_legacy && redfishPath.rfind(prefix, 0) == 0
                   ? "/rest/v1" + redfishPath.substr(prefix.size())
                   : redfishPath;
    }
    std::string settingsPath() const override { return onRoad(kSettingsPath); }
    std::string inventoryPath() const { return onRoad(kInventoryPath); }

    void TearDown() override
    {
        for (const QString &m : m_mounts)
            ::umount2(QFile::encodeName(m).constData(), MNT_DETACH);
        StageTestBase::TearDown();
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
    // A program run as its own process with the agent's environment and
    // the BMC account; the log lines it added are kept.
    KivRun runAgent(const QString &program, const QStringList &args, bool offline)
    {
        const QMap<QString, qint64> before = logSizes();
        QProcess p;
        QProcessEnvironment env = environment(offline);
        env.insert(QStringLiteral("KIV_REST_USER"), QLatin1String(statetest::kUser));
        env.insert(QStringLiteral("KIV_REST_PASSWORD"), QLatin1String(statetest::kPassword));
        p.setProcessEnvironment(env);
        p.start(program, args);
        EXPECT_TRUE(p.waitForStarted(20000));
        p.closeWriteChannel();
        if (!p.waitForFinished(300000)) {
            ADD_FAILURE() << program.toStdString() << " did not end";
            p.kill();
            p.waitForFinished(20000);
        }
        KivRun r;
        r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
        r.err = QString::fromLocal8Bit(p.readAllStandardError());
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.log = logsSince(before);
        return r;
    }
    // The stage built as kiv's STAGE row builds it; the status is the
    // printed result.
    KivRun stage(bool offline = false)
    {
        KivRun r = runAgent(QStringLiteral(UPDATETOOL_PATH),
                            {QStringLiteral("stage"), QStringLiteral("run")}, offline);
        const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("^result: (\\d+)$"),
                                                             QRegularExpression::MultilineOption)
                                              .match(r.out);
        r.status = r.exitCode >= 0 && m.hasMatch() ? m.captured(1).toInt() : -1;
        return r;
    }

    // A made bundle image with the older test engine.
    void bundle(const QStringList &extra, const QString &image)
    {
        QString out;
        ASSERT_TRUE(makeBundle(extra, image, &out)) << out.toStdString();
    }
    // The usual bundle, and more.
    void usualBundle(const QString &image, const QStringList &extra = {})
    {
        bundle(usualBundleOptions(kScratch) + extra, image);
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

    void scenario(const QByteArray &stageReport, int exitCode = 0,
                  const QByteArray &version = "7.4.2")
    {
        ASSERT_TRUE(writeStageScenario(stageReport, exitCode, version));
    }
    static QByteArray report(const QStringList &needed, bool failedDependency = false)
    {
        return combinedReport(needed, failedDependency);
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
        return "exit " + std::to_string(r.status) + " (" + std::to_string(r.exitCode) +
               ")\nconsole:\n" + r.out.toStdString() + r.err.toStdString() +
               "\nadditional: " + ::testing::PrintToString(additional()) +
               "\nsettings: " + compact(resource(settingsPath())["AdditionalMessageIDs"]) +
               "\nlog tail:\n" + r.log.right(6000).toStdString();
    }

    static inline QByteArray s_conf;
    QStringList m_mounts;
    bool m_legacy = false; // set by a fixture of an Mk9 server before SetUp
};

} // namespace stagetest
