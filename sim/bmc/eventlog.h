#pragma once

// A bounded, numbered log of what happened (device events, requests) that
// the control socket reads and waits on. Ids keep growing across clears.

#include <json/json.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace bmc {

class EventLog
{
public:
    explicit EventLog(size_t capacity = 50000) : m_capacity(capacity) {}

    // Stamps "id" and "type" into entry and keeps it; returns the id.
    uint64_t add(const std::string &type, Json::Value entry);
    // Entries with id >= since, optionally only of one type and node (-1: any).
    Json::Value since(uint64_t since, const std::string &type, int node) const;
    // The first entry with id >= since that matches; false after timeoutMs.
    bool waitFor(uint64_t since, const std::string &type, int node, uint32_t timeoutMs,
                 Json::Value &entry) const;
    // The id the next entry will get.
    uint64_t next() const;
    void clear();

private:
    static bool matches(const Json::Value &entry, const std::string &type, int node);

    const size_t m_capacity;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<Json::Value> m_entries;
    uint64_t m_nextId = 1;
};

} // namespace bmc
