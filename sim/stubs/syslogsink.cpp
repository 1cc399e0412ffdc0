// Datagram listener that stands in for the system logger inside the sandbox.
// Binds a Unix datagram socket, appends every datagram as one line to a file,
// prints "ready" on stdout once bound, and on SIGTERM/SIGINT drains what is
// still queued before it exits so no message sent before the stop is lost.

#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: kiv-syslogsink SOCKET LOGFILE\n");
    return 2;
}

bool writeAll(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

// One datagram becomes one line: trailing NULs and newlines go, embedded
// newlines are escaped so a reader can split the file on '\n'.
std::string toLine(const char *buf, size_t len)
{
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\0'))
        --len;
    std::string line;
    line.reserve(len + 1);
    for (size_t i = 0; i < len; ++i) {
        if (buf[i] == '\n')
            line += "\\n";
        else if (buf[i] == '\0')
            line += "\\0";
        else
            line += buf[i];
    }
    line += '\n';
    return line;
}

// Returns false when the socket has nothing more to give (or failed).
bool receiveOne(int sock, int out, std::vector<char> &buf, int flags)
{
    ssize_t n = ::recv(sock, buf.data(), buf.size(), flags);
    if (n < 0)
        return errno == EINTR;
    return writeAll(out, toLine(buf.data(), static_cast<size_t>(n)));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return usage();
    const char *path = argv[1];
    const char *logPath = argv[2];

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(addr.sun_path)) {
        std::fprintf(stderr, "kiv-syslogsink: socket path too long\n");
        return 2;
    }
    std::strcpy(addr.sun_path, path);

    int out = ::open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        std::fprintf(stderr, "kiv-syslogsink: %s: %s\n", logPath, std::strerror(errno));
        return 1;
    }

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sfd = ::signalfd(-1, &mask, SFD_CLOEXEC);

    int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || sfd < 0) {
        std::perror("kiv-syslogsink: socket");
        return 1;
    }
    ::unlink(path);
    if (::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        std::fprintf(stderr, "kiv-syslogsink: bind %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    // Every process in the sandbox may log, whatever its identity.
    ::chmod(path, 0666);

    // A large receive buffer keeps bursts from blocking senders.
    int rcv = 1 << 20;
    ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof(rcv));

    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    std::fclose(stdout);

    std::vector<char> buf(1 << 16);
    pollfd fds[2] = {{sock, POLLIN, 0}, {sfd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::perror("kiv-syslogsink: poll");
            return 1;
        }
        if (fds[0].revents & POLLIN)
            receiveOne(sock, out, buf, 0);
        if (fds[1].revents & POLLIN)
            break;
    }
    while (receiveOne(sock, out, buf, MSG_DONTWAIT)) {
    }
    ::unlink(path);
    return 0;
}
