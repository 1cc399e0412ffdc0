#pragma once

// The library's channel device nodes served by the emulator's BMC side in
// this process: each open of a node is a SOCK_SEQPACKET socket pair and a
// session of the emulator, so the library runs its real channel, security
// and command code against the emulator without the sandbox. Clock and
// waits run on a test clock.

#include "bmcside.h"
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

// Sleeps pass at once (and move the clock on); every clock read moves it
// on by a step, so loops bounded by elapsed time end after a few rounds.
class FastClock : public vrsrv::Platform
{
public:
    explicit FastClock(uint64_t stepMs = 250) : m_step(stepMs) {}
    void setStep(uint64_t ms) { m_step = ms; }
    struct timespec WallClock() override;
    uint64_t MonotonicMs() override { return m_now += m_step; }
    void SleepMs(uint32_t ms) override
    {
        m_slept += ms;
        m_now += ms;
    }
    uint64_t slept() const { return m_slept; }

private:
    std::atomic<uint64_t> m_step;
    std::atomic<uint64_t> m_now{1000000};
    std::atomic<uint64_t> m_slept{0};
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
    FastClock &clock() { return m_clock; }

private:
    struct Link;
    void serve(Link *link);

    BmcSide &m_bmc;
    const int m_nodes;
    FastClock m_clock;
    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Link>> m_links;
    std::vector<Packet> m_received;
    Observer m_observer;
};

} // namespace bmcsectest
