/*
 * Keeps the open state and reply queue of each node behind one mutex, and runs delayed tasks on a
 * separate thread. A reply enters through enqueue, which wakes blocked waiters and then calls the
 * readable callback; a reader waits with waitPending and takes the packet with pop. The nodes
 * share one condition variable, so a waiter checks its own queue again after a wake.
 */
#include "channelnodes.h"

#include <cerrno>
#include <chrono>

namespace bmc {

ChannelNodes::ChannelNodes(std::set<int> present) : m_present(std::move(present)) {}

std::set<int> ChannelNodes::present() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_present;
}

bool ChannelNodes::isPresent(int node) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_present.count(node) != 0;
}

// Only the set of existing nodes changes: a node taken away keeps its open flag and its queued
// replies.
void ChannelNodes::setPresent(std::set<int> present)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_present = std::move(present);
}

int ChannelNodes::open(int node, uint64_t &session)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_present.count(node) == 0)
        return ENOENT;
    Node &n = m_nodes[node];
    if (n.open)
        return EBUSY;
    n.open = true;
    n.session = m_nextSession++;
    session = n.session;
    return 0;
}

// The session must match, so a late release cannot close a newer open: once a node has gone from
// session 7 to session 8, releasing 7 changes nothing.
void ChannelNodes::release(int node, uint64_t session)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_nodes.find(node);
    if (it != m_nodes.end() && it->second.open && it->second.session == session)
        it->second.open = false;
    m_changed.notify_all();
}

bool ChannelNodes::isOpen(int node) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_nodes.find(node);
    return it != m_nodes.end() && it->second.open;
}

void ChannelNodes::enqueue(int node, Bytes packet)
{
    std::function<void(int)> readable;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nodes[node].replies.push_back(std::move(packet));
        readable = m_readable;
        m_changed.notify_all();
    }
    // Called on a copy after the lock is gone, because a callback that asks hasPending or pop
    // would otherwise deadlock on the mutex.
    if (readable)
        readable(node);
}

bool ChannelNodes::hasPending(int node) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_nodes.find(node);
    return it != m_nodes.end() && !it->second.replies.empty();
}

bool ChannelNodes::pop(int node, Bytes &packet)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_nodes.find(node);
    if (it == m_nodes.end() || it->second.replies.empty())
        return false;
    packet = std::move(it->second.replies.front());
    it->second.replies.pop_front();
    return true;
}

// A waiting reply wins over stop(), and it stays queued, so another reader may pop it first.
// stop() runs with the lock held and must not call back into this object. The deadline is fixed at
// entry, so wakes meant for other nodes don't lengthen the wait.
bool ChannelNodes::waitPending(int node, uint32_t ms, const std::function<bool()> &stop)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (!m_nodes[node].replies.empty())
            return true;
        if (stop())
            return false;
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout)
            return !m_nodes[node].replies.empty();
    }
}

void ChannelNodes::clearQueues()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto &entry : m_nodes)
        entry.second.replies.clear();
}

// Whatever stop() looks at must be set before this call, or the waiter finds nothing changed and
// sleeps on.
void ChannelNodes::wake()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changed.notify_all();
}

void ChannelNodes::setReadableCallback(std::function<void(int)> callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readable = std::move(callback);
}

Json::Value ChannelNodes::describe() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Json::Value present(Json::arrayValue), open(Json::arrayValue), pending(Json::objectValue);
    for (int n : m_present)
        present.append(n);
    for (const auto &entry : m_nodes) {
        if (entry.second.open)
            open.append(entry.first);
        if (!entry.second.replies.empty())
            pending[std::to_string(entry.first)] = Json::UInt(entry.second.replies.size());
    }
    Json::Value v;
    v["present"] = present;
    v["open"] = open;
    v["pending"] = pending;
    return v;
}

namespace {
uint64_t steadyMs()
{
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
} // namespace

Scheduler::Scheduler() : m_thread([this] { run(); }) {}

Scheduler::~Scheduler()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        m_changed.notify_all();
    }
    m_thread.join();
}

void Scheduler::after(uint32_t ms, std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tasks.emplace(steadyMs() + ms, std::move(task));
    // Wakes the thread even if it is sleeping towards a later task, so that an earlier due time
    // takes effect.
    m_changed.notify_all();
}

void Scheduler::cancelAll()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_tasks.clear();
}

void Scheduler::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        if (m_tasks.empty()) {
            m_changed.wait(lock);
            continue;
        }
        const uint64_t due = m_tasks.begin()->first;
        const uint64_t now = steadyMs();
        if (due > now) {
            m_changed.wait_for(lock, std::chrono::milliseconds(due - now));
            continue;
        }
        std::function<void()> task = std::move(m_tasks.begin()->second);
        m_tasks.erase(m_tasks.begin());
        // Unlocked so that a task may itself call after or cancelAll. A task already taken out
        // here can no longer be cancelled, and it must not throw, since nothing on this thread
        // catches it.
        lock.unlock();
        task();
        lock.lock();
    }
}

} // namespace bmc
