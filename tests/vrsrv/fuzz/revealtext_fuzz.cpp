// RevealText of outside text: never crashes; a revealed text obscures
// and reveals to itself.
#include "vrsrv/obscure.h"
#include "vrsrv/textutil.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    char *revealed = vrsrv::RevealText(text.c_str());
    if (revealed && *revealed) {
        char *obscured = vrsrv::ObscureText(revealed);
        char *again = vrsrv::RevealText(obscured);
        if (!again || std::strcmp(again, revealed) != 0)
            abort();
        vrsrv::WipeAndFree(again);
        vrsrv::WipeAndFree(obscured);
    }
    vrsrv::WipeAndFree(revealed);
    return 0;
}
