/*
 * A byte string with a stored length that either borrows its text or owns a heap buffer, with
 * m_capacity 0 marking the borrowed state. Constructing from a C string borrows, so that text must
 * outlive the String or the next makeOwned(); copying makes a buffer of its own. Writing methods
 * first get owned storage through grow() or makeOwned() and put a zero after the content. Content
 * may itself hold zero bytes, which is why lengths are passed along.
 */
#include "vrsrv/string.h"

#include "vrsrv/alloc.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vrsrv {

char String::s_emptyText[1] = {0};

namespace {

// Buffer size for content of `length` bytes plus its terminating zero.
uint64_t bufferSize(uint32_t length, bool exact)
{
    const uint64_t needed = uint64_t(length) + 1;
    // Up to 64 bytes the size is a multiple of 16, exact or not. Length 20 needs 21 and gets 32;
    // length 100 needs 101 and gets 101 if exact, otherwise 128.
    for (uint64_t small = 16; small <= 64; small += 16)
        if (needed <= small)
            return small;
    if (exact)
        return needed;
    // Doubling can reach 2^32, which needs 64 bits; the capacity, size - 1, still fits in 32.
    uint64_t size = 128;
    while (size < needed)
        size <<= 1;
    return size;
}

int compareBytesNoCase(const char *a, uint32_t alen, const char *b, uint32_t blen)
{
    const uint32_t n = alen < blen ? alen : blen;
    for (uint32_t i = 0; i < n; ++i) {
        // tolower() is undefined for negative values other than EOF, hence the unsigned char. When
        // the common part is equal the shorter text sorts first: "ab" before "ABC".
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca - cb;
    }
    return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

uint32_t checkedLength(size_t n)
{
    if (n >= String::npos)
        ThrowOutOfMemory();
    return uint32_t(n);
}
} // namespace

String::String(const char *text) : m_length(0), m_capacity(0), mp_data(emptyText())
{
    if (text && *text) {
        m_length = checkedLength(std::strlen(text));
        // Only the pointer is kept. The cast is harmless as long as m_capacity stays 0, which
        // makes the writing methods copy first.
        mp_data = const_cast<char *>(text);
    }
}

String::String(const String &other) : String()
{
    copyFrom(other.mp_data, other.m_length);
}

String::String(String &&other) noexcept : String()
{
    moveFrom(other);
}

String &String::operator=(const String &other)
{
    if (this != &other)
        copyFrom(other.mp_data, other.m_length);
    return *this;
}

String &String::operator=(String &&other) noexcept
{
    if (this != &other)
        moveFrom(other);
    return *this;
}

String::~String()
{
    release();
}

void String::release()
{
    if (m_capacity)
        Free(mp_data);
    m_length = 0;
    m_capacity = 0;
    mp_data = emptyText();
}

void String::clear()
{
    // Owned storage is kept for reuse, unlike in release(). Borrowed text cannot be cut by writing
    // a zero into it, so it is dropped.
    if (m_capacity) {
        m_length = 0;
        mp_data[0] = 0;
    } else {
        release();
    }
}

void String::grow(uint32_t length, bool exact)
{
    // Owned storage is left alone when it is large enough, so this never shrinks it. m_capacity
    // leaves out the terminating zero: a 32-byte buffer has capacity 31.
    if (m_capacity && length <= m_capacity)
        return;
    if (length >= npos)
        ThrowOutOfMemory();
    const uint64_t size = bufferSize(length, exact);
    if (m_capacity) {
        // Owned storage grows where it lies when the allocator can (a large
        // block is remapped): a long body read in blocks is never copied
        // beside itself.
        mp_data = static_cast<char *>(Realloc(mp_data, size_t(size)));
        m_capacity = uint32_t(size - 1);
        return;
    }
    char *fresh = static_cast<char *>(Malloc(size_t(size)));
    // A borrowed text longer than the new room (a shrinking resize) keeps
    // only what fits.
    const uint32_t keep = m_length < length ? m_length : length;
    if (keep)
        std::memcpy(fresh, mp_data, keep);
    fresh[keep] = 0;
    mp_data = fresh;
    m_length = keep;
    m_capacity = uint32_t(size - 1);
}

void String::makeOwned()
{
    if (!m_capacity)
        grow(m_length, true);
}

void String::reserve(uint32_t length, bool exact)
{
    // Never asks for less than the present length, since grow() would cut a borrowed text to the
    // smaller size.
    grow(length < m_length ? m_length : length, exact);
}

void String::resize(uint32_t length)
{
    grow(length, false);
    // Bytes gained by growing read as zero; shrinking only moves the end and keeps the buffer.
    if (length > m_length)
        std::memset(mp_data + m_length, 0, length - m_length);
    m_length = length;
    mp_data[m_length] = 0;
}

void String::copyFrom(const void *bytes, uint32_t length)
{
    if (!bytes || !length) {
        release();
        return;
    }
    if (m_capacity && bytes >= mp_data && bytes <= mp_data + m_capacity) {
        // Copying from our own storage.
        String copy;
        // The bytes are copied out before this buffer changes, because release() would free the
        // source and memcpy() must not overlap.
        copy.copyFrom(bytes, length);
        swap(copy);
        return;
    }
    if (!m_capacity || length > m_capacity) {
        // Released first, so grow() does not carry over old content that is about to be replaced.
        release();
        grow(length, true);
    }
    std::memcpy(mp_data, bytes, length);
    m_length = length;
    mp_data[m_length] = 0;
}

void String::assignCString(const char *text)
{
    copyFrom(text, text ? checkedLength(std::strlen(text)) : 0);
}

void String::assignText(const char *text)
{
    assignCString(text);
}

void String::assign(const char *text, uint32_t length)
{
    // A text that starts with a zero byte counts as empty here, whatever the length; copyFrom()
    // would keep it.
    if (!text || !length || !text[0]) {
        release();
        return;
    }
    copyFrom(text, length);
}

void String::append(const void *bytes, uint32_t length)
{
    if (!bytes || !length)
        return;
    // Added in 64 bits, as a 32-bit sum could wrap and pass the test.
    if (uint64_t(m_length) + length >= npos)
        ThrowOutOfMemory();
    const char *src = static_cast<const char *>(bytes);
    // The source may lie in our own storage, which growing frees.
    if (src >= mp_data && src < mp_data + m_length + 1) {
        String copy;
        copy.copyFrom(bytes, length);
        append(copy.mp_data, copy.m_length);
        return;
    }
    grow(m_length + length, false);
    std::memcpy(mp_data + m_length, src, length);
    m_length += length;
    mp_data[m_length] = 0;
}

void String::append(const char *text)
{
    if (text)
        append(text, checkedLength(std::strlen(text)));
}

void String::append(const String &other)
{
    append(other.mp_data, other.m_length);
}

void String::append(char c)
{
    grow(m_length + 1, false);
    mp_data[m_length++] = c;
    mp_data[m_length] = 0;
}

void String::appendFormatV(const char *fmt, va_list args)
{
    makeOwned();
    // An argument may point into our own storage: format into a separate
    // buffer, so that neither writing nor growing touches what it reads.
    va_list again;
    // The first vsnprintf() uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    char small[256];
    const int n = std::vsnprintf(small, sizeof small, fmt, args);
    // n leaves out the terminator, so 255 characters still fit the small buffer and 256 take the
    // large one. An empty result or a formatting error appends nothing.
    if (n > 0 && size_t(n) < sizeof small) {
        append(small, uint32_t(n));
    } else if (n > 0) {
        const uint32_t length = checkedLength(size_t(n));
        char *large = static_cast<char *>(Malloc(size_t(length) + 1));
        std::vsnprintf(large, size_t(length) + 1, fmt, again);
        try {
            append(large, length);
        } catch (...) {
            Free(large);
            va_end(again);
            throw;
        }
        Free(large);
    }
    va_end(again);
}

void String::format(const char *fmt, ...)
{
    // Built apart first: an argument may be this string's own text.
    String fresh;
    va_list args;
    va_start(args, fmt);
    fresh.appendFormatV(fmt, args);
    va_end(args);
    // An empty result keeps this string's buffer. Otherwise the two swap, and fresh frees the old
    // storage on return.
    if (fresh.m_length == 0)
        clear();
    else
        swap(fresh);
}

void String::appendFormat(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    appendFormatV(fmt, args);
    va_end(args);
}

void String::swap(String &other) noexcept
{
    std::swap(m_length, other.m_length);
    std::swap(m_capacity, other.m_capacity);
    std::swap(mp_data, other.mp_data);
}

void String::moveFrom(String &other) noexcept
{
    if (this == &other)
        return;
    // Emptied before the swap, so other ends up empty. A borrowed text stays borrowed by its new
    // holder.
    release();
    swap(other);
}

void String::trimRight()
{
    uint32_t n = m_length;
    while (n && (mp_data[n - 1] == 0 || std::isspace(static_cast<unsigned char>(mp_data[n - 1]))))
        --n;
    // With nothing to cut, a borrowed text is not copied. Zero bytes count as trailing space here,
    // while trim() does not skip them at the front.
    if (n == m_length)
        return;
    makeOwned();
    m_length = n;
    mp_data[n] = 0;
}

void String::trim()
{
    uint32_t skip = 0;
    while (skip < m_length && std::isspace(static_cast<unsigned char>(mp_data[skip])))
        ++skip;
    if (skip) {
        makeOwned();
        // The ranges overlap, which memcpy() does not allow. For "  ab" skip is 2, and 2 bytes
        // move to the front.
        std::memmove(mp_data, mp_data + skip, m_length - skip);
        m_length -= skip;
        mp_data[m_length] = 0;
    }
    trimRight();
}

int String::compareNoCase(const char *text) const
{
    const char *t = text ? text : "";
    return compareBytesNoCase(mp_data, m_length, t, checkedLength(std::strlen(t)));
}

int String::compareNoCase(const String &other) const
{
    return compareBytesNoCase(mp_data, m_length, other.mp_data, other.m_length);
}

bool String::equals(const char *text) const
{
    const char *t = text ? text : "";
    const size_t n = std::strlen(t);
    // The lengths are compared first, so memcmp() stays inside both texts. A null text equals the
    // empty string.
    return n == m_length && std::memcmp(mp_data, t, n) == 0;
}

bool String::equals(const String &other) const
{
    return m_length == other.m_length && std::memcmp(mp_data, other.mp_data, m_length) == 0;
}

uint32_t String::findFirstOf(const char *set, uint32_t from) const
{
    if (!set)
        return npos;
    const size_t setLength = std::strlen(set);
    // A start at or past the end finds nothing. setLength leaves out the set's own terminator, so
    // a zero byte in the content is not a match.
    for (uint32_t i = from; i < m_length; ++i)
        if (std::memchr(set, mp_data[i], setLength))
            return i;
    return npos;
}

} // namespace vrsrv
