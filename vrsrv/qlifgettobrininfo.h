#pragma once

// The management command (0x0124) the local Redfish transport sends to
// probe its channel; its reply is not looked at.

#include "vrsrv/qlifcommand.h"

#include <cstdint>

namespace QLIF {
namespace CMD {

class GetTobrinInfo : public COMMAND
{
public:
    static constexpr uint16_t kCommand = 0x0124;
    static constexpr uint16_t kRequestLength = 8;
    static constexpr uint32_t kResponseLength = 24;

    explicit GetTobrinInfo(BLIF::Channel *holder);

private:
    uint8_t m_request[kRequestLength];
    uint8_t m_response[kResponseLength];
};

} // namespace CMD
} // namespace QLIF
