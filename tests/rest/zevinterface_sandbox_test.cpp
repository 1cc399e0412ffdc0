// The namespace cache against a type-7 BMC over the virtual NIC's HTTPS
// road (sim/sandbox --bmc-https-ca --pci DIR): what reaches the emulator
// (its request log) for typed reads, member writes and whole-record
// writes, the per-namespace refresh rules, the exception texts, the
// date-time retries on the recorded time seam and the operation stamps.
#include "zevadapternsfixture.h"

#include "kivdata.h"
#include "rest/zevinterface.h"

#include <atomic>
#include <thread>

namespace {

using namespace nstest;
using resttest::kValidProductNamespace;
using resttest::kValidSettingsNamespace;
using resttest::thrown;

const char kProduct[] = "/redfish/v1/systems/1/vrkiv";
const char kSettingsPath[] = "/redfish/v1/systems/1/vrkiv/Settings";
const char kInventoryPath[] = "/redfish/v1/systems/1/vrkiv/SystemInventory";
const char kTaskSettingsPath[] = "/redfish/v1/systems/1/vrkiv/tasksettings";
const char kServerPath[] = "/redfish/v1/systems/1/vrserversettings";
const char kQueuePath[] = "/redfish/v1/UpdateService/UpdateTaskQueue";
// The smallest list the mirroring accepts in these tests: an entry whose Properties hold
// BaselineSettings with a Type and TaskResults with a TaskState. The refused samples lack the list
// or leave Properties empty.
const char kValidApplianceTasks[] =
    R"({"TaskSettings":[{"Properties":{"BaselineSettings":{"Type":"firmware"},)"
    R"("TaskResults":{"TaskState":"Idle"}}}]})";

const QString kSettings = QStringLiteral("Settings");
const QString kVrKiv = QStringLiteral("VRKIV");

// Each test starts on the HTTPS road with seeded namespaces and no interface yet. Resetting m_rest
// alone gives an empty cache on the same adapter; resetting m_adapter as well starts both afresh.
class RestInterfaceTest : public AdapterFixture
{
protected:
    RestInterfaceTest() : AdapterFixture(Road::Https) {}

    void SetUp() override
    {
        AdapterFixture::SetUp();
        seedNamespaces(kProduct);
    }

    CRestInterface &rest(bool redfish = true, bool miniIso = false)
    {
        // The arguments count only when an interface is built. A test that wants another server
        // type or mini-ISO mode has to reset the members first, or it gets the old interface back.
        if (!m_rest)
            m_rest = std::make_unique<CRestInterface>(&adapter(redfish), false, miniIso);
        return *m_rest;
    }

    size_t gets(size_t from, const std::string &path)
    {
        // The agent's spelling differs from the constants in case and in the trailing slash, so
        // both are ignored: "/redfish/v1/updateService/updatetaskqueue/" counts for the path
        // without the slash. A child such as ".../1" does not count.
        size_t n = 0;
        for (const Request &r : requestsSince(from, "GET"))
            if (strcasecmp(r.path.c_str(), (path + "/").c_str()) == 0 ||
                strcasecmp(r.path.c_str(), path.c_str()) == 0)
                ++n;
        return n;
    }

