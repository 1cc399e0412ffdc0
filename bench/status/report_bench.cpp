// The report on a full document set: a staged request with 200 components
// in the system inventory, a waiting schedule, smart-card settings and a
// security state on the BMC. The baseline makes the BMC reads the report
// needs (security state, smart-card settings, the clock, "tasksettings",
// the queued-update decision) through the REST adapter and prints nothing.
// Both in one sandbox run; "requests" is the emulator's request count an
// iteration, so the difference shows what the report adds on the wire.
#include "engines/status/report.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"
#include "state/jsoninterface.h"

#include "global.h"
#include "hintent.h"

#include "restbench.h"
#include "sandboxbench.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

const char kUser[] = "benchuser";
const char kPassword[] = "Bench-Pw-47";
const char kBin[] = "/opt/kiv/bin";
const char kReportFile[] = "/var/tmp/kiv/report_bench.txt";
const int kComponents = 200;
// The inventory of the memory row.
const int kLargeComponents = 3000;

// One agent process over the emulator: adapter, namespace cache, store
// and the state interface.
struct Agent {
    std::unique_ptr<CRestAdapter> adapter;
    std::unique_ptr<CRestInterface> rest;
    std::unique_ptr<CJsonInterface> json;
    std::unique_ptr<CKIVMetaDataInterface> state;

    void open()
    {
        if (!adapter) {
            adapter = std::make_unique<CRestAdapter>(QLatin1String(kBin), false, true);
            adapter->setCredentials(QLatin1String(kUser), QLatin1String(kPassword));
        }
        rest = std::make_unique<CRestInterface>(adapter.get(), false, false);
        json = std::make_unique<CJsonInterface>(false, true, adapter.get());
        state = std::make_unique<CKIVMetaDataInterface>(rest.get(), json.get(), false);
    }
    void close()
    {
        state.reset();
        json.reset();
        rest.reset();
    }
};

// Released before main returns, with the services it uses still alive.
std::unique_ptr<Agent> agent;

