// The gate and the walk of the update task queue inside sim/sandbox
// --uptime, against the emulator: the result, the item PATCHes and
// namespace writes it received, MessageID and LastBootUptime, the
// stand-ins' record and the sleeps of the time seam.
#include "recordingauditsink.h"
#include "stateinterfacefixture.h"

#include "engines/install/install.h"
#include "engines/queue/oxaqueuedupdateexecutor.h"
#include "rest/oxaupdatetask.h"
#include "standins.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace nstest;
using namespace statetest;
using Executor = COXAQueuedUpdateExecutor;

const QString kControl = QStringLiteral("/run/kiv-sim/standins.json");
// The uptime the host seems to have. Rewriting it moves the boot time relative to the frozen
// clock, which is how these tests play a restart.
const QString kUptime = QStringLiteral("/run/kiv-sim/uptime");
const QString kStaging = QStringLiteral("/var/tmp/stage");
const std::string kRepo = "/redfish/v1/UpdateService/ComponentRepository";
const std::string kDateTime = "/redfish/v1/Managers/1/DateTime";
// The agent's clock, frozen; the BMC's clock two hours behind it.
const QDateTime kNow(QDate(2026, 3, 1), QTime(12, 0, 0), Qt::UTC);
const char kBmcTime[] = "2026-03-01T10:00:00Z";

// The address of queue entry n. The same text is used to put the item, to count the requests made
// for it and to read its state back.
std::string item(int n)
{
    return std::string(kQueuePath) + "/" + std::to_string(n);
}

// A file that cannot be opened gives an empty string, so calls() reports an absent call log as no
// calls made.
QString readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Truncates and refills the existing file instead of replacing it, which uptime() depends on. The
// result is true only if the file opened and the write took every byte.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

