#pragma once

#include "vrsrv/tpmtypes.h"

#include <memory>
#include <string>

namespace vrsrv {
namespace tpm {

// One connection to the TPM: a TCTI chosen by its text ("device:/dev/tpmrm0",
// "swtpm:host=127.0.0.1,port=2321", or a TCTI library's path followed by ':'
// and its configuration) and an ESAPI context over it. The TPM is expected
// to be started already (by the firmware, or by the simulator's start flags).
class TpmDevice
{
public:
    struct Impl;

    TpmDevice();
    ~TpmDevice();
    TpmDevice(const TpmDevice &) = delete;
    TpmDevice &operator=(const TpmDevice &) = delete;

    [[nodiscard]] bool Connect(const std::string &tcti);
    void Close();
    [[nodiscard]] bool IsConnected() const;
    // Why the last Connect failed.
    const std::string &LastError() const { return m_lastError; }

    Impl &impl() { return *mp_impl; }

private:
    std::unique_ptr<Impl> mp_impl;
    std::string m_lastError;
};

} // namespace tpm
} // namespace vrsrv
