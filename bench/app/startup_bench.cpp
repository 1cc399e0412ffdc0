// Start-up cost of the agent: the wall time of "/opt/kiv/bin/kiv
// -detectoxa" (exit status 0, a BMC of generation 7 on the virtual NIC)
// against kiv-bmcdetect making the same detection through the library
// alone, 20 runs each as child processes. The ratio is what the agent adds
// before and after the detection: settings, logger, the application
// object with its services, the gates and the audit flush.
#include "sandboxbench.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

bool run(const std::string &command)
{
    return std::system(command.c_str()) == 0;
}

// No BMC function on PCI, generation 7 behind the HTTPS road, and no
// default virtual-NIC address for either program: both go straight to
// the address the sandbox exports.
bool prepare()
{
    static bool done = false;
    if (done)
        return true;
    if (!run(std::string("'") + PCI_TREE_SCRIPT + "' --clean /sys/bus/pci/devices"))
        return false;
    if (!run(std::string(KIV_BENCH_BIN) +
             "/kiv-bmcctl '{\"cmd\":\"facts\",\"generation\":7}' >/dev/null"))
        return false;
    std::ifstream in("/opt/kiv/vital/kiv.conf");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string from = "vnic_address=127.0.0.1";
    const size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), "vnic_address=");
    std::ofstream("/opt/kiv/vital/kiv.conf", std::ios::trunc) << text;
    done = true;
    return true;
}

// One child process; its exit status, -1 when it did not end normally.
int spawn(const char *program, const char *argument)
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout))
            _exit(126);
        execl(program, program, argument, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

void runs(benchmark::State &state, const char *program, const char *argument, int expected)
{
    if (!prepare()) {
        state.SkipWithError("emulator set-up failed");
        return;
    }
    for (auto _ : state) {
        if (spawn(program, argument) != expected) {
            state.SkipWithError("unexpected exit status");
            break;
        }
    }
}

[[maybe_unused]] void BM_KivStartup(benchmark::State &state)
{
    runs(state, "/opt/kiv/bin/kiv", "-detectoxa", 0);
}

[[maybe_unused]] void BM_KivStartup_Baseline(benchmark::State &state)
{
    // kiv-bmcdetect prints its answer and exits 0 on a detection.
    runs(state, KIV_BENCH_BIN "/kiv-bmcdetect", nullptr, 0);
}

BENCHMARK(BM_KivStartup)->UseRealTime()->Iterations(20);
BENCHMARK(BM_KivStartup_Baseline)->UseRealTime()->Iterations(20);

} // namespace

int main(int argc, char **argv)
{
    char dir[] = "/tmp/kiv-startup-bench-XXXXXX";
    const bool inside = std::getenv("KIV_SIM_RECORD") != nullptr;
    if (!inside && !mkdtemp(dir))
        return 1;
    const int status = kivbench::SandboxBenchmarkMain(
        argc, argv, {"--bmc-https-ca", "--pci", inside ? "/sys/bus/pci/devices" : dir});
    if (!inside)
        rmdir(dir);
    return status;
}
