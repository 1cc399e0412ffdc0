#pragma once

#include "vrsrv/headerlist.h"
#include "vrsrv/string.h"

#include <cstdint>

namespace vrsrv {

// One HTTP response as the library's transports hand it back.
class HttpResponse
{
public:
    HttpResponse();
    ~HttpResponse();
    void clear();

    int32_t statusCode;
    String statusText;
    HeaderList headers;
    // Any bytes.
    String body;
    // Set by the Redfish client.
    int32_t resultCode;
};

} // namespace vrsrv

// The media type of the first Content-Type header, without parameters,
// is JSON (letter case ignored).
[[nodiscard]] bool IsJsonResponse(const vrsrv::HttpResponse &response);
