#pragma once

#include "vrsrv/tpmtypes.h"

namespace Oxa {
namespace VNIC {

// The NV index where this process last found or saved the app-token
// record. One per process, made on first use and never freed; once set it
// stays set (a later failed read only makes the store search again).
class NvHandleCache
{
public:
    static NvHandleCache &Instance();

    void Set(const vrsrv::tpm::Handle &handle);
    [[nodiscard]] bool IsValid() const { return m_valid; }
    // The cached index with its authorization value and name.
    vrsrv::tpm::Handle GetHandle() const;

private:
    NvHandleCache() = default;

    uint32_t m_handle = vrsrv::tpm::kRhNull;
    vrsrv::tpm::Bytes m_authValue;
    vrsrv::tpm::Bytes m_name;
    bool m_valid = false;
};

} // namespace VNIC
} // namespace Oxa
