/*
 * Downloads a repository file piece by piece: RepositoryChunk rebuilds the request for a name and
 * an offset and runs it, then ChunkLength and ChunkData read the reply kept in the object. Those
 * two have meaning only after a successful call, and the next call overwrites what they point at.
 */
#include "vrsrv/qlifgetoem.h"

#include <cstring>

namespace {

constexpr size_t kOperation = 8;
constexpr uint32_t kRepositoryOperation = 7;
constexpr size_t kOffset = 16;
constexpr size_t kFileName = 24;

constexpr size_t kReplyLength = 24;
constexpr size_t kReplyData = 40;

static_assert(kReplyData + QLIF::CMD::GetOEM::kMaxChunk == QLIF::CMD::GetOEM::kResponseLength,
              "a chunk fills the reply");
static_assert(kFileName + QLIF::CMD::GetOEM::kMaxFileName + 1 == QLIF::CMD::GetOEM::kRequestLength,
              "the file name fills the request");

} // namespace

namespace QLIF {
namespace CMD {

GetOEM::GetOEM(BLIF::Channel *holder)
    : COMMAND(holder, m_request, kRequestLength, kCommand, m_response, kResponseLength, 0, true,
              false)
{
}

bool GetOEM::RepositoryChunk(const char *fileName, uint32_t offset)
{
    clearRequestBody();
    memcpy(m_request + kOperation, &kRepositoryOperation, sizeof kRepositoryOperation);
    memcpy(m_request + kOffset, &offset, sizeof offset);
    // The body was zeroed above, so even a name cut at 127 bytes keeps its closing zero: 24 + 127
    // + 1 = 152.
    if (fileName)
        memcpy(m_request + kFileName, fileName, strnlen(fileName, kMaxFileName));
    MinimumReply = kReplyLength + sizeof(uint32_t);
    if (!Execute(pChannel, 0))
        return false;
    // A chunk longer than the buffer is refused by the caller; one the
    // reply does not hold is a cut reply.
    const uint32_t length = ChunkLength();
    // A reported length of 100 needs a reply of at least 140 bytes.
    return length > kMaxChunk || ReplyCovers(uint32_t(kReplyData) + length, "GetOEM");
}

uint32_t GetOEM::ChunkLength() const
{
    uint32_t length;
    memcpy(&length, m_response + kReplyLength, sizeof length);
    return length;
}

const uint8_t *GetOEM::ChunkData() const
{
    return m_response + kReplyData;
}

} // namespace CMD
} // namespace QLIF
