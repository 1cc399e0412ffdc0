// Task-queue item handling, the reset and the reboot checks of the
// queued-update executor inside sim/sandbox --uptime, against the
// emulator: the PATCH bodies it received, its namespaces, the stand-ins'
// record and the sleeps of the time seam.
#include "recordingauditsink.h"
#include "stateinterfacefixture.h"

#include "core/auditlog.h"
#include "core/healthlogclient.h"
#include "engines/install/install.h"
#include "engines/queue/oxaqueuedupdateexecutor.h"
#include "rest/oxaupdatetask.h"
#include "standins.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <QRegularExpression>

#include <functional>
#include <unistd.h>

namespace {

using namespace nstest;
using namespace statetest;
using Executor = COXAQueuedUpdateExecutor;

const QString kControl = QStringLiteral("/run/kiv-sim/standins.json");
const QString kUptime = QStringLiteral("/run/kiv-sim/uptime");
// The kernel's boot id as the sandbox serves it, and the one after a restart.
const QString kBootIdFile = QStringLiteral("/run/kiv-sim/boot_id");
// The two ids differ in the last digit alone, which is enough to count as another boot. SetUp does
// not write the boot id file, so a test that puts the later id there has to put this one back
// before it ends.
const QByteArray kBootId = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c01\n";
const QByteArray kLaterBootId = "7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c02\n";
// The queue entry that nearly every test uses. The same path exists twice because the emulator
// helpers take a std::string and the executor a QString.
const std::string kItem = std::string(kQueuePath) + "/1";
const QString kItemUri = QString::fromStdString(kItem);
// The agent's clock, frozen; the BMC's clock, frozen at another time.
const QDateTime kNow(QDate(2026, 3, 1), QTime(12, 0, 0), Qt::UTC);
// Two hours behind kNow on purpose: a check that used the wrong clock gives another answer. A
// StartAfter of 10:00:01 is still ahead for the BMC but long past for the agent.
const char kBmcTime[] = "2026-03-01T10:00:00Z";

QString readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Truncates and rewrites the existing file instead of replacing it, so the inode stays. False
// means the open failed or fewer bytes were taken than given.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Drops what is below a millisecond, so a sleep of 999,999 ns counts as 0.
qint64 ms(const timespec &t)
{
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A frozen clock that runs a step of the test in a chosen sleep.
class ScriptedClock : public FixedTimeSource
{
public:
    ScriptedClock() : FixedTimeSource(kNow) {}
    // The base class goes first because the step is looked up by the number of sleeps recorded so
    // far, this one included: m_steps[1] runs right after the first sleep and before the code
    // under test goes on. Clearing m_sleeps starts the numbering again, so steps left in m_steps
    // would fire a second time; tests that clear one in mid-test clear the other too.
    void sleep(const struct timespec &interval) override
    {
        FixedTimeSource::sleep(interval);
        auto it = m_steps.find(int(m_sleeps.size()));
        if (it != m_steps.end())
            it->second();
    }
    // Total milliseconds slept, however the sleep was divided. This is the figure to compare for
    // waits that are slept in short pieces.
    qint64 total() const
    {
        qint64 n = 0;
        for (const timespec &t : m_sleeps)
            n += ms(t);
        return n;
    }
    // Counts sleeps of exactly this length in milliseconds. With 30000 it picks the queue polls
    // and the manager's grace out of shorter sleeps such as the adapter's retries.
    size_t count(qint64 length) const
    {
        size_t n = 0;
        for (const timespec &t : m_sleeps)
            n += ms(t) == length;
        return n;
    }
    // Runs after the n-th sleep (1-based).
    std::map<int, std::function<void()>> m_steps;
};

class QueueItemsTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD")) << "runs inside sim/sandbox";
        ASSERT_TRUE(QFileInfo(kUptime).isFile()) << "runs with --uptime " << kUptime.toStdString();
        ::unsetenv("KIV_STANDINS");
        registerAgent();
        restart();
        // The global keeps a plain pointer to a member of this fixture, so TearDown must point it
        // elsewhere before the fixture is destroyed.
        CGlobal::setTimeSource(&m_clock);
        m_audit = RecordingAuditSink::install();
        // Both files outlive the process that wrote them. Without the removal a test could count
        // calls made by an earlier one or get its return codes.
        QFile::remove(KivStandins::callLogPath());
        QFile::remove(kControl);
        facts(std::string(R"({"clock":"frozen","datetime":")") + kBmcTime + "\"}");
        // Puts the boot at 11:00:00 UTC, one hour before kNow. The boot times in the tests are
        // chosen around this value: bootText(3600) is this boot, larger arguments lie before it
        // and smaller ones after it.
        uptime(3600);
    }
    void TearDown() override
    {
        // Set QUEUE_TEST_LOG to see the agent's log of a failed test. It is printed before
        // anything is taken down, so what the teardown logs does not mix in.
        if (HasFailure() && qEnvironmentVariableIsSet("QUEUE_TEST_LOG"))
            fprintf(stderr, "%s\n", m_log.text().toLocal8Bit().constData());
        // The executor was built on the base fixture's state interface and adapter, so it has to
        // go before the base TearDown.
        m_executor.reset();
        RecordingAuditSink::uninstall();
        // Back to the base fixture's clock: m_clock dies with this object and the global would
        // otherwise point at freed memory.
        CGlobal::setTimeSource(&m_time);
        StateInterfaceTest::TearDown();
    }

    // The host booted this many seconds before the agent's "now".
    void uptime(qint64 seconds)
    {
        // In place: the sandbox's bind follows the inode.
        ASSERT_TRUE(writeAll(kUptime, QByteArray::number(seconds) + ".40 100.00\n"));
    }
    // The form in which LastBootUptime is recorded: local time without separators. Where local
    // time is UTC, bootText(3600) gives 20260301110000 and bootText(3606) gives 20260301105954,
    // six seconds before the boot.
    QString bootText(qint64 uptimeSeconds) const
    {
        return kNow.addSecs(-uptimeSeconds)
            .toLocalTime()
            .toString(QStringLiteral("yyyyMMddhhmmss"));
    }

