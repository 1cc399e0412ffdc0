// The emulator's manager resources in-process, as both roads reach them
// through the resource tree: the managers walk down to the virtual media
// devices, insert and eject with the connection limit, the DateTime of the
// BMC's clock, the security service from the facts, the managing parties
// in the service root, and the control commands that set them up.
#include "bmc/bmcfacts.h"
#include "bmc/controlserver.h"
#include "bmc/httpsroad.h"
#include "bmc/managerresources.h"
#include "bmc/resourcetree.h"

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

// Without indentation the text has no line breaks or extra spaces, and Json::Value keeps members
// sorted by name, so equal values give equal text whatever order they were built in.
std::string compact(const Json::Value &value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Wires the tree, the facts, the manager resources, the control commands and the HTTPS service
// together in one process. Each test gets a new set, so no device, fact or managing party carries
// over to the next.
class ManagerResourcesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resources.attach();
        // The service is passed along because the managers command changes the service root, and
        // that root is the service's to answer, not the tree's.
        resources.registerCommands(control, road.service());
        // The channel road: the service in front of the tree, as kiv-bmc has it.
        road.frontTree(tree, [](const std::string &) { return true; });
    }

    // One request over the channel road.
    bmc::HttpAnswer send(const std::string &method, const std::string &path,
                         const std::string &body = "", const std::string &ifMatch = "")
    {
        bmc::HttpRequest request;
        request.method = method;
        request.path = path;
        request.body = body;
        // The header is left out when no tag is given, so that plain requests carry no condition
        // at all.
        if (!ifMatch.empty())
            request.headers.emplace_back("If-Match", ifMatch);
        return tree.handle(request);
    }
    // A status other than 200 is reported with the body, but the test goes on with what the body
    // parses to.
    Json::Value get(const std::string &path)
    {
        const bmc::HttpAnswer a = send("GET", path);
        EXPECT_EQ(a.status, 200) << path << ": " << a.body;
        return parse(a.body);
    }
    // Runs one control line directly and parses the answer; no socket is involved.
    Json::Value command(const std::string &line) { return parse(control.answer(line)); }
    // Device 1 takes floppies and USB sticks, device 2 CDs and DVDs. A maxConnections of 0 does
    // not forbid inserts, as the tests that pass it go on to insert an image; 1 lets one device at
    // a time hold an image.
    void twoDevices(int maxConnections)
    {
        const Json::Value v =
            command(R"({"cmd":"vmedia","devices":[{"id":"1","media_types":["Floppy","USBStick"]},)"
                    R"({"id":"2","media_types":["CD","DVD"]}],"max_connections":)" +
                    std::to_string(maxConnections) + "}");
        // An ASSERT in a helper ends the helper alone; the calling test still runs on.
        ASSERT_TRUE(v["ok"].asBool()) << compact(v);
    }
    // Gives an empty string when the answer has no ETag. The header name is compared with its
    // case.
    std::string etagOf(const bmc::HttpAnswer &answer)
    {
        for (const auto &h : answer.headers)
            if (h.first == "ETag")
                return h.second;
        return std::string();
    }

    // The order of these members matters: they are built from the top and destroyed from the
    // bottom, and resources is given the tree and the facts, so both have to come before it.
    bmc::ResourceTree tree;
    bmc::FactsStore facts;
    bmc::ManagerResources resources{tree, facts};
    // Nothing listens at this path, since the tests call answer() themselves.
    bmc::ControlServer control{"/nonexistent/control.sock"};
    bmc::HttpsRoad road{bmc::HttpsRoadOptions()};
};

