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
// then SandboxBenchmarkMain runs the program with --bmc-https-ca (copied
// to installedAs inside, when given).
int HttpsBenchmarkMain(int argc, char **argv, const std::string &treeName,
                       const char *installedAs = nullptr);

// No default virtual-NIC address in the sandbox's "/opt/kiv/vital/kiv.conf":
// every connection goes straight to the address the sandbox exports, as a
// server's settings would have it. False when the file cannot be written.
bool ClearDefaultVnicAddress();

} // namespace kivbench
