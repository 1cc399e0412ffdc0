#pragma once

#include "vrsrv/string.h"
#include "vrsrv/tpmcommands.h"
#include "vrsrv/tpmresponseform.h"

#include <memory>
#include <vector>

namespace vrsrv {
namespace tpm {
class TpmDevice;
}
} // namespace vrsrv

namespace Oxa {
namespace VNIC {

class CTPMSemaphore;
class NvHandleCache;

// The app-token store: keeps the tokens of up to ten host applications,
// encrypted, in one TPM NV index. An object serves one operation: it
// connects (taking the cross-process semaphore) and disconnects within it.
class TPMUtility
{
public:
    TPMUtility();
    virtual ~TPMUtility();
    TPMUtility(const TPMUtility &) = delete;
    TPMUtility &operator=(const TPMUtility &) = delete;

    virtual void SaveAppToken(SaveAppTokenRespForm &form) = 0;
    virtual void RetrieveAppToken(RetrieveAppTokenRespForm &form) = 0;
    virtual void RemoveAppToken(RemoveAppTokenRespForm &form) = 0;
    virtual void GetAppIdsInBlob(TPMResponseForm &form, std::vector<vrsrv::String> &ids) = 0;

    // Takes the semaphore and opens the TPM named by the TCTI setting.
    [[nodiscard]] bool ConnectTPM(const vrsrv::String &hostAppId);
    // Closes the TPM and releases the semaphore.
    void DisconnectTPM(const vrsrv::String &hostAppId);
    // The token cipher: AES-256-CFB128 under SHA-256(record key, system
    // UUID text, salt), from the record's IV, without padding.
    void EncryptDecrypt(EncryptDecryptResponseForm &form);
    // Drops the semaphore object without releasing the semaphore.
    void DeleteSemaphore();

    [[nodiscard]] bool IsConnected() const { return m_connected; }

protected:
    std::unique_ptr<vrsrv::tpm::TpmDevice> mp_device;
    bool m_connected;
    vrsrv::tpm::TpmCommands m_tpm;
    NvHandleCache *mp_nvHandleCache;
    CTPMSemaphore *mp_semaphore;
};

// A new store for one operation.
std::unique_ptr<TPMUtility> CreateTPMUtility();

} // namespace VNIC
} // namespace Oxa
