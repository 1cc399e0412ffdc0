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

class InProcessChannel;

// Every read first waits until the BMC side has taken in and answered the
// requests written so far: time moves on only while the library truly
// waits, however late the serving threads are scheduled on a loaded
// machine.
class QuiescentClock : public vrsrvtest::TestClock
{
public:
    QuiescentClock(InProcessChannel &channel, uint64_t stepMs)
        : vrsrvtest::TestClock(stepMs), m_channel(channel)
    {
    }
    uint64_t MonotonicMs() override;

private:
    InProcessChannel &m_channel;
};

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
    // Returns once no request waits unread on any node and none is being
    // answered (at most a few seconds of real time).
    void waitIdle();

private:
    struct Link;
    void serve(Link *link);

    BmcSide &m_bmc;
    const int m_nodes;
    QuiescentClock m_clock{*this, 250};
    vrsrvtest::ScopedSeams m_seams;
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Link>> m_links;
    std::vector<Packet> m_received;
    Observer m_observer;
};

} // namespace bmcsectest
