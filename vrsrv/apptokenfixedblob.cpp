/*
 * Builds, checks and edits the 770-byte token record in place, addressing each field by a fixed
 * offset into m_record. Initialize or ParseFixedBlob must succeed first; the slot methods then
 * walk the ten slots from the start. One rule joins them: a slot whose 36 id bytes are all zero is
 * free, so storing writes an id and clearing zeroes it. Tokens pass through as opaque bytes. The
 * hostAppId argument is the search key in the lookups and also labels the log entries.
 */
#include "vrsrv/apptokenfixedblob.h"

#include "vrsrv/apptokenconstants.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/tpmlog.h"

#include <openssl/crypto.h>

#include <cstring>
#include <exception>

namespace Oxa {
namespace VNIC {

namespace {

void logError(const vrsrv::String &hostAppId, const char *method, const char *text)
{
    TPMLog(TPMLogContext(hostAppId, vrsrv::apptoken::kComponentAppTokenFixedBlob,
                         vrsrv::String(method)),
           TPMLOG_ERROR, text);
}

bool allZero(const uint8_t *bytes, uint32_t count)
{
    // Stops at the first nonzero byte; a count of zero gives true.
    for (uint32_t i = 0; i < count; ++i)
        if (bytes[i])
            return false;
    return true;
}

bool sameBytes(const uint8_t *bytes, const vrsrv::String &text)
{
    // Reads as many bytes as the text has, so the caller must first make sure they exist:
    // ParseFixedBlob checks the blob size and SlotMatches checks the id length.
    return std::memcmp(bytes, text.data(), text.length()) == 0;
}

} // namespace

AppTokenFixedBlob::AppTokenFixedBlob()
{
    // Zero bytes make every slot free, so lookups on a new object find nothing. The record has no
    // header yet and ParseFixedBlob would refuse it.
    std::memset(m_record, 0, sizeof m_record);
}

AppTokenFixedBlob::~AppTokenFixedBlob()
{
    // The record holds the token cipher's key.
    OPENSSL_cleanse(m_record, sizeof m_record);
}

bool AppTokenFixedBlob::Initialize(const vrsrv::String &hostAppId, const Bytes &iv,
                                   const Bytes &key)
{
    // Both lengths are checked before m_record is touched, so a refused call keeps the earlier
    // record.
    if (iv.size() != kIvSize) {
        logError(hostAppId, "Initialize", "Incorrect IV length");
        return false;
    }
    if (key.size() != kKeySize) {
        logError(hostAppId, "Initialize", "Incorrect AES Key length");
        return false;
    }
    using namespace vrsrv::apptoken;
    // Wipes what an earlier record left in the slots and the reserved bytes, which also marks all
    // ten slots free.
    std::memset(m_record, 0, sizeof m_record);
    std::memcpy(m_record + kHeaderOffset, kRecordHeader.data(), kRecordHeader.length());
    std::memcpy(m_record + kTrailerOffset, kRecordTrailer.data(), kRecordTrailer.length());
    std::memcpy(m_record + kVersionOffset, kRecordVersion.data(), kRecordVersion.length());
    std::memcpy(m_record + kIvOffset, iv.data(), kIvSize);
    std::memcpy(m_record + kKeyOffset, key.data(), kKeySize);
    return true;
}

bool AppTokenFixedBlob::ParseFixedBlob(const vrsrv::String &hostAppId, const Bytes &bytes)
{
    using namespace vrsrv::apptoken;
    // The input may be longer than the record: anything from 770 to 1024 bytes is accepted, and
    // bytes after the first 770 are ignored.
    if (bytes.size() > kNvRecordBufferSize) {
        logError(hostAppId, "ParseFixedBlob",
                 "Blob Mismatch: Blob length greater than NV_RECORD_BUFFER");
        return false;
    }
    if (bytes.size() < kRecordSize) {
        logError(hostAppId, "ParseFixedBlob",
                 "Blob Mismatch: Blob length smaller than NV_RECORD_SIZE");
        return false;
    }
    const uint8_t *b = bytes.data();
    // The size check above keeps the trailer comparison, which reads bytes 758 to 769, inside the
    // input.
    if (!sameBytes(b + kHeaderOffset, kRecordHeader) ||
        !sameBytes(b + kTrailerOffset, kRecordTrailer)) {
        logError(hostAppId, "ParseFixedBlob", "Blob Header Trailer Mismatch");
        return false;
    }
    if (!sameBytes(b + kVersionOffset, kRecordVersion)) {
        logError(hostAppId, "ParseFixedBlob", "Blob Schema version Mismatch");
        return false;
    }
    if (allZero(b + kIvOffset, kIvSize) || allZero(b + kKeyOffset, kKeySize)) {
        logError(hostAppId, "ParseFixedBlob", "Blob Mismatch : IV or AES Key is empty");
        return false;
    }
    // The copy comes last, so a blob that fails any check leaves the current record unchanged.
    std::memcpy(m_record, b, kRecordSize);
    return true;
}

bool AppTokenFixedBlob::SlotFree(uint32_t slot) const
{
    // Slot 1, for example, has its id at 78 + 68 = 146 and its token at 146 + 36 = 182.
    return allZero(m_record + SlotIdOffset(slot), kHostAppIdSize);
}

bool AppTokenFixedBlob::SlotMatches(uint32_t slot, const vrsrv::String &hostAppId) const
{
    // An all-zero id is the mark of a free slot, never a stored id.
    return hostAppId.length() == kHostAppIdSize && !SlotFree(slot) &&
           sameBytes(m_record + SlotIdOffset(slot), hostAppId);
}

VRSRV_RC AppTokenFixedBlob::GetAppToken(const vrsrv::String &hostAppId, Bytes &token) const
{
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        if (SlotMatches(slot, hostAppId)) {
            const uint8_t *t = m_record + SlotTokenOffset(slot);
            // Replaces the caller's earlier content; when no slot matches, token is left as it
            // was.
            token.assign(t, t + kTokenSize);
            return VRSRV_RC_Success;
        }
    }
    logError(hostAppId, "GetAppToken", "TPM_AppIdNotFoundInBlob");
    return VRSRV_RC_AppIdNotFoundInBlob;
}

VRSRV_RC AppTokenFixedBlob::SetAppToken(const vrsrv::String &hostAppId, const Bytes &encryptedToken)
{
    // The slot stores the id without a length or a terminator, so only ids of exactly 36 bytes can
    // be kept.
    if (hostAppId.length() != kHostAppIdSize) {
        logError(hostAppId, "SetAppToken", "TPM_InvalidSize : HostAppId");
        return VRSRV_RC_InvalidSize;
    }
    if (encryptedToken.size() != kTokenSize) {
        logError(hostAppId, "SetAppToken", "TPM_InvalidSize : Encrypted AppToken");
        return VRSRV_RC_InvalidSize;
    }
    // Such an id would leave its slot looking free, so the token could not be found and the next
    // store would overwrite it.
    if (allZero(reinterpret_cast<const uint8_t *>(hostAppId.data()), kHostAppIdSize)) {
        logError(hostAppId, "SetAppToken", "TPM_InvalidSize : All Zeros HostAppId");
        return VRSRV_RC_InvalidSize;
    }
    // Takes the first slot that is free or already belongs to the id. GetAppToken searches in the
    // same order, so it returns the token written here even if the same id also sits in a later
    // slot.
    for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
        const bool free = SlotFree(slot);
        if (!free && !SlotMatches(slot, hostAppId))
            continue;
        // A matching slot already holds these id bytes; only a free one needs them.
        if (free)
            std::memcpy(m_record + SlotIdOffset(slot), hostAppId.data(), kHostAppIdSize);
        std::memcpy(m_record + SlotTokenOffset(slot), encryptedToken.data(), kTokenSize);
        return VRSRV_RC_Success;
    }
    logError(hostAppId, "SetAppToken", "TPM_NoFreeSlotInBlob : All Slots Filled");
    return VRSRV_RC_NoFreeSlotInBlob;
}

