// GETs per second of one resource through CRedfishLib::executeRedfishCall
// against redfish::Client::Transaction making the same GETs on the same
// kept-alive session, both to the emulator in this sandbox: BM_SessionGet
// on the HTTPS road (virtual NIC), BM_SessionGetChannel on the channel
// road. The ratio is the session layer's own cost (dispatch, result
// mapping, ETag capture, logging).
#include "global.h"
#include "logger.h"
#include "rest/redfishlib.h"

#include "vrsrv/channel.h"
#include "vrsrv/channelsecurity.h"
#include "vrsrv/config.h"
#include "vrsrv/redfishclient.h"

#include "sandboxbench.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QString>

#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

const char kUser[] = "benchuser";
const char kPassword[] = "Bench-Pw-5150";
const char kPath[] = "/redfish/v1/Managers/1";

bool run(const std::string &command)
{
    return std::system(command.c_str()) == 0;
}

bool control(const std::string &json)
{
    return run(std::string(BMCCTL_PATH) + " '" + json + "' >/dev/null");
}

// The sandbox's PCI tree with one function, and the emulator seeded.
bool prepare(const char *function)
{
    static bool seeded = false;
    if (!run(std::string("'") + PCI_TREE_SCRIPT +
             "' --clean /sys/bus/pci/devices 0000:00:1f.0=" + function))
        return false;
    if (seeded)
        return true;
    // The HTTPS road's user (not there with --bmc alone).
    (void)control(std::string("{\"cmd\":\"https-user\",\"user\":\"") + kUser +
                  "\",\"password\":\"" + kPassword + "\"}");
    seeded = control(std::string("{\"cmd\":\"security-user\",\"user\":\"") + kUser +
                     "\",\"password\":\"" + kPassword + "\"}") &&
             control("{\"cmd\":\"facts\",\"generation\":5,\"security_state\":4}") &&
             control(std::string("{\"cmd\":\"resource-put\",\"path\":\"") + kPath +
                     "\",\"value\":{\"Id\":\"1\",\"Name\":\"Manager\"}}");
    return seeded;
}

// The agent's log file and the library's debug log, as in the agent.
void startLogging()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    QDir().mkpath(QStringLiteral("/var/tmp/kiv"));
    CGlobal::m_logDir = QDir(QStringLiteral("/var/tmp/kiv"));
    CGlobal::initLogging(QStringLiteral("kivbench"));
    vrsrv::Config config = vrsrv::GetConfig();
    config.vnicProbeRetryPauseMs = 10;
    vrsrv::SetConfig(config);
}

void sessionGets(benchmark::State &state, const char *function, int type)
{
    startLogging();
    if (!prepare(function)) {
        state.SkipWithError("emulator set-up failed");
        return;
    }
    CRedfishLib session(QLatin1String(kUser), QLatin1String(kPassword), true);
    if (session.oxaType() != type) {
        state.SkipWithError("BMC not detected");
        return;
    }
    const QString operation = QStringLiteral("rawget");
    const QString link = QLatin1String(kPath);
    QString out, etag;
    for (auto _ : state) {
        const int result = session.executeRedfishCall(operation, link, QString(), out, etag);
        if (result != 0) {
            state.SkipWithError(("GET failed with " + std::to_string(result)).c_str());
            break;
        }
        benchmark::DoNotOptimize(etag.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void clientGets(benchmark::State &state, redfish::Client &client)
{
    vrsrv::HttpResponse response;
    for (auto _ : state) {
        response.clear();
        if (client.Transaction("GET", kPath, nullptr, nullptr, 0, response) != 0) {
            state.SkipWithError("GET failed");
            break;
        }
        benchmark::DoNotOptimize(response.body.length());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

[[maybe_unused]] void BM_SessionGet(benchmark::State &state)
{
    sessionGets(state, "vnic", 7);
}

[[maybe_unused]] void BM_SessionGet_Baseline(benchmark::State &state)
{
    startLogging();
    if (!prepare("vnic")) {
        state.SkipWithError("emulator set-up failed");
        return;
    }
    redfish::Client client("vnic:");
    if (client.Login(kUser, kPassword) != 0) {
        state.SkipWithError("login failed");
        return;
    }
    clientGets(state, client);
}

[[maybe_unused]] void BM_SessionGetChannel(benchmark::State &state)
{
    sessionGets(state, "channel", 5);
}

[[maybe_unused]] void BM_SessionGetChannel_Baseline(benchmark::State &state)
{
    startLogging();
    if (!prepare("channel")) {
        state.SkipWithError("emulator set-up failed");
        return;
    }
    // The channel as the session's login makes it outside "Production".
    BlifInitialize(nullptr);
    {
        BLIF::Channel channel(0u);
        BlifEnableSecurity();
        redfish::Client client(nullptr);
        if (client.UseLocalServer(&channel) != 0 || client.Login(kUser, kPassword) != 0)
            state.SkipWithError("login failed");
        else
            clientGets(state, client);
        client.Reset();
        (void)channel.Close(); // tear-down after the figures
    }
    BlifTerminate();
}

#ifdef SESSION_BENCH_CHANNEL
BENCHMARK(BM_SessionGetChannel)->UseRealTime();
BENCHMARK(BM_SessionGetChannel_Baseline)->UseRealTime();
#else
BENCHMARK(BM_SessionGet)->UseRealTime();
BENCHMARK(BM_SessionGet_Baseline)->UseRealTime();
#endif

} // namespace

int main(int argc, char **argv)
{
    // The sandbox copies a PCI tree in; each benchmark writes its own.
    char dir[] = "/tmp/kiv-session-bench-XXXXXX";
    const bool inside = std::getenv("KIV_SIM_RECORD") != nullptr;
    if (!inside && !mkdtemp(dir))
        return 1;
#ifdef SESSION_BENCH_CHANNEL
    // The channel road alone: with the HTTPS road the emulator's Redfish
    // service wants its own sessions on the channel too.
    const char *road = "--bmc";
#else
    const char *road = "--bmc-https-ca";
#endif
    const int status = kivbench::SandboxBenchmarkMain(
        argc, argv, {road, "--pci", inside ? "/sys/bus/pci/devices" : dir});
    if (!inside)
        rmdir(dir);
    return status;
}
