// The start and stop executors over the scripted service manager, with the
// real state interface and REST adapter against the emulator.
#include "servicecontroltestsupport.h"

#include "app/status/startcommandexecutor.h"
#include "app/status/stopcommandexecutor.h"
#include "frameworktestsupport.h"

namespace {

using namespace svcctltest;
using frameworktest::levelOf;

// Printed when the gate lets the request through, before the service status is acted on. It is
// therefore missing when the gate is off, and it says nothing about whether the service has
// stopped.
const std::string kAccepted = "KIV Service accepted the stop request successfully\n";
const std::string kNotRunning = "KIV is not running as a service\n";

class StartStopTest : public ServiceControlTest
{
protected:
    // The stop executor takes the adapter before the state; the start executor takes them the
    // other way round and adds a queued flag at the end.
    CStopCommandExecutor stopper(const CVRToolsServiceManagerSharedPtr &m)
    {
        return CStopCommandExecutor(false, false, m, &adapter(), &state());
    }
    // The pauses of at least a second: the executors' own waits.
    std::vector<long> waitsSince(size_t mark) const
    {
        // Shorter pauses from the layers below are dropped, so the tables list only the service
        // waits: 500 ms would be left out, 10000 ms is kept.
        std::vector<long> out;
        for (long ms : pausesSince(mark))
            if (ms >= 1000)
                out.push_back(ms);
        return out;
    }
};

TEST_F(StartStopTest, ANullServiceManagerIsRefused)
{
    const char *text = "Uninitialized pointer of type CVRToolsServiceManagerSharedPtr";
    // The empty braces make a null shared pointer. Both constructors throw, so a missing manager
    // shows up before anything is executed.
    EXPECT_EQ(thrown([&] { CStopCommandExecutor(false, false, {}, &adapter(), &state()); }), text);
    EXPECT_EQ(thrown([&] { CStartCommandExecutor(false, false, {}, &state(), &adapter(), false); }),
              text);
}

// The stop gate over the stopped service (status 10): allowed rows stop
// with 0, refused ones answer 15 and ask nothing of the manager.
TEST_F(StartStopTest, StopGate)
{
    const QString os = QStringLiteral("OS Administrator");
    const QString quarry = QStringLiteral("VRQuarry");
    const std::string staging = "Current deploy status is Staging. stop command is not allowed\n";
    const std::string queued =
        "Stop command is not allowed when Oxa queued update is in progress\n";
    // The result and the text hold only when the firmware passes; on old firmware the loop below
    // expects the same plain outcome for every row.
    struct Row {
        const char *status;
        int decision;
        QString requestor;
        bool selfUpdate;
        int result;
        std::string out; // with the gate on
    };
    // Decision 86 opens the gate for Staging and Installing. With 88 the requestor counts: OS
    // Administrator, in any letter case, gets the queued text, unless it is a self-update, which
    // passes without the accepted line. For VRQuarry a self-update opens Installing but not
    // Staging. The status is matched without regard to case, yet printed as stored, hence the
    // STAGING row.
    const Row rows[] = {
        {"Pending", 85, quarry, false, 0, kAccepted + kNotRunning},
        {"pending", 88, quarry, false, 0, kAccepted + kNotRunning},
        {"Activating", 85, quarry, false, 0, kAccepted + kNotRunning},
        {"Staging", 85, quarry, false, 15, staging},
        {"Staging", 86, quarry, false, 0, kAccepted + kNotRunning},
        {"Staging", 88, quarry, false, 15, staging},
        {"Staging", 88, quarry, true, 15, staging},
        {"STAGING", 85, quarry, false, 15,
         "Current deploy status is STAGING. stop command is not allowed\n"},
        {"Installing", 85, quarry, false, 15,
         "Current deploy status is Installing. stop command is not allowed\n"},
        {"Installing", 85, quarry, true, 0, kAccepted + kNotRunning},
        {"Installing", 86, quarry, false, 0, kAccepted + kNotRunning},
        {"Installing", 88, os, true, 0, kNotRunning},
        {"Staging", 88, os, false, 15, queued},
        {"Staged", 88, QStringLiteral("os administrator"), false, 15, queued},
        {"Staging", 88, os, true, 0, kNotRunning},
        {"Staging", 85, os, false, 15, staging},
        {"Staging", 86, os, false, 0, kAccepted + kNotRunning},
        {"Staged", 85, quarry, false, 0, kAccepted + kNotRunning},
        {"StageFailed", 85, quarry, false, 0, kAccepted + kNotRunning},
        {"Idle", 88, quarry, true, 0, kAccepted + kNotRunning},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.status) + " " + std::to_string(row.decision) + " " +
                     row.requestor.toStdString() + (row.selfUpdate ? " self" : ""));
        Facts f;
        f.requestStatus = QLatin1String(row.status);
        f.requestor = row.requestor;
        f.selfUpdate = row.selfUpdate;
        // Comes before the executor is built: it rewrites both documents, restarts and then sets
        // the decision.
        apply(f, row.decision);
        auto m = manager({10});
        CStopCommandExecutor stop = stopper(m);
        const Run r = run(stop);
        if (firmwareOk()) {
            EXPECT_EQ(r.result, row.result);
            EXPECT_EQ(r.out, row.out);
            // A refusal with 15 comes before the manager is asked; a row that passes asks exactly
            // once, finds status 10 and is done.
            EXPECT_EQ(m->statusQueries(), row.result == 15 ? 0 : 1);
        } else {
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.out, kNotRunning);
        }
        // Holds for the allowed rows too: a service that is not running gets no stop request.
        EXPECT_TRUE(m->requests().isEmpty());
    }
}