// The walk the agent makes, on each URI form: collection, manager, its
// VirtualMedia link, that collection, the devices.
TEST_F(ManagerResourcesTest, ManagersWalkReachesEveryDeviceOnBothForms)
{
    twoDevices(0);
    for (const std::string root : {"/redfish/v1", "/rest/v1"}) {
        const Json::Value managers = get(root + "/Managers/");
        // Has to stop the test when it fails, because the next line follows the first member's
        // link.
        ASSERT_EQ(managers["Members"].size(), 1u) << root;
        const Json::Value manager = get(managers["Members"][0]["@odata.id"].asString());
        EXPECT_EQ(manager["Id"].asString(), "1");
        const std::string media = manager["VirtualMedia"]["@odata.id"].asString();
        // The links stay in the form the walk began with: from /rest/v1 the walk is led to
        // /rest/v1/Managers/1/VirtualMedia, not over to /redfish.
        EXPECT_EQ(media, root + "/Managers/1/VirtualMedia");
        const Json::Value collection = get(media);
        ASSERT_EQ(collection["Members"].size(), 2u);
        std::vector<std::string> types;
        for (const Json::Value &m : collection["Members"]) {
            const Json::Value device = get(m["@odata.id"].asString());
            EXPECT_FALSE(device["Inserted"].asBool());
            EXPECT_TRUE(device["Image"].isNull());
            types.push_back(compact(device["MediaTypes"]));
        }
        // Compared in order, so the collection has to list the devices as the command gave them.
        EXPECT_EQ(types, (std::vector<std::string>{R"(["Floppy","USBStick"])", R"(["CD","DVD"])"}));
    }
    // A second set replaces the first; a manager a test seeded keeps its members.
    tree.put("/redfish/v1/Managers/1", parse(R"({"Id":"1","FirmwareVersion":"2.61"})"));
    ASSERT_TRUE(
        command(R"({"cmd":"vmedia","devices":[{"id":"9","media_types":["DVD"]}]})")["ok"].asBool());
    EXPECT_EQ(get("/redfish/v1/Managers/1")["FirmwareVersion"].asString(), "2.61");
    EXPECT_EQ(get("/redfish/v1/Managers/1/VirtualMedia")["Members"].size(), 1u);
    // Device 2 came from the first command and is gone, since the second named only device 9.
    EXPECT_EQ(send("GET", "/redfish/v1/Managers/1/VirtualMedia/2").status, 404);
    // Manager 1 is still listed once, though the command ran twice and the test wrote the manager
    // itself in between.
    EXPECT_EQ(get("/redfish/v1/Managers")["Members"].size(), 1u);
}

