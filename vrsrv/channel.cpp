/*
 * Opens, prepares, resets and closes packet channels to the BMC and runs request/reply exchanges
 * over them. BlifCreateSpecial only allocates and lists a record; the first exchange, reset or
 * session-key request opens the device node and, where security applies, negotiates encryption and
 * logs in through the hook table. An exchange then goes from BlifPacketExchangeSpecifyTimeout to
 * PacketExchange, which sends once and reads until a reply carries the request's sequence number.
 * The module lock guards the list of records and their use counts, while each record's own
 * recursive lock serialises work on its node. BlifInitialize must come first, and the last
 * matching BlifTerminate closes the channels that are still listed.
 */
#include "vrsrv/channel.h"

#include "vrsrv/channelsecurity.h"
#include "vrsrv/config.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/platform.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <new>

namespace {

// acquire() accepts a listed record only with this value in Signature.
constexpr uint64_t kLiveSignature = 0x6E616843; // "Chan"
constexpr uint64_t kDeadSignature = 0xDEADBEEF;
// Size of each of the three buffers of a secure record. The largest plain packet of 4048 bytes
// becomes 4048 + 48 = 4096 once encrypted, so it just fits.
constexpr size_t kPacketBufferSize = 4096;

// Writes "Name() start" and "Name() end" around an operation.
class Trace
{
public:
    // Keeps the pointer and not a copy, so the name must outlive the object; the callers pass
    // string literals.
    explicit Trace(const char *name) : m_name(name)
    {
        VRSRV_DEBUG(VRSRV_DEBUG_I, "%s() start\n", m_name);
    }
    ~Trace() { VRSRV_DEBUG(VRSRV_DEBUG_I, "%s() end\n", m_name); }
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

private:
    const char *m_name;
};

// Atomic because moduleStarted() reads it without a lock; changes are made under both the
// lifecycle and the module lock.
std::atomic<int32_t> g_initCount{0};
// Head of the list of open records, linked through Older and Newer and guarded by moduleMutex().
CHANNEL *g_newest = nullptr;

// Guards the list, the use counts and the raising of bClosing. It may be taken while a channel's
// Mutex is held, so code holding it must not wait for a channel's Mutex, or two threads could
// block each other. The static local is built on first use.
std::recursive_mutex &moduleMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

// Serialises starts and stops: a start waits until a stop has closed the
// channels and stopped the device layer.
std::mutex &lifecycleMutex()
{
    // Taken before the module lock by both BlifInitialize and BlifTerminate; the reverse order
    // could deadlock them.
    static std::mutex mutex;
    return mutex;
}

const vrsrv::ChannelSecurityHooks kBuiltInHooks = {
    BlifIsSecuritySupported,     BlifSec_CreateChannel,     BlifSec_CloseChannel,
    BlifSec_NegotiateEncryption, BlifSec_Authenticate,      BlifSec_ShouldEncryptPacket,
    BlifSec_PrepareSendPacket,   BlifSec_ProcessRecvPacket, BlifSec_GetSessionKey,
    BlifSec_ClearCredentials,
};
// Null selects kBuiltInHooks.
std::atomic<const vrsrv::ChannelSecurityHooks *> g_hooks{nullptr};

// Reads the table anew on each call, so a replaced table takes effect at the next hook call, even
// for channels that already exist.
const vrsrv::ChannelSecurityHooks &security()
{
    const vrsrv::ChannelSecurityHooks *h = g_hooks.load(std::memory_order_acquire);
    return h ? *h : kBuiltInHooks;
}

bool moduleStarted()
{
    return g_initCount.load() != 0;
}

void freeChannel(CHANNEL *channel);

// Takes one use of a listed, live record that is not closing. A handle
// counts only while it is in the module's list, so a closed or foreign
// pointer is refused without reading it.
bool acquire(HCHANNEL channel)
{
    if (!channel)
        return false;
    std::lock_guard<std::recursive_mutex> lock(moduleMutex());
    for (CHANNEL *c = g_newest; c; c = c->Older) {
        if (c == channel) {
            if (c->Signature != kLiveSignature || c->bClosing.load())
                return false;
            // Counted under the same lock that raises bClosing, so a close either sees this use or
            // makes the search above fail.
            ++c->UseCount;
            return true;
        }
    }
    return false;
}

// Ends one use. A closing record is already off the list and can gain no new use, so a count of 0
// is final and the freeing can happen outside the lock.
void release(CHANNEL *channel)
{
    bool last;
    {
        std::lock_guard<std::recursive_mutex> lock(moduleMutex());
        last = --channel->UseCount == 0 && channel->bClosing.load();
    }
    if (last)
        freeChannel(channel);
}

// One call's use of a record: the record outlives the call even when
// another thread closes it meanwhile.
class ChannelUse
{
public:
    // m_channel stays null for a refused handle, and the destructor then gives nothing back.
    explicit ChannelUse(HCHANNEL channel) : m_channel(acquire(channel) ? channel : nullptr) {}
    ~ChannelUse()
    {
        if (m_channel)
            release(m_channel);
    }
    explicit operator bool() const { return m_channel != nullptr; }
    ChannelUse(const ChannelUse &) = delete;
    ChannelUse &operator=(const ChannelUse &) = delete;

private:
    CHANNEL *m_channel;
};

// The caller holds the module lock and the record must be listed: with no Newer neighbour a record
// is taken for the head, so an unlisted one would overwrite g_newest. In a list C, B, A from
// newest to oldest, removing B makes C->Older A and A->Newer C.
void unlink(CHANNEL *channel)
{
    if (channel->Newer)
        channel->Newer->Older = channel->Older;
    else
        g_newest = channel->Older;
    if (channel->Older)
        channel->Older->Newer = channel->Newer;
    channel->Newer = channel->Older = nullptr;
}

void sleepMs(uint32_t ms)
{
    vrsrv::GetPlatform().SleepMs(ms);
}

uint64_t nowMs()
{
    return vrsrv::GetPlatform().MonotonicMs();
}

// Exchange timeouts are signed and a negative one is refused, so 3000000000 becomes 2147483647
// instead of wrapping below zero.
int32_t clampTimeout(uint32_t ms)
{
    return ms > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(ms);
}

struct QueueValues {
    uint64_t sendDepth, sendSize, recvDepth, recvSize;
    bool securityPossible;
};

// Chooses queue depths and packet sizes by channel kind. Only kinds with 4096-byte packets can be
// secure; an unknown kind gets the sizes of kind 0 but stays plain.
QueueValues queueValuesFor(uint32_t kind)
{
    switch (kind) {
    case 0:
    case 1:
    case 4:
        return {2, 4096, 2, 4096, true};
    case 2:
    case 6:
    case 7:
        return {2, 1024, 2, 1024, false};
    case 3:
        return {2, 1024, 4, 1024, false};
    case 5:
        return {2, 4096, 4, 4096, true};
    default:
        return {2, 4096, 2, 4096, false};
    }
}

// The record, then (security-capable) the three packet buffers and the
// security block, in one allocation.
size_t recordSize()
{
    // Rounds up to a multiple of 16 so that the buffers behind the record start aligned: 200 would
    // give (200 + 15) & ~15 = 208.
    return (sizeof(CHANNEL) + 15) & ~size_t(15);
}

CHANNEL *allocateChannel(bool secure)
{
    const size_t size = recordSize() + (secure ? 3 * kPacketBufferSize + BLIFSEC_CHANNEL_SIZE : 0);
    void *memory = ::operator new(size, std::nothrow);
    if (!memory)
        return nullptr;
    // Also clears the buffers and the security storage, which the CHANNEL constructor below does
    // not reach.
    memset(memory, 0, size);
    CHANNEL *channel = new (memory) CHANNEL();
    if (secure) {
        // Behind the record the receive, send and scratch buffers start at offsets 0, 4096 and
        // 8192 and the security block at 12288. They belong to the record's allocation and must
        // not be freed on their own.
        uint8_t *extra = static_cast<uint8_t *>(memory) + recordSize();
        channel->RecvBuffer = extra;
        channel->SendBuffer = extra + kPacketBufferSize;
        channel->ScratchBuffer = extra + 2 * kPacketBufferSize;
        // Only a typed pointer to zeroed storage: no block object is constructed here, which
        // leaves that to the security CreateChannel hook.
        channel->Security = reinterpret_cast<BLIFSEC_CHANNEL *>(extra + 3 * kPacketBufferSize);
    }
    return channel;
}

// Releases memory only. The node and the security session must have been dealt with before, and
// nobody may still hold the record's Mutex, since it is destroyed here.
void freeChannel(CHANNEL *channel)
{
    channel->Signature = kDeadSignature;
    channel->~CHANNEL();
    ::operator delete(static_cast<void *>(channel));
}

// Gives the node back but keeps the record and its flags, so a later reset or exchange can open a
// new node. A second call does nothing more.
void CloseChannel(CHANNEL *channel)
{
    if (channel->hChannel)
        KzqCiClose(channel->hChannel);
    channel->hChannel = nullptr;
    channel->ChannelNumber = -1;
}

// Opens a node with up to five tries two seconds apart, so a lasting failure costs about 8 seconds
// of waiting. The caller must have cleared hChannel, because a success overwrites it.
int32_t CreateChannel(CHANNEL *channel)
{
    Trace trace("CreateChannel");
    uint32_t status = KzqCiSuccess;
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt != 0)
            sleepMs(2000);
        KZQCI_HANDLE handle = nullptr;
        status = KzqCiCreate(nullptr, &handle, channel->SendQueueDepth, channel->SendPacketSize,
                             channel->RecvQueueDepth, channel->RecvPacketSize, channel->Priority);
        if (status == KzqCiSuccess) {
            channel->hChannel = handle;
            channel->ChannelNumber = KzqCiGetChannelNumber(handle, nullptr);
            break;
        }
        VRSRV_DEBUG(VRSRV_DEBUG_T, "CreateChannel: KzqCiCreate failed (%u)\n", status);
        // Waiting does not help against a missing device or refused access, so these two end the
        // tries at once.
        if (status == KzqCiErrNoDevices || status == KzqCiErrAccessDenied)
            break;
    }
    if (status != KzqCiSuccess)
        channel->ChannelNumber = -1;
    // The translation also updates the record's reset state, so it must see the final status, not
    // that of each try.
    return CiStatusToSystemErrorCode(channel, status);
}

