// Full provider registrations per second through
// CRestAdapter::ensureProviderRegistered (the POST, four namespace writes
// each read back, two registry and eight schema uploads, under the
// adapter's lock) against the same requests sent by
// redfish::Client::Transaction alone, without read-backs or lock: the ratio
// is the price of the read-backs and the lock at every start-up.
#include "rest/zevadapter.h"

#include "vrsrv/redfishclient.h"

#include "restbench.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QString>

#include <string>
#include <utility>
#include <vector>

namespace {

const char kUser[] = "benchuser";
const char kPassword[] = "Bench-Pw-30";
const char kSchemas[] = "/opt/kiv/schemas/";

// Has no run-once guard, so the set-up repeats each time the library enters a benchmark function,
// which can happen several times while it settles the iteration count. Both benchmarks call it
// before any login.
void setUp()
{
    kivbench::SetUpEmulatorAccount(kUser, kPassword);
}

// A file that can't be opened gives an empty string, the same as an empty file; the baseline's
// check on step bodies relies on this. The bytes are copied by length, so the zero bytes in gzip
// data survive.
std::string shipped(const char *name)
{
    QFile f(QLatin1String(kSchemas) + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly))
        return std::string();
    return f.readAll().toStdString();
}

void BM_ProviderRegistration(benchmark::State &state)
{
    setUp();
    CRestAdapter a(QStringLiteral("/opt/kiv/bin"), false, true);
    a.setCredentials(QLatin1String(kUser), QLatin1String(kPassword));
    CHIntent product, settings, inventory;
    // Parsed once ahead of the loop, so reading the files is not timed. A non-zero result from
    // either call counts as failure.
    if (CRestAdapter::getHIntentFromJSONFile(QStringLiteral("/opt/kiv/schemas/KIV_Mk10.json"),
                                             product) ||
        CRestAdapter::getHIntentFromJSONFile(
            QStringLiteral("/opt/kiv/schemas/KIVSettings_Mk10.json"), settings)) {
        state.SkipWithError("no shipped initial values");
        return;
    }
    for (auto _ : state) {
        if (a.ensureProviderRegistered(product, settings, inventory) != 0) {
            state.SkipWithError("registration failed");
            break;
        }
    }
    // One item is a whole registration, not one request, in both benchmarks, so their items per
    // second can be compared directly.
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_ProviderRegistration_Baseline(benchmark::State &state)
{
    setUp();
    struct Step {
        const char *method;
        std::string path;
        std::string body;
        bool gzip;
    };
    const std::string ns = "/redfish/v1/systems/1/vrkiv/";
    const std::string reg = "/redfish/v1/registrystore/registries/";
    const std::string sch = "/redfish/v1/schemastore/";
    std::vector<Step> steps = {
        {"POST", "/redfish/v1/Providers/", shipped("KIVProvider_Mk10.json"), false},
        {"PUT", ns, shipped("KIV_Mk10.json"), false},
        {"PUT", ns + "Settings/", shipped("KIVSettings_Mk10.json"), false},
        {"PUT", ns + "SystemInventory/", "{\"Id\":\"SystemInventory\"}", false},
        {"PUT", ns + "tasksettings/", shipped("KIVTasksettings.json"), false},
        {"PUT", reg + "en/kivreg.v6_7_0.kivreg/", shipped("KIVRegistryEN_Redfish_zipped.json.gz"),
         true},
        {"PUT", reg + "jp/kivreg.v6_7_0.kivreg/", shipped("KIVRegistryJP_Redfish_zipped.json.gz"),
         true},
    };
    const std::pair<const char *, const char *> schemas[] = {
        {"KIV", "KIVSchema"},
        {"KIVSettings", "KIVSettingsSchema"},
        {"KIVTaskSettings", "KIVTasksettings"},
        {"KIVSystemInventory", "KIVSystemInventorySchema"}};
    // Four pairs in two languages add eight steps to the seven above, 15 in all. The first is a
    // PUT of KIVSchema_Redfish_zipped.json.gz to /redfish/v1/schemastore/jp/KIV.v6_7_0.json/; the
    // "en/" step sends the same file.
    for (const auto &s : schemas)
        for (const char *lang : {"jp/", "en/"})
            steps.push_back({"PUT", sch + lang + s.first + ".v6_7_0.json/",
                             shipped((std::string(s.second) + "_Redfish_zipped.json.gz").c_str()),
                             true});
    for (const Step &s : steps)
        if (s.body.empty()) {
            state.SkipWithError("a shipped file is missing");
            return;
        }
    redfish::Client client("vnic:");
    if (client.Login(kUser, kPassword) != 0) {
        state.SkipWithError("login failed");
        return;
    }
    vrsrv::HeaderList json, gzip;
    json.set("X-QRTP-ZEV-PROVIDER-ID", "KIV-PROVIDER", true);
    json.set("Content-Type", "application/json", true);
    // The copy must come after the two shared headers are set and before Content-Encoding is
    // added, so that plain JSON bodies don't go out marked as gzip.
    gzip = json;
    gzip.set("Content-Encoding", "gzip", true);
    vrsrv::HttpResponse response;
    for (auto _ : state) {
        for (const Step &s : steps) {
            response.clear();
            // The status is looked at only once the transaction itself has succeeded. Integer
            // division accepts any 2xx: 201 / 100 is 2, 404 / 100 is 4.
            if (client.Transaction(s.method, s.path.c_str(), s.gzip ? &gzip : &json, s.body.data(),
                                   s.body.size(), response) != 0 ||
                response.statusCode / 100 != 2) {
                state.SkipWithError("a request failed");
                // A break would leave only the inner loop and carry on with the next iteration.
                return;
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Wall-clock time is needed because much of a request is spent waiting for the reply, which this
// process's CPU time leaves out.
BENCHMARK(BM_ProviderRegistration)->UseRealTime();
BENCHMARK(BM_ProviderRegistration_Baseline)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return kivbench::HttpsBenchmarkMain(argc, argv, "bench-pci-vnic");
}
