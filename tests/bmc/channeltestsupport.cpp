/*
 * Stands in for the driver's device nodes with socket pairs and builds the packets that cross
 * them. Open looks the path up among the nodes a test has set, gives one end of a new pair to the
 * library and keeps the other as the peer. If a responder is set by then, Open also starts a
 * thread that runs serve for that pair, recording each packet and writing back what the responder
 * returns. One mutex guards the nodes, the logs and the responder, since those threads share them
 * with the test.
 */
#include "channeltestsupport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bmctest {

using Packet = SocketPairNodes::Packet;

vrsrv::Config testConfig()
{
    vrsrv::Config config;
    config.channelDeviceReadTimeoutMs = 2;
    return config;
}

SocketPairNodes::SocketPairNodes() = default;

SocketPairNodes::~SocketPairNodes()
{
    // The threads are stopped and joined before a peer is closed, so none of them polls a
    // descriptor that is gone or reused. The library's ends are not closed here.
    for (auto &link : m_links) {
        link->stop = true;
        if (link->thread.joinable())
            link->thread.join();
    }
    for (auto &link : m_links)
        close(link->peer);
}

void SocketPairNodes::serve(Link *link)
{
    Packet buffer(8192);
    while (!link->stop) {
        struct pollfd pfd = {link->peer, POLLIN, 0};
        // The 5 ms timeout lets the loop look at stop even when no packet comes, which bounds the
        // join in the destructor.
        if (poll(&pfd, 1, 5) <= 0)
            continue;
        const ssize_t n = read(link->peer, buffer.data(), buffer.size());
        if (n <= 0)
            return; // the library closed its end
        const Packet request(buffer.begin(), buffer.begin() + n);
        Responder responder;
        {
            // The responder is copied under the lock but called without it, so it may itself call
            // requests() or peer(); the mutex is not recursive.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(request);
            responder = m_responder;
        }
        if (!responder)
            continue;
        for (const Packet &reply : responder(link->node, request))
            (void)!write(link->peer, reply.data(), reply.size());
    }
}

void SocketPairNodes::setResponder(Responder responder)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responder = std::move(responder);
}

std::vector<SocketPairNodes::Packet> SocketPairNodes::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<SocketPairNodes::Packet> echoReply(int, const SocketPairNodes::Packet &request)
{
    if (request.size() < 8)
        return {};
    // Request bytes 34 12 FF 0F from offset 2 on are sequence 0x1234 and command 0x0FFF; the reply
    // keeps the sequence and carries command 0x8FFF.
    Packet reply = packet(16, uint16_t(request[2] | request[3] << 8),
                          uint16_t((request[4] | request[5] << 8) | 0x8000), request[6]);
    return {reply};
}

int SocketPairNodes::numberOf(const char *path)
{
    int number = -1;
    char tail = 0;
    // The %c catches anything after the digits: a path ending in "d0ccb3" converts one field and
    // gives 3, one ending in "d0ccb3x" converts two and gives -1.
    if (sscanf(path, "/dev/vroxa/d0ccb%d%c", &number, &tail) != 1)
        return -1;
    return number;
}

bool SocketPairNodes::Exists(const char *path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statted.push_back(path);
    auto it = m_nodes.find(numberOf(path));
    return it != m_nodes.end() && it->second.present;
}

int SocketPairNodes::Open(const char *path, int flags)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int number = numberOf(path);
    // Logged before the checks, so refused opens are listed too, with -1 for a path that is no
    // node's.
    m_attempts.push_back(number);
    m_flags.push_back(flags);
    auto it = m_nodes.find(number);
    if (it == m_nodes.end() || !it->second.present) {
        errno = ENOENT;
        return -1;
    }
    Node &node = it->second;
    if (node.errorCount != 0) {
        // A count of 2 fails two opens and lets the third through; a negative count is never
        // lowered.
        if (node.errorCount > 0)
            --node.errorCount;
        errno = node.error;
        return -1;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        return -1;
    // Set on this end alone, since SOCK_NONBLOCK in socketpair would make the peer non-blocking as
    // well.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    node.peer = fds[1];
    for (const auto &p : node.preload)
        (void)!write(node.peer, p.data(), p.size());
    node.preload.clear();
    auto link = std::make_unique<Link>();
    link->node = number;
    link->peer = fds[1];
    // The Link lives on the heap, so the thread's pointer stays valid when m_links grows.
    Link *raw = link.get();
    if (m_responder)
        link->thread = std::thread([this, raw] { serve(raw); });
    m_links.push_back(std::move(link));
    return fds[0];
}

void SocketPairNodes::setPresent(const std::vector<int> &nodes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto &entry : m_nodes)
        entry.second.present = false;
    for (int n : nodes)
        m_nodes[n].present = true;
}

void SocketPairNodes::failOpen(int node, int error, int count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nodes[node].error = error;
    m_nodes[node].errorCount = count;
}

int SocketPairNodes::peer(int node) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_nodes.find(node);
    return it == m_nodes.end() ? -1 : it->second.peer;
}

void SocketPairNodes::preload(int node, const std::vector<uint8_t> &packet)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nodes[node].preload.push_back(packet);
}

std::vector<int> SocketPairNodes::openAttempts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attempts;
}

std::vector<int> SocketPairNodes::openFlags() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flags;
}

std::vector<std::string> SocketPairNodes::statted() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statted;
}

std::vector<uint8_t> packet(uint16_t pktLen, uint16_t sequence, uint16_t command, uint8_t service,
                            size_t size)
{
    // A size of 0 means pktLen bytes. Another size makes a packet whose header disagrees with its
    // real length, and 8 bytes are the least, so pktLen 4 still gives 8.
    std::vector<uint8_t> p(size ? size : pktLen, 0);
    if (p.size() < 8)
        p.resize(8);
    p[0] = uint8_t(pktLen);
    p[1] = uint8_t(pktLen >> 8);
    p[2] = uint8_t(sequence);
    p[3] = uint8_t(sequence >> 8);
    p[4] = uint8_t(command);
    p[5] = uint8_t(command >> 8);
    p[6] = service;
    return p;
}

uint16_t pktLenOf(const std::vector<uint8_t> &p)
{
    return uint16_t(p[0] | p[1] << 8);
}

uint16_t sequenceOf(const std::vector<uint8_t> &p)
{
    return uint16_t(p[2] | p[3] << 8);
}

uint16_t commandOf(const std::vector<uint8_t> &p)
{
    return uint16_t(p[4] | p[5] << 8);
}

} // namespace bmctest