int32_t SendPacket(CHANNEL *channel, const void *packet)
{
    Trace trace("SendPacket");
    BLIFHDR header;
    // Copied out because the caller's packet need not be aligned for a BLIFHDR.
    memcpy(&header, packet, sizeof header);
    uint32_t length = header.PktLen & BLIF_PKTLEN_MASK;
    if (!channel->hChannel)
        return BLIFERR_BrokenPipe;
    // Checks the length the packet claims; the caller must really supply that many bytes, since
    // they are read from here on.
    if (length < sizeof(BLIFHDR) || length > BLIF_MAX_PACKET) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "SendPacket: Invalid packet size\n");
        return BLIFERR_InvalidSize;
    }
    const void *data = packet;
    // While negotiation is pending there is no agreed key yet, so the packets of the negotiation
    // itself go out plain.
    if (channel->bUsingSecurity && !channel->bNeedsNegotiation &&
        security().ShouldEncryptPacket(packet)) {
        uint32_t newLength = 0;
        const int32_t rc =
            security().PrepareSendPacket(channel, packet, length, channel->SendBuffer, &newLength);
        if (rc != BLIFERR_Success)
            return rc;
        data = channel->SendBuffer;
        // The encrypted packet is longer than its plain form: an 8-byte request goes out as 8 + 32
        // + 16 = 56 bytes.
        length = newLength;
    }
    uint32_t status = KzqCiSuccess;
    // Sends at most 11 times with 10 pauses of 50 ms, about half a second. Encryption stays
    // outside the loop, so each retry repeats the same bytes and the send counter moves on once
    // per packet.
    for (int attempt = 0;; ++attempt) {
        KzqCiSend(channel->hChannel, data, length, &status);
        if (status != KzqCiErrBusy || attempt == 10)
            break;
        sleepMs(50);
    }
    return CiStatusToSystemErrorCode(channel, status);
}

