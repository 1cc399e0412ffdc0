#pragma once

// The library's channel device nodes served by the emulator's BMC side in
// this process: each open of a node is a SOCK_SEQPACKET socket pair and a
// session of the emulator, so the library runs its real channel, security
// and command code against the emulator without the sandbox. Clock and
// waits run on a test clock.

#include "bmcside.h"
#include "testsupport.h"
#include "vrsrv/channeldevice.h"
#include "vrsrv/config.h"
#include "vrsrv/platform.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bmcsectest {

class InProcessChannel : public vrsrv::ChannelDeviceNodes
{
public:
    // Sees the replies to a request (the request as written, before
    // decryption) and may change them.
    using Observer = std::function<void(const Packet &request, std::vector<Packet> &replies)>;

    // Installs itself, the clock and a configuration with short kernel
    // waits; undone by the destructor.
    explicit InProcessChannel(BmcSide &bmc, int nodes = 4);
    ~InProcessChannel() override;

    bool Exists(const char *path) override;
    int Open(const char *path, int flags) override;

    void setObserver(Observer observer);
    // Request packets received so far.
    std::vector<Packet> received() const;
    // Sleeps pass at once; every clock read moves it on by 250 ms, so
    // loops bounded by elapsed time end after a few rounds.
    vrsrvtest::TestClock &clock() { return m_clock; }

private:
    struct Link;
    void serve(Link *link);

    BmcSide &m_bmc;
    const int m_nodes;
    vrsrvtest::TestClock m_clock{250};
    vrsrvtest::ScopedSeams m_seams;
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Link>> m_links;
    std::vector<Packet> m_received;
    Observer m_observer;
};

} // namespace bmcsectest
