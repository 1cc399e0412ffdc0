#pragma once

// Which kind of BMC the server has, before a road to it is chosen: the
// PCI functions of the host first, then the Redfish service root on the
// virtual NIC, and for channel-attached BMCs the generation from the
// status command over the channel.

#include "vrsrv/returncodes.h"
#include "vrsrv/string.h"

#include <cstdint>

class TPMLogContext;

namespace vrsrv {
class HttpResponse;
}

namespace UTIL {

// BMC types handed out besides the generations 1 to 7.
enum : int32_t {
    OXA_TYPE_UNKNOWN = 0,
    // The PCI scan's type for a BMC reached through its virtual NIC.
    OXA_TYPE_VNIC = 7,
    // Channel-attached BMC whose generation could not be read (or was above 7).
    OXA_TYPE_CHANNEL = 100,
    // The virtual NIC reported a generation above 7.
    OXA_TYPE_VNIC_NEWER = 101,
};

// The host-application id must be 36 characters long (it only tags the
// log lines). 0 or a library return code; the security state is that of
// the status command for channel-attached BMCs, else 0.
[[nodiscard]] VRSRV_RC DetectOXA(const vrsrv::String &hostAppId, int32_t &oxaType,
                                 uint32_t &securityState);
// 0 after a completed scan of "/sys/bus/pci/devices/", -1 when it cannot be read.
[[nodiscard]] VRSRV_RC DetectOXAUsingPCID(const TPMLogContext &context, int32_t &oxaType);
// 0 when a generation was read, -1 when not, -35 after an exception.
[[nodiscard]] VRSRV_RC DetectOXAUsingQLIF(const vrsrv::String &hostAppId, int32_t &oxaType);
// 0, or the code of the first step that failed.
[[nodiscard]] VRSRV_RC DetectOXAUsingVNIC(const vrsrv::String &hostAppId, int32_t &oxaType);

// The type a GET of the service root answered with: 0, -3, -12 or -16
// (the virtual-NIC detection's last steps; tests).
[[nodiscard]] VRSRV_RC TypeFromServiceRoot(const TPMLogContext &context,
                                           const vrsrv::HttpResponse &response, int32_t &oxaType);
// The same with the PCI device directory given (tests).
[[nodiscard]] VRSRV_RC DetectOXAUsingPCID(const TPMLogContext &context, int32_t &oxaType,
                                          const char *pciDirectory);
[[nodiscard]] VRSRV_RC DetectOXA(const vrsrv::String &hostAppId, int32_t &oxaType,
                                 uint32_t &securityState, const char *pciDirectory);

} // namespace UTIL
