// The typed state interface against the same work done directly on the
// two stores beneath it, all against the emulator's HTTPS road in one
// sandbox run: a local read, a settings key write (BMC, then local), and
// the synchronisation of a service cycle from the BMC. The counter
// "requests" is the emulator's request count an iteration.
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"
#include "state/jsoninterface.h"
#include "state/operatingsystemsettingsns.h"
#include "state/vrtoolsns.h"
#include "state/vrtoolssettingsns.h"
#include "state/vrtoolssysteminventoryns.h"

#include "global.h"
#include "hintent.h"

#include "restbench.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

const char kUser[] = "benchuser";
const char kPassword[] = "Bench-Pw-47";
const QString kSettings = QStringLiteral("Settings");
const QString kSettingsData = QStringLiteral("CKIVSettingsData");

// One agent process, registered once for the whole run.
struct Agent {
    CRestAdapter adapter{QStringLiteral("/opt/kiv/bin"), false, true};
    CRestInterface rest{&adapter, false, false};
    CJsonInterface json{false, true, &adapter};
    CKIVMetaDataInterface state{&rest, &json, false};
};

Agent &agent()
{
    static std::unique_ptr<Agent> a;
    if (!a) {
        kivbench::SetUpEmulatorAccount(kUser, kPassword);
        CGlobal::m_isMk10OrLater = true;
        CHIntent::setMetadataDirectory(QString());
        ::mkdir("/opt/kiv/6_7_0_0", 0700);
        kivbench::EmulatorControl(
            R"({"cmd":"resource-put","path":"/redfish/v1/systems/1/vrserversettings/firmwaredriverbaselinesettings","value":)"
            R"({"State":"Idle","InstallState":"Uninitialized","ApplianceUri":""}})");
        // A finished update in the BMC's task queue, which makes the queue.
        kivbench::EmulatorControl(
            R"({"cmd":"resource-put","path":"/redfish/v1/UpdateService/UpdateTaskQueue/1","value":)"
            R"({"State":"Complete"}})");
        a = std::make_unique<Agent>();
        a->adapter.setCredentials(QLatin1String(kUser), QLatin1String(kPassword));
        if (a->state.initializeProvider(true) != 0)
            std::fprintf(stderr, "the agent could not register with the emulator\n");
    }
    return *a;
}

template <class Body> void measure(benchmark::State &state, Body body)
{
    Agent &a = agent();
    if (!body(a, 0)) {
        state.SkipWithError("the operation failed against the emulator");
        return;
    }
    const long before = kivbench::EmulatorRequestCount();
    long i = 1;
    for (auto _ : state) {
        if (!body(a, i++)) {
            state.SkipWithError("the operation failed");
            break;
        }
    }
    const long after = kivbench::EmulatorRequestCount();
    state.counters["requests"] =
        state.iterations() ? double(after - before) / double(state.iterations()) : 0.0;
}

void BM_StateLocalRead(benchmark::State &state)
{
    measure(state, [](Agent &a, long) {
        return a.state.getString(QStringLiteral("VRKIV"), QStringLiteral("Mode")) != "x";
    });
}

void BM_StateLocalRead_Baseline(benchmark::State &state)
{
    measure(state, [](Agent &a, long) {
        return a.json.getString(QStringLiteral("CKIVData"), QStringLiteral("Mode")) != "x";
    });
}

// A new value every time, so that the BMC write is never skipped.
void BM_StateSettingsWrite(benchmark::State &state)
{
    measure(state, [](Agent &a, long i) {
        return a.state.setString(kSettings, QStringLiteral("MessageID"),
                                 QStringLiteral("Bench-%1").arg(i)) == 0;
    });
}

void BM_StateSettingsWrite_Baseline(benchmark::State &state)
{
    measure(state, [](Agent &a, long i) {
        const QString value = QStringLiteral("Direct-%1").arg(i);
        QString etag;
        const int code = a.rest.writeString(kSettings, QStringLiteral("MessageID"), value, etag);
        return code == 0 && a.json.setString(kSettingsData, QStringLiteral("MessageID"), value,
                                             CJsonInterface::Etag(etag), true) == 0;
    });
}

// The whole synchronisation of a service cycle: the task queue with the
// operation requestor and its stamps, then the four namespaces into the
// local documents.
void BM_StateSyncFromBmc(benchmark::State &state)
{
    measure(state, [](Agent &a, long) { return a.state.syncFromZEV(true, true, true, true) == 0; });
}

// The same reads made directly, without the requestor's decision and
// stamps: the four namespaces forced through the cache into the local
// stores, and the task queue.
void BM_StateSyncFromBmc_Baseline(benchmark::State &state)
{
    measure(state, [](Agent &a, long) {
        QString etag;
        HSharedPtr product(new CVRToolsNS), settings(new CVRToolsSettingsNS),
            server(new COperatingSystemSettingsNS), inventory(new CVRToolsSystemInventoryNS);
        int code = a.rest.updateOperationRequestor(false, false, true, false, etag);
        code |= a.rest.getKivNamespace(*product, etag, true);
        code |= a.json.setKIVData(product, etag);
        code |= a.rest.getSettings(*settings, etag, true);
        code |= a.json.setKIVSettingsData(settings, etag);
        (void)a.rest.getServerSettings(*server, etag, true);
        (void)a.json.setQYData(server, etag);
        code |= a.rest.getSystemInventory(*inventory, etag, true);
        code |= a.json.setSystemInventory(inventory);
        return code == 0;
    });
}

BENCHMARK(BM_StateLocalRead)->UseRealTime();
BENCHMARK(BM_StateLocalRead_Baseline)->UseRealTime();
BENCHMARK(BM_StateSettingsWrite)->UseRealTime();
BENCHMARK(BM_StateSettingsWrite_Baseline)->UseRealTime();
BENCHMARK(BM_StateSyncFromBmc)->UseRealTime();
BENCHMARK(BM_StateSyncFromBmc_Baseline)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return kivbench::HttpsBenchmarkMain(argc, argv, "bench-pci-vnic-state");
}
