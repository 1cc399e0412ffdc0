#pragma once

// The test side of the BMC emulator's control socket (JSON lines).

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bmctest {

class BmcControl
{
public:
    // Connects to the socket named by KIV_BMC_CONTROL (inside sim/sandbox --bmc).
    BmcControl();
    ~BmcControl();
    BmcControl(const BmcControl &) = delete;
    BmcControl &operator=(const BmcControl &) = delete;

    static bool available();

    // One command; the whole answer (check "ok" yourself).
    Json::Value call(const Json::Value &request);
    // One line as it stands (without its line break).
    Json::Value callRaw(const std::string &line);
    // One command that must succeed (fails the test otherwise).
    Json::Value command(const std::string &name, Json::Value args = Json::Value(Json::objectValue));

    void reset();
    void fault(Json::Value fault);
    void setNodes(int count);
    void setNodeList(const std::vector<int> &nodes);
    void queue(int node, const std::vector<uint8_t> &packet);

    // The id the next device event / logged request will get.
    uint64_t eventMark();
    uint64_t requestMark();
    Json::Value events(uint64_t since, const std::string &type = "", int node = -1);
    Json::Value requests(uint64_t since);
    bool waitEvent(const std::string &type, int node, uint64_t since, uint32_t timeoutMs,
                   Json::Value *event = nullptr);
    // Nodes open right now.
    std::vector<int> openNodes();
    // Waits until no node is open (releases come after close() returns).
    bool waitIdle(uint32_t timeoutMs = 5000);

private:
    int m_fd = -1;
    std::string m_pending;
};

// The path of device node N.
std::string nodePath(int node);

} // namespace bmctest
