#pragma once

// The BMC's side of the channel protocol: every packet written to a node
// is one request with an 8-byte header (PktLen, Sequence, Command,
// ServiceId, PacketFlags; little-endian). The reply echoes the sequence
// and the service, carries the command with bit 15 set, or is a
// channel-error reply (command 0xFFFF, u32 code at 8). Command handlers
// register per service and command; the fault plan then bends the reply.

#include "bmcfacts.h"
#include "bytes.h"
#include "eventlog.h"
#include "faultplan.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace bmc {

constexpr size_t kHeaderSize = 8;
constexpr size_t kMaxPacket = 4096;
constexpr uint16_t kReplyBit = 0x8000;
constexpr uint16_t kChannelErrorCommand = 0xFFFF;
// Channel-error codes.
constexpr uint32_t kErrorUnknownCommand = 0xFFFF0001u;
constexpr uint32_t kErrorBadLength = 0xFFFF0002u;
constexpr uint32_t kErrorAccessDenied = 0xFFFF0004u;

constexpr uint16_t kCommandStatus = 0x0002;
constexpr uint16_t kCommandPing = 0x0FFF;

struct Request {
    int node = -1;
    uint64_t session = 0; // one per open of a node
    Bytes packet;
    uint16_t pktLen = 0;
    uint16_t sequence = 0;
    uint16_t command = 0;
    uint8_t service = 0;
    uint8_t flags = 0;
};

// One reply packet and when it becomes readable.
struct Outgoing {
    Bytes packet;
    uint32_t delayMs = 0;
};

// Sees every request before its handler and every reply after it: channel
// security decrypts and refuses requests and encrypts replies here.
class PacketFilter
{
public:
    enum class Verdict {
        Pass,         // handle the request as it is
        Decrypted,    // handle the (now plain) request; seal its replies
        Refuse,       // send the refusal instead, as it is
        RefuseSealed, // send the refusal instead, sealed
    };
    virtual ~PacketFilter() = default;
    virtual Verdict inbound(Request &request, Bytes &refusal) = 0;
    virtual void outbound(const Request &request, Bytes &reply) = 0;
    // The session's node was closed.
    virtual void release(uint64_t session) = 0;
};

class ProtocolEngine
{
public:
    // Fills reply (a whole packet); false: no reply at all.
    using Handler = std::function<bool(const Request &, Bytes &reply)>;

    ProtocolEngine(FaultPlan &faults, EventLog &requests, FactsStore &facts);

    void registerCommand(uint8_t service, uint16_t command, Handler handler);
    // The caller keeps ownership; null: none.
    void setFilter(PacketFilter *filter);
    void release(uint64_t session);
    // One request packet written to a node: the replies to queue, in order.
    std::vector<Outgoing> handle(int node, uint64_t session, const uint8_t *data, size_t length);

    // A zeroed packet of length bytes with the reply header for request.
    static Bytes replyFor(const Request &request, size_t length);
    static Bytes channelError(const Request &request, uint32_t code, size_t length = 12);

private:
    bool ping(const Request &request, Bytes &reply);
    bool status(const Request &request, Bytes &reply);
    void logRequest(const Request &request);
    void applyFault(const Request &request, const Fault &fault, Bytes &reply,
                    std::vector<Outgoing> &out);

    FaultPlan &m_faults;
    EventLog &m_requests;
    FactsStore &m_facts;
    std::mutex m_mutex;
    std::map<std::pair<uint8_t, uint16_t>, Handler> m_handlers;
    PacketFilter *m_filter = nullptr;
};

} // namespace bmc