qint64 ms(const timespec &t)
{
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A frozen clock that runs a step of the test after a chosen sleep.
class ScriptedClock : public FixedTimeSource
{
public:
    ScriptedClock() : FixedTimeSource(kNow) {}
    // The base class takes the sleep first, then the number of recorded sleeps picks the step, so
    // m_steps[1] runs after the first one. Steps are not removed once run: clearing m_sleeps
    // starts the count again and would run the same step a second time unless it is replaced.
    void sleep(const struct timespec &interval) override
    {
        FixedTimeSource::sleep(interval);
        auto it = m_steps.find(int(m_sleeps.size()));
        if (it != m_steps.end())
            it->second();
    }
    // Counts sleeps of exactly this many milliseconds. Distinct waits are told apart by length
    // alone, such as the item poll and the 900000 ms after a reboot request.
    size_t count(qint64 length) const
    {
        size_t n = 0;
        for (const timespec &t : m_sleeps)
            n += ms(t) == length;
        return n;
    }
    std::map<int, std::function<void()>> m_steps;
};

// The constructor arguments that vary between cases. The defaults stand for a quiet run that may
// not reboot, is not offline and carries no return code of a finished self-update.
struct Options {
    bool rebootAllowed = false;
    bool offline = false;
    QString returnCode;
    bool quiet = true;
};

// As DEPLOYREBOOT builds the executor.
Options rebootAllowed()
{
    Options o;
    o.rebootAllowed = true;
    return o;
}

class QueueWalkTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        // The tests write to fixed system paths such as /var/tmp, /etc and /usr/local, so they
        // stop here outside the sandbox. A fatal failure in SetUp() keeps the test body from
        // running.
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD")) << "runs inside sim/sandbox";
        ASSERT_TRUE(QFileInfo(kUptime).isFile()) << "runs with --uptime " << kUptime.toStdString();
        ::unsetenv("KIV_STANDINS");
        ::unsetenv("MINISOBRAMBLE");
        CGlobal::m_isMiniIsoMode = false;
        CGlobal::m_isUbuntu = false;
        registerAgent();
        // From here on the agent takes both time and sleeps from m_clock, so waits of minutes pass
        // at once and every boot time can be computed exactly.
        CGlobal::setTimeSource(&m_clock);
        m_audit = RecordingAuditSink::install();
        QFile::remove(KivStandins::callLogPath());
        QFile::remove(kControl);
        // The BMC says 10:00 while the agent's clock says 12:00. The two-hour gap makes any
        // comparison that mixes the two clocks visible.
        facts(std::string(R"({"clock":"frozen","datetime":")") + kBmcTime + "\"}");
        // One hour of uptime at 12:00 puts the host's boot at 11:00 UTC. Tests that do not call
        // uptime() themselves rely on this.
        uptime(3600);
        ::chmod("/var/tmp", 0755);
        // Starting without the directory makes the first walk create it. From the second walk on
        // it exists and the clear-staging executor runs instead, which tests comparing calls have
        // to allow for.
        QDir(kStaging).removeRecursively();
        seed(R"({"StagingDirectory":"/var/tmp/stage","OperationRequestor":"VRQuarry",)"
             R"("LastBootUptime":"None","ServiceVersion":"6.7.0","IsSelfUpdate":false})",
             R"({"RequestStatus":"Staged"})");
    }
    void TearDown() override
    {
        // Prints the agent's whole log for a failed test, on request only, as it is long.
        if (HasFailure() && qEnvironmentVariableIsSet("QUEUE_TEST_LOG"))
            fprintf(stderr, "%s\n", m_log.text().toLocal8Bit().constData());
        // The executor holds pointers to the state interface and the adapter, so it has to go
        // before the base class takes those down.
        m_executor.reset();
        RecordingAuditSink::uninstall();
        // The clock is a member of this fixture and dies with it, so the global pointer is moved
        // back to the base fixture's time source first.
        CGlobal::setTimeSource(&m_time);
        ::unsetenv("MINISOBRAMBLE");
        CGlobal::m_isMiniIsoMode = false;
        CGlobal::m_isUbuntu = false;
        StateInterfaceTest::TearDown();
    }

    // Writes the two numbers of /proc/uptime. The fraction of .40 is there on purpose: the boot
    // time the agent records must still equal bootText(), which works with whole seconds.
    void uptime(qint64 seconds)
    {
        // In place: the sandbox's bind follows the inode.
        ASSERT_TRUE(writeAll(kUptime, QByteArray::number(seconds) + ".40 100.00\n"));
        // The boot id stays, so these restarts are told by the times: as
        // for records this host never noted with a boot id.
        QFile::remove(QDir(CGlobal::m_lockDir.absolutePath() + QStringLiteral("/.."))
                          .absoluteFilePath(QStringLiteral("boottimes.notes")));
    }
    // The boot time in the form of LastBootUptime, in local time. With 7200 seconds and a UTC time
    // zone, 12:00 less two hours gives 20260301100000.
    QString bootText(qint64 uptimeSeconds) const
    {
        return kNow.addSecs(-uptimeSeconds)
            .toLocalTime()
            .toString(QStringLiteral("yyyyMMddhhmmss"));
    }
    void control(const QByteArray &json) { ASSERT_TRUE(writeAll(kControl, json)); }

    // The product and settings namespaces, valid with these changes, in
    // the BMC and in the local documents as the agent's start-up has them.
    void seed(const std::string &product, const std::string &settings)
    {
        Json::Value p, s;
        ASSERT_TRUE(Json::Reader().parse(std::string(resttest::kValidProductNamespace), p));
        ASSERT_TRUE(Json::Reader().parse(std::string(resttest::kValidSettingsNamespace), s));
        // A manager's staged request unless the case says otherwise.
        p["OperationRequestor"] = "VRQuarry";
        s["RequestStatus"] = "Staged";
        // The case's members are laid over the valid documents last, so they win over the two
        // defaults set above. Only top-level members are merged: a case that gives RebootOptions
        // replaces the whole object and must name every part it needs.
        const Json::Value pc = parse(product), sc = parse(settings);
        for (const std::string &k : pc.getMemberNames())
            p[k] = pc[k];
        for (const std::string &k : sc.getMemberNames())
            s[k] = sc[k];
        put(kProduct, compact(p));
        put(kSettingsPath, compact(s));
        // The restart and the sync bring the new values into the agent's local documents. Without
        // them the next walk would decide on the values of the case before.
        restart();
        ASSERT_EQ(state().syncFromZEV(true, false, false, false), 0);
    }
    void component(const std::string &name, const std::string &json)
    {
        put(kRepo + "/" + name, json);
    }
    // Only the file's presence and name matter here: its content is no real package, and what an
    // installation yields is set through control().
    void repoFile(const std::string &name)
    {
        Json::Value r;
        r["name"] = name;
        r["text"] = "package";
        m_bmc.command("repo-put", r);
    }
    // Lets the emulator play the BMC's own updater: the item changes to the given state after the
    // given number of reads, which is what ends a wait of the walk.
    void advance(const std::string &json) { m_bmc.command("task-advance", parse(json)); }

    // Builds the executor on the first call and returns the same one afterwards. Options passed
    // while one exists are ignored, so reset m_executor before asking for others.
    Executor &executor(const Options &o = Options())
    {
        if (!m_executor) {
            m_executor = std::make_unique<Executor>(
                o.quiet, true, &state(), &adapter(),
                CCommandExecutorSharedPtr(
                    new CStandinExecutor(CStandinExecutor::ClearStaging, &state())),
                CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Reboot, &state())),
                QSharedPointer<CSecurityUtility>(new CStandinSecurityUtility()), o.rebootAllowed,
                o.offline, o.returnCode);
        }
        return *m_executor;
    }
    // Each walk gets a new executor, as each run of the agent does, so a failure or reboot
    // remembered by one walk cannot influence the next.
    int walk(const Options &o = Options())
    {
        m_executor.reset();
        return executor(o).execute();
    }

    // Request paths are compared without regard to case and without trailing slashes, so different
    // spellings of one address are counted together. The bodies come back parsed, in the order
    // sent.
    std::vector<Json::Value> patches(size_t from, const std::string &path)
    {
        std::vector<Json::Value> out;
        for (const Request &r : requestsSince(from, "PATCH")) {
            std::string p = r.path;
            while (p.size() > 1 && p.back() == '/')
                p.pop_back();
            if (strcasecmp(p.c_str(), path.c_str()) == 0)
                out.push_back(parse(r.body));
        }
        return out;
    }
    // The same writes as compact text, for tests that fix the exact content and order of what is
    // sent.
    std::vector<std::string> bodies(size_t from, const std::string &path)
    {
        std::vector<std::string> out;
        for (const Json::Value &b : patches(from, path))
            out.push_back(compact(b));
        return out;
    }
    // Every write of the two namespaces since the mark, PATCH or PUT.
    size_t namespaceWrites(size_t from)
    {
        return count(from, "PATCH", kProduct) + count(from, "PATCH", kSettingsPath) +
               count(from, "PUT", kProduct) + count(from, "PUT", kSettingsPath);
    }
    size_t reads(size_t from, const std::string &path) { return count(from, "GET", path); }

    std::vector<std::string> calls()
    {
        std::vector<std::string> out;
        for (const QString &line : readAll(KivStandins::callLogPath()).split('\n')) {
            if (line.isEmpty())
                continue;
            const QJsonObject c = QJsonDocument::fromJson(line.toUtf8()).object();
            QString name = c.value(QLatin1String("call")).toString();
            const QString executor = c.value(QLatin1String("executor")).toString();
            if (!executor.isEmpty())
                name += QLatin1Char(':') + executor;
            out.push_back(name.toStdString());
        }
        QFile::remove(KivStandins::callLogPath());
        return out;
    }
    static bool has(const std::vector<std::string> &list, const std::string &what)
    {
        return std::find(list.begin(), list.end(), what) != list.end();
    }
    // Asks the BMC for the value it holds now, not the agent's local copy, so a write that was
    // never sent is noticed.
    std::string bmcText(const std::string &path, const char *key)
    {
        return resource(path)[key].asString();
    }
    std::string messageId() { return bmcText(kSettingsPath, "MessageID"); }
    // Flushes the logger first, so that entries still waiting there reach the sink before the
    // search. The search covers everything since SetUp(), not just the last walk; clearLog() has
    // no effect on it.
    bool recordedAudit(const QString &text)
    {
        CGlobal::mp_logger->flushAudit();
        for (const auto &l : m_audit->logs)
            if (l.text.contains(text))
                return true;
        return false;
    }

    // The log since the last clearLog.
    void clearLog() { m_logAt = m_log.text().size(); }
    // Long lines wrap in the log: their start is enough.
    bool logged(const QString &line) const
    {
        // Only the first 70 characters are compared. Two messages that differ later than that
        // cannot be told apart here.
        return m_log.text().mid(m_logAt).contains(line.left(70));
    }

    // Length of the log at the last clearLog(). The log itself is kept whole, so TearDown() can
    // still print all of it.
    int m_logAt = 0;
    ScriptedClock m_clock;
    std::shared_ptr<RecordingAuditSink::State> m_audit;
    std::unique_ptr<Executor> m_executor;
};

// Two outcomes that must not be confused: an empty queue is a success, a queue that cannot be read
// is a failure with result 1. In both cases the walk writes nothing to the product or settings
// namespace.
TEST_F(QueueWalkTest, EmptyQueueTouchesNothing)
{
    const size_t from = mark();
    EXPECT_EQ(walk(), 0);
    EXPECT_EQ(namespaceWrites(from), 0u);
    EXPECT_TRUE(QFileInfo(kStaging).isDir()) << "the staging directory is prepared first";
    EXPECT_FALSE(logged(QStringLiteral("Number of entries in the task queue")));

    // A queue that cannot be read is no empty queue.
    fail("GET", kQueuePath, 500, "{}", 50);
    // The fifty failures injected above are meant to outlast the adapter's own retries, so that
    // the walk really sees the read fail.
    const size_t failed = mark();
    EXPECT_EQ(walk(), 1);
    EXPECT_EQ(namespaceWrites(failed), 0u);
    EXPECT_TRUE(logged(QStringLiteral("Reading the task queue failed")));
}