TEST_F(ManagerResourcesTest, InsertKeepsImageAndOemEjectClearsOnBothForms)
{
    twoDevices(0);
    const std::string body =
        R"({"Image":"https://host/b.iso","Oem":{"Vrn":{"BootOnNextServerReset":false}}})";
    bmc::HttpAnswer a = send("PATCH", "/redfish/v1/Managers/1/VirtualMedia/2/", body);
    ASSERT_EQ(a.status, 200) << a.body;
    // A client can use this tag as If-Match in its next PATCH without another GET.
    EXPECT_FALSE(etagOf(a).empty());
    // The insert went to the /redfish form alone; both forms have to show it, as they stand for
    // one device.
    for (const std::string path :
         {"/redfish/v1/Managers/1/VirtualMedia/2", "/rest/v1/Managers/1/VirtualMedia/2"}) {
        const Json::Value device = get(path);
        EXPECT_EQ(device["Image"].asString(), "https://host/b.iso") << path;
        EXPECT_TRUE(device["Inserted"].asBool()) << path;
        EXPECT_EQ(compact(device["Oem"]), R"({"Vrn":{"BootOnNextServerReset":false}})") << path;
        // The PATCH did not name the media types, so they stay as the vmedia command set them.
        EXPECT_EQ(compact(device["MediaTypes"]), R"(["CD","DVD"])");
    }
    // The legacy form, an Oem of its own word, replaces what was sent before.
    a = send("PATCH", "/rest/v1/managers/1/virtualmedia/2",
             R"({"Image":"http://other/c.iso","Oem":{"Vr":{"BootOnNextServerReset":false}}})");
    ASSERT_EQ(a.status, 200) << a.body;
    // The whole object is compared, so a Vrn member left over from the first insert would fail
    // here. It is also read on the other form than the one it was sent to.
    EXPECT_EQ(compact(get("/redfish/v1/Managers/1/VirtualMedia/2")["Oem"]),
              R"({"Vr":{"BootOnNextServerReset":false}})");

    // A null Image is the eject. Inserted is not sent; it follows from the image.
    a = send("PATCH", "/rest/v1/Managers/1/VirtualMedia/2", R"({"Image":null})");
    ASSERT_EQ(a.status, 200) << a.body;
    for (const std::string path :
         {"/redfish/v1/Managers/1/VirtualMedia/2", "/rest/v1/Managers/1/VirtualMedia/2"}) {
        const Json::Value device = get(path);
        EXPECT_FALSE(device["Inserted"].asBool()) << path;
        EXPECT_TRUE(device["Image"].isNull()) << path;
    }
}

TEST_F(ManagerResourcesTest, InsertBeyondTheConnectionsIsRefusedWithTheBusyText)
{
    // With one connection the count runs like this: the floppy insert takes it (1 of 1), the DVD
    // is refused, a new floppy image keeps it at 1, the eject brings it to 0 and the DVD then gets
    // it.
    twoDevices(1);
    const std::string floppy = "/redfish/v1/Managers/1/VirtualMedia/1";
    const std::string dvd = "/redfish/v1/Managers/1/VirtualMedia/2";
    ASSERT_EQ(send("PATCH", floppy, R"({"Image":"http://h/f.img"})").status, 200);
    bmc::HttpAnswer a = send("PATCH", dvd, R"({"Image":"http://h/d.iso"})");
    EXPECT_EQ(a.status, 400);
    const Json::Value error = parse(a.body)["error"];
    ASSERT_EQ(error["@Message.ExtendedInfo"].size(), 1u) << a.body;
    // A malformed body is answered with 400 as well, so this text is what tells a busy BMC from a
    // bad request.
    EXPECT_EQ(error["@Message.ExtendedInfo"][0]["Message"].asString(),
              "Maximum number of connections are already established");
    // The refused insert must not leave the image half set on the device.
    EXPECT_FALSE(get(dvd)["Inserted"].asBool());
    // The device that holds the connection may change its image.
    EXPECT_EQ(send("PATCH", floppy, R"({"Image":"http://h/g.img"})").status, 200);
    // Freed by an eject, on the other form.
    ASSERT_EQ(send("PATCH", "/rest/v1/Managers/1/VirtualMedia/1", R"({"Image":null})").status, 200);
    EXPECT_EQ(send("PATCH", dvd, R"({"Image":"http://h/d.iso"})").status, 200);
    EXPECT_TRUE(get(dvd)["Inserted"].asBool());
}

TEST_F(ManagerResourcesTest, BadDevicePatchesChangeNothing)
{
    twoDevices(0);
    const std::string dvd = "/redfish/v1/Managers/1/VirtualMedia/2";
    // The tag serves as a check for changes: if a refused PATCH altered the device, its next GET
    // would carry another one.
    const std::string etag = etagOf(send("GET", dvd));
    // The first two bodies are no JSON object, and the next two have an Image that is neither a
    // string nor null. The last body is good, but its If-Match is not the device's tag, which
    // gives 412 rather than 400.
    const struct {
        const char *body;
        const char *ifMatch;
        int status;
    } cases[] = {
        {"not json", "", 400},
        {R"(["Image"])", "", 400},
        {R"({"Image":5})", "", 400},
        {R"({"Image":{"a":1}})", "", 400},
        {R"({"Image":"http://h/d.iso"})", "\"00000000\"", 412},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(send("PATCH", dvd, c.body, c.ifMatch).status, c.status) << c.body;
        EXPECT_EQ(etagOf(send("GET", dvd)), etag) << c.body;
    }
    // The body refused with 412 above passes with the current tag, so it was the tag alone that
    // stopped it.
    EXPECT_EQ(send("PATCH", dvd, R"({"Image":"http://h/d.iso"})", etag).status, 200);
    // A device that is not there is the tree's 404.
    EXPECT_EQ(send("PATCH", "/redfish/v1/Managers/1/VirtualMedia/7", R"({"Image":"x"})").status,
              404);
}

TEST_F(ManagerResourcesTest, DateTimeReadsTheClockOnBothForms)
{
    std::string error;
    // The clock is frozen so that the reads below give the exact text that was set; a running one
    // could move on between them.
    ASSERT_TRUE(
        facts.update(parse(R"({"datetime":"2026-12-15T16:21:15+00:00","clock":"frozen"})"), error));
    for (const std::string path :
         {"/redfish/v1/Managers/1/DateTime/", "/rest/v1/Managers/1/DateTime",
          "/REDFISH/v1/managers/1/datetime"})
        EXPECT_EQ(get(path)["DateTime"].asString(), "2026-12-15T16:21:15+00:00") << path;
    ASSERT_TRUE(facts.update(parse(R"({"datetime":"2027-01-01T00:00:00Z"})"), error));
    // The zone comes back as it was written, +00:00 in the first reads and Z here, so the text is
    // not brought into one style.
    EXPECT_EQ(get("/redfish/v1/Managers/1/DateTime/")["DateTime"].asString(),
              "2027-01-01T00:00:00Z");
    // The resource exists but takes no PATCH, hence 405 and not the 404 of an unknown path.
    EXPECT_EQ(send("PATCH", "/redfish/v1/Managers/1/DateTime/", R"({"DateTime":"x"})").status, 405);
}

TEST_F(ManagerResourcesTest, SecurityServiceFollowsTheFactsUnlessSeeded)
{
    const std::string path = "/redfish/v1/Managers/1/SecurityService/";
    const struct {
        int state;
        const char *text;
    } cases[] = {
        {3, "SecureStandard"}, {4, "HighSecurity"}, {5, "FIPS"}, {6, "CNSA"}, {1, "Unknown"}};
    // Only the facts change from one round to the next, so each GET has to work the text out from
    // them anew. The row for state 1 comes last, which the end of this test builds on.
    for (const auto &c : cases) {
        std::string error;
        ASSERT_TRUE(
            facts.update(parse("{\"security_state\":" + std::to_string(c.state) + "}"), error));
        EXPECT_EQ(get(path)["SecurityState"].asString(), c.text) << c.state;
    }
    const std::string cac = path + "CertificateAuthentication/";
    EXPECT_FALSE(get(cac)["CertificateLoginEnabled"].asBool());
    // A missing member would read as false through asBool, so its type is checked before its
    // value.
    EXPECT_TRUE(get(cac)["StrictCACModeEnabled"].isBool());
    EXPECT_FALSE(get(cac)["StrictCACModeEnabled"].asBool());

    // What a test puts at these paths goes before the answer made from the facts, even a text that
    // none of the states above gives.
    tree.put(path, parse(R"({"SecurityState":"FIPS and CNSA"})"));
    tree.put(cac, parse(R"({"CertificateLoginEnabled":true,"StrictCACModeEnabled":true})"));
    EXPECT_EQ(get(path)["SecurityState"].asString(), "FIPS and CNSA");
    EXPECT_TRUE(get(cac)["CertificateLoginEnabled"].asBool());
    EXPECT_TRUE(get(cac)["StrictCACModeEnabled"].asBool());
    tree.reset();
    // The reset drops the seeded resources but not the facts. The last state set in the loop was
    // 1, so the text is "Unknown" again.
    EXPECT_EQ(get(path)["SecurityState"].asString(), "Unknown");
}

// The service root is the Redfish service's on both roads: the channel
// road's tree asks the service, the HTTPS road is the service.
TEST_F(ManagerResourcesTest, ManagingPartiesInTheServiceRootOnBothRoads)
{
    // Reads the root on both roads anew at each call: first from the HTTPS service itself, then
    // through the tree, so every check below holds for the two alike.
    auto roots = [this] {
        bmc::HttpsRequest https;
        https.method = "GET";
        https.target = "/redfish/v1/";
        const bmc::HttpsReply reply = road.service().handle(https);
        EXPECT_EQ(reply.status, 200);
        return std::vector<Json::Value>{parse(reply.body), get("/redfish/v1/")};
    };
    // Before any command the member is absent, which is not the same as an empty list.
    for (const Json::Value &root : roots())
        EXPECT_FALSE(root["Oem"]["Vrn"].isMember("Manager"));

    ASSERT_TRUE(
        command(R"({"cmd":"managers","external":["VRN Quarry 3.1","the Skyhold Console"]})")["ok"]
            .asBool());
    for (const Json::Value &root : roots()) {
        const Json::Value &list = root["Oem"]["Vrn"]["Manager"];
        ASSERT_EQ(list.size(), 2u) << compact(root);
        EXPECT_EQ(list[0]["ExternalManager"].asString(), "VRN Quarry 3.1");
        EXPECT_EQ(list[1]["ExternalManager"].asString(), "the Skyhold Console");
        // The command adds Manager beside what the root already has under Vrn and does not replace
        // it.
        EXPECT_EQ(root["Oem"]["Vrn"]["Moniker"]["PRODGEN"].asString(), "Oxa7");
    }
    ASSERT_TRUE(command(R"({"cmd":"managers","external":[]})")["ok"].asBool());
    for (const Json::Value &root : roots()) {
        // An empty list stays in the root as an array. The type is checked as well because a
        // missing member has size 0 too.
        EXPECT_TRUE(root["Oem"]["Vrn"]["Manager"].isArray());
        EXPECT_EQ(root["Oem"]["Vrn"]["Manager"].size(), 0u);
    }
    ASSERT_TRUE(command(R"({"cmd":"managers","external":["x"]})")["ok"].asBool());
    // The reset takes the root back to having no Manager member, not to an empty list.
    road.reset();
    for (const Json::Value &root : roots())
        EXPECT_FALSE(root["Oem"]["Vrn"].isMember("Manager"));
    // Set again so that the command after it has something to take away. That one leaves
    // "external" out, which removes the member, where an empty list would have kept it.
    ASSERT_TRUE(command(R"({"cmd":"managers","external":["x"]})")["ok"].asBool());
    ASSERT_TRUE(command(R"({"cmd":"managers"})")["ok"].asBool());
    for (const Json::Value &root : roots())
        EXPECT_FALSE(root["Oem"]["Vrn"].isMember("Manager"));
}

TEST_F(ManagerResourcesTest, ControlCommandsRefuseBadArguments)
{
    // The devices have to be an array, each with an id of its own that is not empty and has no
    // slash, since the id becomes one segment of the path. Media types and external managers are
    // arrays of strings, and the connection limit is a number not below 0.
    const char *const bad[] = {
        R"({"cmd":"vmedia"})",
        R"({"cmd":"vmedia","devices":{}})",
        R"({"cmd":"vmedia","devices":[{"media_types":["DVD"]}]})",
        R"({"cmd":"vmedia","devices":[{"id":"","media_types":["DVD"]}]})",
        R"({"cmd":"vmedia","devices":[{"id":"a/b","media_types":["DVD"]}]})",
        R"({"cmd":"vmedia","devices":[{"id":"1","media_types":"DVD"}]})",
        R"({"cmd":"vmedia","devices":[{"id":"1","media_types":[1]}]})",
        R"({"cmd":"vmedia","devices":[{"id":"1","media_types":[]},{"id":"1","media_types":[]}]})",
        R"({"cmd":"vmedia","devices":[],"max_connections":-1})",
        R"({"cmd":"vmedia","devices":[],"max_connections":"2"})",
        R"({"cmd":"managers","external":"VRN Quarry"})",
        R"({"cmd":"managers","external":[1]})",
    };
    for (const char *line : bad) {
        const Json::Value v = command(line);
        EXPECT_FALSE(v["ok"].asBool()) << line;
        EXPECT_FALSE(v["error"].asString().empty()) << line;
    }
    // In the row with the id given twice the first device is fine by itself, so this 404 also
    // shows that a command is checked in full before it makes anything.
    EXPECT_EQ(send("GET", "/redfish/v1/Managers").status, 404) << "nothing made";
    const Json::Value v =
        command(R"({"cmd":"vmedia","devices":[{"id":"1","media_types":["DVD"]}]})");
    ASSERT_TRUE(v["ok"].asBool());
    // The answer names each device by its path on both forms, /redfish first, so a caller need not
    // build the paths.
    EXPECT_EQ(compact(v["devices"]),
              R"(["/redfish/v1/Managers/1/VirtualMedia/1","/rest/v1/Managers/1/VirtualMedia/1"])");
}

} // namespace
