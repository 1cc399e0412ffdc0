#pragma once

// The older blob command (0x0108), used for one thing: listing the names
// of a namespace's blobs, one page per request.

#include "vrsrv/qlifcommand.h"

#include <cstdint>

namespace QLIF {
namespace CMD {

class LegacyBLOB : public COMMAND
{
public:
    static constexpr uint16_t kCommand = 0x0108;
    static constexpr uint16_t kRequestLength = 80;
    static constexpr uint32_t kResponseLength = 4096;
    static constexpr uint32_t kDefaultTimeoutMs = 300000;
    // Reply status of a page after which more names follow.
    static constexpr uint32_t kMoreFollow = 1;

    explicit LegacyBLOB(BLIF::Channel *holder);

    // Asks for the names from index first on; true for the last page.
    [[nodiscard]] bool ListPage(const char *nameSpace, uint32_t first);

    // The page's name count and its names text ("/" between names), the
    // text bounded by the reply buffer.
    uint32_t NameCount() const;
    const char *NamesText(uint32_t *length) const;

private:
    uint8_t m_request[kRequestLength];
    uint8_t m_response[kResponseLength];
};

} // namespace CMD
} // namespace QLIF