// The gate weighs operation mode, environment, requestor and request state. Offline mode needs an
// offline run or the minimal ISO, and only the exact spelling Offline counts. A manager needs a
// state in which work is due, while an administrator may start in any state. Requestor and state
// are compared without case, as the rows with "staged" and "os administrator" show.
TEST_F(QueueWalkTest, Gate)
{
    const struct {
        const char *what;
        const char *requestor, *status, *mode;
        bool miniIso, offline;
        bool allowed;
        const char *line;
    } cases[] = {
        {"offline mode, online environment", "OS Administrator", "Idle", "Offline", false, false,
         false,
         "Deploy Command, Mode is recognised as Offline, but the Environment is Online. Command "
         "will not proceed"},
        {"offline mode in the minimal ISO", "OS Administrator", "Idle", "Offline", true, false,
         true, "MINISOBRAMBLE flag is enabled"},
        {"offline mode, offline environment", "OS Administrator", "Idle", "Offline", false, true,
         true, ""},
        {"mode compared with case", "OS Administrator", "Idle", "offline", false, false, true, ""},
        {"manager, idle", "VRQuarry", "Idle", "Online", false, false, false,
         "Operation Requestor is VRQuarry and Request state is Idle, not starting deployment "
         "until staged or installing or scheduled state is reached"},
        {"manager, staged", "VRQuarry", "staged", "Online", false, false, true, ""},
        {"manager, pending reboot", "VRQuarry", "InstalledPendingReboot", "Online", false, false,
         true, ""},
        {"manager, scheduled", "VRQuarry", "Scheduled", "Online", false, false, true, ""},
        {"administrator in any state", "os administrator", "Failed", "Online", false, false, true,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        seed(std::string(R"({"OperationRequestor":")") + c.requestor + "\"}",
             std::string(R"({"RequestStatus":")") + c.status + R"(","OperationMode":")" + c.mode +
                 "\"}");
        if (c.miniIso)
            ::setenv("MINISOBRAMBLE", "1", 1);
        else
            ::unsetenv("MINISOBRAMBLE");
        // Set to false before every row, so the check below shows that the environment variable
        // alone turned it on and that it does not stay on from the row before.
        CGlobal::m_isMiniIsoMode = false;
        clearLog();
        m_executor.reset();
        Options o;
        o.offline = c.offline;
        EXPECT_EQ(executor(o).isCommandAllowed(), c.allowed);
        EXPECT_EQ(CGlobal::m_isMiniIsoMode, c.miniIso);
        if (*c.line)
            EXPECT_TRUE(logged(QString::fromUtf8(c.line))) << m_log.text().toStdString();
        // A refused gate is 15 and nothing else.
        if (!c.allowed) {
            // The whole walk behind a refused gate: result 15, before the queue is even read, and
            // nothing written to the two namespaces that could change the next decision.
            const size_t from = mark();
            EXPECT_EQ(walk(o), 15);
            EXPECT_EQ(namespaceWrites(from), 0u);
            EXPECT_EQ(reads(from, kQueuePath), 0u);
        }
    }
    // The last row was allowed and ran no walk, so this line comes from building the executor or
    // from the gate itself.
    EXPECT_TRUE(logged(QStringLiteral("Executing the command (cat /etc/issue)")));
}

// A running update engine blocks the whole walk with result 50. The item stays Pending for a later
// walk, and only a message is added to the settings.
TEST_F(QueueWalkTest, RunningEngineRefusesWithItsMessage)
{
    put(item(1), R"({"State":"Pending","Command":"ResetServer"})");
    // A process of the engine's service name, as a deployment leaves it.
    const QString dir = QStringLiteral("/tmp/engine");
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString binary = dir + QStringLiteral("/rux_service_x64");
    // QFile::copy() does not overwrite, so a binary left by an earlier run has to go first.
    QFile::remove(binary);
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), binary));
    QProcess engine;
    engine.start(binary, {QStringLiteral("60")});
    // The process must exist before the walk looks for it, otherwise the walk would find no engine
    // and go on to the item.
    ASSERT_TRUE(engine.waitForStarted());

    const size_t from = mark();
    EXPECT_EQ(walk(), 50);
    EXPECT_TRUE(
        logged(QStringLiteral("An instance of RUX is already running. Deployment not allowed")));
    const auto settings = patches(from, kSettingsPath);
    // One write with one member: the refusal must leave MessageID and the request state as they
    // were.
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].getMemberNames(), std::vector<std::string>{"AdditionalMessageIDs"});
    EXPECT_NE(compact(settings[0]).find("RuxRunningInstanceFound"), std::string::npos)
        << compact(settings[0]);
    EXPECT_EQ(count(from, "PATCH", kProduct), 0u);
    EXPECT_EQ(reads(from, item(1)), 0u);
    EXPECT_EQ(bmcText(item(1), "State"), "Pending");
    // Ends the process and waits for it, so that no engine is found by whatever runs next in this
    // sandbox.
    engine.kill();
    engine.waitForFinished();
}

TEST_F(QueueWalkTest, StagingDirectoryBeforeAnyItem)
{
    // An item that is already complete lets a walk past the staging step end with 0 at once.
    // Whether it was read tells if the walk got that far.
    put(item(1), R"({"State":"Complete","Result":{"MessageId":"Success"},)"
                 R"("Modified":"2026-03-01T09:00:00Z"})");

    // Missing: created with its parents; the clear-staging executor is not run.
    seed(R"({"StagingDirectory":"/var/tmp/a/b/stage"})", "{}");
    EXPECT_EQ(walk(), 0);
    EXPECT_TRUE(QFileInfo(QStringLiteral("/var/tmp/a/b/stage")).isDir());
    EXPECT_FALSE(has(calls(), "execute:clear-staging"));

    // Existing: cleared by the sub-executor, whose failure is returned.
    control(R"({"clear_staging":{"result":7}})");
    size_t from = mark();
    EXPECT_EQ(walk(), 7);
    EXPECT_TRUE(has(calls(), "execute:clear-staging"));
    EXPECT_TRUE(recordedAudit(QStringLiteral("Clearing Staging directory failed")));
    EXPECT_EQ(reads(from, item(1)), 0u);
    EXPECT_EQ(namespaceWrites(from), 0u);

    // A link in the path is refused before anything is cleared or created.
    QFile::remove(kControl);
    ASSERT_TRUE(QDir().mkpath(QStringLiteral("/var/tmp/real")));
    ::symlink("/var/tmp/real", "/var/tmp/link");
    // Four paths that are refused alike: below a link, a link itself, a place under /etc and a
    // relative path. Each gives result 1 without running the clear-staging executor.
    for (const char *path : {"/var/tmp/link/stage", "/var/tmp/link", "/etc/kiv", "relative"}) {
        SCOPED_TRACE(path);
        seed(std::string(R"({"StagingDirectory":")") + path + "\"}", "{}");
        clearLog();
        from = mark();
        EXPECT_EQ(walk(), 1);
        EXPECT_TRUE(logged(QStringLiteral("Clearing Staging directory failed")));
        EXPECT_FALSE(has(calls(), "execute:clear-staging"));
        EXPECT_EQ(reads(from, item(1)), 0u);
    }
    // The refusal must come before creation as well: nothing may have appeared behind the link or
    // under /etc.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/var/tmp/real/stage")));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/etc/kiv")));
}

