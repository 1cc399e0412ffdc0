// The BMC detection's reading of the service root the virtual NIC answers
// with (JSON, the vendor section, the generation text).
#include "vrsrv/detectoxa.h"
#include "vrsrv/httpresponse.h"
#include "vrsrv/tpmlog.h"

#include <cstdlib>
#include <cstring>

// Room for the 200 KB nested seed: without it libFuzzer would cut inputs
// to a few kilobytes and never reach deep nesting.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp((*argv)[i], "-max_len=", 9) == 0)
            return 0;
    static char maxLen[] = "-max_len=262144";
    static char **extended = new char *[size_t(*argc) + 2];
    for (int i = 0; i < *argc; ++i)
        extended[i] = (*argv)[i];
    extended[*argc] = maxLen;
    extended[*argc + 1] = nullptr;
    *argc += 1;
    *argv = extended;
    return 0;
}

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
