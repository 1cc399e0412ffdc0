/*
 * Moves update task queue items on as they are read, by editing the stored resource; handle()
 * returns false on every path, so it leaves the answer itself to the tree. A GET first applies a
 * plan that is due, then settles a noted PATCH, then stamps the current time, and stores the item.
 * Plans come from the control command and wait in a map until enough reads have passed. The plan
 * map and the noted PATCH states share one mutex and use the lower-cased item path as key.
 */
#include "taskqueue.h"

#include "controlserver.h"

#include <algorithm>
#include <cctype>

namespace bmc {

namespace {

// Kept in lower case because it is compared with a lower-cased path.
const char kQueue[] = "/redfish/v1/updateservice/updatetaskqueue/";

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

} // namespace

TaskQueueItems::TaskQueueItems(ResourceTree &tree, const FactsStore &facts)
    : m_tree(tree), m_facts(facts)
{
}

// The handler holds a bare this, so the object must exist whenever the tree calls it.
void TaskQueueItems::attach()
{
    m_tree.addHandler(
        [this](const HttpRequest &request, HttpAnswer &answer) { return handle(request, answer); });
}

std::string TaskQueueItems::itemPath(const std::string &target)
{
    std::string path = target.substr(0, target.find('?'));
    path = ResourceTree::normalise(path);
    const std::string l = lower(path);
    const size_t prefix = sizeof(kQueue) - 1;
    // The path must go on past the prefix and hold no further slash: ".../UpdateTaskQueue/7?x=1"
    // yields the path ending in "/7", while the queue itself and ".../7/sub" yield "".
    if (l.size() <= prefix || l.compare(0, prefix, kQueue) != 0 ||
        l.find('/', prefix) != std::string::npos)
        return std::string();
    return path;
}

void TaskQueueItems::apply(const std::string &path, const Plan &plan)
{
    // Removal wins: a state or result in the same plan is ignored.
    if (plan.remove) {
        m_tree.remove(path);
        return;
    }
    // An item that has gone meanwhile is not created anew.
    Json::Value item;
    if (!m_tree.get(path, item) || !item.isObject())
        return;
    if (plan.hasState) {
        item["State"] = plan.state;
        item["Modified"] = m_facts.get().dateTime;
    }
    if (plan.hasResult)
        item["Result"] = plan.result;
    m_tree.put(path, item);
}

bool TaskQueueItems::handle(const HttpRequest &request, HttpAnswer &)
{
    const std::string path = itemPath(request.path);
    if (path.empty())
        return false;
    const std::string key = lower(path);
    if (request.method == "PATCH") {
        Json::Value body, item;
        if (Json::Reader().parse(request.body, body) && body.isObject() &&
            body["State"].isString() && m_tree.get(path, item) && item.isObject() &&
            item["State"] != body["State"]) {
            // Only a State that differs from the stored one is noted; the next GET of the item
            // picks it up.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_patchedState[key] = body["State"].asString();
        }
        return false;
    }
    if (request.method != "GET")
        return false;
    bool due = false;
    Plan plan;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_plans.find(key);
        if (it != m_plans.end()) {
            // With after_reads 2 the first two GETs count down to 1 and 0, and the third applies
            // the plan.
            if (it->second.readsLeft <= 0) {
                plan = it->second;
                due = true;
                // Erased under the lock, so a plan is applied once even with concurrent reads.
                m_plans.erase(it);
            } else {
                --it->second.readsLeft;
            }
        }
    }
    if (due)
        apply(path, plan);
    Json::Value item;
    if (m_tree.get(path, item) && item.isObject()) {
        const std::string now = m_facts.get().dateTime;
        {
            // A PATCH that changed State is stamped here, after the tree
            // applied it (stamping before would break its If-Match).
            std::lock_guard<std::mutex> lock(m_mutex);
            auto patched = m_patchedState.find(key);
            if (patched != m_patchedState.end()) {
                // If the tree did not take over the patched State, Modified stays; the note is
                // dropped either way.
                if (item["State"].isString() && item["State"].asString() == patched->second)
                    item["Modified"] = now;
                m_patchedState.erase(patched);
            }
        }
        item["CurrentTime"] = now;
        m_tree.put(path, item);
    }
    return false;
}

void TaskQueueItems::registerCommands(ControlServer &server)
{
    // {"path": ITEM, "after_reads": N, "state": TEXT, "result": {...},
    //  "delete": bool}: the first N further reads see the item unchanged.
    server.addCommand("task-advance", [this](const Json::Value &r) {
        const std::string path = itemPath(r["path"].isString() ? r["path"].asString() : "");
        if (path.empty())
            return ControlServer::failure("needs an item \"path\" below the update task queue");
        Plan plan;
        if (r.isMember("after_reads")) {
            if (!r["after_reads"].isIntegral() || r["after_reads"].asInt64() < 0)
                return ControlServer::failure("\"after_reads\" must be a number of reads");
            plan.readsLeft = r["after_reads"].asInt64();
        }
        // A "delete" that is not a boolean counts as false.
        plan.remove = r["delete"].isBool() && r["delete"].asBool();
        if (r.isMember("state")) {
            if (!r["state"].isString())
                return ControlServer::failure("\"state\" must be text");
            plan.hasState = true;
            plan.state = r["state"].asString();
        }
        if (r.isMember("result")) {
            if (!r["result"].isObject())
                return ControlServer::failure("\"result\" must be an object");
            plan.hasResult = true;
            plan.result = r["result"];
        }
        if (!plan.remove && !plan.hasState && !plan.hasResult)
            return ControlServer::failure("nothing to change: \"state\", \"result\" or \"delete\"");
        std::lock_guard<std::mutex> lock(m_mutex);
        // A new command for the same item replaces the waiting plan, its remaining reads included.
        m_plans[lower(path)] = plan;
        return Json::Value(Json::objectValue);
    });
}

} // namespace bmc
