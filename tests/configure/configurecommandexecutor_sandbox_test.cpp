// The configure command's gate, its walk over the task list in "Order"
// and the task states it writes back, against the emulator on the local
// channel with real configuration programs (sim/fixtures).
#include "configuretestsupport.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace configuretest;

const QString kRuns = kWork + QStringLiteral("/runs.txt");

class ConfigureWalkTest : public ConfigureFixture
{
protected:
    void SetUp() override
    {
        ConfigureFixture::SetUp();
        QFile::remove(kRuns);
    }
    // The programs that ran, in order: "bios" or "storage" a line.
    QStringList runs() const
    {
        QStringList out;
        for (const QString &line :
             QString::fromUtf8(fileBytes(kRuns)).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            out << (line.contains(QLatin1String("biosActuatorZIP")) ? QStringLiteral("bios")
                                                                    : QStringLiteral("storage"));
        return out;
    }
    Options recording(int exitCode = 0) const
    {
        Options o;
        o.exitCode = exitCode;
        o.touch = kRuns;
        return o;
    }
};

TEST_F(ConfigureWalkTest, GateSetsTheJobFlags)
{
    const struct {
        const char *what;
        bool offline;
        std::vector<std::pair<QString, QString>> params;
        bool bios, storage, stage;
        const char *logged; // "" nothing asked for
    } cases[] = {
        {"online",
         false,
         {{"options", "bios"}},
         false,
         false,
         false,
         "Configure Command, Mode is recognised as Online. Will not continue"},
        {"both words in lower case in one value",
         true,
         {{"options", "bios,localstorage"}},
         true,
         true,
         false,
         ""},
        {"storage alone", true, {{"options", "LocalStorage"}}, false, true, false, ""},
        {"a name holding stage", true, {{"options", "BIOS"}, {"Stage", ""}}, true, false, true, ""},
        {"no flag",
         true,
         {{"options", "network"}, {"serversettings", ""}},
         false,
         false,
         false,
         "None of the flags are set. Configure operation will not do anything."},
    };
    seedBoth({});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int from = m_log.text().size();
        const uint64_t requestFrom = m_bmc.requestMark();
        CConfigureCommandExecutor &e = executor(parameters(c.params), false, c.offline);
        EXPECT_EQ(e.execute(), 1);
        EXPECT_EQ(e.configureBios(), c.bios);
        EXPECT_EQ(e.configureLocalStorage(), c.storage);
        EXPECT_EQ(e.stageMedia(), c.stage);
        if (*c.logged)
            EXPECT_TRUE(m_log.text().mid(from).contains(QLatin1String(c.logged)));
        // Refused, or the staging job: the task list is never read.
        if (!c.bios && !c.storage) {
            for (const Json::Value &r : m_bmc.requests(requestFrom))
                EXPECT_EQ(r["path"].asString().find("tasksettings"), std::string::npos)
                    << r["path"].asString();
        }
    }
}

