#pragma once

#include "vrsrv/tpmtypes.h"

#include <cstdint>

namespace vrsrv {
namespace tpm {

class TpmDevice;

// The TPM 2.0 commands the app-token store sends, over a connected device.
// A failed command throws TpmError, unless AllowErrors was called just
// before it: then it returns the response code. Either way the code is
// kept as the last response code. Commands on an unbound or closed device
// fail with a TSS "bad reference" code.
class TpmCommands
{
public:
    void Bind(TpmDevice *device);
    TpmDevice *Device() const { return mp_device; }

    // The next command reports a failure by its result instead of throwing.
    TpmCommands &AllowErrors()
    {
        m_allowErrors = true;
        return *this;
    }
    uint32_t LastResponseCode() const { return m_lastResponseCode; }

    // count random bytes from the TPM's generator.
    Bytes GetRandom(uint16_t count);
    // 0 when the index exists; its public area and name when asked for.
    uint32_t NV_ReadPublic(uint32_t index, NvPublic *publicArea = nullptr, Bytes *name = nullptr);
    // Defines the index under authHandle (empty authorization); its name
    // when asked for.
    uint32_t NV_DefineSpace(uint32_t authHandle, const Bytes &authValue, const NvPublic &publicArea,
                            Bytes *name = nullptr);
    uint32_t NV_UndefineSpace(uint32_t authHandle, uint32_t index);
    // The index authorizes itself with its handle's authorization value.
    // When the TPM's NV buffer is smaller than size, the read or write is
    // sent as several commands of at most that size (see NvBufferMax).
    uint32_t NV_Read(const Handle &index, uint16_t size, uint16_t offset, Bytes &data);
    uint32_t NV_Write(const Handle &index, const Bytes &data, uint16_t offset);
    uint32_t GetCapability(uint32_t capability, uint32_t property, uint32_t count, bool &moreData,
                           CapabilityData &data);
    // TPM2_PT_NV_BUFFER_MAX, asked once per connection; 0 when the TPM does
    // not tell (NV commands are then sent whole).
    uint32_t NvBufferMax();

private:
    uint32_t Finish(const char *command, uint32_t responseCode);

    TpmDevice *mp_device = nullptr;
    bool m_allowErrors = false;
    uint32_t m_lastResponseCode = 0;
};

} // namespace tpm
} // namespace vrsrv
