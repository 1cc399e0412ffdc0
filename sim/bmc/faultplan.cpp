/*
 * Parses the faults a test scripts, keeps them in two lists and hands out the one that applies to
 * a request. The two FromJson functions check a JSON form and fill a plain struct, add() stores
 * it, and take() later searches the list in order, returns a copy and drops entries that are used
 * up. The first plan counts down what is left of a fault, while the REST plan counts up the
 * requests a fault has seen. Each plan guards its list with its own mutex, so faults can be added
 * while requests are served.
 */
#include "faultplan.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <memory>

namespace bmc {

namespace {

// One table serves both directions: faultFromJson looks a name up and faultKindName searches by
// value. A new kind needs an entry here to be scripted and to be listed under its name.
const std::map<std::string, FaultKind> &kindsByName()
{
    static const std::map<std::string, FaultKind> kinds = {
        {"open-error", FaultKind::OpenError},
        {"write-error", FaultKind::WriteError},
        {"read-error", FaultKind::ReadError},
        {"silence", FaultKind::Silence},
        {"stale", FaultKind::Stale},
        {"sequence", FaultKind::Sequence},
        {"runt", FaultKind::Runt},
        {"pktlen", FaultKind::PktLen},
        {"truncate", FaultKind::Truncate},
        {"channel-error", FaultKind::ChannelError},
        {"delay", FaultKind::Delay},
        {"raw", FaultKind::Raw},
        {"short", FaultKind::Short},
    };
    return kinds;
}

// Splits the kinds into two groups that never compete in take(): a device lookup skips reply
// faults and a reply lookup skips device faults. A kind counts as a reply fault unless it is
// listed here.
bool isDevice(FaultKind kind)
{
    return kind == FaultKind::OpenError || kind == FaultKind::WriteError ||
           kind == FaultKind::ReadError;
}

// An optional integer member within [low, high].
bool intMember(const Json::Value &json, const char *name, int64_t low, int64_t high, int64_t &value,
               std::string &error)
{
    // An absent member leaves the caller's default alone, and that default may lie outside the
    // range. So "value" starts at -1 although only 0 to 0xFFFF is accepted, and a -1 afterwards
    // means it was not given.
    if (!json.isMember(name))
        return true;
    const Json::Value &v = json[name];
    if (!v.isIntegral() || v.asInt64() < low || v.asInt64() > high) {
        error = std::string("bad \"") + name + "\"";
        return false;
    }
    value = v.asInt64();
    return true;
}

} // namespace

// The pointer leads to a key of the static map, so it stays valid after the call.
const char *faultKindName(FaultKind kind)
{
    for (const auto &entry : kindsByName()) {
        if (entry.second == kind)
            return entry.first.c_str();
    }
    return "?";
}

// Builds the fault in a local variable and assigns it at the very end, so a refused form leaves
// the caller's fault as it was. Range checks come first, then those that depend on the kind.
bool faultFromJson(const Json::Value &json, Fault &fault, std::string &error)
{
    const auto kind = kindsByName().find(json.get("type", "").asString());
    if (kind == kindsByName().end()) {
        error = "unknown fault type";
        return false;
    }
    Fault f;
    f.kind = kind->second;
    int64_t node = -1, command = -1, service = -1, count = 1, err = 0, stale = 1, sequence = -1,
            pktLen = -1, length = -1, code = 0xFFFF0001u, delay = 0;
    if (!intMember(json, "node", -1, 1023, node, error) ||
        !intMember(json, "command", -1, 0xFFFF, command, error) ||
        !intMember(json, "service", -1, 0xFF, service, error) ||
        !intMember(json, "count", -1, INT32_MAX, count, error) ||
        !intMember(json, "errno", 1, 4095, err, error) ||
        !intMember(json, "stale", 1, 64, stale, error) ||
        !intMember(json, "sequence", -1, 0xFFFF, sequence, error) ||
        !intMember(json, "value", 0, 0xFFFF, pktLen, error) ||
        !intMember(json, "length", 0, 4096, length, error) ||
        !intMember(json, "code", 0, 0xFFFFFFFFll, code, error) ||
        !intMember(json, "delay_ms", 0, 600000, delay, error))
        return false;
    // The range from -1 to INT32_MAX lets 0 through, so it is refused here. In take() a zero count
    // would be neither lowered nor erased, and the fault would last for ever.
    if (count == 0) {
        error = "bad \"count\"";
        return false;
    }
    f.node = int(node);
    f.command = int(command);
    f.service = int(service);
    f.count = count;
    f.error = int(err);
    f.stale = uint32_t(stale);
    f.sequence = int(sequence);
    f.pktLen = int(pktLen);
    f.length = int(length);
    f.code = uint32_t(code);
    f.delayMs = uint32_t(delay);
    // intMember accepts only 1 to 4095, so a 0 here means that the member was absent.
    if (isDevice(f.kind) && f.error == 0) {
        error = "device faults need \"errno\"";
        return false;
    }
    if (f.kind == FaultKind::PktLen && f.pktLen < 0) {
        error = "pktlen needs \"value\"";
        return false;
    }
    if (f.kind == FaultKind::Truncate && f.length < 0) {
        error = "truncate needs \"length\"";
        return false;
    }
    // An absent length is still -1 and is refused by the same test.
    if (f.kind == FaultKind::Short && f.length < 8) {
        error = "short needs \"length\" of at least 8";
        return false;
    }
    // Without a length, a runt is 4 bytes long; a given length of 0 to 7 is kept.
    if (f.kind == FaultKind::Runt && f.length < 0)
        f.length = 4;
    if (f.kind == FaultKind::Runt && f.length > 7) {
        error = "a runt is at most 7 bytes";
        return false;
    }
    // The hex is decoded straight into f.raw, and for this kind only.
    if (f.kind == FaultKind::Raw &&
        (!fromHex(json.get("hex", "").asString(), f.raw) || f.raw.size() > 4096)) {
        error = "raw needs \"hex\" of at most 4096 bytes";
        return false;
    }
    fault = f;
    return true;
}

void FaultPlan::add(const Fault &fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(fault);
}

void FaultPlan::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

// Finds the first fault of the right group that matches, uses up one count and returns a copy. For
// device faults the kind must match too; for reply faults the argument is ignored and the caller
// learns the kind from the result.
std::optional<Fault> FaultPlan::take(bool device, FaultKind kind, int node, int command,
                                     int service)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (isDevice(it->kind) != device || (device && it->kind != kind))
            continue;
        // A negative value in the fault matches anything. A negative command or service from the
        // caller passes as well, so a fault for command 5 fires when the caller gives -1. The node
        // has no such exception: a fault for node 3 fires for node 3 only.
        if ((it->node >= 0 && it->node != node) ||
            (it->command >= 0 && command >= 0 && it->command != command) ||
            (it->service >= 0 && service >= 0 && it->service != service))
            continue;
        // Copied first, because erase() below destroys the entry. The copy holds the count from
        // before this use.
        Fault f = *it;
        // A count of 2 drops to 1 at the first use and to 0 at the second, which erases the fault.
        // A count of -1 skips the decrement and stays.
        if (it->count > 0 && --it->count == 0)
            m_faults.erase(it);
        return f;
    }
    return std::nullopt;
}