// A recorded restart request stays whatever the decision: replaced by
// "None", one already done would be asked for again by the next walk. Only
// a record that names no time is cleared, as the pending walks did.
TEST_F(QueueWalkTest, WalkKeepsARecordedRestartRequest)
{
    // The rows cross the four decisions with usable and unusable times. An unusable time is
    // cleared for the decisions 86 and 88 only; with 89 the same text 2026-03-01 stays.
    const struct {
        const char *what;
        const char *itemState, *messageId;
        int decision;
        const char *recorded;
        bool cleared;
    } cases[] = {
        {"pending", "Pending", "None", 86, "20260301090000", false},
        {"in progress", "InProgress", "None", 88, "20260301090000", false},
        {"reboot required", "Complete", "OxaQueuedUpdateRebootRequired", 87, "20260301090000",
         false},
        {"completed", "Complete", "OxaQueuedUpdateCompleted", 89, "20260301090000", false},
        {"pending, no time", "Pending", "None", 86, "2026-03-01", true},
        {"in progress, empty", "InProgress", "None", 88, "", true},
        {"completed, no time", "Complete", "OxaQueuedUpdateCompleted", 89, "2026-03-01", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        seed(std::string(R"({"LastBootUptime":")") + c.recorded + "\"}",
             std::string(R"({"EnableOxaQueuedUpdates":true,"MessageID":")") + c.messageId + "\"}");
        // Items the walk passes without touching the recorded time.
        put(item(1), std::string(R"({"State":")") + c.itemState +
                         R"(","UpdatableBy":["Bmc"],"Modified":"2026-03-01T09:00:00Z"})");
        // Makes sure the row really produces the decision it is about. It comes before the advance
        // below, so the decision is taken from the item's first state.
        ASSERT_EQ(state().decideQueuedUpdate(), c.decision);
        // Completes the item without further reads, so that the walk does not wait for a Bmc item
        // that would never end. The result of the walk is of no interest here, only the recorded
        // time.
        advance(R"({"path":")" + item(1) + R"(","after_reads":0,"state":"Complete"})");
        walk();
        EXPECT_EQ(bmcText(kProduct, "LastBootUptime"), c.cleared ? "None" : c.recorded);
    }
}

// A first item that is Expired or Exception ends the walk with 0 and leaves the second unread. The
// end still decides on a reboot: one is required for an administrator with the action Always,
// unless the host has restarted since the recorded time, and it is carried out only if the run
// allows reboots.
TEST_F(QueueWalkTest, FirstItemFinalStopsTheWalk)
{
    const struct {
        const char *what;
        const char *first, *requestor, *action;
        bool rebooted;
        const char *messageId;
        bool rebootAllowed, reboot;
    } cases[] = {
        {"expired", "Expired", "VRQuarry", "IfNeeded", false, "OxaQueuedUpdateCompleted", true,
         false},
        {"exception", "Exception", "OS Administrator", "IfNeeded", false,
         "OxaQueuedUpdateCompleted", true, false},
        {"administrator, always", "Exception", "OS Administrator", "Always", false,
         "OxaQueuedUpdateRebootRequired", true, true},
        // Without DEPLOYREBOOT's row the reset is advised, not done.
        {"administrator, always, no reboot allowed", "Exception", "OS Administrator", "Always",
         false, "OxaQueuedUpdateRebootRequired", false, false},
        {"administrator, always, rebooted since", "Expired", "OS Administrator", "Always", true,
         "OxaQueuedUpdateCompleted", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        seed(std::string(R"({"OperationRequestor":")") + c.requestor + R"(","LastBootUptime":")" +
                 bootText(7200).toStdString() + "\"}",
             std::string(R"({"RebootOptions":{"Action":")") + c.action +
                 R"(","DelaySeconds":60,"RebootMessage":"m"}})");
        // The recorded boot is two hours back, at 10:00. An uptime of 7200 gives that same boot,
        // so no restart has happened; 60 gives 11:59, so the restart is already done and must not
        // be asked for again.
        uptime(c.rebooted ? 60 : 7200);
        put(item(1), std::string(R"({"State":")") + c.first + R"("})");
        put(item(2), R"({"State":"Pending","Command":"ResetServer"})");
        m_clock.m_sleeps.clear();
        calls();
        const size_t from = mark();
        Options o;
        o.rebootAllowed = c.rebootAllowed;
        EXPECT_EQ(walk(o), 0);
        EXPECT_EQ(reads(from, item(2)), 0u) << "the walk stopped at the first item";
        EXPECT_TRUE(recordedAudit(
            QStringLiteral("Component state is %1 : further processing of the Oxa queue is skipped")
                .arg(QString::fromLatin1(c.first))));
        EXPECT_EQ(messageId(), c.messageId);
        EXPECT_EQ(has(calls(), "execute:reboot"), c.reboot);
        // After asking for a reboot the walk sleeps once for 900000 ms, which is 15 minutes.
        // Without a reboot that sleep must not appear.
        EXPECT_EQ(m_clock.count(900000), c.reboot ? 1u : 0u);
    }
}

// Items that ask the BMC's clock one after the other: the schedules of
// other updaters' items passed over and the completion offset. The walk
// reads the clock once and judges each by that reading.
TEST_F(QueueWalkTest, TheBmcClockIsReadOncePerWalk)
{
    // BMC 10:00: the first three expired before it, the fourth is due.
    put(item(1), R"({"State":"Pending","UpdatableBy":["Bmc"],"Expire":"2026-03-01T09:00:00Z"})");
    put(item(2), R"({"State":"Pending","UpdatableBy":["Bmc"],"Expire":"2026-03-01T09:59:59Z"})");
    put(item(3), R"({"State":"Complete","Result":{"MessageId":"Success"},)"
                 R"("Modified":"2026-03-01T09:00:00Z"})");
    put(item(4), R"({"State":"Pending","UpdatableBy":["Bmc"],"Expire":"2026-03-01T08:00:00Z"})");
    // One second after the BMC's 10:00:00, so not yet due. By the host's clock of 12:00 it would
    // be, so the result depends on using the right clock.
    put(item(5),
        R"({"State":"Pending","UpdatableBy":["Bmc"],"StartAfter":"2026-03-01T10:00:01Z"})");
    const size_t from = mark();
    EXPECT_EQ(walk(), 0);
    for (int n : {1, 2, 3, 4, 5})
        EXPECT_EQ(reads(from, item(n)), 1u) << n;
    EXPECT_TRUE(logged(QStringLiteral("Querying %1").arg(QString::fromStdString(item(5)))));
    EXPECT_EQ(messageId(), "OxaQueuedUpdateCompleted");
    EXPECT_LE(reads(from, kDateTime), 2u)
        << "the BMC's clock is read once by the walk, once by the end's refresh";
}

