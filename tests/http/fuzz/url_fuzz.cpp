// URL::Parse over arbitrary text, and the request path of what it accepts.
#include "vrsrv/url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    URL url;
    if (URL::Parse(url, text.c_str())) {
        if (url.port < 0 || url.port > 65535)
            abort();
        const vrsrv::String path = URL::GetRequestPath(url);
        if (path.isEmpty() || path[0] != '/')
            abort();
    }
    return 0;
}
