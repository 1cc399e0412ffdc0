/*
 * Opens, closes, writes and reads the driver's device nodes, and turns errno values into
 * device-layer statuses. KzqCiInitialize counts the nodes, KzqCiCreate opens a free one and
 * returns a record as the handle, and KzqCiSend, KzqCiRecv and KzqCiClose accept that handle only
 * while it is in the live set. Start and stop share a counter, and without a device count above
 * zero KzqCiCreate refuses to open anything. Whether receives wait with poll() is decided once, on
 * the first node opened after a start. Node lookup and opening go through a replaceable
 * ChannelDeviceNodes object, while reads, writes, polls and closes act on the descriptor directly.
 */
#include "vrsrv/channeldevice.h"

#include "vrsrv/debuglog.h"
#include "vrsrv/platform.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace vrsrv {

ChannelDeviceNodes::~ChannelDeviceNodes() = default;

// stat() needs no permission on the node itself, so a node this process may not open is still
// counted; the refusal shows up later, in KzqCiCreate.
bool ChannelDeviceNodes::Exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// Returns the descriptor, or -1 with errno set. KzqCiCreate picks its next step from errno, so
// nothing may disturb it on the way out.
int ChannelDeviceNodes::Open(const char *path, int flags)
{
    return open(path, flags);
}

namespace {
// Built on first use, so it is ready even for a caller that runs during static initialization.
ChannelDeviceNodes &builtInNodes()
{
    static ChannelDeviceNodes nodes;
    return nodes;
}
std::atomic<ChannelDeviceNodes *> installedNodes{nullptr};
} // namespace

ChannelDeviceNodes &GetChannelDeviceNodes()
{
    ChannelDeviceNodes *n = installedNodes.load(std::memory_order_acquire);
    return n ? *n : builtInNodes();
}

// Null brings the built-in nodes back. The pointer is not owned, so the object must outlive its
// use here. The scan and each open fetch it anew: a swap between them would open nodes from one
// set by the count of another.
void SetChannelDeviceNodes(ChannelDeviceNodes *nodes)
{
    installedNodes.store(nodes, std::memory_order_release);
}

} // namespace vrsrv

namespace {

const char kNodePattern[] = "/dev/vroxa/d0ccb%d";

// Copies the four characters in memory order, so the tag reads as that text in a memory dump
// whatever the byte order.
uint32_t liveTag()
{
    uint32_t tag;
    memcpy(&tag, "Oxa!", sizeof tag);
    return tag;
}

std::atomic<int32_t> g_initCount{0};
std::atomic<int32_t> g_deviceCount{0};
// The first KzqCiCreate to flip g_pollDecided probes poll() and sets g_usePoll for all handles;
// the last stop clears both so that the next start probes again.
std::atomic<bool> g_pollDecided{false};
std::atomic<bool> g_usePoll{false};

// Handles are checked against the set of live ones before they are read,
// so a closed or foreign pointer is refused without touching its memory.
std::mutex g_handlesMutex;
// Touch the set only with g_handlesMutex held.
std::set<KZQCI_HANDLE> &liveHandles()
{
    static std::set<KZQCI_HANDLE> handles;
    return handles;
}

// The set lookup must come before the tag test, since reading the tag of a freed record would be
// invalid. The lock is gone when this returns, so callers must keep KzqCiClose from running on a
// handle that another call is using.
bool isLive(KZQCI_HANDLE handle)
{
    if (!handle)
        return false;
    std::lock_guard<std::mutex> lock(g_handlesMutex);
    return liveHandles().count(handle) != 0 && handle->tag == liveTag();
}

void formatNode(char (&name)[64], int number)
{
    snprintf(name, sizeof name, kNodePattern, number);
}

void sleepMs(uint32_t ms)
{
    vrsrv::GetPlatform().SleepMs(ms);
}

} // namespace

