/*
 * Turns a text into a masked Base64 form and back. ObscureText appends a check word and four
 * random bytes, masks the text and check word with those bytes and encodes the whole. RevealText
 * undoes this in reverse and returns the text only if the check word fits. Work buffers are zeroed
 * before they are freed.
 */
#include "vrsrv/obscure.h"

#include "vrsrv/alloc.h"
#include "vrsrv/base64.h"
#include "vrsrv/textutil.h"

#include <cstdint>
#include <cstring>

namespace vrsrv {

namespace {
const uint32_t kCheckStart = 0x6A09E667u;
const uint32_t kCheckMultiplier = 0x01000193u;

uint32_t checkWord(const uint8_t *bytes, size_t n)
{
    uint32_t v = kCheckStart;
    for (size_t i = 0; i < n; ++i)
        v = v * kCheckMultiplier + bytes[i];
    return v;
}

// Bytes [0, end) from the last down, XORed with r0, r1, r2, r3, r0, ...
void mask(uint8_t *bytes, size_t end, const uint8_t r[4])
{
    // The last byte before end meets r[0]. For a two-byte text end is 6: bytes 5 to 2, the check
    // word, meet r[0] to r[3], and text bytes 1 and 0 meet r[0] and r[1].
    size_t k = 0;
    for (size_t i = end; i-- > 0; k = (k + 1) & 3)
        bytes[i] ^= r[k];
}
} // namespace

char *ObscureText(const char *text)
{
    if (!text || !*text)
        return nullptr;
    const size_t L = std::strlen(text);
    if (L > SIZE_MAX / 2)
        ThrowOutOfMemory();
    uint8_t *work = static_cast<uint8_t *>(Malloc(L + 8));
    std::memcpy(work, text, L);
    const uint32_t check = checkWord(work, L);
    for (int i = 0; i < 4; ++i)
        work[L + i] = uint8_t(check >> (8 * i));
    uint8_t r[4];
    for (int i = 0; i < 4; ++i)
        r[i] = work[L + 4 + i] = RandomNonZeroByte();
    mask(work, L + 4, r);
    char *encoded = nullptr;
    try {
        encoded = Base64Encode(work, L + 8, nullptr);
    } catch (...) {
        ZeroBytes(work, L + 8);
        Free(work);
        throw;
    }
    ZeroBytes(work, L + 8);
    Free(work);
    return encoded;
}

char *RevealText(const char *obscured)
{
    if (!obscured)
        return nullptr;
    size_t n = 0;
    uint8_t *bytes = Base64Decode(obscured, std::strlen(obscured), &n);
    if (!bytes)
        return nullptr;
    if (n < 8) {
        ZeroBytes(bytes, n);
        Free(bytes);
        return nullptr;
    }
    const uint8_t r[4] = {bytes[n - 4], bytes[n - 3], bytes[n - 2], bytes[n - 1]};
    mask(bytes, n - 4, r);
    uint32_t stored = 0;
    for (int i = 0; i < 4; ++i)
        stored |= uint32_t(bytes[n - 8 + i]) << (8 * i);
    // Clears the check word and random bytes, which also puts the terminating zero right after the
    // text.
    std::memset(bytes + n - 8, 0, 8);
    // A zero byte inside would cut the text short of what was checked.
    if (stored != checkWord(bytes, n - 8) || std::memchr(bytes, 0, n - 8)) {
        ZeroBytes(bytes, n);
        Free(bytes);
        return nullptr;
    }
    return reinterpret_cast<char *>(bytes);
}

} // namespace vrsrv
