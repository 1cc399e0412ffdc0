#pragma once

// The lowest step to the BMC: the channel interface driver's device nodes
// "/dev/vroxa/d0ccb%d". One open node is one private channel; one write
// sends one packet, one read returns one packet. Nothing here looks inside
// the packets.

#include <cstddef>
#include <cstdint>

// Device-layer statuses (not channel errors).
enum KZQCI_STATUS : uint32_t {
    KzqCiSuccess = 0,
    KzqCiErrNoDevices = 1,
    KzqCiErrNoMemory = 3,
    KzqCiErrNoChannel = 12,
    KzqCiErrBusy = 20,
    KzqCiErrTimeout = 21,
    KzqCiErrAccessDenied = 24,
    KzqCiErrIo = 38,
    KzqCiErrBadParameter = 39,
};

// At most this many nodes are counted, from node 0 up to the first gap.
constexpr int KZQCI_MAX_DEVICES = 24;
constexpr size_t KZQCI_MIN_PACKET = 8;
constexpr size_t KZQCI_MAX_PACKET = 4096;

// The record behind a device handle; callers hold only the pointer.
struct KZQCI_PARAMETERS {
    uint32_t tag; // "Oxa!" while live
    uint64_t sendQueueDepth;
    uint64_t sendPacketSize;
    uint64_t receiveQueueDepth;
    uint64_t receivePacketSize;
    uint32_t priority;
    int32_t fd;
    int32_t nodeNumber;
};
typedef KZQCI_PARAMETERS *KZQCI_HANDLE;

// Counted start and stop. Start returns KzqCiErrNoDevices when no node exists.
uint32_t KzqCiInitialize(void *context);
void KzqCiTerminate();

// Opens a free node; on success *handle is the new handle. The queue values
// and priority are only recorded.
uint32_t KzqCiCreate(void *reserved, KZQCI_HANDLE *handle, uint64_t sendQueueDepth,
                     uint64_t sendPacketSize, uint64_t receiveQueueDepth,
                     uint64_t receivePacketSize, uint32_t priority);
uint32_t KzqCiClose(KZQCI_HANDLE handle);

// One packet of 8 to 4096 bytes; the bytes written, 0 on failure.
size_t KzqCiSend(KZQCI_HANDLE handle, const void *packet, size_t length, uint32_t *status);
// One packet; timeoutMs may be null (no wait). The bytes read, 0 on failure.
size_t KzqCiRecv(KZQCI_HANDLE handle, void *buffer, size_t bufferSize, uint32_t *status,
                 const uint32_t *timeoutMs);
// The node number of an open handle, or -1 (status 39) for anything else.
[[nodiscard]] int32_t KzqCiGetChannelNumber(KZQCI_HANDLE handle, uint32_t *status);
