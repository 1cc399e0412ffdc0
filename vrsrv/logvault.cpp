/*
 * Builds fixed-size requests for the BMC's health log, sends them and turns the replies into
 * return codes. The public calls check their arguments, fill a request after
 * InitializeLogvaultRequest() and hand it to run(), which goes through ExecuteLogvaultRequest().
 * That function picks the road by whether a session token is held: SendDataToOXA() with one, the
 * shared channel without. The token has to be set before InitLogvaultLibrary(), because a start
 * derives the host key only when a token is held. One mutex guards token, key and virtual NIC
 * address, another the channel, and neither is taken while the other is held.
 */
#include "vrsrv/logvault.h"

#include "vrsrv/alloc.h"
#include "vrsrv/base64.h"
#include "vrsrv/channel.h"
#include "vrsrv/credentials.h"
#include "vrsrv/crypto.h"
#include "vrsrv/debuglog.h"
#include "vrsrv/httpclient.h"
#include "vrsrv/httprequest.h"
#include "vrsrv/httpresponse.h"
#include "vrsrv/msgdigest.h"
#include "vrsrv/platform.h"
#include "vrsrv/returncodes.h"
#include "vrsrv/testseams.h"
#include "vrsrv/textutil.h"
#include "vrsrv/url.h"
#include "vrsrv/vnic.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