uint32_t KzqCiInitialize(void *context)
{
    VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiInitialize() start\n");
    VRSRV_DEBUG(VRSRV_DEBUG_S, "KzqCiInitialize: Context=%p\n", context);
    // The increment stays even when no node is found. A later start then skips the scan and fails
    // again until KzqCiTerminate has brought the count back to zero.
    const int32_t count = ++g_initCount;
    if (count != 1) {
        VRSRV_DEBUG(VRSRV_DEBUG_T, "KzqCiInitialize: Init count %d\n", count);
    } else {
        vrsrv::ChannelDeviceNodes &nodes = vrsrv::GetChannelDeviceNodes();
        int found = 0;
        char name[64];
        // The counter is also the next number to probe: with nodes 0, 1 and 3 present the scan
        // stops at 2, and node 3 is never tried.
        while (found < KZQCI_MAX_DEVICES) {
            formatNode(name, found);
            if (!nodes.Exists(name))
                break;
            ++found;
        }
        g_deviceCount = found;
        if (found == 0) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "KzqCiInitialize: No vroxa devices found\n");
            VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiInitialize() end\n");
            return KzqCiErrNoDevices;
        }
        VRSRV_DEBUG(VRSRV_DEBUG_T, "KzqCiInitialize: vroxa supports %d channels\n", found);
        const struct timespec now = vrsrv::GetPlatform().WallClock();
        // Seeds with the microseconds of the current second, so that processes tend to begin their
        // search at different nodes. This reseeds rand() for the whole process.
        srand(unsigned(now.tv_nsec / 1000));
    }
    uint32_t result = KzqCiSuccess;
    if (g_deviceCount == 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "KzqCiInitialize: No vroxa devices found\n");
        result = KzqCiErrNoDevices;
    }
    VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiInitialize() end\n");
    return result;
}

// Does not close open handles; each still needs its own KzqCiClose.
void KzqCiTerminate()
{
    VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiTerminate() start\n");
    const int32_t before = g_initCount.fetch_sub(1);
    if (before == 1) {
        g_deviceCount = 0;
        g_pollDecided = false;
        g_usePoll = false;
    } else if (before < 1) {
        // Undoes the decrement of an unmatched stop, so that the next start still counts as the
        // first and scans.
        ++g_initCount;
        VRSRV_DEBUG(VRSRV_DEBUG_E, "KzqCiTerminate: Negative init count!\n");
    } else {
        VRSRV_DEBUG(VRSRV_DEBUG_T, "KzqCiTerminate: Init count %d\n", before - 1);
    }
    VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiTerminate() end\n");
}

