// The emulator's Redfish resource tree and its HTTP text form.
#include "resourcetree.h"

#include <gtest/gtest.h>

using bmc::HttpAnswer;
using bmc::HttpRequest;
using bmc::ResourceTree;

namespace {

HttpRequest req(const std::string &method, const std::string &path, const std::string &body = "",
                bmc::HeaderFields headers = {})
{
    HttpRequest r;
    r.method = method;
    r.path = path;
    r.body = body;
    r.headers = std::move(headers);
    return r;
}

// Names must match in case here, and the first match wins. A missing header gives an empty string,
// so a test that relies on a value has to check that it is not empty.
std::string header(const HttpAnswer &a, const std::string &name)
{
    for (const auto &h : a.headers)
        if (h.first == name)
            return h.second;
    return std::string();
}

// The outcome of the parse is dropped, so malformed text shows up only when later checks on the
// value fail.
Json::Value parse(const std::string &text)
{
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

} // namespace

// The steps share one tree and depend on their order. The first PUT creates Oem (201) and the
// second replaces it (200); the first DELETE succeeds and the second finds nothing. The POST
// without an Id is given member 1, which is why the next POST, asking for Id 1, is refused with
// 409.
TEST(ResourceTree, MethodsAndStatuses)
{
    ResourceTree tree;
    tree.put("/redfish/v1/Systems", parse(R"({"Members":[]})"));
    const struct {
        const char *method, *path, *body;
        int status;
    } steps[] = {
        {"GET", "/redfish/v1", "", 200},
        {"GET", "/redfish/v1/", "", 200}, // a trailing slash names the same resource
        {"GET", "/redfish/v1/Nothing", "", 404},
        {"PUT", "/redfish/v1/Oem", R"({"A":1})", 201},
        {"PUT", "/redfish/v1/Oem", R"({"A":2})", 200},
        {"PATCH", "/redfish/v1/Oem", R"({"B":{"C":3}})", 200},
        {"PATCH", "/redfish/v1/Missing", R"({"B":1})", 404},
        {"PATCH", "/redfish/v1/Oem", "not json", 400},
        {"POST", "/redfish/v1/Oem", R"({"X":1})", 405}, // not a collection
        {"POST", "/redfish/v1/Systems", R"({"Name":"one"})", 201},
        {"POST", "/redfish/v1/Systems", R"({"Id":"1"})", 409},
        {"DELETE", "/redfish/v1/Oem", "", 204},
        {"DELETE", "/redfish/v1/Oem", "", 404},
        {"TRACE", "/redfish/v1", "", 405},
    };
    for (const auto &s : steps) {
        const HttpAnswer a = tree.handle(req(s.method, s.path, s.body));
        EXPECT_EQ(a.status, s.status) << s.method << " " << s.path;
        // Refusals and the bodiless 204 must carry headers too.
        EXPECT_FALSE(a.headers.empty()) << s.method << " " << s.path;
    }
}

// PATCH merges in depth and does not replace nested objects. Inner starts as a=1, b=2; the patch
// sends b=null, c=3 and leaves a=1, c=3. Mode is not mentioned and so is kept.
TEST(ResourceTree, PatchMergesAndNullRemoves)
{
    ResourceTree tree;
    tree.put("/redfish/v1/Oem/Kiv", parse(R"({"Mode":"ondemand","Inner":{"a":1,"b":2}})"));
    tree.handle(req("PATCH", "/redfish/v1/Oem/Kiv", R"({"Inner":{"b":null,"c":3},"New":true})"));
    Json::Value v;
    ASSERT_TRUE(tree.get("/redfish/v1/Oem/Kiv", v));
    EXPECT_EQ(v["Mode"].asString(), "ondemand");
    EXPECT_EQ(v["Inner"]["a"].asInt(), 1);
    EXPECT_FALSE(v["Inner"].isMember("b"));
    EXPECT_EQ(v["Inner"]["c"].asInt(), 3);
    EXPECT_TRUE(v["New"].asBool());
}

TEST(ResourceTree, EtagsGuardChanges)
{
    ResourceTree tree;
    tree.put("/redfish/v1/Oem/Kiv", parse(R"({"Mode":"a"})"));
    HttpAnswer a = tree.handle(req("GET", "/redfish/v1/Oem/Kiv"));
    const std::string etag = header(a, "ETag");
    ASSERT_FALSE(etag.empty());
    // The tag is given twice, in the header and inside the body, and the two must agree.
    EXPECT_EQ(parse(a.body)["@odata.etag"].asString(), etag);

    // The client already holds this version, so the answer is 304.
    EXPECT_EQ(tree.handle(req("GET", "/redfish/v1/Oem/Kiv", "", {{"If-None-Match", etag}})).status,
              304);
    // A refused change must leave the resource and its ETag alone; the next PATCH relies on that,
    // as it still sends the first tag.
    EXPECT_EQ(tree.handle(req("PATCH", "/redfish/v1/Oem/Kiv", R"({"Mode":"b"})",
                              {{"If-Match", "\"stale\""}}))
                  .status,
              412);
    // The header name is in lower case on purpose: request headers are found whatever their case.
    a = tree.handle(req("PATCH", "/redfish/v1/Oem/Kiv", R"({"Mode":"b"})", {{"if-match", etag}}));
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(header(a, "ETag"), etag);
    // The old ETag is stale now, for every changing method.
    EXPECT_EQ(
        tree.handle(req("PUT", "/redfish/v1/Oem/Kiv", R"({"Mode":"c"})", {{"If-Match", etag}}))
            .status,
        412);
    EXPECT_EQ(tree.handle(req("DELETE", "/redfish/v1/Oem/Kiv", "", {{"If-Match", etag}})).status,
              412);
    // A star matches whatever version is there, so the delete goes through without the current
    // tag.
    EXPECT_EQ(tree.handle(req("DELETE", "/redfish/v1/Oem/Kiv", "", {{"If-Match", "*"}})).status,
              204);
}

// A member can be reached in two ways, by its own path and through its collection, and both have
// to change together on POST and DELETE.
TEST(ResourceTree, CollectionsKeepTheirMembers)
{
    ResourceTree tree;
    tree.put("/redfish/v1/SessionService/Sessions", parse(R"({"Members":[]})"));
    const HttpAnswer created =
        tree.handle(req("POST", "/redfish/v1/SessionService/Sessions", R"({"UserName":"u"})"));
    ASSERT_EQ(created.status, 201);
    // The Location header is the only place where the test learns the path chosen for the new
    // member, so the later steps build on it.
    const std::string member = header(created, "Location");
    EXPECT_EQ(parse(created.body)["@odata.id"].asString(), member);
    Json::Value collection;
    ASSERT_TRUE(tree.get("/redfish/v1/SessionService/Sessions", collection));
    // The stored collection had no count; the tree supplies it and keeps it in step with Members.
    EXPECT_EQ(collection["Members@odata.count"].asInt(), 1);
    EXPECT_EQ(collection["Members"][0]["@odata.id"].asString(), member);

    // This puts a resource below the member, to show that deleting the member takes more than the
    // one path.
    tree.put(member + "/Sub", parse(R"({"x":1})"));
    EXPECT_EQ(tree.handle(req("DELETE", member)).status, 204);
    ASSERT_TRUE(tree.get("/redfish/v1/SessionService/Sessions", collection));
    EXPECT_EQ(collection["Members@odata.count"].asInt(), 0);
    Json::Value gone;
    EXPECT_FALSE(tree.get(member + "/Sub", gone)); // the subtree went with it
}

TEST(ResourceTree, GateAnswersFirst)
{
    ResourceTree tree;
    // The gate returns true to let a request through. On false, the refusal it filled in becomes
    // the answer and the tree does not handle the request. A missing header reads as empty, so no
    // token and an empty token are refused alike.
    tree.setGate([](const HttpRequest &r, HttpAnswer &refusal) {
        if (!r.header("X-Auth-Token").empty())
            return true;
        refusal.status = 401;
        refusal.reason = "Unauthorized";
        refusal.headers = {{"WWW-Authenticate", "X-Auth-Token"}};
        return false;
    });
    // The root exists even in a new tree, so the 401 can only come from the gate.
    EXPECT_EQ(tree.handle(req("GET", "/redfish/v1")).status, 401);
    EXPECT_EQ(tree.handle(req("GET", "/redfish/v1", "", {{"X-Auth-Token", "t"}})).status, 200);
}

// Lines may end in CRLF or a bare LF, and the space after a header's colon is optional. The first
// blank line ends the headers, so later blank lines belong to the body. Another HTTP version, a
// missing version, a header without a colon and empty text are all refused.
TEST(HttpText, RequestParsing)
{
    const struct {
        const char *text;
        bool ok;
        const char *method, *path, *body;
        size_t headers;
    } cases[] = {
        {"GET /redfish/v1 HTTP/1.1\r\nHost: x\r\n\r\n", true, "GET", "/redfish/v1", "", 1},
        {"PATCH /a HTTP/1.1\nA: 1\nB:2\n\n{\"x\":1}", true, "PATCH", "/a", "{\"x\":1}", 2},
        {"POST /a HTTP/1.1\r\nA: 1\r\n\r\nline1\r\n\r\nline2", true, "POST", "/a",
         "line1\r\n\r\nline2", 1},
        {"GET /a HTTP/1.0\r\n\r\n", false, "", "", "", 0},
        {"GET /a\r\n\r\n", false, "", "", "", 0},
        {"GET /a HTTP/1.1\r\nno colon\r\n\r\n", false, "", "", "", 0},
        {"", false, "", "", "", 0},
    };
    for (const auto &c : cases) {
        HttpRequest r;
        std::string error;
        ASSERT_EQ(bmc::parseHttpRequest(c.text, r, error), c.ok) << c.text;
        // For refused text the remaining columns are only fillers, and nothing is required of the
        // request's fields.
        if (!c.ok)
            continue;
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.headers.size(), c.headers);
    }
}

// The caller does not set Content-Length: the formatter adds it after the caller's own headers,
// counted from the body, here 2 for the two braces.
TEST(HttpText, AnswerCarriesItsLength)
{
    HttpAnswer a;
    a.status = 201;
    a.reason = "Created";
    a.headers = {{"Location", "/x"}};
    a.body = "{}";
    EXPECT_EQ(bmc::formatHttpAnswer(a),
              "HTTP/1.1 201 Created\r\nLocation: /x\r\nContent-Length: 2\r\n\r\n{}");
}
