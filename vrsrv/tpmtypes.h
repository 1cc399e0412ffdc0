#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// The values and records of the project's own small TPM 2.0 layer (over
// the system's TSS ESAPI), as far as the app-token store needs them.
namespace vrsrv {
namespace tpm {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRhOwner = 0x40000001;
constexpr uint32_t kRhNull = 0x40000007;
constexpr uint16_t kAlgSha256 = 0x000B;
constexpr uint32_t kCapHandles = 1;
constexpr uint32_t kCapTpmProperties = 6;
constexpr uint32_t kPtNvBufferMax = 0x12C;

// NV index attributes.
constexpr uint32_t kNvAuthWrite = 0x00000004;
constexpr uint32_t kNvAuthRead = 0x00040000;
constexpr uint32_t kNvWritten = 0x20000000;

// A TPM handle with what authorizing it takes.
struct Handle {
    uint32_t value = kRhNull;
    Bytes authValue;
    Bytes name;
};

// The public area of an NV index.
struct NvPublic {
    uint32_t index = 0;
    uint16_t nameAlg = kAlgSha256;
    uint32_t attributes = 0;
    Bytes authPolicy;
    uint16_t dataSize = 0;
};

// What GetCapability returned: the capability answered and, for
// kCapHandles, the handles in the TPM's order.
struct CapabilityData {
    bool present = false;
    uint32_t capability = 0;
    std::vector<uint32_t> handles;
};

// A TPM command that failed while errors were not allowed.
class TpmError : public std::runtime_error
{
public:
    TpmError(const char *command, uint32_t responseCode);
    uint32_t responseCode() const { return m_responseCode; }

private:
    uint32_t m_responseCode;
};

// A readable name of a response code, with its value.
std::string ResponseCodeName(uint32_t responseCode);

} // namespace tpm
} // namespace vrsrv
