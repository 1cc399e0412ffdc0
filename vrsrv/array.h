#pragma once

#include <cstddef>
#include <cstdint>

namespace vrsrv {

// The library's growable byte array. Capacity 0 means the bytes are not
// owned (borrowed or none); growing copies them into owned storage.
class Array
{
public:
    Array() { init(); }
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;
    ~Array() { free(); }

    void init();
    void free();
    // Room for at least n bytes; 16, 32, 48 or 64 for small sizes, else n
    // rounded up to a power of two unless exact.
    void reserve(uint64_t n, bool exact);
    void resize(uint64_t n, bool exact);
    // Points at bytes the array does not own.
    void borrow(const void *bytes, uint64_t count);
    void swap(Array &other) noexcept;

    uint8_t *data() { return mp_data; }
    const uint8_t *data() const { return mp_data; }
    uint64_t count() const { return m_count; }
    uint64_t capacity() const { return m_capacity; }

private:
    uint8_t *mp_data;
    uint64_t m_count;
    uint64_t m_capacity;
};

} // namespace vrsrv