namespace {

// Offsets into the reply. A failed HTTPS exchange also leaves its error code at kResultOffset,
// where failureResult() looks for it.
constexpr uint32_t kResultOffset = 8;
constexpr uint32_t kHandleOffset = 12;
constexpr uint32_t kUuidKeySize = 48;
constexpr uint32_t kMacSize = 48;

// A discovery that found no address is not run again for this long: every
// audit line would otherwise probe the network anew.
constexpr uint64_t kFailedDiscoveryHoldMs = 60000;

// Client state, process-wide. The HTTPS road's fields are read and written
// under stateMutex(); the channel road's under channelMutex().
vrsrv::String g_sessionToken;
vrsrv::String g_hostKey;
// Kept from a successful discovery until a stop on the HTTPS road clears it, so later requests
// skip the locator. Empty means no address is known.
vrsrv::String g_vnicAddress;
int32_t g_vnicPort = 0;
bool g_discoveryFailed = false;
uint64_t g_discoveryFailedAtMs = 0;
HCHANNEL g_channel = nullptr;
// Changed only under channelMutex(), yet atomic because GetLogvaultInitCount() and the early check
// of the stop read it without that lock.
std::atomic<int32_t> g_initCount{0};
// Atomic because requests are numbered without a lock. The increment wraps from 65535 to 0.
std::atomic<uint16_t> g_sequence{0};
vrsrv::LogvaultVnicLocator g_locator;

// Not recursive: httpsRoad(), ComputeLogvaultKey() and SendDataToOXA() lock it themselves, so
// calling one of them with it held would deadlock.
std::mutex &stateMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Wipes a copy of a secret when it goes.
class Wiped
{
public:
    // Keeps a reference, so the guard has to be declared after its string: locals go in reverse
    // order, and the wipe then runs while the string still exists.
    explicit Wiped(vrsrv::String &text) : m_text(text) {}
    ~Wiped()
    {
        if (m_text.isOwned())
            vrsrv::ZeroBytes(m_text.data(), m_text.length());
    }
    Wiped(const Wiped &) = delete;
    Wiped &operator=(const Wiped &) = delete;

private:
    vrsrv::String &m_text;
};

// Serialises the channel exchanges; it outlives every start so a request
// racing the last stop never meets a destroyed lock.
std::recursive_mutex &channelMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

// Logs the start of a call and, from the destructor, its end on whichever return is taken. Only
// the pointer to the name is kept, so the name has to outlive the object; the callers pass
// literals.
class Trace
{
public:
    explicit Trace(const char *name) : m_name(name)
    {
        VRSRV_DEBUG(VRSRV_DEBUG_I, "%s start\n", m_name);
    }
    ~Trace() { VRSRV_DEBUG(VRSRV_DEBUG_I, "%s end\n", m_name); }
    Trace(const Trace &) = delete;
    Trace &operator=(const Trace &) = delete;

private:
    const char *m_name;
};

// The answer may be out of date as soon as the lock is released, which is why SendDataToOXA()
// takes its own copy of the token.
bool httpsRoad()
{
    std::lock_guard<std::mutex> lock(stateMutex());
    return !g_sessionToken.isEmpty();
}

// Stores the low byte first whatever the host's byte order or the alignment of the target: 1008
// (0x3F0) becomes F0 03 00 00.
void putU32(uint8_t *at, uint32_t value)
{
    at[0] = uint8_t(value);
    at[1] = uint8_t(value >> 8);
    at[2] = uint8_t(value >> 16);
    at[3] = uint8_t(value >> 24);
}

// Widens each byte before shifting, because a byte of 0x80 or more shifted by 24 as an int would
// reach the sign bit. C3 FF FF FF reads as 0xFFFFFFC3, which is -61 once cast to int32_t.
uint32_t getU32(const uint8_t *at)
{
    return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

// At most 31 characters and a zero, into a 32-byte field.
void putName(uint8_t *field, const char *name)
{
    // Bytes after the zero are not written; they are zero because InitializeLogvaultRequest() has
    // cleared the request.
    const size_t length = strnlen(name, LOGVAULT_MAX_NAME);
    memcpy(field, name, length);
    field[length] = 0;
}

void defaultLocator(vrsrv::String &address, int32_t &port)
{
    address = Oxa::VNIC::GetIPAddress();
    port = Oxa::VNIC::GetServicePort();
}

// The reply's result after a failed exchange: -61 only for the BMC's
// write-rate limit.
int32_t failureResult(const uint8_t *reply, const char *name)
{
    VRSRV_DEBUG(VRSRV_DEBUG_I, "%s returning -1\n", name);
    // SendDataToOXA() turns an HTTP 403 into this code and ExecuteLogvaultRequest() stores it in
    // the reply. Other failures, such as having no virtual NIC address, come out as -1.
    if (int32_t(getU32(reply + kResultOffset)) == VRSRV_RC_KhlWriteRateLimit)
        return VRSRV_RC_KhlWriteRateLimit;
    return -1;
}

// Sends a built request; the reply's result, or the failure result.
// functionType names the operation to the BMC, name in the log.
int32_t run(uint8_t *request, const char *functionType, const char *name,
            uint32_t *handle = nullptr)
{
    uint8_t reply[LOGVAULT_REPLY_SIZE] = {};
    if (!ExecuteLogvaultRequest(request, reply, functionType))
        return failureResult(reply, name);
    const int32_t result = int32_t(getU32(reply + kResultOffset));
    VRSRV_DEBUG(VRSRV_DEBUG_T, "%s: result %d\n", name, result);
    // The handle is stored even when the result reports an error, so the caller has to check the
    // result first. After a failed exchange it is not touched.
    if (handle) {
        *handle = getU32(reply + kHandleOffset);
        VRSRV_DEBUG(VRSRV_DEBUG_T, "%s: handle %u\n", name, *handle);
    }
    return result;
}

int32_t invalid(const char *name)
{
    VRSRV_DEBUG(VRSRV_DEBUG_E, "%s: Invalid parameter\n", name);
    return -1;
}

// A handle of 0 only goes over HTTPS.
bool handleAllowed(uint32_t handle)
{
    return handle != 0 || httpsRoad();
}

} // namespace

namespace vrsrv {

bool LogvaultHostKey(const char *uuidText, String &key)
{
    key.clear();
    if (!uuidText || !*uuidText)
        return false;
    uint8_t keyBytes[kUuidKeySize] = {};
    // At most 47 characters are used, so the buffer ends in at least one zero. A usual
    // 36-character UUID leaves 12 zero bytes, and the digest is given all 48.
    const size_t length = strnlen(uuidText, kUuidKeySize - 1);
    // Upper-casing gives the same key for a UUID reported in either case. The cast keeps toupper()
    // defined for bytes above 127.
    for (size_t i = 0; i < length; ++i)
        keyBytes[i] = uint8_t(toupper(static_cast<unsigned char>(uuidText[i])));
    uint8_t mac[kMacSize];
    crypto::MsgDigest digest(crypto::kHmacSha384, keyBytes, sizeof keyBytes);
    digest.Update(LOGVAULT_HOST_KEY_MESSAGE, sizeof LOGVAULT_HOST_KEY_MESSAGE);
    const int32_t rc = digest.Finish(mac, sizeof mac);
    // Wiped before rc is looked at, so that the failing return is covered too.
    memset(keyBytes, 0, sizeof keyBytes);
    if (rc != VRSRV_RC_Success)
        return false;
    char *text = Base64Encode(mac, sizeof mac, nullptr);
    memset(mac, 0, sizeof mac);
    if (!text)
        return false;
    key.assignCString(text);
    // The key must own its characters before the buffer is wiped and freed, or it could be left
    // pointing into released memory.
    key.makeOwned();
    memset(text, 0, strlen(text));
    Free(text);
    return !key.isEmpty();
}

void SetLogvaultVnicLocator(LogvaultVnicLocator locator)
{
    std::lock_guard<std::mutex> lock(stateMutex());
    g_locator = std::move(locator);
    // Ends the hold after a failed discovery, so the next request can try the new locator at once.
    // An address already found stays in use.
    g_discoveryFailed = false;
}

void SetLogvaultSequence(uint16_t last)
{
    // The next request is numbered last + 1, so 65535 makes it 0.
    g_sequence = last;
}

int32_t GetLogvaultInitCount()
{
    return g_initCount;
}

} // namespace vrsrv

// Clears the stored key before anything can fail, so a failed run does not leave its predecessor's
// key in use. The file is read and the MAC computed without the lock; only clearing and storing
// take it.
bool ComputeLogvaultKey()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex());
        g_hostKey.clear();
    }
    FILE *file = fopen(LOGVAULT_PRODUCT_UUID_PATH, "re");
    if (!file) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "Failed to get System UUID\n.");
        return false;
    }
    char line[128] = {};
    const bool read = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    // A failed read is made to look like a blank line and leaves by the same exit.
    if (!read)
        line[0] = 0;
    // The line end has to go: it would otherwise become part of the HMAC key and give a host key
    // that differs from the BMC's.
    line[strcspn(line, "\r\n")] = 0;
    if (!line[0]) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "ComputeLogvaultKey: empty System UUID\n");
        return false;
    }
    VRSRV_DEBUG(VRSRV_DEBUG_T, "ComputeLogvaultKey: System UUID obtained\n");
    vrsrv::String key;
    const bool made = vrsrv::LogvaultHostKey(line, key);
    memset(line, 0, sizeof line);
    {
        std::lock_guard<std::mutex> lock(stateMutex());
        // After a failure key is empty, so an empty key is stored. The swap leaves the previous
        // value in key, perhaps one stored by another thread meanwhile, and that is wiped below.
        g_hostKey.swap(key);
    }
    if (key.isOwned())
        vrsrv::ZeroBytes(key.data(), key.length());
    if (made)
        VRSRV_DEBUG(VRSRV_DEBUG_I, "HMAC generated successfully\n");
    return made;
}

