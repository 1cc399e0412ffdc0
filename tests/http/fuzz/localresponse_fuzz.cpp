// The local Redfish transport's lenient parser of answer texts.
#include "vrsrv/redfishlocaltransport.h"

#include <cstdlib>

// Parses the input as one answer and aborts unless it fails with -3 or succeeds with a three-digit
// status, some header and a body no longer than the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vrsrv::HttpResponse response;
    redfish::LocalTransport::ParseHttpResponse(data, uint32_t(size), response);
    if (response.resultCode != 0 && response.resultCode != -3)
        abort();
    if (response.resultCode == 0 &&
        (response.statusCode < 100 || response.statusCode > 999 || response.headers.count() == 0 ||
         response.body.length() > size))
        abort();
    return 0;
}
