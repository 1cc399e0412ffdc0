// kiv-redfishlogin: logs in to the BMC's Redfish service through the
// library, as the agent's own code would, prints the service root and
// logs out. A test-bed tool, separate from the emulator (which links
// nothing of the library).
//
//   kiv-redfishlogin SERVER [USER PASSWORD]
// SERVER: "vnic:" (the address in VRN_VNIC_SERVICE_IP and
// VRN_VNIC_SERVICE_PORT), "local:" or "blif:" (the channel), or a URL.
// Without a user the channel runs without channel security and the login
// posts two empty texts, as the agent does for a BMC in production state.
#include "vrsrv/channel.h"
#include "vrsrv/channelsecurity.h"
#include "vrsrv/redfishclient.h"
#include "vrsrv/returncodes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool fromEnvironment(vrsrv::String &address, int32_t &port)
{
    const char *ip = getenv("VRN_VNIC_SERVICE_IP");
    const char *p = getenv("VRN_VNIC_SERVICE_PORT");
    if (!ip)
        return false;
    address.assignCString(ip);
    port = p ? atoi(p) : 443;
    return true;
}

} // namespace

int run(int argc, char **argv);

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 4) {
        fprintf(stderr, "Usage: kiv-redfishlogin SERVER [USER PASSWORD]\n");
        return 2;
    }
    vrsrv::SetVnicLocator(fromEnvironment);
    BlifInitialize(nullptr);
    if (argc == 2)
        BlifDisableSecurity();
    const int status = run(argc, argv);
    BlifTerminate();
    return status;
}

int run(int argc, char **argv)
{
    redfish::Client client(argv[1]);
    if (client.lastResult != 0) {
        fprintf(stderr, "kiv-redfishlogin: %s: %s (%d)\n", argv[1],
                redfish::Client::GetErrorText(client.lastResult), client.lastResult);
        return 1;
    }
    int32_t rc = argc == 4 ? client.Login(argv[2], argv[3]) : client.Login("", "");
    if (rc != 0) {
        fprintf(stderr, "kiv-redfishlogin: login failed: %s (%d)\n",
                redfish::Client::GetErrorText(rc), rc);
        return 1;
    }
    printf("logged in to %s: session %s\n", argv[1],
           client.sessionLocation.isEmpty() ? "(the channel's own)"
                                            : vrsrv::String(client.sessionLocation).c_str());
    vrsrv::HttpResponse response;
    rc = client.Transaction("GET", "/redfish/v1", nullptr, nullptr, 0, response);
    printf("GET /redfish/v1: %d %s (%s)\n%.*s\n", response.statusCode,
           vrsrv::String(response.statusText).c_str(), redfish::Client::GetErrorText(rc),
           int(response.body.length()), response.body.data());
    const int32_t out = client.Logout();
    printf("logged out: %s\n", redfish::Client::GetErrorText(out));
    return rc == 0 && out == 0 ? 0 : 1;
}