// The token held at this moment decides the road. HTTPS starts are not counted; a channel start
// adds one even when BlifCreate() fails, and so needs a stop of its own.
bool InitLogvaultLibrary()
{
    Trace trace("InitLogvaultLibrary");
    if (httpsRoad()) {
        // The result is the key's presence, read below.
        (void)ComputeLogvaultKey();
        VRSRV_DEBUG(VRSRV_DEBUG_I, "InitLogvaultLibrary xAuthToken end\n");
        std::lock_guard<std::mutex> lock(stateMutex());
        return !g_hostKey.isEmpty();
    }
    std::lock_guard<std::recursive_mutex> lock(channelMutex());
    const int32_t count = ++g_initCount;
    if (count == 1) {
        // The channel module is started and stopped with the client.
        BlifInitialize(nullptr);
        const int32_t rc = BlifCreate(&g_channel);
        if (rc != BLIFERR_Success) {
            g_channel = nullptr;
            VRSRV_DEBUG(VRSRV_DEBUG_E, "InitLogvaultLibrary: BlifCreate failed (%d)\n", rc);
        } else {
            VRSRV_DEBUG(VRSRV_DEBUG_T, "InitLogvaultLibrary: Created channel\n");
        }
    } else {
        VRSRV_DEBUG(VRSRV_DEBUG_S, "InitLogvaultLibrary: Init count = %d\n", count);
    }
    // Only the first start tries to open the channel. If that failed, later starts return false as
    // well until stops have brought the count back to 0.
    return g_channel != nullptr;
}

