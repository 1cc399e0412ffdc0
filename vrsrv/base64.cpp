/*
 * Converts bytes to Base64 text and back. Both decoders run scan twice: the first pass has no
 * output, checks the whole text and gives the exact length, and the second writes into storage
 * known to be large enough. An invalid text is therefore refused before any byte is written.
 */
#include "vrsrv/base64.h"

#include "vrsrv/alloc.h"

#include <cstring>

namespace vrsrv {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the character's position in kAlphabet, or -1 for a character outside it.
int sextet(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// One pass over the text: validates it and, with an output, decodes.
// Returns the decoded length, or -1 for an invalid text.
long long scan(const char *text, size_t textLength, uint8_t *out)
{
    // data counts alphabet characters, while bits holds the nbits low bits not yet written out.
    size_t data = 0, pads = 0;
    uint32_t bits = 0;
    int nbits = 0;
    size_t produced = 0;
    for (size_t i = 0; i < textLength; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n')
            continue;
        if (c == '\r') {
            // A carriage return counts only as the first half of CR LF; the line feed is then
            // skipped on the next turn.
            if (i + 1 < textLength && text[i + 1] == '\n')
                continue;
            return -1;
        }
        if (c == ' ') {
            // Looks past the whole run of spaces for a line break. On success i moves to the last
            // space, so the loop's increment lands on the break; spaces at the end of the text are
            // refused.
            size_t j = i;
            while (j < textLength && text[j] == ' ')
                ++j;
            if (j < textLength && (text[j] == '\n' || (text[j] == '\r' && j + 1 < textLength &&
                                                       text[j + 1] == '\n'))) {
                i = j - 1;
                continue;
            }
            return -1;
        }
        if (c == '=') {
            if (++pads > 2)
                return -1;
            continue;
        }
        const int v = sextet(c);
        // Once a "=" was seen, a further alphabet character is an error, so padding can stand only
        // at the end.
        if (v < 0 || pads)
            return -1;
        ++data;
        bits = (bits << 6) | uint32_t(v);
        nbits += 6;
        // For "TW" the values 19 and 22 make 12 bits, 1238; shifting right by 4 writes 77, the
        // letter M, and the low 4 bits, 6, wait for the next character.
        if (nbits >= 8) {
            nbits -= 8;
            if (out)
                out[produced] = uint8_t(bits >> nbits);
            ++produced;
            bits &= (1u << nbits) - 1;
        }
    }
    // A lone final character carries fewer than eight bits.
    if (data % 4 == 1)
        return -1;
    return (long long)produced;
}
} // namespace

char *Base64Encode(const void *bytes, size_t length, const char *prefix)
{
    // No bytes give null even when there is a prefix.
    if (!bytes || !length)
        return nullptr;
    const size_t prefixLength = prefix ? std::strlen(prefix) : 0;
    // Keeps the size sum below from wrapping round, which would allocate too little.
    if (length > (SIZE_MAX - prefixLength - 1) / 4 * 3 - 3)
        ThrowOutOfMemory();
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    const size_t encoded = (length + 2) / 3 * 4;
    char *text = static_cast<char *>(Malloc(prefixLength + encoded + 1));
    if (prefixLength)
        std::memcpy(text, prefix, prefixLength);
    const uint8_t *in = static_cast<const uint8_t *>(bytes);
    char *o = text + prefixLength;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    if (length - i == 1) {
        // One byte left over: "M" becomes "TQ==".
        const uint32_t v = uint32_t(in[i]) << 16;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (length - i == 2) {
        // Two bytes left over: "Ma" becomes "TWE=".
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = '=';
    }
    *o = 0;
    return text;
}

int Base64DecodeTo(void *buffer, size_t bufferSize, size_t *outLength, const char *text,
                   size_t textLength)
{
    size_t dummy;
    size_t &outLen = outLength ? *outLength : dummy;
    outLen = 0;
    // An empty text is a success of length 0, but a null text with a nonzero length is an error.
    if (!text || !textLength)
        return textLength && !text ? -1 : 0;
    const long long needed = scan(text, textLength, nullptr);
    if (needed < 0)
        return -1;
    // Set before the buffer is checked, so a caller can pass a null buffer to learn the size,
    // although that call returns -1.
    outLen = size_t(needed);
    if (needed == 0)
        return 0;
    if (!buffer || bufferSize < size_t(needed))
        return -1;
    scan(text, textLength, static_cast<uint8_t *>(buffer));
    return 0;
}

uint8_t *Base64Decode(const char *text, size_t textLength, size_t *outLength)
{
    if (outLength)
        *outLength = 0;
    if (!text || !textLength)
        return nullptr;
    const long long needed = scan(text, textLength, nullptr);
    if (needed <= 0)
        return nullptr;
    // The extra byte takes the final zero and is not counted in outLength.
    uint8_t *out = static_cast<uint8_t *>(Malloc(size_t(needed) + 1));
    scan(text, textLength, out);
    out[needed] = 0;
    if (outLength)
        *outLength = size_t(needed);
    return out;
}

} // namespace vrsrv
