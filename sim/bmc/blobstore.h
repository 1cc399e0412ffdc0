#pragma once

// The BMC's blob store: named binary objects in namespaces, each with the
// 368-byte info block its creator wrote (the ETag at offset 100), read and
// written in chunks of at most 3820 bytes; blob names listed page by page;
// and Redfish requests arriving in the blob command, inline or in
// "volatile" blobs, answered by a handler the owner sets.
//
// The ETag belongs to the writer: create sets it from the info block, a
// write with a new ETag replaces it, a write without one keeps it. A
// precondition (if-match) holds when it names the current ETag, or when
// the write's new ETag is already the current one (the later chunks of
// one whole-buffer write).

#include "bytes.h"
#include "eventlog.h"
#include "protocol.h"
#include "testconstants.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace bmc {

// Reply statuses of the blob and listing commands.
enum BlobStatus : uint32_t {
    kBlobOk = 0,
    kBlobMoreFollow = kivtest::kBlobStatusMoreFollow, // listing: more names after this page
    kBlobEtagMismatch = kivtest::kBlobStatusEtagMismatch,
    kBlobBusy = kivtest::kBlobStatusBusy,
    kBlobNotFound = kivtest::kBlobStatusNotFound,
    kBlobExists = kivtest::kBlobStatusExists,
    kBlobInvalid = kivtest::kBlobStatusInvalid,
    kBlobTooLarge = kivtest::kBlobStatusTooLarge,
};

// A scripted answer for the next matching operations.
struct BlobFault {
    std::string op;      // create, write, info, read, delete, redfish, list (or "" for any)
    uint32_t status = 0; // replaces the reply status when not 0
    bool empty = false;  // read: no data in the reply
    int64_t count = 1;   // -1: never runs out
    std::string name;    // only operations on this blob ("" for any; a listing never matches)
};

class BlobStore
{
public:
    static constexpr uint16_t kBlobCommand = 0x011C;
    static constexpr uint16_t kListCommand = 0x0108;
    static constexpr uint32_t kMaxChunk = 3820;
    static constexpr size_t kInfoSize = 368;
    static constexpr size_t kMaxBlobSize = 48u << 20;
    // The largest plain reply that still fits a packet once encrypted.
    static constexpr size_t kMaxReply = 4080;

    using RedfishHandler = std::function<std::string(const std::string &request)>;

    explicit BlobStore(EventLog &log);

    // Packet handlers (ProtocolEngine::Handler).
    bool handleBlob(const Request &request, Bytes &reply);
    bool handleList(const Request &request, Bytes &reply);
    void setRedfishHandler(RedfishHandler handler);

    // Control and checks.
    void put(const std::string &nameSpace, const std::string &name, Bytes data,
             const std::string &etag = "00000000");
    bool get(const std::string &nameSpace, const std::string &name, Bytes &data,
             std::string &etag) const;
    bool remove(const std::string &nameSpace, const std::string &name);
    // Names in one namespace, or every "namespace/name" for "".
    std::vector<std::string> names(const std::string &nameSpace) const;
    // Names per listing page; 0 fills each page.
    void setPageLimit(uint32_t names);
    void addFault(const BlobFault &fault);
    void reset();

    // A blank info block as the library's default create writes it.
    static Bytes defaultInfo(const std::string &etag);

private:
    struct Blob {
        Bytes data;
        Bytes info; // kInfoSize bytes
    };
    using Key = std::pair<std::string, std::string>;

    bool takeFault(const std::string &op, const std::string &name, BlobFault &fault);
    uint32_t create(const Request &r, Key &key);
    uint32_t write(const Request &r, Key &key, uint32_t &offset, uint32_t &length);
    uint32_t info(const Request &r, Key &key, Bytes &reply);
    uint32_t read(const Request &r, Key &key, bool empty, Bytes &reply, uint32_t &offset,
                  uint32_t &length);
    uint32_t erase(const Request &r, Key &key);
    uint32_t redfish(const Request &r, Bytes &reply, Json::Value &entry);
    static std::string etagOf(const Blob &blob);
    static void setEtag(Blob &blob, const std::string &etag);

    EventLog &m_log;
    mutable std::mutex m_mutex;
    std::map<Key, Blob> m_blobs;
    std::vector<BlobFault> m_faults;
    uint32_t m_pageLimit = 0;
    RedfishHandler m_redfish;
};

// Field access inside a request packet; out-of-range reads give zero.
uint32_t packetU32(const Bytes &packet, size_t offset);
// The zero-terminated text of a field of size bytes (all of it without a zero).
std::string packetText(const Bytes &packet, size_t offset, size_t size);

} // namespace bmc
