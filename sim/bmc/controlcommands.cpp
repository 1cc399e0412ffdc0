// The control commands of every emulator: nodes, faults, queued packets,
// BMC facts, the device-event and request logs, and waiting for an event.
#include "bmccore.h"
#include "controlserver.h"

#include <stdexcept>

namespace bmc {

namespace {

// Picks the log that "wait" searches; with no "log" member it is the device events.
EventLog &logArg(BmcCore &core, const Json::Value &request)
{
    const std::string log = controlText(request, "log");
    if (log.empty() || log == "events")
        return core.events();
    if (log == "requests")
        return core.requests();
    throw std::invalid_argument("bad \"log\"");
}

Json::Value info(BmcCore &core)
{
    Json::Value v = core.nodes().describe();
    v["poll"] = core.options().poll;
    v["read_wait_ms"] = core.options().readWaitMs;
    v["mount"] = core.options().mountPoint;
    v["faults"] = core.faults().describe();
    v["facts"] = core.facts().toJson();
    return v;
}

} // namespace

// The handlers keep a reference to core and run on the server's connection threads, so core must
// outlive the server's last command. Bad arguments found by controlInt or controlText leave a
// handler as exceptions, which the server turns into failure answers.
void registerCoreCommands(ControlServer &server, BmcCore &core)
{
    server.addCommand("info", [&core](const Json::Value &) { return info(core); });
    server.addCommand("reset", [&core](const Json::Value &) {
        core.reset();
        return Json::Value(Json::objectValue);
    });
    server.addCommand("nodes", [&core](const Json::Value &request) {
        std::set<int> present;
        if (request.isMember("count")) {
            // A count of 3 makes nodes 0, 1 and 2 present, and 0 removes them all. When both
            // members are given, "count" wins and "present" is not read.
            const int count = int(controlInt(request, "count", 0, 0, ChannelNodes::kMaxNodes));
            for (int n = 0; n < count; ++n)
                present.insert(n);
        } else if (request["present"].isArray()) {
            for (const Json::Value &n : request["present"]) {
                // The set is handed over only after the whole list has passed, so one bad number
                // leaves the present nodes unchanged.
                if (!n.isIntegral() || n.asInt() < 0 || n.asInt() >= ChannelNodes::kMaxNodes)
                    return ControlServer::failure("bad \"present\"");
                present.insert(n.asInt());
            }
        } else {
            return ControlServer::failure("nodes needs \"count\" or \"present\"");
        }
        core.nodes().setPresent(present);
        return info(core);
    });
    server.addCommand("fault", [&core](const Json::Value &request) {
        Fault fault;
        std::string error;
        if (!faultFromJson(request, fault, error))
            return ControlServer::failure(error);
        core.faults().add(fault);
        return Json::Value(Json::objectValue);
    });
    server.addCommand("clear-faults", [&core](const Json::Value &) {
        core.faults().clear();
        return Json::Value(Json::objectValue);
    });
    // Packets put straight into a node's reply queue (stale replies).
    server.addCommand("queue", [&core](const Json::Value &request) {
        // The fallback is not range-checked: an absent "node" gives -1 and the message below,
        // while an explicit -1 throws. Whether the node is present is not checked, so replies can
        // be queued for an absent one.
        const int node = int(controlInt(request, "node", -1, 0, ChannelNodes::kMaxNodes - 1));
        if (node < 0)
            return ControlServer::failure("queue needs \"node\"");
        Json::Value packets = request["packets"];
        // A single "hex" is added after the "packets" list, or becomes a list of one when there is
        // none, because append turns a null value into an array.
        if (request.isMember("hex"))
            packets.append(request["hex"]);
        if (!packets.isArray() || packets.empty())
            return ControlServer::failure("queue needs \"hex\" or \"packets\"");
        // All packets are parsed before the first is queued, so a bad one in the middle leaves the
        // queue untouched.
        std::vector<Bytes> parsed;
        for (const Json::Value &p : packets) {
            Bytes bytes;
            if (!p.isString() || !fromHex(p.asString(), bytes) || bytes.size() > kMaxPacket)
                return ControlServer::failure("bad packet hex");
            parsed.push_back(std::move(bytes));
        }
        for (Bytes &bytes : parsed)
            core.nodes().enqueue(node, std::move(bytes));
        return Json::Value(Json::objectValue);
    });
    server.addCommand("facts", [&core](const Json::Value &request) {
        std::string error;
        if (!core.facts().update(request, error))
            return ControlServer::failure(error);
        Json::Value v;
        v["facts"] = core.facts().toJson();
        return v;
    });
    // Shared by "events" and "requests", which each hold a copy because this local is gone when
    // registration returns. Without arguments it lists all entries still kept: since 0, an empty
    // type and node -1 filter nothing out.
    auto list = [](const Json::Value &request, EventLog &log, const char *member) {
        const uint64_t since = uint64_t(controlInt(request, "since", 0, 0, INT64_MAX));
        const int node = int(controlInt(request, "node", -1, -1, ChannelNodes::kMaxNodes - 1));
        Json::Value v;
        v[member] = log.since(since, controlText(request, "type"), node);
        v["next"] = Json::UInt64(log.next());
        return v;
    };
    server.addCommand("events", [&core, list](const Json::Value &request) {
        return list(request, core.events(), "events");
    });
    server.addCommand("requests", [&core, list](const Json::Value &request) {
        return list(request, core.requests(), "requests");
    });
    // Gives the ids the next entries will get. A test takes the mark before it acts and passes it
    // as "since" to "wait", so an event that arrives before the wait starts is still found.
    server.addCommand("mark", [&core](const Json::Value &) {
        Json::Value v;
        v["events"] = Json::UInt64(core.events().next());
        v["requests"] = Json::UInt64(core.requests().next());
        return v;
    });
    server.addCommand("wait", [&core](const Json::Value &request) {
        EventLog &log = logArg(core, request);
        const uint64_t since = uint64_t(controlInt(request, "since", 0, 0, INT64_MAX));
        const int node = int(controlInt(request, "node", -1, -1, ChannelNodes::kMaxNodes - 1));
        // Ten seconds unless given, ten minutes at most. The wait blocks only the connection that
        // asked; commands on other connections still run. With "since" left out, an entry already
        // in the log can answer at once.
        const uint32_t timeout = uint32_t(controlInt(request, "timeout_ms", 10000, 0, 600000));
        Json::Value event;
        if (!log.waitFor(since, controlText(request, "type"), node, timeout, event))
            return ControlServer::failure("timeout");
        Json::Value v;
        v["event"] = event;
        return v;
    });
}

} // namespace bmc