TEST_F(ConfigureWalkTest, WalkRunsPendingTasksInOrder)
{
    const std::string bios = "/tmp/biosActuatorZIP";
    const std::string storage = "/tmp/localStorageActuatorZIP";
    Json::Value noBaseline = task("BIOS", 1, bios);
    noBaseline["Properties"].removeMember("BaselineSettings");
    Json::Value noOrderRunning = task("BIOS", 1, bios, "Running");
    noOrderRunning["Properties"]["BaselineSettings"].removeMember("Order");
    using States = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char *what;
        const char *options;
        std::vector<Json::Value> tasks;
        int biosExit;
        QStringList runs;
        States states; // per position: TaskState, MessageID
        int result;
    } cases[] = {
        {"orders 2 and 1: 1 first",
         "bios,localstorage",
         {task("STORAGE", 2, storage), task("BIOS", 1, bios)},
         0,
         {"bios", "storage"},
         {{"Activated", "Success"}, {"Activated", "Success"}},
         0},
        {"two BIOS tasks, orders 2 and 1: the failing first run is order 1",
         "bios",
         {task("BIOS", 2, bios), task("BIOS", 1, bios)},
         1,
         {"bios"},
         {{"Pending", "None"}, {"Failed", "BiosSettingFailLoadSettingsBlob"}},
         1},
        {"the same order twice: only the later task",
         "bios",
         {task("BIOS", 1, bios), task("BIOS", 1, bios)},
         0,
         {"bios"},
         {{"Pending", "None"}, {"Activated", "Success"}},
         0},
        {"an activated task is skipped and the walk goes on",
         "bios,localstorage",
         {task("BIOS", 1, bios, "Activated"), task("STORAGE", 2, storage)},
         0,
         {"storage"},
         {{"Activated", "None"}, {"Activated", "Success"}},
         0},
        {"only a storage task with the BIOS flag",
         "bios",
         {task("STORAGE", 1, storage)},
         0,
         {},
         {{"Pending", "None"}},
         0},
        {"no task", "bios,localstorage", {}, 0, {}, {}, 1},
        // This run holds the work lock: no other run is alive to finish it.
        {"a task left Running by a run that died is failed, not skipped",
         "bios,localstorage",
         {task("BIOS", 1, bios, "Running"), task("STORAGE", 2, storage)},
         0,
         {},
         {{"Failed", "UnableToRunScript"}, {"Pending", "None"}},
         1},
        {"a task left Running of a type not asked for is failed too",
         "localstorage",
         {task("BIOS", 1, bios, "Running"), task("STORAGE", 2, storage)},
         0,
         {"storage"},
         {{"Failed", "UnableToRunScript"}, {"Activated", "Success"}},
         0},
        {"a task left Running without an Order is failed too",
         "bios",
         {noOrderRunning, task("BIOS", 2, bios)},
         0,
         {"bios"},
         {{"Failed", "UnableToRunScript"}, {"Activated", "Success"}},
         0},
        {"a task that failed earlier is no success",
         "bios",
         {task("BIOS", 1, bios, "Failed")},
         0,
         {},
         {{"Failed", "None"}},
         1},
        {"a task without BaselineSettings", "bios", {noBaseline}, 0, {}, {{"Pending", "None"}}, 1},
        {"a failing first task leaves the second pending",
         "bios,localstorage",
         {task("BIOS", 1, bios), task("STORAGE", 2, storage)},
         2,
         {"bios"},
         {{"Failed", "BiosSettingFailLoadCurrentSettings"}, {"Pending", "None"}},
         1},
    };
    ready(QStringLiteral("localStorageActuatorZIP"), recording());
    int lastBiosExit = -1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.biosExit != lastBiosExit) {
            ready(QStringLiteral("biosActuatorZIP"), recording(c.biosExit));
            lastBiosExit = c.biosExit;
        }
        QFile::remove(kRuns);
        seedBoth(c.tasks);
        EXPECT_EQ(run(QLatin1String(c.options)), c.result) << logSince().toStdString();
        EXPECT_EQ(runs(), c.runs);
        const Json::Value agent = tasks(kAgentTasks);
        const Json::Value appliance = tasks(kApplianceTasks);
        ASSERT_EQ(agent.size(), c.states.size());
        for (int i = 0; i < int(c.states.size()); ++i) {
            EXPECT_EQ(state(agent, i), c.states[i].first) << i;
            EXPECT_EQ(messageId(agent, i), c.states[i].second) << i;
        }
        // What the agent ran is mirrored to the appliance.
        if (!c.runs.isEmpty())
            EXPECT_EQ(compact(appliance), compact(agent));
        const bool skipped = logSince().contains(
            QLatin1String("No configuration requested for BIOS; skipping configuration for BIOS"));
        EXPECT_EQ(skipped, c.tasks.size() == 2 && state(agent, 0) == "Activated" &&
                               messageId(agent, 0) == "None");
    }
}

TEST_F(ConfigureWalkTest, ServerSettingsWritesOnlyTheApplianceList)
{
    ready(QStringLiteral("biosActuatorZIP"), recording());
    seedBoth({task("BIOS", 1, "/tmp/biosActuatorZIP")});
    const size_t from = mark();
    EXPECT_EQ(run(QStringLiteral("bios"), true), 0) << logSince().toStdString();
    EXPECT_EQ(state(tasks(kApplianceTasks), 0), "Activated");
    EXPECT_EQ(messageId(tasks(kApplianceTasks), 0), "Success");
    EXPECT_EQ(state(tasks(kAgentTasks), 0), "Pending");
    for (const Request &r : requestsSince(from))
        EXPECT_EQ(r.path.find("/vrkiv/tasksettings"), std::string::npos)
            << r.method << " " << r.path;
}