    // Builds the executor on the first call and hands out the same one afterwards, so the
    // arguments count only when none exists. A test that needs other arguments, or flags and
    // records free of an earlier case, calls m_executor.reset() first. The reference is dead after
    // such a reset.
    Executor &executor(bool rebootAllowed = false, const QString &returnCode = QString())
    {
        if (!m_executor) {
            m_executor = std::make_unique<Executor>(
                true, true, &state(), &adapter(),
                CCommandExecutorSharedPtr(
                    new CStandinExecutor(CStandinExecutor::ClearStaging, &state())),
                CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Reboot, &state())),
                QSharedPointer<CSecurityUtility>(new CStandinSecurityUtility()), rebootAllowed,
                false, returnCode);
        }
        return *m_executor;
    }
    // Replaces the whole file, so settings from an earlier call do not add up; passing `{}` takes
    // them all back.
    void control(const QByteArray &json) { ASSERT_TRUE(writeAll(kControl, json)); }

    // A valid namespace with some members changed.
    void putNamespace(const std::string &path, const char *valid, const std::string &changes)
    {
        Json::Value v, c;
        ASSERT_TRUE(Json::Reader().parse(std::string(valid), v));
        ASSERT_TRUE(Json::Reader().parse(changes, c));
        // The merge is shallow: a changed key replaces the whole top-level member, nested objects
        // included. It starts from the valid sample and not from what the BMC holds, so members
        // not named in changes go back to the sample's values.
        for (const std::string &key : c.getMemberNames())
            v[key] = c[key];
        put(path, compact(v));
    }
    void seedProduct(const std::string &changes)
    {
        Json::Value v = parse(changes);
        // Set after parsing, so the type is this one even if changes names another.
        v["@odata.type"] = "#VrKiv.v6_7_0.VrKiv";
        putNamespace(kProduct, resttest::kValidProductNamespace, compact(v));
    }
    void seedSettings(const std::string &changes)
    {
        putNamespace(kSettingsPath, resttest::kValidSettingsNamespace, changes);
    }

    // Goes straight to the emulator and leaves copies already read as they are. After seeding
    // again a test must call readItem() again, or it works on the old item.
    void seedItem(const std::string &json, const std::string &path = kItem) { put(path, json); }
    // Uses EXPECT because the ASSERT macros cannot stand in a function that returns a value; after
    // a failed read the caller may therefore get a null pointer. It also builds a default executor
    // when there is none, so a test that needs constructor arguments calls executor(...) before
    // this.
    HSharedPtr readItem(const QString &uri = kItemUri)
    {
        HSharedPtr item;
        EXPECT_EQ(executor().readItem(uri, item), 0);
        return item;
    }

    // Looks at the record the executor has gathered for the walk to write, not at what the BMC
    // holds; bmcText() is for the latter. It needs an executor that already exists, since
    // m_executor is used directly.
    QString update(const char *key) const
    {
        bool ok = false;
        return m_executor->itemUpdate()->getString(QLatin1String(key), ok);
    }
    // A record without a Result gives an empty string instead of a null access.
    QString messageId() const
    {
        bool ok = false;
        const HSharedPtr r = m_executor->itemUpdate()->getHIntent(QStringLiteral("Result"), ok);
        return r ? r->getString(QStringLiteral("MessageId"), ok) : QString();
    }
    bool hasResult() const { return m_executor->itemUpdate()->hasMember(QStringLiteral("Result")); }

    // Bodies of the PATCH requests to one resource since the mark, in the order they arrived.
    // PATCHes of the namespaces are left out, which matters because the same operation may write
    // those too.
    std::vector<Json::Value> patches(size_t from, const std::string &path = kItem)
    {
        std::vector<Json::Value> out;
        for (const Request &r : requestsSince(from, "PATCH")) {
            std::string p = r.path;
            // A path with a closing slash names the same item, so slashes are cut before
            // comparing. The size check leaves a bare "/" alone.
            while (p.size() > 1 && p.back() == '/')
                p.pop_back();
            if (p == path)
                out.push_back(parse(r.body));
        }
        return out;
    }
    // Reading uses the record up: the file is removed at the end, so a second call returns only
    // what happened in between. That is how a loop gets the calls of one case without those of the
    // cases before it.
    std::vector<QJsonObject> calls()
    {
        std::vector<QJsonObject> out;
        for (const QString &line : readAll(KivStandins::callLogPath()).split('\n'))
            if (!line.isEmpty())
                out.push_back(QJsonDocument::fromJson(line.toUtf8()).object());
        // Done after parsing; without it the next case would see these calls again and its
        // comparison would fail.
        QFile::remove(KivStandins::callLogPath());
        return out;
    }
    // Keeps the order of the calls, so a comparison also proves that setResetServerTask came
    // before execute.
    static std::vector<std::string> names(const std::vector<QJsonObject> &calls)
    {
        std::vector<std::string> out;
        for (const QJsonObject &c : calls)
            out.push_back(c.value(QLatin1String("call")).toString().toStdString());
        return out;
    }
    // A member that is missing or null reads as an empty string, so a comparison with "" holds
    // both for an emptied member and for an absent one.
    std::string bmcText(const std::string &path, const char *key)
    {
        return resource(path)[key].asString();
    }
    // Flushes first, because a record still waiting in the logger would not be in the sink yet. It
    // matches part of the text and looks through all records since SetUp, not those of the latest
    // step alone.
    bool recordedAudit(const QString &text)
    {
        CGlobal::mp_logger->flushAudit();
        for (const auto &l : m_audit->logs)
            if (l.text.contains(text))
                return true;
        return false;
    }

    ScriptedClock m_clock;
    std::shared_ptr<RecordingAuditSink::State> m_audit;
    std::unique_ptr<Executor> m_executor;
};

// By the table, checkSchedule gives 93 when Expire is past, 95 when StartAfter is still ahead and
// 94 when the item may run. Expire is judged first, as the item that is both waiting and expired
// gives 93. A date that cannot be read works in opposite ways: an unreadable Expire counts as
// past, an unreadable StartAfter holds nothing back.
TEST_F(QueueItemsTest, ScheduleByTheBmcClock)
{
    // An empty startAfter or expire means that the member is left out of the item, not sent as an
    // empty string. In the offset row 11:30+02:00 is 09:30 UTC, before the BMC's 10:00, so the
    // item is due.
    const struct {
        const char *what;
        const char *startAfter, *expire;
        int code;
    } cases[] = {
        {"waiting and expired", "2026-03-01T11:00:00Z", "2026-03-01T09:00:00Z", 93},
        {"expired", "", "2026-03-01T09:59:59Z", 93},
        {"not yet", "2026-03-01T10:00:01Z", "", 95},
        {"no limits", "", "", 94},
        {"within limits", "2026-03-01T09:00:00Z", "2026-03-01T11:00:00Z", 94},
        {"other offset", "2026-03-01T11:30:00+02:00", "", 94},
        {"expire unreadable", "", "soon", 93},
        {"start unreadable", "later", "", 94},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Json::Value v;
        v["State"] = "Pending";
        if (*c.startAfter)
            v["StartAfter"] = c.startAfter;
        if (*c.expire)
            v["Expire"] = c.expire;
        seedItem(compact(v));
        EXPECT_EQ(executor().checkSchedule(readItem()), c.code);
    }

    // Without the BMC's time an item with a StartAfter is not yet due, and
    // its Expire never passes.
    seedItem(R"({"State":"Pending","StartAfter":"2020-01-01T00:00:00Z",)"
             R"("Expire":"2020-01-02T00:00:00Z"})");
    // Read before the fault is set, so that only the request for the BMC's time inside
    // checkSchedule can fail. The fault is given 20 times over to outlast the adapter's retries.
    const HSharedPtr item = readItem();
    fail("GET", "/redfish/v1/Managers/1/DateTime", 500, "{}", 20);
    EXPECT_EQ(executor().checkSchedule(item), 95);
    seedItem(R"({"State":"Pending","Expire":"2020-01-02T00:00:00Z"})");
    const HSharedPtr expireOnly = readItem();
    fail("GET", "/redfish/v1/Managers/1/DateTime", 500, "{}", 20);
    EXPECT_EQ(executor().checkSchedule(expireOnly), 94);
}

TEST_F(QueueItemsTest, ExpiredItem)
{
    seedItem(R"({"State":"Pending","Filename":"fw7.rpm"})");
    size_t from = mark();
    EXPECT_EQ(executor().expireItem(kItemUri, readItem()), 0);
    const auto written = patches(from);
    // Fatal, since the next line indexes the vector. The same pattern guards the other places
    // where a single body is examined.
    ASSERT_EQ(written.size(), 1u);
    // An expired item gets its state and the agent's mark but no Result, as no command was run for
    // it.
    EXPECT_EQ(compact(written[0]), R"({"ResultLog":"!KIV!","State":"Expired"})");
    EXPECT_EQ(bmcText(kItem, "State"), "Expired");
    EXPECT_TRUE(logged(QStringLiteral("Component schedule expired for component fw7.rpm")));
    EXPECT_TRUE(recordedAudit(QStringLiteral("Component schedule expired for component fw7.rpm")));
    EXPECT_TRUE(logged(QStringLiteral("Component state to be set to Expired")));

    // A refused write has to come back to the caller as well as into the log. The test does not
    // fix which code it is, only that it is not 0.
    fail("PATCH", kItem, 500, "{}", 10);
    EXPECT_NE(executor().expireItem(kItemUri, readItem()), 0);
    EXPECT_TRUE(logged(QStringLiteral("Updating task queue item failed with return code")));
}

// Taking an item means writing "InProgress" and the mark before the command starts. If that write
// cannot be confirmed, takeItem returns 1 and the command must not run, because another walk could
// find the item still pending and run it a second time.
TEST_F(QueueItemsTest, TakingAnItemMarksItFirst)
{
    seedItem(R"({"State":"Pending","Command":"Wait","WaitTimeSeconds":120})");
    fail("PATCH", kItem, 500, "{}", 10);
    // Starts as true so that the false checked below must have been set by takeItem.
    bool written = true, self = true;
    EXPECT_EQ(executor().takeItem(kItemUri, readItem(), written, self), 1);
    EXPECT_FALSE(written);
    EXPECT_EQ(m_clock.count(120000), 0u) << "the command did not run";
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(logged(QStringLiteral("Updating task queue item failed with return code")));
    EXPECT_EQ(bmcText(kItem, "State"), "Pending");

    // The mark lands and only its read-back fails: the item goes back to
    // "Pending" for the next walk instead of staying "InProgress" unowned.
    fail("PATCH", kItem, 500, "{}", 0);
    // The order matters: the item is read while GET still works, then GET is made to fail, so the
    // first read to meet the fault is the one after the mark was written.
    const HSharedPtr item = readItem();
    fail("GET", kItem, 500, "{}", 20);
    EXPECT_EQ(executor().takeItem(kItemUri, item, written, self), 1);
    // A count of 0 takes the fault away again, as was done for PATCH above.
    fail("GET", kItem, 500, "{}", 0);
    EXPECT_FALSE(written);
    EXPECT_EQ(m_clock.count(120000), 0u) << "the command did not run";
    EXPECT_EQ(bmcText(kItem, "State"), "Pending");
    EXPECT_EQ(bmcText(kItem, "ResultLog"), "");
}

