/*
 * Supplies the virtual-NIC tests with network endpoints and firmware data. Sockets are bound to
 * port 0 on loopback and the kernel's choice is read back, so no test depends on a fixed port
 * number. A Table has to be given options through use() before it holds a reader; that call writes
 * the table file, builds a reader on it and installs it. Records are put together purely in
 * memory: the setters store values, and bytes() turns them into the final byte sequence.
 */
#include "vnictestsupport.h"

#include "vrsrv/vnic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace vnictest {

std::string s(const vrsrv::String &text)
{
    return std::string(text.data(), text.length());
}

namespace {

// A family other than AF_INET is filled in as IPv6. Port 0 makes bind pick a free port.
bool loopback(int family, int port, sockaddr_storage &address, socklen_t &length)
{
    std::memset(&address, 0, sizeof address);
    if (family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&address);
        in->sin_family = AF_INET;
        in->sin_port = htons(uint16_t(port));
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *in;
        return true;
    }
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(uint16_t(port));
    in6->sin6_addr = in6addr_loopback;
    length = sizeof *in6;
    return true;
}

// Returns 0 when the socket's name can't be read; otherwise the port in host byte order.
int boundPort(int fd)
{
    sockaddr_storage address;
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
}

} // namespace

// The descriptor is stored after both bind and listen have succeeded, so after a failure ok() is
// false and port() stays 0.
Listener::Listener(int family, int backlog)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_storage address;
    socklen_t length;
    loopback(family, 0, address, length);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return;
    }
    m_fd = fd;
    m_port = boundPort(fd);
}

Listener::~Listener()
{
    // Connections made by fillBacklog stay open until here, because closing them earlier could
    // free places in the queue.
    for (int c : m_clients)
        close(c);
    if (m_fd >= 0)
        close(m_fd);
}

int Listener::acceptAll()
{
    int n = 0;
    for (;;) {
        pollfd p = {m_fd, POLLIN, 0};
        // The socket blocks, so poll guards accept; 50 ms without a new connection ends the count.
        if (poll(&p, 1, 50) <= 0)
            return n;
        const int c = accept(m_fd, nullptr, nullptr);
        if (c < 0)
            return n;
        close(c);
        ++n;
    }
}

int Listener::acceptAndRead()
{
    pollfd p = {m_fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0)
        return -1;
    const int c = accept(m_fd, nullptr, nullptr);
    if (c < 0)
        return -1;
    int total = 0;
    char buffer[256];
    for (;;) {
        pollfd r = {c, POLLIN, 0};
        // The loop ends at the peer's close, a read error or a second of silence, so a peer that
        // stays open can't hang the test.
        if (poll(&r, 1, 1000) <= 0)
            break;
        const ssize_t got = read(c, buffer, sizeof buffer);
        if (got <= 0)
            break;
        total += int(got);
    }
    close(c);
    return total;
}

bool Listener::fillBacklog()
{
    // Non-blocking connects either finish or report EINPROGRESS; one still not writable after 200
    // ms is the hanging one. The listener must be IPv4, and its backlog small enough to fill
    // within 64 attempts.
    for (int i = 0; i < 64; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (c < 0)
            return false;
        m_clients.push_back(c);
        sockaddr_storage address;
        socklen_t length;
        loopback(AF_INET, m_port, address, length);
        if (connect(c, reinterpret_cast<sockaddr *>(&address), length) == 0)
            continue;
        if (errno != EINPROGRESS)
            return false;
        pollfd p = {c, POLLOUT, 0};
        if (poll(&p, 1, 200) == 0)
            return true;
    }
    return false;
}

int refusedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address;
    socklen_t length;
    loopback(AF_INET, 0, address, length);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0)
        throw std::runtime_error("cannot bind a loopback port");
    const int port = boundPort(fd);
    close(fd);
    return port;
}

// The two "none" paths are never written by this class and ReadPhysicalMemory returns false, which
// leaves the generated file as the source of data.
Table::Table()
{
    m_source.kernelTablePath = m_dir.file("DMI");
    m_source.efiSystabPath = m_dir.file("none");
    m_source.physicalMemoryPath = m_dir.file("none");
}

