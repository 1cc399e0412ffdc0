/*
 * Sends a bare header and reads the answer from fixed offsets, with MinimumReply making sure the
 * last of them arrived.
 */
#include "vrsrv/qlifgetstatus.h"

#include <cstring>

namespace QLIF {
namespace CMD {

GetStatus::GetStatus(BLIF::Channel *holder)
    : COMMAND(holder, m_request, kRequestLength, kCommand, m_response, kResponseLength, 0, true,
              true)
{
    // The security state at 72 is the last field read.
    MinimumReply = 73;
}

uint32_t GetStatus::DateWord() const
{
    uint32_t word;
    memcpy(&word, m_response + 18, sizeof word);
    return word;
}

void GetStatus::UnpackDate(uint32_t dateWord, int *day, int *month, int *year)
{
    // Example: 0x7D9E0000 gives 0x7D9E, that is day 15, month 6, year 31 + 1990 = 2021.
    const uint32_t packed = (dateWord >> 16) & 0xFFFF;
    *day = int((packed >> 1) & 0x1F);
    *month = int((packed >> 6) & 0x0F);
    *year = int((packed >> 10) & 0x3F) + 1990;
}

} // namespace CMD
} // namespace QLIF