// One stop on the HTTPS road drops the token however many starts came before, and later requests
// use the channel road. With the order start, set token, stop, the same stop clears the token and
// also takes the count from 1 to 0, closing the channel.
void TerminateLogvaultLibrary()
{
    Trace trace("TerminateLogvaultLibrary");
    if (httpsRoad()) {
        {
            std::lock_guard<std::mutex> lock(stateMutex());
            // Zeroed before clear(), since afterwards the length to wipe is gone.
            if (g_sessionToken.isOwned())
                vrsrv::ZeroBytes(g_sessionToken.data(), g_sessionToken.length());
            g_sessionToken.clear();
            g_vnicAddress.clear();
            g_vnicPort = 0;
            g_discoveryFailed = false;
        }
        VRSRV_DEBUG(VRSRV_DEBUG_I, "TerminateLogvaultLibrary xAuthToken end\n");
        // A start on the channel road before the token was set still holds
        // the channel: the stop balances it.
        if (g_initCount.load() == 0)
            return;
    }
    std::lock_guard<std::recursive_mutex> lock(channelMutex());
    const int32_t count = --g_initCount;
    if (count == 0) {
        // Null when BlifCreate() failed. BlifTerminate() still runs then, to balance the
        // BlifInitialize() of the first start.
        if (g_channel) {
            (void)BlifClose(g_channel); // the stop goes on whatever the close says
            g_channel = nullptr;
        }
        BlifTerminate();
        VRSRV_DEBUG(VRSRV_DEBUG_T, "TerminateLogvaultLibrary: Channel closed\n");
    } else if (count < 0) {
        // Undoes the decrement, so a stray stop leaves the count at 0 and the next start still
        // counts as the first and opens the channel.
        ++g_initCount;
        VRSRV_DEBUG(VRSRV_DEBUG_E, "TerminateLogvaultLibrary: Negative init count!\n");
    } else {
        VRSRV_DEBUG(VRSRV_DEBUG_S, "TerminateLogvaultLibrary: Init count = %d\n", count);
    }
}

bool SetLogvaultAuthToken(const char *token)
{
    std::lock_guard<std::mutex> lock(stateMutex());
    if (g_sessionToken.isOwned())
        vrsrv::ZeroBytes(g_sessionToken.data(), g_sessionToken.length());
    g_sessionToken.assignCString(token);
    // Owning the characters lets the caller free or wipe its own string after the call.
    g_sessionToken.makeOwned();
    return !g_sessionToken.isEmpty();
}

void InitializeLogvaultRequest(uint8_t *request)
{
    // Callers pass an uninitialised stack buffer and write only the fields they use; without this
    // the rest would carry leftover bytes to the BMC.
    memset(request, 0, LOGVAULT_REQUEST_SIZE);
    BLIFHDR header;
    header.PktLen = uint16_t(LOGVAULT_REQUEST_SIZE);
    // A retry after a channel reset sends the same request again and so keeps this number.
    header.Sequence = uint16_t(++g_sequence);
    header.Command = 0;
    header.ServiceId = LOGVAULT_SERVICE;
    header.PacketFlags = 0;
    memcpy(request, &header, sizeof header);
    putU32(request + 8, 2);
}

// A name longer than 31 characters is cut, not refused; the log line shows the same cut.
VRSRV_RC AllocateLogvaultClass(const char *name)
{
    Trace trace("AllocateLogvaultClass");
    if (!name)
        return VRSRV_RC(invalid("AllocateLogvaultClass"));
    VRSRV_DEBUG(VRSRV_DEBUG_T, "AllocateLogvaultClass: name \"%.31s\"\n", name);
    uint8_t request[LOGVAULT_REQUEST_SIZE];
    InitializeLogvaultRequest(request);
    putU32(request + 12, LOGVAULT_OP_ALLOCATE_CLASS);
    putName(request + 20, name);
    return VRSRV_RC(run(request, "AllocateLogvaultClass", "AllocateLogvaultClass"));
}

