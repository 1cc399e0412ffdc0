// One service-cycle-like sequence through the namespace cache (twenty
// typed reads and five unchanged writes of "Settings" and "VRKIV")
// against the same sequence with the namespace invalidated before every
// read, so that each read is a GET; both against the emulator's HTTPS
// road. The counter "requests" is the emulator's request count a cycle.
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"

#include "restbench.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <memory>
#include <string>

namespace {

const char kUser[] = "benchuser";
const char kPassword[] = "Bench-Pw-31";

void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    kivbench::SetUpEmulatorAccount(kUser, kPassword);
    kivbench::EmulatorControl(
        R"({"cmd":"resource-put","path":"/redfish/v1/systems/1/vrkiv","value":)"
        R"({"PollingIntervalInMinutes":5,"StagingDirectory":"/srv/stage","Mode":"ondemand",)"
        R"("OperationRequestor":"OS Administrator"}})");
    kivbench::EmulatorControl(
        R"({"cmd":"resource-put","path":"/redfish/v1/systems/1/vrkiv/Settings","value":)"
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
    const long before = kivbench::EmulatorRequestCount();
    for (auto _ : state) {
        if (!cycle(rest, invalidate)) {
            state.SkipWithError("the cycle failed");
            break;
        }
    }
    const long after = kivbench::EmulatorRequestCount();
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
    return kivbench::HttpsBenchmarkMain(argc, argv, "bench-pci-vnic-nscache");
}
