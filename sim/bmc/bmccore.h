#pragma once

// Everything behind the device nodes, shared by the FUSE layer and the
// control socket: nodes and their reply queues, the packet handlers, the
// fault plan, the BMC facts and the two logs (device events, requests).

#include "bmcfacts.h"
#include "bmcmodules.h"
#include "channelnodes.h"
#include "eventlog.h"
#include "faultplan.h"
#include "protocol.h"

#include <functional>
#include <set>
#include <sys/types.h>

namespace bmc {

struct Options {
    std::string mountPoint = "/dev/vroxa";
    std::string controlSocket;
    std::set<int> nodes = {0, 1, 2, 3};
    bool poll = true;
    // How long a read waits for a reply before EAGAIN (0: not at all).
    uint32_t readWaitMs = 0;
    bool foreground = false;
    // The BMC's certificate and key (PEM); made at start when empty.
    std::string certificateFile;
    std::string keyFile;
};

class BmcCore
{
public:
    explicit BmcCore(const Options &options);

    // Device operations; each returns 0 or an errno.
    int openNode(int node, pid_t pid, uint64_t &session);
    void releaseNode(int node, uint64_t session);
    int writeNode(int node, uint64_t session, const uint8_t *data, size_t size);
    // stop() tells a waiting read that its caller gave up.
    int readNode(int node, uint64_t session, size_t size, Bytes &out,
                 const std::function<bool()> &stop);
    bool pollNode(int node);

    // Back to the start: faults, queues, late replies, logs, facts, nodes.
    void reset();

    const Options &options() const { return m_options; }
    ChannelNodes &nodes() { return m_nodes; }
    FaultPlan &faults() { return m_faults; }
    FactsStore &facts() { return m_facts; }
    EventLog &events() { return m_events; }
    EventLog &requests() { return m_requests; }
    ProtocolEngine &protocol() { return m_protocol; }
    // Channel security, blob store, repository and Redfish resources.
    BmcModules &modules() { return m_modules; }

private:
    static int commandOf(const uint8_t *data, size_t size);
    static int serviceOf(const uint8_t *data, size_t size);
    void deliver(int node, std::vector<Outgoing> replies);

    const Options m_options;
    FactsStore m_facts;
    FaultPlan m_faults;
    EventLog m_events;
    EventLog m_requests;
    ChannelNodes m_nodes;
    ProtocolEngine m_protocol;
    BmcModules m_modules;
    Scheduler m_scheduler;
};

} // namespace bmc
