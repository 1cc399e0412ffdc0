// The reader of the BMC's update task queue against the emulator's queue
// and component repository (sim/sandbox --bmc-https-ca --pci DIR): the
// item and component keys over a table of emulator resources, the
// component retries on the recorded time seam, the item write-back and
// the download's refusals.
#include "zevadapternsfixture.h"

#include "rest/oxaupdatetask.h"
#include "rest/zevinterface.h"

namespace {

using namespace nstest;

// The tests store JSON in the emulator, read it through COXAUpdateTask and check the keys and
// numbers of the resulting record. Items and components each go through one helper that writes a
// fixed path and reads it at once, so a row depends only on its own JSON. Failures are scripted
// before the read that is to meet them, and the waits between retries are counted from the sleeps
// the fixture records. The last tests cover the opposite direction, the name and number
// conversions, and the queue read as a collection.
const char kQueue[] = "/redfish/v1/UpdateService/UpdateTaskQueue";
const char kRepository[] = "/redfish/v1/UpdateService/ComponentRepository";

class UpdateTaskTest : public AdapterFixture
{
protected:
    UpdateTaskTest() : AdapterFixture(Road::Https) {}

    // Hands back the record whatever the code was, because the retry test inspects records from
    // failed reads too. The code is stored only when the caller passes a pointer.
    HSharedPtr item(const std::string &json, int *result = nullptr)
    {
        put(std::string(kQueue) + "/1", json);
        COXAUpdateTask task(&adapter());
        HSharedPtr out;
        const int code = task.getTaskQueueItem(QLatin1String(kQueue) + QStringLiteral("/1"), out);
        if (result)
            *result = code;
        return out;
    }
    CHIntent component(const std::string &json)
    {
        put(std::string(kRepository) + "/c1", json);
        COXAUpdateTask task(&adapter());
        CHIntent out;
        EXPECT_EQ(task.getComponentDetails(QLatin1String(kRepository) + QStringLiteral("/c1"), out),
                  0);
        return out;
    }
    // Counts only sleeps of exactly this length in whole milliseconds: 5 s and 0 ns make 5000.
    // Waits of other lengths are left out, so they do not disturb the retry counts.
    size_t sleepsOf(long ms) const
    {
        size_t n = 0;
        for (const timespec &s : m_time.m_sleeps)
            n += s.tv_sec * 1000 + s.tv_nsec / 1000000 == ms;
        return n;
    }
};

// "(absent)" keeps a missing key apart from one that holds an empty text.
std::string text(const CHIntent &r, const char *key)
{
    bool ok = false;
    return r.hasMember(QLatin1String(key)) ? r.getString(QLatin1String(key), ok).toStdString()
                                           : "(absent)";
}

// A missing key gives -1, which stays distinct from 0, the number of an unrecognised state.
long long number(const CHIntent &r, const char *key)
{
    bool ok = false;
    return r.hasMember(QLatin1String(key)) ? r.getLongLong(QLatin1String(key), ok) : -1;
}

TEST_F(UpdateTaskTest, ItemKeys)
{
    // State is matched without regard to letter case, and an unknown word gives 0, while a missing
    // or non-text State leaves the key out (-1 here). The timeout key is there in each row: a
    // negative, missing or non-numeric value becomes 0.
    const struct {
        const char *json;
        long long state, timeout;
    } cases[] = {
        {R"({"State":"inPROGRESS","ExecutionTimeoutMinutes":30})", 2, 30},
        {R"({"State":"Complete","ExecutionTimeoutMinutes":0})", 3, 0},
        {R"({"State":"Sleeping","ExecutionTimeoutMinutes":-5})", 0, 0},
        {R"({"ExecutionTimeoutMinutes":"30"})", -1, 0},
        {R"({"State":7,"ExecutionTimeoutMinutes":null})", -1, 0},
        {R"({"State":["Pending"],"ExecutionTimeoutMinutes":{"a":1}})", -1, 0},
    };
    for (const auto &c : cases) {
        int result = -1;
        const HSharedPtr r = item(c.json, &result);
        ASSERT_TRUE(r) << c.json;
        EXPECT_EQ(result, 0) << c.json;
        EXPECT_EQ(number(*r, "state"), c.state) << c.json;
        EXPECT_EQ(number(*r, "executiontimeoutminutes"), c.timeout) << c.json;
        // The id is a letter followed by the resource path: "T" for a queue item, "C" for a
        // component.
        EXPECT_EQ(text(*r, "id"), "T" + std::string(kQueue) + "/1");
        EXPECT_EQ(text(*r, "uri"), std::string(kQueue) + "/1");
    }

    const HSharedPtr r =
        item(R"({"Name":"bios","Command":"ApplyUpdate","UpdatableBy":["Bmc","RuntimeAgent"],)"
             R"("Created":"2024-05-01T10:00:00Z","Modified":"2024-05-01T11:00:00Z",)"
             R"("StartAfter":"2024-05-02T00:00:00Z","Expire":"2024-06-01T00:00:00Z",)"
             R"("ResultLog":"","Result":{"MessageId":"Base.1.0.Success"},"WaitTimeSeconds":45,)"
             R"("CurrentTime":"2024-05-01T12:00:00Z","Filename":"bios.bin"})");
    EXPECT_EQ(text(*r, "name"), "bios");
    EXPECT_EQ(text(*r, "command"), "ApplyUpdate");
    EXPECT_EQ(text(*r, "Filename"), "bios.bin");
    bool ok = false;
    EXPECT_EQ(r->getStringList(QStringLiteral("updatableby"), ok),
              QStringList({QStringLiteral("Bmc"), QStringLiteral("RuntimeAgent")}))
        << "an item's list is copied unchanged";
    // Created is read back as "date", and StartAfter appears twice, as "scheduledatetime" and
    // under its own name.
    EXPECT_EQ(text(*r, "date"), "2024-05-01T10:00:00Z");
    EXPECT_EQ(text(*r, "modified"), "2024-05-01T11:00:00Z");
    EXPECT_EQ(text(*r, "scheduledatetime"), "2024-05-02T00:00:00Z");
    EXPECT_EQ(text(*r, "StartAfter"), "2024-05-02T00:00:00Z");
    EXPECT_EQ(text(*r, "Expire"), "2024-06-01T00:00:00Z");
    // The emulator stamps "CurrentTime" with its clock at every read, as a BMC does.
    EXPECT_NE(text(*r, "CurrentTime"), "(absent)");
    EXPECT_NE(text(*r, "CurrentTime"), "2024-05-01T12:00:00Z");
    EXPECT_EQ(text(*r, "resultlog"), "(absent)") << "an empty text sets nothing";
    // The JSON holds the number 45; it is read back here as text.
    EXPECT_EQ(text(*r, "waittimeseconds"), "45");
    const HSharedPtr result = r->getHIntent(QStringLiteral("result"), ok);
    ASSERT_TRUE(result);
    EXPECT_EQ(text(*result, "MessageId"), "Base.1.0.Success");
    // The item names no Component, so no nested record is made; ComponentRetries covers the linked
    // case.
    EXPECT_FALSE(r->hasMember(QStringLiteral("component")));
}

TEST_F(UpdateTaskTest, ComponentKeys)
{
    const CHIntent c = component(
        R"({"Name":"BIOS","Filename":"bios.rpm","Version":"2.1","Locked":true,)"
        R"("ComponentType":"Firmware","ComponentUri":"/fwrepo/bios.rpm","Activates":"afterreboot",)"
        R"("UpdatableBy":["bmc","RuntimeAgent","Uefi"],"Criticality":"Critical","SizeBytes":4096,)"
        R"("DeviceClass":"d-1","Targets":["t-1","t-2"],"ExecutionParameters":"--nodeps",)"
        R"("Configuration":"cfg"})");
    EXPECT_EQ(text(c, "id"), "C" + std::string(kRepository) + "/c1");
    EXPECT_EQ(text(c, "name"), "BIOS");
    EXPECT_EQ(text(c, "filename"), "bios.rpm");
    EXPECT_EQ(text(c, "version"), "2.1");
    bool ok = false;
    EXPECT_TRUE(c.getBool(QStringLiteral("locked"), ok));
    EXPECT_EQ(text(c, "componenttype"), "Firmware");
    EXPECT_EQ(text(c, "componenturi"), "/fwrepo/bios.rpm");
    // Activation and criticality words become numbers: "afterreboot" gives 2 and "Critical" gives
    // 3.
    EXPECT_EQ(number(c, "activates"), 2);
    // Unlike an item's list, a component's is translated: "bmc" becomes "OXA" and "RuntimeAgent"
    // becomes "RUX/KIV", while "Uefi" passes through. The order is kept.
    EXPECT_EQ(
        c.getStringList(QStringLiteral("updatableby"), ok),
        QStringList({QStringLiteral("OXA"), QStringLiteral("RUX/KIV"), QStringLiteral("Uefi")}));
    // The record's key is spelled "citicality"; code that looks the level up must use this
    // spelling.
    EXPECT_EQ(number(c, "citicality"), 3);
    EXPECT_FALSE(c.hasMember(QStringLiteral("criticality")));
    EXPECT_EQ(number(c, "sizebytes"), 4096);
    // DeviceClass and Targets are stored under the new names "deviceguid" and "targetguids".
    EXPECT_EQ(text(c, "deviceguid"), "d-1");
    EXPECT_EQ(c.getStringList(QStringLiteral("targetguids"), ok),
              QStringList({QStringLiteral("t-1"), QStringLiteral("t-2")}));
    EXPECT_EQ(text(c, "executionparameters"), "--nodeps") << "kept as the BMC gives it";
    EXPECT_EQ(text(c, "configuration"), "cfg");

    // Members of the wrong type set nothing.
    const CHIntent odd = component(R"({"Name":5,"Locked":"yes","Activates":3,"Criticality":[],)"
                                   R"("SizeBytes":"big","UpdatableBy":"Bmc","Targets":{}})");
    // Activates is refused here although 3 is a number: the BMC's value must be a word, even
    // though the record stores a number. Likewise a lone text is not taken as a one-entry
    // UpdatableBy list.
    for (const char *key :
         {"name", "locked", "activates", "citicality", "sizebytes", "updatableby", "targetguids"})
        EXPECT_FALSE(odd.hasMember(QLatin1String(key))) << key;
}

TEST_F(UpdateTaskTest, ComponentRetries)
{
    const std::string path = std::string(kRepository) + "/c1";
    // The component is stored once and stays in place; only the scripted 404 answers make it look
    // unavailable.
    put(path, R"({"Name":"BIOS"})");
    const std::string withComponent = R"({"State":"Pending","Component":")" + path + "\"}";
    // Each failed read is the adapter's three attempts.
    fail("GET", path, 404, "{}", 2 * 3);
    int result = -1;
    HSharedPtr r = item(withComponent, &result);
    EXPECT_EQ(result, 0);
    bool ok = false;
    ASSERT_TRUE(r->getHIntent(QStringLiteral("component"), ok));
    EXPECT_EQ(text(*r->getHIntent(QStringLiteral("component"), ok), "name"), "BIOS");
    // Two failed reads use up the six scripted answers and the third read succeeds, with a 5 s
    // wait after each failure. The log therefore reports totals of 5 and then 10 seconds, and no
    // third retry.
    EXPECT_EQ(sleepsOf(5000), 2u);
    const QString line = QStringLiteral("Component URI [%1] is unavailable, retry count %2, total "
                                        "waited time=%3");
    // The log wraps long lines.
    const QString log = m_log.text().remove(QLatin1Char('\n'));
    EXPECT_TRUE(log.contains(line.arg(QString::fromStdString(path)).arg(1).arg(5)));
    EXPECT_TRUE(log.contains(line.arg(QString::fromStdString(path)).arg(2).arg(10)));
    EXPECT_FALSE(log.contains(QStringLiteral("retry count 3")));