    std::unique_ptr<CRestInterface> m_rest;
};

TEST_F(RestInterfaceTest, TypedReadsAnswerFromTheCacheUntilInvalidated)
{
    CRestInterface &r = rest();
    QString etag;
    size_t from = mark();
    EXPECT_EQ(r.readString(kSettings, QStringLiteral("RequestStatus"), etag),
              QStringLiteral("Idle"));
    EXPECT_EQ(r.readLongLong(kSettings, QStringLiteral("Retries"), etag), 3);
    EXPECT_FALSE(r.readBool(kSettings, QStringLiteral("RebootAllowed"), etag));
    EXPECT_FALSE(etag.isEmpty());
    // Three reads of three types were answered from one fetched record.
    EXPECT_EQ(gets(from, kSettingsPath), 1u);

    r.invalidateNamespace(kSettings);
    // Changes the record behind the cache's back. The seed has to contain "Idle": find() would
    // otherwise give npos and replace() would throw, so the test cannot pass on an unchanged
    // record.
    put(kSettingsPath,
        std::string(kValidSettingsNamespace)
            .replace(std::string(kValidSettingsNamespace).find("Idle"), 4, "Pending"));
    from = mark();
    EXPECT_EQ(r.readString(kSettings, QStringLiteral("RequestStatus"), etag),
              QStringLiteral("Pending"));
    EXPECT_EQ(gets(from, kSettingsPath), 1u);

    // Child records and lists are handed out, never throwing.
    const HSharedPtr options = r.readObject(kSettings, QStringLiteral("RebootOptions"), etag);
    // Stops here on a null pointer, since the next lines dereference it.
    ASSERT_TRUE(options);
    bool ok = false;
    EXPECT_EQ(options->getInt(QStringLiteral("DelaySeconds"), ok), 60);
    // RequestStatus is text, and asking for it as an object gives a null pointer instead of an
    // exception.
    EXPECT_FALSE(r.readObject(kSettings, QStringLiteral("RequestStatus"), etag));
    EXPECT_TRUE(r.readList(kSettings, QStringLiteral("Absent"), etag).isEmpty());
    EXPECT_TRUE(r.namespaceHasMember(kSettings, QStringLiteral("UriBaseline"), etag));
    // An absent member is reported as false without an exception, so callers can ask before a
    // typed read that would throw.
    EXPECT_FALSE(r.namespaceHasMember(kSettings, QStringLiteral("Absent"), etag));

    // A copy is the cache's own, not shared.
    CHIntent copy = r.copyNamespaceRecord(kSettings);
    // Were the record shared, this change would show up in the next read, and later writes would
    // be compared against a value the BMC never had.
    copy.setString(QStringLiteral("RequestStatus"), QStringLiteral("Changed"));
    EXPECT_EQ(r.readString(kSettings, QStringLiteral("RequestStatus"), etag),
              QStringLiteral("Pending"));
    // An unknown namespace name gives an empty record, not an error.
    EXPECT_TRUE(r.copyNamespaceRecord(QStringLiteral("Unknown")).memberNames().isEmpty());
}

// A refresh answered from the cache hands out the ETag the namespace was
// last read or written with, so a caller comparing it with the local
// document's copy finds them equal without a request.
TEST_F(RestInterfaceTest, CachedRefreshHandsOutTheLastEtag)
{
    CRestInterface &r = rest();
    const struct {
        QString name;
        const char *path;
        QString member;
        QString value;
    } cases[] = {
        {kVrKiv, kProduct, QStringLiteral("StagingDirectory"), QStringLiteral("/srv/stage/other")},
        {kSettings, kSettingsPath, QStringLiteral("RequestStatus"), QStringLiteral("Pending")},
    };
    // The emulator's header value is quoted; the agent keeps the bare tag.
    const auto bmcEtag = [&](const char *path) {
        // The size check matters for a lone quote: it is both front and back, and size() - 2 would
        // wrap around.
        std::string etag;
        (void)resource(path, &etag);
        if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
            etag = etag.substr(1, etag.size() - 2);
        return QString::fromStdString(etag);
    };
    for (const auto &c : cases) {
        QString read;
        // Forced, so that the tag surely comes from the BMC and can serve as the reference for the
        // cached one.
        ASSERT_EQ(r.refreshNamespace(c.name, read, true), 0) << c.path;
        EXPECT_EQ(read, bmcEtag(c.path)) << c.path;

        size_t from = mark();
        // Starts with a wrong value: equality below then proves that the refresh filled the
        // argument even though it sent no request.
        QString cached = QStringLiteral("stale");
        EXPECT_EQ(r.refreshNamespace(c.name, cached, false), 0) << c.path;
        EXPECT_EQ(cached, read) << c.path;
        EXPECT_EQ(gets(from, c.path), 0u) << c.path;

        QString written;
        // The new value differs from the seeded one, because an unchanged value would send nothing
        // and leave the BMC's tag as it was.
        ASSERT_EQ(r.writeString(c.name, c.member, c.value, written), 0) << c.path;
        // After a write the caller gets the tag of the changed resource, not the one from before
        // the write.
        EXPECT_EQ(written, bmcEtag(c.path)) << c.path;
        from = mark();
        EXPECT_EQ(r.refreshNamespace(c.name, cached, false), 0) << c.path;
        // The remembered tag moved on with the write. An old one here would make the local
        // document look out of date.
        EXPECT_EQ(cached, written) << c.path;
        EXPECT_EQ(gets(from, c.path), 0u) << c.path;

        // Forgotten with the record: the next refresh reads again.
        r.invalidateNamespace(c.name);
        from = mark();
        // Emptied so that the comparison below cannot succeed with the tag left over from the
        // previous refresh.
        cached.clear();
        EXPECT_EQ(r.refreshNamespace(c.name, cached, false), 0) << c.path;
        EXPECT_EQ(gets(from, c.path), 1u) << c.path;
        EXPECT_EQ(cached, bmcEtag(c.path)) << c.path;
    }
    QString type;
    QString etag;
    // The type query hands out a tag as well, here for a namespace that the loop has already read.
    EXPECT_EQ(r.getKivNamespaceType(type, etag), 0);
    EXPECT_FALSE(etag.isEmpty());
}

// Three outcomes of a typed read are kept apart: a missing member or an empty name throws, a
// member of another type gives the empty value and a warning, and a failed refresh gives the empty
// value without an exception.
TEST_F(RestInterfaceTest, ExceptionTexts)
{
    CRestInterface &r = rest();
    QString etag;
    const struct {
        const char *member;
        std::function<void(CRestInterface &, const QString &)> read;
        const char *text;
    } cases[] = {
        {"Absent", [&](CRestInterface &i, const QString &m) { i.readString(kSettings, m, etag); },
         "Type mismatch when reading field Absent from Oxa"},
        {"", [&](CRestInterface &i, const QString &m) { i.readString(kSettings, m, etag); },
         "Field  is missing while reading from Oxa"},
    };
    // With an empty name the text has two spaces after "Field", because the name is put in between
    // them. The texts are compared whole, so a change in spacing fails here.
    for (const auto &c : cases)
        EXPECT_EQ(thrown([&] { c.read(r, QLatin1String(c.member)); }), c.text) << c.member;

    // A member of another type costs that member alone: the absent value
    // and a WARN naming the member, the type found and the namespace.
    EXPECT_EQ(thrown([&] {
                  // The text "Idle" read as an integer gives 0, the integer 3 read as a boolean
                  // gives false, and an object read as text gives an empty string.
                  EXPECT_EQ(r.readLongLong(kSettings, QStringLiteral("RequestStatus"), etag), 0);
                  EXPECT_FALSE(r.readBool(kSettings, QStringLiteral("Retries"), etag));
                  EXPECT_EQ(r.readString(kSettings, QStringLiteral("RebootOptions"), etag),
                            QString());
              }),
              "(no exception)");
    EXPECT_TRUE(logged(QStringLiteral(
        "Member RequestStatus of Settings is text where integer is expected: read as absent")));
    EXPECT_TRUE(logged(QStringLiteral(
        "Member Retries of Settings is integer where boolean is expected: read as absent")));
    EXPECT_TRUE(logged(QStringLiteral("Member RebootOptions of Settings is object")));

    // A failed refresh answers the empty value without throwing.
    m_rest.reset();
    // The new interface has an empty cache and therefore has to fetch, and all three attempts are
    // refused.
    fail("GET", kSettingsPath, 500, "{}", 3);
    CRestInterface &fresh = rest();
    EXPECT_EQ(thrown([&] {
                  // The same member name threw above, when the record had been read. Here there is
                  // no record to judge by, so the answer is the empty value.
                  EXPECT_EQ(fresh.readString(kSettings, QStringLiteral("Absent"), etag), QString());
              }),
              "(no exception)");
}

// A count of the wrong type is treated as absent, so the queue state comes out as 0 and the caller
// sees no exception.
TEST_F(RestInterfaceTest, MistypedQueueCountReadsAsNoQueue)
{
    CRestInterface &r = rest();
    // A task really is queued, so a 0 can only come from the mistyped answer and not from an empty
    // queue.
    put(std::string(kQueuePath) + "/1", R"({"State":"Pending"})");
    // The path is given in the agent's own spelling, with its capital S and trailing slash. One
    // planted answer is enough for the single read.
    fail("GET", "/redfish/v1/updateService/updatetaskqueue/", 200,
         R"({"Members@odata.count":"many","Members":[]})", 1);
    EXPECT_EQ(thrown([&] { EXPECT_EQ(r.getTaskQueueState(), 0); }), "(no exception)");
    EXPECT_TRUE(logged(QStringLiteral("Member Members@odata.count of updatetaskqueue is text")));
}

// Queue contents change without the agent's doing, so a cached count would be of no use: each read
// of this namespace costs a GET, unlike those of Settings.
TEST_F(RestInterfaceTest, TaskQueueIsReadOnEveryUseOnlyOnMk10)
{
    put(std::string(kQueuePath) + "/1", R"({"State":"Pending"})");
    CRestInterface &r = rest();
    QString etag;
    size_t from = mark();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(r.readLongLong(QStringLiteral("updatetaskqueue"),
                                 QStringLiteral("Members@odata.count"), etag),
                  1);
    // Two reads, two GETs, without any invalidation in between.
    EXPECT_EQ(gets(from, "/redfish/v1/updateService/updatetaskqueue"), 2u);
    const CHIntent queue = r.copyNamespaceRecord(QStringLiteral("updatetaskqueue"));
    // The class name is set on the cached record and comes along with the copy.
    EXPECT_EQ(queue.className(), QStringLiteral("COXATaskQueueNS"));
    EXPECT_EQ(queue.listSize(QStringLiteral("Members")), 1);

    // A legacy server: nothing read, the never-filled record throws.
    m_rest.reset();
    m_adapter.reset();
    // Interface and adapter were both dropped first; otherwise rest() would return the existing
    // interface and ignore the argument.
    CRestInterface &legacy = rest(false);
    from = mark();
    EXPECT_EQ(thrown([&] {
                  legacy.readLongLong(QStringLiteral("updatetaskqueue"),
                                      QStringLiteral("Members@odata.count"), etag);
              }),
              "Type mismatch when reading field Members@odata.count from Oxa");
    EXPECT_TRUE(requestsSince(from, "GET").empty());
}

// When the BMC answers with no content, the refresh sends the record it still holds instead of
// failing, and so restores the settings on the BMC.
TEST_F(RestInterfaceTest, EmptySettingsArePutFromTheCache)
{
    CRestInterface &r = rest();
    QString etag;
    CHIntent settings = *CHIntent::fromJsonText(QLatin1String(kValidSettingsNamespace));
    // Puts a complete record into the cache. It does not mark the namespace as read, which is why
    // the unforced refresh below still goes to the BMC.
    ASSERT_EQ(r.writeSettings(settings, etag), 0);
    // One empty answer; the PUT's read-back then finds the record.
    fail("GET", kSettingsPath, 204, "", 1);
    size_t from = mark();
    EXPECT_EQ(r.refreshNamespace(kSettings, etag, false), 0);
    // The PUT shows that the empty answer was met and the cached record sent back. With an empty
    // cache there would have been nothing to restore.
    EXPECT_EQ(requestsSince(from, "PUT").size(), 1u);
    // Marked read: nothing more is fetched.
    from = mark();
    EXPECT_EQ(r.refreshNamespace(kSettings, etag, false), 0);
    EXPECT_TRUE(requestsSince(from).empty());
}

// A scalar is sent only if it differs from the cached value, where false or empty text equals an
// absent member. Objects and lists are sent without comparing.
TEST_F(RestInterfaceTest, MemberWritesCompareThenSend)
{
    CRestInterface &r = rest();
    QString etag;
    const struct {
        const char *what;
        std::function<int()> write;
        size_t patches;
    } cases[] = {
        {"unchanged text",
         [&] { return r.writeString(kSettings, QStringLiteral("RequestStatus"), "Idle", etag); },
         0},
        {"unchanged integer",
         [&] { return r.writeLongLong(kSettings, QStringLiteral("Retries"), 3, etag); }, 0},
        {"unchanged boolean",
         [&] { return r.writeBool(kSettings, QStringLiteral("RebootAllowed"), false, etag); }, 0},
        {"false to an absent member",
         [&] { return r.writeBool(kSettings, QStringLiteral("AbsentFlag"), false, etag); }, 0},
        {"empty text to an absent member",
         [&] { return r.writeString(kSettings, QStringLiteral("AbsentText"), "", etag); }, 0},
        {"changed text",
         [&] { return r.writeString(kSettings, QStringLiteral("RequestStatus"), "Pending", etag); },
         1},
        {"changed integer",
         [&] { return r.writeLongLong(kSettings, QStringLiteral("Retries"), 4, etag); }, 1},
        {"object always",
         [&] {
             // Writes back the very object it has just read, so one PATCH here proves that objects
             // are not compared.
             return r.writeObject(kSettings, QStringLiteral("RebootOptions"),
                                  r.readObject(kSettings, QStringLiteral("RebootOptions"), etag),
                                  etag);
         },
         1},
        {"list always",
         [&] { return r.writeList(kSettings, QStringLiteral("Items"), HIntentList(), etag); }, 1},
        {"task queue never",
         [&] {
             // Returns 0 and sends nothing, although a queue with a task exists on the BMC by
             // then.
             return r.writeString(QStringLiteral("updatetaskqueue"), QStringLiteral("X"), "y",
                                  etag);
         },
         0},
    };
    put(std::string(kQueuePath) + "/1", R"({"State":"Pending"})");
    // Loads the seeded values the comparisons depend on. The cases share this cache, so the
    // unchanged ones run before those that replace "Idle" and 3.
    EXPECT_EQ(r.refreshNamespace(kSettings, etag, false), 0);
    for (const auto &c : cases) {
        const size_t from = mark();
        EXPECT_EQ(c.write(), 0) << c.what;
        EXPECT_EQ(requestsSince(from, "PATCH").size(), c.patches) << c.what;
    }
    // Reads the emulator's own record, so the changes are seen to have arrived and not merely to
    // be cached.
    const Json::Value stored = resource(kSettingsPath);
    EXPECT_EQ(stored["RequestStatus"].asString(), "Pending");
    EXPECT_EQ(stored["Retries"].asInt(), 4);
}

// The engine's progress thread and the main thread use one interface at
// once: writes of one thread and forced reads of the other each see a whole
// record, and the cache ends with the last value written.
TEST_F(RestInterfaceTest, TwoThreadsShareTheCache)
{
    CRestInterface &r = rest();
    QString etag;
    // Fills the cache before the second thread starts, so both begin with a complete record.
    ASSERT_EQ(r.refreshNamespace(kSettings, etag, false), 0);
    const QStringList written = {QStringLiteral("Pending"), QStringLiteral("Staging")};
    constexpr int kRounds = 40;
    // Atomic because the writer thread adds to it. It counts the writes that did not return 0.
    std::atomic<int> failed{0};
    std::thread writer([&] {
        // Each thread has its own tag: the calls write into it by reference, and a shared string
        // would be a data race of the test itself.
        QString tag;
        for (int i = 0; i < kRounds; ++i)
            failed += r.writeString(kSettings, QStringLiteral("RequestStatus"), written.at(i % 2),
                                    tag) != 0;
    });
    QStringList seen;
    // Forces a real read in every fourth round, i = 0, 4 up to 36, which makes 10 of 40. The other
    // rounds are answered from the cache while the writer changes it.
    for (int i = 0; i < kRounds; ++i) {
        QString tag;
        (void)r.refreshNamespace(kSettings, tag, i % 4 == 0);
        seen << r.readString(kSettings, QStringLiteral("RequestStatus"), tag);
        const CHIntent copy = r.copyNamespaceRecord(kSettings);
        // The member is not touched by the writer. If it were missing, the copy would have been
        // taken while a refresh was replacing the record.
        EXPECT_TRUE(copy.hasMember(QStringLiteral("OperationMode")));
    }
    // Joined before the counter and the final values are looked at, so no write can still be under
    // way.
    writer.join();
    EXPECT_EQ(failed.load(), 0);
    // "Idle" is allowed because the reader may get there before the first write. Anything else
    // must be one of the two written texts, so no mixed value passes.
    for (const QString &value : seen)
        EXPECT_TRUE(value == QLatin1String("Idle") || written.contains(value))
            << value.toStdString();
    // The last round has i = 39, and 39 % 2 is 1, so both the cache and the BMC must end with
    // "Staging".
    EXPECT_EQ(r.readString(kSettings, QStringLiteral("RequestStatus"), etag),
              written.at((kRounds - 1) % 2));
    EXPECT_EQ(resource(kSettingsPath)["RequestStatus"].asString(),
              written.at((kRounds - 1) % 2).toStdString());
}

// Whatever way a write fails, cache and BMC must both still say "Idle" afterwards. Otherwise the
// next compare would take the refused value as already stored.
TEST_F(RestInterfaceTest, RefusedWriteRestoresTheCachedValue)
{
    const struct {
        int status;
        int times;
        int expected;
        const char *body;
    } cases[] = {
        {500, 3, 18, "{}"},
        // Refused again after the re-login: the read-back's 0 is not the
        // write's result.
        {401, 2, 22, "{}"},
        // Answered 200, but the BMC kept its value: the read-back decides.
        {200, 1, 21, R"({"@Message.ExtendedInfo":[{"MessageId":"Base.1.0.PropertyNotWritable"}]})"},
    };
    for (const auto &c : cases) {
        // A new interface per case, so that the old value is read from the BMC and not carried
        // over.
        m_rest.reset();
        CRestInterface &r = rest();
        QString etag;
        EXPECT_EQ(r.refreshNamespace(kSettings, etag, false), 0);
        // The count covers the attempts of one write: three for a 500, and two for a 401, the
        // second of them after the new login. The 200 stands in for the real answer, so the
        // emulator stores nothing.
        fail("PATCH", kSettingsPath, c.status, c.body, c.times);
        EXPECT_EQ(r.writeString(kSettings, QStringLiteral("RequestStatus"), "Staged", etag),
                  c.expected)
            << c.status;
        EXPECT_EQ(r.readString(kSettings, QStringLiteral("RequestStatus"), etag),
                  QStringLiteral("Idle"))
            << c.status;
        EXPECT_EQ(resource(kSettingsPath)["RequestStatus"].asString(), "Idle") << c.status;
        const size_t from = mark();
        // Sent again and accepted, which also shows that the failing write had used up all of its
        // planted answers.
        EXPECT_EQ(r.writeString(kSettings, QStringLiteral("RequestStatus"), "Staged", etag), 0)
            << c.status;
        const auto patches = requestsSince(from, "PATCH");
        // Fatal, because the next line indexes the first element.
        ASSERT_EQ(patches.size(), 1u) << c.status;
        EXPECT_EQ(parse(patches[0].body)["RequestStatus"].asString(), "Staged");
        // The successful repeat left "Staged" on the BMC. The seed is put back because the next
        // case expects to start from "Idle".
        put(kSettingsPath, kValidSettingsNamespace);
    }
}

// The two namespaces are written in different ways: a task setting as a PATCH of the one member,
// an inventory member as a PUT of the record.
TEST_F(RestInterfaceTest, WritesToTaskSettingsAndInventory)
{
    put(kTaskSettingsPath, R"({"Mode":"auto"})");
    put(kInventoryPath, R"({"NodeStatus":"ok"})");
    CRestInterface &r = rest();
    QString etag;
    size_t from = mark();
    EXPECT_EQ(r.writeString(QStringLiteral("tasksettings"), QStringLiteral("Mode"), "manual", etag),
              0);
    auto patches = requestsSince(from, "PATCH");
    ASSERT_EQ(patches.size(), 1u);
    // Requests on this road carry a trailing slash, which the constant does not have.
    EXPECT_EQ(patches[0].path, std::string(kTaskSettingsPath) + "/");
    // The body holds the changed member alone, so other members on the BMC are not overwritten
    // with older cached values.
    EXPECT_EQ(compact(parse(patches[0].body)), R"({"Mode":"manual"})");
    // The cache takes over the new value as well, without a further refresh by the caller.
    EXPECT_EQ(r.copyNamespaceRecord(QStringLiteral("tasksettings")).toJson().contains("manual"),
              true);

    from = mark();
    EXPECT_EQ(
        r.writeString(QStringLiteral("SystemInventory"), QStringLiteral("NodeStatus"), "bad", etag),
        0);
    // Checked separately, so that a PATCH followed by a PUT would not pass.
    EXPECT_TRUE(requestsSince(from, "PATCH").empty());
    auto puts = requestsSince(from, "PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(parse(puts[0].body)["NodeStatus"].asString(), "bad");
}

TEST_F(RestInterfaceTest, SystemInventoryGetterAndClear)
{
    fail("GET", kInventoryPath, 500, "{}", 3);
    CRestInterface &r = rest();
    QString etag;
    CHIntent out;
    // A marker in the output record: if the getter cleared or filled it before knowing the result,
    // the comparison below would fail.
    out.setString(QStringLiteral("Keep"), QStringLiteral("me"));
    EXPECT_EQ(r.getSystemInventory(out, etag, true), 1);
    // After a failure the caller's record is exactly as it was passed in.
    EXPECT_EQ(out.toJson().toStdString(), R"({"Keep":"me"})");

    put(kInventoryPath, R"({"NodeStatus":"ok"})");
    // The three planted failures are used up by the call above, so this forced read reaches the
    // real record.
    EXPECT_EQ(r.getSystemInventory(out, etag, true), 0);
    EXPECT_TRUE(logged(QStringLiteral("Reading from the System Inventory ZEV")));
    bool ok = false;
    EXPECT_EQ(out.getString(QStringLiteral("NodeStatus"), ok), QStringLiteral("ok"));

    const size_t from = mark();
    EXPECT_EQ(r.clearSystemInventory(), 0);
    // Clearing is one PUT of the record and not a delete or a PATCH per member.
    ASSERT_EQ(requestsSince(from, "PUT").size(), 1u);
    EXPECT_FALSE(resource(kInventoryPath).isMember("NodeStatus"));
    // The cache is cleared together with the BMC, so a later copy does not bring the old status
    // back.
    EXPECT_FALSE(r.copyNamespaceRecord(QStringLiteral("SystemInventory"))
                     .hasMember(QStringLiteral("NodeStatus")));
}

TEST_F(RestInterfaceTest, DiagnosisForEveryFailureButMissing)
{
    const struct {
        const char *name;
        const char *path;
        int status;
        bool advice;
    } cases[] = {
        {"Settings", kSettingsPath, 500, true},
        {"SystemInventory", kInventoryPath, 500, true},
        {"VRKIV", kProduct, 404, false},
    };

    for (const auto &c : cases) {
        // Both are rebuilt so that no record and no advice from the previous case can influence
        // this one.
        m_rest.reset();
        m_adapter.reset();
        CRestInterface &r = rest();
        QString etag;
        const std::string name = c.name;
        put(c.path, name == "Settings" ? kValidSettingsNamespace
                    : name == "VRKIV"  ? kValidProductNamespace
                                       : "{}");
        // A successful read comes first; the last check of the loop depends on the namespace being
        // marked as read.
        ASSERT_EQ(r.refreshNamespace(QLatin1String(c.name), etag, false), 0);
        fail("GET", c.path, c.status, "{}", 3);
        testing::internal::CaptureStdout();
        const int code = r.refreshNamespace(QLatin1String(c.name), etag, true);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(code, 0) << c.name;
        // Compares presence only: a 500 must print something, and a 404 nothing, since a missing
        // namespace is an ordinary state.
        EXPECT_EQ(!out.empty(), c.advice) << c.name << " " << c.status << ": " << out;
        // Read earlier, still read: nothing fetched without force.
        const size_t from = mark();
        EXPECT_EQ(r.refreshNamespace(QLatin1String(c.name), etag, false), 0);
        EXPECT_TRUE(requestsSince(from).empty());
    }
    // An answer that is there but unusable is named as such, never taken
    // for a matter of credentials.
    const struct {
        // The number of attempts differs by answer: an empty 204 and a text that breaks off inside
        // a JSON object cost one, the body "garbage" costs three. With too few planted answers a
        // retry would succeed and no advice would appear.
        const char *name;
        const char *path;
        int status;
        const char *body;
        const char *advice;
        int times; // the attempts the answer costs
    } unusable[] = {
        {"tasksettings", kTaskSettingsPath, 204, "", "BMC answer unusable (HTTP 204)", 1},
        {"Settings", kSettingsPath, 200, "garbage", "BMC answer unusable (HTTP 200)", 3},
        {"Settings", kSettingsPath, 200, R"({"RequestStatus":"Pend)",
         "BMC answer unusable (HTTP 200)", 1},
    };
    for (const auto &c : unusable) {
        m_rest.reset();
        m_adapter.reset();
        CRestInterface &r = rest();
        QString etag;
        fail("GET", c.path, c.status, c.body, c.times);
        testing::internal::CaptureStdout();
        // No good read comes first here, so the first contact with the namespace already meets the
        // unusable answer.
        const int code = r.refreshNamespace(QLatin1String(c.name), etag, true);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(code, 0) << c.name << " " << c.body;
        EXPECT_NE(out.find(c.advice), std::string::npos) << c.body << ": " << out;
        // The advice must not mention the login option, or the user would go after credentials
        // when the answer itself is at fault.
        EXPECT_EQ(out.find("oxausername"), std::string::npos) << c.body << ": " << out;
    }
}

TEST_F(RestInterfaceTest, OneBadMemberOfTheAgentsNamespaceCostsThatMemberOnly)
{
    // A manager wrote one member of the agent's namespace with another type
    // or a value the agent refuses: that member reads as absent (here the
    // default, as the host keeps no document), the others as the BMC has
    // them, with an ERROR naming member, type and resource.
    const struct {
        const char *member;
        const char *value;
        const char *found;
    } cases[] = {
        {"OperationRequestor", "7", "integer 7"},
        {"OperationRequestor", R"("VRN Quarry")", R"(text "VRN Quarry")"},
        {"Mode", "[1,2]", "list"},
        {"Mode", R"("sometimes")", R"(text "sometimes")"},
        {"PollingIntervalInMinutes", R"("abc")", R"(text "abc")"},
        {"PollingIntervalInMinutes", "0", "integer 0"},
        {"StagingDirectory", R"("/etc")", R"(text "/etc")"},
        {"StagingDirectory", "{}", "object"},
    };
    for (const auto &c : cases) {
        m_rest.reset();
        m_adapter.reset();
        // The good values are planted first and then one is overwritten, so each case has exactly
        // one bad member.
        Json::Value body = parse(kValidProductNamespace);
        body["StagingDirectory"] = "/srv/stage/kiv";
        body["Mode"] = "autodeploy";
        // The value is wrapped in an object for parsing and taken out again, so that numbers,
        // texts, lists and objects can all be given as JSON text: 7 becomes {"v":7} and yields the
        // integer 7.
        body[c.member] = parse(std::string("{\"v\":") + c.value + "}")["v"];
        put(kProduct, compact(body));
        CRestInterface &r = rest();
        QString etag;
        testing::internal::CaptureStdout();
        // One bad member does not make the refresh fail; the code is 0 and the rest of the record
        // is usable.
        EXPECT_EQ(r.refreshNamespace(kVrKiv, etag, true), 0) << c.member << " " << c.value;
        const std::string out = testing::internal::GetCapturedStdout();
        // The advice for an unusable answer belongs to a body that cannot be read as a whole, not
        // to a single bad member.
        EXPECT_EQ(out.find("unusable"), std::string::npos) << out;
        EXPECT_TRUE(logged(
            QStringLiteral("Member %1 of %2/ is %3, which")
                .arg(QLatin1String(c.member), QLatin1String(kProduct), QString::fromUtf8(c.found))))
            << c.member << " " << c.value;
        const QString member = QLatin1String(c.member);
        // Checks the good members and skips the one that was spoilt. When the bad member is
        // neither of these two, both are checked.
        for (const char *other : {"Mode", "StagingDirectory"}) {
            if (member == QLatin1String(other))
                continue;
            EXPECT_EQ(r.readString(kVrKiv, QLatin1String(other), etag),
                      QLatin1String(other) == QLatin1String("Mode") ? "autodeploy"
                                                                    : "/srv/stage/kiv")
                << c.member << " " << c.value;
        }
        // A freshly built record supplies the expected defaults, so the test does not repeat their
        // values.
        const CKIVData defaults;
        bool ok = false;
        // The interval is compared as a number and the other two members as text. For the staging
        // directory only the refused path is ruled out, not a particular default demanded.
        if (member == QLatin1String("PollingIntervalInMinutes"))
            EXPECT_EQ(r.readLongLong(kVrKiv, member, etag), defaults.getLongLong(member, ok));
        else if (member != QLatin1String("StagingDirectory"))
            EXPECT_EQ(r.readString(kVrKiv, member, etag), defaults.getString(member, ok));
        else
            EXPECT_EQ(r.readString(kVrKiv, member, etag).startsWith(QLatin1String("/etc")), false);
    }
}

// Two reasons keep the agent from asking for the appliance's settings: mini-ISO mode, and an
// earlier answer that they do not exist. In both the refresh returns 0 and sends nothing.
TEST_F(RestInterfaceTest, ApplianceSettingsGuards)
{
    put(kServerPath, R"({"Baseline":"x"})");
    m_bmc.command("managers", parse(R"({"external":["VRN Quarry 3.1"]})"));
    const QString quarry = QStringLiteral("Server Managed by Quarry");
    {
        // Mini-ISO mode is fixed at construction. The block ends before the reset below, so this
        // reference is not used after its interface is gone.
        CRestInterface &r = rest(true, true);
        QString etag;
        const size_t from = mark();
        // Success without a request: skipping counts as done, and callers learn from
        // isQuarryNamespaceRead() that nothing was read.
        EXPECT_EQ(r.refreshNamespace(QStringLiteral("VrServerSettings"), etag, false), 0);
        EXPECT_TRUE(logged(QStringLiteral(" In miniiso, QY sync stopped")));
        EXPECT_FALSE(r.isQuarryNamespaceRead());
        EXPECT_EQ(r.refreshNamespace(QStringLiteral("qytasksettings"), etag, false), 0);
        EXPECT_EQ(gets(from, kServerPath), 0u);
        EXPECT_EQ(loggedCount(quarry), 0) << "no appliance asked under mini-ISO";
    }
    m_rest.reset();
    // The adapter stays the same; only the interface is new, this time without mini-ISO.
    fail("GET", kServerPath, 404, "{}", 3);
    CRestInterface &r = rest();
    QString etag;
    testing::internal::CaptureStdout();
    // The first refresh reports the missing resource with 72, the same code as for a missing
    // product namespace on a legacy BMC.
    EXPECT_EQ(r.refreshNamespace(QStringLiteral("VrServerSettings"), etag, false), 72);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    size_t from = mark();
    // The answer "missing" is remembered, so the second refresh returns 0 without a GET, yet the
    // namespace still does not count as read.
    EXPECT_EQ(r.refreshNamespace(QStringLiteral("VrServerSettings"), etag, false), 0);
    EXPECT_FALSE(r.isQuarryNamespaceRead());
    EXPECT_EQ(gets(from, kServerPath), 0u);

    // The managing appliance is asked once.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.refreshNamespace(QStringLiteral("qytasksettings"), etag, false), 0);
    // Three refreshes, one log line: the result of the first question is kept for the later ones.
    EXPECT_EQ(loggedCount(quarry), 1);
}

// The appliance's task list is copied into the agent's own namespace only if its structure is
// complete. Invalid data is logged and leaves the agent's record alone.
TEST_F(RestInterfaceTest, ApplianceTaskSettingsMirrorIntoTheAgents)
{
    put(kTaskSettingsPath, R"({"Mode":"auto"})");
    put(std::string(kServerPath) + "/tasksettings", "{}");
    CRestInterface &r = rest();
    QString etag;
    const struct {
        const char *appliance;
        const char *warning;
    } invalid[] = {
        {R"({"Other":1})", "Invalid data found in vrserversetting/tasksettings"},
        {R"({"TaskSettings":[{"Properties":{}}]})",
         "Invalid data found in vrserversetting/tasksettings"},
    };
    for (const auto &c : invalid) {
        HSharedPtr list = CHIntent::fromJsonText(QLatin1String(c.appliance));
        ASSERT_TRUE(list);
        bool ok = false;
        // The first sample has no such list, so nothing is written and the cached appliance record
        // stays without one. The second brings a list whose Properties are empty.
        if (list->hasMember(QStringLiteral("TaskSettings")))
            r.writeList(QStringLiteral("qytasksettings"), QStringLiteral("TaskSettings"),
                        list->getHIntentList(QStringLiteral("TaskSettings"), ok), etag);
        const size_t from = mark();
        r.readTaskSettings();
        EXPECT_TRUE(logged(QLatin1String(c.warning))) << c.appliance;
        // Nothing may be sent for invalid data, or the agent's task settings would be replaced
        // with an unusable list.
        EXPECT_TRUE(requestsSince(from, "PUT").empty()) << c.appliance;
    }
    const HSharedPtr valid = CHIntent::fromJsonText(QLatin1String(kValidApplianceTasks));
    bool ok = false;
    // Replaces the invalid list from the loop, so the same interface now finds a complete one.
    r.writeList(QStringLiteral("qytasksettings"), QStringLiteral("TaskSettings"),
                valid->getHIntentList(QStringLiteral("TaskSettings"), ok), etag);
    const size_t from = mark();
    EXPECT_EQ(r.readTaskSettings(), 0);
    const auto puts = requestsSince(from, "PUT");
    ASSERT_EQ(puts.size(), 1u);
    // The PUT goes to the agent's path and not to the appliance's, which is the source of the
    // copy.
    EXPECT_EQ(puts[0].path, std::string(kTaskSettingsPath) + "/");
    EXPECT_TRUE(resource(kTaskSettingsPath)["TaskSettings"].isArray());
}

TEST_F(RestInterfaceTest, DateTimeRetriesAndOperationStamps)
{
    // The clock is frozen so that the stamp can be compared as an exact text, however long the
    // test takes.
    facts(R"({"datetime":"2026-12-15T16:21:15+00:00","clock":"frozen"})");
    CRestInterface &r = rest();
    QString etag;
    // The host's time is set with an offset of two hours: 15:45 at +02:00 has to be stored as
    // 13:45 in UTC.
    m_time.m_now = QDateTime(QDate(2024, 5, 1), QTime(15, 45, 0), Qt::OffsetFromUTC, 2 * 3600);
    EXPECT_EQ(r.setLastOperationTime(etag), 0);
    EXPECT_EQ(resource(kProduct)["LastOperationTime"].asString(), "2024-05-01T13:45:00Z");

    // This stamp takes the BMC's time and not the host's, and keeps its text as answered, with
    // "+00:00" instead of "Z".
    r.setLastUpdatedOxaTimeStamp(etag);
    EXPECT_EQ(resource(kProduct)["LastUpdatedOxaTimeStamp"].asString(),
              "2026-12-15T16:21:15+00:00");

    // Never answering: three reads of one attempt each, and only the two
    // pauses of 10 s: at most 20 s of sleeping in all.
    m_time.m_sleeps.clear();
    // Far more failures than the test can use up, so the time stays unavailable for the later
    // stamp call too.
    fail("GET", "/redfish/v1/Managers/1/DateTime", 503, "{}", 1000);
    const size_t from = mark();
    EXPECT_EQ(r.getOxaDateTime(etag), QString());
    EXPECT_EQ(gets(from, "/redfish/v1/Managers/1/DateTime"), 3u);
    // Three tries need two pauses. A third one after the last try would only delay the failure by
    // another 10 s.
    EXPECT_EQ(sleepsMs(), (std::vector<long>{10000, 10000}));
    // The log wraps long lines: the ERROR line's two ends.
    EXPECT_TRUE(logged(QStringLiteral("Try # 3 was unsuccessful to get the current Oxa DateTime, "
                                      "unable get the current Oxa DateTime")));
    // Logged after the first and second try only; the third ends with the error instead.
    EXPECT_EQ(loggedCount(QStringLiteral("will retry after 10 seconds again.")), 2);
    // Runs through the same failing tries again. The stamp is then written as empty text and the
    // earlier time does not stay, so an old value cannot pass for the latest update.
    r.setLastUpdatedOxaTimeStamp(etag);
    EXPECT_TRUE(logged(QStringLiteral("Unable to query current Oxa time from DB")));
    EXPECT_EQ(resource(kProduct)["LastUpdatedOxaTimeStamp"].asString(), "");
}

// Single values that need no planted data: the seeded namespaces and the type-7 BMC supply them.
TEST_F(RestInterfaceTest, SingleFacts)
{
    CRestInterface &r = rest();
    QString mode, type, etag;
    EXPECT_EQ(r.getOperationMode(mode), 0);
    EXPECT_EQ(mode, QStringLiteral("Online"));
    EXPECT_EQ(r.getKivNamespaceType(type, etag), 0);
    EXPECT_EQ(type, QStringLiteral("#VrKiv.v6_7_0.VrKiv"));
    // The name depends on the server type; the legacy one has no "_Mk10".
    EXPECT_EQ(r.settingsInitialValuesFile(), QStringLiteral("../schemas/KIVSettings_Mk10.json"));
    EXPECT_EQ(r.programDirectory(), QLatin1String(kBin));
}

} // namespace
