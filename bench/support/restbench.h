#pragma once

#include <string>

namespace kivbench {

// The benchmarks against the emulator's HTTPS road through a virtual NIC,
// all inside one sim/sandbox run.

// One kiv-bmcctl command to the emulator; false when it was refused.
bool EmulatorControl(const std::string &json);

// The number of HTTPS requests the emulator has answered so far; -1 when
// its log cannot be read.
long EmulatorRequestCount();

// Once per process: the library's virtual-NIC probes kept short, the
// agent's log directory, and the emulator's account.
void SetUpEmulatorAccount(const std::string &user, const std::string &password);

// The main of such a benchmark: outside the sandbox the PCI tree
// <bin>/../treeName with one virtual NIC is made for the sandbox to copy,
// then SandboxBenchmarkMain runs the program with --bmc-https-ca.
int HttpsBenchmarkMain(int argc, char **argv, const std::string &treeName);

} // namespace kivbench
