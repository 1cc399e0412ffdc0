#pragma once

// The BMC status command (0x0002): firmware version and date, controller
// type, generation and security state.

#include "vrsrv/qlifcommand.h"

#include <cstdint>

namespace QLIF {
namespace CMD {

class GetStatus : public COMMAND
{
public:
    static constexpr uint16_t kCommand = 0x0002;
    static constexpr uint16_t kRequestLength = 8;
    static constexpr uint32_t kResponseLength = 100;

    explicit GetStatus(BLIF::Channel *holder);

    // Fields of the last reply.
    uint8_t FirmwareMinor() const { return m_response[16]; }
    uint8_t FirmwareMajor() const { return m_response[17]; }
    // 0: no date; else the packed date sits in its upper 16 bits.
    uint32_t DateWord() const;
    uint8_t ControllerType() const { return m_response[68]; }
    uint8_t Generation() const { return m_response[71]; }
    uint8_t SecurityState() const { return m_response[72]; }

    // The packed date: bits 1-5 day, 6-9 month, 10-15 year - 1990.
    static void UnpackDate(uint32_t dateWord, int *day, int *month, int *year);

private:
    uint8_t m_request[kRequestLength];
    uint8_t m_response[kResponseLength];
};

} // namespace CMD
} // namespace QLIF
