// The peak memory one resource read of a 64 MiB body (the largest taken)
// adds to the process over the virtual NIC, in a forked child per read:
// through CRestAdapter::getResource (the record parsed from the bytes
// that came) against the session's own call (the answer handed out as
// text). Counters: "peak_rss_mb" (the child's high-water mark above its
// size at the start) and "peak_per_body" (that over the body's size; the
// goal is at most 2). The emulator answers with Content-Length, chunks or
// to the close, each as its own figure.
#include "rest/redfishlib.h"
#include "rest/zevadapter.h"

#include "restbench.h"

#include <benchmark/benchmark.h>

#include <QString>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

const char kUser[] = "benchuser";
const char kPassword[] = "Bench-Pw-64";
const char kUri[] = "/redfish/v1/Managers/1";
const long kBody = 64L << 20;
const char *const kFramings[] = {"length", "chunked", "close"};

long residentKiB()
{
    long pages = 0, resident = 0;
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return 0;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    std::fclose(statm);
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The peak the read adds in a forked child, in KiB; -1 on failure.
long peakOfOneRead(bool throughAdapter)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        long added = -1;
        CRestAdapter adapter(QStringLiteral("/opt/kiv/bin"), false, true);
        adapter.setCredentials(QLatin1String(kUser), QLatin1String(kPassword));
        // The session is made first: only the read counts.
        QString out, etag;
        bool ok = adapter.redfishLib() != nullptr;
        const long start = residentKiB();
        if (ok && throughAdapter) {
            HSharedPtr record;
            ok = adapter.getResource(QLatin1String(kUri), record, etag) == 0 && record;
        } else if (ok) {
            ok = adapter.redfishLib()->executeRedfishCall(
                     QStringLiteral("rawget"), QLatin1String(kUri), QString(), out, etag) == 0 &&
                 out.size() >= kBody;
        }
        struct rusage usage;
        if (ok && ::getrusage(RUSAGE_SELF, &usage) == 0)
            added = usage.ru_maxrss - start;
        (void)!::write(fds[1], &added, sizeof added);
        ::_exit(0);
    }
    ::close(fds[1]);
    long added = -1;
    if (child < 0 || ::read(fds[0], &added, sizeof added) != ssize_t(sizeof added))
        added = -1;
    ::close(fds[0]);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return added;
}

void peakMemory(benchmark::State &state, bool throughAdapter)
{
    kivbench::SetUpEmulatorAccount(kUser, kPassword);
    const std::string framing = kFramings[state.range(0)];
    long peak = 0;
    for (auto _ : state) {
        // The answer the next GET of the resource gets.
        if (!kivbench::EmulatorControl(
                std::string(R"({"cmd":"https-fail","method":"GET",)") + R"("path":")" + kUri +
                R"(","status":200,"body":"{\"Id\":\"1\"}","padTo":)" + std::to_string(kBody) +
                R"(,"framing":")" + framing + R"(","count":1})")) {
            state.SkipWithError("the emulator refused the body");
            return;
        }
        const long added = peakOfOneRead(throughAdapter);
        if (added < 0) {
            state.SkipWithError("the read failed");
            return;
        }
        peak = std::max(peak, added);
    }
    state.SetLabel(framing);
    state.counters["peak_rss_mb"] = double(peak) / 1024.0;
    state.counters["peak_per_body"] = double(peak) * 1024.0 / double(kBody);
}

void BM_ResourceBodyPeak(benchmark::State &state)
{
    peakMemory(state, true);
}

void BM_ResourceBodyPeak_Baseline(benchmark::State &state)
{
    peakMemory(state, false);
}

BENCHMARK(BM_ResourceBodyPeak)->DenseRange(0, 2)->Iterations(1);
BENCHMARK(BM_ResourceBodyPeak_Baseline)->DenseRange(0, 2)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    return kivbench::HttpsBenchmarkMain(argc, argv, "bench-pci-vnic-body");
}
