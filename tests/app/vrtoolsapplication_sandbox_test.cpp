// The application object from "/opt/kiv/bin" inside sim/sandbox, against
// the emulator's HTTPS road: its lock directory, the stop signal, the
// event-processing sleep, the service-state write, the self-update check
// and the schema reader.
#include "stateinterfacefixture.h"

#include "app/vrtoolsapplication.h"

#include "timesource.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace {

using namespace nstest;
using namespace statetest;

// Stem of the connection record, as CHIntent's metadata functions take it. ServiceStateWrites
// removes the same record by its full path under /opt/kiv/6_7_0_0.
const QString kDetails = QStringLiteral("CKIVOxaDetails");

// Builds the application on first use instead of in SetUp, so a test can arrange documents,
// emulator resources and static state before the constructor runs. A test that needs an object
// with no memory of earlier steps resets m_app and calls app() again.
class ApplicationTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        // A stop asked for by an earlier test ends that test's service only.
        CVRTOOLSApplication::TEST_clearStopRequest();
        StateInterfaceTest::SetUp();
        // A failed ASSERT in the base SetUp returns from that function only, so without this check
        // the lines below would run on a half-made fixture.
        if (HasFatalFailure())
            return;
        // The cases compare against absolute paths under /opt/kiv, so a binary run from elsewhere
        // stops here with a hint and not later with path mismatches.
        ASSERT_EQ(CGlobal::applicationDirPath(), QLatin1String(kBin))
            << "install the test binary into /opt/kiv/bin";
        registerAgent();
        // The application's adapter loads these, as the agent does.
        ASSERT_EQ(state().saveCredentials(QLatin1String(kUser), QLatin1String(kPassword)), 0);
    }
    void TearDown() override
    {
        // The reset comes before the base TearDown. Left to the member's own destruction, the
        // application would still exist while the base fixture takes down what it was built on.
        m_app.reset();
        StateInterfaceTest::TearDown();
    }
    CVRTOOLSApplication &app()
    {
        // The reference handed out is good only until the next m_app.reset(). The fourth
        // constructor argument is true here; SelfUpdateCheck varies that one and so builds its
        // object itself.
        if (!m_app)
            m_app = std::make_unique<CVRTOOLSApplication>(m_argc, m_argv, false, true, false);
        return *m_app;
    }
    // The stored connection record's "isread"; false also when absent.
    static bool isRead()
    {
        bool ok = false;
        const HSharedPtr details = CHIntent::readMetadataFile(kDetails, ok);
        if (!details)
            return false;
        // The left operand is evaluated first, so ok already carries getBool's outcome when it is
        // tested. The value that readMetadataFile left in it is overwritten and plays no part.
        return details->getBool(QStringLiteral("isread"), ok) && ok;
    }
    static void setIsRead(bool value)
    {
        // Reads the whole record, changes one member and writes it back, so the stored user name
        // and password survive. The record must exist. A failed ASSERT leaves this helper only,
        // and the calling test goes on.
        bool ok = false;
        const HSharedPtr details = CHIntent::readMetadataFile(kDetails, ok);
        ASSERT_TRUE(details);
        details->setBool(QStringLiteral("isread"), value);
        CHIntent::writeMetadataFile(details, kDetails, ok);
        ASSERT_TRUE(ok);
    }
    void local(const QString &document, const QString &key, const QString &value)
    {
        ASSERT_EQ(m_json->setString(document, key, value, std::nullopt, true), 0);
    }

    // Writable arrays, since argv is made of plain char pointers and
    // LockDirectoryIsTheProgramDirectory overwrites m_word in place.
    char m_name[64] = "/opt/kiv/bin/kiv";
    char m_word[16] = "-status";
    // Laid out as for main(): m_argc is 2 and m_argv[2] is the closing null.
    char *m_argv[3] = {m_name, m_word, nullptr};
    int m_argc = 2;
    // Declared after the argument arrays and m_argc, so it is destroyed before them and never
    // outlives the memory its constructor was given.
    std::unique_ptr<CVRTOOLSApplication> m_app;
};