int32_t RecvPacket(CHANNEL *channel, void *buffer, uint32_t bufferLength, uint32_t timeoutMs,
                   uint32_t *receivedLength)
{
    Trace trace("RecvPacket");
    *receivedLength = 0;
    if (!channel->hChannel)
        return BLIFERR_BrokenPipe;
    if (bufferLength < sizeof(BLIFHDR))
        return BLIFERR_BufferTooSmall;
    // Encrypted replies exceed their plain form, so they land in the channel's own 4096-byte
    // buffer and are decrypted from there into the caller's.
    const bool viaChannelBuffer = channel->bUsingSecurity && !channel->bNeedsNegotiation;
    void *target = viaChannelBuffer ? channel->RecvBuffer : buffer;
    const size_t targetSize = viaChannelBuffer ? kPacketBufferSize : bufferLength;

    // Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2. A timeout of 0 stays 0
    // and means a single read without a read timeout.
    const uint64_t seconds = (uint64_t(timeoutMs) + 999) / 1000;
    const uint64_t start = nowMs();
    const uint32_t readTimeout = vrsrv::GetConfig().channelDeviceReadTimeoutMs;
    const uint32_t *readTimeoutPointer = seconds != 0 ? &readTimeout : nullptr;
    int32_t rc = BLIFERR_Success;
    size_t got = 0;
    for (;;) {
        if (!channel->hChannel) {
            rc = BLIFERR_BrokenPipe;
            break;
        }
        uint32_t status = KzqCiSuccess;
        got = KzqCiRecv(channel->hChannel, target, targetSize, &status, readTimeoutPointer);
        rc = CiStatusToSystemErrorCode(channel, status);
        // A busy, empty or timed-out read is tried again; success and other errors leave the loop.
        if (rc == EBUSY)
            sleepMs(1000);
        else if (rc != EAGAIN && rc != ETIMEDOUT)
            break;
        // Tested after the read, so at least one read takes place and the last one may run past
        // the limit.
        if (seconds == 0 || nowMs() - start >= seconds * 1000)
            break;
    }
    if (rc != BLIFERR_Success)
        return rc;
    // Fewer than 8 bytes cannot hold a packet header.
    if (got <= 7) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "RecvPacket: Runt packet (Size=%d)\n", int(got));
        return EPROTO;
    }
    uint32_t length = uint32_t(got);
    if (viaChannelBuffer) {
        // Passes the room in the caller's buffer in and takes the plain length out.
        length = bufferLength;
        rc = security().ProcessRecvPacket(channel, channel->RecvBuffer, uint32_t(got), buffer,
                                          &length);
        if (rc != BLIFERR_Success)
            return rc;
    }
    *receivedLength = length;
    return BLIFERR_Success;
}

