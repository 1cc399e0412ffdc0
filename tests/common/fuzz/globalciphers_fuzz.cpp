// The Base64 and hex decoders and the unscrambler on arbitrary bytes.
// Whatever Base64 the decoder accepts must re-encode to the canonical
// text it came from; the unscrambler must never read past its input.
#include "global.h"
#include "globalciphers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace GlobalCiphers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Hex: half the digits, odd last one ignored.
    const QByteArray bytes = hexDecode(reinterpret_cast<const char *>(data), size);
    if (size_t(bytes.size()) != size / 2)
        abort();

    // Base64: the size query agrees with the decode.
    size_t needed = 0;
    const int query = base64Decode(nullptr, 0, &needed, data, size);
    size_t length = 0;
    unsigned char *decoded =
        base64DecodeToBuffer(reinterpret_cast<const char *>(data), size, &length);
    if (decoded) {
        if ((query == 0 && length != 0) || (query != 0 && needed != length))
            abort();
        if (length > 0) {
            char *again = base64EncodeToString(decoded, length);
            if (!again)
                abort();
            // The accepted text, without its line breaks and trailing
            // blanks, is exactly the canonical encoding.
            std::string canonical;
            for (size_t i = 0; i < size; ++i) {
                const char c = char(data[i]);
                if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
                    canonical += c;
            }
            if (canonical != again)
                abort();
            free(again);
        }
        free(decoded);
    } else if (length != 0) {
        abort();
    }

    // The unscrambler takes NUL-terminated text.
    std::string text(reinterpret_cast<const char *>(data), size);
    char *plain = CGlobal::unscrambleText(text.c_str());
    if (plain) {
        // What unscrambles scrambles again to something that unscrambles
        // to the same text.
        if (*plain) {
            char *scrambled = CGlobal::scrambleText(plain);
            char *back = scrambled ? CGlobal::unscrambleText(scrambled) : nullptr;
            if (!back || strcmp(back, plain) != 0)
                abort();
            free(back);
            free(scrambled);
        }
        free(plain);
    }
    return 0;
}
