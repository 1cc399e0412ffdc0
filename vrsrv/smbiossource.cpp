/*
 * Names the places SMBIOS data comes from and copies ranges of physical memory out of a memory
 * file. Each read ends in ReadPhysicalMemoryFrom(), which checks the range, maps whole pages
 * read-only, copies the bytes and unmaps them again. An installed source replaces the default in
 * System() but is not owned, so it must outlive its use.
 */
#include "vrsrv/smbiossource.h"

#include "vrsrv/debuglog.h"
#include "vrsrv/platform.h"

#include <atomic>

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

SMBIOSSource::SMBIOSSource()
    : kernelTablePath("/sys/firmware/dmi/tables/DMI"), efiSystabPath("/sys/firmware/efi/systab"),
      physicalMemoryPath("/dev/mem")
{
}

SMBIOSSource::~SMBIOSSource() = default;

bool SMBIOSSource::ReadPhysicalMemory(uint64_t address, void *destination, uint64_t length)
{
    return ReadPhysicalMemoryFrom(physicalMemoryPath.c_str(), address, destination, length);
}

namespace {
std::atomic<SMBIOSSource *> installedSource{nullptr};
} // namespace

SMBIOSSource &SMBIOSSource::System()
{
    static SMBIOSSource source;
    // Pairs with the release store in SetSMBIOSSource(), so a thread that sees the pointer also
    // sees the source as it was set up before. Null brings back the default.
    SMBIOSSource *installed = installedSource.load(std::memory_order_acquire);
    return installed ? *installed : source;
}

void vrsrv::SetSMBIOSSource(SMBIOSSource *source)
{
    installedSource.store(source, std::memory_order_release);
}

bool ReadPhysicalMemory(uint64_t address, void *destination, uint64_t length)
{
    return ReadPhysicalMemoryFrom("/dev/mem", address, destination, length);
}

bool ReadPhysicalMemoryFrom(const char *path, uint64_t address, void *destination, uint64_t length)
{
    VRSRV_DEBUG(VRSRV_DEBUG_I, "ReadPhysicalMemory() start\n");
    // The last part refuses a range whose final byte would wrap past the top of the address space.
    if (!length || !destination || !path || address + (length - 1) < address)
        return false;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return false;
    const uint64_t pageSize = uint64_t(page);
    // mmap() needs a page-aligned offset. With 4096-byte pages, address 0xF0010 gives within 0x10
    // and start 0xF0000, and the extra page in mapLength covers the shift.
    const uint64_t within = address % pageSize;
    const uint64_t start = address - within;
    const uint64_t mapLength = within ? length + pageSize : length;
    if (mapLength < length || start > uint64_t(INT64_MAX) || mapLength > SIZE_MAX)
        return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A mapping past the end of a regular file would fault on access.
    struct stat st;
    // The test of address comes first, so the subtraction cannot wrap. Devices skip both tests.
    if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && (address > uint64_t(st.st_size) ||
                                                        length > uint64_t(st.st_size) - address))) {
        close(fd);
        return false;
    }
    void *map = mmap(nullptr, size_t(mapLength), PROT_READ, MAP_SHARED, fd, off_t(start));
    if (map == MAP_FAILED) {
        close(fd);
        return false;
    }
    std::memcpy(destination, static_cast<const uint8_t *>(map) + within, size_t(length));
    munmap(map, size_t(mapLength));
    close(fd);
    return true;
}
