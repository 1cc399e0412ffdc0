// One service-cycle-like sequence through the namespace cache (twenty
// typed reads and five unchanged writes of "Settings" and "VRKIV")
// against the same sequence with the namespace invalidated before every
// read, so that each read is a GET; both against the emulator's HTTPS
// road. The counter "requests" is the emulator's request count a cycle.
#include "zevadapter.h"
#include "zevinterface.h"

#include "global.h"

#include "sandboxbench.h"
#include "vrsrv/config.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

const char kUser[] = "benchuser";
const char kPassword[] = "Bench-Pw-31";

void control(const std::string &json)
{
    const std::string command =
        "'" + std::string(KIV_BENCH_BIN) + "/kiv-bmcctl' '" + json + "' >/dev/null";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "control failed: %s\n", json.c_str());
}

// The emulator's count of requests so far.
long requestCount()
{
    const std::string command =
        "'" + std::string(KIV_BENCH_BIN) + "/kiv-bmcctl' '{\"cmd\":\"https-requests\"}'";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    long count = 0;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    pclose(pipe);
    for (size_t at = text.find("\"method\""); at != std::string::npos;
         at = text.find("\"method\"", at + 1))
        ++count;
    return count;
}

void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    vrsrv::Config config;
    config.vnicProbeTimeoutMs = 1000;
    config.vnicProbeRetryPauseMs = 10;
    vrsrv::SetConfig(config);
    QDir().mkpath(QStringLiteral("/var/tmp/kiv"));
    CGlobal::m_logDir = QDir(QStringLiteral("/var/tmp/kiv"));
    control(R"({"cmd":"https-user","user":"benchuser","password":"Bench-Pw-31"})");
    control(R"({"cmd":"resource-put","path":"/redfish/v1/systems/1/vrkiv","value":)"
            R"({"PollingIntervalInMinutes":5,"StagingDirectory":"/srv/stage","Mode":"ondemand",)"
            R"("OperationRequestor":"OS Administrator"}})");
    control(R"({"cmd":"resource-put","path":"/redfish/v1/systems/1/vrkiv/Settings","value":)"
            R"({"UriBaseline":"None","AdditionalBaseline":"None","RequestStatus":"Idle",)"
            R"("OperationMode":"Online","RebootOptions":{"Action":"IfNeeded","DelaySeconds":60,)"
            R"("RebootMessage":"Rebooting this server"},"RebootAllowed":false}})");
}

// Twenty reads and five unchanged writes; false when any read fails.
bool cycle(CRestInterface &rest, bool invalidate)
{
    const QString settings = QStringLiteral("Settings"), kiv = QStringLiteral("VRKIV");
    QString etag;
    bool ok = true;
    for (int i = 0; i < 10; ++i) {
        if (invalidate)
            rest.invalidateNamespace(settings);
        ok = rest.readString(settings, QStringLiteral("RequestStatus"), etag) ==
                 QLatin1String("Idle") &&
             ok;
        if (invalidate)
            rest.invalidateNamespace(kiv);
        ok = rest.readString(kiv, QStringLiteral("Mode"), etag) == QLatin1String("ondemand") && ok;
    }
    for (int i = 0; i < 5; ++i)
        ok = rest.writeString(i % 2 ? kiv : settings,
                              i % 2 ? QStringLiteral("Mode") : QStringLiteral("RequestStatus"),
                              i % 2 ? QStringLiteral("ondemand") : QStringLiteral("Idle"),
                              etag) == 0 &&
             ok;
    return ok;
}

void run(benchmark::State &state, bool invalidate)
{
    setUp();
    CRestAdapter adapter(QStringLiteral("/opt/kiv/bin"), false, true);
    adapter.setCredentials(QLatin1String(kUser), QLatin1String(kPassword));
    CRestInterface rest(&adapter, false, false);
    if (!cycle(rest, invalidate)) {
        state.SkipWithError("the cycle failed against the emulator");
        return;
    }
    const long before = requestCount();
    for (auto _ : state) {
        if (!cycle(rest, invalidate)) {
            state.SkipWithError("the cycle failed");
            break;
        }
    }
    const long after = requestCount();
    state.counters["requests"] =
        state.iterations() ? double(after - before) / double(state.iterations()) : 0.0;
}

void BM_NamespaceCacheCycle(benchmark::State &state)
{
    run(state, false);
}

void BM_NamespaceCacheCycle_Baseline(benchmark::State &state)
{
    run(state, true);
}

BENCHMARK(BM_NamespaceCacheCycle)->UseRealTime();
BENCHMARK(BM_NamespaceCacheCycle_Baseline)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // The PCI tree the sandbox copies: made outside it, on the host.
    const std::string tree = std::string(KIV_BENCH_BIN) + "/../bench-pci-vnic-nscache";
    if (!std::getenv("KIV_SIM_RECORD")) {
        const std::string make = "'" + std::string(PCI_TREE_SCRIPT) + "' --clean '" + tree +
                                 "' 0000:00:1f.0=vnic >/dev/null";
        if (std::system(make.c_str()) != 0) {
            std::fprintf(stderr, "cannot make the PCI tree\n");
            return 1;
        }
    }
    return kivbench::SandboxBenchmarkMain(argc, argv, {"--bmc-https-ca", "--pci", tree});
}