TEST_F(ConfigureWalkTest, RunningIsInTheBmcWhileTheProgramRuns)
{
    Options o;
    o.sleepSeconds = 3;
    ready(QStringLiteral("biosActuatorZIP"), o);
    seedBoth({task("BIOS", 1, "/tmp/biosActuatorZIP")});
    std::atomic<bool> done{false};
    int result = -1;
    std::thread worker([&] {
        result = run(QStringLiteral("bios"));
        done = true;
    });
    // The run's thread uses the fixture's control connection; the polling
    // has its own, or the two threads' commands would interleave on it.
    bmctest::BmcControl poller;
    const auto polledState = [&](const char *path) {
        Json::Value r;
        r["path"] = path;
        return state(poller.command("resource-get", r)["value"]["TaskSettings"], 0);
    };
    bool agentRunning = false, applianceRunning = false;
    while (!done && !(agentRunning && applianceRunning)) {
        agentRunning = agentRunning || polledState(kAgentTasks) == "Running";
        applianceRunning = applianceRunning || polledState(kApplianceTasks) == "Running";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    worker.join();
    EXPECT_TRUE(agentRunning);
    EXPECT_TRUE(applianceRunning);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(state(tasks(kAgentTasks), 0), "Activated");
    EXPECT_EQ(state(tasks(kApplianceTasks), 0), "Activated");
}

// A "Running" task is the live run's while another process holds the work
// lock: this run leaves it alone and runs nothing.
TEST_F(ConfigureWalkTest, RunningTaskOfALiveRunIsLeftAlone)
{
    ready(QStringLiteral("biosActuatorZIP"), recording());
    ready(QStringLiteral("localStorageActuatorZIP"), recording());
    seedBoth({task("BIOS", 1, "/tmp/biosActuatorZIP", "Running"),
              task("STORAGE", 2, "/tmp/localStorageActuatorZIP")});
    const QString lockPath = CGlobal::workLockFilePath();
    ASSERT_FALSE(lockPath.isEmpty());
    ASSERT_FALSE(CGlobal::holdsWorkLock());
    QProcess holder;
    holder.start(QStringLiteral("python3"), {QStringLiteral("-c"),
                                             QStringLiteral("import fcntl, sys, time\n"
                                                            "f = open(sys.argv[1], 'a')\n"
                                                            "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                                            "print('held', flush=True)\n"
                                                            "time.sleep(120)\n"),
                                             lockPath});
    ASSERT_TRUE(holder.waitForReadyRead(30000)) << "the lock holder did not start";
    ASSERT_EQ(holder.readLine().trimmed(), QByteArray("held"));

    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(runs().isEmpty());
    for (const char *path : {kAgentTasks, kApplianceTasks}) {
        const Json::Value list = tasks(path);
        EXPECT_EQ(state(list, 0), "Running") << path;
        EXPECT_EQ(state(list, 1), "Pending") << path;
    }
    EXPECT_FALSE(CGlobal::holdsWorkLock());
    holder.kill();
    holder.waitForFinished(10000);

    // Once the holder is gone, the task is the dead run's.
    EXPECT_EQ(run(QStringLiteral("bios")), 1);
    EXPECT_EQ(state(tasks(kAgentTasks), 0), "Failed");
    EXPECT_EQ(messageId(tasks(kAgentTasks), 0), "UnableToRunScript");
    EXPECT_TRUE(logSince().contains(QLatin1String("was left Running by a run that ended")))
        << logSince().toStdString();
    // The walk took the lock itself and gave it back.
    EXPECT_FALSE(CGlobal::holdsWorkLock());
}

TEST_F(ConfigureWalkTest, RefusedWriteIsLoggedAndTheWalkGoesOn)
{
    ready(QStringLiteral("biosActuatorZIP"), recording());
    ready(QStringLiteral("localStorageActuatorZIP"), recording());
    seedBoth({task("BIOS", 1, "/tmp/biosActuatorZIP"),
              task("STORAGE", 2, "/tmp/localStorageActuatorZIP")});
    fail("PATCH", kAgentTasks, 500, "{}", 100);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(runs(), (QStringList{"bios", "storage"}));
    EXPECT_TRUE(logSince().contains(QLatin1String("Failed to write TaskSettings to tasksettings")))
        << logSince().toStdString();
    EXPECT_EQ(state(tasks(kAgentTasks), 0), "Pending");
}

} // namespace