uint32_t KzqCiCreate(void *reserved, KZQCI_HANDLE *handle, uint64_t sendQueueDepth,
                     uint64_t sendPacketSize, uint64_t receiveQueueDepth,
                     uint64_t receivePacketSize, uint32_t priority)
{
    (void)reserved;
    VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiCreate() start\n");
    // Cleared before any check, so every failure below leaves the caller with a null handle.
    if (handle)
        *handle = nullptr;
    VRSRV_DEBUG(VRSRV_DEBUG_S,
                "KzqCiCreate: SendQueueDepth=%llu, SendPacketSize=%llu, RecvQueueDepth=%llu, "
                "RecvPacketSize=%llu, Priority=%u\n",
                (unsigned long long)sendQueueDepth, (unsigned long long)sendPacketSize,
                (unsigned long long)receiveQueueDepth, (unsigned long long)receivePacketSize,
                priority);
    const int32_t devices = g_deviceCount;
    if (devices == 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "KzqCiCreate: No vroxa devices found\n");
        VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiCreate() end\n");
        return KzqCiErrNoDevices;
    }
    if (!handle) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "KzqCiCreate: Invalid parameter: handle == NULL\n");
        VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiCreate() end\n");
        return KzqCiErrBadParameter;
    }
    auto *record = static_cast<KZQCI_PARAMETERS *>(calloc(1, sizeof(KZQCI_PARAMETERS)));
    if (!record) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "KzqCiCreate: Out of memory\n");
        VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiCreate() end\n");
        return KzqCiErrNoMemory;
    }
    record->sendQueueDepth = sendQueueDepth;
    record->sendPacketSize = sendPacketSize;
    record->receiveQueueDepth = receiveQueueDepth;
    record->receivePacketSize = receivePacketSize;
    record->priority = priority;
    record->fd = -1;

    // rand() is at most 2^31 - 1, so the start is below the device count.
    int start = int(double(rand()) * (1.0 / 2147483648.0) * devices);
    if (start >= devices)
        start = devices - 1;
    vrsrv::ChannelDeviceNodes &nodes = vrsrv::GetChannelDeviceNodes();
    char name[64];
    int opened = -1;
    for (int i = 0; i < devices; ++i) {
        const int number = (start + i) % devices;
        formatNode(name, number);
        // O_CLOEXEC keeps the channel from leaking into programs this process executes.
        const int fd = nodes.Open(name, O_RDWR | O_EXCL | O_CLOEXEC);
        if (fd >= 0) {
            record->fd = fd;
            opened = number;
            break;
        }
        // Saved at once, because the logging calls may change errno.
        const int error = errno;
        // Denied access ends the search, while other errors move on to the next node. EBUSY is the
        // ordinary sign of a node in use and is not logged.
        if (error == EACCES) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "KzqCiCreate: Access denied to %s, errno %d\n", name, error);
            free(record);
            VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiCreate() end\n");
            return KzqCiErrAccessDenied;
        }
        if (error != EBUSY)
            VRSRV_DEBUG(VRSRV_DEBUG_W, "KzqCiCreate: Error %d while trying to open %s\n", error,
                        name);
    }
    if (opened < 0) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "KzqCiCreate: No channel available\n");
        free(record);
        VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiCreate() end\n");
        return KzqCiErrNoChannel;
    }

    bool expected = false;
    if (g_pollDecided.compare_exchange_strong(expected, true)) {
        struct pollfd pfd = {record->fd, POLLIN, 0};
        // On a fresh node with nothing to read, a working poll() returns 0. A result of 1 or -1
        // selects plain reads instead, since Linux reports a device without poll support as always
        // ready.
        const int rc = poll(&pfd, 1, 0);
        g_usePoll = (rc == 0);
        VRSRV_DEBUG(VRSRV_DEBUG_T, "KzqCiCreate: poll() %s\n",
                    rc == 0 ? "works, receives wait with poll()" : "not used");
    }

    sleepMs(1);
    record->nodeNumber = opened;
    // Set before the record enters the live set, because isLive reads the tag of any record it
    // finds there.
    record->tag = liveTag();
    {
        std::lock_guard<std::mutex> lock(g_handlesMutex);
        liveHandles().insert(record);
    }
    *handle = record;
    VRSRV_DEBUG(VRSRV_DEBUG_T, "KzqCiCreate: Opened %s\n", name);
    VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiCreate() end\n");
    return KzqCiSuccess;
}

uint32_t KzqCiClose(KZQCI_HANDLE handle)
{
    VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiClose() start\n");
    {
        std::lock_guard<std::mutex> lock(g_handlesMutex);
        if (!handle || liveHandles().count(handle) == 0 || handle->tag != liveTag()) {
            VRSRV_DEBUG(VRSRV_DEBUG_E, "KzqCiClose: Invalid handle\n");
            VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiClose() end\n");
            return KzqCiErrBadParameter;
        }
        // Removed under the lock, so of two closes of the same handle only one goes on to free it.
        // The slow steps then run without holding up other handles.
        liveHandles().erase(handle);
    }
    if (handle->fd > 2) {
        close(handle->fd);
        sleepMs(1);
    }
    handle->tag = 0;
    free(handle);
    VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiClose() end\n");
    return KzqCiSuccess;
}

