// The type-42 host-interface walk over an outside SMBIOS table, served as
// the kernel's file: the record search, the protocol records and the
// address source built from them.
#include "vrsrv/platform.h"
#include "vrsrv/smbios.h"
#include "vrsrv/vnic.h"

#include "scratchsmbiossource.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ScratchSMBIOSSource source("hostinterface-fuzz");
    source.serve(data, size);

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
