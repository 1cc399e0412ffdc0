#include "vrsrv/qliflegacyblob.h"

#include <cstring>

namespace {

constexpr size_t kOperation = 8;
constexpr uint8_t kListOperation = 7;
constexpr size_t kListKind = 10;
constexpr uint16_t kListKindValue = 25;
constexpr size_t kNamespace = 16;
constexpr size_t kNamespaceChars = 11;
constexpr size_t kPath = 28;
constexpr size_t kFirstIndex = 32;

constexpr size_t kReplyCount = 40;
constexpr size_t kReplyNames = 44;

} // namespace

namespace QLIF {
namespace CMD {

LegacyBLOB::LegacyBLOB(BLIF::Channel *holder)
    : COMMAND(holder, m_request, kRequestLength, kCommand, m_response, kResponseLength,
              kDefaultTimeoutMs, true, true)
{
}

bool LegacyBLOB::ListPage(const char *nameSpace, uint32_t first)
{
    clearRequestBody();
    m_request[kOperation] = kListOperation;
    memcpy(m_request + kListKind, &kListKindValue, sizeof kListKindValue);
    if (nameSpace)
        memcpy(m_request + kNamespace, nameSpace, strnlen(nameSpace, kNamespaceChars));
    m_request[kPath] = '/';
    memcpy(m_request + kFirstIndex, &first, sizeof first);
    MinimumReply = kReplyNames;
    const bool last = Execute(pChannel, 0);
    // A page that says more names follow is read as well. Either must hold
    // its count and its whole names text, zero included: a page cut inside
    // the text would lose names unnoticed.
    if (!last && !(TransactionStatus == 0 && CommandStatus == kMoreFollow))
        return false;
    const uint32_t end = replyLength();
    if (!ReplyCovers(kReplyNames, "LegacyBLOB::ListPage"))
        return false;
    if (!memchr(m_response + kReplyNames, 0, end - kReplyNames)) {
        // No zero before the end: ask for one byte more than arrived.
        (void)ReplyCovers(end + 1, "LegacyBLOB::ListPage");
        return false;
    }
    return last;
}

uint32_t LegacyBLOB::NameCount() const
{
    uint32_t count;
    memcpy(&count, m_response + kReplyCount, sizeof count);
    return count;
}

const char *LegacyBLOB::NamesText(uint32_t *length) const
{
    const char *text = reinterpret_cast<const char *>(m_response + kReplyNames);
    // The names end with the reply, whatever the buffer holds after it.
    const uint32_t end = replyLength();
    *length = end > kReplyNames ? uint32_t(strnlen(text, end - kReplyNames)) : 0;
    return text;
}

} // namespace CMD
} // namespace QLIF
