/*
 * Turns packet bytes into lower-case hex text and back, two digits a byte with the high half
 * first; reading takes either case.
 */
#include "bytes.h"

namespace bmc {

std::string toHex(const uint8_t *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

namespace {
int nibble(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
} // namespace

bool fromHex(const std::string &text, Bytes &out)
{
    if (text.size() % 2 != 0)
        return false;
    Bytes bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(uint8_t(hi << 4 | lo));
    }
    // Swapped in only once the whole text has parsed, so a bad text leaves out as it was. "4F"
    // gives 4 << 4 | 15 = 79; an empty text gives no bytes.
    out.swap(bytes);
    return true;
}

} // namespace bmc