TEST_F(StartStopTest, StopWhileScheduledShowsTheDateTime)
{
    Facts f;
    f.requestStatus = QStringLiteral("Scheduled");
    apply(f);
    // Read back from the state, so the test checks where the date and time appears in the message
    // and not how it is formatted.
    const QString when = state().getScheduledDateTime();
    auto m = manager({10});
    CStopCommandExecutor stop = stopper(m);
    const Run r = run(stop);
    // Scheduled does not refuse the stop. It only adds a warning ahead of the accepted line.
    EXPECT_EQ(r.result, 0);
    if (firmwareOk())
        EXPECT_EQ(r.out, "A deploy request has been Scheduled at " + when.toStdString() +
                             ". Scheduled deploy request will not be processed when the service "
                             "is stopped.\n" +
                             kAccepted + kNotRunning);
    else
        EXPECT_EQ(r.out, kNotRunning);
}

// A product namespace the BMC no longer has switches the gate off.
TEST_F(StartStopTest, StopGateIsOffWithoutTheProductNamespace)
{
    Facts f;
    // Staging with decision 85 is refused with 15 in StopGate, so a result of 0 here, without the
    // accepted line, shows that the gate was skipped.
    f.requestStatus = QStringLiteral("Staging");
    apply(f, 85);
    dropProvider();
    auto m = manager({10});
    CStopCommandExecutor stop = stopper(m);
    const Run r = run(stop);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.out, kNotRunning);
}

