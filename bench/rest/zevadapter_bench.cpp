// GETs per second through CRestAdapter::perform against
// CRedfishLib::executeRedfishCall alone (the ratio is the call path's own
// cost), and the rate of one of two processes making the same GETs at
// once against one process alone (about 0.5 when the lock serialises the
// two without extra cost).
#include "rest/redfishlib.h"
#include "rest/zevadapter.h"

#include "restbench.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

const char kUser[] = "benchuser";
const char kPassword[] = "Bench-Pw-31";
const char kUri[] = "/redfish/v1/";

void setUp()
{
    kivbench::SetUpEmulatorAccount(kUser, kPassword);
}

std::unique_ptr<CRestAdapter> adapter()
{
    auto a = std::make_unique<CRestAdapter>(QStringLiteral("/opt/kiv/bin"), false, true);
    a->setCredentials(QLatin1String(kUser), QLatin1String(kPassword));
    return a;
}

bool performGet(CRestAdapter &a)
{
    QString out, etag;
    return a.perform(QStringLiteral("rawget"), QLatin1String(kUri), out, etag, CHIntent()) == 0;
}

void BM_RestCallPathGet(benchmark::State &state)
{
    setUp();
    auto a = adapter();
    if (!performGet(*a)) {
        state.SkipWithError("no session with the emulator");
        return;
    }
    for (auto _ : state) {
        if (!performGet(*a)) {
            state.SkipWithError("GET failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_RestCallPathGet_Baseline(benchmark::State &state)
{
    setUp();
    CRedfishLib session(QLatin1String(kUser), QLatin1String(kPassword), true);
    QString out, etag;
    for (auto _ : state) {
        if (session.executeRedfishCall(QStringLiteral("rawget"), QLatin1String(kUri), QString(),
                                       out, etag) != 0) {
            state.SkipWithError("GET failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// One of two processes: the other makes the same GETs until it is told
// to stop.
void BM_RestCallPathTwoProcesses(benchmark::State &state)
{
    setUp();
    const pid_t other = fork();
    if (other == 0) {
        auto a = adapter();
        for (;;)
            performGet(*a);
    }
    auto a = adapter();
    if (!performGet(*a))
        state.SkipWithError("no session with the emulator");
    else
        for (auto _ : state)
            performGet(*a);
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_RestCallPathTwoProcesses_Baseline(benchmark::State &state)
{
    setUp();
    auto a = adapter();
    if (!performGet(*a)) {
        state.SkipWithError("no session with the emulator");
        return;
    }
    for (auto _ : state)
        performGet(*a);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_RestCallPathGet)->UseRealTime();
BENCHMARK(BM_RestCallPathGet_Baseline)->UseRealTime();
BENCHMARK(BM_RestCallPathTwoProcesses)->UseRealTime();
BENCHMARK(BM_RestCallPathTwoProcesses_Baseline)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return kivbench::HttpsBenchmarkMain(argc, argv, "bench-pci-vnic");
}
