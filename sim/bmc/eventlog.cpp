/*
 * Keeps numbered entries in a bounded queue that readers can list or wait on, behind one mutex.
 * add stamps an entry, drops the oldest ones beyond the capacity and wakes the waiters; since and
 * waitFor then select by id, type and node.
 */
#include "eventlog.h"

#include <chrono>

namespace bmc {

uint64_t EventLog::add(const std::string &type, Json::Value entry)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const uint64_t id = m_nextId++;
    entry["id"] = Json::UInt64(id);
    entry["type"] = type;
    m_entries.push_back(std::move(entry));
    while (m_entries.size() > m_capacity)
        m_entries.pop_front();
    m_changed.notify_all();
    return id;
}

bool EventLog::matches(const Json::Value &entry, const std::string &type, int node)
{
    if (!type.empty() && entry["type"].asString() != type)
        return false;
    // An entry without a "node" member passes only when no node is asked for.
    if (node >= 0 && (!entry.isMember("node") || entry["node"].asInt() != node))
        return false;
    return true;
}

Json::Value EventLog::since(uint64_t since, const std::string &type, int node) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value list(Json::arrayValue);
    for (const Json::Value &e : m_entries) {
        if (e["id"].asUInt64() >= since && matches(e, type, node))
            list.append(e);
    }
    return list;
}

// Gives the oldest match still kept, which may be older than the call. With since 5 and a next id
// of 9, the first search covers 5 to 8 and later ones start at 9.
bool EventLog::waitFor(uint64_t since, const std::string &type, int node, uint32_t timeoutMs,
                       Json::Value &entry) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        for (const Json::Value &e : m_entries) {
            if (e["id"].asUInt64() >= since && matches(e, type, node)) {
                entry = e;
                return true;
            }
        }
        // Entries before the wait began are not searched again.
        since = std::max<uint64_t>(since, m_nextId);
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            // An entry may have been added just as the time ran out, so the log is searched once
            // more before giving up.
            for (const Json::Value &e : m_entries) {
                if (e["id"].asUInt64() >= since && matches(e, type, node)) {
                    entry = e;
                    return true;
                }
            }
            return false;
        }
    }
}

uint64_t EventLog::next() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nextId;
}

void EventLog::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // m_nextId stays as it is, so a "since" taken before the clear still works.
    m_entries.clear();
}

} // namespace bmc
