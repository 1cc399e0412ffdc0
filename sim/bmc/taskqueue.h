#pragma once

// The update task queue's items as the BMC moves them on: "CurrentTime" on
// every read, "Modified" whenever "State" changes, and the control command
// `task-advance`, which changes or removes an item after a number of reads
// (as the BMC or the UEFI firmware finishes it).

#include "bmcfacts.h"
#include "resourcetree.h"

#include <json/json.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace bmc {

class ControlServer;

class TaskQueueItems
{
public:
    // Both must outlive this object; attach() wires it into the tree.
    TaskQueueItems(ResourceTree &tree, const FactsStore &facts);

    void attach();
    void registerCommands(ControlServer &server);
    bool handle(const HttpRequest &request, HttpAnswer &answer);

private:
    struct Plan {
        int64_t readsLeft = 0;
        bool remove = false;
        bool hasState = false;
        std::string state;
        bool hasResult = false;
        Json::Value result;
    };
    // The normalised item path of a request, "" when it names no item.
    static std::string itemPath(const std::string &target);
    void apply(const std::string &path, const Plan &plan);

    ResourceTree &m_tree;
    const FactsStore &m_facts;
    std::mutex m_mutex;
    std::map<std::string, Plan> m_plans;
    // Items whose State a PATCH changed, with that State.
    std::map<std::string, std::string> m_patchedState;
};

} // namespace bmc
