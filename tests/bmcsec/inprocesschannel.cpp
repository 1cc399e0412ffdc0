/*
 * Serves the library's device nodes from within the test process. Open takes a session from the
 * emulator core, makes a socket pair, returns one end to the library and starts a thread that runs
 * serve on the other. That thread passes requests to the core, drains the replies, lets the
 * observer change them and writes them back. The test clock calls waitIdle before a read, which
 * relies on the link's busy mutex and a poll of its socket. m_mutex guards the link list, the
 * recorded requests and the observer.
 */
#include "inprocesschannel.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bmcsectest {

namespace {
constexpr char kPrefix[] = "/dev/vroxa/d0ccb";

int nodeOf(const char *path)
{
    const size_t n = sizeof kPrefix - 1;
    if (strncmp(path, kPrefix, n) != 0)
        return -1;
    char *end = nullptr;
    const long v = strtol(path + n, &end, 10);
    // The digits must run to the end of the path and stay below 64: a suffix of 3 gives node 3,
    // while 3x or 64 gives -1.
    return (end && *end == 0 && v >= 0 && v < 64) ? int(v) : -1;
}
// Set on the serving threads, which never wait for themselves.
thread_local bool t_serving = false;
} // namespace

// One open of a node. The peer socket is closed only after the thread has been joined, so waitIdle
// can poll it even when serve has ended.
struct InProcessChannel::Link {
    int node = -1;
    int peer = -1;
    uint64_t session = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    // Held while a request is read and answered.
    std::mutex busy;
    std::thread thread;
};

uint64_t QuiescentClock::MonotonicMs()
{
    m_channel.waitIdle();
    return vrsrvtest::TestClock::MonotonicMs();
}

void InProcessChannel::waitIdle()
{
    // A serving thread may hold its link's busy mutex here, and trying a std::mutex its own thread
    // already holds is undefined.
    if (t_serving)
        return;
    // The pointers are copied so that the wait runs without m_mutex, which serve needs to record a
    // request.
    std::vector<Link *> links;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto &link : m_links)
            links.push_back(link.get());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (Link *link : links) {
        for (;;) {
            // Not a blocking lock: a serving thread stuck on a full socket
            // waits for this very thread to read.
            std::unique_lock<std::mutex> busy(link->busy, std::try_to_lock);
            if (busy.owns_lock()) {
                // A free mutex shows that nothing is being answered, and the poll shows that
                // nothing is unread; a request that serve has polled but not yet read still
                // counts.
                struct pollfd pfd = {link->peer, POLLIN, 0};
                if (link->done || poll(&pfd, 1, 0) <= 0)
                    break;
                busy.unlock();
            }
            if (std::chrono::steady_clock::now() > deadline)
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

InProcessChannel::InProcessChannel(BmcSide &bmc, int nodes) : m_bmc(bmc), m_nodes(nodes)
{
    vrsrv::Config config;
    config.channelDeviceReadTimeoutMs = 5;
    m_seams.setConfig(config);
    m_seams.setClock(&m_clock);
    m_seams.setNodes(this);
}

InProcessChannel::~InProcessChannel()
{
    // All flags are set before the first join, so the threads wind down together.
    for (auto &link : m_links)
        link->stop = true;
    for (auto &link : m_links) {
        if (link->thread.joinable())
            link->thread.join();
        close(link->peer);
    }
}

bool InProcessChannel::Exists(const char *path)
{
    const int node = nodeOf(path);
    return node >= 0 && node < m_nodes;
}

int InProcessChannel::Open(const char *path, int)
{
    const int node = nodeOf(path);
    if (node < 0 || node >= m_nodes) {
        errno = ENOENT;
        return -1;
    }
    uint64_t session = 0;
    const int error = m_bmc.core().openNode(node, getpid(), session);
    if (error != 0) {
        errno = error;
        return -1;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        m_bmc.core().releaseNode(node, session);
        return -1;
    }
    // The driver's nodes answer EAGAIN when nothing waits.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    std::lock_guard<std::mutex> lock(m_mutex);
    auto link = std::make_unique<Link>();
    link->node = node;
    link->peer = fds[1];
    link->session = session;
    // The Link stays at its heap address when the unique_ptr moves into m_links, so the thread may
    // keep this pointer.
    Link *raw = link.get();
    link->thread = std::thread([this, raw] { serve(raw); });
    m_links.push_back(std::move(link));
    return fds[0];
}

void InProcessChannel::serve(Link *link)
{
    Packet buffer(8192);
    bmc::BmcCore &core = m_bmc.core();
    const auto never = [] { return false; };
    Packet last;
    t_serving = true;
    while (!link->stop) {
        struct pollfd pfd = {link->peer, POLLIN, 0};
        // The 2 ms limit bounds how late a stop or an unprompted reply is noticed.
        const int ready = poll(&pfd, 1, 2);
        std::lock_guard<std::mutex> busy(link->busy);
        if (ready > 0) {
            const ssize_t n = read(link->peer, buffer.data(), buffer.size());
            if (n <= 0)
                break; // the library closed its end
            const Packet request(buffer.begin(), buffer.begin() + n);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.push_back(request);
            }
            core.writeNode(link->node, link->session, request.data(), request.size());
            last = request;
        }
        // Every reply waiting, late ones included.
        std::vector<Packet> replies;
        bmc::Bytes reply;
        while (core.readNode(link->node, link->session, 8192, reply, never) == 0)
            replies.push_back(reply);
        if (replies.empty())
            continue;
        // The observer is copied under the lock and called without it, so it may itself call
        // received() or setObserver().
        Observer observer;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            observer = m_observer;
        }
        if (observer)
            observer(last, replies);
        for (const Packet &r : replies)
            (void)!write(link->peer, r.data(), r.size());
    }
    core.releaseNode(link->node, link->session);
    link->done = true;
}

void InProcessChannel::setObserver(Observer observer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observer = std::move(observer);
}

std::vector<Packet> InProcessChannel::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

} // namespace bmcsectest
