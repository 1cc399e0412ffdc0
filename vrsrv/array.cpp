/*
 * Keeps a run of bytes that is either owned or borrowed, with m_capacity as the ownership mark.
 * New storage is obtained only in reserve, which resize calls when needed, and free releases owned
 * storage alone.
 */
#include "vrsrv/array.h"

#include "vrsrv/alloc.h"

#include <cstring>
#include <utility>

namespace vrsrv {

void Array::init()
{
    mp_data = nullptr;
    m_count = 0;
    m_capacity = 0;
}

void Array::free()
{
    if (m_capacity)
        Free(mp_data);
    init();
}

void Array::reserve(uint64_t n, bool exact)
{
    // With capacity 0 the call goes on even for a small n, because borrowed bytes must be copied
    // before they may be changed.
    if (m_capacity && n <= m_capacity)
        return;
    uint64_t size;
    // The limits are strict: 15 gives 16, but 16 gives 32. Without exact, 64 gives 64 and 65 gives
    // 128.
    if (n < 16)
        size = 16;
    else if (n < 32)
        size = 32;
    else if (n < 48)
        size = 48;
    else if (n < 64)
        size = 64;
    else if (exact)
        size = n;
    else {
        // Without this bound a huge n would shift size to 0 and the loop would not end.
        if (n > (uint64_t(1) << 62))
            ThrowOutOfMemory();
        size = 64;
        while (size < n)
            size <<= 1;
    }
    if (size > SIZE_MAX)
        ThrowOutOfMemory();
    uint8_t *fresh;
    if (m_capacity) {
        // If Realloc throws, the members still describe the old block.
        fresh = static_cast<uint8_t *>(Realloc(mp_data, size_t(size)));
    } else {
        fresh = static_cast<uint8_t *>(Malloc(size_t(size)));
        // Borrowed content longer than the new storage keeps what fits.
        if (m_count > size)
            m_count = size;
        if (m_count)
            std::memcpy(fresh, mp_data, size_t(m_count));
    }
    mp_data = fresh;
    m_capacity = size;
}

void Array::resize(uint64_t n, bool exact)
{
    if (!m_capacity || n > m_capacity)
        reserve(n, exact);
    // Bytes added by growing are not set to any value.
    m_count = n;
}

void Array::borrow(const void *bytes, uint64_t count)
{
    // Owned storage is released first, so bytes must not point into this array.
    free();
    mp_data = static_cast<uint8_t *>(const_cast<void *>(bytes));
    m_count = bytes ? count : 0;
}

void Array::swap(Array &other) noexcept
{
    std::swap(mp_data, other.mp_data);
    std::swap(m_count, other.m_count);
    std::swap(m_capacity, other.m_capacity);
}

} // namespace vrsrv
