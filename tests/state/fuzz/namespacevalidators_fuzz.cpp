// Namespace bodies from the BMC through the validators: any JSON the
// record reader accepts is judged without a crash, and judged the same
// way twice.
#include "hintent.h"
#include "state/qytasksettingsns.h"
#include "state/vrtoolsns.h"
#include "state/vrtoolssettingsns.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Rejected values print their explanation; keep it off the terminal.
    if (FILE *sink = tmpfile())
        dup2(fileno(sink), STDOUT_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const HSharedPtr record = CHIntent::fromJsonText(text);
    if (!record)
        return 0;
    const bool product = CVRToolsNS::validate(record);
    const bool settings = CVRToolsSettingsNS::validate(record);
    const bool tasks = CQYTaskSettingsNS::validate(record);
    if (product != CVRToolsNS::validate(record) ||
        settings != CVRToolsSettingsNS::validate(record) ||
        tasks != CQYTaskSettingsNS::validate(record))
        abort();
    fflush(stdout);
    lseek(STDOUT_FILENO, 0, SEEK_SET);
    (void)!ftruncate(STDOUT_FILENO, 0);
    return 0;
}