// A class outside 1 to 255 is refused, and so are flags with the reserved bit, 0x08000001 for
// example. handle must not be null, because it is how the caller learns the number that later
// calls pass to name this feeder.
VRSRV_RC RegisterLogvaultFeeder(const char *name, int32_t logClass, uint32_t flags,
                                int32_t recordSize, uint32_t *handle)
{
    Trace trace("RegisterLogvaultFeeder");
    if (!name || logClass < 1 || logClass > 255 || (flags & LOGVAULT_RESERVED_FLAG) ||
        recordSize <= 0 || !handle)
        return VRSRV_RC(invalid("RegisterLogvaultFeeder"));
    VRSRV_DEBUG(VRSRV_DEBUG_T,
                "RegisterLogvaultFeeder: name \"%.31s\", class %d, flags 0x%x, size %d\n", name,
                logClass, flags, recordSize);
    uint8_t request[LOGVAULT_REQUEST_SIZE];
    InitializeLogvaultRequest(request);
    putU32(request + 12, LOGVAULT_OP_REGISTER_FEEDER);
    putName(request + 16, name);
    putU32(request + 48, uint32_t(logClass));
    putU32(request + 52, flags);
    putU32(request + 56, uint32_t(recordSize));
    putU32(request + 60, 0);
    return VRSRV_RC(run(request, "RegisterLogvaultFeeder", "RegisterLogvaultFeeder", handle));
}

VRSRV_RC UnregisterLogvaultFeeder(uint32_t handle)
{
    Trace trace("UnregisterLogvaultFeeder");
    if (!handleAllowed(handle))
        return VRSRV_RC(invalid("UnregisterLogvaultFeeder"));
    VRSRV_DEBUG(VRSRV_DEBUG_T, "UnregisterLogvaultFeeder: handle %u\n", handle);
    uint8_t request[LOGVAULT_REQUEST_SIZE];
    InitializeLogvaultRequest(request);
    putU32(request + 12, LOGVAULT_OP_UNREGISTER_FEEDER);
    putU32(request + 16, handle);
    return VRSRV_RC(run(request, "UnregisterLogvaultFeeder", "UnregisterLogvaultFeeder"));
}

// Codes 0 to 255 pass. A negative one has to be stopped here, since the field is written unsigned
// and -1 would go out as 4294967295.
VRSRV_RC SetLogvaultFeederCode(uint32_t handle, int32_t code, int32_t logClass)
{
    Trace trace("SetLogvaultFeederCode");
    if (!handleAllowed(handle) || code < 0 || code > 255)
        return VRSRV_RC(invalid("SetLogvaultFeederCode"));
    VRSRV_DEBUG(VRSRV_DEBUG_T, "SetLogvaultFeederCode: handle %u, code %d, class %d\n", handle,
                code, logClass);
    uint8_t request[LOGVAULT_REQUEST_SIZE];
    InitializeLogvaultRequest(request);
    putU32(request + 12, LOGVAULT_OP_SET_FEEDER_CODE);
    putU32(request + 16, handle);
    putU32(request + 20, 2);
    putU32(request + 24, uint32_t(logClass));
    putU32(request + 28, uint32_t(code));
    return VRSRV_RC(run(request, "SetLogvaultFeederCode", "SetLogvaultFeederCode"));
}

// size counts bytes and has to be a whole number of 96-byte descriptors: 192 is two, 100 is
// refused. Though there is room for 980 bytes, the largest size that passes is 960, ten
// descriptors, which fill the request from offset 28 up to 988.
VRSRV_RC DescribeCore(const char *name, uint32_t kind, uint32_t handle, uint32_t size,
                      const void *list)
{
    Trace trace("DescribeCore");
    if (!name)
        name = "DescribeCore";
    // A list the request cannot hold is refused whole, never cut.
    if (!handleAllowed(handle) ||
        (kind != LOGVAULT_DESCRIBE_CODES && kind != LOGVAULT_DESCRIBE_FIELDS) || size == 0 ||
        size % LOGVAULT_DESCRIPTOR_SIZE != 0 || size > LOGVAULT_MAX_DESCRIPTORS || !list)
        return VRSRV_RC(invalid(name));
    VRSRV_DEBUG(VRSRV_DEBUG_T, "%s: handle %u, kind %u, size %u\n", name, handle, kind, size);
    uint8_t request[LOGVAULT_REQUEST_SIZE];
    InitializeLogvaultRequest(request);
    putU32(request + 12, LOGVAULT_OP_DESCRIBE);
    putU32(request + 16, handle);
    putU32(request + 20, kind);
    putU32(request + 24, size);
    memcpy(request + 28, list, size);
    // Over HTTPS the BMC sees DescribeCore as the function type whichever wrapper was called; name
    // serves the log alone.
    return VRSRV_RC(run(request, "DescribeCore", name));
}

