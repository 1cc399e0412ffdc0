#pragma once

#include "vrsrv/tpmdevice.h"

#include <tss2/tss2_esys.h>

#include <map>

namespace vrsrv {
namespace tpm {

struct TpmDevice::Impl {
    TSS2_TCTI_CONTEXT *tcti = nullptr;
    ESYS_CONTEXT *esys = nullptr;
    // ESAPI objects of the NV indices met on this connection.
    std::map<uint32_t, ESYS_TR> nvObjects;
    // TPM2_PT_NV_BUFFER_MAX once asked; 0 while unknown.
    uint32_t nvBufferMax = 0;
    bool nvBufferMaxAsked = false;

    void closeNvObject(uint32_t index);
};

} // namespace tpm
} // namespace vrsrv