TEST_F(ApplicationTest, LockDirectoryIsTheProgramDirectory)
{
    // A value the constructor has to replace. Without it the check below could pass on a directory
    // left by earlier code.
    CGlobal::m_lockDir = QDir(QStringLiteral("/tmp"));
    app();
    EXPECT_EQ(CGlobal::m_lockDir.absolutePath(), QLatin1String(kBin));
    // Both lock files lie one level above the lock directory: "/opt/kiv/bin" gives
    // "/opt/kiv/ondemand.lock".
    EXPECT_EQ(CGlobal::instanceLockFilePath(CGlobal::OnDemandInstance),
              QStringLiteral("/opt/kiv/ondemand.lock"));
    EXPECT_EQ(CGlobal::instanceLockFilePath(CGlobal::ServiceInstance),
              QStringLiteral("/opt/kiv/service.lock"));
    // Its own copy of the command line, whatever happens to argv later.
    std::memset(m_word, '*', std::strlen(m_word));
    // app() returns the object made before the overwrite, so a list that still pointed into m_word
    // would show asterisks here.
    EXPECT_EQ(app().argumentList(), (QStringList{"/opt/kiv/bin/kiv", "-status"}));
}

TEST_F(ApplicationTest, StopSignalSetsTheFlagAndCutsASleepShort)
{
    ASSERT_TRUE(CVRTOOLSApplication::installSignalHandlers());
    EXPECT_FALSE(CVRTOOLSApplication::isStopRequested());
    EXPECT_FALSE(CVRTOOLSApplication::takeStopRequest());

    // A real sleep of 60 s, ended by the signal from another thread.
    CTimeSource::install(nullptr);
    // The signal is aimed at this thread. One sent to the process could be taken by another thread
    // and would then leave the sleep below undisturbed.
    const pthread_t self = pthread_self();
    std::thread sender([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pthread_kill(self, SIGUSR1);
    });
    const auto start = std::chrono::steady_clock::now();
    CGlobal::msleep(60000);
    const auto slept = std::chrono::steady_clock::now() - start;
    sender.join();
    // The fixture's time source goes back in before the first check, so whatever follows sleeps on
    // the fake clock again.
    CTimeSource::install(&m_time);
    // Half of the 60 s asked for: loose enough for a slow machine, yet out of reach for a sleep
    // that ran its full length.
    EXPECT_LT(slept, std::chrono::seconds(30));
    EXPECT_TRUE(CVRTOOLSApplication::isStopRequested());

    ASSERT_EQ(raise(SIGUSR1), 0);
    EXPECT_TRUE(CVRTOOLSApplication::isStopRequested());

    // The handler's line is written once, by the one who notices.
    const QString line = QStringLiteral("In killSignalHandler(); received kill signal");
    EXPECT_TRUE(CVRTOOLSApplication::takeStopRequest());
    // Taking the request does not clear it: the second call still answers true. Two signals and
    // two takes together leave one log line.
    EXPECT_TRUE(CVRTOOLSApplication::takeStopRequest());
    EXPECT_EQ(m_log.text().count(line), 1);
}

TEST_F(ApplicationTest, SleepProcessingEventsRunsTheLoopOnce)
{
    app();
    int delivered = 0;
    QTimer::singleShot(0, [&delivered] { ++delivered; });
    // Drops the sleeps recorded while the application was built, so the checks below see those of
    // sleepProcessingEvents alone.
    m_time.m_sleeps.clear();
    CVRTOOLSApplication::sleepProcessingEvents(0);
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(m_time.m_sleeps.empty());

    // A negative time is handled like 0: no sleep is asked of the time source.
    CVRTOOLSApplication::sleepProcessingEvents(-5);
    EXPECT_TRUE(m_time.m_sleeps.empty());

    QTimer::singleShot(0, [&delivered] { ++delivered; });
    CVRTOOLSApplication::sleepProcessingEvents(1500);
    EXPECT_EQ(delivered, 2);
    // The 1500 ms arrive as one sleep, not in slices, and the pending timer was still delivered.
    EXPECT_EQ(sleepsMs(), std::vector<long>{1500});
}

