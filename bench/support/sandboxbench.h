#pragma once

#include <string>
#include <vector>

namespace kivbench {

// The main of a benchmark that needs the test bed: outside a sandbox the
// program runs itself again inside sim/sandbox with sandboxOptions (and
// its own arguments); inside it runs the registered benchmarks. With
// installedAs the program is copied to that path inside and run from
// there, for code that finds its files beside the running program.
int SandboxBenchmarkMain(int argc, char **argv, const std::vector<std::string> &sandboxOptions,
                         const char *installedAs = nullptr);

// The first emulator channel node that opens (read-write, exclusive), for
// the baselines that speak to the emulator without the library; -1 when
// none is free.
int OpenFreeChannelNode();

} // namespace kivbench