    // Without this the two waits above would be added to the next count.
    m_time.m_sleeps.clear();
    // Fifteen refusals cover five reads, after which the reader gives up with 72. Only four waits
    // are expected, since none follows the last failure.
    fail("GET", path, 404, "{}", 5 * 3);
    r = item(withComponent, &result);
    EXPECT_EQ(result, 72);
    EXPECT_FALSE(r->hasMember(QStringLiteral("component")));
    EXPECT_EQ(number(*r, "state"), 1) << "the item itself was read";
    EXPECT_EQ(sleepsOf(5000), 4u);

    // A failed item read leaves an empty record.
    fail("GET", std::string(kQueue) + "/1", 500, "{}", 3);
    r = item(withComponent, &result);
    EXPECT_NE(result, 0);
    // The pointer is still set after a failed item read, so failure shows in the code and the
    // empty record, not as null.
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->memberNames().isEmpty());
}

TEST_F(UpdateTaskTest, UpdateDownloadAndMaps)
{
    put(std::string(kQueue) + "/1", R"({"State":"Pending","ResultLog":"old","Command":"Wait"})");
    COXAUpdateTask task(&adapter());
    const HSharedPtr change = CHIntent::fromJsonText(
        QStringLiteral(R"({"State":"Complete","ResultLog":"done","Result":{"MessageId":"x"}})"));
    const size_t from = mark();
    EXPECT_EQ(task.updateTaskQueueItem(QLatin1String(kQueue) + QStringLiteral("/1"), *change), 0);
    const auto patches = requestsSince(from, "PATCH");
    ASSERT_EQ(patches.size(), 1u);
    // Only the members of the change are sent. The expected text has them in key order, not in the
    // order they were written above.
    EXPECT_EQ(compact(parse(patches[0].body)),
              R"({"Result":{"MessageId":"x"},"ResultLog":"done","State":"Complete"})");
    const Json::Value stored = resource(std::string(kQueue) + "/1");
    EXPECT_EQ(stored["State"].asString(), "Complete");
    EXPECT_EQ(stored["Command"].asString(), "Wait") << "the PATCH is merged";

    const size_t before = mark();
    // An empty source or an empty target is refused with 1 before any request goes out, which the
    // empty request list proves.
    EXPECT_EQ(task.downloadComponent(QString(), QStringLiteral("/var/tmp/kiv/x")), 1);
    EXPECT_EQ(task.downloadComponent(QStringLiteral("bios.rpm"), QString()), 1);
    EXPECT_TRUE(requestsSince(before).empty());

    // Numbers outside 1 to 5 all turn into "Unknown", including 0 and negative ones.
    const struct {
        int number;
        const char *text;
    } states[] = {{1, "Pending"},   {2, "InProgress"}, {3, "Complete"}, {4, "Expired"},
                  {5, "Exception"}, {0, "Unknown"},    {7, "Unknown"},  {-1, "Unknown"}};
    for (const auto &s : states) {
        EXPECT_EQ(COXAUpdateTask::taskStateToString(s.number).toStdString(), s.text);
        // Only the five real states are converted back, since "Unknown" stands for many numbers.
        // Upper-casing the text shows that the way back ignores letter case.
        if (s.number >= 1 && s.number <= 5)
            EXPECT_EQ(COXAUpdateTask::taskStateFromString(QString::fromLatin1(s.text).toUpper()),
                      s.number);
    }
    // Words that are not recognised, and the empty text, give 0 instead of an error.
    EXPECT_EQ(COXAUpdateTask::activatesFromString(QStringLiteral("afterhardpowercycle")), 4);
    EXPECT_EQ(COXAUpdateTask::activatesFromString(QStringLiteral("Later")), 0);
    EXPECT_EQ(COXAUpdateTask::criticalityFromString(QStringLiteral("optional")), 1);
    EXPECT_EQ(COXAUpdateTask::criticalityFromString(QStringLiteral("")), 0);
}

