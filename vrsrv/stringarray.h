#pragma once

#include "vrsrv/array.h"
#include "vrsrv/string.h"

namespace vrsrv {

// An ordered list of owned strings, kept in a vrsrv::Array.
class StringArray
{
public:
    StringArray() = default;
    StringArray(const StringArray &) = delete;
    StringArray &operator=(const StringArray &) = delete;
    ~StringArray();

    // Appends an owned copy of length bytes (zero bytes included).
    void append(const char *text, uint32_t length);
    // Releases every string and the storage.
    void clear();

    uint32_t count() const { return uint32_t(m_entries.count() / sizeof(String)); }
    const String &at(uint32_t i) const { return entries()[i]; }

private:
    String *entries() { return reinterpret_cast<String *>(m_entries.data()); }
    const String *entries() const { return reinterpret_cast<const String *>(m_entries.data()); }

    Array m_entries;
};

} // namespace vrsrv