TEST_F(QueueWalkTest, OtherUpdatersItems)
{
    component("uefi", R"({"Name":"Bios","Filename":"bios.bin","UpdatableBy":["Uefi"]})");
    // What the walk does with items it does not carry out itself. Only an expired schedule is
    // passed over; a schedule still to come, a reset, a power-off or a UEFI update stops the walk
    // without an error, as nothing behind it may run before it. StartAfter 11:00 lies between the
    // BMC's 10:00 and the host's 12:00 and has to be judged by the BMC's clock.
    const struct {
        const char *what;
        const char *first;
        Options options;
        int result;
        bool secondRead;
        const char *messageId;
        std::vector<std::string> calls;
        std::vector<const char *> lines;
    } cases[] = {
        {"expired schedule passed over",
         R"({"State":"Pending","UpdatableBy":["Bmc"],"Expire":"2026-03-01T09:00:00Z"})",
         {},
         0,
         true,
         "OxaQueuedUpdateCompleted",
         {},
         {}},
        {"schedule not yet due",
         R"({"State":"Pending","UpdatableBy":["Bmc"],"StartAfter":"2026-03-01T11:00:00Z"})",
         {},
         0,
         false,
         "OxaQueuedUpdateCompleted",
         {},
         {}},
        {"reset of another party",
         R"({"State":"Pending","Command":"ResetServer"})",
         {},
         0,
         false,
         "OxaQueuedUpdateRebootRequired",
         {},
         {"There is a Reboot action to be performed but not owned by KIV",
          "KIV is not performing the reboot, user needs to wait till the system is rebooted"}},
        {"power-off of another party",
         R"({"State":"Pending","Command":"HostPoweroff"})",
         {},
         0,
         false,
         "OxaQueuedUpdateCompleted",
         {},
         {"There is a hostpoweroff action to be performed but not owned by KIV",
          "KIV is not performing the hostpoweroff, user needs to wait till the system is "
          "shutting down"}},
        {"UEFI item, reboot allowed",
         R"({"State":"Pending","Command":"ApplyUpdate","UpdatableBy":["Uefi"],)"
         R"("Filename":"bios.bin"})",
         rebootAllowed(),
         0,
         false,
         "OxaQueuedUpdateRebootRequired",
         {"execute:reboot"},
         {"Updating the component bios.bin requires reboot",
          "There is a Component exists in the Oxa Repository which will be deployed by UEFI after "
          "a reboot."}},
        {"UEFI item, reboot not allowed",
         R"({"State":"Pending","Command":"ApplyUpdate","UpdatableBy":["Uefi"],)"
         R"("Filename":"bios.bin"})",
         {},
         0,
         false,
         "OxaQueuedUpdateRebootRequired",
         {},
         {"Updating the component bios.bin requires reboot",
          "Set the kiv service mode to autodeployreboot"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Sets the recorded time back for every row, since a row with a reset writes the current
        // boot time into it.
        seed(R"({"LastBootUptime":"None"})", "{}");
        put(item(1), c.first);
        put(item(2), R"({"State":"Complete","Modified":"2026-03-01T09:00:00Z"})");
        clearLog();
        calls();
        const size_t from = mark();
        EXPECT_EQ(walk(c.options), c.result);
        EXPECT_EQ(reads(from, item(2)) > 0, c.secondRead);
        EXPECT_EQ(messageId(), c.messageId);
        std::vector<std::string> made = calls();
        // The staging directory exists from the case before.
        made.erase(std::remove(made.begin(), made.end(), "execute:clear-staging"), made.end());
        // Compares the complete list, so an unexpected reboot fails the row just as an absent one
        // does.
        EXPECT_EQ(made, c.calls);
        for (const char *line : c.lines)
            EXPECT_TRUE(logged(QString::fromUtf8(line))) << line;
        EXPECT_EQ(count(from, "PATCH", item(1)), 0u) << "another party's item is not written";
    }
    // The reset of another party recorded the boot time for the reboot check.
    seed(R"({"LastBootUptime":"None"})", "{}");
    put(item(1), R"({"State":"Pending","Command":"ResetServer"})");
    walk();
    // SetUp() gave the host an uptime of 3600 seconds, so the time recorded is 11:00 UTC. A later
    // walk can compare the boot time with it to see whether the restart took place.
    EXPECT_EQ(QString::fromStdString(bmcText(kProduct, "LastBootUptime")), bootText(3600));
}

TEST_F(QueueWalkTest, WaitsForBmcItems)
{
    // Completed by the BMC after three reads: the walk goes on.
    // A time-out far beyond an int of milliseconds is bounded, not wrapped.
    put(item(1), R"({"State":"InProgress","UpdatableBy":["Bmc"],"Filename":"bmc.bin",)"
                 R"("ExecutionTimeoutMinutes":40000})");
    advance(R"({"path":")" + item(1) +
            R"(","after_reads":3,"state":"Complete","result":{"MessageId":"Success"}})");
    put(item(2), R"({"State":"Complete","Modified":"2026-03-01T09:00:00Z"})");
    size_t from = mark();
    EXPECT_EQ(walk(), 0);
    EXPECT_GE(reads(from, item(1)), 3u);
    EXPECT_GT(reads(from, item(2)), 0u);
    EXPECT_TRUE(recordedAudit(QStringLiteral("Wait for the component bmc.bin to be updated")));
    // Three reads of one item need at least two pauses between them.
    EXPECT_GE(m_clock.count(Executor::ITEM_POLL_MS), 2u);
    EXPECT_TRUE(logged(QStringLiteral("Cumulative Reboot  : FALSE")));
    EXPECT_TRUE(logged(QStringLiteral("Cumulative Failure : FALSE")));
    EXPECT_TRUE(logged(QStringLiteral("Number of entries in the task queue is 2")));
    // 40000 minutes are 2,400,000,000 ms, more than the 2,147,483,647 an int can hold. The
    // time-out is bounded to 35791 whole minutes, which is 2,147,460,000 ms. The line checked
    // next, 3600000 ms or 60 minutes, is for an item that names no time-out.
    EXPECT_TRUE(logged(QStringLiteral("Component Execution Timeout is 2147460000 milliseconds.")));
    EXPECT_TRUE(logged(QStringLiteral("Component Execution Timeout is 3600000 milliseconds.")));

    // Ending in Exception stops the walk.
    put(item(1), R"({"State":"Pending","UpdatableBy":["Bmc"],"Filename":"bmc.bin"})");
    advance(R"({"path":")" + item(1) +
            R"(","after_reads":1,"state":"Exception","result":{"MessageId":"UpdateFailed"}})");
    from = mark();
    // A failure of another updater's item ends the walk, but the walk itself did its work and
    // returns 0. An item of the agent that fails gives 96 instead.
    EXPECT_EQ(walk(), 0);
    EXPECT_EQ(reads(from, item(2)), 0u);
    EXPECT_TRUE(recordedAudit(QStringLiteral(
        "Component state is Exception : further processing of the Oxa queue is skipped")));
    EXPECT_EQ(messageId(), "OxaQueuedUpdateCompleted");
}