// Sends once and reads up to three packets. The sequence number alone ties a reply to its request.
// Each read gets the full timeout, so stale packets can stretch the call to about three times
// timeoutMs.
int32_t PacketExchange(CHANNEL *channel, const void *request, void *response,
                       uint32_t responseBufferLength, uint32_t timeoutMs)
{
    Trace trace("PacketExchange");
    int32_t rc = SendPacket(channel, request);
    if (rc != BLIFERR_Success)
        return rc;
    BLIFHDR sent;
    // Taken before the first read, so request and response may share one buffer.
    memcpy(&sent, request, sizeof sent);
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint32_t got = 0;
        rc = RecvPacket(channel, response, responseBufferLength, timeoutMs, &got);
        // A timeout ends the exchange without using the remaining reads. A reply that arrives
        // later stays queued, and the mismatch test below drops it in an exchange with another
        // sequence number.
        if (rc == EAGAIN || rc == ETIMEDOUT) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "PacketExchange: Receive timeout\n");
            return rc;
        }
        if (rc != BLIFERR_Success) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "PacketExchange: Exchange failed (%d)\n", rc);
            return rc;
        }
        BLIFHDR reply;
        memcpy(&reply, response, sizeof reply);
        if (reply.Sequence != sent.Sequence) {
            VRSRV_DEBUG(VRSRV_DEBUG_W,
                        "PacketExchange: Sequence number mismatch (Sent=%04X, Recv=%04X)\n",
                        sent.Sequence, reply.Sequence);
            continue;
        }
        if (got > 7 && reply.Command == BLIF_CHANNEL_ERROR_COMMAND) {
            // The error code takes bytes 8 to 11, so a shorter error packet carries none and
            // counts as a general failure.
            if (got < 12) {
                VRSRV_DEBUG(VRSRV_DEBUG_E, "PacketExchange: Command Failed\n");
                return BLIFERR_CommandFailed;
            }
            uint32_t code;
            memcpy(&code, static_cast<const uint8_t *>(response) + 8, sizeof code);
            if (code == BLIF_CHANNEL_ERROR_ACCESS_DENIED) {
                VRSRV_DEBUG(VRSRV_DEBUG_E, "PacketExchange: Access Denied\n");
                return BLIFERR_AccessDenied;
            }
            VRSRV_DEBUG(VRSRV_DEBUG_E, "PacketExchange: Command Failed\n");
            return BLIFERR_CommandFailed;
        }
        // Tested before completeness, so a reply that was cut to the caller's buffer is reported
        // as a buffer too small and not as a protocol error.
        if (reply.PktLen > responseBufferLength) {
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "PacketExchange: Buffer overflow (PktLen=%04X, BuffLen=%04X)\n",
                        reply.PktLen, responseBufferLength);
            return BLIFERR_BufferTooSmall;
        }
        if (got < reply.PktLen) {
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "PacketExchange: Incomplete packet (Recv=%04X, PktLen=%04X)\n", got,
                        reply.PktLen);
            return EPROTO;
        }
        return BLIFERR_Success;
    }
    // Three packets in a row had a foreign sequence number.
    return EPROTO;
}

// Throws away up to eight packets left over from earlier use. The node must be open. The status is
// not translated, so an empty queue or a read error here leaves the record's flags alone.
void DrainRecvQueue(CHANNEL *channel)
{
    Trace trace("DrainRecvQueue");
    uint8_t scratch[sizeof(BLIFHDR)];
    int dropped = 0;
    for (int i = 0; i < 8; ++i) {
        uint32_t status = KzqCiSuccess;
        const size_t n = KzqCiRecv(channel->hChannel, scratch, sizeof scratch, &status, nullptr);
        if (status != KzqCiSuccess || n == 0)
            break;
        ++dropped;
    }
    if (dropped != 0)
        VRSRV_DEBUG(VRSRV_DEBUG_W, "DrainRecvQueue: Drained %d packet(s)\n", dropped);
}

// Replaces the node, or opens the first one. If opening beside the old node fails, it is tried
// once more after the old one is closed. On failure the record is left without a node.
int32_t CreateOrResetChannel(CHANNEL *channel)
{
    Trace trace("CreateOrResetChannel");
    KZQCI_HANDLE old = channel->hChannel;
    if (old) {
        // With hChannel cleared, a failing create cannot close the old node through
        // CiStatusToSystemErrorCode, so the close below is the only one.
        channel->hChannel = nullptr;
        channel->ChannelNumber = -1;
        sleepMs(100);
    }
    // The new node is opened while the old one is still held, so it differs.
    int32_t rc = CreateChannel(channel);
    if (old) {
        KzqCiClose(old);
        if (rc != BLIFERR_Success)
            rc = CreateChannel(channel);
    }
    return rc;
}

