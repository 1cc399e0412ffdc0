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
    return Execute(pChannel, 0);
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
    *length = uint32_t(strnlen(text, kResponseLength - kReplyNames));
    return text;
}

} // namespace CMD
} // namespace QLIF
