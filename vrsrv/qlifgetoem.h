#pragma once

// The OEM command (0x0129), used to download a file of the BMC's component
// repository in chunks of 2048 bytes.

#include "vrsrv/qlifcommand.h"

#include <cstdint>

namespace QLIF {
namespace CMD {

class GetOEM : public COMMAND
{
public:
    static constexpr uint16_t kCommand = 0x0129;
    static constexpr uint16_t kRequestLength = 152;
    static constexpr uint32_t kResponseLength = 2088;
    static constexpr uint32_t kMaxChunk = 2048;
    // The longest repository file name (the field holds a zero after it).
    static constexpr uint32_t kMaxFileName = 127;

    explicit GetOEM(BLIF::Channel *holder);

    // Asks for the chunk of fileName (null: the empty name) at offset.
    [[nodiscard]] bool RepositoryChunk(const char *fileName, uint32_t offset);

    // The chunk of the last reply: its length as the BMC reported it, and
    // its bytes (at most kMaxChunk of them are there).
    uint32_t ChunkLength() const;
    const uint8_t *ChunkData() const;

private:
    uint8_t m_request[kRequestLength];
    uint8_t m_response[kResponseLength];
};

} // namespace CMD
} // namespace QLIF
