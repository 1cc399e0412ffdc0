#pragma once

// The BMC blob store command (0x011C): named binary objects in namespaces,
// with ETags, moved in chunks of at most 3820 bytes; also the carrier of
// Redfish requests (operation 7).

#include "vrsrv/qlifcommand.h"

#include <cstdint>

namespace vrsrv {
class Array;
}

#pragma pack(push, 1)
// What the BMC keeps about a blob: written by create, returned by info.
struct BlobInfo {
    uint32_t Kind;
    char ContentType[64];
    char Encoding[32];
    char ETag[64];
    char Owner[64];
    char Note[140];
};
#pragma pack(pop)
static_assert(sizeof(BlobInfo) == 368, "BlobInfo is 368 bytes");

namespace QLIF {
namespace CMD {

class BLOB : public COMMAND
{
public:
    static constexpr uint16_t kCommand = 0x011C;
    static constexpr uint16_t kRequestLength = 4016;
    static constexpr uint32_t kResponseLength = 4096;
    static constexpr uint32_t kDefaultTimeoutMs = 300000;
    // Data bytes one request or reply carries.
    static constexpr uint32_t kMaxChunk = 3820;
    // The largest blob a whole read accepts (32 MiB).
    static constexpr uint32_t kMaxBlobSize = 0x2000000;
    // Empty chunk replies in a row after which a whole read gives up.
    static constexpr int kMaxEmptyChunks = 3;

    enum Operation : uint32_t {
        OpCreate = 1,
        OpWrite = 2,
        OpInfo = 3,
        OpRead = 4,
        OpDelete = 5,
        OpRedfish = 7,
    };

    explicit BLOB(BLIF::Channel *holder);

    // Each returns true on success; a bad argument sets TransactionStatus 22.
    [[nodiscard]] bool Create(const char *nameSpace, const char *name, const BlobInfo *info,
                              const char *ifNoneMatch);
    [[nodiscard]] bool Delete(const char *nameSpace, const char *name, const char *ifMatch);
    // At least one of the outs is required.
    [[nodiscard]] bool GetInfo(const char *nameSpace, const char *name, BlobInfo *info,
                               uint32_t *size);
    // One chunk of at most kMaxChunk bytes.
    [[nodiscard]] bool Read(const char *nameSpace, const char *name, uint32_t offset, void *buffer,
                            uint32_t wanted, uint32_t *returned, const char *ifMatch);
    // The whole blob into bytes (at most kMaxBlobSize).
    [[nodiscard]] bool Read(const char *nameSpace, const char *name, vrsrv::Array &bytes,
                            BlobInfo *info, const char *ifMatch);
    // One chunk of at most kMaxChunk bytes.
    [[nodiscard]] bool Write(const char *nameSpace, const char *name, uint32_t offset,
                             const void *data, uint32_t length, const char *ifMatch,
                             const char *newETag);
    // The whole buffer, in chunks; 0 bytes sends nothing.
    [[nodiscard]] bool Write(const char *nameSpace, const char *name, const void *data,
                             uint32_t length, const char *ifMatch, const char *newETag);

    // A Redfish request whose text is inline (at most kMaxChunk bytes) or
    // lies in the blob "volatile"/requestBlob; the answer is inline or in
    // "volatile"/responseBlob.
    [[nodiscard]] bool RedfishInline(const char *responseBlob, const void *text, uint32_t length,
                                     int32_t timeoutMs);
    [[nodiscard]] bool RedfishFromBlob(const char *responseBlob, const char *requestBlob,
                                       int32_t timeoutMs);
    // After a successful Redfish operation: whether the answer is inline,
    // and the inline text (its length bounded by the reply buffer).
    [[nodiscard]] bool RedfishAnswerInline() const;
    const uint8_t *RedfishAnswerText(uint32_t *length) const;

    // The last reply read as an info reply (text fields terminated) and as
    // a read reply (at most wanted bytes copied; the count copied).
    void InfoFromReply(BlobInfo *info, uint32_t *size) const;
    uint32_t ChunkFromReply(void *buffer, uint32_t wanted) const;

    // The default info of a new blob.
    static void DefaultInfo(BlobInfo &info);

private:
    // An inline answer whose text runs past the reply is refused.
    [[nodiscard]] bool RedfishAnswerComplete();

    void begin(uint32_t operation, const char *nameSpace, const char *name);

    uint8_t m_request[kRequestLength];
    uint8_t m_response[kResponseLength];
};

} // namespace CMD
} // namespace QLIF
