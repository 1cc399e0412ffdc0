#pragma once

// The device nodes "d0ccbN" as the driver holds them: which exist, which
// are open (each open is exclusive and starts a new session), and the
// reply packets waiting to be read on each. Replies stay queued across a
// close, as late answers from the BMC would; clearQueues drops them.

#include "bytes.h"

#include <json/json.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace bmc {

class ChannelNodes
{
public:
    static constexpr int kMaxNodes = 64;

    explicit ChannelNodes(std::set<int> present);

    std::set<int> present() const;
    bool isPresent(int node) const;
    void setPresent(std::set<int> present);

    // 0 with a new session, or EBUSY / ENOENT.
    int open(int node, uint64_t &session);
    // Undoes an open whose reply never reached the kernel.
    void release(int node, uint64_t session);
    bool isOpen(int node) const;

    void enqueue(int node, Bytes packet);
    bool hasPending(int node) const;
    // The oldest reply; false when none is waiting.
    bool pop(int node, Bytes &packet);
    // Waits up to ms for a reply or until stop() answers true.
    bool waitPending(int node, uint32_t ms, const std::function<bool()> &stop);
    void clearQueues();
    // Wakes waiters (an interrupted read).
    void wake();

    // Called (without the lock held) after a reply became readable.
    void setReadableCallback(std::function<void(int)> callback);

    Json::Value describe() const;

private:
    struct Node {
        bool open = false;
        uint64_t session = 0;
        std::deque<Bytes> replies;
    };

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::set<int> m_present;
    std::map<int, Node> m_nodes;
    uint64_t m_nextSession = 1;
    std::function<void(int)> m_readable;
};

// Runs delayed work (late replies) on one thread.
class Scheduler
{
public:
    Scheduler();
    ~Scheduler();
    void after(uint32_t ms, std::function<void()> task);
    // Drops every task not yet run.
    void cancelAll();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::multimap<uint64_t, std::function<void()>> m_tasks; // by due time in ms
    bool m_stop = false;
    std::thread m_thread; // last: starts once the rest exists
};

} // namespace bmc
