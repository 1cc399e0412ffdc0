// The BMC detection's reading of the service root the virtual NIC answers
// with (JSON, the vendor section, the generation text).
#include "vrsrv/detectoxa.h"
#include "vrsrv/httpresponse.h"
#include "vrsrv/tpmlog.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size >= vrsrv::String::npos)
        return 0;
    static const TPMLogContext context(vrsrv::String("00000000-0000-0000-0000-000000000000"),
                                       vrsrv::String("UTIL"), vrsrv::String("DetectOXAUsingVNIC"));
    vrsrv::HttpResponse response;
    response.statusCode = 200;
    response.headers.set("Content-Type", "application/json", true);
    response.body.copyFrom(data, uint32_t(size));
    int32_t type = 0;
    const int32_t rc = UTIL::TypeFromServiceRoot(context, response, type);
    if (rc != 0 && rc != -3 && rc != -16)
        abort();
    if (type < 0 || (type > 7 && type != 101) || (rc != 0 && type != 0))
        abort();
    return 0;
}
