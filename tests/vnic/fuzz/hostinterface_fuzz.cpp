// The type-42 host-interface walk over an outside SMBIOS table, served as
// the kernel's file: the record search, the protocol records and the
// address source built from them.
#include "vrsrv/smbios.h"
#include "vrsrv/smbiossource.h"
#include "vrsrv/vnic.h"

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
        char dir[] = "/tmp/hostinterface-fuzz-XXXXXX";
        if (!mkdtemp(dir))
            abort();
        g_dir = dir;
        atexit(removeScratch);
        source.efiSystabPath = std::string(dir) + "/none";
        source.physicalMemoryPath = std::string(dir) + "/none";
        return std::string(dir) + "/DMI";
    }();
    source.kernelTablePath = path;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size && std::fwrite(data, 1, size, f) != size)
        abort();
    std::fclose(f);

    // The record on its own, as exactly the bytes given.
    Oxa::VNIC::HostInterfaceService service;
    Oxa::VNIC::ParseHostInterface(data, uint32_t(size), service);

    // And as a table.
    SMBIOS smbios(false, source);
    Oxa::VNIC::SetSMBIOSTable(&smbios);
    Oxa::VNIC::ServiceDetails details;
    bool found = false;
    Oxa::VNIC::GetServiceDetails(Oxa::VNIC::SOURCE_SMBIOS, details, found);
    if (found && (details.address.isEmpty() || details.port == 0))
        abort();
    Oxa::VNIC::SetSMBIOSTable(nullptr);
    return 0;
}
