#include "faultplan.h"

#include <cerrno>
#include <map>

namespace bmc {

namespace {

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

bool isDevice(FaultKind kind)
{
    return kind == FaultKind::OpenError || kind == FaultKind::WriteError ||
           kind == FaultKind::ReadError;
}

// An optional integer member within [low, high].
bool intMember(const Json::Value &json, const char *name, int64_t low, int64_t high, int64_t &value,
               std::string &error)
{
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

const char *faultKindName(FaultKind kind)
{
    for (const auto &entry : kindsByName()) {
        if (entry.second == kind)
            return entry.first.c_str();
    }
    return "?";
}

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
    if (f.kind == FaultKind::Short && f.length < 8) {
        error = "short needs \"length\" of at least 8";
        return false;
    }
    if (f.kind == FaultKind::Runt && f.length < 0)
        f.length = 4;
    if (f.kind == FaultKind::Runt && f.length > 7) {
        error = "a runt is at most 7 bytes";
        return false;
    }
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

std::optional<Fault> FaultPlan::take(bool device, FaultKind kind, int node, int command,
                                     int service)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it) {
        if (isDevice(it->kind) != device || (device && it->kind != kind))
            continue;
        if ((it->node >= 0 && it->node != node) ||
            (it->command >= 0 && command >= 0 && it->command != command) ||
            (it->service >= 0 && service >= 0 && it->service != service))
            continue;
        Fault f = *it;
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
        v["count"] = Json::Int64(f.count);
        list.append(v);
    }
    return list;
}

} // namespace bmc
