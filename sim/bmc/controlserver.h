#pragma once

// The control socket: a Unix stream socket speaking JSON lines. Each line
// is one object {"cmd": NAME, ...}; each answer is one line with "ok"
// true or false (and "error" then). Commands are registered by name.

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bmc {

class ControlServer
{
public:
    // Returns the answer; "ok" defaults to true when absent.
    using Command = std::function<Json::Value(const Json::Value &request)>;

    explicit ControlServer(std::string path);
    ~ControlServer();

    void addCommand(const std::string &name, Command command);
    bool start(std::string &error);
    void stop();

    static Json::Value failure(const std::string &error);
    // The answer to one request line (also used by the fuzz target).
    std::string answer(const std::string &line);

private:
    void acceptLoop();
    void serve(int fd);

    const std::string m_path;
    int m_listenFd = -1;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::map<std::string, Command> m_commands;
    std::thread m_acceptThread;
    std::vector<std::thread> m_connections;
    std::vector<int> m_connectionFds;
};

// Strict request arguments: an absent member gives the fallback, one of
// the wrong type (or out of range) throws std::invalid_argument, which the
// server answers as a failure.
int64_t controlInt(const Json::Value &request, const char *name, int64_t fallback, int64_t low,
                   int64_t high);
std::string controlText(const Json::Value &request, const char *name);

// The commands every emulator offers (nodes, faults, facts, logs, waits).
class BmcCore;
void registerCoreCommands(ControlServer &server, BmcCore &core);

} // namespace bmc
