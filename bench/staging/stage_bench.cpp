// The whole "/opt/kiv/bin/kiv -stage" of a bundle with 200 packages, all
// needed, on an Mk9 server (its SMBIOS table: the runner's update-mode
// decision takes the baseline road to the STAGE row), through the
// emulator's virtual media with the fake engine answering at once, against
// a shell script doing the stage's file work alone in the same sandbox run
// (mount through the wrapper, cp, sha512sum -c, rpm --checksig).
// The ratio is the stage's own overhead: process start, state writes, BMC
// queries, the gate and the checks around the bytes. The request is reset
// to "Pending" between runs outside the timing, and each run must leave
// the 200 packages staged.
#include "sandboxbench.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const std::string kWork = "/var/tmp/kiv-stage-bench";
const std::string kStaging = "/var/tmp/kiv/stagingdirectory";
const std::string kPassword = "Bench-Stage-Pw-4410";
const int kPackages = 200;

// A child without a shell; its exit status, -1 when it did not end
// normally.
int spawn(const std::vector<std::string> &words)
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout))
            _exit(126);
        std::vector<char *> args;
        for (const std::string &w : words)
            args.push_back(const_cast<char *>(w.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool prepare()
{
    static int done = -1;
    if (done < 0) {
        done = spawn({KIV_BENCH_SOURCE "/bench/staging/stage_bench_setup.sh", KIV_BENCH_BIN,
                      KIV_BENCH_SOURCE, KIV_BENCH_TESTSET, kWork}) == 0;
        if (!done)
            std::fprintf(stderr, "stage bench: the set-up failed\n");
    }
    return done == 1;
}

bool resetRequest()
{
    setenv("KIV_REST_PASSWORD", kPassword.c_str(), 1);
    return spawn({"/opt/kiv/bin/kiv-rest", "--legacy", "--user", "root", "state", "set", "Settings",
                  "RequestStatus", "string", "Pending"}) == 0;
}

// The packages in the staging directory: a stage that ended without
// copying them ("nothing applies" also exits 0) is no measurement.
int stagedPackages()
{
    namespace fs = std::filesystem;
    std::error_code ec;
    int n = 0;
    for (fs::directory_iterator it(kStaging, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string ext = it->path().extension().string();
        n += (ext == ".rpm" || ext == ".nqexe") && it->is_regular_file(ec);
    }
    return ec ? -1 : n;
}

[[maybe_unused]] void BM_StageCommand(benchmark::State &state)
{
    if (!prepare()) {
        state.SkipWithError("set-up failed");
        return;
    }
    unsetenv("BRAMBLE");
    unsetenv("MINISOBRAMBLE");
    for (auto _ : state) {
        state.PauseTiming();
        const bool reset = resetRequest();
        state.ResumeTiming();
        if (!reset || spawn({"/opt/kiv/bin/kiv", "-stage"}) != 0) {
            state.SkipWithError("the stage did not succeed");
            break;
        }
        state.PauseTiming();
        const int staged = stagedPackages();
        state.ResumeTiming();
        if (staged != kPackages) {
            std::fprintf(stderr, "stage bench: %d packages staged, not %d\n", staged, kPackages);
            state.SkipWithError("the stage left the wrong packages");
            break;
        }
    }
}

[[maybe_unused]] void BM_StageCommand_Baseline(benchmark::State &state)
{
    if (!prepare()) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        if (spawn({KIV_BENCH_SOURCE "/bench/staging/stage_baseline.sh", kWork}) != 0) {
            state.SkipWithError("the baseline failed");
            break;
        }
    }
}

BENCHMARK(BM_StageCommand)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StageCommand_Baseline)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    char dir[] = "/tmp/kiv-stage-bench-XXXXXX";
    const bool inside = std::getenv("KIV_SIM_RECORD") != nullptr;
    if (!inside) {
        if (!mkdtemp(dir))
            return 1;
        const std::string tree = std::string("'") + PCI_TREE_SCRIPT + "' --clean '" + dir +
                                 "' 0000:00:1f.0=vnic >/dev/null";
        if (std::system(tree.c_str()) != 0)
            return 1;
    }
    const int status = kivbench::SandboxBenchmarkMain(
        argc, argv,
        {"--bmc-https-ca", "--vmedia", "--os", "rhel8", "--smbios", STAGE_MK9_TABLE, "--pci",
         inside ? "/sys/bus/pci/devices" : dir});
    if (!inside) {
        const int removed = std::system((std::string("rm -rf '") + dir + "'").c_str());
        (void)removed;
    }
    return status;
}
