/*
 * Reads a whole file into one array: the size is found by seeking, then the content is read in a
 * single call.
 */
#include "vrsrv/filedata.h"

#include <cstdio>
#include <cstring>

namespace vrsrv {

void FileData::resize(uint64_t n)
{
    const uint64_t old = m_bytes.count();
    m_bytes.resize(n, false);
    if (n > old)
        std::memset(m_bytes.data() + old, 0, size_t(n - old));
}

bool FileData::Load(const char *path)
{
    // Emptied first, so that every early return leaves a count of 0.
    m_bytes.resize(0, false);
    if (!path)
        return false;
    FILE *f = std::fopen(path, mp_mode ? mp_mode : "rb");
    if (!f)
        return false;
    if (fseeko(f, 0, SEEK_END) != 0) {
        std::fclose(f);
        return false;
    }
    const off_t size = ftello(f);
    if (size < 0 || uint64_t(size) > kMaxSize || fseeko(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return false;
    }
    resize(uint64_t(size) + 2);
    // A short read is accepted. Ten bytes read put the zeros at 10 and 11, and the count drops
    // back to 10.
    const size_t got = std::fread(m_bytes.data(), 1, size_t(size), f);
    m_bytes.data()[got] = 0;
    m_bytes.data()[got + 1] = 0;
    m_bytes.resize(got, false);
    std::fclose(f);
    return true;
}

} // namespace vrsrv
