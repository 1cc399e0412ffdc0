// The audit log's road to the BMC: the installed agent (sim/sandbox --bmc)
// writes an audit entry through its logger, and the emulated BMC's health
// log then holds the agent's class, feeder, descriptors and the record.
#include "bmccontrol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

namespace {

std::set<std::string> names(const Json::Value &descriptors)
{
    std::set<std::string> out;
    for (const Json::Value &d : descriptors)
        out.insert(d["name"].asString());
    return out;
}

TEST(AuditRoad, AgentAuditEntriesArriveInTheHealthLog)
{
    ASSERT_TRUE(bmctest::BmcControl::available());
    bmctest::BmcControl control;
    control.reset();
    const uint64_t mark = control.requestMark();
    // BRAMBLE=1 makes the program entry write an audit entry of the
    // on-demand kind; the command itself is refused (status 1).
    // The agent's pauses (REST retries, address probes) scaled down: only
    // the audit entry matters here. The network bounds stay 30 s and 300 s.
    ASSERT_EQ(system("sed -i 's/^scale=1$/scale=100/' /opt/kiv/vital/kiv.conf && "
                     "printf '[timeouts]\\nvnic_probe_pause_ms=100\\nhttp_connect_ms=3000000\\n"
                     "http_io_ms=30000000\\n' >> /opt/kiv/vital/kiv.conf"),
              0);
    const int status = system("BRAMBLE=1 /opt/kiv/bin/kiv -status >/dev/null 2>&1");
    ASSERT_TRUE(WIFEXITED(status));

    const Json::Value log = control.command("healthlog");
    ASSERT_EQ(log["classes"].size(), 1u);
    EXPECT_EQ(log["classes"][0]["name"].asString(), "KIV");
    ASSERT_EQ(log["feeders"].size(), 1u);
    const Json::Value &feeder = log["feeders"][0];
    EXPECT_EQ(feeder["name"].asString(), "KIV");
    EXPECT_EQ(feeder["class"].asUInt(), log["classes"][0]["number"].asUInt());
    EXPECT_EQ(feeder["record_size"].asUInt(), 976u);
    // The agent unregistered its feeder when it ended.
    EXPECT_FALSE(feeder["active"].asBool());
    EXPECT_EQ(names(feeder["code_descriptors"]), std::set<std::string>{"KIV OnDemand Logs"});
    EXPECT_EQ(
        names(feeder["field_descriptors"]),
        (std::set<std::string>{"Installation Flags", "Installation GUID", "Installation Data"}));
    ASSERT_FALSE(feeder["codes"].empty());
    EXPECT_EQ(feeder["codes"][0]["code"].asUInt(), 6u);

    bool found = false;
    for (const Json::Value &record : log["records"]) {
        EXPECT_EQ(record["road"].asString(), "channel");
        EXPECT_EQ(record["feeder"].asString(), "KIV");
        for (const Json::Value &text : record["texts"])
            found = found || text.asString().find("BRAMBLE flag is enabled") != std::string::npos;
    }
    EXPECT_TRUE(found) << log["records"].toStyledString();

    // Every request went as a service-17 packet on a channel node.
    size_t packets = 0;
    for (const Json::Value &r : control.requests(mark))
        if (r["type"].asString() == "request" && r["service"].asUInt() == 17)
            ++packets;
    EXPECT_GE(packets, 7u);
}

} // namespace
