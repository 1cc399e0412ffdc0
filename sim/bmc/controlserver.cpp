/*
 * Serves JSON-line commands over a Unix socket, with one thread accepting and one thread for each
 * connection. serve cuts the incoming bytes into lines, answer parses a line, runs the named
 * handler and gives back the reply line, and serve sends it before it takes the next line. The
 * mutex guards the command table and the lists of connections. stop ends the accepting thread
 * first and then the connections, so none is added while they are joined.
 */
#include "controlserver.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace bmc {

namespace {
constexpr size_t kMaxLine = 1 << 20;

std::string compact(const Json::Value &value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}
} // namespace

ControlServer::ControlServer(std::string path) : m_path(std::move(path)) {}

ControlServer::~ControlServer()
{
    stop();
}

void ControlServer::addCommand(const std::string &name, Command command)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_commands[name] = std::move(command);
}

Json::Value ControlServer::failure(const std::string &error)
{
    Json::Value v;
    v["ok"] = false;
    v["error"] = error;
    return v;
}

std::string ControlServer::answer(const std::string &line)
{
    Json::Value request;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = 64;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value result;
    bool parsed = false;
    try {
        parsed = reader->parse(line.data(), line.data() + line.size(), &request, &errors);
    } catch (const std::exception &) {
        // Too deep a nesting: the reader throws instead of answering false.
        parsed = false;
    }
    if (!parsed || !request.isObject()) {
        result = failure("not a JSON object");
    } else if (!request["cmd"].isString()) {
        result = failure("no \"cmd\"");
    } else {
        // The handler is copied out and run without the lock. One that blocks, such as a long
        // wait, would otherwise hold up the other connections and stop, which needs the same
        // mutex.
        Command command;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_commands.find(request["cmd"].asString());
            if (it != m_commands.end())
                command = it->second;
        }
        if (!command) {
            result = failure("unknown command: " + request["cmd"].asString());
        } else {
            try {
                result = command(request);
            } catch (const std::exception &e) {
                result = failure(std::string("bad request: ") + e.what());
            }
            // A handler that returns something other than an object counts as a success with
            // nothing to report, and the reply becomes {"ok":true}.
            if (!result.isObject())
                result = Json::Value(Json::objectValue);
            if (!result.isMember("ok"))
                result["ok"] = true;
        }
    }
    return compact(result) + "\n";
}

bool ControlServer::start(std::string &error)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path, so that the zeroed address still ends it with a null
    // byte.
    if (m_path.empty() || m_path.size() >= sizeof addr.sun_path) {
        error = "bad control socket path";
        return false;
    }
    memcpy(addr.sun_path, m_path.c_str(), m_path.size());
    m_listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0) {
        error = std::string("socket: ") + strerror(errno);
        return false;
    }
    // A socket file left by an earlier run would make bind fail with "address in use".
    unlink(m_path.c_str());
    // The mask leaves the socket file open to its owner alone. It belongs to the whole process, so
    // it is put back straight after bind.
    const mode_t old = umask(077);
    const int rc = bind(m_listenFd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (rc != 0 || listen(m_listenFd, 16) != 0) {
        error = "cannot listen on " + m_path + ": " + strerror(errno);
        close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

void ControlServer::stop()
{
    // Only the first call does the work, so the destructor may follow an explicit stop. The server
    // cannot be started again afterwards, because the flag stays set.
    if (m_stopping.exchange(true))
        return;
    // Shutting the socket down makes the blocked accept return. The descriptor is closed only
    // after the threads have ended, so its number cannot be reused under them.
    if (m_listenFd >= 0)
        shutdown(m_listenFd, SHUT_RDWR);
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    // The threads are moved out and joined without the lock, because serve takes it once more
    // before it ends.
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int fd : m_connectionFds)
            shutdown(fd, SHUT_RDWR);
        connections.swap(m_connections);
    }
    for (std::thread &t : connections)
        t.join();
    if (m_listenFd >= 0) {
        close(m_listenFd);
        unlink(m_path.c_str());
        m_listenFd = -1;
    }
}

void ControlServer::acceptLoop()
{
    while (!m_stopping) {
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            close(fd);
            return;
        }
        m_connectionFds.push_back(fd);
        m_connections.emplace_back([this, fd] { serve(fd); });
    }
}

void ControlServer::serve(int fd)
{
    std::string pending;
    char buffer[4096];
    bool open = true;
    while (open) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
        pending.append(buffer, size_t(n));
        size_t eol;
        // One read may bring several lines or part of one; an unfinished line stays in pending
        // until the rest arrives.
        while ((eol = pending.find('\n')) != std::string::npos) {
            const std::string reply = answer(pending.substr(0, eol));
            pending.erase(0, eol + 1);
            size_t sent = 0;
            while (sent < reply.size()) {
                const ssize_t w = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (w <= 0) {
                    open = false;
                    break;
                }
                sent += size_t(w);
            }
        }
        // Only the unfinished rest is measured here, so a client that never sends a newline is
        // dropped after about 1 MiB.
        if (pending.size() > kMaxLine)
            break;
    }
    // Taken off the list and closed under one lock, so stop cannot shut down a descriptor number
    // that has already been reused.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_connectionFds.begin(); it != m_connectionFds.end(); ++it) {
        if (*it == fd) {
            m_connectionFds.erase(it);
            break;
        }
    }
    close(fd);
}

// Both bounds are inclusive and apply only to a value that was given. A fallback outside them,
// such as -1 with a low of 0, therefore tells the caller that the member was absent.
int64_t controlInt(const Json::Value &request, const char *name, int64_t fallback, int64_t low,
                   int64_t high)
{
    if (!request.isMember(name))
        return fallback;
    const Json::Value &v = request[name];
    if (!v.isIntegral() || v.asInt64() < low || v.asInt64() > high)
        throw std::invalid_argument(std::string("bad \"") + name + "\"");
    return v.asInt64();
}

std::string controlText(const Json::Value &request, const char *name)
{
    if (!request.isMember(name))
        return std::string();
    if (!request[name].isString())
        throw std::invalid_argument(std::string("bad \"") + name + "\"");
    return request[name].asString();
}

} // namespace bmc