// The outcomes of the stop request: the manager's statuses in order, the
// waits taken, the result and "ServiceState".
TEST_F(StartStopTest, StopSequences)
{
    // One entry for each status query: 9 before the request, 14 after the first 20 seconds, then
    // 14 at each of the 30 polls, 32 in all.
    QList<int> busy = {9};
    for (int i = 0; i < 31; ++i)
        busy << 14;
    // Still pending at the 30th poll (300,000 ms > 299,999): busy.
    QList<int> lastChance = busy.mid(0, 31);
    lastChance << 10;
    // Stopped at the 30th poll: just in time, a plain success.
    const std::vector<long> thirtyPolls = [] {
        // The first 20 seconds do not count towards the 300 second bound: 20 s and then 30 polls
        // of 10 s make 320 s in all.
        std::vector<long> w = {20000};
        w.insert(w.end(), 30, 10000);
        return w;
    }();
    // What each wait is for and its bound come before the wait.
    const std::string running = "KIV Service is running; stopping it\n"
                                "Waiting 20 seconds for KIV Service to end\n";
    const std::string stopped = "KIV Service stopped successfully\n";
    const std::string waiting = "Waiting for KIV Service to stop\n"
                                "Checking every 10 seconds, for at most 300 seconds\n";
    // Once a minute while it polls, never at or past the bound.
    const std::string minutes =
        "KIV Service is still stopping: 60 of at most 300 seconds waited\n"
        "KIV Service is still stopping: 120 of at most 300 seconds waited\n"
        "KIV Service is still stopping: 180 of at most 300 seconds waited\n"
        "KIV Service is still stopping: 240 of at most 300 seconds waited\n";
    const std::string busyText = "The service is busy; it stops after its current step\n";
    const std::string failed = "KIV Service could not be stopped\n";
    // The statuses are used up in order, one for each query, so a row also fixes how often the
    // executor asks. The waits are the pauses that waitsSince keeps.
    struct Row {
        const char *name;
        QList<int> statuses;
        QString mode;
        int result;
        std::string out;
        std::vector<long> waits;
        QString serviceState; // empty: left alone
    };
    // A confirmed stop stores "Disabled" in onDemand mode and "Stopped" otherwise. Status 14 after
    // the request leads to polling, whereas 11 or a return to 9 ends in failure at once. When the
    // first status is 11 or 14 in onDemand mode, the mode refusal is the answer; 13 in autostage
    // fails without a word.
    const Row rows[] = {
        {"stops", {9, 10}, "autostage", 0, running + stopped, {20000}, "Stopped"},
        {"stops after polls",
         {9, 14, 14, 10},
         "autodeploy",
         0,
         running + waiting + stopped,
         {20000, 10000, 10000},
         "Stopped"},
        {"stops in onDemand", {9, 10}, "onDemand", 0, running + stopped, {20000}, "Disabled"},
        // Not stopped: neither success nor "Stopped" before the service ends.
        {"busy past the bound", busy, "autostage", 1, running + waiting + minutes + busyText,
         thirtyPolls, ""},
        {"stopped at the bound", lastChance, "autostage", 0, running + waiting + minutes + stopped,
         thirtyPolls, "Stopped"},
        {"runs again", {9, 14, 9}, "autostage", 1, running + waiting + failed, {20000, 10000}, ""},
        {"vanishes", {9, 11}, "autostage", 1, running + failed, {20000}, ""},
        {"not running", {10}, "autostage", 0, kNotRunning, {}, "Stopped"},
        {"not running onDemand", {10}, "OnDemand", 0, kNotRunning, {}, "Disabled"},
        {"not registered onDemand",
         {11},
         "onDemand",
         1,
         "This operation is not allowed as the mode is onDemand\n",
         {},
         ""},
        {"start pending", {13}, "autostage", 1, "", {}, ""},
        {"stop pending",
         {14},
         "ondemand",
         1,
         "This operation is not allowed as the mode is onDemand\n",
         {},
         ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Facts f;
        f.mode = row.mode;
        // Decision 86 with the default Idle status passes the gate, so the rows differ only in
        // what happens after it.
        apply(f, 86);
        // A known starting value that no row writes, so the rows with an empty serviceState can
        // show that it was left alone.
        setServiceState(QStringLiteral("Running"));
        auto m = manager(row.statuses);
        CStopCommandExecutor stop = stopper(m);
        // Taken after the seeding and the restart, so that their pauses and log lines are not
        // counted as the executor's.
        const size_t mark = sleepsMs().size();
        const int logAt = logMark();
        const Run r = run(stop);
        const std::string gate = firmwareOk() ? kAccepted : "";
        EXPECT_EQ(r.result, row.result);
        EXPECT_EQ(r.out, gate + row.out);
        EXPECT_EQ(waitsSince(mark), row.waits);
        // The manager records each request with its result. Only a service first seen running is
        // asked to stop, and it is asked once however long the polling lasts.
        EXPECT_EQ(m->requests(), row.statuses.first() == 9 ? QStringList{"stop=0"} : QStringList{});
        EXPECT_EQ(serviceState(),
                  row.serviceState.isEmpty() ? QStringLiteral("Running") : row.serviceState);
        // The new state must reach the BMC's product resource as well as the local document. The
        // success line is logged in the "not running" rows too, although their console text says
        // only that KIV is not running.
        if (!row.serviceState.isEmpty()) {
            EXPECT_EQ(resource(std::string(kProduct))["ServiceState"].asString(),
                      row.serviceState.toStdString());
            EXPECT_EQ(levelOf(logSince(logAt), "KIV Service stopped successfully"), "[INFO]");
        }
        const bool warned = logSince(logAt).contains(
            "Failed to get details of KIV Service; KIV may not be registered as a service");
        // Only a first status of 11 gives this warning. In the "vanishes" row the 11 comes after
        // the request and counts as a failed stop instead.
        EXPECT_EQ(warned, row.statuses.first() == 11);
    }
}

// The stop request goes while this process holds the REST lock, and the
// lock is free again afterwards.
TEST_F(StartStopTest, StopRequestIsSentUnderTheRestLock)
{
    // Looks at the lock from inside the stop request, the one moment at which it has to be held;
    // checking after the run would come too late.
    class Probing : public ScriptedServiceManager
    {
    public:
        using ScriptedServiceManager::ScriptedServiceManager;
        int stopService() override
        {
            heldDuringStop = !resttest::otherProcessCanLock("/opt/kiv/bin/oxarest.lock");
            return ScriptedServiceManager::stopService();
        }
        // Starts as false, so the test also fails if the stop request is never made.
        bool heldDuringStop = false;
    };
    apply(Facts{}, 86);
    auto m = QSharedPointer<Probing>::create(QList<int>{9, 10});
    CStopCommandExecutor stop(false, false, m, &adapter(), &state());
    EXPECT_EQ(run(stop).result, 0);
    EXPECT_TRUE(m->heldDuringStop);
    EXPECT_TRUE(resttest::otherProcessCanLock("/opt/kiv/bin/oxarest.lock"));
}

// Each wait's line is on the console while the wait lasts, also on a pipe:
// the statuses asked after the waits see it.
TEST_F(StartStopTest, StopWaitsAreShownBeforeTheyEnd)
{
    // Takes a copy of the console file at each status query, before the scripted answer is given.
    // Entry n of seen is thus what a user could read when query n was made.
    class Seeing : public ScriptedServiceManager
    {
    public:
        Seeing(QList<int> statuses, const OutputFile &out)
            : ScriptedServiceManager(std::move(statuses)), m_out(out)
        {
        }
        int getServiceStatus() override
        {
            seen.push_back(m_out.written());
            return ScriptedServiceManager::getServiceStatus();
        }
        std::vector<std::string> seen;

    private:
        // Only a reference: the file object has to outlive the manager, which holds here because
        // the manager is declared after it in the same block.
        const OutputFile &m_out;
    };
    // Ten statuses: 9, eight times 14, then 10. That gives the 20 second wait and eight polls,
    // enough to pass the first minute line.
    QList<int> statuses = {9};
    for (int i = 0; i < 8; ++i)
        statuses << 14;
    statuses << 10;
    apply(Facts{}, 86);
    std::vector<std::string> seen;
    {
        OutputFile out;
        auto m = QSharedPointer<Seeing>::create(statuses, out);
        CStopCommandExecutor stop(false, false, m, &adapter(), &state());
        EXPECT_EQ(stop.execute(), 0);
        // Copied out before the block ends, so the comparisons below run once standard output is
        // back in place.
        seen = m->seen;
    }
    // One copy for each scripted status; this also guards the fixed indexes used below.
    ASSERT_EQ(seen.size(), size_t(statuses.size()));
    const auto has = [](const std::string &text, const char *line) {
        return text.find(line) != std::string::npos;
    };
    // After the first wait, after the first poll, after a minute of polls.
    EXPECT_TRUE(has(seen[1], "Waiting 20 seconds for KIV Service to end\n")) << seen[1];
    EXPECT_TRUE(has(seen[2], "Checking every 10 seconds, for at most 300 seconds\n")) << seen[2];
    // Query 7 is the sixth poll, at 60 seconds. The minute line is printed only after that query
    // still answers 14, so it is missing here and first seen by query 8.
    EXPECT_FALSE(has(seen[7], "KIV Service is still stopping")) << seen[7];
    EXPECT_TRUE(has(seen[8], "KIV Service is still stopping: 60 of at most 300 seconds waited\n"))
        << seen[8];
}

TEST_F(StartStopTest, StartGate)
{
    const std::string refused = "Current deploy status is Staging. start command is not allowed\n";
    struct Row {
        const char *status;
        bool selfUpdate;
        bool queued;
        bool allowed;
    };
    // A self-update opens the gate for Installing but not for Staging, while the queued flag opens
    // it for both. Unlike the stop gate, a refusal answers 1 and not 15.
    const Row rows[] = {
        {"Pending", false, false, true},     {"ACTIVATING", false, false, true},
        {"Staging", false, false, false},    {"Staging", true, false, false},
        {"Staging", false, true, true},      {"Installing", true, false, true},
        {"Installing", false, false, false}, {"installing", false, true, true},
        {"Staged", false, false, true},      {"Idle", false, false, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.status) + (row.selfUpdate ? " self" : "") +
                     (row.queued ? " queued" : ""));
        Facts f;
        f.requestStatus = QLatin1String(row.status);
        f.selfUpdate = row.selfUpdate;
        apply(f);
        // The service already runs, so an allowed row ends at the first query with no start
        // request and no wait.
        auto m = manager({9});
        CStartCommandExecutor start(false, false, m, &state(), &adapter(), row.queued);
        const Run r = run(start);
        if (!firmwareOk() || row.allowed) {
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.out, "KIV Service is already running\n");
        } else {
            EXPECT_EQ(r.result, 1);
            EXPECT_EQ(r.out, "Current deploy status is " + std::string(row.status) +
                                 ". start command is not allowed\n");
            // The gate decides before the manager is asked.
            EXPECT_EQ(m->statusQueries(), 0);
        }
        (void)refused;
    }
}