VRSRV_RC DescribeLogvaultCode(uint32_t handle, uint32_t size, const void *list)
{
    return DescribeCore("DescribeLogvaultCode", LOGVAULT_DESCRIBE_CODES, handle, size, list);
}

VRSRV_RC DescribeLogvaultField(uint32_t handle, uint32_t size, const void *list)
{
    return DescribeCore("DescribeLogvaultField", LOGVAULT_DESCRIBE_FIELDS, handle, size, list);
}

// A null data pointer is accepted with size 0 and sends an empty record. The largest record, 976
// bytes, starts at offset 32 and ends exactly at the request's 1008 bytes, so neither limit can
// grow alone.
VRSRV_RC LogCore(const char *name, uint32_t operation, uint32_t handle, int32_t instance,
                 int32_t field, const void *data, uint32_t size)
{
    Trace trace("LogCore");
    if (!name)
        name = "LogCore";
    if (!handleAllowed(handle) || size > LOGVAULT_MAX_DATA || instance < 0 || field < 0 ||
        (!data && size != 0))
        return VRSRV_RC(invalid(name));
    VRSRV_DEBUG(VRSRV_DEBUG_T, "%s: handle %u, size %u\n", name, handle, size);
    uint8_t request[LOGVAULT_REQUEST_SIZE];
    InitializeLogvaultRequest(request);
    putU32(request + 12, operation);
    putU32(request + 16, handle);
    putU32(request + 20, size);
    putU32(request + 24, uint32_t(instance));
    putU32(request + 28, uint32_t(field));
    // memcpy() must not be given a null pointer, even for a length of 0.
    if (size != 0)
        memcpy(request + 32, data, size);
    return VRSRV_RC(run(request, "LogCore", name));
}

VRSRV_RC LogLogvaultData(uint32_t handle, const void *data, uint32_t size)
{
    return LogCore("LogLogvaultData", LOGVAULT_OP_LOG_DATA, handle, 0, 0, data, size);
}

// True means only that an exchange succeeded; the BMC's own result is still to be read from the
// reply, as run() does.
bool ExecuteLogvaultRequest(const uint8_t *request, uint8_t *reply, const char *functionName)
{
    memset(reply, 0, LOGVAULT_REPLY_SIZE);
    if (httpsRoad()) {
        const int32_t rc = SendDataToOXA(request, reply, functionName);
        if (rc == VRSRV_RC_Success)
            return true;
        // The code goes where a BMC result would stand, so that failureResult() can tell the rate
        // limit from other failures.
        putU32(reply + kResultOffset, uint32_t(rc));
        return false;
    }
    // Held through the exchange, the reset and the retry, so no other thread can exchange on the
    // channel or close it in between.
    std::lock_guard<std::recursive_mutex> lock(channelMutex());
    int32_t rc = BlifPacketExchange(g_channel, request, reply, LOGVAULT_REPLY_SIZE);
    if (rc == BLIFERR_Success) {
        VRSRV_DEBUG(VRSRV_DEBUG_I, "ExecuteLogvaultRequest BlifPacketExchange (%d)\n", rc);
        return true;
    }
    // There is one reset and one retry at most, and only when the channel reports that it needs a
    // reset; other failures are returned at once.
    if (g_channel && BlifNeedsReset(g_channel) == 1) {
        VRSRV_DEBUG(VRSRV_DEBUG_S, "ExecuteLogvaultRequest: Attempting to reset channel\n");
        rc = BlifReset(g_channel);
        if (rc != BLIFERR_Success) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "ExecuteLogvaultRequest: BlifReset failed (%d)\n", rc);
            return false;
        }
        // Removes anything the first attempt wrote, so it cannot mix with the second reply.
        memset(reply, 0, LOGVAULT_REPLY_SIZE);
        rc = BlifPacketExchange(g_channel, request, reply, LOGVAULT_REPLY_SIZE);
        if (rc == BLIFERR_Success) {
            VRSRV_DEBUG(VRSRV_DEBUG_S,
                        "ExecuteLogvaultRequest: BlifPacketExchange worked after reset\n");
            return true;
        }
        memset(reply, 0, LOGVAULT_REPLY_SIZE);
        VRSRV_DEBUG(VRSRV_DEBUG_E, "ExecuteLogvaultRequest: BlifPacketExchange failed again (%d)\n",
                    rc);
        return false;
    }
    memset(reply, 0, LOGVAULT_REPLY_SIZE);
    VRSRV_DEBUG(VRSRV_DEBUG_E, "ExecuteLogvaultRequest: BlifPacketExchange failed (%d)\n", rc);
    return false;
}

