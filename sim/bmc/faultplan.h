#pragma once

// Faults a test scripts through the control socket. Each fault matches a
// node, a command and a service (each may be "any") and is used up by the
// given number of matching requests (or opens, reads, writes); -1 never
// runs out. The first matching fault in the order they were added wins.

#include "bytes.h"

#include <json/json.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace bmc {

enum class FaultKind {
    // Device faults: the system call fails with an errno.
    OpenError,
    WriteError,
    ReadError,
    // Reply faults: what the BMC sends back.
    Silence,      // no reply
    Stale,        // foreign-sequence replies before the real one
    Sequence,     // the reply carries another sequence number
    Runt,         // the reply cut to fewer than 8 bytes
    PktLen,       // the reply's PktLen word replaced
    Truncate,     // fewer bytes sent than PktLen says
    ChannelError, // a channel-error reply instead
    Delay,        // the reply arrives later
    Raw,          // these exact bytes instead
    Short,        // the reply cut, PktLen saying so, before it is sealed
};

struct Fault {
    FaultKind kind = FaultKind::Silence;
    int node = -1;
    int command = -1;
    int service = -1;
    int64_t count = 1;
    int error = 0;               // device faults
    uint32_t stale = 1;          // Stale: how many
    int sequence = -1;           // Sequence: the value (-1: the request's, changed)
    int pktLen = -1;             // PktLen: the value
    int length = -1;             // Runt, PktLen, Truncate, ChannelError, Short: bytes sent
    uint32_t code = 0xFFFF0001u; // ChannelError
    uint32_t delayMs = 0;        // every reply fault
    Bytes raw;                   // Raw
};

// Reads a fault from its control-socket form; false with a reason.
bool faultFromJson(const Json::Value &json, Fault &fault, std::string &error);
const char *faultKindName(FaultKind kind);

class FaultPlan
{
public:
    void add(const Fault &fault);
    void clear();
    // Uses up one count of the first device fault of this kind that matches.
    std::optional<Fault> takeDevice(FaultKind kind, int node, int command, int service);
    // Uses up one count of the first reply fault that matches a request.
    std::optional<Fault> takeReply(int node, int command, int service);
    Json::Value describe() const;

private:
    std::optional<Fault> take(bool device, FaultKind kind, int node, int command, int service);

    mutable std::mutex m_mutex;
    std::vector<Fault> m_faults;
};

// Faults of the REST service (HTTPS road): the N-th request that matches
// a method and a path pattern ("*" any run of characters, letter case
// ignored) gets a status, a reset, silence, a cut body, a body of another
// shape, a member of another type or a header missing. With "after", the
// request takes effect first and only its answer is lost or spoilt.
enum class RestFaultKind {
    Status,     // this status with an error body
    Reset,      // the connection reset, no answer
    Silence,    // no answer until the client gives up
    Cut,        // the answer's body cut in the middle (its length says whole)
    Shape,      // the answer's JSON in an array instead of an object
    MemberType, // one member of the answer with a value of another type
    DropHeader, // the real answer without one header (its name, any case)
};

struct RestFault {
    RestFaultKind kind = RestFaultKind::Status;
    std::string method; // empty: any
    std::string pattern;
    int64_t nth = 1;   // the first matching request it answers (1: the next)
    int64_t count = 1; // how many from there (-1: all)
    int status = 500;
    std::string member; // MemberType: empty for the first member
    std::string header; // DropHeader
    bool after = false;
    int64_t delayMs = 0; // a busy BMC: the answer leaves this much later
    int64_t seen = 0;
};

bool restFaultFromJson(const Json::Value &json, RestFault &fault, std::string &error);
const char *restFaultKindName(RestFaultKind kind);
// The pattern matches the path ("*" any run, letter case ignored).
bool restPathMatches(const std::string &pattern, const std::string &path);
// Another JSON type for a member's value (a number for text, text for a
// number, ...), in the answer's body; false when the body holds no such
// member.
bool retypeMember(std::string &body, const std::string &member);

class RestFaultPlan
{
public:
    void add(const RestFault &fault);
    void clear();
    // Counts the request against every fault that matches it; the first
    // whose turn it is answers it.
    std::optional<RestFault> take(const std::string &method, const std::string &path);
    Json::Value describe() const;

private:
    mutable std::mutex m_mutex;
    std::vector<RestFault> m_faults;
};

} // namespace bmc
