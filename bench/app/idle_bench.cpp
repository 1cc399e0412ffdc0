// The background service's idle cost: the CPU time of one cycle of
// "kiv /svc" (credential reload check, state check, interval, self-update
// keys, schedule, threshold, and the wait) over 1,000 cycles, with a
// polling interval of 1440 and a time scale that makes the waits end at
// once. The scaled interval (86 ms) brings a pass about once in 1,000
// cycles, as often as a real service at 1440 makes one: its wait is 18
// sleeps of 5 s, so a day holds 960 cycles. The baseline makes the same
// local reads through the document store alone: "CKIVOxaDetails", the
// interval, the self-update keys and the schedule code. In-process from
// /opt/kiv/bin against the emulator's HTTPS road in one sandbox run; the
// counter "cpu_share_5s_percent" is the idle service's share of one CPU
// at a real cycle of five seconds, "requests" the BMC requests a cycle.
#include "app/vrtoolsapplication.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "state/jsoninterface.h"

#include "global.h"
#include "hintent.h"

#include "restbench.h"
#include "sandboxbench.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>

namespace {

const char kUser[] = "benchuser";
const char kPassword[] = "Bench-Pw-47";
const int kCycles = 1000;
const double kRealCycleSeconds = 5.0;
// Divides every wait of the service to nothing.
const int kTimeScale = 1000000;

char g_name[] = "/opt/kiv/bin/kiv";
char g_command[] = "/svc";
char *g_argv[] = {g_name, g_command, nullptr};
int g_argc = 2;

// Released before main returns: the application's destructor uses
// services whose statics are made after this pointer.
std::unique_ptr<CVRTOOLSApplication> app;

// The console goes to /dev/null while the service runs: the benchmark's
// reports own standard output.
class QuietConsole
{
public:
    QuietConsole()
    {
        std::cout.flush();
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    ~QuietConsole()
    {
        std::fflush(stdout);
        if (m_saved >= 0) {
            dup2(m_saved, STDOUT_FILENO);
            close(m_saved);
        }
    }
    QuietConsole(const QuietConsole &) = delete;
    QuietConsole &operator=(const QuietConsole &) = delete;

private:
    int m_saved = -1;
};

// Registered, credentials stored, an interval of 1440, then the service's
// application with its first cycle (the pass) behind it.
CVRTOOLSApplication *service()
{
    static int ready = -1;
    if (ready >= 0)
        return ready == 1 ? app.get() : nullptr;
    ready = 0;
    if (!kivbench::ClearDefaultVnicAddress())
        return nullptr;
    kivbench::SetUpEmulatorAccount(kUser, kPassword);
    CGlobal::m_isMk10OrLater = true;
    CGlobal::m_gatherLogsOnExit = false;
    CHIntent::setMetadataDirectory(QString());
    ::mkdir("/opt/kiv/6_7_0_0", 0700);
    QuietConsole quiet;
    {
        CVRTOOLSApplication first(g_argc, g_argv, false, true, false);
        first.restAdapter().setCredentials(QLatin1String(kUser), QLatin1String(kPassword));
        if (first.metaDataInterface().initializeProvider(true) != 0 ||
            first.metaDataInterface().saveCredentials(QLatin1String(kUser),
                                                      QLatin1String(kPassword)) != 0) {
            std::fprintf(stderr, "the agent could not register with the emulator\n");
            return nullptr;
        }
        (void)first.initialiseZEV(false);
        if (first.metaDataInterface().setInt(
                QStringLiteral("VRKIV"), QStringLiteral("PollingIntervalInMinutes"), 1440) != 0) {
            std::fprintf(stderr, "the interval could not be set\n");
            return nullptr;
        }
    }
    CKIVMetaDataInterface::resetProviderRegistration();
    app = std::make_unique<CVRTOOLSApplication>(g_argc, g_argv, false, true, false);
    CGlobal::setTimeScale(kTimeScale);
    app->runServiceCycle();
    app->waitBetweenCycles();
    ready = 1;
    return app.get();
}

double processCpuSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

template <class Body> void measure(benchmark::State &state, Body body)
{
    CVRTOOLSApplication *svc = service();
    if (!svc) {
        state.SkipWithError("service set-up failed");
        return;
    }
    QuietConsole quiet;
    const long before = kivbench::EmulatorRequestCount();
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        const double start = processCpuSeconds();
        body(*svc);
        state.SetIterationTime(processCpuSeconds() - start);
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    const long after = kivbench::EmulatorRequestCount();
    const double n = state.iterations() ? double(state.iterations()) : 1.0;
    state.counters["requests"] = double(after - before) / n;
    state.counters["cpu_share_5s_percent"] = 100.0 * cpu / n / kRealCycleSeconds;
}

void BM_ServiceIdleCycle(benchmark::State &state)
{
    measure(state, [](CVRTOOLSApplication &svc) {
        svc.runServiceCycle();
        svc.waitBetweenCycles();
    });
}

void BM_ServiceIdleCycle_Baseline(benchmark::State &state)
{
    measure(state, [](CVRTOOLSApplication &svc) {
        CJsonInterface &json = svc.jsonInterface();
        bool ok = false;
        const HSharedPtr details = CHIntent::readMetadataFile(QStringLiteral("CKIVOxaDetails"), ok);
        benchmark::DoNotOptimize(details);
        const QString data = QStringLiteral("CKIVData");
        benchmark::DoNotOptimize(json.getInt(data, QStringLiteral("PollingIntervalInMinutes")));
        benchmark::DoNotOptimize(json.getString(data, QStringLiteral("SelfUpdateStatus")));
        benchmark::DoNotOptimize(json.getBool(data, QStringLiteral("IsSelfUpdate")));
        benchmark::DoNotOptimize(json.getScheduleStatusCode());
    });
}

// CPU time is the figure (as the manual time, which the ratio compares):
// the waits are scaled away, and what is left of a cycle is the work an
// idle service does every time it wakes.
BENCHMARK(BM_ServiceIdleCycle)->UseManualTime()->Iterations(kCycles);
BENCHMARK(BM_ServiceIdleCycle_Baseline)->UseManualTime()->Iterations(kCycles);

} // namespace

int main(int argc, char **argv)
{
    const int code =
        kivbench::HttpsBenchmarkMain(argc, argv, "bench-pci-vnic-idle", "/opt/kiv/bin/idle_bench");
    app.reset();
    return code;
}