// Whenever the walk cannot tell what an item is doing, it returns 1, does not look at the items
// behind it and leaves the message at in progress. Reporting completion would hide work that may
// still be open.
TEST_F(QueueWalkTest, ItemsThatCannotBeRead)
{
    put(item(1), R"({"State":"Complete","Modified":"2026-03-01T09:00:00Z"})");
    put(item(2), R"({"State":"Complete","Modified":"2026-03-01T09:00:00Z"})");

    // A failure other than a missing item: the state is unknown, the walk
    // stops at once without waiting, and what lies behind it is not known
    // to be done: a failed walk, still in progress.
    // Enough failures for the adapter's own retries.
    fail("GET", item(1), 500, "{}", 50);
    size_t from = mark();
    EXPECT_EQ(walk(), 1);
    EXPECT_TRUE(recordedAudit(QStringLiteral(
        "Component state Unknown is unknown : further processing of the Oxa queue is skipped")));
    EXPECT_EQ(reads(from, item(2)), 0u);
    // A server error is not waited out by the walk: none of its polling sleeps took place.
    EXPECT_EQ(m_clock.count(Executor::ITEM_POLL_MS), 0u);
    EXPECT_EQ(messageId(), "OxaQueuedUpdateInProgress");

    // Gone while the walk waits for it: the 404 message after the grace
    // period, and a stop. Fresh items, past the failures left above.
    for (int n : {1, 2}) {
        Json::Value r;
        r["path"] = item(n);
        m_bmc.command("resource-delete", r);
    }
    put(item(5), R"({"State":"Complete","Modified":"2026-03-01T09:00:00Z"})");
    put(item(6), R"({"State":"Complete","Modified":"2026-03-01T09:00:00Z"})");
    // The item stays listed in the queue while each read of it answers 404. The count is high
    // enough to cover every poll of the grace period.
    fail("GET", item(5), 404, R"({"error":{}})", 1000);
    from = mark();
    EXPECT_EQ(walk(), 1);
    EXPECT_TRUE(
        logged(QStringLiteral("Querying %1 Failed with 72").arg(QString::fromStdString(item(5)))));
    EXPECT_TRUE(logged(QStringLiteral("GET command for %1 failed with return code 404")
                           .arg(QString::fromStdString(item(5)))));
    EXPECT_EQ(reads(from, item(6)), 0u);
    // The server error above caused no sleep of this length, so all of these belong to the wait
    // for the vanished item.
    EXPECT_GE(m_clock.count(Executor::ITEM_POLL_MS), 9u);
    EXPECT_EQ(messageId(), "OxaQueuedUpdateInProgress");

    // An item read whole but in a state the agent does not know, or none,
    // before an agent's item: that item and the rest are not known to be
    // done, so the walk fails and the queue stays in progress.
    const auto remove = [this](std::initializer_list<int> items) {
        for (int n : items) {
            Json::Value r;
            r["path"] = item(n);
            m_bmc.command("resource-delete", r);
        }
    };
    remove({5, 6});
    // Three forms of a state that says nothing: absent, an unknown word and a number instead of a
    // text. None may be taken as finished, and the agent's own item behind must stay unread.
    for (const char *body : {R"({"Name":"no state"})", R"({"Name":"paused","State":"Paused"})",
                             R"({"Name":"typed","State":3})"}) {
        put(item(8), body);
        put(item(9),
            R"({"State":"Pending","Command":"ApplyUpdate","UpdatableBy":["RuntimeAgent"]})");
        from = mark();
        EXPECT_EQ(walk(), 1) << body;
        EXPECT_EQ(reads(from, item(9)), 0u) << body;
        EXPECT_EQ(messageId(), "OxaQueuedUpdateInProgress") << body;
        remove({8, 9});
    }
}

// Decides at the end of a walk whether a completed item's reboot is still due. Completion times
// are in BMC time and are shifted by the difference between the two clocks before they are
// compared with the host's boot time.
TEST_F(QueueWalkTest, CompletionBookkeeping)
{
    const char *rebootItem =
        R"({"State":"Complete","Result":{"MessageId":"Vrn.SystemResetRequired"},)";
    const struct {
        const char *what;
        const char *bmcTime;
        const char *first;  // item 1
        const char *second; // modified of item 2, reboot required
        qint64 uptime;      // seconds before the agent's now
        const char *messageId;
        bool reboot;
    } cases[] = {
        // BMC 10:00 at host 12:00: item 2 ended at host 11:30.
        {"reboot needed", kBmcTime,
         R"({"State":"Complete","Result":{"MessageId":"Success"},"Modified":"2026-03-01T09:00:00Z"})",
         "2026-03-01T09:30:00Z", 7200, "OxaQueuedUpdateRebootRequired", true},
        {"restarted after the last completion", kBmcTime,
         R"({"State":"Complete","Result":{"MessageId":"Success"},"Modified":"2026-03-01T09:00:00Z"})",
         "2026-03-01T09:30:00Z", 600, "OxaQueuedUpdateCompleted", false},
        // BMC 13:00 at host 12:00: 12:40 on the BMC is 11:40 here, before
        // the restart at 11:50; unshifted it would come after it.
        {"BMC clock ahead", "2026-03-01T13:00:00Z",
         R"({"State":"Complete","Result":{"MessageId":"Success"},"Modified":"2026-03-01T12:00:00Z"})",
         "2026-03-01T12:40:00Z", 600, "OxaQueuedUpdateCompleted", false},
        // A failure seen earlier clears the reboot.
        {"failure before", kBmcTime,
         R"({"State":"InProgress","UpdatableBy":["Bmc"],"Filename":"bmc.bin"})",
         "2026-03-01T09:30:00Z", 7200, "OxaQueuedUpdateCompleted", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        facts(std::string(R"({"clock":"frozen","datetime":")") + c.bmcTime + "\"}");
        seed(R"({"LastBootUptime":")" + bootText(7200).toStdString() + "\"}", "{}");
        // For the completion at host time 11:30, an uptime of 7200 means a boot at 10:00, before
        // it, so the reboot is still due. With 600 the host booted at 11:50, after it, and the
        // reboot has already happened.
        uptime(c.uptime);
        put(item(1), c.first);
        if (std::string(c.what) == "failure before")
            advance(
                R"({"path":")" + item(1) +
                R"(","after_reads":0,"state":"Expired","result":{"MessageId":"UpdateFailed"}})");
        put(item(2), std::string(rebootItem) + R"("Modified":")" + c.second + "\"}");
        // More completed items: the BMC's clock is still read once.
        for (int n : {3, 4})
            put(item(n), R"({"State":"Complete","Result":{"MessageId":"Success"},)"
                         R"("Modified":"2026-03-01T08:00:00Z"})");
        calls();
        m_clock.m_sleeps.clear();
        const size_t from = mark();
        // Run with reboots allowed, so that a row expecting no reboot proves the decision and not
        // just a lack of permission.
        EXPECT_EQ(walk(rebootAllowed()), 0);
        EXPECT_EQ(messageId(), c.messageId);
        EXPECT_EQ(has(calls(), "execute:reboot"), c.reboot);
        EXPECT_EQ(m_clock.count(900000), c.reboot ? 1u : 0u);
        if (std::string(c.what) != "failure before")
            EXPECT_LE(reads(from, kDateTime), 2u)
                << "the BMC's clock is read once by the walk, once by the end's refresh";
    }
}