TEST_F(UpdateTaskTest, QueuePathsWithoutLetterCaseAndExpansion)
{
    // The two items have different states so that the expanded read at the end can tell which one
    // it got.
    put(std::string(kQueue) + "/1", R"({"State":"Pending"})");
    put(std::string(kQueue) + "/2", R"({"State":"Complete"})");
    CRestInterface rest(&adapter(), false, false);
    QString etag;
    ASSERT_EQ(rest.refreshNamespace(QStringLiteral("updatetaskqueue"), etag, false), 0);
    const CHIntent queue = rest.copyNamespaceRecord(QStringLiteral("updatetaskqueue"));
    EXPECT_EQ(queue.className(), QStringLiteral("COXATaskQueueNS"));
    bool ok = false;
    EXPECT_EQ(queue.getInt(QStringLiteral("Members@odata.count"), ok), 2);
    const HIntentList members = queue.getHIntentList(QStringLiteral("Members"), ok);
    ASSERT_EQ(members.size(), 2);
    EXPECT_EQ(text(*members[0], "@odata.id"), std::string(kQueue) + "/1")
        << "answers keep the stored spelling";

    HSharedPtr expanded;
    // The path differs from kQueue in letter case and has a slash before the query, yet must reach
    // the same queue. With the expansion, the members carry their own content, so State can be
    // read without fetching the item.
    ASSERT_EQ(
        adapter().getUri(QStringLiteral("/redfish/v1/updateservice/UPDATETASKQUEUE/?$expand=."),
                         expanded, etag),
        0);
    const HIntentList whole = expanded->getHIntentList(QStringLiteral("Members"), ok);
    ASSERT_EQ(whole.size(), 2);
    EXPECT_EQ(text(*whole[1], "State"), "Complete");
}

} // namespace
