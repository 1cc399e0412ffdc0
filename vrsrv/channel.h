#pragma once

// Channels to the BMC over the device nodes of channeldevice.h: request and
// reply packets with an 8-byte header, the checks that a reply belongs to
// its request, and the reset rules after failures. Every operation returns
// a channel error (a Linux system error number).

#include "vrsrv/channeldevice.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "packets are little-endian");

// Channel errors, a type of their own so that a library result code
// (VRSRV_RC) cannot pass for one unnoticed. The others this module returns
// are the errno values ENOENT, EAGAIN, ENOMEM, EBUSY, ENODEV, EPROTO and
// ETIMEDOUT, carried in the same type.
enum BLIFERR : int32_t {
    BLIFERR_Success = 0,
    BLIFERR_GeneralFailure = 5,
    BLIFERR_CommandFailed = 8,
    BLIFERR_AccessDenied = 13,
    BLIFERR_InvalidParameter = 22,
    BLIFERR_InvalidSize = 22,
    BLIFERR_BrokenPipe = 32,
    BLIFERR_BufferTooSmall = 34,
    BLIFERR_NotReady = 84,
    BLIFERR_NotSupported = 95,
};

// The header that begins every packet in both directions.
#pragma pack(push, 1)
struct BLIFHDR {
    uint16_t PktLen;   // whole packet, header included
    uint16_t Sequence; // echoed by the reply
    uint16_t Command;  // 0xFFFF in a reply: channel error
    uint8_t ServiceId;
    uint8_t PacketFlags; // bit 0: encrypted
};
#pragma pack(pop)
static_assert(sizeof(BLIFHDR) == 8, "BLIFHDR is 8 bytes");

constexpr uint16_t BLIF_CHANNEL_ERROR_COMMAND = 0xFFFF;
constexpr uint32_t BLIF_CHANNEL_ERROR_ACCESS_DENIED = 0xFFFF0004u;
constexpr uint32_t BLIF_MAX_PACKET = 4096;
constexpr uint32_t BLIF_PKTLEN_MASK = 0x3FFF;
constexpr uint8_t BLIF_PACKET_ENCRYPTED = 0x01;

constexpr uint16_t BLIF_PING_SEQUENCE = 0xFFEE;
constexpr uint16_t BLIF_PING_COMMAND = 0x0FFF;
constexpr uint32_t BLIF_PING_LENGTH = 16;

// Size of a channel's security block (its layout belongs to channel security).
constexpr size_t BLIFSEC_CHANNEL_SIZE = 688;

struct BLIFSEC_CHANNEL;

// The record behind an HCHANNEL; owned by the module's channel list.
struct CHANNEL {
    uint64_t Signature; // "Chan" while live
    uint32_t Kind;
    uint64_t SendQueueDepth;
    uint64_t SendPacketSize;
    uint64_t RecvQueueDepth;
    uint64_t RecvPacketSize;
    uint32_t Priority;
    uint32_t DefaultTimeout; // ms, used when an exchange asks for 0
    KZQCI_HANDLE hChannel;   // the open node, or null
    std::recursive_mutex Mutex;
    bool bUsingSecurity;
    BLIFSEC_CHANNEL *Security; // storage of BLIFSEC_CHANNEL_SIZE bytes, or null
    uint8_t *RecvBuffer;       // encrypted replies, 4096 bytes
    uint8_t *SendBuffer;       // encrypted requests, 4096 bytes
    uint8_t *ScratchBuffer;    // 4096 bytes
    bool bNeedsNegotiation;
    bool bNeedsReset;
    bool bInitInProgress;
    int32_t ChannelNumber; // -1 while no node is open
    CHANNEL *Newer;
    CHANNEL *Older;
    // Calls using the record now (under the module's list lock); a closing
    // record takes no new users and is freed by its last one.
    uint32_t UseCount;
    std::atomic<bool> bClosing;
};
typedef CHANNEL *HCHANNEL;

// Module. Starts and stops are counted; the last stop closes every channel,
// and is refused (the module stays started) while a call uses a channel.
void BlifInitialize(void *context);
void BlifTerminate();

// Channels. Kind 0 serves every caller; kind 8 never runs channel security.
[[nodiscard]] BLIFERR BlifCreateSpecial(HCHANNEL *channel, uint32_t kind);
[[nodiscard]] BLIFERR BlifCreate(HCHANNEL *channel);
[[nodiscard]] BLIFERR BlifClose(HCHANNEL channel);
// 1 when the channel has no open node or is marked for reset, 0 when ready.
[[nodiscard]] int32_t BlifNeedsReset(HCHANNEL channel);
[[nodiscard]] BLIFERR BlifResetSpecial(HCHANNEL channel, int force);
[[nodiscard]] BLIFERR BlifReset(HCHANNEL channel);
// Resets with force and pings until the BMC answers; 0 seconds means 60.
[[nodiscard]] BLIFERR BlifResetAndVerify(HCHANNEL channel, uint32_t seconds);
[[nodiscard]] BLIFERR BlifPing(HCHANNEL channel);
[[nodiscard]] BLIFERR BlifPacketExchangeSpecifyTimeout(HCHANNEL channel, const void *request,
                                                       void *response,
                                                       uint32_t responseBufferLength,
                                                       int32_t RecvTimeout);
[[nodiscard]] BLIFERR BlifPacketExchange(HCHANNEL channel, const void *request, void *response,
                                         uint32_t responseBufferLength);
// Copies the channel's 32-byte session token.
[[nodiscard]] BLIFERR BlifGetSessionKey(HCHANNEL channel, void *key, uint32_t *keyLength);

// The channel error for a device status; also marks the channel for reset
// (and closes its node) where the status leaves the node unusable.
[[nodiscard]] BLIFERR CiStatusToSystemErrorCode(CHANNEL *channel, uint32_t status);

namespace BLIF {

// A channel handle and the last channel error; owns the handle when it
// created it. The destructor does not close: users call Close.
class Channel
{
public:
    Channel();
    explicit Channel(uint32_t kind);
    // Wraps a handle without owning it.
    explicit Channel(HCHANNEL handle);

    [[nodiscard]] BLIFERR Create(uint32_t kind);
    [[nodiscard]] BLIFERR Close();

    HCHANNEL hChannel;
    int32_t status;
    bool closeTheHandle;
};

} // namespace BLIF