namespace {

// Compares the media type without parameters, surrounding blanks or regard to case:
// "Application/Octet-Stream ; x=1" matches. An empty header does not.
bool octetStream(const vrsrv::String &contentType)
{
    std::string type(contentType.data(), contentType.length());
    type = type.substr(0, type.find(';'));
    const size_t first = type.find_first_not_of(" \t");
    const size_t last = type.find_last_not_of(" \t");
    // For a blank type first is npos, and substr() would throw on such a start.
    type = first == std::string::npos ? std::string() : type.substr(first, last - first + 1);
    return strcasecmp(type.c_str(), "application/octet-stream") == 0;
}

} // namespace

// Success means that a whole reply packet was copied, even one in which the BMC reports an error.
// On every failure the reply stays zeroed and the code is only returned.
VRSRV_RC SendDataToOXA(const uint8_t *request, uint8_t *reply, const char *functionName)
{
    if (!functionName)
        functionName = "";
    VRSRV_DEBUG(VRSRV_DEBUG_I, "SendDataToOXA start %s\n", functionName);
    memset(reply, 0, LOGVAULT_REPLY_SIZE);

    // What this request uses, taken at once: another thread may set the
    // token or stop the client meanwhile.
    vrsrv::String vnicAddress, hostKey, sessionToken;
    const Wiped wipeKey(hostKey), wipeToken(sessionToken);
    int32_t vnicPort = 0;
    vrsrv::LogvaultVnicLocator locator;
    bool discover = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex());
        vnicAddress = g_vnicAddress;
        vnicPort = g_vnicPort;
        hostKey = g_hostKey;
        sessionToken = g_sessionToken;
        const uint64_t now = vrsrv::GetPlatform().MonotonicMs();
        // With a failure at 100000 ms, a request at 159999 still fails without probing, and one at
        // 160000 runs the discovery again.
        if (g_discoveryFailed && now - g_discoveryFailedAtMs >= kFailedDiscoveryHoldMs)
            g_discoveryFailed = false;
        discover = vnicAddress.isEmpty() && !g_discoveryFailed;
        // Copied so that it can run without the lock: a slow discovery then does not hold up other
        // threads, and a locator that calls back into this client does not deadlock.
        if (discover)
            locator = g_locator;
    }
    if (discover) {
        vrsrv::String address;
        int32_t port = 0;
        if (locator)
            locator(address, port);
        else
            defaultLocator(address, port);
        std::lock_guard<std::mutex> lock(stateMutex());
        if (!address.isEmpty()) {
            g_vnicAddress = address;
            g_vnicAddress.makeOwned();
            g_vnicPort = port;
            vnicAddress = g_vnicAddress;
            vnicPort = port;
        } else {
            g_discoveryFailed = true;
            // The clock is read again, so the hold runs from the end of the failed discovery and
            // not from its start.
            g_discoveryFailedAtMs = vrsrv::GetPlatform().MonotonicMs();
        }
    }
    // No guessed address: the key and token go only to a verified one.
    if (vnicAddress.isEmpty()) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "ERROR: SendDataToOXA: no verified virtual NIC address\n");
        VRSRV_DEBUG(VRSRV_DEBUG_I, "SendDataToOXA end %d\n", int(VRSRV_RC_VnicConnectFailure));
        return VRSRV_RC_VnicConnectFailure;
    }

    vrsrv::HttpClient http;
    VRSRV_CREDENTIALS credentials;
    memset(&credentials, 0, sizeof credentials);
    credentials.CredentialType = BLIF_CredentialType_SessionToken;
    // The true length is set even when the text does not fit. The strict comparison below keeps at
    // least one zero after a token that does.
    credentials.cbToken = sessionToken.length();
    // A token the record cannot hold is refused by the client as too long.
    if (sessionToken.length() < sizeof credentials.szToken)
        memcpy(credentials.szToken, sessionToken.data(), sessionToken.length());
    int32_t rc = http.UseCredentials(&credentials);
    // Wiped before rc is checked, so that both outcomes are covered.
    memset(&credentials, 0, sizeof credentials);
    if (rc != VRSRV_RC_Success) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "HttpClient::UseCredentials failed: %s\n",
                    vrsrv::GetErrorText(rc));
        return VRSRV_RC(rc);
    }

    URL url;
    url.scheme.assignCString("https");
    url.host = vnicAddress;
    url.port = vnicPort;
    url.path.assignCString("/khlwrite");
    rc = http.Connect(url);
    if (rc != VRSRV_RC_Success) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "ERROR: HTTP.Connect failed: %s (%d)\n", vrsrv::GetErrorText(rc),
                    rc);
        return VRSRV_RC(rc);
    }

    vrsrv::HttpRequest httpRequest;
    httpRequest.method.assignCString("POST");
    httpRequest.path = URL::GetRequestPath(url);
    httpRequest.headers.set("X-KHL-KEY", hostKey.c_str(), true);
    httpRequest.headers.set("X-Auth-Token", sessionToken.c_str(), true);
    httpRequest.headers.set("X-FUNC-TYPE", functionName, true);
    httpRequest.headers.set("Content-Type", "application/octet-stream", true);
    // The whole request is sent, unused bytes included, whatever the operation.
    httpRequest.body.copyFrom(request, LOGVAULT_REQUEST_SIZE);

    vrsrv::HttpResponse response;
    rc = http.SendRequest(httpRequest);
    if (rc == VRSRV_RC_Success)
        rc = http.ReceiveResponse(response);
    if (rc != VRSRV_RC_Success) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "ERROR: HTTP.Transaction failed: %s (%d)\n",
                    vrsrv::GetErrorText(rc), rc);
        return VRSRV_RC(rc);
    }

    // rc is success on entry; a check that fails sets it to -1 and copies nothing.
    if (response.statusCode == 200) {
        if (response.body.isEmpty()) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "ERROR: *** No response body ***\n");
            rc = -1;
        } else if (!octetStream(response.headers.get("Content-Type"))) {
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "ERROR: *** Response body is not application/octet-stream ***\n");
            rc = -1;
        } else if (response.body.length() < LOGVAULT_REPLY_SIZE) {
            // The reply is one whole packet: a shorter body is a cut one,
            // and none of it is taken.
            VRSRV_DEBUG(VRSRV_DEBUG_E,
                        "ERROR: *** Response body of %u bytes is shorter than the %u-byte "
                        "reply ***\n",
                        unsigned(response.body.length()), unsigned(LOGVAULT_REPLY_SIZE));
            rc = -1;
        } else {
            // A longer body is accepted, and its bytes past the first 592 are ignored.
            memcpy(reply, response.body.data(), LOGVAULT_REPLY_SIZE);
            VRSRV_DEBUG(VRSRV_DEBUG_I, "Response.body.size() length: %d\n",
                        int(response.body.length()));
            VRSRV_DEBUG(VRSRV_DEBUG_I, "Response ReturnCode: %d\n",
                        int32_t(getU32(reply + kResultOffset)));
            VRSRV_DEBUG(VRSRV_DEBUG_I, "Response Logvault.Handle: %d\n",
                        int32_t(getU32(reply + kHandleOffset)));
        }
        if (rc == VRSRV_RC_Success) {
            VRSRV_DEBUG(VRSRV_DEBUG_I, "SendDataToOXA end %s\n", functionName);
            return VRSRV_RC(rc);
        }
        VRSRV_DEBUG(VRSRV_DEBUG_I, "SendDataToOXA end %d\n", rc);
        return VRSRV_RC(rc);
    }
    VRSRV_DEBUG(VRSRV_DEBUG_E, "ERROR: Server returned: %d %.*s\n", response.statusCode,
                int(response.statusText.length()), response.statusText.data());
    // A 403 is taken as the write-rate limit and reaches the caller of run() as -61; any other
    // status gives -1.
    rc = response.statusCode == 403 ? VRSRV_RC_KhlWriteRateLimit : -1;
    VRSRV_DEBUG(VRSRV_DEBUG_I, "SendDataToOXA end %d\n", rc);
    return VRSRV_RC(rc);
}