// Settles for a fresh node whether packets are encrypted and logs in if needed. The caller holds
// the channel's Mutex and has opened the node.
int32_t PrepareChannel(CHANNEL *channel)
{
    Trace trace("PrepareChannel");
    sleepMs(100);
    DrainRecvQueue(channel);
    // Lets the exchanges made by the hooks re-enter on this thread and go straight to
    // PacketExchange instead of starting another preparation. No path may return before it is
    // cleared below.
    channel->bInitInProgress = true;
    // Security is decided anew at each preparation.
    channel->bUsingSecurity = channel->Security != nullptr;
    channel->bNeedsNegotiation = false;
    int32_t rc = BLIFERR_Success;
    if (channel->bUsingSecurity) {
        // 0 means no security and -1 an unknown answer, which fails the preparation rather than
        // falling back to plain packets.
        const int32_t supported = security().IsSecuritySupported();
        if (supported == 0) {
            channel->bUsingSecurity = false;
        } else if (supported == -1) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "PrepareChannel: BMC generation unknown\n");
            rc = BLIFERR_NotReady;
        }
    }
    if (rc == BLIFERR_Success && channel->bUsingSecurity) {
        channel->bNeedsNegotiation = true;
        const int32_t negotiated = security().NegotiateEncryption(channel);
        if (negotiated == BLIFERR_Success) {
            // Cleared before the login, so that login packets can already be encrypted with the
            // new key.
            channel->bNeedsNegotiation = false;
            const int32_t login = security().Authenticate(channel);
            if (login == BLIFERR_NotSupported)
                VRSRV_DEBUG(VRSRV_DEBUG_T, "PrepareChannel: Authentication not required\n");
            else if (login != BLIFERR_Success)
                rc = login;
        } else if (negotiated == BLIFERR_NotSupported) {
            VRSRV_DEBUG(VRSRV_DEBUG_T, "PrepareChannel: Encryption not required\n");
            channel->bUsingSecurity = false;
            channel->bNeedsNegotiation = false;
        } else {
            rc = negotiated;
        }
    }
    channel->bInitInProgress = false;
    return rc;
}

// Errors from opening pass through unchanged. Of the preparation's errors only access denied does;
// the others become a broken pipe, and the half-prepared node is closed.
int32_t CreateAndPrepareChannel(CHANNEL *channel)
{
    Trace trace("CreateAndPrepareChannel");
    int32_t rc = CreateOrResetChannel(channel);
    if (rc != BLIFERR_Success)
        return rc;
    rc = PrepareChannel(channel);
    if (rc != BLIFERR_Success) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "CreateAndPrepareChannel: Preparation failed (%d)\n", rc);
        CloseChannel(channel);
        return rc == BLIFERR_AccessDenied ? BLIFERR_AccessDenied : BLIFERR_BrokenPipe;
    }
    // Cleared only after a full success, so after a failed reset a channel that was marked stays
    // marked.
    channel->bNeedsReset = false;
    return BLIFERR_Success;
}

} // namespace

namespace vrsrv {

void SetChannelSecurityHooks(const ChannelSecurityHooks *hooks)
{
    // Stores the pointer, not a copy, so the table must stay valid while it is set. Null brings
    // the built-in hooks back. The release order pairs with the acquire load in security().
    g_hooks.store(hooks, std::memory_order_release);
}

} // namespace vrsrv

// Translates a device status into a system error number and records what it means for the channel:
// 25 and 1 close the node, while 20, 36 and 38 only mark it for reset. The caller must therefore
// look at hChannel again afterwards. A null channel gets the translation alone.
BLIFERR CiStatusToSystemErrorCode(CHANNEL *channel, uint32_t status)
{
    static const int32_t kTable[42] = {
        0,  19, 19, 12, 5,  22, 22, 12, 12, 12, 12, 22, 2, 2,   12, 12, 12, 12, 12, 5, 16,
        11, 5,  5,  13, 32, 5,  5,  5,  5,  5,  95, 5,  5, 110, 5,  32, 5,  32, 22, 5, 5,
    };
    // Statuses above 41 share the last entry: 100 is read as 41 and gives error 5.
    const uint32_t index = status > 41 ? 41 : status;
    if (channel) {
        switch (index) {
        case 25:
            channel->bNeedsReset = true;
            CloseChannel(channel);
            break;
        case 1:
            // Without an open node, as in a failed create, status 1 leaves the reset mark as it
            // is.
            if (channel->hChannel) {
                CloseChannel(channel);
                channel->bNeedsReset = true;
            }
            break;
        case 20:
        case 36:
        case 38:
            channel->bNeedsReset = true;
            break;
        default:
            break;
        }
    }
    return BLIFERR(kTable[index]);
}

void BlifInitialize(void *context)
{
    Trace trace("BlifInitialize");
    std::lock_guard<std::mutex> life(lifecycleMutex());
    std::lock_guard<std::recursive_mutex> lock(moduleMutex());
    // Starts are counted; only the first one starts the device layer and security.
    if (++g_initCount != 1)
        return;
    // Without nodes the module still starts; opening a channel fails later.
    KzqCiInitialize(context);
    g_newest = nullptr;
    BlifSec_Initialize();
}

void BlifTerminate()
{
    Trace trace("BlifTerminate");
    std::lock_guard<std::mutex> life(lifecycleMutex());
    std::unique_lock<std::recursive_mutex> lock(moduleMutex());
    // Stops before the last one only lower the count.
    const int32_t count = g_initCount.load();
    if (count <= 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifTerminate: Negative init count!\n");
        return;
    }
    if (count == 1) {
        // Closing a channel under a running exchange would free it there.
        for (CHANNEL *c = g_newest; c; c = c->Older) {
            if (c->UseCount != 0) {
                VRSRV_DEBUG(VRSRV_DEBUG_E,
                            "BlifTerminate: CHANNEL %p in use; the module stays started\n",
                            static_cast<void *>(c));
                // Returns without lowering the count, so the caller has to stop again once the
                // exchange is over.
                return;
            }
        }
        // Still counted as started here, so closing can log out. The list
        // lock is not held across a close: a close takes the channel's
        // lock, and exchanges under that lock look at the list.
        while (CHANNEL *newest = g_newest) {
            lock.unlock();
            const int32_t rc = BlifClose(newest);
            lock.lock();
            // Takes a record off the list when its close failed, or this loop would pick it again
            // without end.
            if (rc != BLIFERR_Success && g_newest == newest)
                unlink(newest);
        }
        security().ClearCredentials();
        KzqCiTerminate();
    }
    --g_initCount;
}

