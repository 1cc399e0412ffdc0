#pragma once

#include "vrsrv/returncodes.h"
#include "vrsrv/string.h"

#include <cstdint>
#include <vector>

namespace Oxa {
namespace VNIC {

using Bytes = std::vector<uint8_t>;

// The application-token record kept at the start of the TPM NV index:
// header, version, cipher IV and key, ten (host-app id, token) slots and
// a trailer. This class only encodes and checks bytes; the store does the
// TPM access and the token encryption.
class AppTokenFixedBlob
{
public:
    static constexpr uint32_t kRecordSize = 770;
    // What the store reads from the NV index; longer input is refused.
    static constexpr uint32_t kNvRecordBufferSize = 1024;
    static constexpr uint32_t kSlotCount = 10;
    static constexpr uint32_t kHostAppIdSize = 36;
    static constexpr uint32_t kTokenSize = 32;
    static constexpr uint32_t kIvSize = 16;
    static constexpr uint32_t kKeySize = 32;

    static constexpr uint32_t kHeaderOffset = 0;
    static constexpr uint32_t kVersionOffset = 12;
    static constexpr uint32_t kReservedOffset = 14;
    static constexpr uint32_t kReservedSize = 16;
    static constexpr uint32_t kIvOffset = 30;
    static constexpr uint32_t kKeyOffset = 46;
    static constexpr uint32_t kFirstSlotOffset = 78;
    static constexpr uint32_t kSlotSize = kHostAppIdSize + kTokenSize;
    static constexpr uint32_t kTrailerOffset = 758;

    static constexpr uint32_t SlotIdOffset(uint32_t slot)
    {
        return kFirstSlotOffset + kSlotSize * slot;
    }
    static constexpr uint32_t SlotTokenOffset(uint32_t slot)
    {
        return SlotIdOffset(slot) + kHostAppIdSize;
    }

    AppTokenFixedBlob();
    ~AppTokenFixedBlob();
    AppTokenFixedBlob(const AppTokenFixedBlob &) = delete;
    AppTokenFixedBlob &operator=(const AppTokenFixedBlob &) = delete;

    // Builds an empty record with this IV and key (16 and 32 bytes).
    [[nodiscard]] bool Initialize(const vrsrv::String &hostAppId, const Bytes &iv,
                                  const Bytes &key);
    // Checks bytes read back from the NV index; on true they are the record.
    [[nodiscard]] bool ParseFixedBlob(const vrsrv::String &hostAppId, const Bytes &bytes);

    // The first slot of the id gives its 32 token bytes: 0, else -37.
    [[nodiscard]] VRSRV_RC GetAppToken(const vrsrv::String &hostAppId, Bytes &token) const;
    // Stores the encrypted token in the id's slot or the first free one:
    // 0, -17 (bad sizes) or -47 (no slot left).
    [[nodiscard]] VRSRV_RC SetAppToken(const vrsrv::String &hostAppId, const Bytes &encryptedToken);
    [[nodiscard]] bool IsAppIdPresent(const vrsrv::String &hostAppId) const;
    // Frees every slot of the id.
    void ClearAppToken(const vrsrv::String &hostAppId);
    // Appends the id of every used slot, as stored: 0, or -35.
    [[nodiscard]] VRSRV_RC GetAppIdsInBlob(const vrsrv::String &hostAppId,
                                           std::vector<vrsrv::String> &ids) const;

    const uint8_t *data() const { return m_record; }
    uint8_t *data() { return m_record; }
    Bytes bytes() const { return Bytes(m_record, m_record + kRecordSize); }
    Bytes iv() const { return Bytes(m_record + kIvOffset, m_record + kIvOffset + kIvSize); }
    Bytes key() const { return Bytes(m_record + kKeyOffset, m_record + kKeyOffset + kKeySize); }

private:
    [[nodiscard]] bool SlotMatches(uint32_t slot, const vrsrv::String &hostAppId) const;
    [[nodiscard]] bool SlotFree(uint32_t slot) const;

    uint8_t m_record[kRecordSize];
};

} // namespace VNIC
} // namespace Oxa
