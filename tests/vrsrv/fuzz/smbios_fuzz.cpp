// The SMBIOS walker over an outside table, served as the kernel's file.
#include "vrsrv/smbios.h"
#include "vrsrv/smbiossource.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {
std::string g_dir;

void removeScratch()
{
    unlink((g_dir + "/DMI").c_str());
    rmdir(g_dir.c_str());
}

class NoMemory : public SMBIOSSource
{
public:
    bool ReadPhysicalMemory(uint64_t, void *, uint64_t) override { return false; }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static NoMemory source;
    static const std::string path = [] {
        char dir[] = "/tmp/smbios-fuzz-XXXXXX";
        if (!mkdtemp(dir))
            abort();
        g_dir = dir;
        atexit(removeScratch);
        source.efiSystabPath = std::string(dir) + "/none";
        return std::string(dir) + "/DMI";
    }();
    source.kernelTablePath = path;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    SMBIOS s(true, source);
    s.GetProductName();
    s.GetSystemUUID();
    s.GetOemType224Flag();
    for (int type = 0; type < 256; type += 1) {
        for (const uint8_t *r = s.GetRecordByType(type, 0); r; r = s.GetNextRecord(r)) {
            for (int n = 0; n < 4; ++n)
                s.GetString(r, n);
            s.GetByte(r, 4);
            s.HasField(r, 8, 16);
        }
    }
    return 0;
}
