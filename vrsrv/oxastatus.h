#pragma once

// The BMC status: firmware version and date, generation and security
// state. A null holder makes an operation open (and close) a channel of
// its own.

#include "vrsrv/string.h"

#include <cstdint>

namespace BLIF {
class Channel;
}

namespace Oxa {

// True on success; each out may be null. The first success also keeps
// the generation for GetGeneration.
[[nodiscard]] bool GetFirmwareVersion(BLIF::Channel *holder, uint32_t *major, uint32_t *minor,
                                      uint32_t *generation, uint32_t *dateWord);
// The kept generation, else asks the BMC; 0 when it cannot be read.
uint32_t GetGeneration(BLIF::Channel *holder);
// 3 for generations up to 4, else the BMC's security state; 0 on failure.
uint32_t GetSecurityState(BLIF::Channel *holder);
// "Oxa <generation> version <major>.<minor>[ (MM/DD/YYYY)]", empty on failure.
vrsrv::String GetFirmwareVersionString(BLIF::Channel *holder);

} // namespace Oxa
