#pragma once

#include "vrsrv/tpmutility.h"

#include <cstdint>
#include <vector>

class TPMLogContext;

namespace Oxa {
namespace VNIC {

class AppTokenFixedBlob;

// The store on one NV index of 1024 bytes in the owner range 0x01000835 to
// 0x01000BB7, holding the app-token record.
class TPMUtilityNVImpl : public TPMUtility
{
public:
    static constexpr uint32_t kNvRangeBegin = 0x01000835;
    static constexpr uint32_t kNvRangeCount = 899;
    static constexpr uint32_t kNvRangeLastOffset = 2999; // low 24 bits of the last index
    static constexpr uint16_t kNvIndexSize = 1024;
    static constexpr uint32_t kNvAttributes = 0x00040004;

    TPMUtilityNVImpl();
    ~TPMUtilityNVImpl() override;

    void SaveAppToken(SaveAppTokenRespForm &form) override;
    void RetrieveAppToken(RetrieveAppTokenRespForm &form) override;
    void RemoveAppToken(RemoveAppTokenRespForm &form) override;
    void GetAppIdsInBlob(TPMResponseForm &form, std::vector<vrsrv::String> &ids) override;

    // Finds the record: the cached index first, else the indices in range.
    void FetchBlobHandle(FetchBlobRespForm &form);
    // Every NV index from the range start on, as the TPM lists them.
    void GetTpmHandlesInRangeUsingCap(std::vector<uint32_t> &handles, TPMResponseForm &form);
    // Reads and checks the record of one index.
    void ReadNvHandleBlob(const vrsrv::tpm::Handle &handle, Bytes &record, TPMResponseForm &form);
    // Defines a new index at a random free place in the range.
    void GetInitialHandleForNvWrite(vrsrv::tpm::Handle &handle, TPMResponseForm &form);

    uint32_t NvRangeStart() const { return m_nvRangeStart; }
    uint32_t NvRangeCount() const { return m_nvRangeCount; }

private:
    // Reads the record at handle into form (found, handle, record, status
    // 0); false when it cannot be read, leaving form as it was.
    [[nodiscard]] bool TakeRecordFrom(const vrsrv::tpm::Handle &handle, FetchBlobRespForm &form);
    // Connects and loads the stored record into blob. False when the
    // operation ends here: status set and logged, with notFoundText when
    // there is no record. Found with keepConnected, the TPM stays connected.
    [[nodiscard]] bool LoadStoredRecord(const TPMLogContext &context, TPMResponseForm &form,
                                        FetchBlobRespForm &fetch, AppTokenFixedBlob &blob,
                                        bool keepConnected, const char *notFoundText);
    // Sends the record to the index (logging when the TPM takes it in pieces).
    uint32_t WriteRecord(const vrsrv::tpm::Handle &handle, const Bytes &record,
                         const vrsrv::String &hostAppId);
    // Removes an index this operation defined; the result is not examined.
    void UndefineNewIndex(uint32_t index);

    uint32_t m_nvRangeStart;
    uint32_t m_nvRangeCount;
};

} // namespace VNIC
} // namespace Oxa