QJsonObject readDocument(const QString &document)
{
    QFile f(CHIntent::metadataFilePath(document));
    if (!f.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(f.readAll()).object();
}

// Members set into a local document as another process left it.
bool merge(const QString &document, const QJsonObject &members)
{
    QJsonObject o = readDocument(document);
    for (auto it = members.begin(); it != members.end(); ++it)
        o[it.key()] = it.value();
    QFile f(CHIntent::metadataFilePath(document));
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           f.write(QJsonDocument(o).toJson()) > 0;
}

// The staging results of 200 components, a third each software, driver
// and firmware, with two failed dependencies.
QJsonObject inventory(int count = kComponents)
{
    static const char *const kTypes[] = {"Software", "Driver", "Firmware"};
    QJsonArray components;
    int softwareAndDrivers = 0;
    for (int i = 0; i < count; ++i) {
        const QString n = QString::number(i);
        const char *type = kTypes[i % 3];
        softwareAndDrivers += i % 3 != 2;
        components.append(
            QJsonObject{{"ComponentFileName", QStringLiteral("component-%1-2.%1.fwpkg").arg(n)},
                        {"ComponentName", QStringLiteral("Component number %1").arg(n)},
                        {"ComponentType", QLatin1String(type)},
                        {"InstalledVersion", QStringLiteral("1.%1").arg(n)},
                        {"VersionInBaseline", QStringLiteral("2.%1").arg(n)},
                        {"RebootRequired", i % 2 ? "Yes" : "No"}});
    }
    const QJsonArray failed{QJsonObject{{"ComponentFileName", "tool-3.rpm"},
                                        {"ComponentName", "Tool"},
                                        {"VersionInBaseline", "3"},
                                        {"ReasonForFailedDependency", "libfoo.so.1,libbar >= 2"}},
                            QJsonObject{{"ComponentFileName", "other-1.rpm"},
                                        {"ComponentName", "Other"},
                                        {"ReasonForFailedDependency", ""}}};
    return QJsonObject{{"IsInstallerSuccess", true},
                       {"NodeStatus", "Staged"},
                       {"HasFailedDependencies", true},
                       {"HasOmittedComponents", false},
                       {"RebootRequiredAfterDeploy", true},
                       {"ComponentCount", count},
                       {"SoftwareAndDriverComponentCount", softwareAndDrivers},
                       {"FirmwareComponentCount", count - softwareAndDrivers},
                       {"ComponentInventory", components},
                       {"FailedDependencyComponents", failed}};
}

bool seed()
{
    // A frozen BMC clock, a security state and smart-card settings.
    if (!kivbench::EmulatorControl(
            R"({"cmd":"facts","datetime":"2026-12-16T10:00:00Z","clock":"frozen","security_state":5})") ||
        !kivbench::EmulatorControl(
            R"({"cmd":"resource-put","path":"/redfish/v1/Managers/1/SecurityService/CertificateAuthentication",)"
            R"("value":{"CertificateLoginEnabled":true,"StrictCACModeEnabled":false}})"))
        return false;
    QDir().mkpath(QStringLiteral("/var/tmp/kiv/stagingdirectory"));
    const QJsonObject data{{"OperationRequestor", "OS Administrator"},
                           {"Mode", "OnDemand"},
                           {"PollingIntervalInMinutes", 60},
                           {"StagingDirectory", "/var/tmp/kiv/stagingdirectory"}};
    const QJsonObject settings{
        {"RequestStatus", "Staged"},
        {"UriBaseline", "https://images.example/base.iso"},
        {"UriBaselineVersion", "2026.12.0"},
        {"EnableOxaQueuedUpdates", false},
        {"OperationMode", "Online"},
        {"UpdateSubOperationAllowed", ""},
        {"MessageID", ""},
        {"AdditionalMessageIDs", QJsonArray()},
        {"DirectDeploy", false},
        {"InstallationOptions", QJsonObject{{"Rewrite", false}, {"Downgrade", true}}},
        {"OptionalComponents", QJsonObject{{"AXQ", true}, {"SNMP", false}, {"WBEM", true}}},
        {"Schedule",
         QJsonObject{{"DateTime", "2026-12-16T10:30:00Z"}, {"ScheduleStatus", "Waiting"}}}};
    return merge(QStringLiteral("CKIVData"), data) &&
           merge(QStringLiteral("CKIVSettingsData"), settings) &&
           merge(QStringLiteral("CSystemInventory"), inventory());
}

CKIVMetaDataInterface *seededState()
{
    if (!agent) {
        kivbench::SetUpEmulatorAccount(kUser, kPassword);
        CGlobal::m_isMk10OrLater = true;
        (void)CGlobal::initInstallDirectory();
        (void)CGlobal::setWorkingDirectory();
        CHIntent::setMetadataDirectory(QString());
        ::mkdir("/opt/kiv/6_7_0_0", 0700);
        agent = std::make_unique<Agent>();
        agent->open();
        if (agent->state->initializeProvider(true) != 0) {
            std::fprintf(stderr, "the agent could not register with the emulator\n");
            return nullptr;
        }
        if (!seed()) {
            std::fprintf(stderr, "the documents could not be seeded\n");
            return nullptr;
        }
        // A new process over the seeded documents.
        agent->close();
        CKIVMetaDataInterface::resetProviderRegistration();
        agent->open();
    }
    return agent->state.get();
}

template <class Body> void measure(benchmark::State &state, Body body)
{
    CKIVMetaDataInterface *agentState = seededState();
    if (!agentState || !body(*agentState)) {
        state.SkipWithError("the operation failed against the emulator");
        return;
    }
    const long before = kivbench::EmulatorRequestCount();
    for (auto _ : state) {
        if (!body(*agentState)) {
            state.SkipWithError("the operation failed");
            break;
        }
    }
    const long after = kivbench::EmulatorRequestCount();
    state.counters["requests"] =
        state.iterations() ? double(after - before) / double(state.iterations()) : 0.0;
}

void BM_Report(benchmark::State &state)
{
    measure(state, [](CKIVMetaDataInterface &agentState) {
        {
            // File mode: the console stays the benchmark's.
            CReport report(&agentState, QLatin1String(kReportFile), true);
            // The form that reads the task settings too, as the baseline does.
            report.generate(true);
            if (!report.isFileOpen() || report.requestStatus() != QLatin1String("Staged"))
                return false;
        }
        // The inventory section was printed: the last component is there.
        QFile f{QString::fromLatin1(kReportFile)};
        return f.open(QIODevice::ReadOnly) &&
               f.readAll().contains(QByteArray("component-199-2.199.fwpkg"));
    });
}

void BM_Report_Baseline(benchmark::State &state)
{
    measure(state, [](CKIVMetaDataInterface &agentState) {
        CRestInterface *rest = agentState.restInterface();
        CRestAdapter *adapter = rest->adapter();
        QString security;
        bool certificateLogin = false, strictCac = false;
        QString etag;
        const bool ok = adapter->getSecurityState(security) == 0 &&
                        adapter->getCacSettings(certificateLogin, strictCac) == 0 &&
                        !rest->getOxaDateTime(etag).isEmpty();
        QString tasksEtag;
        benchmark::DoNotOptimize(rest->readList(QStringLiteral("tasksettings"),
                                                QStringLiteral("TaskSettings"), tasksEtag));
        benchmark::DoNotOptimize(rest->getQueuedUpdateDecision());
        return ok;
    });
}

// The process's peak resident set (VmHWM, in kB) since the mark was reset.
long peakResidentKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

bool resetPeakResident()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// One report over an inventory of 3,000 components: its time, and the
// process's peak resident set while it ran ("peak_rss_mb", the largest
// over the iterations).
void BM_ReportLargeInventory(benchmark::State &state)
{
    if (!seededState() || !merge(QStringLiteral("CSystemInventory"), inventory(kLargeComponents))) {
        state.SkipWithError("the large inventory could not be seeded");
        return;
    }
    long peakKb = 0;
    measure(state, [&peakKb](CKIVMetaDataInterface &agentState) {
        if (!resetPeakResident())
            return false;
        {
            CReport report(&agentState, QLatin1String(kReportFile), true);
            report.generate(true);
            if (!report.isFileOpen())
                return false;
        }
        peakKb = std::max(peakKb, peakResidentKb());
        QFile f{QString::fromLatin1(kReportFile)};
        return f.open(QIODevice::ReadOnly) &&
               f.readAll().contains(QByteArray("component-2999-2.2999.fwpkg"));
    });
    state.counters["peak_rss_mb"] = double(peakKb) / 1024.0;
    // The other rows' documents again.
    (void)merge(QStringLiteral("CSystemInventory"), inventory());
}

BENCHMARK(BM_Report)->UseRealTime();
BENCHMARK(BM_Report_Baseline)->UseRealTime();
BENCHMARK(BM_ReportLargeInventory)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    const int code = kivbench::HttpsBenchmarkMain(argc, argv, "bench-pci-vnic-report",
                                                  "/opt/kiv/bin/report_bench");
    agent.reset();
    return code;
}
