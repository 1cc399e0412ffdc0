#pragma once

#include "vrsrv/headerlist.h"
#include "vrsrv/string.h"

namespace vrsrv {

// One HTTP request as the Redfish client builds it and its transports
// send it.
class HttpRequest
{
public:
    String method;
    String path;
    HeaderList headers;
    // Any bytes.
    String body;
};

} // namespace vrsrv
