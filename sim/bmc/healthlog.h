#pragma once

// The BMC's health log: host programs allocate classes, register feeders,
// describe their codes and fields and write records. Each request is
// 1,008 bytes (packet header, 2 at 8, operation code at 12, data from 16)
// and each reply 592 bytes (header, result at 8, handle at 12). It comes
// as a service-17 packet on the channel, or as the body of an HTTPS POST
// to "/khlwrite" with a host key (HMAC-SHA-384 keyed with the product
// UUID), a live session token and the operation's name. Everything is
// kept in memory until a reset. The request log gets a "healthlog" entry
// per request answered and a "khlwrite" entry per HTTPS request.

#include "bytes.h"
#include "eventlog.h"
#include "httpsserver.h"
#include "protocol.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace bmc {

class ControlServer;

class HealthLog
{
public:
    static constexpr size_t kRequestSize = 1008;
    static constexpr size_t kReplySize = 592;
    static constexpr uint8_t kService = 17;
    // Results.
    static constexpr int32_t kOk = 0;
    static constexpr int32_t kBadHandle = 5;
    static constexpr int32_t kBadRequest = 22;
    static constexpr int32_t kNoSpace = 28;

    using TokenCheck = std::function<bool(const std::string &token)>;

    // uuidPath: where the product UUID of the host key is read, per request.
    explicit HealthLog(EventLog &requests, std::string uuidPath = "/sys/class/dmi/id/product_uuid");

    void attach(ProtocolEngine &engine);
    void registerCommands(ControlServer &server);
    void reset();

    // One "/khlwrite" request; liveToken tells whether a session token is live.
    HttpsReply handleHttps(const HttpsRequest &request, const TokenCheck &liveToken);
    // One 1,008-byte request from either road: the 592-byte reply.
    Bytes answer(const uint8_t *request, size_t length, const std::string &road);

    // Base64 of HMAC-SHA-384(upper-case UUID in 48 zero-padded bytes,
    // the 64-character message and its zero); empty for an empty UUID.
    static std::string hostKey(const std::string &uuid);
    // The operation name "X-FUNC-TYPE" carries for an operation code.
    static const char *functionName(uint32_t operation);

    // HTTPS rate limit: at most writes requests per window (0: none); the
    // next refuseNext requests get 403 whatever the limit says.
    void setRateLimit(uint32_t writes, uint32_t windowMs);
    void refuseNext(uint32_t count);
    // The next count HTTPS answers that pass the checks: this status, and
    // with 200 a body of bodySize bytes of the real reply (-1: whole) with
    // this Content-Type.
    void shapeNext(int status, const std::string &contentType, int bodySize, uint32_t count);

    Json::Value describe() const;

private:
    struct Feeder {
        uint32_t handle = 0;
        std::string name;
        uint32_t logClass = 0;
        uint32_t flags = 0;
        uint32_t recordSize = 0;
        // Unregistered feeders stay listed, so their records can be read.
        bool active = true;
        std::vector<std::pair<uint32_t, uint32_t>> codes; // class, code
        std::vector<Bytes> codeDescriptors;
        std::vector<Bytes> fieldDescriptors;
    };
    struct Record {
        uint32_t handle;
        std::string feeder;
        std::string road;
        uint32_t instance;
        uint32_t field;
        Bytes data;
    };
    struct Shape {
        int status;
        std::string contentType;
        int bodySize;
        uint32_t count;
    };

    int32_t allocateClass(const uint8_t *request, Json::Value &entry);
    int32_t registerFeeder(const uint8_t *request, uint32_t &handle, Json::Value &entry);
    int32_t unregisterFeeder(const uint8_t *request, Json::Value &entry);
    int32_t setFeederCode(const uint8_t *request, Json::Value &entry);
    int32_t describeFeeder(const uint8_t *request, Json::Value &entry);
    int32_t logData(const uint8_t *request, const std::string &road, Json::Value &entry);
    Feeder *activeFeeder(uint32_t handle);
    bool rateLimited();
    std::string readUuid() const;
    static HttpsReply plain(int status, const std::string &text);

    EventLog &m_requests;
    const std::string m_uuidPath;
    mutable std::mutex m_mutex;
    std::map<std::string, uint32_t> m_classes;
    uint32_t m_nextClass = 0x20;
    std::map<uint32_t, Feeder> m_feeders;
    uint32_t m_nextHandle = 0x1001;
    std::vector<Record> m_records;
    uint32_t m_limitWrites = 0;
    uint32_t m_limitWindowMs = 1000;
    std::chrono::steady_clock::time_point m_windowStart;
    uint32_t m_windowWrites = 0;
    uint32_t m_refuseNext = 0;
    std::vector<Shape> m_shapes;
};

} // namespace bmc
