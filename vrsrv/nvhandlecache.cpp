/*
 * Keeps one process-wide copy of an NV handle's value, authorization value and name, made under a
 * lock on first use.
 */
#include "vrsrv/nvhandlecache.h"

#include <mutex>

namespace Oxa {
namespace VNIC {

NvHandleCache &NvHandleCache::Instance()
{
    static std::mutex mutex;
    static NvHandleCache *instance = nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    if (!instance)
        instance = new NvHandleCache;
    return *instance;
}

void NvHandleCache::Set(const vrsrv::tpm::Handle &handle)
{
    m_handle = handle.value;
    m_authValue = handle.authValue;
    m_name = handle.name;
    m_valid = true;
}

// Before the first Set this gives kRhNull, so callers should ask IsValid first.
vrsrv::tpm::Handle NvHandleCache::GetHandle() const
{
    vrsrv::tpm::Handle handle;
    handle.value = m_handle;
    handle.authValue = m_authValue;
    handle.name = m_name;
    return handle;
}

} // namespace VNIC
} // namespace Oxa