// Builds the record but opens no node, so a missing device shows up only at the first use. On
// success the caller owns the handle and must close it.
BLIFERR BlifCreateSpecial(HCHANNEL *channel, uint32_t kind)
{
    Trace trace("BlifCreateSpecial");
    if (!moduleStarted()) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifCreateSpecial: Module not initialized\n");
        return BLIFERR_NotReady;
    }
    if (!channel) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Invalid parameter: phChannel == NULL\n");
        return BLIFERR_InvalidParameter;
    }
    *channel = nullptr;
    const QueueValues queues = queueValuesFor(kind);
    // An unknown answer (-1) also reserves the security storage. It is part of the one allocation
    // and cannot be added later, whereas PrepareChannel can still switch security off.
    const bool secure = queues.securityPossible && security().IsSecuritySupported() != 0;
    CHANNEL *record = allocateChannel(secure);
    if (!record) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifCreateSpecial: Out of memory\n");
        return BLIFERR(ENOMEM);
    }
    record->Signature = kLiveSignature;
    record->ChannelNumber = -1;
    record->Kind = kind;
    record->SendQueueDepth = queues.sendDepth;
    record->SendPacketSize = queues.sendSize;
    record->RecvQueueDepth = queues.recvDepth;
    record->RecvPacketSize = queues.recvSize;
    record->Priority = 0;
    record->DefaultTimeout = vrsrv::GetConfig().channelDefaultTimeoutMs;
    if (secure) {
        record->bUsingSecurity = true;
        const int32_t rc = security().CreateChannel(record);
        if (rc != BLIFERR_Success) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifCreateSpecial: Security initialization failed\n");
            freeChannel(record);
            return BLIFERR(rc);
        }
    }
    {
        // Listed last, so other threads cannot take a use of a half-filled record.
        std::lock_guard<std::recursive_mutex> lock(moduleMutex());
        record->Older = g_newest;
        if (g_newest)
            g_newest->Newer = record;
        g_newest = record;
    }
    *channel = record;
    VRSRV_DEBUG(VRSRV_DEBUG_T, "BlifCreateSpecial: CHANNEL %p, kind %u%s\n",
                static_cast<void *>(record), kind, secure ? ", security-capable" : "");
    return BLIFERR_Success;
}

BLIFERR BlifCreate(HCHANNEL *channel)
{
    return BlifCreateSpecial(channel, 0);
}

BLIFERR BlifClose(HCHANNEL channel)
{
    Trace trace("BlifClose");
    if (!channel) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Invalid parameter: hChannel == NULL\n");
        return BLIFERR_InvalidParameter;
    }
    // Declared before the channel's lock here and in the other calls: destruction runs in reverse,
    // so the Mutex is unlocked before the record that contains it can be freed.
    ChannelUse use(channel);
    if (!use) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Invalid parameter: hChannel\n");
        return BLIFERR_InvalidParameter;
    }
    VRSRV_DEBUG(VRSRV_DEBUG_T, "BlifClose: CHANNEL %p (%d)\n", static_cast<void *>(channel),
                channel->ChannelNumber);
    {
        // Logs the session out while the node is still open.
        std::lock_guard<std::recursive_mutex> lock(channel->Mutex);
        if (channel->Security)
            security().CloseChannel(channel);
    }
    {
        std::lock_guard<std::recursive_mutex> lock(moduleMutex());
        // Raised after the logout, because acquire() refuses a closing record and the logout
        // exchange needs a use of it. The exchange lets just one of several closing threads go on.
        if (channel->bClosing.exchange(true))
            return BLIFERR_InvalidParameter; // another thread's close came first
        unlink(channel);
    }
    {
        // Waits for an exchange under way; later ones see the closing flag.
        std::lock_guard<std::recursive_mutex> lock(channel->Mutex);
        CloseChannel(channel);
    }
    // The channel and module locks are free during this pause, but BlifTerminate keeps the
    // lifecycle lock across it, so stopping with three open channels takes at least three seconds.
    sleepMs(1000);
    // The last user frees the record: this call, or an exchange still in it.
    return BLIFERR_Success;
}

// Returns 1 or 0, or an error code for a bad handle or a stopped module, so compare with 1. A
// channel that was just created answers 1, as its node is not open yet.
int32_t BlifNeedsReset(HCHANNEL channel)
{
    Trace trace("BlifNeedsReset");
    if (!moduleStarted())
        return BLIFERR_NotReady;
    ChannelUse use(channel);
    if (!use)
        return BLIFERR_InvalidParameter;
    std::lock_guard<std::recursive_mutex> lock(channel->Mutex);
    return (!channel->hChannel || channel->bNeedsReset) ? 1 : 0;
}