std::optional<Fault> FaultPlan::takeDevice(FaultKind kind, int node, int command, int service)
{
    return take(true, kind, node, command, service);
}

std::optional<Fault> FaultPlan::takeReply(int node, int command, int service)
{
    // Silence only fills the argument, since take() compares the kind for device faults alone.
    return take(false, FaultKind::Silence, node, command, service);
}

Json::Value FaultPlan::describe() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value list(Json::arrayValue);
    for (const Fault &f : m_faults) {
        Json::Value v;
        v["type"] = faultKindName(f.kind);
        v["node"] = f.node;
        v["command"] = f.command;
        v["service"] = f.service;
        // This is the count still left, as take() lowers it in place.
        v["count"] = Json::Int64(f.count);
        list.append(v);
    }
    return list;
}

namespace {

const std::map<std::string, RestFaultKind> &restKindsByName()
{
    static const std::map<std::string, RestFaultKind> kinds = {
        {"status", RestFaultKind::Status},
        {"reset", RestFaultKind::Reset},
        {"silence", RestFaultKind::Silence},
        {"cut", RestFaultKind::Cut},
        {"shape", RestFaultKind::Shape},
        {"member-type", RestFaultKind::MemberType},
        {"drop-header", RestFaultKind::DropHeader},
    };
    return kinds;
}

bool globMatch(const char *pattern, const char *text)
{
    // Iterative "*" matching with one back-track point.
    const char *star = nullptr, *resume = nullptr;
    while (*text) {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (std::tolower(static_cast<unsigned char>(*pattern)) ==
                   std::tolower(static_cast<unsigned char>(*text))) {
            ++pattern;
            ++text;
        } else if (star) {
            // On a mismatch the latest star takes one more character and the pattern starts again
            // just behind it. Earlier stars need no retry, because the latest one can take
            // whatever they would have taken.
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over match an empty run, so "/a*" matches "/a". Any other rest of the pattern is
    // a mismatch.
    while (*pattern == '*')
        ++pattern;
    return *pattern == 0;
}

// A value of another JSON type than the one given.
Json::Value otherType(const Json::Value &value)
{
    if (value.isString())
        return Json::Value(7);
    if (value.isNumeric() || value.isBool())
        return Json::Value("abc");
    if (value.isArray())
        return Json::Value(Json::objectValue);
    if (value.isObject()) {
        Json::Value list(Json::arrayValue);
        list.append(1);
        list.append(2);
        return list;
    }
    // Reached for null, which is none of the types above.
    return Json::Value(Json::arrayValue);
}

} // namespace

const char *restFaultKindName(RestFaultKind kind)
{
    for (const auto &entry : restKindsByName())
        if (entry.second == kind)
            return entry.first.c_str();
    return "?";
}

bool restPathMatches(const std::string &pattern, const std::string &path)
{
    // A trailing slash is no different path.
    std::string p = pattern, t = path;
    // The size test keeps the root path "/" from becoming empty, while "/a//" becomes "/a".
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    while (t.size() > 1 && t.back() == '/')
        t.pop_back();
    return globMatch(p.c_str(), t.c_str());
}

// Parses the body, swaps one value and writes the whole body anew. On false the body is unchanged.
// On success its spacing, member order and length can differ, so a length taken before the call no
// longer holds.
bool retypeMember(std::string &body, const std::string &member)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors) || !root.isObject())
        return false;
    std::string name = member;
    // jsoncpp returns the names sorted, so the first member is the first by name, not by place in
    // the body. Names with a leading @ are passed over here but can still be asked for explicitly.
    if (name.empty())
        for (const std::string &n : root.getMemberNames())
            if (!n.empty() && n[0] != '@') {
                name = n;
                break;
            }
    if (name.empty() || !root.isMember(name))
        return false;
    root[name] = otherType(root[name]);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    body = Json::writeString(writer, root);
    return true;
}

