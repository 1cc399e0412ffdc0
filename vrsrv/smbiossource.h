#pragma once

#include <cstdint>
#include <string>

// Where the SMBIOS reader gets its bytes: the kernel's copy of the table,
// the EFI system table and physical memory. Tests point the paths at
// their own files or replace the physical-memory read.
class SMBIOSSource
{
public:
    SMBIOSSource();
    virtual ~SMBIOSSource();

    // Copies physical memory; false when it cannot be read.
    [[nodiscard]] virtual bool ReadPhysicalMemory(uint64_t address, void *destination,
                                                  uint64_t length);

    std::string kernelTablePath;
    std::string efiSystabPath;
    std::string physicalMemoryPath;

    // The source in force, which the process's shared reader uses: the
    // machine's own unless vrsrv::SetSMBIOSSource installed another.
    static SMBIOSSource &System();
};

// Copies physical memory through "/dev/mem".
[[nodiscard]] bool ReadPhysicalMemory(uint64_t address, void *destination, uint64_t length);
// The same through another memory file (a device or a regular file).
[[nodiscard]] bool ReadPhysicalMemoryFrom(const char *path, uint64_t address, void *destination,
                                          uint64_t length);
