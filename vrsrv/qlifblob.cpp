/*
 * Manages named blobs on a BMC through a command channel and passes Redfish requests to it. A
 * command method checks its arguments, calls begin for the common fields, adds its own at fixed
 * offsets, adjusts MinimumReply where the reply is longer, and runs Execute. Results are then read
 * from m_response, which the next command reuses. The Read and Write overloads without an offset
 * split a blob into chunks of at most kMaxChunk bytes.
 */
#include "vrsrv/qlifblob.h"

#include "vrsrv/array.h"
#include "vrsrv/channel.h"
#include "vrsrv/debuglog.h"

#include <algorithm>
#include <cstring>

namespace {

// Request fields.
constexpr size_t kOperation = 8;
// Fields follow one another without gaps: 12 + 16 = 28 for the name, and 28 + 32 = 60 for the
// first field of the single operation. Changing a size moves everything after it.
constexpr size_t kNamespace = 12;
constexpr size_t kNamespaceSize = 16;
constexpr size_t kName = 28;
constexpr size_t kNameSize = 32;
constexpr size_t kETagSize = 64;
// Create.
constexpr size_t kCreateInfo = 60;
// 428 - 60 leaves 368 bytes for the BlobInfo that Create copies in.
constexpr size_t kCreateIfNoneMatch = 428;
// Delete.
constexpr size_t kDeleteIfMatch = 60;
// Read.
constexpr size_t kReadOffset = 60;
constexpr size_t kReadWanted = 64;
constexpr size_t kReadIfMatch = 68;
// Write.
constexpr size_t kWriteIfMatch = 60;
constexpr size_t kWriteOffset = 124;
constexpr size_t kWriteLength = 128;
constexpr size_t kWriteNewETag = 132;
constexpr size_t kWriteData = 196;
// Redfish.
constexpr size_t kRedfishMode = 12;
constexpr size_t kRedfishNamespace = 16;
constexpr size_t kRedfishResponseName = 32;
constexpr size_t kRedfishLength = 64;
constexpr size_t kRedfishText = 68;
// Shares offset 68 with kRedfishText: mode 0 puts the request text there, mode 1 the namespace and
// name of the blob that holds it.
constexpr size_t kRedfishRequestNamespace = 68;
constexpr size_t kRedfishRequestName = 84;
constexpr char kVolatile[] = "volatile";

// Reply fields.
constexpr size_t kReplySize = 12;
constexpr size_t kReplyInfo = 16;
constexpr size_t kReplyCount = 12;
constexpr size_t kReplyData = 16;
constexpr size_t kReplyRedfishWhere = 12;
constexpr size_t kReplyRedfishLength = 16;
constexpr size_t kReplyRedfishText = 20;

static_assert(kWriteData + QLIF::CMD::BLOB::kMaxChunk == QLIF::CMD::BLOB::kRequestLength,
              "a write chunk fills the request");
static_assert(kRedfishText + QLIF::CMD::BLOB::kMaxChunk <= QLIF::CMD::BLOB::kRequestLength,
              "an inline Redfish text fits the request");

// A zero-terminated text in a field, cut to the field's size less one.
void putText(uint8_t *field, size_t fieldSize, const char *text)
{
    // A null text leaves the field as begin left it. A 16-byte field takes at most 15 characters.
    if (!text)
        return;
    const size_t n = strnlen(text, fieldSize - 1);
    memcpy(field, text, n);
    field[n] = 0;
}

// memcpy allows any alignment of p; the value keeps the host's byte order.
void putU32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, sizeof v);
}

uint32_t getU32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

bool validName(const char *text)
{
    return text && *text;
}

void terminate(char *field, size_t size)
{
    field[size - 1] = 0;
}

} // namespace