bool restFaultFromJson(const Json::Value &json, RestFault &fault, std::string &error)
{
    const auto kind = restKindsByName().find(json.get("kind", "").asString());
    if (kind == restKindsByName().end()) {
        error = "unknown REST fault kind";
        return false;
    }
    RestFault f;
    f.kind = kind->second;
    // A const lookup of an absent member gives null, which is not a string, so an absent path and
    // one of the wrong type both end here.
    if (!json["path"].isString() || json["path"].asString().empty() ||
        json["path"].asString().size() > 1024) {
        error = "a REST fault needs \"path\"";
        return false;
    }
    f.pattern = json["path"].asString();
    if (json.isMember("method") && !json["method"].isString()) {
        error = "bad \"method\"";
        return false;
    }
    f.method = json.get("method", "").asString();
    int64_t nth = 1, count = 1, status = 500, delay = 0;
    if (!intMember(json, "nth", 1, INT32_MAX, nth, error) ||
        !intMember(json, "count", -1, INT32_MAX, count, error) ||
        !intMember(json, "status", 100, 599, status, error) ||
        !intMember(json, "delay_ms", 0, 600000, delay, error))
        return false;
    // With a count of 0 the fault would never be due in take(), and so would never be erased
    // either.
    if (count == 0) {
        error = "bad \"count\"";
        return false;
    }
    if (json.isMember("member") && !json["member"].isString()) {
        error = "bad \"member\"";
        return false;
    }
    if (f.kind == RestFaultKind::DropHeader &&
        (!json["header"].isString() || json["header"].asString().empty())) {
        error = "a drop-header fault needs \"header\"";
        return false;
    }
    if (json.isMember("after") && !json["after"].isBool()) {
        error = "bad \"after\"";
        return false;
    }
    f.nth = nth;
    f.count = count;
    f.status = int(status);
    f.member = json.get("member", "").asString();
    f.after = json.get("after", false).asBool();
    f.delayMs = delay;
    f.header = json.get("header", "").asString();
    fault = f;
    return true;
}

void RestFaultPlan::add(const RestFault &fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(fault);
}

void RestFaultPlan::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.clear();
}

// A matching fault counts the request even when another fault answers it, so nth runs from the
// moment a fault was added and does not depend on its neighbours.
std::optional<RestFault> RestFaultPlan::take(const std::string &method, const std::string &path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::optional<RestFault> chosen;
    for (auto it = m_faults.begin(); it != m_faults.end();) {
        if ((!it->method.empty() && strcasecmp(it->method.c_str(), method.c_str()) != 0) ||
            !restPathMatches(it->pattern, path)) {
            ++it;
            continue;
        }
        ++it->seen;
        // Due for count requests from the nth on: nth 3 with count 2 is due when seen is 3 and 4.
        // A negative count has no upper end. The 64-bit sum cannot overflow with the ranges
        // restFaultFromJson allows.
        const bool due = it->seen >= it->nth && (it->count < 0 || it->seen < it->nth + it->count);
        if (due && !chosen)
            chosen = *it;
        // Erased at its last due request, 3 + 2 - 1 = 4 in that example. This happens even if an
        // earlier fault was chosen, so two single-use faults due at the same request are both gone
        // after it.
        if (it->count >= 0 && it->seen >= it->nth + it->count - 1 && due)
            it = m_faults.erase(it);
        else
            ++it;
    }
    return chosen;
}

Json::Value RestFaultPlan::describe() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value list(Json::arrayValue);
    for (const RestFault &f : m_faults) {
        Json::Value v;
        v["kind"] = restFaultKindName(f.kind);
        v["method"] = f.method;
        v["path"] = f.pattern;
        v["nth"] = Json::Int64(f.nth);
        // Unlike in FaultPlan, this is the scripted count and does not shrink; seen shows the
        // progress.
        v["count"] = Json::Int64(f.count);
        v["seen"] = Json::Int64(f.seen);
        if (f.kind == RestFaultKind::Status)
            v["status"] = f.status;
        if (f.delayMs > 0)
            v["delay_ms"] = Json::Int64(f.delayMs);
        list.append(v);
    }
    return list;
}

} // namespace bmc
