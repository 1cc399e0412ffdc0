#pragma once

#include "vrsrv/array.h"
#include "vrsrv/string.h"

namespace vrsrv {

// An ordered list of HTTP headers; names compare without regard to case
// and may repeat.
class HeaderList
{
public:
    struct Entry {
        String name;
        String value;
    };

    HeaderList() = default;
    HeaderList(const HeaderList &other);
    HeaderList &operator=(const HeaderList &other);
    ~HeaderList();

    // Appends owned copies, each without its leading white space.
    void add(const char *name, const char *value);
    // Appends, keeps or replaces by the header rules (repeatable names
    // such as Set-Cookie gain a further entry).
    void set(const char *name, const char *value, bool replace);
    // The value of the first entry of that name, else empty.
    String get(const char *name) const;
    void setAll(const HeaderList &other);
    // "name: value\r\n" per entry, in order.
    String toText() const;
    void clear();

    uint32_t count() const { return uint32_t(m_entries.count() / sizeof(Entry)); }
    const Entry &at(uint32_t i) const { return entries()[i]; }

private:
    Entry *entries() { return reinterpret_cast<Entry *>(m_entries.data()); }
    const Entry *entries() const { return reinterpret_cast<const Entry *>(m_entries.data()); }
    Entry *find(const char *name);
    Entry &appendEntry();

    Array m_entries;
};

} // namespace vrsrv
