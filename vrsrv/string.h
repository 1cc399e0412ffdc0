#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Marks constants that must be built before any code runs.
#if defined(__clang__)
#define VRSRV_CONSTINIT [[clang::require_constant_initialization]]
#else
#define VRSRV_CONSTINIT
#endif

namespace vrsrv {

// The library's text and byte string. A borrowed string (capacity 0)
// points at the caller's text and owns nothing; the first change makes
// an owned copy. Owned storage always ends in a zero byte after the
// content. Lack of memory throws std::bad_alloc.
class String
{
public:
    static constexpr uint32_t npos = 0x7fffffff;
    struct BorrowTag {
    };
    static constexpr BorrowTag kBorrow{};

    constexpr String() : m_length(0), m_capacity(0), mp_data(s_emptyText) {}
    // Borrows the text (null gives the empty string).
    String(const char *text);
    // Borrows a literal of known length; usable for constants built
    // before main.
    constexpr String(BorrowTag, const char *text, uint32_t length)
        : m_length(length), m_capacity(0), mp_data(const_cast<char *>(text))
    {
    }
    String(const String &other);
    String(String &&other) noexcept;
    String &operator=(const String &other);
    String &operator=(String &&other) noexcept;
    ~String();

    uint32_t length() const { return m_length; }
    uint32_t capacity() const { return m_capacity; }
    [[nodiscard]] bool isEmpty() const { return m_length == 0; }
    [[nodiscard]] bool isOwned() const { return m_capacity != 0; }
    const char *data() const { return mp_data; }
    char *data() { return mp_data; }
    // Zero-terminated for owned storage; a borrowed text is the caller's.
    const char *c_str() const { return mp_data; }
    char operator[](uint32_t i) const { return mp_data[i]; }

    void assignCString(const char *text);
    // A null text, zero length or a first byte of zero empties the string.
    void assign(const char *text, uint32_t length);
    void copyFrom(const void *bytes, uint32_t length);
    void assignText(const char *text);
    void makeOwned();
    void reserve(uint32_t length, bool exact);
    void resize(uint32_t length);
    void clear();

    void append(const void *bytes, uint32_t length);
    void append(const char *text);
    void append(const String &other);
    void append(char c);

    void format(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void appendFormat(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    void appendFormatV(const char *fmt, va_list args);

    void swap(String &other) noexcept;
    void moveFrom(String &other) noexcept;

    void trimRight();
    void trim();

    int compareNoCase(const char *text) const;
    int compareNoCase(const String &other) const;
    [[nodiscard]] bool equals(const char *text) const;
    [[nodiscard]] bool equals(const String &other) const;
    uint32_t findFirstOf(const char *set, uint32_t from) const;

    // The shared empty text every empty string points at.
    static constexpr char *emptyText() { return s_emptyText; }

private:
    static char s_emptyText[1];

    void release();
    // Owned storage of at least length + 1 bytes holding the current content.
    void grow(uint32_t length, bool exact);

    uint32_t m_length;
    uint32_t m_capacity;
    char *mp_data;
};

} // namespace vrsrv
