/*
 * Starts a benchmark program twice: the first process, without KIV_SIM_RECORD in its environment,
 * replaces itself with the sandbox command, and the copy started inside finds the variable and
 * runs the registered benchmarks. The benchmark's own arguments pass through unchanged after "--".
 * OpenFreeChannelNode stands apart and serves code already running inside.
 */
#include "sandboxbench.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace kivbench {

namespace {

int runInSandbox(int argc, char **argv, const std::vector<std::string> &sandboxOptions,
                 const char *installedAs)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    // readlink writes no terminator, so one byte of the buffer was held back for it.
    self[n] = '\0';
    std::vector<std::string> words = {KIV_SANDBOX_PATH, "--build", KIV_BUILD_PATH};
    words.insert(words.end(), sandboxOptions.begin(), sandboxOptions.end());
    if (installedAs) {
        words.push_back("--install");
        words.push_back(std::string(self) + ":" + installedAs);
    }
    words.push_back("--");
    words.push_back(installedAs ? installedAs : self);
    for (int i = 1; i < argc; ++i)
        words.push_back(argv[i]);
    std::vector<char *> args;
    for (std::string &word : words)
        args.push_back(&word[0]);
    args.push_back(nullptr);
    // execv returns only on failure, so the lines after it are the error path.
    execv(KIV_SANDBOX_PATH, args.data());
    perror(KIV_SANDBOX_PATH);
    return 1;
}

} // namespace

int SandboxBenchmarkMain(int argc, char **argv, const std::vector<std::string> &sandboxOptions,
                         const char *installedAs)
{
    // Every sandbox run has its record directory.
    if (!getenv("KIV_SIM_RECORD"))
        return runInSandbox(argc, argv, sandboxOptions, installedAs);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

int OpenFreeChannelNode()
{
    int fd = -1;
    // Stops at the first node that opens; the caller owns the descriptor.
    for (int n = 0; n < 24 && fd < 0; ++n)
        fd = open(("/dev/vroxa/d0ccb" + std::to_string(n)).c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    return fd;
}

} // namespace kivbench