BLIFERR BlifPacketExchangeSpecifyTimeout(HCHANNEL channel, const void *request, void *response,
                                         uint32_t responseBufferLength, int32_t RecvTimeout)
{
    Trace trace("BlifPacketExchangeSpecifyTimeout");
    if (!moduleStarted()) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifPacketExchange: Module not initialized\n");
        return BLIFERR_NotReady;
    }
    if (!channel) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Invalid parameter: hChannel == NULL\n");
        return BLIFERR_InvalidParameter;
    }
    ChannelUse use(channel);
    if (!use) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Invalid parameter: hChannel\n");
        return BLIFERR_InvalidParameter;
    }
    if (!request) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Invalid parameter: pRequestPacket == NULL\n");
        return BLIFERR_InvalidParameter;
    }
    if (!response) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Invalid parameter: pResponsePacket == NULL\n");
        return BLIFERR_InvalidParameter;
    }
    if (responseBufferLength < sizeof(BLIFHDR)) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Invalid parameter: ResponseBufferLength < sizeof(BLIFHDR)\n");
        return BLIFERR_InvalidParameter;
    }
    if (RecvTimeout < 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Invalid parameter: RecvTimeout < 0\n");
        return BLIFERR_InvalidParameter;
    }
    // 0 selects the channel's default timeout, taken from the configuration when the channel was
    // created.
    const uint32_t timeout = RecvTimeout == 0 ? channel->DefaultTimeout : uint32_t(RecvTimeout);

    // Taken before the start-up test: the negotiation of this thread
    // re-enters; another thread waits until the start-up is over.
    std::lock_guard<std::recursive_mutex> lock(channel->Mutex);
    if (channel->bInitInProgress)
        return BLIFERR(PacketExchange(channel, request, response, responseBufferLength, timeout));
    // A close may have come between taking the use and getting the lock.
    if (channel->bClosing.load()) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifPacketExchange: Channel is closing\n");
        return BLIFERR_BrokenPipe;
    }
    // A marked channel is not repaired here; the caller must reset it. A node that is merely
    // absent is opened below.
    if (channel->bNeedsReset) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifPacketExchange: Channel needs to be reset\n");
        return BLIFERR_BrokenPipe;
    }
    if (!channel->hChannel) {
        const int32_t rc = CreateAndPrepareChannel(channel);
        if (rc != BLIFERR_Success)
            return BLIFERR(rc);
    }
    // Negotiates on a node that is already open. Unlike PrepareChannel it does not log in again,
    // and an answer of not supported is an error here instead of a switch to plain packets.
    if (channel->bNeedsNegotiation && channel->bUsingSecurity) {
        channel->bInitInProgress = true;
        const int32_t rc = security().NegotiateEncryption(channel);
        if (rc == BLIFERR_Success)
            channel->bNeedsNegotiation = false;
        channel->bInitInProgress = false;
        if (rc != BLIFERR_Success)
            return BLIFERR(rc);
    }
    return BLIFERR(PacketExchange(channel, request, response, responseBufferLength, timeout));
}

BLIFERR BlifPacketExchange(HCHANNEL channel, const void *request, void *response,
                           uint32_t responseBufferLength)
{
    // A configured timeout of 0 ends up as the channel's default timeout.
    return BlifPacketExchangeSpecifyTimeout(
        channel, request, response, responseBufferLength,
        clampTimeout(vrsrv::GetConfig().channelExchangeTimeoutMs));
}

BLIFERR BlifResetSpecial(HCHANNEL channel, int force)
{
    Trace trace("BlifResetSpecial");
    if (!moduleStarted())
        return BLIFERR_NotReady;
    ChannelUse use(channel);
    if (!use) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Invalid parameter: hChannel\n");
        return BLIFERR_InvalidParameter;
    }
    std::lock_guard<std::recursive_mutex> lock(channel->Mutex);
    if (channel->bClosing.load())
        return BLIFERR_BrokenPipe;
    // Only a hook on this same thread can get here with the flag set, since the lock is recursive;
    // a reset would replace the node under its negotiation.
    if (channel->bInitInProgress) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifResetSpecial: Reset invalid during init callback\n");
        return BLIFERR_InvalidParameter;
    }
    // Without force a channel that is open and unmarked is left alone, and its session goes on.
    if (!channel->hChannel || force != 0 || channel->bNeedsReset)
        return BLIFERR(CreateAndPrepareChannel(channel));
    return BLIFERR_Success;
}

BLIFERR BlifReset(HCHANNEL channel)
{
    return BlifResetSpecial(channel, 0);
}