// The mode test: outside the automatic modes only a verification after
// the reboot may start the service, and only with the firmware check on.
TEST_F(StartStopTest, StartModeTest)
{
    const std::string refused = "This operation is not allowed as the mode is onDemand\n";
    struct Row {
        const char *mode;
        const char *status;
        const char *verify;
        bool queued;
        bool started;
    };
    // Outside the automatic modes a start needs all three: a status of InstalledPendingReboot or
    // Activating, autoVerify, and the queued flag off. Each refused row breaks one of these. Mode,
    // status and verify are matched without regard to case.
    const Row rows[] = {
        {"autostage", "Idle", "noVerify", false, true},
        {"AutoDeployReboot", "Idle", "noVerify", false, true},
        {"ondemand", "Idle", "autoVerify", false, false},
        {"ondemand", "InstalledPendingReboot", "autoVerify", false, true},
        {"ondemand", "activating", "AUTOVERIFY", false, true},
        {"ondemand", "InstalledPendingReboot", "autoVerify", true, false},
        {"ondemand", "InstalledPendingReboot", "noVerify", false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.mode) + " " + row.status + " " + row.verify +
                     (row.queued ? " queued" : ""));
        Facts f;
        f.mode = QLatin1String(row.mode);
        f.requestStatus = QLatin1String(row.status);
        f.verify = QLatin1String(row.verify);
        apply(f);
        auto m = manager({9});
        CStartCommandExecutor start(false, false, m, &state(), &adapter(), row.queued);
        const Run r = run(start);
        // On old firmware the mode is not tested, so even the onDemand rows get as far as the
        // running service.
        if (!firmwareOk() || row.started) {
            EXPECT_EQ(r.result, 0);
            EXPECT_EQ(r.out, "KIV Service is already running\n");
        } else {
            EXPECT_EQ(r.result, 1);
            EXPECT_EQ(r.out, refused);
            EXPECT_EQ(m->statusQueries(), 0);
        }
    }
}

