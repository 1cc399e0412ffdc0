#pragma once

// Device stand-ins and settings for the channel tests.

#include "testsupport.h"
#include "vrsrv/channeldevice.h"
#include "vrsrv/config.h"
#include "vrsrv/platform.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bmctest {

// Library settings for channel tests (installed with
// vrsrvtest::ScopedSeams): kernel waits of a few milliseconds instead of
// seconds.
vrsrv::Config testConfig();

// Device nodes as SOCK_SEQPACKET socket pairs: the library gets one end
// (non-blocking, as the driver's nodes answer EAGAIN), the test the other.
// With a responder set when a node opens, a thread answers its requests.
class SocketPairNodes : public vrsrv::ChannelDeviceNodes
{
public:
    using Packet = std::vector<uint8_t>;
    // The replies to one request on a node, in order.
    using Responder = std::function<std::vector<Packet>(int node, const Packet &request)>;

    SocketPairNodes();
    ~SocketPairNodes() override;

    bool Exists(const char *path) override;
    int Open(const char *path, int flags) override;

    void setPresent(const std::vector<int> &nodes);
    // The next opens of node fail with error (count < 0: always).
    void failOpen(int node, int error, int count = -1);
    void setResponder(Responder responder);
    // The test's end of the last socket pair handed out for node, or -1.
    int peer(int node) const;
    // A packet the peer sends before the library opens the node.
    void preload(int node, const Packet &packet);

    std::vector<int> openAttempts() const;
    std::vector<int> openFlags() const;
    std::vector<std::string> statted() const;
    // Every request the responders saw, in order.
    std::vector<Packet> requests() const;

private:
    struct Node {
        bool present = false;
        int error = 0;
        int errorCount = 0;
        int peer = -1;
        std::vector<Packet> preload;
    };
    struct Link {
        int node;
        int peer;
        std::atomic<bool> stop{false};
        std::thread thread;
    };
    static int numberOf(const char *path);
    void serve(Link *link);

    mutable std::mutex m_mutex;
    std::map<int, Node> m_nodes;
    std::vector<int> m_attempts;
    std::vector<int> m_flags;
    std::vector<std::string> m_statted;
    std::vector<Packet> m_requests;
    Responder m_responder;
    std::vector<std::unique_ptr<Link>> m_links;
};

// A BMC that answers every request with a 16-byte reply (sequence echoed,
// bit 15 set in the command).
std::vector<SocketPairNodes::Packet> echoReply(int node, const SocketPairNodes::Packet &request);

// A ping request and reply as the BMC side builds them.
std::vector<uint8_t> packet(uint16_t pktLen, uint16_t sequence, uint16_t command,
                            uint8_t service = 0, size_t size = 0);
uint16_t pktLenOf(const std::vector<uint8_t> &packet);
uint16_t sequenceOf(const std::vector<uint8_t> &packet);
uint16_t commandOf(const std::vector<uint8_t> &packet);

} // namespace bmctest