bool AppTokenFixedBlob::IsAppIdPresent(const vrsrv::String &hostAppId) const
{
    for (uint32_t slot = 0; slot < kSlotCount; ++slot)
        if (SlotMatches(slot, hostAppId))
            return true;
    return false;
}

void AppTokenFixedBlob::ClearAppToken(const vrsrv::String &hostAppId)
{
    // The loop does not stop at a match, so repeated ids are cleared too. Zeroing kSlotSize bytes,
    // 36 + 32 = 68, removes the token along with the id.
    for (uint32_t slot = 0; slot < kSlotCount; ++slot)
        if (SlotMatches(slot, hostAppId))
            std::memset(m_record + SlotIdOffset(slot), 0, kSlotSize);
}

VRSRV_RC AppTokenFixedBlob::GetAppIdsInBlob(const vrsrv::String &hostAppId,
                                            std::vector<vrsrv::String> &ids) const
{
    // Turns an exception, such as one from lack of memory, into a return code. Ids appended before
    // it stay in the vector, which is not emptied at the start either.
    try {
        for (uint32_t slot = 0; slot < kSlotCount; ++slot) {
            if (SlotFree(slot))
                continue;
            vrsrv::String id;
            // The stored id has no terminating zero, so its fixed length is passed explicitly.
            id.copyFrom(m_record + SlotIdOffset(slot), kHostAppIdSize);
            ids.push_back(std::move(id));
        }
    } catch (const std::exception &e) {
        vrsrv::String text("Generic Exception ");
        text.append(e.what());
        TPMLog(TPMLogContext(hostAppId, vrsrv::apptoken::kComponentAppTokenFixedBlob,
                             vrsrv::String("GetAppIdsInBlob")),
               TPMLogMessage{TPMLOG_ERROR, text});
        return VRSRV_RC_Exception;
    }
    return VRSRV_RC_Success;
}

} // namespace VNIC
} // namespace Oxa