// The agent's own items from start to end: the key import, the mark on the item, the installation,
// the outcome and what happens when one of these steps fails. Items 1 and 2 are put again before
// each part, because a finished item would not be carried out a second time.
TEST_F(QueueWalkTest, AgentItems)
{
    repoFile("drv.rpm");
    repoFile("app.rpm");
    component("c1", R"({"Name":"Driver","Filename":"drv.rpm","Version":"1.0.0",)"
                    R"("UpdatableBy":["RuntimeAgent"],"ExecutionParameters":"-s"})");
    component("c2", R"({"Name":"App","Filename":"app.rpm","Version":"1.0.0",)"
                    R"("UpdatableBy":["RUX/KIV"],"ExecutionParameters":"-s"})");
    // The item names its component by address, so the walk fetches the record first and takes the
    // file name and execution parameters from there.
    const std::string agent1 = R"({"State":"Pending","Command":"ApplyUpdate",)"
                               R"("UpdatableBy":["RuntimeAgent"],"Component":")" +
                               kRepo + R"(/c1"})";
    const std::string agent2 = R"({"State":"Pending","Command":"ApplyUpdate",)"
                               R"("UpdatableBy":["RuntimeAgent"],"Component":")" +
                               kRepo + R"(/c2"})";

    // Two installations: the one-time steps run once.
    seed(R"({"OperationRequestor":"OS Administrator"})", "{}");
    put(item(1), agent1);
    put(item(2), agent2);
    control(
        R"({"install":{"default":{"result":0,"log":"installed fine","message_id":"Success"}}})");
    size_t from = mark();
    Options loud;
    loud.quiet = false;
    EXPECT_EQ(walk(loud), 0);
    // Exactly two writes in this order. The item is marked InProgress before the installation, so
    // an interrupted run can be recognised later; the outcome then replaces both the state and the
    // mark in ResultLog.
    EXPECT_EQ(bodies(from, item(1)),
              (std::vector<std::string>{R"({"ResultLog":"!KIV!","State":"InProgress"})",
                                        R"({"Result":{"MessageId":"Success"},)"
                                        R"("ResultLog":"installed fine","State":"Complete"})"}));
    EXPECT_EQ(bmcText(item(2), "State"), "Complete");
    const std::vector<std::string> made = calls();
    // Importing the keys belongs to the walk, not to the item: once for two installations.
    EXPECT_EQ(std::count(made.begin(), made.end(), "importKnownKeys"), 1);
    EXPECT_EQ(std::count(made.begin(), made.end(), "installComponent"), 2);
    EXPECT_EQ(bmcText(kSettingsPath, "InstallOrStageOccurredViaMode"),
              "DeployedInOnDemandOxaQueuedMode");
    EXPECT_EQ(count(from, "PATCH", kSettingsPath) > 0, true);
    bool sawInProgress = false;
    // The progress message is replaced before the walk ends, so it has to be looked for among the
    // writes. A write without MessageID reads as an empty text and does not count.
    for (const Json::Value &b : patches(from, kSettingsPath))
        sawInProgress |= b["MessageID"].asString() == "OxaQueuedUpdateInProgress";
    EXPECT_TRUE(sawInProgress) << "an administrator's walk shows its progress";
    EXPECT_EQ(messageId(), "OxaQueuedUpdateCompleted");

    // Quiet (the service's mode): the automatic key.
    seed(R"({"OperationRequestor":"VRQuarry"})", "{}");
    put(item(1), agent1);
    put(item(2), R"({"State":"Complete","Modified":"2026-03-01T09:00:00Z"})");
    EXPECT_EQ(walk(), 0);
    EXPECT_EQ(bmcText(kSettingsPath, "InstallOrStageOccurredViaMode"),
              "DeployedInAutoOxaQueuedMode");

    // Key import: some key present warns and goes on; none stops before
    // the item is touched.
    put(item(1), agent1);
    control(R"({"security":{"import":{"result":1,"known_key_present":true}}})");
    clearLog();
    EXPECT_EQ(walk(), 0);
    EXPECT_TRUE(logged(QStringLiteral("Warning: Importing one or more known component keys failed, "
                                      "security validation may fail.")));
    EXPECT_EQ(bmcText(item(1), "State"), "Complete");
    put(item(1), agent1);
    control(R"({"security":{"import":{"result":1,"known_key_present":false}}})");
    clearLog();
    from = mark();
    EXPECT_EQ(walk(), 1);
    EXPECT_TRUE(logged(QStringLiteral(
        "Importing all known component keys failed, security validation may fail.")));
    EXPECT_TRUE(logged(QStringLiteral("User need to run rpm --import command and import the keys "
                                      "manually and retry the update.")));
    // The import fails before the item is marked, so the item remains Pending and can be carried
    // out once the keys are there.
    EXPECT_EQ(count(from, "PATCH", item(1)), 0u);
    EXPECT_EQ(bmcText(item(1), "State"), "Pending");

    // An installation that fails: rpm ran to its end (status 0) and failed.
    // Exception, the walk stops, 89.
    control(R"({"install":{"default":{"result":0,"log":"broken","message_id":"UpdateFailed"}}})");
    put(item(2), agent2);
    from = mark();
    EXPECT_EQ(walk(), 96);
    EXPECT_EQ(bmcText(item(1), "State"), "Exception");
    EXPECT_EQ(reads(from, item(2)), 0u);
    EXPECT_TRUE(logged(QStringLiteral(
        "Component state is Exception, further processing of the Oxa queue is skipped")));
    EXPECT_EQ(messageId(), "OxaQueuedUpdateCompleted");

    // The outcome's PATCH refused: logged with the URI and the record, and
    // tried once more. A Wait item of the agent: the mark passes, and
    // during the wait the BMC starts refusing. Refused for one operation's
    // three requests, the second lands; refused on, the walk fails (the
    // work is done, the BMC does not hold it) and stops.
    const std::string waitItem = R"({"State":"Pending","Command":"Wait","WaitTimeSeconds":5,)"
                                 R"("UpdatableBy":["RuntimeAgent"]})";
    put(item(1), waitItem);
    put(item(2), R"({"State":"Complete","Modified":"2026-03-01T09:00:00Z"})");
    // The steps count recorded sleeps, so the list must be empty for the item's wait to be number
    // one. By then the mark has been written and only the outcome is still to be sent.
    m_clock.m_sleeps.clear();
    m_clock.m_steps[1] = [this] { fail("PATCH", item(1), 500, "{}", 3); };
    clearLog();
    EXPECT_EQ(walk(), 0);
    EXPECT_TRUE(logged(QStringLiteral("Updating task queue item failed with return code")));
    EXPECT_EQ(bmcText(item(1), "State"), "Complete");

    put(item(1), waitItem);
    put(item(2), agent2);
    m_clock.m_sleeps.clear();
    // Twenty refusals cover both attempts at three requests each, whereas the three above were
    // used up by the first.
    m_clock.m_steps[1] = [this] { fail("PATCH", item(1), 500, "{}", 20); };
    clearLog();
    from = mark();
    EXPECT_NE(walk(), 0);
    EXPECT_TRUE(logged(QStringLiteral("Updating task queue item failed with return code")));
    EXPECT_TRUE(logged(QStringLiteral("did not reach the BMC")));
    // With the BMC refusing the write, the audit log is where the outcome remains: the item's
    // address and the payload that could not be delivered.
    EXPECT_TRUE(
        recordedAudit(QStringLiteral("Task URI : %1").arg(QString::fromStdString(item(1)))));
    EXPECT_TRUE(recordedAudit(QStringLiteral("Pay Load : ")));
    EXPECT_EQ(reads(from, item(2)), 0u);
    fail("PATCH", item(1), 500, "{}", 0);
}

