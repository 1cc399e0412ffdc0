#pragma once

// Little-endian field access and hex text for packets.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bmc {

using Bytes = std::vector<uint8_t>;

inline uint16_t getU16(const uint8_t *p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

inline uint32_t getU32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void putU16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

inline void putU32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

std::string toHex(const uint8_t *data, size_t size);
// False for odd length or a character that is not a hex digit.
bool fromHex(const std::string &text, Bytes &out);

} // namespace bmc
