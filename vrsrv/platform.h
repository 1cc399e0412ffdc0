#pragma once

// The library's seams: everything it takes from the machine (clock, sleep,
// channel device nodes, the SMBIOS table, where the virtual NIC answers,
// the TPM store) and every process-wide hook a test or a test-bed tool may
// replace, in one place. Together with the settings (vrsrv::Config) they
// are all the library needs from outside.
//
// Rules for every seam below: the caller keeps ownership of what it
// installs; null (or an empty function) restores the built-in one; a seam
// is installed while the layer that uses it is idle (before its start, or
// between tests), never while another thread is inside it. Tests install
// them through vrsrvtest::ScopedSeams, which puts the built-in ones back.

#include "vrsrv/config.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>

struct CHANNEL;
class SMBIOS;
class SMBIOSSource;
namespace Oxa {
namespace VNIC {
class TPMUtility;
}
} // namespace Oxa

namespace vrsrv {

class String;

// Clock and sleep. Every wall-clock read, elapsed-time measurement and
// pause of the library goes through the installed platform, so tests can
// fix the time and skip the waits.
class Platform
{
public:
    virtual ~Platform();

    // Wall-clock time (UTC seconds and nanoseconds since the epoch).
    virtual struct timespec WallClock();
    // Milliseconds from an arbitrary fixed point; never jumps back.
    virtual uint64_t MonotonicMs();
    virtual void SleepMs(uint32_t milliseconds);
    // The library is about to wait up to boundMs for what ("the BMC's ...
    // to answer"), in pauses of its own; the built-in one says nothing.
    virtual void AnnounceWait(const char *what, uint64_t boundMs);
};

// The platform in force: the built-in one unless SetPlatform installed
// another. May be replaced while other threads read the clock.
Platform &GetPlatform();
void SetPlatform(Platform *platform);

// How the channel layer reaches its device nodes "/dev/vroxa/d0ccb%d".
// The built-in one uses stat() and open() on the real paths; unit tests
// install one that hands out socket pairs. Install it before
// KzqCiInitialize.
class ChannelDeviceNodes
{
public:
    virtual ~ChannelDeviceNodes();
    [[nodiscard]] virtual bool Exists(const char *path);
    // A descriptor, or -1 with errno set.
    virtual int Open(const char *path, int flags);
};

ChannelDeviceNodes &GetChannelDeviceNodes();
void SetChannelDeviceNodes(ChannelDeviceNodes *nodes);

// The points where the channel protocol calls channel security. The
// built-in set is channel security itself; unit tests of the protocol
// install others.
struct ChannelSecurityHooks {
    int32_t (*IsSecuritySupported)();
    int32_t (*CreateChannel)(CHANNEL *channel);
    void (*CloseChannel)(CHANNEL *channel);
    int32_t (*NegotiateEncryption)(CHANNEL *channel);
    int32_t (*Authenticate)(CHANNEL *channel);
    bool (*ShouldEncryptPacket)(const void *packet);
    int32_t (*PrepareSendPacket)(CHANNEL *channel, const void *packet, uint32_t length, void *out,
                                 uint32_t *newLength);
    int32_t (*ProcessRecvPacket)(CHANNEL *channel, const void *received, uint32_t receivedLength,
                                 void *out, uint32_t *outLength);
    int32_t (*GetSessionKey)(CHANNEL *channel, void *key, uint32_t *keyLength);
    void (*ClearCredentials)();
};

void SetChannelSecurityHooks(const ChannelSecurityHooks *hooks);

// Where the SMBIOS readers get their bytes (SMBIOSSource::System()): the
// kernel's table, the EFI system table and physical memory unless another
// source is installed. The process's shared reader loads once, on its
// first query: install the source before that.
void SetSMBIOSSource(SMBIOSSource *source);

// Where the virtual NIC's Redfish service answers for "vnic:" server
// names: its verified address and port (0 and 443 both mean the default
// port); false when nothing is found. Without a locator the virtual NIC's
// own discovery answers.
using VnicLocator = std::function<bool(String &address, int32_t &port)>;
void SetVnicLocator(VnicLocator locator);

// Where the health log's HTTPS road goes; an empty address sends nothing.
// Without a locator the virtual NIC's own discovery answers.
using LogvaultVnicLocator = std::function<void(String &address, int32_t &port)>;
void SetLogvaultVnicLocator(LogvaultVnicLocator locator);

// Makes the TPM store of the application-account login; without a
// factory it is the real store in the TPM.
using AppTokenStoreFactory = std::function<std::unique_ptr<Oxa::VNIC::TPMUtility>()>;
void SetAppTokenStoreFactory(AppTokenStoreFactory factory);

} // namespace vrsrv

namespace Oxa {
namespace VNIC {
// The SMBIOS table the virtual-NIC discovery reads: the process's shared
// reader unless another is installed. Either way the kept host-interface
// record is forgotten.
void SetSMBIOSTable(SMBIOS *table);
} // namespace VNIC
} // namespace Oxa
