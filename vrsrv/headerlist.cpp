/*
 * Keeps header entries as objects placed by hand in a raw byte array, so their construction, move
 * and destruction are written out here. New entries go through appendEntry, which also grows the
 * storage. The set method searches without regard to case and then appends, keeps or replaces;
 * setAll merges whole lists through it, and toText writes the result for the wire.
 */
#include "vrsrv/headerlist.h"

#include <cctype>
#include <cstring>
#include <new>
#include <strings.h>

namespace vrsrv {

namespace {
// Null becomes the empty string, which is why add and set accept null names and values.
const char *skipBlanks(const char *text)
{
    if (!text)
        return "";
    while (*text == ' ' || *text == '\t')
        ++text;
    return text;
}

// For these names a replacing set adds an entry and leaves the earlier ones; for other names it
// overwrites the first entry's value.
bool repeatable(const char *name)
{
    static const char *const kNames[] = {"Cookie", "Set-Cookie", "Connection", "Server-Timing",
                                         "Via"};
    for (const char *n : kNames)
        if (strcasecmp(n, name) == 0)
            return true;
    return false;
}
} // namespace

HeaderList::HeaderList(const HeaderList &other)
{
    for (uint32_t i = 0; i < other.count(); ++i) {
        Entry &e = appendEntry();
        e.name = other.at(i).name;
        e.value = other.at(i).value;
    }
}

HeaderList &HeaderList::operator=(const HeaderList &other)
{
    if (this != &other) {
        // Copy first, then swap: a throw while copying leaves this list as it was, and the old
        // entries are destroyed with the copy.
        HeaderList copy(other);
        m_entries.swap(copy.m_entries);
    }
    return *this;
}

HeaderList::~HeaderList()
{
    clear();
}

void HeaderList::clear()
{
    const uint32_t n = count();
    // The array knows only bytes, so the entries' destructors must run before it is freed.
    for (uint32_t i = 0; i < n; ++i)
        entries()[i].~Entry();
    m_entries.free();
}

HeaderList::Entry &HeaderList::appendEntry()
{
    const uint32_t n = count();
    const uint64_t needed = uint64_t(n + 1) * sizeof(Entry);
    if (needed > m_entries.capacity()) {
        // Entries move one by one into the new storage.
        Array fresh;
        fresh.reserve(needed, false);
        Entry *to = reinterpret_cast<Entry *>(fresh.data());
        for (uint32_t i = 0; i < n; ++i) {
            new (&to[i]) Entry();
            to[i].name.moveFrom(entries()[i].name);
            to[i].value.moveFrom(entries()[i].value);
            entries()[i].~Entry();
        }
        // The count is set before the swap, so the list takes over n live entries. The old storage
        // leaves with fresh, its entries already destroyed.
        fresh.resize(uint64_t(n) * sizeof(Entry), false);
        m_entries.swap(fresh);
    }
    m_entries.resize(needed, false);
    return *new (&entries()[n]) Entry();
}

void HeaderList::add(const char *name, const char *value)
{
    Entry &e = appendEntry();
    e.name.assignCString(skipBlanks(name));
    e.value.assignCString(skipBlanks(value));
}

HeaderList::Entry *HeaderList::find(const char *name)
{
    const uint32_t n = count();
    for (uint32_t i = 0; i < n; ++i)
        if (entries()[i].name.compareNoCase(name ? name : "") == 0)
            return &entries()[i];
    return nullptr;
}

void HeaderList::set(const char *name, const char *value, bool replace)
{
    // Names are stored without leading blanks, so they are looked up so.
    const char *n = skipBlanks(name);
    const char *v = skipBlanks(value);
    Entry *e = find(n);
    if (!e) {
        add(n, v);
        return;
    }
    if (!replace)
        return;
    if (repeatable(n))
        add(n, v);
    else
        e->value.assignCString(v);
}

String HeaderList::get(const char *name) const
{
    String result;
    Entry *e = const_cast<HeaderList *>(this)->find(name);
    if (e)
        result = e->value;
    return result;
}

void HeaderList::setAll(const HeaderList &other)
{
    if (&other == this)
        return;
    // Replacing, so where both lists hold a name the value from other wins.
    for (uint32_t i = 0; i < other.count(); ++i)
        set(other.at(i).name.c_str(), other.at(i).value.c_str(), true);
}

String HeaderList::toText() const
{
    // Each entry needs 4 more bytes for ": " and the line break: "Host" with "a" makes 4 + 1 + 4 =
    // 9. A list too long for a String gives an empty text.
    uint64_t total = 0;
    for (uint32_t i = 0; i < count(); ++i)
        total += uint64_t(at(i).name.length()) + at(i).value.length() + 4;
    String text;
    if (total >= String::npos)
        return text;
    text.reserve(uint32_t(total), true);
    for (uint32_t i = 0; i < count(); ++i) {
        text.append(at(i).name);
        text.append(": ", 2);
        text.append(at(i).value);
        text.append("\r\n", 2);
    }
    return text;
}

} // namespace vrsrv
