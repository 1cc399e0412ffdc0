/*
 * Talks to the emulator's control socket for the tests: a request goes out as one line of JSON and
 * one line of JSON comes back, over one stream connection per object. The constructor connects,
 * callRaw does the exchange, and the other requests go through it, mostly by way of command, which
 * fails the test when the answer is not ok. Bytes that arrive after an answer's line break stay in
 * m_pending for the next exchange, so calls on one object must not overlap. Without a connection
 * m_fd is -1 and callRaw returns a null value.
 */
#include "bmccontrol.h"

#include "testconstants.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace bmctest {

namespace {
std::string compact(const Json::Value &value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Two lower-case digits per byte, high half first and no separator: {0x10, 0xff} gives "10ff".
std::string hex(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}
} // namespace

bool BmcControl::available()
{
    return getenv(kivtest::kBmcControlEnv) != nullptr;
}

BmcControl::BmcControl()
{
    const char *path = getenv(kivtest::kBmcControlEnv);
    if (!path) {
        ADD_FAILURE() << kivtest::kBmcControlEnv << " not set: run inside sim/sandbox --bmc";
        return;
    }
    struct sockaddr_un addr;
    // The zeroed struct and a copy limit one byte below the size of sun_path keep the path
    // null-terminated.
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0 || connect(m_fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "cannot connect to " << path << ": " << strerror(errno);
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
}

BmcControl::~BmcControl()
{
    if (m_fd >= 0)
        close(m_fd);
}

Json::Value BmcControl::call(const Json::Value &request)
{
    return callRaw(compact(request));
}

Json::Value BmcControl::callRaw(const std::string &text)
{
    Json::Value answer;
    if (m_fd < 0)
        return answer;
    // The line break marks the end of the request, so the text must not hold one itself.
    const std::string line = text + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        // send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error here instead of a SIGPIPE that would kill the test process.
        const ssize_t n = send(m_fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ADD_FAILURE() << "control socket write failed";
            return answer;
        }
        sent += size_t(n);
    }
    size_t eol;
    // m_pending is searched before the first read, so a line that already arrived is used without
    // blocking. A read may end in the middle of a line or run past it.
    while ((eol = m_pending.find('\n')) == std::string::npos) {
        char buffer[65536];
        const ssize_t n = read(m_fd, buffer, sizeof buffer);
        if (n <= 0) {
            ADD_FAILURE() << "control socket closed";
            return answer;
        }
        m_pending.append(buffer, size_t(n));
    }
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(m_pending.data(), m_pending.data() + eol, &answer, &errors))
        ADD_FAILURE() << "bad answer: " << m_pending.substr(0, eol);
    // The line is dropped even when it did not parse, which keeps later answers in step with their
    // requests.
    m_pending.erase(0, eol + 1);
    return answer;
}

Json::Value BmcControl::command(const std::string &name, Json::Value args)
{
    args["cmd"] = name;
    Json::Value answer = call(args);
    // EXPECT rather than ASSERT: the test is marked as failed, but the caller still gets the
    // answer. A null answer counts as not ok.
    EXPECT_TRUE(answer["ok"].asBool()) << name << ": " << compact(answer);
    return answer;
}

void BmcControl::reset()
{
    command("reset");
}

void BmcControl::fault(Json::Value fault)
{
    command("fault", std::move(fault));
}

void BmcControl::setNodes(int count)
{
    Json::Value args;
    args["count"] = count;
    command("nodes", args);
}

void BmcControl::setNodeList(const std::vector<int> &nodes)
{
    Json::Value args;
    // Set up as an array first, so that an empty list is sent as "present": [] and not as a
    // missing key.
    args["present"] = Json::Value(Json::arrayValue);
    for (int n : nodes)
        args["present"].append(n);
    command("nodes", args);
}

void BmcControl::queue(int node, const std::vector<uint8_t> &packet)
{
    Json::Value args;
    args["node"] = node;
    args["hex"] = hex(packet);
    command("queue", args);
}

uint64_t BmcControl::eventMark()
{
    return command("mark")["events"].asUInt64();
}

uint64_t BmcControl::requestMark()
{
    return command("mark")["requests"].asUInt64();
}

Json::Value BmcControl::events(uint64_t since, const std::string &type, int node)
{
    Json::Value args;
    args["since"] = Json::UInt64(since);
    if (!type.empty())
        args["type"] = type;
    args["node"] = node;
    return command("events", args)["events"];
}

Json::Value BmcControl::requests(uint64_t since)
{
    Json::Value args;
    args["since"] = Json::UInt64(since);
    return command("requests", args)["requests"];
}

bool BmcControl::waitEvent(const std::string &type, int node, uint64_t since, uint32_t timeoutMs,
                           Json::Value *event)
{
    Json::Value args;
    args["cmd"] = "wait";
    args["type"] = type;
    args["node"] = node;
    args["since"] = Json::UInt64(since);
    args["timeout_ms"] = timeoutMs;
    // Uses call and not command: an answer that is not ok returns false and does not fail the test
    // by itself. *event is overwritten in both cases.
    Json::Value answer = call(args);
    if (event)
        *event = answer["event"];
    return answer["ok"].asBool();
}

std::vector<int> BmcControl::openNodes()
{
    std::vector<int> nodes;
    for (const Json::Value &n : command("info")["open"])
        nodes.push_back(n.asInt());
    return nodes;
}

bool BmcControl::waitIdle(uint32_t timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!openNodes().empty()) {
        // The deadline is checked only after a query that found open nodes, so even a timeout of 0
        // asks once.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string nodePath(int node)
{
    return "/dev/vroxa/d0ccb" + std::to_string(node);
}

} // namespace bmctest