// Once the agent's own restart or power-off has been handed to the host,
// the walk takes no further item and asks for nothing more; one that was
// not carried out fails its item and stops the walk.
TEST_F(QueueWalkTest, ARestartHandedOverEndsTheWalk)
{
    repoFile("drv.rpm");
    component("c1", R"({"Name":"Driver","Filename":"drv.rpm","Version":"1.0.0",)"
                    R"("UpdatableBy":["RuntimeAgent"],"ExecutionParameters":"-s"})");
    const std::string next = R"({"State":"Pending","Command":"ApplyUpdate",)"
                             R"("UpdatableBy":["RuntimeAgent"],"Component":")" +
                             kRepo + R"(/c1"})";
    const struct {
        const char *what;
        const char *command;
        const char *control;
        int result;
        const char *state, *messageId, *walkMessage;
    } rows[] = {
        {"restart", "ResetServer", "{}", 0, "Complete", "Success", "OxaQueuedUpdateRebootRequired"},
        {"power-off", "HostPoweroff", "{}", 0, "Complete", "Success",
         "OxaQueuedUpdateRebootRequired"},
        {"restart refused", "ResetServer", R"({"reboot":{"execute":56}})", 96, "Exception",
         "UpdateFailed", "OxaQueuedUpdateCompleted"},
        {"restart not asked", "ResetServer", R"({"reboot":{"execute":1}})", 96, "Exception",
         "UpdateFailed", "OxaQueuedUpdateCompleted"},
        {"power-off failed", "HostPoweroff", R"({"reboot":{"power_off":129}})", 96, "Exception",
         "UpdateFailed", "OxaQueuedUpdateCompleted"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // An administrator with the action Always, in a run that may reboot, is the combination
        // that otherwise leads to a reboot at the end of a walk. That makes a second request show
        // up if the walk does not hold back.
        seed(R"({"OperationRequestor":"OS Administrator","LastBootUptime":"None"})",
             R"({"RebootOptions":{"Action":"Always","DelaySeconds":60,"RebootMessage":"m"}})");
        put(item(1), std::string(R"({"State":"Pending","UpdatableBy":["RuntimeAgent"],)") +
                         R"("Command":")" + row.command + R"("})");
        put(item(2), next);
        control(row.control);
        calls();
        m_clock.m_sleeps.clear();
        const size_t from = mark();
        EXPECT_EQ(walk(rebootAllowed()), row.result);
        EXPECT_EQ(bmcText(item(1), "State"), row.state);
        EXPECT_EQ(resource(item(1))["Result"]["MessageId"].asString(), row.messageId);
        // The item behind is one the agent could install. It must stay Pending in every row,
        // whether the restart was handed over or failed.
        EXPECT_EQ(bmcText(item(2), "State"), "Pending");
        EXPECT_EQ(count(from, "PATCH", item(2)), 0u);
        const std::vector<std::string> made = calls();
        EXPECT_FALSE(has(made, "installComponent"));
        // The one restart or power-off of the item, none at the end.
        EXPECT_EQ(std::count(made.begin(), made.end(), "execute:reboot") +
                      std::count(made.begin(), made.end(), "performHostPowerOff"),
                  1);
        EXPECT_EQ(m_clock.count(900000), 0u);
        EXPECT_EQ(messageId(), row.walkMessage);
    }
}

// Follows a self-update over two runs. The first starts the installation, leaves its item in
// progress and ends; the second, given the return code, completes the item, goes on with the queue
// and clears the IsSelfUpdate flag and the record file. After that come runs that find such marks
// without an item to finish.
TEST_F(QueueWalkTest, SelfUpdateAndItsFinish)
{
    repoFile("kiv.rpm");
    component("self", R"({"Name":"Tidewell Tools","Filename":"kiv.rpm","Version":"6.8.0",)"
                      R"("UpdatableBy":["RuntimeAgent"],"ExecutionParameters":"-s"})");
    put(item(1), R"({"State":"Pending","Command":"ApplyUpdate","UpdatableBy":["RuntimeAgent"],)"
                 R"("Component":")" +
                     kRepo + R"(/self"})");
    put(item(2), R"({"State":"Complete","Modified":"2026-03-01T09:00:00Z"})");
    // The install result 34 with a process id is what the walk takes as a self-update that goes on
    // without it. The walk then returns 97.
    control(R"({"install":{"default":{"result":34,"pid":4242,"message_id":"Success"}}})");
    size_t from = mark();
    Options deployReboot;
    deployReboot.rebootAllowed = true;
    EXPECT_EQ(walk(deployReboot), 97);
    EXPECT_EQ(bmcText(item(1), "State"), "InProgress");
    EXPECT_EQ(bmcText(item(1), "ResultLog"), "!KIV!");
    // The permission to reboot was an argument of this run only. Writing it to the settings keeps
    // it beyond the end of the process.
    EXPECT_TRUE(resource(kSettingsPath)["RebootAllowed"].asBool());
    EXPECT_TRUE(recordedAudit(QStringLiteral("Setting rebootAllowed flag to 1 in ZEV.")));
    EXPECT_TRUE(recordedAudit(
        QStringLiteral("Selfupdate is detected, further processing of the Oxa queue is skipped")));
    // No MessageID may be sent: the queue is not finished, and the run that completes the item
    // reports the end.
    for (const Json::Value &b : patches(from, kSettingsPath))
        EXPECT_FALSE(b.isMember("MessageID")) << compact(b);
    EXPECT_EQ(reads(from, item(2)), 0u);

    // The new agent's run, built as DEPLOYFINISH builds it, after the
    // package manager installed this agent (a package name no package
    // database here holds: the agent's own build counts).
    QDir().mkpath(QStringLiteral("/usr/local/kiv"));
    QFile record{QLatin1String(CInstall::SELF_UPDATE_RECORD)};
    ASSERT_TRUE(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
    record.write("package=kiv.rpm\nkind=rpm\nname=kiv-test-agent\nversion=6.7.0\nrelease=1\n"
                 "exit=0\n");
    record.close();
    Options finish;
    // Carries the package manager's exit status into the new run and is what makes the walk treat
    // the interrupted item as finished.
    finish.returnCode = QStringLiteral("0");
    from = mark();
    EXPECT_EQ(walk(finish), 0);
    EXPECT_EQ(bmcText(item(1), "State"), "Complete");
    EXPECT_EQ(resource(item(1))["Result"]["MessageId"].asString(), "Success");
    // Unlike the first run, the finishing one continues with the items behind.
    EXPECT_GT(reads(from, item(2)), 0u);
    EXPECT_FALSE(resource(kProduct)["IsSelfUpdate"].asBool());
    EXPECT_FALSE(QFileInfo::exists(QLatin1String(CInstall::SELF_UPDATE_RECORD)));

    // A finish killed after its item was written leaves the marks: the next
    // walk, meeting no interrupted item of the agent's, clears them.
    ASSERT_EQ(state().setBool(QStringLiteral("VRKIV"), QStringLiteral("IsSelfUpdate"), true), 0);
    ASSERT_TRUE(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
    record.write("package=kiv.rpm\nkind=rpm\nname=kiv-test-agent\nversion=6.7.0\nrelease=1\n"
                 "exit=0\n");
    record.close();
    EXPECT_EQ(walk(), 0);
    // Clearing the marks must not touch the outcome already written to the item.
    EXPECT_EQ(resource(item(1))["Result"]["MessageId"].asString(), "Success");
    EXPECT_FALSE(resource(kProduct)["IsSelfUpdate"].asBool());
    EXPECT_FALSE(QFileInfo::exists(QLatin1String(CInstall::SELF_UPDATE_RECORD)));
    EXPECT_TRUE(recordedAudit(
        QStringLiteral("No item of a self-update is in progress; clearing its marks")));
    // The same with the flag already cleared: the record alone is left.
    ASSERT_TRUE(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The flag was cleared by the walk before, so this walk has only the file to go by and must
    // still remove it.
    record.write("package=kiv.rpm\nkind=rpm\nname=kiv-test-agent\nversion=6.7.0\nrelease=1\n"
                 "exit=0\n");
    record.close();
    EXPECT_EQ(walk(), 0);
    EXPECT_FALSE(QFileInfo::exists(QLatin1String(CInstall::SELF_UPDATE_RECORD)));
}

} // namespace
