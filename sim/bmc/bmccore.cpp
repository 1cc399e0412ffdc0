/*
 * Carries the device nodes' operations between the reply queues and the packet handlers. A write
 * goes to the protocol engine, whose replies are queued for the node at once or later through the
 * scheduler, and a read takes them off again. Open, write and read ask the fault plan for an errno
 * to return instead, and each operation, failed ones too, adds a device event.
 */
#include "bmccore.h"

#include <cerrno>

namespace bmc {

BmcCore::BmcCore(const Options &options)
    : m_options(options), m_nodes(options.nodes), m_protocol(m_faults, m_requests, m_facts),
      m_modules(m_requests)
{
    m_modules.attach(m_protocol);
    m_protocol.setFilter(&m_modules.security());
}

// -1 for a packet shorter than a header: writeNode asks the fault plan before it checks the size.
int BmcCore::commandOf(const uint8_t *data, size_t size)
{
    return size >= kHeaderSize ? getU16(data + 4) : -1;
}

int BmcCore::serviceOf(const uint8_t *data, size_t size)
{
    return size >= kHeaderSize ? data[6] : -1;
}

int BmcCore::openNode(int node, pid_t pid, uint64_t &session)
{
    int error = 0;
    if (!m_nodes.isPresent(node)) {
        // An absent node answers before the fault plan is asked, so a planned open error is not
        // used up on it.
        error = ENOENT;
    } else if (auto fault = m_faults.takeDevice(FaultKind::OpenError, node, -1, -1)) {
        error = fault->error;
    } else {
        error = m_nodes.open(node, session);
    }
    Json::Value e;
    e["node"] = node;
    e["pid"] = Json::Int(pid);
    e["errno"] = error;
    if (error == 0)
        e["session"] = Json::UInt64(session);
    m_events.add("open", std::move(e));
    return error;
}

void BmcCore::releaseNode(int node, uint64_t session)
{
    m_nodes.release(node, session);
    m_protocol.release(session);
    Json::Value e;
    e["node"] = node;
    e["session"] = Json::UInt64(session);
    m_events.add("release", std::move(e));
}

int BmcCore::writeNode(int node, uint64_t session, const uint8_t *data, size_t size)
{
    int error = 0;
    // A planned fault wins over EINVAL, and either one keeps the packet from the engine.
    if (auto fault = m_faults.takeDevice(FaultKind::WriteError, node, commandOf(data, size),
                                         serviceOf(data, size)))
        error = fault->error;
    else if (size < kHeaderSize || size > kMaxPacket)
        error = EINVAL;
    Json::Value e;
    e["node"] = node;
    e["length"] = Json::UInt(size);
    e["errno"] = error;
    m_events.add("write", std::move(e));
    if (error != 0)
        return error;
    deliver(node, m_protocol.handle(node, session, data, size));
    return 0;
}

// With delays of 0, 50 and 10 ms the first packet is queued at once and the other two are due
// after 50 ms.
void BmcCore::deliver(int node, std::vector<Outgoing> replies)
{
    // Replies keep their order: once one is late, the rest follow it.
    uint32_t delay = 0;
    for (Outgoing &reply : replies) {
        delay = std::max(delay, reply.delayMs);
        if (delay == 0) {
            m_nodes.enqueue(node, std::move(reply.packet));
        } else {
            auto packet = std::make_shared<Bytes>(std::move(reply.packet));
            m_scheduler.after(delay, [this, node, packet] { m_nodes.enqueue(node, *packet); });
        }
    }
}

int BmcCore::readNode(int node, uint64_t, size_t size, Bytes &out,
                      const std::function<bool()> &stop)
{
    int error = 0;
    if (auto fault = m_faults.takeDevice(FaultKind::ReadError, node, -1, -1)) {
        error = fault->error;
    } else if (!m_nodes.pop(node, out)) {
        error = EAGAIN;
        // The second pop can still fail when another reader was quicker; EAGAIN then stands.
        if (m_options.readWaitMs != 0 && m_nodes.waitPending(node, m_options.readWaitMs, stop) &&
            m_nodes.pop(node, out))
            error = 0;
    }
    Json::Value e;
    e["node"] = node;
    e["size"] = Json::UInt(size);
    e["errno"] = error;
    if (error == 0) {
        // Logged before the cut: a 100-byte reply read with size 40 logs 100.
        e["length"] = Json::UInt(out.size());
        // A short read takes the whole reply; the rest is lost.
        if (out.size() > size)
            out.resize(size);
    }
    m_events.add("read", std::move(e));
    return error;
}

bool BmcCore::pollNode(int node)
{
    const bool pending = m_nodes.hasPending(node);
    Json::Value e;
    e["node"] = node;
    e["pending"] = pending;
    m_events.add("poll", std::move(e));
    return pending;
}

void BmcCore::reset()
{
    m_faults.clear();
    // Comes before the queues are emptied, so that a reply still waiting here does not land in a
    // cleared one.
    m_scheduler.cancelAll();
    m_nodes.clearQueues();
    m_nodes.setPresent(m_options.nodes);
    m_facts.reset();
    m_modules.reset();
    m_events.clear();
    m_requests.clear();
}

} // namespace bmc
