// kiv-bmcdetect: asks the library which kind of BMC the server has, as the
// agent does before it chooses a road, and prints the answer. A test-bed
// tool, separate from the emulator (which links nothing of the library).
//
//   kiv-bmcdetect [HOST-APP-ID]
// The id (36 characters) only tags the library's debug-log lines.
#include "vrsrv/debuglog.h"
#include "vrsrv/detectoxa.h"
#include "vrsrv/returncodes.h"

#include <cstdio>

namespace {
const char kDefaultHostAppId[] = "6b1f3c52-8a0e-4d3b-9c55-2f1e0d9a7b64";

const char *typeName(int32_t type)
{
    switch (type) {
    case UTIL::OXA_TYPE_UNKNOWN:
        return "not identified";
    case UTIL::OXA_TYPE_CHANNEL:
        return "channel-attached, generation unknown";
    case UTIL::OXA_TYPE_VNIC_NEWER:
        return "virtual NIC, generation above 7";
    default:
        return type >= 1 && type <= 7 ? nullptr : "unexpected";
    }
}
} // namespace

int main(int argc, char **argv)
{
    if (argc > 2) {
        fprintf(stderr, "Usage: kiv-bmcdetect [HOST-APP-ID]\n");
        return 2;
    }
    // KIVDEBUGLOG and KIVDEBUGLEVEL choose the debug log, as for the agent.
    DebugLogConfigure("KIV", nullptr, nullptr);
    const vrsrv::String id(argc == 2 ? argv[1] : kDefaultHostAppId);
    int32_t type = 0;
    uint32_t securityState = 0;
    const int32_t rc = UTIL::DetectOXA(id, type, securityState);
    if (const char *name = typeName(type))
        printf("BMC type: %d (%s)\n", int(type), name);
    else
        printf("BMC type: %d (generation %d)\n", int(type), int(type));
    printf("Security state: %u\n", securityState);
    printf("Result: %d (%s)\n", int(rc), vrsrv::GetErrorText(rc));
    return rc == VRSRV_RC_Success ? 0 : 1;
}
