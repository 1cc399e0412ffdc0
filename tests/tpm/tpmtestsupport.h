#pragma once

#include "testsupport.h"
#include "vrsrv/config.h"

#include <cstdint>
#include <string>
#include <vector>

// Helpers for tests against the sandbox's swtpm (sandbox option --swtpm).
// Set-up and checks go through tpm2-tools, not through the layer under test.
namespace tpmtest {

using Bytes = std::vector<uint8_t>;

// The TCTI of the sandbox's swtpm.
std::string swtpmTcti();
// The test bed's TCTI shim in front of swtpm, with its options
// ("nvmax=512", "caphandles=2", "failrandom", comma-separated).
std::string shimTcti(const std::string &options);

// Runs a shell command line; its standard output. Fails the test (and
// returns "") when it exits non-zero, unless allowFailure.
std::string tool(const std::string &command, bool allowFailure = false);

// A blank TPM: TPM2_Clear (every owner NV index goes, owner authorization
// is emptied) and the dictionary-attack counter cleared.
void resetTpm();

// The NV indices the TPM lists, in its order.
std::vector<uint32_t> nvIndices();
std::vector<uint32_t> nvIndicesInStoreRange();

struct NvInfo {
    uint32_t attributes = 0;
    uint32_t nameAlg = 0;
    uint32_t size = 0;
    bool hasPolicy = false;
};
NvInfo nvInfo(uint32_t index);

void nvDefine(uint32_t index, uint32_t size, const std::string &attributes,
              const std::string &auth);
void nvWrite(uint32_t index, const std::string &auth, const Bytes &data, uint32_t offset = 0);
Bytes nvRead(uint32_t index, const std::string &auth, uint32_t size, uint32_t offset = 0);
void nvUndefine(uint32_t index);

std::string hex(uint32_t value);

// Library settings for a test (installed with vrsrvtest::ScopedSeams):
// the defaults with swtpm (or the given TCTI) and a short semaphore bound.
vrsrv::Config testConfig(const std::string &tcti = swtpmTcti(), uint32_t semaphoreWaitMs = 2000);

} // namespace tpmtest
