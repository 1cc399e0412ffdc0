/*
 * Small helpers for text, memory wiping, one-time initialisation and random bytes, which share no
 * state of their own.
 */
#include "vrsrv/textutil.h"

#include "vrsrv/alloc.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace vrsrv {

void ToUpper(char *text)
{
    // The cast matters because toupper is undefined for negative char values.
    for (; text && *text; ++text)
        *text = char(std::toupper(static_cast<unsigned char>(*text)));
}

void ToLower(char *text)
{
    for (; text && *text; ++text)
        *text = char(std::tolower(static_cast<unsigned char>(*text)));
}

void ZeroBytes(void *buffer, size_t length)
{
    if (!buffer || !length)
        return;
    // volatile: the compiler must not drop a wipe of memory about to die.
    volatile unsigned char *p = static_cast<volatile unsigned char *>(buffer);
    while (length--)
        *p++ = 0;
}

void RotateBytes(char *first, char *middle, char *last)
{
    // Null or misordered pointers leave the text unchanged.
    if (first && middle && last && first <= middle && middle <= last)
        std::rotate(first, middle, last);
}

void RunOnce(OnceFlag &flag, void (*function)())
{
    // If the function throws, the flag stays unset and the next call tries again.
    std::call_once(flag, function);
}

uint8_t RandomNonZeroByte()
{
    uint8_t b;
    do {
        // Only the low eight bits count, so 0x1200 gives 0 and is drawn again.
        b = uint8_t(std::rand());
    } while (b == 0);
    return b;
}

char *DuplicateText(const char *text)
{
    if (!text)
        return nullptr;
    const size_t n = std::strlen(text);
    char *copy = static_cast<char *>(Malloc(n + 1));
    std::memcpy(copy, text, n + 1);
    return copy;
}

void WipeAndFree(char *text)
{
    if (!text)
        return;
    // Stops at the first zero byte, so anything stored behind it is not overwritten.
    for (volatile char *p = text; *p; ++p)
        *p = char(0xFF);
    Free(text);
}

} // namespace vrsrv