void Table::use(const std::string &options)
{
    if (vrsrvtest::run(vrsrvtest::smbiosGen() + " --out '" + m_source.kernelTablePath + "' " +
                       options) != 0)
        throw std::runtime_error("kiv-smbiosgen failed: " + options);
    // The seam lets go of the old reader first, since the assignment below destroys it.
    m_seams.setSMBIOSTable(nullptr);
    m_smbios = std::make_unique<SMBIOS>(false, m_source);
    m_seams.setSMBIOSTable(m_smbios.get());
}

// Multi-byte values are little-endian: port 8443 (0x20FB) puts 0xFB at 84 and 0x20 at 85. The 3 at
// 90 is the length of "bmc", which fills 91 to 93 and ends the 94 bytes.
Protocol Protocol::redfish(uint8_t addressFormat, const std::vector<uint8_t> &address,
                           uint16_t port)
{
    Protocol p;
    p.type = 4;
    p.data.assign(94, 0);
    p.data[51] = addressFormat;
    // A 4-byte address fills 52 to 55 and leaves 56 to 67 zero; bytes past the sixteenth are
    // ignored.
    for (size_t i = 0; i < address.size() && i < 16; ++i)
        p.data[52 + i] = address[i];
    p.data[84] = uint8_t(port);
    p.data[85] = uint8_t(port >> 8);
    p.data[90] = 3;
    std::memcpy(&p.data[91], "bmc", 3);
    return p;
}

Protocol Protocol::raw(uint8_t type, const std::vector<uint8_t> &data)
{
    Protocol p;
    p.type = type;
    p.data = data;
    return p;
}

HostInterfaceRecord::HostInterfaceRecord(std::vector<Protocol> protocols)
    : m_protocols(std::move(protocols))
{
}

HostInterfaceRecord &HostInterfaceRecord::interfaceType(uint8_t type)
{
    m_interfaceType = type;
    return *this;
}

HostInterfaceRecord &HostInterfaceRecord::device(uint8_t type)
{
    m_device = type;
    return *this;
}

HostInterfaceRecord &HostInterfaceRecord::deviceLength(uint8_t length)
{
    m_deviceLength = length;
    return *this;
}

// A negative count means the real number of protocols; other values are written as given, in one
// byte, even when they contradict the list.
HostInterfaceRecord &HostInterfaceRecord::count(int count)
{
    m_count = count;
    return *this;
}

HostInterfaceRecord &HostInterfaceRecord::cut(size_t n)
{
    m_cut = n;
    return *this;
}

HostInterfaceRecord &HostInterfaceRecord::keep(size_t n)
{
    m_keep = n;
    return *this;
}

// With the defaults and one redfish protocol the size is 6 + 9 + 1 + 2 + 94 = 112 bytes, and byte
// 1 then holds 112.
std::vector<uint8_t> HostInterfaceRecord::bytes() const
{
    std::vector<uint8_t> r = {42, 0, 0x10, 0x00, m_interfaceType, m_deviceLength};
    for (uint8_t i = 0; i < m_deviceLength; ++i)
        r.push_back(i == 0 ? m_device : uint8_t(0x11 + i));
    r.push_back(uint8_t(m_count >= 0 ? m_count : int(m_protocols.size())));
    for (const Protocol &p : m_protocols) {
        r.push_back(p.type);
        r.push_back(uint8_t(p.data.size()));
        r.insert(r.end(), p.data.begin(), p.data.end());
    }
    // Limiting the cut to the current size keeps the subtraction from wrapping; an oversized cut
    // gives an empty record. The cut applies before keep.
    r.resize(r.size() - (m_cut < r.size() ? m_cut : r.size()));
    if (m_keep < r.size())
        r.resize(m_keep);
    // Set last so that it matches the shortened record, while the protocol count and data lengths
    // still describe the uncut one.
    if (r.size() > 1)
        r[1] = uint8_t(r.size() > 255 ? 255 : r.size());
    return r;
}

} // namespace vnictest
