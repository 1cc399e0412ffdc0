#pragma once

// The report over the real state interface against the emulator inside
// sim/sandbox: documents seeded member by member, the BMC's facts through
// the control socket, the console captured and compared with golden texts
// of tests/status/data/report/.
#include "statustestsupport.h"

#include "engines/status/report.h"

#include <QJsonArray>

#include <sys/stat.h>

namespace reporttest {

using namespace statustest;

inline const QString kStaging = QStringLiteral("/var/tmp/kiv/stagingdirectory");
inline constexpr char kCacPath[] =
    "/redfish/v1/Managers/1/SecurityService/CertificateAuthentication";
inline constexpr char kDateTimePath[] = "/redfish/v1/Managers/1/DateTime";

inline QString dataPath(const QString &name)
{
    return QStringLiteral(REPORT_DATA_DIR "/") + name;
}

inline QByteArray dataFile(const QString &name)
{
    QFile f(dataPath(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll()
                                       : QByteArray("(missing " + name.toUtf8() + ")");
}

inline QJsonObject parseObject(const char *json)
{
    QJsonParseError error;
    const QJsonDocument d = QJsonDocument::fromJson(QByteArray(json), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << json;
    return d.object();
}

class ReportTest : public StatusCommandTest
{
protected:
    void SetUp() override
    {
        StatusCommandTest::SetUp();
        ASSERT_EQ(CGlobal::applicationDirPath(), QLatin1String("/opt/kiv/bin"))
            << "installed in /opt/kiv/bin by the sandbox";
        ASSERT_TRUE(QFile::exists(QStringLiteral("/opt/kiv/schemas/KIVRegistryEN_Redfish.json")));
        // A frozen BMC clock, so minute boundaries are exact.
        facts(R"({"datetime":"2026-12-16T10:00:00Z","clock":"frozen","security_state":5})");
        put(kCacPath, R"({"CertificateLoginEnabled":true,"StrictCACModeEnabled":false})");
        QDir().mkpath(kStaging);
        ASSERT_EQ(chmod(kStaging.toLocal8Bit().constData(), 0755), 0);
        // A plain on-demand agent, idle, with nothing scheduled.
        merge(kData, R"({"OperationRequestor":"OS Administrator","Mode":"OnDemand",
                         "PollingIntervalInMinutes":60,
                         "StagingDirectory":"/var/tmp/kiv/stagingdirectory"})");
        merge(kSettingsData, R"({"RequestStatus":"Idle","UriBaseline":"",
                                 "UriBaselineVersion":"","EnableOxaQueuedUpdates":false,
                                 "OperationMode":"Online","UpdateSubOperationAllowed":"",
                                 "MessageID":"","AdditionalMessageIDs":[],
                                 "DirectDeploy":false})");
        remove(kSettingsData, {"Schedule", "InstallationOptions", "OptionalComponents"});
    }

    // Members set into a local document (created when missing), as another
    // process left it; the next process reads it afresh.
    void merge(const QString &document, const char *json) { merge(document, parseObject(json)); }
    void merge(const QString &document, const QJsonObject &members)
    {
        QJsonObject o = documentObject(document);
        for (auto it = members.begin(); it != members.end(); ++it)
            o[it.key()] = it.value();
        writeDocumentBytes(document, QJsonDocument(o).toJson());
        restart();
    }
    void remove(const QString &document, const QStringList &keys)
    {
        QJsonObject o = documentObject(document);
        for (const QString &key : keys)
            o.remove(key);
        writeDocumentBytes(document, QJsonDocument(o).toJson());
        restart();
    }
    // The engine's registry in the staging directory.
    void engineRegistry(const QByteArray &bytes)
    {
        writeFile(kStaging + QStringLiteral("/RUXRegistryEN.json"), bytes);
    }

    // One report in console mode.
    std::string report(bool offline = false)
    {
        CReport r(&state(), QString(), false);
        testing::internal::CaptureStdout();
        r.generate(offline);
        return testing::internal::GetCapturedStdout();
    }
    // The status record's value after the status block alone.
    QString value(const char *label, bool offline = false)
    {
        CReport r(&state(), QString(), false);
        r.buildStatus(offline);
        bool ok = false;
        return r.statusRecord()->getString(QLatin1String(label), ok);
    }
    bool hasValue(const char *label, bool offline = false)
    {
        CReport r(&state(), QString(), false);
        r.buildStatus(offline);
        return r.statusRecord()->hasMember(QLatin1String(label));
    }

    // The output against tests/status/data/report/NAME.txt; a mismatch
    // shows the output base64-encoded too, byte for byte.
    void expectGolden(const std::string &output, const char *name)
    {
        const QByteArray expected = dataFile(QStringLiteral("report/%1.txt").arg(name));
        EXPECT_EQ(output, expected.toStdString())
            << name
            << " actual base64: " << QByteArray::fromStdString(output).toBase64().toStdString();
    }
};

} // namespace reporttest