size_t KzqCiSend(KZQCI_HANDLE handle, const void *packet, size_t length, uint32_t *status)
{
    VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiSend() start\n");
    uint32_t result = KzqCiSuccess;
    size_t written = 0;
    if (!isLive(handle)) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "KzqCiSend: Invalid handle\n");
        result = KzqCiErrBadParameter;
    } else if (!packet || length < KZQCI_MIN_PACKET || length > KZQCI_MAX_PACKET) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "KzqCiSend: Invalid packet length %zu\n", length);
        result = KzqCiErrBadParameter;
    } else {
        const ssize_t n = write(handle->fd, packet, length);
        if (n < 0) {
            const int error = errno;
            // Busy gets its own status so that the caller can tell it from a failed node.
            result = error == EBUSY ? KzqCiErrBusy : KzqCiErrIo;
            VRSRV_DEBUG(VRSRV_DEBUG_T, "KzqCiSend: write failed, errno %d\n", error);
        } else {
            written = size_t(n);
        }
    }
    if (status)
        *status = result;
    VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiSend() end\n");
    return written;
}

size_t KzqCiRecv(KZQCI_HANDLE handle, void *buffer, size_t bufferSize, uint32_t *status,
                 const uint32_t *timeoutMs)
{
    VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiRecv() start\n");
    uint32_t result = KzqCiSuccess;
    size_t got = 0;
    if (!isLive(handle)) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "KzqCiRecv: Invalid handle\n");
        result = KzqCiErrBadParameter;
    } else if (!buffer) {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "KzqCiRecv: Invalid parameter: buffer == NULL\n");
        result = KzqCiErrBadParameter;
    } else {
        const uint32_t timeout = timeoutMs ? *timeoutMs : 0;
        uint32_t attempts = 1;
        bool mayRead = true;
        if (g_usePoll) {
            struct pollfd pfd = {handle->fd, POLLIN, 0};
            // poll() takes an int and waits forever on a negative one, so 3000000000 ms is cut to
            // 2147483647 rather than turning negative. A poll() error falls through to the read,
            // which then reports the real state.
            const int rc = poll(&pfd, 1, timeout > uint32_t(INT_MAX) ? INT_MAX : int(timeout));
            if (rc == 0) {
                result = KzqCiErrTimeout;
                mayRead = false;
            }
        } else if (timeout != 0) {
            attempts = timeout / 2000 + 1;
        }
        while (mayRead && attempts > 0) {
            --attempts;
            const ssize_t n = read(handle->fd, buffer, bufferSize);
            // A read of 0 bytes also counts as success, so only the status tells it from a
            // failure. The result is set again because an earlier empty pass may have left a
            // timeout in it.
            if (n >= 0) {
                got = size_t(n);
                result = KzqCiSuccess;
                break;
            }
            const int error = errno;
            if (error != EAGAIN) {
                VRSRV_DEBUG(VRSRV_DEBUG_T, "KzqCiRecv: read failed, errno %d\n", error);
                result = KzqCiErrIo;
                break;
            }
            result = KzqCiErrTimeout;
            // Without poll an empty read returns at once: pause, so that
            // waiting for a reply does not spin.
            vrsrv::GetPlatform().SleepMs(1);
        }
    }
    if (status)
        *status = result;
    VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiRecv() end\n");
    return got;
}

// Answers from the number recorded at open, without touching the device.
int32_t KzqCiGetChannelNumber(KZQCI_HANDLE handle, uint32_t *status)
{
    VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiGetChannelNumber() start\n");
    int32_t number = -1;
    uint32_t result = KzqCiErrBadParameter;
    if (isLive(handle)) {
        number = handle->nodeNumber;
        result = KzqCiSuccess;
    } else {
        VRSRV_DEBUG(VRSRV_DEBUG_E, "KzqCiGetChannelNumber: Invalid handle\n");
    }
    if (status)
        *status = result;
    VRSRV_DEBUG(VRSRV_DEBUG_I, "KzqCiGetChannelNumber() end\n");
    return number;
}
