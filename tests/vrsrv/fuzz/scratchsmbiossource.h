#pragma once

// An SMBIOS source for fuzz targets: each input is written as the kernel's
// table file in a scratch directory (removed at exit); no EFI table and no
// physical memory.
#include "vrsrv/smbiossource.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

class ScratchSMBIOSSource : public SMBIOSSource
{
public:
    explicit ScratchSMBIOSSource(const char *name)
    {
        std::string dir = std::string("/tmp/") + name + "-XXXXXX";
        if (!mkdtemp(&dir[0]))
            abort();
        scratchDir() = dir;
        atexit(removeScratch);
        kernelTablePath = dir + "/DMI";
        efiSystabPath = dir + "/none";
        physicalMemoryPath = dir + "/none";
    }

    bool ReadPhysicalMemory(uint64_t, void *, uint64_t) override { return false; }

    // The input becomes the table file.
    void serve(const uint8_t *data, size_t size)
    {
        FILE *f = std::fopen(kernelTablePath.c_str(), "wb");
        if (!f)
            abort();
        if (size && std::fwrite(data, 1, size, f) != size)
            abort();
        std::fclose(f);
    }

private:
    static std::string &scratchDir()
    {
        static std::string dir;
        return dir;
    }
    static void removeScratch()
    {
        unlink((scratchDir() + "/DMI").c_str());
        rmdir(scratchDir().c_str());
    }
};