TEST_F(QueueItemsTest, CommandTable)
{
    const struct {
        const char *what;
        const char *item;
        QByteArray control;
        int result;
        std::vector<std::string> bodies; // every PATCH, the walk's last one included
        std::vector<std::string> calls;
        // Total milliseconds: 120 seconds give 120000, while a length that is negative or no
        // number gives 0 and still completes the item.
        qint64 slept;
    } cases[] = {
        {"reset",
         R"({"Command":"ResetServer"})",
         "{}",
         34,
         {R"({"ResultLog":"!KIV!","State":"InProgress"})",
          R"({"ResultLog":"!KIV!","State":"Complete"})",
          R"({"Result":{"MessageId":"Success"},"ResultLog":"!KIV!","State":"Complete"})",
          R"({"Result":{"MessageId":"Success"},"ResultLog":"!KIV!","State":"Complete"})"},
         {"setResetServerTask", "execute"},
         0},
        // A restart that failed or was never asked is no completed item.
        {"reset failed",
         R"({"Command":"resetserver"})",
         R"({"reboot":{"execute":56}})",
         96,
         {R"({"ResultLog":"!KIV!","State":"InProgress"})",
          R"({"ResultLog":"!KIV!","State":"Complete"})",
          R"({"Result":{"MessageId":"UpdateFailed"},"ResultLog":"!KIV!","State":"Exception"})",
          R"({"Result":{"MessageId":"UpdateFailed"},"ResultLog":"!KIV!","State":"Exception"})"},
         {"setResetServerTask", "execute"},
         0},
        {"reset not carried out",
         R"({"Command":"ResetServer"})",
         R"({"reboot":{"execute":1}})",
         96,
         {R"({"ResultLog":"!KIV!","State":"InProgress"})",
          R"({"ResultLog":"!KIV!","State":"Complete"})",
          R"({"Result":{"MessageId":"UpdateFailed"},"ResultLog":"!KIV!","State":"Exception"})",
          R"({"Result":{"MessageId":"UpdateFailed"},"ResultLog":"!KIV!","State":"Exception"})"},
         {"setResetServerTask", "execute"},
         0},
        {"power off",
         R"({"Command":"HostPoweroff"})",
         "{}",
         34,
         {R"({"ResultLog":"!KIV!","State":"InProgress"})",
          R"({"ResultLog":"!KIV!","State":"Complete"})",
          R"({"Result":{"MessageId":"Success"},"ResultLog":"!KIV!","State":"Complete"})",
          R"({"Result":{"MessageId":"Success"},"ResultLog":"!KIV!","State":"Complete"})"},
         {"performHostPowerOff"},
         0},
        {"power off failed",
         R"({"Command":"HostPoweroff"})",
         R"({"reboot":{"power_off":129}})",
         96,
         {R"({"ResultLog":"!KIV!","State":"InProgress"})",
          R"({"ResultLog":"!KIV!","State":"Complete"})",
          R"({"Result":{"MessageId":"UpdateFailed"},"ResultLog":"!KIV!","State":"Exception"})",
          R"({"Result":{"MessageId":"UpdateFailed"},"ResultLog":"!KIV!","State":"Exception"})"},
         {"performHostPowerOff"},
         0},
        {"wait",
         R"({"Command":"Wait","WaitTimeSeconds":120})",
         "{}",
         0,
         {R"({"ResultLog":"!KIV!","State":"InProgress"})",
          R"({"Result":{"MessageId":"Success"},"ResultLog":"!KIV!","State":"Complete"})"},
         {},
         120000},
        {"wait not a number",
         R"({"Command":"Wait","WaitTimeSeconds":"abc"})",
         "{}",
         0,
         {R"({"ResultLog":"!KIV!","State":"InProgress"})",
          R"({"Result":{"MessageId":"Success"},"ResultLog":"!KIV!","State":"Complete"})"},
         {},
         0},
        {"wait negative",
         R"({"Command":"Wait","WaitTimeSeconds":-5})",
         "{}",
         0,
         {R"({"ResultLog":"!KIV!","State":"InProgress"})",
          R"({"Result":{"MessageId":"Success"},"ResultLog":"!KIV!","State":"Complete"})"},
         {},
         0},
        // The BMC's length is cut to the default cap of 60 minutes.
        {"wait beyond the cap",
         R"({"Command":"Wait","WaitTimeSeconds":3000000})",
         "{}",
         0,
         {R"({"ResultLog":"!KIV!","State":"InProgress"})",
          R"({"Result":{"MessageId":"Success"},"ResultLog":"!KIV!","State":"Complete"})"},
         {},
         3600000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // State is the same for all rows and is added here, so a row shows only what sets it
        // apart.
        Json::Value v = parse(c.item);
        v["State"] = "Pending";
        seedItem(compact(v));
        control(c.control);
        // A new executor for each row, so that the gathered record and the failure and reboot
        // flags of the row before cannot reach this one. readItem() below builds it;
        // executor(false) then gets that same object.
        m_executor.reset();
        m_clock.m_sleeps.clear();
        const HSharedPtr item = readItem();
        const size_t from = mark();
        // Both start with the opposite of the value expected, so a takeItem that left them alone
        // would fail the checks.
        bool written = false, self = true;
        EXPECT_EQ(executor(false).takeItem(kItemUri, item, written, self), c.result);
        EXPECT_TRUE(written);
        EXPECT_FALSE(self);
        // The walk writes the record once more.
        ASSERT_EQ(
            COXAUpdateTask(&adapter()).updateTaskQueueItem(kItemUri, *m_executor->itemUpdate()), 0);
        std::vector<std::string> bodies;
        for (const Json::Value &b : patches(from))
            bodies.push_back(compact(b));
        EXPECT_EQ(bodies, c.bodies);
        // Also empties the call log for the next row.
        EXPECT_EQ(names(calls()), c.calls);
        EXPECT_EQ(m_clock.total(), c.slept);
        // The total alone would accept one sleep of an hour. Looking at the pieces makes sure that
        // a long wait can be stopped on the way: 120 seconds need at least 120 sleeps.
        for (const timespec &t : m_clock.m_sleeps) {
            EXPECT_GT(ms(t), 0) << "pieces of a long wait are whole";
            EXPECT_LE(ms(t), 1000) << "a stop request is looked for at least once a second";
        }
    }
    EXPECT_TRUE(
        logged(QStringLiteral("Wait of 3000000 seconds from a Wait item's WaitTimeSeconds")));
    // The records of all rows are still in the sink here, so these checks after the loop cover the
    // wait and reset rows above.
    EXPECT_TRUE(recordedAudit(
        QStringLiteral("Processing wait request, waiting for 120 number of seconds")));
    EXPECT_TRUE(recordedAudit(
        QStringLiteral("Processing Reset server request and overriding present KIV settings")));

    // Commands the agent cannot carry out.
    for (const char *command : {"ResetBmc", "HardPowerCycle", "Dance"}) {
        SCOPED_TRACE(command);
        Json::Value v;
        v["State"] = "Pending";
        v["Command"] = command;
        seedItem(compact(v));
        bool written = false, self = false;
        // Unlike a failed reset, the message is UpdateNotApplicable: nothing was tried. The checks
        // below read the record kept for the walk.
        EXPECT_EQ(executor().takeItem(kItemUri, readItem(), written, self), 96);
        EXPECT_EQ(update("State"), QStringLiteral("Exception"));
        EXPECT_EQ(update("ResultLog"), QStringLiteral("!KIV!"));
        EXPECT_EQ(messageId(), QStringLiteral("UpdateNotApplicable"));
        EXPECT_TRUE(logged(
            QStringLiteral("Command is %1 : command execution is not implemented").arg(command)));
    }
    // One check for all three commands, since nothing has emptied the call log since the table's
    // last row.
    EXPECT_TRUE(calls().empty());
}

TEST_F(QueueItemsTest, TakingApplyUpdateDeploys)
{
    // A component link the repository cannot serve: the deployment refuses
    // it, and that refusal is the command's result.
    put("/redfish/v1/UpdateService/ComponentRepository/c1",
        R"({"Name":"Driver","Filename":"drv.rpm","Version":"1.0.0","UpdatableBy":["RuntimeAgent"],)"
        R"("ExecutionParameters":"-s"})");
    seedItem(R"({"State":"Pending","Command":"ApplyUpdate","ExecutionTimeoutMinutes":7,)"
             R"("Component":"/redfish/v1/UpdateService/ComponentRepository/c1"})");
    // Must come before takeItem, as the deployment downloads into this directory. Only the link
    // resource was put on the emulator and no file drv.rpm went into its repository, so the
    // download is the step that fails.
    executor().setStagingDirectory(QStringLiteral("/var/tmp/none"));
    bool written = false, self = true;
    EXPECT_EQ(executor().takeItem(kItemUri, readItem(), written, self), 96);
    EXPECT_EQ(messageId(), QStringLiteral("UpdateRepositoryUnavailable"));
    EXPECT_EQ(update("ResultLog"), QStringLiteral("!KIV!")) << "the mark stays";
    EXPECT_TRUE(
        logged(QStringLiteral("Downloading component drv.rpm to staging directory failed")));
}

// Items found "InProgress" with the agent's mark, as a walk that was cut off leaves them. A
// power-off is asked for again, and a Wait sleeps only for what is left.
TEST_F(QueueItemsTest, InterruptedPowerOffAndWait)
{
    // Power-off: "Complete" reaches the BMC before the host goes down.
    seedItem(R"({"State":"InProgress","ResultLog":"!KIV!","Command":"HostPoweroff"})");
    control(R"({"reboot":{"power_off":129}})");
    const HSharedPtr item = readItem();
    size_t from = mark();
    // The stand-in's call sees what the BMC holds at that moment.
    EXPECT_EQ(executor().finishInterruptedItem(kItemUri, item), 96);
    const auto written = patches(from);
    // Two writes where CommandTable has four: the item already carries the mark, so none is
    // written first, and this test does not make the walk's closing write.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(compact(written[0]), R"({"State":"Complete"})");
    EXPECT_EQ(compact(written[1]),
              R"({"Result":{"MessageId":"UpdateFailed"},"State":"Exception"})");
    EXPECT_EQ(names(calls()), std::vector<std::string>{"performHostPowerOff"});
    EXPECT_TRUE(recordedAudit(QStringLiteral("The hostpoweroff action return code [129]")));

    // The order of the PATCH and the call, in one time line: the call runs
    // inside a sleep-free path, so the clock step checks the BMC's state.
    seedItem(R"({"State":"InProgress","ResultLog":"!KIV!","Command":"HostPoweroff"})");
    control(R"({"reboot":{"power_off":34}})");
    // Declared before the executor that fills it through a reference, so it also outlives that
    // executor.
    std::string stateAtCall;
    struct Probe : public CStandinExecutor {
        Probe(CKIVMetaDataInterface *s, std::function<void()> f)
            : CStandinExecutor(CStandinExecutor::Reboot, s), m_f(std::move(f))
        {
        }
        // Reads the item from the BMC before passing the call on, which catches the state at the
        // very moment the host would go down. A look at the PATCH list afterwards could not show
        // whether the write or the call came first.
        int performHostPowerOff() override
        {
            m_f();
            return CStandinExecutor::performHostPowerOff();
        }
        std::function<void()> m_f;
    };
    Executor probing(true, true, &state(), &adapter(), CCommandExecutorSharedPtr(),
                     CCommandExecutorSharedPtr(
                         new Probe(&state(), [&] { stateAtCall = bmcText(kItem, "State"); })),
                     QSharedPointer<CSecurityUtility>(), false, false, QString());
    HSharedPtr again;
    ASSERT_EQ(probing.readItem(kItemUri, again), 0);
    EXPECT_EQ(probing.finishInterruptedItem(kItemUri, again), 34);
    EXPECT_EQ(stateAtCall, "Complete");
    EXPECT_EQ(bmcText(kItem, "State"), "Complete");
    EXPECT_EQ(resource(kItem)["Result"]["MessageId"].asString(), "Success");

    // Wait: what is left of it since it was taken.
    const struct {
        const char *what;
        const char *modified;
        qint64 slept;
    } waits[] = {
        {"500 s gone", "2026-03-01T09:51:40Z", 100000},
        {"all gone", "2026-03-01T09:00:00Z", 0},
        {"modified unreadable", "yesterday", 600000},
    };
    for (const auto &w : waits) {
        SCOPED_TRACE(w.what);
        Json::Value v = parse(R"({"State":"InProgress","ResultLog":"!KIV!","Command":"Wait",)"
                              R"("WaitTimeSeconds":600})");
        v["Modified"] = w.modified;
        seedItem(compact(v));
        m_clock.m_sleeps.clear();
        const HSharedPtr waitItem = readItem();
        from = mark();
        EXPECT_EQ(executor().finishInterruptedItem(kItemUri, waitItem), 0);
        // What is left is WaitTimeSeconds less the time since Modified, by the BMC's clock. From
        // 09:51:40 to 10:00:00 are 500 of 600 seconds, so 100 remain. After a full hour nothing
        // remains, and the result does not go below 0. A Modified that cannot be read gives the
        // whole 600 seconds.
        EXPECT_EQ(m_clock.total(), w.slept);
        const auto body = patches(from);
        ASSERT_EQ(body.size(), 1u);
        EXPECT_EQ(compact(body[0]),
                  R"({"Result":{"MessageId":"Success"},"ResultLog":"!KIV!","State":"Complete"})");
    }
    EXPECT_TRUE(recordedAudit(QStringLiteral("Wait for the Wait task to be completed")));
}

// A reset found "InProgress" may be the very reason the agent was started again. If the host has
// restarted since, the item is completed without a call; asking again would reboot the host over
// and over. Otherwise the reset is asked for now.
TEST_F(QueueItemsTest, InterruptedResetAndOtherCommands)
{
    // The item taken again: its result, every PATCH, the reboot calls.
    struct Finished {
        int result;
        std::vector<std::string> bodies;
        std::vector<std::string> calls;
    };
    // Seeds the item anew for each use because the run before has left it in a final state. The
    // executor stays the same; what varies between uses is the recorded boot time, the uptime
    // file, the boot id and the control file.
    const auto finish = [&]() {
        seedItem(R"({"State":"InProgress","ResultLog":"!KIV!","Command":"ResetServer"})");
        const HSharedPtr item = readItem();
        const size_t from = mark();
        Finished f;
        f.result = executor().finishInterruptedItem(kItemUri, item);
        for (const Json::Value &b : patches(from))
            f.bodies.push_back(compact(b));
        f.calls = names(calls());
        return f;
    };
    const std::vector<std::string> done = {
        R"({"Result":{"MessageId":"Success"},"ResultLog":"!KIV!","State":"Complete"})"};
    // No restart since the reset was taken (or none recorded: the walk died
    // before it asked): the reset is asked for now.
    const std::vector<std::string> askedNow = {
        R"({"State":"Complete"})", R"({"Result":{"MessageId":"Success"},"State":"Complete"})"};
    const std::vector<std::string> rebootCalls = {"setResetServerTask", "execute"};
    const struct {
        const char *what;
        QString recorded;
        bool restarted;
    } cases[] = {
        {"6 s before the boot", bootText(3606), true},
        {"5 s before the boot", bootText(3605), false},
        {"after the boot", bootText(3000), false},
        {"None", QStringLiteral("None"), false},
        {"empty", QString(), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Boot times up to 5 seconds apart count as the same boot. The host booted 3600 seconds
        // ago: a record of 3606 is 6 seconds older and means a restart, a record of 3605 is
        // exactly 5 seconds older and does not. A record later than the boot, "None" or an empty
        // one does not prove a restart either.
        ASSERT_EQ(state().setString(kVrKiv, QStringLiteral("LastBootUptime"), c.recorded), 0);
        const Finished f = finish();
        EXPECT_EQ(f.result, c.restarted ? 0 : 34);
        EXPECT_EQ(f.bodies, c.restarted ? done : askedNow);
        EXPECT_EQ(f.calls, c.restarted ? std::vector<std::string>() : rebootCalls);
    }
    // A reset asked now that is not carried out fails the item.
    ASSERT_EQ(state().setString(kVrKiv, QStringLiteral("LastBootUptime"), bootText(3000)), 0);
    control(R"({"reboot":{"execute":56}})");
    {
        const Finished f = finish();
        EXPECT_EQ(f.result, 96);
        EXPECT_EQ(f.bodies, (std::vector<std::string>{
                                R"({"State":"Complete"})",
                                R"({"Result":{"MessageId":"UpdateFailed"},"State":"Exception"})"}));
        EXPECT_EQ(f.calls, rebootCalls);
    }
    control("{}");
    // The boot time this host read and noted: the uptime file rewritten
    // alone is a step of the wall clock, with another boot id a restart.
    ASSERT_EQ(state().setString(kVrKiv, QStringLiteral("LastBootUptime"), bootText(3600)), 0);
    EXPECT_EQ(finish().bodies, askedNow) << "this boot";
    // Moves the computed boot time from 11:00:00 to 11:59:30, far beyond the 5 seconds. With the
    // boot id unchanged this must still not pass for a restart.
    uptime(30);
    EXPECT_EQ(finish().bodies, askedNow) << "a step of the clock";
    ASSERT_TRUE(writeAll(kBootIdFile, kLaterBootId));
    {
        const Finished f = finish();
        EXPECT_EQ(f.bodies, done) << "a restart";
        EXPECT_TRUE(f.calls.empty()) << "no second reboot";
    }
    // Undone by hand, since SetUp would not do it and later tests would see a restart.
    ASSERT_TRUE(writeAll(kBootIdFile, kBootId));
    uptime(3600);

    for (const char *command : {"ResetBmc", "HardPowerCycle", "Other"}) {
        SCOPED_TRACE(command);
        Json::Value v = parse(R"({"State":"InProgress","ResultLog":"!KIV!"})");
        v["Command"] = command;
        seedItem(compact(v));
        const HSharedPtr item = readItem();
        const size_t from = mark();
        // These commands are closed with one write and are not tried again. The mark is sent along
        // in this body, unlike in the bodies of a reset asked for now.
        EXPECT_EQ(executor().finishInterruptedItem(kItemUri, item), 96);
        const auto body = patches(from);
        ASSERT_EQ(body.size(), 1u);
        EXPECT_EQ(compact(body[0]), R"({"Result":{"MessageId":"UpdateNotApplicable"},)"
                                    R"("ResultLog":"!KIV!","State":"Exception"})");
        EXPECT_FALSE(executor().isFailureSeen()) << "the walk goes on";
    }

    // A refused write is logged; the operation still returns.
    seedItem(R"({"State":"InProgress","ResultLog":"!KIV!","Command":"ResetBmc"})");
    // Read before the PATCH fault is set and used after it, so the refused request is the closing
    // write of the item.
    const HSharedPtr item = readItem();
    fail("PATCH", kItem, 500, "{}", 10);
    EXPECT_EQ(executor().finishInterruptedItem(kItemUri, item), 96);
    EXPECT_TRUE(logged(QStringLiteral("Updating task queue item failed with return code")));
}

// Three situations share this path: the agent's own update that ended in a new process, the same
// with a BMC that refuses the outcome, and an update left behind by an earlier process, where the
// ResultLog decides whose item it is.
TEST_F(QueueItemsTest, InterruptedApplyUpdate)
{
    // After the agent's own update: the new process completes the item only
    // when it is the package's version or newer, and gives the item that
    // package's own log, never the shared log's newest entry.
    struct Case {
        const char *name;
        // Return code of the detached run, handed to the new process as text through the
        // executor's last constructor argument. A 0 alone is not enough: the third case has 0 but
        // a package of 6.8.0, newer than the running 6.7.0, so the item fails.
        const char *code;
        const char *version; // of the package; this agent is 6.7.0
        bool done;
    };
    const Case selfUpdates[] = {
        {"installed", "0", "6.7.0", true},
        {"a failure handed on", "96", "6.7.0", false},
        {"the running agent is older", "0", "6.8.0", false},
    };
    for (const Case &c : selfUpdates) {
        SCOPED_TRACE(c.name);
        // These two members are what the old process leaves in the product namespace before it is
        // replaced. The checks below expect both to be cleared whether the update worked or not.
        ASSERT_EQ(state().setBool(kVrKiv, QStringLiteral("IsSelfUpdate"), true), 0);
        ASSERT_EQ(state().setInt(kVrKiv, QStringLiteral("VRRUXPID"), 4321), 0);
        // The executor is built with rebootAllowed false, so the true expected further down can
        // only come from these settings being read again.
        seedSettings(R"({"RebootAllowed":true})");
        ASSERT_EQ(state().syncFromZEV(true, false, false, false), 0);
        seedItem(R"({"State":"InProgress","ResultLog":"!KIV!","Command":"ApplyUpdate",)"
                 R"("Filename":"kiv-2.2.rpm"})");
        // A decoy: if the code asked for the component log in place of the update's own file, this
        // text would appear in ResultLog and a readComponentLog call in the record.
        control(R"({"component_log":"another package's entry"})");
        // The record and the log the detached run left (a package name no
        // package database here holds: the agent's own build counts).
        QDir().mkpath(QStringLiteral("/usr/local/kiv"));
        QFile record{QLatin1String(CInstall::SELF_UPDATE_RECORD)};
        ASSERT_TRUE(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
        record.write("package=kiv-2.2.rpm\nkind=rpm\nname=kiv-test-agent\nversion=" +
                     QByteArray(c.version) + "\nrelease=1\npid=0\n");
        // Closed before the executor runs, so that the buffered bytes are in the file when it is
        // read.
        record.close();
        QFile own{QLatin1String(CInstall::SELF_UPDATE_LOG)};
        ASSERT_TRUE(own.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // 5048 bytes, of which only the last 2048 may reach the BMC. A tail that is too long would
        // bring in an 'x', one that is too short would lack some 'y'.
        own.write(QByteArray(3000, 'x') + QByteArray(2048, 'y'));
        own.close();
        m_executor.reset();
        // Called before readItem(), which would otherwise build an executor without the return
        // code. The reset above is needed for the same reason.
        Executor &e = executor(false, QString::fromLatin1(c.code));
        const HSharedPtr item = readItem();
        const size_t from = mark();
        EXPECT_EQ(e.finishInterruptedItem(kItemUri, item), c.done ? 0 : 96);
        const auto body = patches(from);
        ASSERT_EQ(body.size(), 1u);
        EXPECT_EQ(body[0]["State"].asString(), c.done ? "Complete" : "Exception");
        EXPECT_EQ(body[0]["Result"]["MessageId"].asString(), c.done ? "Success" : "UpdateFailed");
        EXPECT_EQ(body[0]["ResultLog"].asString(), std::string(2048, 'y'));
        // Here a failed self-update does stop the walk, in contrast to the abandoned items at the
        // end of this test, which leave the flag unset.
        EXPECT_EQ(e.isFailureSeen(), !c.done);
        EXPECT_FALSE(resource(kProduct)["IsSelfUpdate"].asBool());
        EXPECT_EQ(resource(kProduct)["VRRUXPID"].asInt(), 0);
        // Compares two truths: the status is "Failed" exactly when the update did not succeed.
        EXPECT_EQ(resource(kProduct)["SelfUpdateStatus"].asString() == "Failed", !c.done);
        EXPECT_TRUE(e.isRebootAllowed()) << "read again";
        EXPECT_FALSE(QFileInfo::exists(QLatin1String(CInstall::SELF_UPDATE_RECORD)));
        for (const QJsonObject &call : calls())
            EXPECT_NE(call.value(QLatin1String("call")).toString(),
                      QLatin1String("readComponentLog"));
    }

    // The marks go only once the item's outcome is on the BMC: a refused
    // write leaves them, so the next walk finishes the item again.
    {
        ASSERT_EQ(state().setBool(kVrKiv, QStringLiteral("IsSelfUpdate"), true), 0);
        ASSERT_EQ(state().setInt(kVrKiv, QStringLiteral("VRRUXPID"), 4321), 0);
        seedItem(R"({"State":"InProgress","ResultLog":"!KIV!","Command":"ApplyUpdate",)"
                 R"("Filename":"kiv-2.2.rpm"})");
        QFile record{QLatin1String(CInstall::SELF_UPDATE_RECORD)};
        ASSERT_TRUE(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
        record.write("package=kiv-2.2.rpm\nkind=rpm\nname=kiv-test-agent\nversion=6.7.0\n"
                     "release=1\npid=0\n");
        record.close();
        m_executor.reset();
        Executor &e = executor(false, QStringLiteral("0"));
        const HSharedPtr item = readItem();
        // Written out as a command because the refusal has to last through the whole operation,
        // retries included, until it is lifted below.
        Json::Value refused;
        refused["kind"] = "status";
        refused["status"] = 500;
        refused["method"] = "PATCH";
        refused["path"] = kItem;
        refused["count"] = -1;
        m_bmc.command("rest-fault", refused);
        // Still 0: the result tells how the update went, not whether the write was accepted. That
        // the write failed shows in the marks that stay.
        EXPECT_EQ(e.finishInterruptedItem(kItemUri, item), 0);
        m_bmc.command("rest-clear-faults", Json::Value(Json::objectValue));
        EXPECT_TRUE(resource(kProduct)["IsSelfUpdate"].asBool());
        EXPECT_EQ(resource(kProduct)["VRRUXPID"].asInt(), 4321);
        EXPECT_TRUE(QFileInfo::exists(QLatin1String(CInstall::SELF_UPDATE_RECORD)));
        // Stands for the next start of the agent: a new executor that finds the marks, the record
        // file and the item still "InProgress", and finishes it as if for the first time.
        m_executor.reset();
        Executor &again = executor(false, QStringLiteral("0"));
        const size_t from = mark();
        EXPECT_EQ(again.finishInterruptedItem(kItemUri, readItem()), 0);
        const auto body = patches(from);
        ASSERT_EQ(body.size(), 1u);
        EXPECT_EQ(body[0]["Result"]["MessageId"].asString(), "Success");
        EXPECT_FALSE(resource(kProduct)["IsSelfUpdate"].asBool());
        EXPECT_EQ(resource(kProduct)["VRRUXPID"].asInt(), 0);
        EXPECT_FALSE(QFileInfo::exists(QLatin1String(CInstall::SELF_UPDATE_RECORD)));
    }

    // Recovery of an item an earlier process took.
    ASSERT_EQ(state().setBool(kVrKiv, QStringLiteral("IsSelfUpdate"), false), 0);
    const struct {
        const char *resultLog;
        int result;
        const char *body;
    } cases[] = {
        {"started !kiv! here", 96,
         R"({"Result":{"MessageId":"UpdateFailed"},"State":"Exception"})"},
        {"somebody else", 1, "{}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.resultLog);
        Json::Value v = parse(R"({"State":"InProgress","Command":"ApplyUpdate"})");
        v["ResultLog"] = c.resultLog;
        seedItem(compact(v));
        m_executor.reset();
        const HSharedPtr item = readItem();
        const size_t from = mark();
        // The mark is looked for inside the text and without regard to case: "started !kiv! here"
        // is the agent's own item and is failed with 96. An item without the mark belongs to
        // somebody else: the result is 1 and the PATCH body is empty, so nothing of it changes.
        EXPECT_EQ(executor().finishInterruptedItem(kItemUri, item), c.result);
        const auto body = patches(from);
        ASSERT_EQ(body.size(), 1u);
        EXPECT_EQ(compact(body[0]), c.body);
        EXPECT_FALSE(executor().isFailureSeen());
    }
}

// waitForItem polls an item that another updater works on. It returns 0 once the item is final and
// 1 when it vanished or the hour is over; state 3 goes with "Complete" and 0 with an item that is
// gone.
TEST_F(QueueItemsTest, WaitingForAnotherUpdater)
{
    const std::string final =
        R"({"State":"Complete","Filename":"bios.bin","Result":{"MessageId":"Success"}})";
    // A value no case expects, so an untouched output would show.
    int state = -1;

    // Final at the first read: no sleep.
    seedItem(final);
    EXPECT_EQ(executor().waitForItem(kItemUri, state), 0);
    EXPECT_EQ(state, 3);
    EXPECT_TRUE(m_clock.m_sleeps.empty());
    EXPECT_TRUE(logged(QStringLiteral("Component [bios.bin] deployment completed")));

    // Final after three reads.
    seedItem(R"({"State":"InProgress","Filename":"bios.bin"})");
    // Runs after the second sleep: the first two reads see "InProgress", the third sees the final
    // item. Three reads need two polls of 30 seconds.
    m_clock.m_steps[2] = [&] { seedItem(final); };
    EXPECT_EQ(executor().waitForItem(kItemUri, state), 0);
    EXPECT_EQ(state, 3);
    EXPECT_EQ(m_clock.m_sleeps.size(), 2u);
    EXPECT_EQ(m_clock.count(30000), 2u);

    // Gone after it was seen: 300,000 ms more, then the 404 message.
    m_clock.m_sleeps.clear();
    // The old step would put the item back after the second sleep, and the case of the vanished
    // item would end as completed.
    m_clock.m_steps.clear();
    seedItem(R"({"State":"InProgress","Filename":"bios.bin"})");
    // The first read must succeed, as this case is about an item that was seen and then lost. It
    // is therefore deleted after the first poll and not before the wait.
    m_clock.m_steps[1] = [&] {
        Json::Value r;
        r["path"] = kItem;
        m_bmc.command("resource-delete", r);
    };
    EXPECT_EQ(executor().waitForItem(kItemUri, state), 1);
    EXPECT_EQ(state, 0);
    // 30 s before the item went, then 300 s (with the adapter's retries)
    // and one poll more.
    EXPECT_GT(m_clock.total(), 30000 + 300000);
    // Upper limit: 30 seconds before the deletion, 300 of patience, one more poll of 30 and 20
    // seconds' room for retries, 380 seconds in all.
    EXPECT_LE(m_clock.total(), 30000 + 300000 + 30000 + 20000);
    EXPECT_TRUE(logged(QStringLiteral("GET command for %1 failed with return code 404, Task queue")
                           .arg(kItemUri)));

    // Never final: one hour from the start, with the last file name.
    m_clock.m_sleeps.clear();
    m_clock.m_steps.clear();
    seedItem(R"({"State":"InProgress","Filename":"first.bin"})");
    // "Pending" is not final either, so the wait goes on. The change of name shows that the
    // timeout message uses the item as last read and not as first read.
    m_clock.m_steps[5] = [&] { seedItem(R"({"State":"Pending","Filename":"last.bin"})"); };
    EXPECT_EQ(executor().waitForItem(kItemUri, state), 1);
    // 120 polls of 30 seconds make the hour; one more comes before the loop gives up.
    EXPECT_EQ(m_clock.count(30000), 121u);
    EXPECT_TRUE(
        logged(QStringLiteral("Component last.bin not completed within one hour timeout period")));
    EXPECT_TRUE(recordedAudit(QStringLiteral("Waited for the Oxa task queue for 10 minutes")));
    EXPECT_TRUE(recordedAudit(QStringLiteral("Waited for the Oxa task queue for 60 minutes")));
    // Progress goes to the audit log at 10 and at 60 minutes, and a wait that long must not leave
    // a record for 5.
    EXPECT_FALSE(recordedAudit(QStringLiteral("Waited for the Oxa task queue for 5 minutes")));
}

// The emulator moves the item on by itself, as the BMC does.
TEST_F(QueueItemsTest, WaitingForAnItemTheBmcAdvances)
{
    int state = -1;
    seedItem(R"({"State":"InProgress","Filename":"bios.bin"})");
    // Tells the emulator to finish the item after two reads. The third read is the first to see
    // "Complete", which fits the two sleeps checked below.
    Json::Value advance;
    advance["path"] = kItem;
    advance["after_reads"] = 2;
    advance["state"] = "Complete";
    // The word comes with a prefix here, yet isRebootNeeded() turns true: the message is
    // recognised by the word within it.
    advance["result"]["MessageId"] = "Vrn.1.SystemResetRequired";
    m_bmc.command("task-advance", advance);
    EXPECT_EQ(executor().waitForItem(kItemUri, state), 0);
    EXPECT_EQ(state, 3);
    EXPECT_EQ(m_clock.count(30000), 2u);
    EXPECT_TRUE(executor().isRebootNeeded());
    const Json::Value item = resource(kItem);
    EXPECT_EQ(item["Modified"].asString(), kBmcTime) << "stamped by the BMC's clock";
    EXPECT_EQ(item["CurrentTime"].asString(), kBmcTime);

    // Removed by the updater after it was seen.
    m_clock.m_sleeps.clear();
    // Seeded again because the item is final by now and the wait would end at its first read. The
    // sleeps were cleared so that the total covers this wait alone.
    seedItem(R"({"State":"InProgress","Filename":"bios.bin"})");
    Json::Value gone;
    gone["path"] = kItem;
    gone["after_reads"] = 1;
    gone["delete"] = true;
    m_bmc.command("task-advance", gone);
    EXPECT_EQ(executor().waitForItem(kItemUri, state), 1);
    EXPECT_GT(m_clock.total(), 30000 + 300000);
    EXPECT_TRUE(logged(QStringLiteral("GET command for %1 failed with return code 404, Task queue")
                           .arg(kItemUri)));

    // A PATCH that changes State is stamped with the BMC's time.
    facts(R"({"datetime":"2026-03-01T10:30:00Z"})");
    seedItem(R"({"State":"Pending","Command":"ResetBmc","Modified":"2026-01-01T00:00:00Z"})");
    bool written = false, self = false;
    // Any command that writes a State will do; ResetBmc is refused without a call, so nothing else
    // happens to the item.
    EXPECT_EQ(executor().takeItem(kItemUri, readItem(), written, self), 96);
    EXPECT_EQ(resource(kItem)["Modified"].asString(), "2026-03-01T10:30:00Z");
}

// What a final item does to the executor's flags. Only "Exception" can count as a failure, and not
// when its message holds a success word such as AlreadyUpToDate. With "Complete" a message like
// "Bad" is ignored, and an expired item is no failure.
TEST_F(QueueItemsTest, WaitJudgesTheFinalResult)
{
    const struct {
        const char *what;
        const char *item;
        bool rebootBefore;
        bool failureSeen, rebootNeeded;
    } cases[] = {
        {"exception without a success word",
         R"({"State":"Exception","Result":{"MessageId":"Vrn.1.Bad"}})", true, true, false},
        {"exception with a success word",
         R"({"State":"Exception","Result":{"MessageId":"Vrn.1.AlreadyUpToDate"}})", false, false,
         false},
        {"complete, reset required",
         R"({"State":"Complete","Result":{"MessageId":"Vrn.1.SystemResetRequired"}})", false, false,
         true},
        {"complete, failure word ignored", R"({"State":"Complete","Result":{"MessageId":"Bad"}})",
         false, false, false},
        {"expired", R"({"State":"Expired","Result":{"MessageId":"Success"}})", false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        seedItem(c.item);
        // The flags add up over the life of an executor, so each row needs its own.
        m_executor.reset();
        Executor &e = executor();
        if (c.rebootBefore) {
            // A reboot need of an earlier component is dropped by a failure.
            seedItem(R"({"State":"Complete","Result":{"MessageId":"SystemResetRequired"}})");
            int s = 0;
            // Fatal, because the row proves nothing unless a reboot was needed before the failure:
            // the expected false would be there from the start.
            ASSERT_EQ(e.waitForItem(kItemUri, s), 0);
            ASSERT_TRUE(e.isRebootNeeded());
            // The item was overwritten to raise the reboot need and now gets back the state the
            // row is about.
            seedItem(c.item);
        }
        int state = 0;
        // 0 for all rows: the return value says that the item became final, and the flags say how
        // it ended.
        EXPECT_EQ(e.waitForItem(kItemUri, state), 0);
        EXPECT_EQ(e.isFailureSeen(), c.failureSeen);
        EXPECT_EQ(e.isRebootNeeded(), c.rebootNeeded);
    }
}

// Either the queue's request or the reboot permission is enough for a local requestor; with the
// queue's request setResetServerTask comes before the restart. For a manager the RequestStatus
// must also be InstalledPendingReboot. If it is not, the code waits 30 seconds and looks once more
// before it refuses. The rows with "os administrator" and "installedpendingreboot" show that case
// does not matter.
TEST_F(QueueItemsTest, ResetServer)
{
    const QString requiredAdvice =
        QStringLiteral("Set the kiv service mode to autodeployreboot using command kiv -set "
                       "mode=autodeployreboot or issue kiv -deployreboot ondemand command");
    const struct {
        const char *what;
        bool queue, allowed;
        const char *requestor, *requestStatus;
        const char *uptime;  // null: the fixture's
        // Null means that the manager changes nothing while it is waited for.
        const char *turnsTo; // RequestStatus the manager sets during the grace
        int result;
        std::vector<std::string> calls;
        // Null means that the MessageID is not checked in this row.
        const char *messageId;
        // Read as a yes or no: any value but 0 expects exactly one sleep of 30 seconds.
        qint64 slept;
    } cases[] = {
        {"not asked, not allowed",
         false,
         false,
         "OS Administrator",
         "Idle",
         nullptr,
         nullptr,
         1,
         {},
         "OxaQueuedUpdateRebootRequired",
         0},
        {"uptime unreadable",
         true,
         true,
         "OS Administrator",
         "Idle",
         "garbage",
         nullptr,
         1,
         {},
         nullptr,
         0},
        {"local, allowed",
         false,
         true,
         "OS Administrator",
         "Idle",
         nullptr,
         nullptr,
         34,
         {"execute"},
         "OxaQueuedUpdateRebootRequired",
         0},
        {"local, queue",
         true,
         false,
         "os administrator",
         "Idle",
         nullptr,
         nullptr,
         34,
         {"setResetServerTask", "execute"},
         "OxaQueuedUpdateRebootRequired",
         0},
        {"manager, pending reboot",
         false,
         true,
         "VRQuarry",
         "installedpendingreboot",
         nullptr,
         nullptr,
         34,
         {"execute"},
         nullptr,
         0},
        {"manager, staged",
         false,
         true,
         "VRQuarry",
         "Staged",
         nullptr,
         nullptr,
         1,
         {},
         "RebootCouldNotBeHonored",
         30000},
        {"manager turns during the grace",
         true,
         true,
         "Oxa Relay Pack",
         "Staged",
         nullptr,
         "InstalledPendingReboot",
         34,
         {"setResetServerTask", "execute"},
         nullptr,
         30000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Written for every row, otherwise the unreadable uptime of one row would still be in the
        // file for the rows after it.
        uptime(3600);
        if (c.uptime)
            ASSERT_TRUE(writeAll(kUptime, c.uptime));
        seedProduct(std::string(R"({"LastBootUptime":"None","OperationRequestor":")") +
                    c.requestor + "\"}");
        seedSettings(std::string(R"({"RequestStatus":")") + c.requestStatus +
                     R"(","MessageID":"Idle"})");
        // Brings the seeded namespaces into the state interface, where the executor looks; the
        // seeding itself reached only the emulator.
        ASSERT_EQ(state().syncFromZEV(true, false, false, false), 0);
        m_executor.reset();
        m_clock.m_sleeps.clear();
        m_clock.m_steps.clear();
        if (c.turnsTo)
            m_clock.m_steps[1] = [&] {
                seedSettings(std::string(R"({"RequestStatus":")") + c.turnsTo +
                             R"(","MessageID":"Idle"})");
            };
        control("{}");
        // The log grows over the whole test. Remembering its length lets the text checks see this
        // row's lines alone.
        const int before = m_log.text().size();
        const size_t from = mark();
        EXPECT_EQ(executor(c.allowed).resetServer(c.queue), c.result);
        EXPECT_EQ(names(calls()), c.calls);
        EXPECT_EQ(m_clock.count(30000), c.slept ? 1u : 0u) << "the manager's grace";
        if (c.messageId)
            EXPECT_EQ(bmcText(kSettingsPath, "MessageID"), c.messageId);
        const std::string recorded = bmcText(kProduct, "LastBootUptime");
        // With an unreadable uptime the recorded boot time is emptied, not left at "None" as
        // seeded. In the other rows it becomes the present boot, which is what a later start
        // compares with to find out whether the restart took place.
        EXPECT_EQ(QString::fromStdString(recorded), c.uptime ? QString() : bootText(3600));
        const QString text = m_log.text().mid(before);
        // These extra checks are tied to the row by its name. Whoever renames the row must change
        // the name here too, or the checks are silently passed over.
        if (std::string(c.what) == "not asked, not allowed") {
            // The second, fresh reading is the same on a frozen clock: the
            // state interface has nothing new to send.
            EXPECT_GE(count(from, "PATCH", kProduct), 1u);
            EXPECT_EQ(state().getString(kVrKiv, QStringLiteral("LastBootUptime")), bootText(3600));
            EXPECT_TRUE(
                text.contains(QStringLiteral("Reset server request is not processed by KIV")));
            EXPECT_TRUE(text.contains(requiredAdvice.left(90)));
        }
        if (c.uptime)
            EXPECT_TRUE(text.contains(QStringLiteral(
                "Reset server request is not processed by KIV as server uptime is empty or "
                "cannot be read")));
        if (std::string(c.what) == "manager, staged") {
            EXPECT_TRUE(text.contains(QStringLiteral(
                "Operation requestor is VRQuarry and state is Staged, could not honor the reset "
                "server request")));
            // Refusing the restart must leave the manager's status as it was; only the MessageID
            // tells that the request was not honoured.
            EXPECT_EQ(bmcText(kSettingsPath, "RequestStatus"), "Staged");
            EXPECT_GE(count(from, "GET", kSettingsPath), 1u) << "refreshed from the BMC";
        }
    }
}

// A valid "since" takes the place of the recorded boot time. Both rows with one have a record an
// hour older than the boot, which alone would mean a restart, yet the answer follows "since": 4000
// seconds before now is 10:53:20, before the boot at 11:00, so true; 60 seconds before now is
// after it, so false.
TEST_F(QueueItemsTest, RebootPerformedSince)
{
    const struct {
        const char *what;
        QString recorded;
        QDateTime since;
        bool answer;
    } cases[] = {
        {"5 s after", bootText(3605), QDateTime(), false},
        {"6 s after", bootText(3606), QDateTime(), true},
        {"NONE", QStringLiteral("NONE"), QDateTime(), false},
        {"empty", QString(), QDateTime(), false},
        {"given time before the boot", bootText(7200), kNow.addSecs(-4000), true},
        {"given time after the boot", bootText(7200), kNow.addSecs(-60), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(state().setString(kVrKiv, QStringLiteral("LastBootUptime"), c.recorded), 0);
        const int before = m_log.text().size();
        EXPECT_EQ(executor().isRebootPerformedSince(c.since), c.answer);
        const QString text = m_log.text().mid(before);
        // The answer false has one and the same message, whether nothing was recorded or the
        // recorded boot is still the present one.
        EXPECT_TRUE(text.contains(
            c.answer ? QStringLiteral("Requested reboot is already performed")
                     : QStringLiteral("Last reboot time is not set, reboot is not yet performed")));
        // The logger drops trailing blanks.
        EXPECT_TRUE(text.contains(
            QStringLiteral("Recorded last boot time : %1").arg(c.recorded).trimmed()));
        EXPECT_TRUE(
            text.contains(QStringLiteral("Actual last boot time   : %1").arg(bootText(3600))));
        EXPECT_TRUE(
            text.contains(QStringLiteral("last component modified time   : %1")
                              .arg(c.since.isValid() ? c.since.toString(Qt::ISODate) : QString())
                              .trimmed()));
    }

    // The boot time this host read and noted: the uptime file rewritten
    // alone is a step of the wall clock, with another boot id a restart.
    ASSERT_EQ(state().setString(kVrKiv, QStringLiteral("LastBootUptime"), bootText(3600)), 0);
    EXPECT_FALSE(executor().isRebootPerformedSince(QDateTime()));
    uptime(30);
    EXPECT_FALSE(executor().isRebootPerformedSince(QDateTime())) << "a step of the clock";
    // Only the id changes here, so the restart is recognised without any new boot time.
    ASSERT_TRUE(writeAll(kBootIdFile, kLaterBootId));
    EXPECT_TRUE(executor().isRebootPerformedSince(QDateTime()));
    // A restart that moved the boot time back is still a restart.
    uptime(7200);
    // The boot time is now 10:00:00, an hour before the recorded 11:00:00. Comparing times alone
    // would say that no restart happened; the boot id decides.
    EXPECT_TRUE(executor().isRebootPerformedSince(QDateTime()));
    ASSERT_TRUE(writeAll(kBootIdFile, kBootId));
}

// Two modes are tested. In mode 87 only the reboot counts: once one is detected, activation is
// refused. In mode 84 the queue is walked in order, and activation is allowed when a pending item
// updatable by Uefi alone comes before any other pending or failed item. Completed and unreadable
// items are passed over.
TEST_F(QueueItemsTest, ActivationAllowed)
{
    const std::string pendingUefi = R"({"State":"Pending","UpdatableBy":["Uefi"]})";
    const std::string pendingBoth = R"({"State":"Pending","UpdatableBy":["Uefi","Bmc"]})";
    const std::string pending = R"({"State":"Pending","UpdatableBy":["Bmc"]})";
    const std::string exception = R"({"State":"Exception","UpdatableBy":["Bmc"]})";
    const std::string complete = R"({"State":"Complete","UpdatableBy":["Bmc"]})";
    // A marker for the loop below, not an item: it asks for an entry whose reads fail.
    const std::string unreadable = "unreadable";
    const struct {
        const char *what;
        bool queued; // the queued-update flag, which with a finished queue gives 87
        // Note the difference from isRebootPerformedSince: there "None" means that no reboot took
        // place, here it counts as a detected one.
        QString recorded;
        std::vector<std::string> items;
        bool answer;
        // Null when activation is allowed; then only the line naming the mode is checked.
        const char *line;
    } cases[] = {
        {"87, reboot detected",
         true,
         bootText(3606),
         {complete},
         false,
         "Reboot detected. Use -verify command to move the state to activated"},
        {"87, None counts as detected",
         true,
         QStringLiteral("None"),
         {complete},
         false,
         "Reboot detected. Use -verify command to move the state to activated"},
        {"87, no reboot yet", true, bootText(3605), {complete}, true, nullptr},
        {"uefi first", false, QString(), {pendingUefi, pending}, true, nullptr},
        {"uefi behind pending",
         false,
         QString(),
         {pending, pendingUefi},
         false,
         "Current deploy status is Staged. Activation cannot be performed."},
        {"uefi behind exception",
         false,
         QString(),
         {exception, pendingUefi},
         false,
         "Current deploy status is Staged. Activation cannot be performed."},
        {"uefi behind complete", false, QString(), {complete, pendingUefi}, true, nullptr},
        {"unreadable passed over",
         false,
         QString(),
         {complete, unreadable, pendingUefi},
         true,
         nullptr},
        {"not uefi only",
         false,
         QString(),
         {pendingBoth},
         false,
         "Current deploy status is Staged. Activation cannot be performed."},
        {"no items",
         false,
         QString(),
         {},
         false,
         "Current deploy status is Staged. Activation cannot be performed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        seedSettings(std::string(R"({"RequestStatus":"Staged","MessageID":"Other",)") +
                     R"("EnableOxaQueuedUpdates":)" + (c.queued ? "true" : "false") + "}");
        ASSERT_EQ(state().syncFromZEV(true, false, false, false), 0);
        // Set after the sync, so that the row's value is the last one written.
        ASSERT_EQ(state().setString(kVrKiv, QStringLiteral("LastBootUptime"), c.recorded), 0);
        // A row with fewer items must not find those of the row before. The longest row has three,
        // so four paths are enough; some of them may hold nothing.
        for (int i = 1; i <= 4; ++i) {
            Json::Value r;
            r["path"] = std::string(kQueuePath) + "/" + std::to_string(i);
            r["cmd"] = "resource-delete";
            m_bmc.call(r);
        }
        for (size_t i = 0; i < c.items.size(); ++i) {
            const std::string path = std::string(kQueuePath) + "/" + std::to_string(i + 1);
            if (c.items[i] == unreadable) {
                // The item has to exist for the walk to come across it at all; only then are its
                // reads made to fail.
                put(path, pending);
                fail("GET", path, 500, "{}", 20);
            } else {
                put(path, c.items[i]);
            }
        }
        m_executor.reset();
        const int before = m_log.text().size();
        EXPECT_EQ(executor().isActivationAllowed(), c.answer);
        // The unreadable row's fault may have failures left over, which would hit the item on the
        // same path in a later row.
        m_bmc.command("clear-faults");
        const QString text = m_log.text().mid(before);
        // The mode follows from the queued-update flag of the seeded settings: 87 with it, 84
        // without, the queue being finished in the rows that set it.
        EXPECT_TRUE(text.contains(
            QStringLiteral("Mode of update is detected as %1.").arg(c.queued ? 87 : 84)))
            << text.toStdString();
        if (c.line)
            EXPECT_TRUE(text.contains(QLatin1String(c.line)));
    }
}

// A refused component's audit record through the real audit log reaches
// the sandbox's syslog listener. (Its health-log half is not asserted: the
// health-log library does not initialise in this fixture's process.)
TEST_F(QueueItemsTest, AuditRecordsReachSyslog)
{
    // Takes the place of the recording sink from SetUp, so m_audit does not serve here and the
    // test has to look into the syslog file itself.
    CLogger::setAuditSinkFactory([]() -> std::unique_ptr<CAuditSink> {
        return std::make_unique<CAuditLog>(CHealthLogClient::processClient());
    });
    // Its destructor puts the factory back on each way out, also when an ASSERT below returns
    // early. Otherwise later tests would go on writing to the real audit log.
    struct FactoryReset {
        ~FactoryReset() { CLogger::setAuditSinkFactory(nullptr); }
    } factoryReset;
    const QString syslog = qEnvironmentVariable("KIV_SIM_RECORD") + QStringLiteral("/syslog.log");
    // The number of lines already there. The search below skips that many, so a record of an
    // earlier run cannot pass for the one expected here.
    const int before = readAll(syslog).count(QLatin1Char('\n'));

    const QString staging = QStringLiteral("/var/tmp/auditstage");
    // Files left from an earlier run could change how the deployment goes.
    QDir(staging).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(staging));
    ::chmod("/var/tmp", 0755);
    ::chmod(staging.toLocal8Bit().constData(), 0755);
    Json::Value file;
    file["name"] = "fw.zip";
    file["text"] = "not a package";
    // The file must be in the repository, so that the download works and the refusal comes from
    // the package itself and not from a missing file.
    m_bmc.command("repo-put", file);
    HSharedPtr component(new CHIntent());
    component->setStringList(QStringLiteral("updatableby"), {QStringLiteral("RUX/KIV")});
    component->setString(QStringLiteral("filename"), QStringLiteral("fw.zip"));
    component->setString(QStringLiteral("executionparameters"), QString());
    component->setString(QStringLiteral("name"), QStringLiteral("Driver"));
    HSharedPtr item(new CHIntent());
    // Item and component are built in memory and no queue entry is seeded: deployComponent is
    // called directly, without takeItem around it.
    item->setHIntent(QStringLiteral("component"), component);
    executor().setStagingDirectory(staging);
    bool self = false;
    EXPECT_EQ(executor().deployComponent(item, self, 60000), 96);
    // Hands the record to the sink now, so that the waiting below is only for the listener.
    CGlobal::mp_logger->flushAudit();

    const QString text = QStringLiteral("fw.zip does not apply to linux");
    // The listener files what it receives a little later.
    bool inSyslog = false;
    // Up to 300 looks with 10 ms between them, about three seconds at most; it ends with the first
    // match. The whole file is read each time, as the listener may have added only part of the
    // lines by then.
    for (int i = 0; i < 300 && !inSyslog; ++i) {
        const QStringList lines =
            readAll(syslog).split(QLatin1Char('\n'), Qt::SkipEmptyParts).mid(before);
        for (const QString &line : lines)
            inSyslog =
                inSyslog || (line.contains(text) &&
                             QRegularExpression(QStringLiteral("^<142>.*auditLog\\[\\d+\\]: "))
                                 .match(line)
                                 .hasMatch());
        if (!inSyslog)
            usleep(10000);
    }
    // On failure the full syslog is printed, which shows whether the record is absent or only has
    // another form than the pattern asks for.
    EXPECT_TRUE(inSyslog) << readAll(syslog).toStdString();
}

} // namespace