// Repeats a forced reset followed by a ping until both succeed or the time is up. The time is
// checked after an attempt, so there is at least one and the call can overrun by the length of the
// last.
BLIFERR BlifResetAndVerify(HCHANNEL channel, uint32_t seconds)
{
    Trace trace("BlifResetAndVerify");
    // A call that can never succeed fails at once instead of retrying.
    if (!moduleStarted())
        return BLIFERR_NotReady;
    // Held for the whole loop, so bClosing can still be read after another thread has closed the
    // channel.
    ChannelUse use(channel);
    if (!use) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Invalid parameter: hChannel\n");
        return BLIFERR_InvalidParameter;
    }
    const uint64_t start = nowMs();
    // 0 means 60 seconds. Widened before multiplying, since 5000000 seconds in milliseconds would
    // not fit 32 bits.
    const uint64_t limitMs = uint64_t(seconds == 0 ? 60 : seconds) * 1000;
    for (;;) {
        const int32_t rc = BlifResetSpecial(channel, 1);
        if (channel->bClosing.load())
            return BLIFERR_BrokenPipe; // closed by another thread meanwhile
        // ENODEV can only come from opening the node, because preparation errors are folded into
        // access denied or broken pipe. Other errors are retried.
        if (rc == BLIFERR_AccessDenied || rc == ENODEV) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifResetAndVerify: Fatal error on CHANNEL %p\n",
                        static_cast<void *>(channel));
            return BLIFERR(rc);
        }
        if (rc == BLIFERR_Success && BlifPing(channel) == BLIFERR_Success)
            return BLIFERR_Success;
        if (nowMs() - start > limitMs) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "BlifResetAndVerify: Timed out\n");
            return BLIFERR(ETIMEDOUT);
        }
        sleepMs(1000);
    }
}

// Succeeds when a reply with the ping's sequence number arrives that is no error packet and fits
// the buffer; its contents are not compared. As an ordinary exchange it also opens a node that is
// not open yet.
BLIFERR BlifPing(HCHANNEL channel)
{
    Trace trace("BlifPing");
    uint8_t request[BLIF_PING_LENGTH] = {};
    const BLIFHDR header = {BLIF_PING_LENGTH, BLIF_PING_SEQUENCE, BLIF_PING_COMMAND, 0, 0};
    memcpy(request, &header, sizeof header);
    uint8_t response[BLIF_PING_LENGTH] = {};
    return BlifPacketExchangeSpecifyTimeout(
        channel, request, response, sizeof response,
        clampTimeout(vrsrv::GetConfig().channelExchangeTimeoutMs));
}

BLIFERR BlifGetSessionKey(HCHANNEL channel, void *key, uint32_t *keyLength)
{
    Trace trace("BlifGetSessionKey");
    if (!moduleStarted())
        return BLIFERR_NotReady;
    if (!key || !keyLength)
        return BLIFERR_InvalidParameter;
    ChannelUse use(channel);
    if (!use)
        return BLIFERR_InvalidParameter;
    std::lock_guard<std::recursive_mutex> lock(channel->Mutex);
    if (channel->bInitInProgress)
        return BLIFERR_NotReady;
    if (channel->bClosing.load())
        return BLIFERR_BrokenPipe;
    if (channel->bNeedsReset)
        return BLIFERR_BrokenPipe;
    // Tested before opening, so a plain channel gets no node just for this question.
    if (!channel->bUsingSecurity)
        return BLIFERR_NotSupported;
    if (!channel->hChannel) {
        const int32_t rc = CreateAndPrepareChannel(channel);
        if (rc != BLIFERR_Success)
            return BLIFERR(rc);
    }
    // Tested again because the preparation above may have switched security off.
    if (!channel->bUsingSecurity) {
        VRSRV_DEBUG(VRSRV_DEBUG_T, "BlifGetSessionKey: Not using session keys\n");
        return BLIFERR_NotSupported;
    }
    return BLIFERR(security().GetSessionKey(channel, key, keyLength));
}

namespace BLIF {

Channel::Channel() : hChannel(nullptr), status(BLIFERR_Success), closeTheHandle(false) {}

Channel::Channel(uint32_t kind) : Channel()
{
    // The result is kept in status, as a constructor cannot return it. After a failure hChannel
    // stays null and Close() succeeds without doing anything.
    status = BlifCreateSpecial(&hChannel, kind);
    closeTheHandle = true;
}

// Wraps a handle that belongs to someone else: Close() and Create() answer not supported and leave
// it open.
Channel::Channel(HCHANNEL handle) : hChannel(handle), status(BLIFERR_Success), closeTheHandle(false)
{
}

BLIFERR Channel::Create(uint32_t kind)
{
    if (hChannel && !closeTheHandle) {
        status = BLIFERR_NotSupported;
        return BLIFERR(status);
    }
    int32_t closed = BLIFERR_Success;
    if (hChannel) {
        closed = BlifClose(hChannel);
        // BlifCreateSpecial leaves the handle untouched when the module is not started, so the
        // closed one would otherwise remain here.
        hChannel = nullptr;
    }
    const int32_t created = BlifCreateSpecial(&hChannel, kind);
    closeTheHandle = true;
    // A failed close hides the result of the create, so hChannel may hold a new, owned channel
    // although status reports an error.
    status = closed != BLIFERR_Success ? closed : created;
    return BLIFERR(status);
}

BLIFERR Channel::Close()
{
    if (!hChannel) {
        status = BLIFERR_Success;
    } else if (!closeTheHandle) {
        status = BLIFERR_NotSupported;
    } else {
        status = BlifClose(hChannel);
        // Dropped even when BlifClose failed, so a second Close() reports success and does not use
        // the old handle again.
        hChannel = nullptr;
        closeTheHandle = false;
    }
    return BLIFERR(status);
}

} // namespace BLIF
