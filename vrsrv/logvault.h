#pragma once

// The client of the BMC's health log: classes, feeders with their code and
// field descriptors, and log records. Every operation is one 1,008-byte
// request answered by a 592-byte reply, sent as a service-17 packet over
// the local channel or, once a Redfish session token is set, as an HTTPS
// POST to "/khlwrite" on the virtual NIC with a host key derived from the
// system UUID.

#include "vrsrv/returncodes.h"
#include "vrsrv/string.h"

#include <cstdint>
#include <functional>

constexpr uint32_t LOGVAULT_REQUEST_SIZE = 1008;
constexpr uint32_t LOGVAULT_REPLY_SIZE = 592;
constexpr uint8_t LOGVAULT_SERVICE = 17;
// Largest record of one log-data request, and room for descriptors.
constexpr uint32_t LOGVAULT_MAX_DATA = 976;
constexpr uint32_t LOGVAULT_MAX_DESCRIPTORS = 980;
constexpr uint32_t LOGVAULT_DESCRIPTOR_SIZE = 96;
constexpr uint32_t LOGVAULT_MAX_NAME = 31;

enum : uint32_t {
    LOGVAULT_OP_REGISTER_FEEDER = 1,
    LOGVAULT_OP_UNREGISTER_FEEDER = 2,
    LOGVAULT_OP_SET_FEEDER_CODE = 3,
    LOGVAULT_OP_DESCRIBE = 4,
    LOGVAULT_OP_LOG_DATA = 6,
    LOGVAULT_OP_ALLOCATE_CLASS = 13,
};

enum : uint32_t {
    LOGVAULT_DESCRIBE_CODES = 2,
    LOGVAULT_DESCRIBE_FIELDS = 3,
};

// Feeder flag bit the BMC keeps for itself.
constexpr uint32_t LOGVAULT_RESERVED_FLAG = 0x08000000u;

// The host key is HMAC-SHA-384 keyed with the upper-case system UUID (in a
// 48-byte zero-padded buffer) over this text and its terminating zero. The
// BMC computes the same: never change it.
constexpr char LOGVAULT_HOST_KEY_MESSAGE[] =
    "KIV host key for the BMC health log: khlwrite request signer v01";
static_assert(sizeof LOGVAULT_HOST_KEY_MESSAGE == 65, "64 characters and a zero");

constexpr char LOGVAULT_PRODUCT_UUID_PATH[] = "/sys/class/dmi/id/product_uuid";

// Start and stop. Without a session token the starts are counted and the
// first opens the channel; with one, a start computes the host key.
[[nodiscard]] bool InitLogvaultLibrary();
void TerminateLogvaultLibrary();
// Null or empty returns to the channel road. True when a token is held.
[[nodiscard]] bool SetLogvaultAuthToken(const char *token);

// Each returns the BMC's result, -1 for an invalid parameter or a failed
// request, or -61 when the BMC refused the write rate.
[[nodiscard]] VRSRV_RC AllocateLogvaultClass(const char *name);
[[nodiscard]] VRSRV_RC RegisterLogvaultFeeder(const char *name, int32_t logClass, uint32_t flags,
                                              int32_t recordSize, uint32_t *handle);
[[nodiscard]] VRSRV_RC UnregisterLogvaultFeeder(uint32_t handle);
[[nodiscard]] VRSRV_RC SetLogvaultFeederCode(uint32_t handle, int32_t code, int32_t logClass);
[[nodiscard]] VRSRV_RC DescribeLogvaultCode(uint32_t handle, uint32_t size, const void *list);
[[nodiscard]] VRSRV_RC DescribeLogvaultField(uint32_t handle, uint32_t size, const void *list);
[[nodiscard]] VRSRV_RC DescribeCore(const char *name, uint32_t kind, uint32_t handle, uint32_t size,
                                    const void *list);
[[nodiscard]] VRSRV_RC LogLogvaultData(uint32_t handle, const void *data, uint32_t size);
[[nodiscard]] VRSRV_RC LogCore(const char *name, uint32_t operation, uint32_t handle,
                               int32_t instance, int32_t field, const void *data, uint32_t size);

// The request and reply buffers hold LOGVAULT_REQUEST_SIZE and
// LOGVAULT_REPLY_SIZE bytes.
void InitializeLogvaultRequest(uint8_t *request);
[[nodiscard]] bool ExecuteLogvaultRequest(const uint8_t *request, uint8_t *reply,
                                          const char *functionName);
[[nodiscard]] VRSRV_RC SendDataToOXA(const uint8_t *request, uint8_t *reply,
                                     const char *functionName);
// Reads the system UUID and derives the host key; true when one was made.
[[nodiscard]] bool ComputeLogvaultKey();

namespace vrsrv {

// The host key for a UUID text (Base64 of the 48 MAC bytes); false and
// empty when the text is empty or the MAC fails.
[[nodiscard]] bool LogvaultHostKey(const char *uuidText, String &key);

// The starts not yet undone on the channel road.
[[nodiscard]] int32_t GetLogvaultInitCount();

} // namespace vrsrv
