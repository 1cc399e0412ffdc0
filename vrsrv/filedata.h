#pragma once

#include "vrsrv/array.h"

namespace vrsrv {

// A whole file read into memory.
class FileData
{
public:
    static const uint64_t kMaxSize = 134217728; // 128 MiB

    explicit FileData(const char *mode = "rb") : mp_mode(mode) {}

    // Reads the whole file; the bytes are followed by two zero bytes that
    // count() does not include. False (count 0) when it cannot be opened,
    // sized or is larger than kMaxSize.
    [[nodiscard]] bool Load(const char *path);
    // Sets the count, zero-filling new bytes.
    void resize(uint64_t n);

    const uint8_t *data() const { return m_bytes.data(); }
    uint64_t count() const { return m_bytes.count(); }
    Array &bytes() { return m_bytes; }

private:
    Array m_bytes;
    const char *mp_mode;
};

} // namespace vrsrv
