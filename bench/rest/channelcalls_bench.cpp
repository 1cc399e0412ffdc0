// Two figures of the REST call path on a type-6 BMC in Production over
// the emulator's channel:
// - channel commands per resource GET through CRestAdapter::perform,
//   against the same GET followed by the security-state question that the
//   session used to ask after every call (the baseline): the ratio is the
//   traffic the call path sends now per call against before;
// - the peak memory one GET of a body of the given size adds to the
//   process (a forked child per size, its high-water mark against its
//   size at the start), through CRestAdapter::getResource against the
//   session's own call, which holds the answer once as text.
#include "global.h"
#include "rest/redfishlib.h"
#include "rest/zevadapter.h"

#include "sandboxbench.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QString>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char kUser[] = "benchuser";
const char kPassword[] = "Bench-Pw-5c";
const char kUri[] = "/redfish/v1/Managers/1";

// One kiv-bmcctl command; its reply as text.
std::string control(const std::string &json)
{
    const std::string command = "'" + std::string(KIV_BENCH_BIN) + "/kiv-bmcctl' '" + json + "'";
    std::string text;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    ::pclose(pipe);
    return text;
}

// The emulator's count of channel requests so far; -1 unknown.
long channelRequests()
{
    const std::string reply = control(R"({"cmd":"mark"})");
    const size_t at = reply.find("\"requests\"");
    if (at == std::string::npos)
        return -1;
    const size_t colon = reply.find(':', at);
    return colon == std::string::npos ? -1 : std::strtol(reply.c_str() + colon + 1, nullptr, 10);
}

// The channel commands the emulator took since the mark; the log's other
// entries (the Redfish text a blob command carried) are not commands.
long channelCommandsSince(long mark)
{
    const std::string reply =
        control(R"({"cmd":"requests","type":"request","since":)" + std::to_string(mark) + "}");
    long n = 0;
    for (size_t at = reply.find("\"command\""); at != std::string::npos;
         at = reply.find("\"command\"", at + 1))
        ++n;
    return n;
}

bool setUp()
{
    static bool ready = false;
    if (ready)
        return true;
    const std::string tree = "'" + std::string(PCI_TREE_SCRIPT) +
                             "' --clean /sys/bus/pci/devices 0000:00:1f.0=channel >/dev/null";
    if (std::system(tree.c_str()) != 0)
        return false;
    QFile lsmod(QStringLiteral("/usr/lib/kiv-sim/lsmod"));
    if (!lsmod.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    lsmod.write("Module                  Size  Used by\nvroxa                  45056  0\n");
    lsmod.close();
    control(R"({"cmd":"facts","generation":6,"security_state":3})");
    control(std::string(R"({"cmd":"security-user","user":")") + kUser + R"(","password":")" +
            kPassword + R"("})");
    ::mkdir("/var/tmp/kiv", 0700);
    CGlobal::m_logDir = QDir(QStringLiteral("/var/tmp/kiv"));
    ready = true;
    return true;
}

// A small resource, stored.
void seedResource()
{
    control(std::string(R"({"cmd":"resource-put","path":")") + kUri +
            R"(","value":{"Id":"1","Filler":"small"}})");
}

// The next GETs of the resource answer a body of exactly the given size;
// a control line (and a command's argument) is too short to carry it.
void seedBody(long bytes, int answers)
{
    control(std::string(R"({"cmd":"https-fail","method":"GET","path":")") + kUri +
            R"(","status":200,"body":"{\"Id\":\"1\"}","padTo":)" + std::to_string(bytes) +
            R"(,"count":)" + std::to_string(answers) + "}");
}

bool adapterGet(CRestAdapter &adapter)
{
    HSharedPtr record;
    QString etag;
    return adapter.getResource(QLatin1String(kUri), record, etag) == 0 && record;
}

// askSecurityState: what every call asked before, whatever its result.
void commandsPerGet(benchmark::State &state, bool askSecurityState)
{
    if (!setUp()) {
        state.SkipWithError("no test bed");
        return;
    }
    seedResource();
    CRestAdapter adapter(QStringLiteral("/opt/kiv/bin"), false, true);
    adapter.setCredentials(QLatin1String(kUser), QLatin1String(kPassword));
    if (!adapterGet(adapter)) {
        state.SkipWithError("no session with the emulator");
        return;
    }
    long commands = 0;
    for (auto _ : state) {
        const long before = channelRequests();
        if (!adapterGet(adapter)) {
            state.SkipWithError("GET failed");
            break;
        }
        if (askSecurityState) {
            QString securityState;
            adapter.redfishLib()->getSecurityState(securityState);
        }
        commands += channelCommandsSince(before);
    }
    state.counters["commands_per_call"] =
        double(commands) / double(std::max<int64_t>(1, int64_t(state.iterations())));
}

void BM_ChannelCommandsPerGet(benchmark::State &state)
{
    commandsPerGet(state, false);
}

void BM_ChannelCommandsPerGet_Baseline(benchmark::State &state)
{
    commandsPerGet(state, true);
}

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
        const long start = residentKiB();
        bool ok;
        if (throughAdapter) {
            ok = adapterGet(adapter);
        } else {
            QString out, etag;
            ok = adapter.redfishLib() &&
                 adapter.redfishLib()->executeRedfishCall(
                     QStringLiteral("rawget"), QLatin1String(kUri), QString(), out, etag) == 0;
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
    if (!setUp()) {
        state.SkipWithError("no test bed");
        return;
    }
    const long bytes = long(state.range(0));
    seedBody(bytes, int(state.max_iterations));
    long peak = 0;
    for (auto _ : state) {
        const long added = peakOfOneRead(throughAdapter);
        if (added < 0) {
            state.SkipWithError("the read failed");
            break;
        }
        peak = std::max(peak, added);
    }
    state.counters["peak_KiB"] = double(peak);
    state.counters["peak_per_body"] = double(peak) * 1024.0 / double(bytes);
}

void BM_BodyPeakMemory(benchmark::State &state)
{
    peakMemory(state, true);
}

void BM_BodyPeakMemory_Baseline(benchmark::State &state)
{
    peakMemory(state, false);
}

BENCHMARK(BM_ChannelCommandsPerGet)->Iterations(20)->UseRealTime();
BENCHMARK(BM_ChannelCommandsPerGet_Baseline)->Iterations(20)->UseRealTime();
BENCHMARK(BM_BodyPeakMemory)->Arg(64 << 10)->Arg(480 << 10)->Arg(4 << 20)->Iterations(2);
BENCHMARK(BM_BodyPeakMemory_Baseline)->Arg(64 << 10)->Arg(480 << 10)->Arg(4 << 20)->Iterations(2);

} // namespace

int main(int argc, char **argv)
{
    char dir[] = "/tmp/kiv-channelcalls-bench-XXXXXX";
    const bool inside = std::getenv("KIV_SIM_RECORD") != nullptr;
    if (!inside && !mkdtemp(dir))
        return 1;
    const int status = kivbench::SandboxBenchmarkMain(
        argc, argv, {"--bmc", "--pci", inside ? "/sys/bus/pci/devices" : dir});
    if (!inside)
        rmdir(dir);
    return status;
}