TEST_F(ApplicationTest, ServiceStateWrites)
{
    // No record: skipped without a word, and none is made.
    ASSERT_EQ(state().setString(kVrKiv, "ServiceState", "Stopped"), 0);
    ASSERT_TRUE(QFile::remove(QStringLiteral("/opt/kiv/6_7_0_0/CKIVOxaDetails.json")));
    // A new object must meet the missing record itself, without anything an earlier one may have
    // kept of it.
    m_app.reset();
    EXPECT_EQ(app().setServiceState(QStringLiteral("Stopped")), 0);
    EXPECT_FALSE(QFile::exists(QStringLiteral("/opt/kiv/6_7_0_0/CKIVOxaDetails.json")));
    // Puts the record back, because setIsRead() in the loop below asserts that it exists.
    ASSERT_EQ(state().saveCredentials(QLatin1String(kUser), QLatin1String(kPassword)), 0);

    // "stored" is the BMC's value before the call and "state" the one asked for. "written" means
    // that a PATCH or PUT was sent, so it is true for a refused write as well.
    struct Case {
        const char *name;
        const char *stored;
        const char *state;
        bool refused;
        bool written;
        bool isReadAfter;
    };
    // Two comparisons differ in strictness. Whether to write ignores case: "running" over
    // "Running" sends nothing. Clearing isread needs the exact word "Stopped": "stopped" over
    // "Running" is written but keeps isread, while "Stopped" over "stopped" sends nothing and
    // still clears it.
    const Case cases[] = {
        {"same state in another case", "Running", "running", false, false, true},
        {"lower-case stopped keeps isread", "Running", "stopped", false, true, true},
        {"Stopped clears isread", "Running", "Stopped", false, true, false},
        {"Stopped over stopped writes nothing and clears isread", "stopped", "Stopped", false,
         false, false},
        {"a refused write is returned", "Stopped", "Running", true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(state().setString(kVrKiv, "ServiceState", c.stored), 0);
        setIsRead(true);
        m_app.reset();
        // Set up after the stored value is in place, so the preparation does not run into the
        // failure. This is the last row, so no later case meets what is left of it.
        if (c.refused)
            fail("PATCH", kProduct, 500, "{}", 10);
        // Taken after the preparation, whose own writes would otherwise be counted, and before
        // app() builds the object.
        const size_t from = mark();
        const int result = app().setServiceState(QLatin1String(c.state));
        size_t writes = 0;
        for (const Request &r : requestsSince(from))
            writes += r.method == "PATCH" || r.method == "PUT";
        EXPECT_EQ(writes > 0, c.written);
        if (c.refused) {
            EXPECT_NE(result, 0);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(resource(kProduct)["ServiceState"].asString(),
                      c.written ? c.state : c.stored);
        }
        EXPECT_EQ(isRead(), c.isReadAfter);
    }
}

TEST_F(ApplicationTest, SelfUpdateCheck)
{
    // A live engine process and one that has ended.
    // The live engine: only a process running the engine's program counts.
    const QString engine = QStringLiteral("/tmp/selfupdate-engine/vrrux_bin_x64");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(engine).path()));
    // QFile::copy does not overwrite, so a copy left by an earlier run would make the next step
    // fail.
    QFile::remove(engine);
    // A copy of "sleep" under the engine's file name gives a harmless process whose program path
    // is the engine's. Its 600 s outlast the loop.
    ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), engine));
    ASSERT_TRUE(QFile::setPermissions(engine, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    QProcess live;
    live.start(engine, {QStringLiteral("600")});
    ASSERT_TRUE(live.waitForStarted());
    const pid_t dead = fork();
    ASSERT_GE(dead, 0);
    // _exit skips the exit handlers and destructors that the child inherited from the test
    // process.
    if (dead == 0)
        _exit(0);
    // Collecting the child matters: until then it stays in the process table as a zombie, and its
    // pid would still look taken.
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    const QString livePid = QString::number(live.processId());
    const QString deadPid = QString::number(dead);

    struct Case {
        const char *name;
        const char *selfUpdateStatus;
        bool isSelfUpdate;
        const char *requestor;
        int queueItems;
        const char *requestStatus;
        QString pid;
        bool redfish;
        bool expected;
    };
    // With "None" in any case, IsSelfUpdate and a live engine are both needed, plus one of two
    // reasons: queued items asked for by the administrator, or an "Installing" request. "queue of
    // 2 by the administrator" gives true; the same row with redfish false skips the queue and
    // gives false, and with deadPid it is false too.
    const Case cases[] = {
        {"InProgress", "InProgress", false, "", 0, "", "0", true, true},
        {"inprogress", "inprogress", false, "", 0, "", "0", true, true},
        {"INPROGRESS", "INPROGRESS", false, "", 0, "", "0", true, true},
        {"another status, engine alive", "Completed", true, "OS Administrator", 2, "Installing",
         livePid, true, false},
        {"None, not a self-update", "None", false, "OS Administrator", 2, "Installing", livePid,
         true, false},
        {"none, installing, no pid", "none", true, "", 0, "Installing", "0", true, false},
        {"queue of 2 by the administrator", "None", true, "os administrator", 2, "Idle", livePid,
         true, true},
        {"queue of 2, engine gone", "None", true, "OS Administrator", 2, "Idle", deadPid, true,
         false},
        {"queue of 0 and not installing", "None", true, "OS Administrator", 0, "Idle", livePid,
         true, false},
        {"queue of 2 by the appliance", "None", true, "VRQuarry", 2, "Idle", livePid, true, false},
        {"installing", "None", true, "VRQuarry", 0, "Installing", livePid, true, true},
        {"installing, engine gone", "None", true, "VRQuarry", 0, "installing", deadPid, true,
         false},
        {"legacy set skips the queue", "None", true, "OS Administrator", 2, "Idle", livePid, false,
         false},
        {"legacy set, installing", "None", true, "OS Administrator", 2, "Installing", livePid,
         false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_bmc.command("https-reset");
        Json::Value user;
        user["user"] = kUser;
        user["password"] = kPassword;
        m_bmc.command("https-user", user);
        // Removes both possible entries whatever the previous row left, so a row with 0 items
        // after one with 2 starts from an empty queue. The answers are not checked, as an entry
        // may not exist.
        for (int i = 1; i <= 2; ++i) {
            Json::Value r;
            r["path"] = std::string(kQueuePath) + "/" + std::to_string(i);
            m_bmc.call([&] {
                Json::Value q = r;
                q["cmd"] = "resource-delete";
                return q;
            }());
        }
        for (int i = 1; i <= c.queueItems; ++i)
            put(std::string(kQueuePath) + "/" + std::to_string(i), R"({"State":"Pending"})");
        local(kData, "SelfUpdateStatus", c.selfUpdateStatus);
        ASSERT_EQ(m_json->setBool(kData, "IsSelfUpdate", c.isSelfUpdate, std::nullopt, true), 0);
        local(kData, "OperationRequestor", c.requestor);
        ASSERT_EQ(m_json->setInt(kData, "VRRUXPID", c.pid.toInt(), std::nullopt, true), 0);
        local(kSettingsData, "RequestStatus", c.requestStatus);
        m_app.reset();
        // Built here and not through app(), because the fourth argument changes from row to row.
        // Credentials are then handed over directly.
        m_app = std::make_unique<CVRTOOLSApplication>(m_argc, m_argv, false, c.redfish, false);
        m_app->metaDataInterface().setCredentials(QLatin1String(kUser), QLatin1String(kPassword));
        EXPECT_EQ(m_app->isSelfUpdateInProgress(), c.expected);
    }
    live.kill();
    live.waitForFinished();
}

TEST_F(ApplicationTest, SchemaFiles)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString bad = dir.filePath("bad.json"), good = dir.filePath("good.json");
    QFile b(bad);
    ASSERT_TRUE(b.open(QIODevice::WriteOnly));
    // Cut off after the comma, so the text is not valid JSON: the file opens but cannot be parsed.
    b.write("{\"Mode\": \"OnDemand\", ");
    b.close();
    QFile g(good);
    ASSERT_TRUE(g.open(QIODevice::WriteOnly));
    g.write(R"({"Mode":"OnDemand","Retries":3,"Child":{"Name":"x"}})");
    g.close();

    CHIntent record;
    // A member that is in neither file. Its presence after the two failed reads, and its absence
    // after the good one, tell whether the record was touched.
    record.setString(QStringLiteral("Stale"), QStringLiteral("old"));
    EXPECT_EQ(app().readSchemaFile(dir.filePath("missing.json"), record), 1);
    EXPECT_EQ(app().readSchemaFile(bad, record), 1);
    EXPECT_TRUE(record.hasMember(QStringLiteral("Stale"))) << "a failed read leaves the record";

    EXPECT_EQ(app().readSchemaFile(good, record), 0);
    bool ok = false;
    EXPECT_EQ(record.getString(QStringLiteral("Mode"), ok), "OnDemand");
    EXPECT_FALSE(record.hasMember(QStringLiteral("Stale"))) << "the file replaces every member";
    EXPECT_TRUE(record.getHIntent(QStringLiteral("Child"), ok));
}

TEST_F(ApplicationTest, IsReadChangesDoNotLoseAnotherProcesssCredentials)
{
    // Starts from another account, so that a save undone by this process's isread change would
    // bring "earlier-user" back and show in the checks at the end.
    ASSERT_EQ(state().saveCredentials(QStringLiteral("earlier-user"), QStringLiteral("earlier-pw")),
              0);
    const int rounds = 200;
    QProcess saver;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The password travels in the child's environment and so stays out of its argument list.
    environment.insert("KIV_REST_PASSWORD", kPassword);
    saver.setProcessEnvironment(environment);
    saver.start(KIV_REST_BINARY, {"--user", kUser, "-"});
    ASSERT_TRUE(saver.waitForStarted());
    QByteArray script;
    for (int i = 0; i < rounds; ++i)
        script += "credentials save\n";
    saver.write(script);
    // Ends the child's standard input, so that it can finish once the 200 commands are read.
    saver.closeWriteChannel();
    // "Stopped" clears isread even when the state is stored already, so these rounds rewrite the
    // same record that the child is saving to.
    for (int i = 0; i < rounds; ++i)
        app().setServiceState(QStringLiteral("Stopped"));
    ASSERT_TRUE(saver.waitForFinished(300000));
    const QByteArray out = saver.readAllStandardOutput();
    EXPECT_EQ(saver.exitCode(), 0) << out.right(400).toStdString();
    // Every one of the 200 saves has to report success; the exit code alone would not show how
    // many did.
    EXPECT_EQ(out.count("result: 0\n"), rounds);

    bool ok = false;
    const HSharedPtr details = CHIntent::readMetadataFile(kDetails, ok);
    ASSERT_TRUE(details);
    EXPECT_EQ(details->getString(QStringLiteral("username"), ok), QLatin1String(kUser));
    // A separate adapter loads the record from disk, so the comparison rests on what was stored
    // and not on values held by the application.
    CRestAdapter reader(QLatin1String(kBin), false, true);
    ASSERT_EQ(reader.refreshStoredCredentials(), 0);
    QString user, password;
    reader.getCredentials(user, password);
    EXPECT_EQ(user, QLatin1String(kUser));
    EXPECT_EQ(password, QLatin1String(kPassword));
}

} // namespace