namespace QLIF {
namespace CMD {

BLOB::BLOB(BLIF::Channel *holder)
    : COMMAND(holder, m_request, kRequestLength, kCommand, m_response, kResponseLength,
              kDefaultTimeoutMs, true, true)
{
}

void BLOB::DefaultInfo(BlobInfo &info)
{
    // The whole struct is zeroed because Create sends it as raw bytes, including the unused tails
    // of the text fields.
    memset(&info, 0, sizeof info);
    info.Kind = 2;
    strcpy(info.ContentType, "application/json");
    strcpy(info.Encoding, "identity");
    strcpy(info.ETag, "00000000");
    strcpy(info.Owner, "libvrsrv");
    strcpy(info.Note, "none");
}

// Must run before a command puts its own fields, since it clears the request body, and before
// MinimumReply is raised, since it sets that back. The Redfish commands pass null names because
// their mode field sits at offset 12, where the namespace would go.
void BLOB::begin(uint32_t operation, const char *nameSpace, const char *name)
{
    clearRequestBody();
    MinimumReply = kReplySize;
    putU32(m_request + kOperation, operation);
    if (nameSpace)
        putText(m_request + kNamespace, kNamespaceSize, nameSpace);
    if (name)
        putText(m_request + kName, kNameSize, name);
}

bool BLOB::Create(const char *nameSpace, const char *name, const BlobInfo *info,
                  const char *ifNoneMatch)
{
    if (!validName(nameSpace) || !validName(name)) {
        TransactionStatus = BLIFERR_InvalidParameter;
        return false;
    }
    begin(OpCreate, nameSpace, name);
    BlobInfo fresh;
    if (!info) {
        DefaultInfo(fresh);
        info = &fresh;
    }
    memcpy(m_request + kCreateInfo, info, sizeof *info);
    putText(m_request + kCreateIfNoneMatch, kETagSize, ifNoneMatch);
    return Execute(pChannel, 0);
}

bool BLOB::Delete(const char *nameSpace, const char *name, const char *ifMatch)
{
    if (!validName(nameSpace) || !validName(name)) {
        TransactionStatus = BLIFERR_InvalidParameter;
        return false;
    }
    begin(OpDelete, nameSpace, name);
    putText(m_request + kDeleteIfMatch, kETagSize, ifMatch);
    return Execute(pChannel, 0);
}

bool BLOB::GetInfo(const char *nameSpace, const char *name, BlobInfo *info, uint32_t *size)
{
    if (!validName(nameSpace) || !validName(name) || (!info && !size)) {
        TransactionStatus = BLIFERR_InvalidParameter;
        return false;
    }
    begin(OpInfo, nameSpace, name);
    // Without info, 16 bytes are enough to hold the size field at 12 to 15; with info the whole
    // BlobInfo must follow.
    MinimumReply = info ? uint32_t(kReplyInfo + sizeof(BlobInfo)) : uint32_t(kReplyInfo);
    if (!Execute(pChannel, 0))
        return false;
    InfoFromReply(info, size);
    return true;
}

void BLOB::InfoFromReply(BlobInfo *info, uint32_t *size) const
{
    if (size)
        *size = getU32(m_response + kReplySize);
    // The texts come from the other side and may lack a zero byte, so one is forced into the last
    // byte of each in the caller's copy.
    if (info) {
        memcpy(info, m_response + kReplyInfo, sizeof *info);
        terminate(info->ContentType, sizeof info->ContentType);
        terminate(info->Encoding, sizeof info->Encoding);
        terminate(info->ETag, sizeof info->ETag);
        terminate(info->Owner, sizeof info->Owner);
        terminate(info->Note, sizeof info->Note);
    }
}

// Copies the smallest of the reported count, the wanted count and the room in the response, so
// neither buffer is overrun. With 300 reported and 100 wanted, 100 bytes are copied.
uint32_t BLOB::ChunkFromReply(void *buffer, uint32_t wanted) const
{
    const uint32_t room = kResponseLength - kReplyData;
    const uint32_t got = std::min(std::min(getU32(m_response + kReplyCount), wanted), room);
    if (got != 0)
        memcpy(buffer, m_response + kReplyData, got);
    return got;
}

// Reads one chunk. Success may bring fewer bytes than wanted, even none, so callers must look at
// *returned, which is 0 after a failure.
bool BLOB::Read(const char *nameSpace, const char *name, uint32_t offset, void *buffer,
                uint32_t wanted, uint32_t *returned, const char *ifMatch)
{
    if (returned)
        *returned = 0;
    if (!validName(nameSpace) || !validName(name) || (!buffer && wanted != 0) ||
        wanted > kMaxChunk) {
        TransactionStatus = BLIFERR_InvalidParameter;
        return false;
    }
    begin(OpRead, nameSpace, name);
    putU32(m_request + kReadOffset, offset);
    putU32(m_request + kReadWanted, wanted);
    putText(m_request + kReadIfMatch, kETagSize, ifMatch);
    MinimumReply = kReplyData;
    if (!Execute(pChannel, 0))
        return false;
    // The bytes the reply reports must all have arrived.
    const uint32_t reported = std::min(getU32(m_response + kReplyCount), wanted);
    // MinimumReply could cover only the header, as the count is known only now. With 100 wanted
    // and 40 reported, 16 + 40 = 56 bytes are required.
    if (!ReplyCovers(uint32_t(kReplyData) + reported, "BLOB::Read"))
        return false;
    const uint32_t got = ChunkFromReply(buffer, wanted);
    if (returned)
        *returned = got;
    return true;
}

// Takes the size from GetInfo, then fetches chunks until that many bytes are in. On failure bytes
// is empty, though info may already be filled. ifMatch goes with the chunk requests, not with
// GetInfo.
bool BLOB::Read(const char *nameSpace, const char *name, vrsrv::Array &bytes, BlobInfo *info,
                const char *ifMatch)
{
    bytes.resize(0, false);
    BlobInfo current;
    uint32_t size = 0;
    if (!GetInfo(nameSpace, name, &current, &size))
        return false;
    if (info)
        *info = current;
    if (size == 0)
        return true;
    // Checked before the resize, so a reported size can't cause an allocation beyond kMaxBlobSize.
    if (size > kMaxBlobSize) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BLOB::Read: Blob too large (%u bytes)\n", size);
        TransactionStatus = BLIFERR_InvalidSize;
        return false;
    }
    bytes.resize(size, true);
    uint32_t done = 0;
    int emptyInARow = 0;
    while (done < size) {
        const uint32_t wanted = std::min(size - done, kMaxChunk);
        uint32_t got = 0;
        // got never exceeds wanted, nor wanted size - done, so writing stays inside bytes. A short
        // chunk just moves the next offset by what came.
        if (!Read(nameSpace, name, done, bytes.data() + done, wanted, &got, ifMatch)) {
            bytes.resize(0, false);
            return false;
        }
        if (got == 0) {
            // A BMC that keeps answering nothing must not hold us forever.
            if (++emptyInARow >= kMaxEmptyChunks) {
                VRSRV_DEBUG(VRSRV_DEBUG_E, "BLOB::Read: No data at offset %u\n", done);
                bytes.resize(0, false);
                TransactionStatus = EPROTO;
                return false;
            }
            continue;
        }
        // Only empty replies in a row count towards the limit.
        emptyInARow = 0;
        done += got;
    }
    return true;
}

bool BLOB::Write(const char *nameSpace, const char *name, uint32_t offset, const void *data,
                 uint32_t length, const char *ifMatch, const char *newETag)
{
    if (!validName(nameSpace) || !validName(name) || (!data && length != 0) || length > kMaxChunk) {
        TransactionStatus = BLIFERR_InvalidParameter;
        return false;
    }
    begin(OpWrite, nameSpace, name);
    putText(m_request + kWriteIfMatch, kETagSize, ifMatch);
    putU32(m_request + kWriteOffset, offset);
    putU32(m_request + kWriteLength, length);
    // Without a new ETag the field gets 63 bytes of 0xFF, and its last byte stays as begin left
    // it.
    if (newETag && *newETag)
        putText(m_request + kWriteNewETag, kETagSize, newETag);
    else
        memset(m_request + kWriteNewETag, 0xFF, kETagSize - 1);
    if (length != 0)
        memcpy(m_request + kWriteData, data, length);
    return Execute(pChannel, 0);
}

// Sends chunks in order from offset 0 and stops at the first failure; chunks already sent are not
// undone.
bool BLOB::Write(const char *nameSpace, const char *name, const void *data, uint32_t length,
                 const char *ifMatch, const char *newETag)
{
    if (!validName(nameSpace) || !validName(name) || (!data && length != 0)) {
        TransactionStatus = BLIFERR_InvalidParameter;
        return false;
    }
    // An empty write sends nothing, and clears both status fields so that no earlier error shows
    // through.
    if (length == 0) {
        TransactionStatus = 0;
        CommandStatus = 0;
        return true;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    for (uint32_t done = 0; done < length;) {
        const uint32_t chunk = std::min(length - done, kMaxChunk);
        if (!Write(nameSpace, name, done, bytes + done, chunk, ifMatch, newETag))
            return false;
        done += chunk;
    }
    return true;
}

// The text must fit into one request; a longer one has to be put in a blob and sent with
// RedfishFromBlob.
bool BLOB::RedfishInline(const char *responseBlob, const void *text, uint32_t length,
                         int32_t timeoutMs)
{
    if (!validName(responseBlob) || !text || length == 0 || length > kMaxChunk) {
        TransactionStatus = BLIFERR_InvalidParameter;
        return false;
    }
    begin(OpRedfish, nullptr, nullptr);
    putU32(m_request + kRedfishMode, 0);
    putText(m_request + kRedfishNamespace, kNamespaceSize, kVolatile);
    putText(m_request + kRedfishResponseName, kNameSize, responseBlob);
    putU32(m_request + kRedfishLength, length);
    memcpy(m_request + kRedfishText, text, length);
    MinimumReply = kReplyRedfishText;
    return Execute(pChannel, timeoutMs) && RedfishAnswerComplete();
}

bool BLOB::RedfishFromBlob(const char *responseBlob, const char *requestBlob, int32_t timeoutMs)
{
    if (!validName(responseBlob) || !validName(requestBlob)) {
        TransactionStatus = BLIFERR_InvalidParameter;
        return false;
    }
    begin(OpRedfish, nullptr, nullptr);
    putU32(m_request + kRedfishMode, 1);
    putText(m_request + kRedfishNamespace, kNamespaceSize, kVolatile);
    putText(m_request + kRedfishResponseName, kNameSize, responseBlob);
    putText(m_request + kRedfishRequestNamespace, kNamespaceSize, kVolatile);
    putText(m_request + kRedfishRequestName, kNameSize, requestBlob);
    MinimumReply = kReplyRedfishText;
    return Execute(pChannel, timeoutMs) && RedfishAnswerComplete();
}

bool BLOB::RedfishAnswerComplete()
{
    // An answer that is not inline has no text here whose length could be checked.
    if (!RedfishAnswerInline())
        return true;
    // A text longer than what arrived is a cut answer, never a shorter one.
    const uint32_t reported = getU32(m_response + kReplyRedfishLength);
    const uint32_t room = kResponseLength - kReplyRedfishText;
    // A length above room becomes UINT32_MAX, more than the response buffer can hold. A plain sum
    // could wrap: 0xFFFFFFF0 + 20 gives 4, and a cut answer would pass.
    return ReplyCovers(reported > room ? UINT32_MAX : uint32_t(kReplyRedfishText) + reported,
                       "BLOB::Redfish");
}

bool BLOB::RedfishAnswerInline() const
{
    return getU32(m_response + kReplyRedfishWhere) == 0;
}

// Use only after a Redfish call succeeded and RedfishAnswerInline is true. The pointer leads into
// m_response, so the next command overwrites the text; it has no guaranteed zero byte, so go by
// *length.
const uint8_t *BLOB::RedfishAnswerText(uint32_t *length) const
{
    const uint32_t room = kResponseLength - kReplyRedfishText;
    *length = std::min(getU32(m_response + kReplyRedfishLength), room);
    return m_response + kReplyRedfishText;
}

} // namespace CMD
} // namespace QLIF
