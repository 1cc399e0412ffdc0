// The SMBIOS walker over an outside table, served as the kernel's file.
#include "vrsrv/smbios.h"

#include "scratchsmbiossource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ScratchSMBIOSSource source("smbios-fuzz");
    source.serve(data, size);

    SMBIOS s(true, source);
    s.GetProductName();
    s.GetSystemUUID();
    s.GetOemType224Flag();
    for (int type = 0; type < 256; type += 1) {
        for (const uint8_t *r = s.GetRecordByType(type, 0); r; r = s.GetNextRecord(r)) {
            for (int n = 0; n < 4; ++n)
                s.GetString(r, n);
            s.GetByte(r, 4);
            (void)s.HasField(r, 8, 16); // only crashes count here
        }
    }
    return 0;
}