TEST_F(StartStopTest, StartSequences)
{
    // The 20 s wait after the start request says what it waits for.
    const std::string waited = "Waiting at most 20 seconds for KIV Service to start\n";
    const std::string started = waited + "KIV Service started successfully\n";
    const std::string accepted = waited +
                                 "KIV Service accepted the start request successfully\nCheck the "
                                 "service status after some time\n";
    const std::string failed = "Failed to start KIV Service\n";
    // startResult is what the manager answers to the start request; before and after are the local
    // "ServiceState" around the run.
    struct Row {
        const char *name;
        QList<int> statuses;
        int startResult;
        int result;
        std::string out;
        QStringList requests;
        std::vector<long> waits;
        const char *before;
        const char *after;
    };
    // After the request there is one 20 second wait and one more query, with no polling. Status 13
    // then counts as accepted with result 0 but leaves "ServiceState" alone; 9 stores "Running";
    // 10 is a failure. A refused request fails at once, without the wait or its message.
    const Row rows[] = {
        {"starts", {10, 9}, 0, 0, started, {"start=0"}, {20000}, "Stopped", "Running"},
        {"starts, state already so",
         {10, 9},
         0,
         0,
         started,
         {"start=0"},
         {20000},
         "running",
         "Running"},
        {"accepted", {10, 13}, 0, 0, accepted, {"start=0"}, {20000}, "Stopped", "Stopped"},
        {"does not start",
         {10, 10},
         0,
         1,
         waited + failed,
         {"start=0"},
         {20000},
         "Stopped",
         "Stopped"},
        {"start refused", {10}, 1, 1, failed, {"start=1"}, {}, "Stopped", "Stopped"},
        {"already running",
         {9},
         0,
         0,
         "KIV Service is already running\n",
         {},
         {},
         "Stopped",
         "Stopped"},
        {"not registered",
         {11},
         0,
         1,
         "Failed to get details of KIV Service; KIV may not be registered as a service\n",
         {},
         {},
         "Stopped",
         "Stopped"},
        {"stop pending", {14}, 0, 1, "", {}, {}, "Stopped", "Stopped"},
    };
    // The refresh after a start reloads the stored credentials.
    ASSERT_EQ(adapter().saveCredentials(QLatin1String(kUser), QLatin1String(kPassword)), 0);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The defaults, Idle and autostage, pass both the status gate and the mode test, so the
        // rows depend only on the manager.
        apply(Facts{});
        setServiceState(QLatin1String(row.before));
        auto m = manager(row.statuses);
        m->startResult = row.startResult;
        CStartCommandExecutor start(false, false, m, &state(), &adapter(), false);
        const size_t mark = sleepsMs().size();
        // The local variable above hides the fixture's mark(), hence the explicit this.
        const size_t requests = this->mark();
        const int logAt = logMark();
        const Run r = run(start);
        EXPECT_EQ(r.result, row.result);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(m->requests(), row.requests);
        EXPECT_EQ(waitsSince(mark), row.waits);
        EXPECT_EQ(serviceState(), QLatin1String(row.after));
        // A start that started the service tells the BMC, whatever the
        // local copy said; no other row writes.
        const bool patched = !requestsSince(requests, "PATCH").empty();
        // Picks out the two {10, 9} rows. The "already running" row also ends in 9 but has a
        // single status, so it must not write to the BMC.
        const bool startedHere =
            row.startResult == 0 && row.statuses.size() == 2 && row.statuses.last() == 9;
        EXPECT_EQ(patched, startedHere);
        if (row.startResult != 0)
            EXPECT_EQ(levelOf(logSince(logAt), "Failed to start KIV Service"), "[ERROR]");
    }
}

// Missing members read as empty: the gates' "other state" rows, no crash.
TEST_F(StartStopTest, MissingMembersReadAsEmpty)
{
    Facts f;
    f.dropMode = true;
    f.dropRequestStatus = true;
    // With the status missing, decision 85 does not refuse the stop, just as for Idle.
    apply(f, 85);
    {
        auto m = manager({10});
        CStopCommandExecutor stop = stopper(m);
        const Run r = run(stop);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.out, (firmwareOk() ? kAccepted : "") + kNotRunning);
    }
    {
        auto m = manager({9});
        CStartCommandExecutor start(false, false, m, &state(), &adapter(), false);
        const Run r = run(start);
        // The missing status passes the start gate, so the refusal comes from the mode test that
        // follows it.
        if (firmwareOk()) {
            // No mode is no automatic mode.
            EXPECT_EQ(r.result, 1);
            EXPECT_EQ(r.out, "This operation is not allowed as the mode is onDemand\n");
        } else {
            EXPECT_EQ(r.result, 0);
        }
    }
}

} // namespace
