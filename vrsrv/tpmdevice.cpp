#include "vrsrv/tpmdevice.h"

#include "vrsrv/debuglog.h"
#include "vrsrv/tpmdeviceimpl.h"

#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vrsrv {
namespace tpm {

namespace {

// The TSS writes its own error lines to stderr, also for the failed
// NV_ReadPublic that only means "free index". The library reports through
// its debug log instead; an explicit TSS2_LOG setting still wins. The TSS
// has no call for its level, and setenv is unsafe once threads run, so it
// is set while the program loads.
__attribute__((constructor)) void quietTssLogging()
{
    setenv("TSS2_LOG", "all+NONE", 0);
}

} // namespace

TpmError::TpmError(const char *command, uint32_t responseCode)
    : std::runtime_error(std::string(command) + " failed: " + ResponseCodeName(responseCode)),
      m_responseCode(responseCode)
{
}

std::string ResponseCodeName(uint32_t responseCode)
{
    char value[16];
    std::snprintf(value, sizeof value, "0x%08X", responseCode);
    const char *text = Tss2_RC_Decode(responseCode);
    return std::string(text ? text : "unknown") + " (" + value + ")";
}

void TpmDevice::Impl::closeNvObject(uint32_t index)
{
    auto it = nvObjects.find(index);
    if (it == nvObjects.end())
        return;
    ESYS_TR object = it->second;
    nvObjects.erase(it);
    if (esys)
        Esys_TR_Close(esys, &object);
}

TpmDevice::TpmDevice() : mp_impl(new Impl) {}

TpmDevice::~TpmDevice()
{
    Close();
}

bool TpmDevice::Connect(const std::string &tcti)
{
    Close();
    m_lastError.clear();
    TSS2_RC rc = Tss2_TctiLdr_Initialize(tcti.c_str(), &mp_impl->tcti);
    if (rc != TSS2_RC_SUCCESS) {
        mp_impl->tcti = nullptr;
        m_lastError = "TCTI \"" + tcti + "\": " + ResponseCodeName(rc);
        VRSRV_DEBUG(VRSRV_DEBUG_E, "TpmDevice::Connect: %s\n", m_lastError.c_str());
        return false;
    }
    rc = Esys_Initialize(&mp_impl->esys, mp_impl->tcti, nullptr);
    if (rc != TSS2_RC_SUCCESS) {
        mp_impl->esys = nullptr;
        m_lastError = "ESAPI: " + ResponseCodeName(rc);
        VRSRV_DEBUG(VRSRV_DEBUG_E, "TpmDevice::Connect: %s\n", m_lastError.c_str());
        Close();
        return false;
    }
    return true;
}

void TpmDevice::Close()
{
    while (!mp_impl->nvObjects.empty())
        mp_impl->closeNvObject(mp_impl->nvObjects.begin()->first);
    if (mp_impl->esys)
        Esys_Finalize(&mp_impl->esys);
    mp_impl->esys = nullptr;
    if (mp_impl->tcti)
        Tss2_TctiLdr_Finalize(&mp_impl->tcti);
    mp_impl->tcti = nullptr;
    mp_impl->nvBufferMax = 0;
    mp_impl->nvBufferMaxAsked = false;
}

bool TpmDevice::IsConnected() const
{
    return mp_impl->esys != nullptr;
}

} // namespace tpm
} // namespace vrsrv
