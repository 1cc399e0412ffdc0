// The namespace records aggregate and the task-queue record: copies are
// deep and independent; and the emulator's resource tree, whose paths
// compare without letter case, which the queue's two spellings rely on.
#include "state/namespacerecords.h"

#include "resourcetree.h"

#include <gtest/gtest.h>

namespace {

// Fills one aggregate, copies it, changes the copy and then reads the original again. The rest
// checks the lookup by name and the ways to make a queue record from another record.
TEST(NamespaceRecords, CopiesAreIndependent)
{
    CNamespaceRecords a;
    EXPECT_EQ(a.taskQueue.className(), QStringLiteral("COXATaskQueueNS"));
    a.settings.setString(QStringLiteral("RequestStatus"), QStringLiteral("Idle"));
    // The list holds shared pointers, so copying only the pointers would leave both aggregates
    // with this one link. The change to "/q/2" made through b would then show in a.
    HSharedPtr link(new CHIntent());
    link->setString(QStringLiteral("@odata.id"), QStringLiteral("/q/1"));
    ASSERT_TRUE(a.taskQueue.setHIntentList(QStringLiteral("Members"), HIntentList{link}));
    a.taskQueue.setLongLong(QStringLiteral("Members@odata.count"), 1);

    CNamespaceRecords b = a;
    b.settings.setString(QStringLiteral("RequestStatus"), QStringLiteral("Pending"));
    bool ok = false;
    // Checked before use, because the next statement dereferences the item it gets.
    ASSERT_TRUE(b.taskQueue.getHIntentListItem(QStringLiteral("Members"), 0, ok));
    b.taskQueue.getHIntentListItem(QStringLiteral("Members"), 0, ok)
        ->setString(QStringLiteral("@odata.id"), QStringLiteral("/q/2"));
    EXPECT_EQ(a.settings.getString(QStringLiteral("RequestStatus"), ok), QStringLiteral("Idle"));
    EXPECT_EQ(a.taskQueue.getHIntentListItem(QStringLiteral("Members"), 0, ok)
                  ->getString(QStringLiteral("@odata.id"), ok),
              QStringLiteral("/q/1"));
    // The count was stored with setLongLong() and is read here with getInt(), on the copy, so it
    // also shows that plain members came along.
    EXPECT_EQ(b.taskQueue.getInt(QStringLiteral("Members@odata.count"), ok), 1);

    // Pointers are compared, not contents: record() must hand out the aggregate's own member. The
    // lookup minds letter case, so "Settings" is found and "settings" gives null, as the empty
    // name does.
    const struct {
        const char *name;
        const CHIntent *record;
    } names[] = {
        {"VrServerSettings", &a.serverSettings},
        {"Settings", &a.settings},
        {"SystemInventory", &a.systemInventory},
        {"VRKIV", &a.kiv},
        {"qytasksettings", &a.qyTaskSettings},
        {"tasksettings", &a.taskSettings},
        {"updatetaskqueue", &a.taskQueue},
        {"settings", nullptr},
        {"", nullptr},
    };
    for (const auto &n : names)
        EXPECT_EQ(static_cast<const CNamespaceRecords &>(a).record(QLatin1String(n.name)), n.record)
            << n.name;

    // A queue record made from any record takes its members, keeps its name.
    const COXATaskQueueNS fromPlain(a.settings);
    EXPECT_EQ(fromPlain.className(), QStringLiteral("COXATaskQueueNS"));
    EXPECT_TRUE(fromPlain.hasMember(QStringLiteral("RequestStatus")));
    // The caller owns what clone() and newInstance() return, hence the unique_ptr. The clone keeps
    // the class name and the one list item, while the new instance has no members at all.
    std::unique_ptr<CHIntent> clone(a.taskQueue.clone());
    EXPECT_EQ(clone->className(), QStringLiteral("COXATaskQueueNS"));
    EXPECT_EQ(clone->listSize(QStringLiteral("Members")), 1);
    std::unique_ptr<CHIntent> fresh(a.taskQueue.newInstance());
    EXPECT_TRUE(fresh->memberNames().isEmpty());
}

Json::Value parse(const std::string &text)
{
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// Hands the request straight to the tree's handler, with no server or connection between.
bmc::HttpAnswer ask(bmc::ResourceTree &tree, const std::string &method, const std::string &path,
                    const std::string &body = "")
{
    bmc::HttpRequest r;
    r.method = method;
    r.path = path;
    r.body = body;
    return tree.handle(r);
}

// Stores two items under different spellings of one collection, then reads, patches and removes
// them under others. The steps build on each other, so their order matters.
TEST(ResourceTreePaths, LetterCaseAndExpansion)
{
    bmc::ResourceTree tree;
    const std::string queue = "/redfish/v1/UpdateService/UpdateTaskQueue";
    tree.put(queue + "/1", parse(R"({"State":"Pending"})"));
    // Lower case and a trailing slash still lead to the collection made by the first put(), whose
    // spelling is the one that answers carry: the second member is listed as queue + "/2".
    tree.put("/redfish/v1/updateservice/updatetaskqueue/2/", parse(R"({"State":"Complete"})"));

    // One collection, stored spelling in every answer.
    for (const char *spelling : {"/redfish/v1/updateService/updatetaskqueue/",
                                 "/redfish/v1/UpdateService/UpdateTaskQueue/",
                                 "/REDFISH/V1/UPDATESERVICE/UPDATETASKQUEUE"}) {
        const bmc::HttpAnswer a = ask(tree, "GET", spelling);
        ASSERT_EQ(a.status, 200) << spelling;
        const Json::Value body = parse(a.body);
        EXPECT_EQ(body["@odata.id"].asString(), queue) << spelling;
        EXPECT_EQ(body["Members@odata.count"].asInt(), 2) << spelling;
        EXPECT_EQ(body["Members"][1]["@odata.id"].asString(), queue + "/2") << spelling;
        EXPECT_FALSE(body["Members"][0].isMember("State")) << "links only without $expand";
    }

    // Expansion needs the value to be exactly ".", with "$" plain or written as %24, and at any
    // place in the query. "*" and ".x" are answered with links only, and so is "#", which starts a
    // fragment and not a query.
    const struct {
        const char *query;
        bool expanded;
    } queries[] = {
        {"?$expand=.", true},  {"?%24expand=.", true}, {"?a=1&$expand=.", true},
        {"?$expand=*", false}, {"?$expand=.x", false}, {"#$expand=.", false},
    };
    for (const auto &q : queries) {
        const Json::Value body = parse(ask(tree, "GET", queue + "/" + q.query).body);
        EXPECT_EQ(body["Members"][0].isMember("State"), q.expanded) << q.query;
        if (q.expanded)
            EXPECT_EQ(body["Members"][1]["State"].asString(), "Complete");
    }

    // A PATCH in another spelling merges into the stored item.
    ASSERT_EQ(
        ask(tree, "PATCH", "/redfish/v1/UPDATESERVICE/updatetaskqueue/1", R"({"ResultLog":"ok"})")
            .status,
        200);
    Json::Value item;
    // Read with the first spelling: State from the put() and ResultLog from the PATCH must both be
    // there, since a replacement would have lost State.
    ASSERT_TRUE(tree.get(queue + "/1", item));
    EXPECT_EQ(item["State"].asString(), "Pending");
    EXPECT_EQ(item["ResultLog"].asString(), "ok");
    EXPECT_EQ(tree.paths().size(), 4u) << "no second resource for another spelling";

    // Removal in another spelling unlinks the member.
    EXPECT_TRUE(tree.remove("/redfish/v1/updateservice/UPDATETASKQUEUE/2"));
    Json::Value collection;
    ASSERT_TRUE(tree.get(queue, collection));
    // The count falls from 2 to 1, so the collection follows the removal of its member.
    EXPECT_EQ(collection["Members@odata.count"].asInt(), 1);
    EXPECT_TRUE(tree.remove("/redfish/v1/UPDATESERVICE/UpdateTaskQueue"));
    EXPECT_FALSE(tree.get(queue + "/1", item)) << "the subtree goes with it";
}

} // namespace
