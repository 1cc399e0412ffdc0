// Base64 decoding of outside text: never crashes, and whatever decodes
// encodes back to a text that decodes to the same bytes.
#include "vrsrv/alloc.h"
#include "vrsrv/base64.h"

#include <cstdlib>
#include <cstring>

// Compares the allocating decoder with the one that fills a caller's buffer, then runs the round
// trip; any disagreement aborts so that the fuzzer records the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    size_t n = 0;
    uint8_t *decoded = vrsrv::Base64Decode(text, size, &n);
    size_t needed = 0;
    // A null buffer of size 0 asks for the length: the call returns -1 but stores the needed size.
    const int rc = vrsrv::Base64DecodeTo(nullptr, 0, &needed, text, size);
    if (decoded) {
        if (needed != n || rc != -1)
            abort();
        uint8_t *again = static_cast<uint8_t *>(vrsrv::Malloc(n));
        if (vrsrv::Base64DecodeTo(again, n, &needed, text, size) != 0 ||
            std::memcmp(again, decoded, n))
            abort();
        vrsrv::Free(again);
        char *encoded = vrsrv::Base64Encode(decoded, n, nullptr);
        size_t m = 0;
        uint8_t *round = vrsrv::Base64Decode(encoded, std::strlen(encoded), &m);
        // Bytes are compared, not texts, so the input need not be written the way the encoder
        // writes it.
        if (!round || m != n || std::memcmp(round, decoded, n))
            abort();
        vrsrv::Free(round);
        vrsrv::Free(encoded);
        vrsrv::Free(decoded);
    }
    return 0;
}
