/*
 * Keeps String objects in the raw bytes of an Array, so their construction, moving and destruction
 * are done by hand here.
 */
#include "vrsrv/stringarray.h"

#include <new>

namespace vrsrv {

StringArray::~StringArray()
{
    clear();
}

void StringArray::clear()
{
    // The Array holds plain bytes, so each String must be destroyed before the storage goes.
    const uint32_t n = count();
    for (uint32_t i = 0; i < n; ++i)
        entries()[i].~String();
    m_entries.free();
}

void StringArray::append(const char *text, uint32_t length)
{
    const uint32_t n = count();
    const uint64_t needed = uint64_t(n + 1) * sizeof(String);
    if (needed > m_entries.capacity()) {
        // Strings move one by one into the new storage.
        Array fresh;
        fresh.reserve(needed, false);
        String *to = reinterpret_cast<String *>(fresh.data());
        for (uint32_t i = 0; i < n; ++i) {
            new (&to[i]) String();
            to[i].moveFrom(entries()[i]);
            entries()[i].~String();
        }
        fresh.resize(uint64_t(n) * sizeof(String), false);
        m_entries.swap(fresh);
    }
    m_entries.resize(needed, false);
    // The entry must be a valid empty String before copyFrom works on it.
    String *entry = new (&entries()[n]) String();
    entry->copyFrom(text, length);
}

} // namespace vrsrv
