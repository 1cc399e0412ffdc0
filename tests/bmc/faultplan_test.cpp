// The REST side of the emulator's fault plan: which request a fault
// answers (the N-th that matches a method and a path pattern, for a count),
// the control form and its refusals, and the member of another type.
#include "bmc/faultplan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

Json::Value parse(const std::string &text)
{
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// A refused fault is reported but does not stop the test, which goes on with whatever f then
// holds.
bmc::RestFault fault(const std::string &json)
{
    bmc::RestFault f;
    std::string error;
    EXPECT_TRUE(bmc::restFaultFromJson(parse(json), f, error)) << json << ": " << error;
    return f;
}

TEST(RestFaultPlanTest, PathPatterns)
{
    // Case and a closing slash make no difference. Without a star the whole path has to match, and
    // a star may span slashes. In the last but one row the second star has to run past a "b" or a
    // "Z" to reach the "c" at the end; the last row has no "c" to reach.
    const struct {
        const char *pattern;
        const char *path;
        bool matches;
    } cases[] = {
        {"/redfish/v1/systems/1/vrkiv", "/redfish/v1/systems/1/vrkiv/", true},
        {"/redfish/v1/systems/1/VRKIV/", "/redfish/v1/Systems/1/vrkiv", true},
        {"/redfish/v1/systems/1/vrkiv", "/redfish/v1/systems/1/vrkiv/Settings", false},
        {"/redfish/v1/systems/1/vrkiv/*", "/redfish/v1/systems/1/vrkiv/Settings", true},
        {"*/UpdateTaskQueue/*", "/redfish/v1/UpdateService/UpdateTaskQueue/3", true},
        {"*/UpdateTaskQueue/*", "/redfish/v1/UpdateService/UpdateTaskQueue", false},
        {"*", "/anything/at/all", true},
        {"/a*b*c", "/aXbYbZc", true},
        {"/a*b*c", "/aXbYbZ", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bmc::restPathMatches(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;
}

TEST(RestFaultPlanTest, TheNthMatchingRequestForACount)
{
    bmc::RestFaultPlan plan;
    plan.add(fault(R"({"kind":"status","status":503,"method":"PATCH",)"
                   R"("path":"/redfish/v1/systems/1/vrkiv/*","nth":2,"count":2})"));
    const std::string settings = "/redfish/v1/systems/1/vrkiv/Settings";
    // A GET and another path do not count.
    EXPECT_FALSE(plan.take("GET", settings));
    // The pattern asks for a slash and more after "vrkiv", so the resource itself is not counted.
    EXPECT_FALSE(plan.take("PATCH", "/redfish/v1/systems/1/vrkiv"));
    std::vector<bool> answered;
    // Only the five calls here count: the first passes, the second and third are answered (nth 2,
    // count 2), the rest pass. The lower-case method matches the fault's "PATCH".
    for (int i = 0; i < 5; ++i)
        answered.push_back(plan.take("patch", settings).has_value());
    EXPECT_EQ(answered, (std::vector<bool>{false, true, true, false, false}));
    EXPECT_TRUE(plan.describe().empty()) << "used up";

    // Faults count independently; the first in order whose turn it is
    // answers.
    plan.add(fault(R"({"kind":"reset","path":"*","nth":1,"count":-1})"));
    // No count is given, so it is 1. The next request is the first for both faults: the reset
    // answers it, and the silence has its single turn behind it without having answered.
    plan.add(fault(R"({"kind":"silence","path":"*","nth":1})"));
    const auto first = plan.take("GET", "/redfish/v1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, bmc::RestFaultKind::Reset);
    EXPECT_EQ(plan.describe().size(), 1u) << "the silence was counted and used up";
    // The reset has a count of -1 and does not run out, so it takes a clear to be rid of it.
    plan.clear();
    EXPECT_FALSE(plan.take("GET", "/redfish/v1"));
}

TEST(RestFaultPlanTest, ControlFormRefusals)
{
    // Each form is wrong in one point. 99 and 600 lie just outside the HTTP status codes 100 to
    // 599, and a missing path is refused like an empty one.
    for (const char *json : {
             R"({"kind":"status","path":"/x","status":99})",
             R"({"kind":"status","path":"/x","status":600})",
             R"({"kind":"teapot","path":"/x"})",
             R"({"kind":"reset"})",
             R"({"kind":"reset","path":""})",
             R"({"kind":"reset","path":"/x","nth":0})",
             R"({"kind":"reset","path":"/x","count":0})",
             R"({"kind":"reset","path":"/x","method":5})",
             R"({"kind":"member-type","path":"/x","member":[]})",
             R"({"kind":"cut","path":"/x","after":"yes"})",
             R"({"kind":"status","path":"/x","delay_ms":-1})",
             R"({"kind":"status","path":"/x","delay_ms":600001})",
         }) {
        bmc::RestFault f;
        std::string error;
        EXPECT_FALSE(bmc::restFaultFromJson(parse(json), f, error)) << json;
        EXPECT_FALSE(error.empty()) << json;
    }
    // nth, count and the delay are left out here, which gives 1, 1 and 0: the first match is
    // answered once, at once.
    const bmc::RestFault f =
        fault(R"({"kind":"member-type","path":"/x","member":"Mode","after":true})");
    EXPECT_EQ(f.kind, bmc::RestFaultKind::MemberType);
    EXPECT_EQ(f.member, "Mode");
    EXPECT_TRUE(f.after);
    EXPECT_EQ(f.nth, 1);
    EXPECT_EQ(f.count, 1);
    EXPECT_EQ(f.delayMs, 0);
    EXPECT_EQ(fault(R"({"kind":"status","path":"/x","delay_ms":250})").delayMs, 250);
}

TEST(RestFaultPlanTest, MemberOfAnotherType)
{
    // The new value depends on the type of the old one, so that it always differs: a string
    // becomes 7, a number or a boolean "abc", an array {}, an object [1,2] and null [].
    const struct {
        const char *member;
        const char *body;
        const char *expected; // the member's value afterwards ("" none)
    } cases[] = {
        {"Mode", R"({"Mode":"ondemand","X":1})", "7"},
        {"PollingIntervalInMinutes", R"({"PollingIntervalInMinutes":5})", R"("abc")"},
        {"Flag", R"({"Flag":true})", R"("abc")"},
        {"Members", R"({"Members":[{"@odata.id":"/a"}]})", "{}"},
        {"Result", R"({"Result":{"MessageId":"x"}})", "[1,2]"},
        {"Gone", R"({"Gone":null})", "[]"},
        // None named: the first member that is no annotation.
        {"", R"({"@odata.id":"/x","State":"Pending"})", "7"},
    };
    Json::StreamWriterBuilder writer;
    // No indentation puts the value on one line, so it can be compared as text.
    writer["indentation"] = "";
    for (const auto &c : cases) {
        std::string body = c.body;
        ASSERT_TRUE(bmc::retypeMember(body, c.member)) << c.body;
        const Json::Value after = parse(body);
        // "@odata.id" sorts before "State" in a Json::Value, so the annotation comes first and has
        // to be passed over for this row to hold.
        const std::string name = *c.member ? c.member : "State";
        EXPECT_EQ(Json::writeString(writer, after[name]), c.expected) << c.body;
        if (!*c.member)
            EXPECT_EQ(after["@odata.id"].asString(), "/x");
    }
    // Both refusals are told by the return value; the body without the member also keeps its text.
    std::string notJson = "garbage", noMember = R"({"A":1})";
    EXPECT_FALSE(bmc::retypeMember(notJson, "A"));
    EXPECT_FALSE(bmc::retypeMember(noMember, "B"));
    EXPECT_EQ(noMember, R"({"A":1})");
}

} // namespace
