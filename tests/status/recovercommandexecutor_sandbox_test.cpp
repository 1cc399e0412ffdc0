// The recover command in-process against the emulator inside sim/sandbox:
// the request state seeded as an interrupted stage or deploy left it, the
// schedule, engine trees of both releases with and without the engine's
// install details, a running engine service, the BMC's virtual DVD with an
// image in it, the other agent process holding its lock, and a recording
// deploy-finish executor. Each row reads the result, the state in the
// emulator and locally, the virtual media, the stand-in's calls and the log.
// Built with RECOVER_END_TO_END: the real program on an Mk9 server over the
// channel, a command and the service recovering first (these need the
// factory's whole recover graph and skip until it is built).
#include "statustestsupport.h"

#include "app/framework/commandexecutorfactory.h"
#include "app/status/recovercommandexecutor.h"
#include "engines/engine/vrruxadapter.h"
#include "frameworktestsupport.h"

#include "global.h"
#include "messagekeys.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <signal.h>

#include <functional>

namespace {

using namespace statustest;
using frameworktest::levelOf;

// Both builds copy the test locker here under the name "kiv", so that it can pose as a service
// instance of the agent.
const QString kServiceBin = QStringLiteral("/tmp/recover-svc");
const char kStageRecovered[] = "Successfully recovered from staging; state set to StageFailed";

// Polls every 50 ms. The condition is evaluated before the deadline is looked at, so it runs at
// least once, and one slow evaluation can overrun the deadline. A timeout is reported as false and
// fails no test by itself, which is why the callers wrap this in an assertion.
bool waitFor(const std::function<bool()> &condition, int deadlineMs = 60000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > deadlineMs)
            return false;
        QThread::msleep(50);
    }
    return true;
}

// A process kept alive for a row, killed when it goes.
class Running
{
public:
    // With readyLine set, the constructor blocks until the child prints "ready", so the caller can
    // rely on what the child has set up by then. A constructor cannot use the fatal assertions, so
    // a child that fails to start is recorded as a failure and the caller still gets an object;
    // the callers then assert on the state they need.
    Running(const QString &program, const QStringList &arguments, bool readyLine)
    {
        m_process.start(program, arguments);
        if (!m_process.waitForStarted(30000)) {
            ADD_FAILURE() << program.toStdString() << " did not start";
            return;
        }
        if (readyLine) {
            if (!m_process.waitForReadyRead(30000) || m_process.readLine() != "ready\n")
                ADD_FAILURE() << program.toStdString() << " did not get ready";
        }
    }
    // Waiting after the kill matters: the next step may need the process and any lock it held to
    // be gone. If the start failed there is nothing to kill and both calls do nothing harmful.
    ~Running()
    {
        m_process.kill();
        m_process.waitForFinished(30000);
    }

private:
    QProcess m_process;
};

#ifndef RECOVER_END_TO_END

// The trailing 2 is the id that kDevices gives to the CD/DVD device; change the two together, or
// dvdInserted() and the scripted eject failures look at the wrong drive.
const char kDvdUri[] = "/redfish/v1/Managers/1/VirtualMedia/2";
const char kDevices[] = R"({"devices":[{"id":"1","media_types":["Floppy","USBStick"]},)"
                        R"({"id":"2","media_types":["CD","DVD"]}]})";
// The URL is what the BMC is asked to insert; SetUp tells the emulator that kImageFile holds its
// content, so nothing is fetched from a real host.
const QString kImageUrl = QStringLiteral("http://depot/bundle.iso");
const QString kImageFile = QStringLiteral("/tmp/recover-media/bundle.iso");
const QString kEngines = QStringLiteral("/tmp/recover-engines");
const QString kEngine8 = kEngines + QStringLiteral("/engine8");
const QString kEngine7 = kEngines + QStringLiteral("/engine7");
// A directory that exists but holds no engine, as opposed to the row whose staging directory does
// not exist at all.
const QString kNoEngine = kEngines + QStringLiteral("/empty");
// The install details lie outside the staging directories, so choosing another engine tree does
// not hide an old report. Every row that writes one has to remove it again.
const QString kDetails8 = QStringLiteral("/var/log/rux/localhost/RUX_InstallDetails.xml");
const QString kDetails7 = QStringLiteral("/var/vr/log/localhost/VRRUX_InstallDetails.xml");
const QString kRuxBin = QStringLiteral("/tmp/recover-rux");

const char kDeployRecovered[] =
    "Successfully recovered from installing; state set to InstallFailed";
const char kEjected[] = "Dismounting ISO Success";
const char kEjectFailed[] = "Dismounting ISO failed";
const char kFinishRuns[] =
    "RUX_InstallDetails.xml exists; running deploy finish as part of recovery";
const char kRuxRunning[] = "RUX is running; no recovery needed";
const char kFinishesDeploy[] =
    "The engine left its install details; completing the deployment as part of recovery";
// The parenthesis stays open because the logged text goes on after it; this is just the beginning
// of the line.
const char kDeployStillRuns[] = "A deployment is still running (engine process";

// Uses the product's own lookup from status number to registry id, so a row can name 71 or 64 and
// still be compared with the string that the BMC stores.
std::string registryId(int statusId)
{
    QString id;
    CGlobal::getMessageId(statusId, id);
    return id.toStdString();
}

// True only when the layout script ended by itself within two minutes with code 0. The exit status
// is tested as well because an exit code means nothing after a crash.
bool layOutEngine(const QString &dir, const QString &release)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(MAKE_ENGINE_DIR_PATH),
            {QStringLiteral("--fake"), QStringLiteral(FAKERUX_PATH), QStringLiteral("--release"),
             release, dir});
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Deploy-finish as recovery sees it: counted, its result chosen.
class RecordingFinish : public CCommandExecutor
{
public:
    explicit RecordingFinish(int result) : CCommandExecutor(true, false, nullptr), m_result(result)
    {
    }
    int execute() override
    {
        ++calls;
        return m_result;
    }
    bool isCommandAllowed() override { return true; }
    // Read by the tests after recover() has returned, so the object must outlive the executor that
    // called it; see m_finishKeep.
    int calls = 0;

private:
    int m_result;
};

// A row runs in a fixed order: apply() seeds the state, insertImage() fills the drive, mark() and
// logMark() note the positions, recover() runs, and then the checks read the emulator, the local
// documents and the log. Taking the marks earlier would count the seeding's own writes as
// recovery's.
class RecoverTest : public StatusCommandTest
{
protected:
    static void SetUpTestSuite()
    {
        // The engine trees are costly to lay out and are kept between runs. The x64 entry of the
        // release 8 tree stands for the whole layout, so after a change to the layout script the
        // directory under /tmp has to be removed for the trees to be built anew.
        if (QFileInfo::exists(kEngine8 + "/x64"))
            return;
        QDir().mkpath(kNoEngine);
        writeFile(kNoEngine + "/readme.txt", "no engine here");
        ASSERT_TRUE(layOutEngine(kEngine8, QStringLiteral("8.1.0")));
        ASSERT_TRUE(layOutEngine(kEngine7, QStringLiteral("7.4.0")));
    }

    void SetUp() override
    {
        StatusCommandTest::SetUp();
        // A fatal assertion in the base class leaves only the base class's SetUp, so the check is
        // needed to keep this one from going on with half a fixture.
        if (HasFatalFailure())
            return;
        put(kAppliancePath, kValidServer);
        // The devices are declared first, then the DVD is made present, then its image is
        // registered; insertImage() relies on all three.
        ASSERT_TRUE(m_bmc.command("vmedia", nstest::parse(kDevices))["ok"].asBool());
        Json::Value how;
        how["type"] = "DVD";
        how["road"] = "device";
        ASSERT_TRUE(m_bmc.command("vmedia-present", how)["ok"].asBool());
        writeFile(kImageFile, QByteArray(4096, 'i'));
        Json::Value image;
        image["url"] = kImageUrl.toStdString();
        image["file"] = kImageFile.toStdString();
        ASSERT_TRUE(m_bmc.command("vmedia-image", image)["ok"].asBool());
        // A report left by an earlier test would turn a row that expects a failed deploy into one
        // that runs deploy-finish.
        QFile::remove(kDetails8);
        QFile::remove(kDetails7);
        restart();
    }
    // The eject's result is dropped because the drive may already be empty, as after a row in
    // which recovery ejected the image. It goes through the adapter, so it comes before the base
    // class's teardown.
    void TearDown() override
    {
        (void)adapter().ejectVirtualMedia(QStringLiteral("DVD"));
        QFile::remove(kDetails8);
        QFile::remove(kDetails7);
        StatusCommandTest::TearDown();
    }

    // The rows initialise this by position, as in {"Installing", true, kEngine7}, so the order of
    // the members is part of its use. Members left out take the defaults, which describe an agent
    // with a release 8 engine staged, no self-update and no schedule.
    struct Seed {
        QString requestStatus;
        bool selfUpdate = false;
        QString stagingDirectory = kEngine8;
        // 0: no "Schedule" child; otherwise its status code.
        int scheduleCode = 0;
        // nullptr: the member is left out of the child.
        const char *options = "StageImmediately";
    };

    // The setters run first and the local document is edited afterwards, because the edit reads
    // back the whole document they left and replaces only its schedule. Done the other way round,
    // the schedule would be in place while the setters still change the same document.
    void apply(const Seed &s)
    {
        ASSERT_EQ(state().setString(kSettings, "RequestStatus", s.requestStatus), 0);
        ASSERT_EQ(state().setBool(kVrKiv, "IsSelfUpdate", s.selfUpdate), 0);
        ASSERT_EQ(state().setString(kVrKiv, "StagingDirectory", s.stagingDirectory), 0);
        // A marker: rows in which recovery must not touch the state check that this text is still
        // there, the others that it was replaced.
        ASSERT_EQ(state().setString(kSettings, "MessageID", "Before"), 0);
        QJsonObject settings = documentObject(kSettingsData);
        if (s.scheduleCode == 0) {
            // Removed explicitly because the previous row of the same test may have left a
            // schedule in the document.
            settings.remove("Schedule");
        } else {
            QJsonObject schedule;
            schedule["DateTime"] = "2026-12-16T09:00:00+00:00";
            // The document says "Idle" whatever the code is. The code that a row is about is set
            // on m_json after the restart, so recovery has to go by that and not by this text.
            schedule["ScheduleStatus"] = "Idle";
            if (s.options)
                schedule["ScheduleOptions"] = s.options;
            settings["Schedule"] = schedule;
        }
        writeDocumentBytes(kSettingsData, QJsonDocument(settings).toJson());
        // The restart makes the agent's objects start from the edited document. It must precede
        // setScheduleStatus(), which changes the object in this process and not the file.
        restart();
        // The code as this process's synchronisation found it.
        if (s.scheduleCode != 0)
            (void)m_json->setScheduleStatus(s.scheduleCode);
    }

    // Inserts through the product's adapter but confirms the result in the emulator, so a later
    // "still inserted" cannot come from a drive that was empty from the start.
    void insertImage()
    {
        QString etag;
        ASSERT_EQ(adapter().insertVirtualMedia(kImageUrl, QStringLiteral("DVD"), etag), 0);
        ASSERT_TRUE(dvdInserted());
    }
    bool dvdInserted() { return resource(kDvdUri)["Inserted"].asBool(); }
    std::string lastMediaAction()
    {
        const Json::Value history = m_bmc.command("vmedia-state")["history"];
        // An empty history gives an empty string; without that test, size() - 1 would wrap around
        // to a huge index.
        return history.empty() ? std::string() : history[history.size() - 1]["action"].asString();
    }

    // The BMC's additional entries, the empty slots left out.
    std::vector<std::string> additional()
    {
        std::vector<std::string> ids;
        const Json::Value settings = resource(kSettingsPath);
        for (const Json::Value &e : settings["AdditionalMessageIDs"])
            if (!e["MessageID"].asString().empty())
                ids.push_back(e["MessageID"].asString());
        return ids;
    }
    // The remote and local readers are separate on purpose of the checks: one asks the emulator's
    // resource, the other the agent's document on disk, and a recovered state has to show up in
    // both.
    std::string remoteStatus() { return resource(kSettingsPath)["RequestStatus"].asString(); }
    std::string localStatus()
    {
        return documentObject(kSettingsData)["RequestStatus"].toString().toStdString();
    }
    std::string remoteMessage() { return resource(kSettingsPath)["MessageID"].asString(); }
    bool remoteSelfUpdate() { return resource(kProduct)["IsSelfUpdate"].asBool(); }
    bool localSelfUpdate() { return documentObject(kData)["IsSelfUpdate"].toBool(); }

    // Counts the modifying requests to any resource, not just the settings. The eject is a PATCH
    // as well, so a result of zero also shows that the virtual drive was left alone.
    size_t writesSince(size_t from)
    {
        return requestsSince(from, "PATCH").size() + requestsSince(from, "PUT").size() +
               requestsSince(from, "POST").size();
    }

    // The first argument tells the two callers apart: true is how the service recovers, false how
    // a command does, which decides whose lock makes it defer. Ownership of finish passes to the
    // shared pointer here, so the test must not delete it.
    int recover(bool quiet, RecordingFinish *finish = nullptr)
    {
        CCommandExecutorSharedPtr f(finish ? finish : new RecordingFinish(0));
        if (finish)
            m_finishKeep = f;
        CRecoverCommandExecutor e(quiet, false, &state(), &adapter(), f);
        // Checked before each run, including those that are expected to defer: a recovery that
        // leaves the work to another process is still allowed and says so through its result.
        EXPECT_TRUE(e.isCommandAllowed());
        return e.execute();
    }

    CCommandExecutorSharedPtr m_finishKeep;
};

TEST_F(RecoverTest, NothingToRecoverWritesNothing)
{
    // None of these states is an interrupted stage or deploy. The self-update flag is set in each
    // row to show that the flag alone does not start a recovery.
    for (const char *status : {"Idle", "Staged", "InstallFailed", "Scheduled", "StageFailed",
                               "InstalledPendingReboot"}) {
        SCOPED_TRACE(status);
        apply({status, true});
        insertImage();
        const size_t from = mark();
        const int logFrom = logMark();
        auto *finish = new RecordingFinish(0);
        EXPECT_EQ(recover(true, finish), 28);
        EXPECT_EQ(writesSince(from), 0u);
        EXPECT_EQ(finish->calls, 0);
        EXPECT_EQ(remoteStatus(), status);
        EXPECT_EQ(remoteMessage(), "Before");
        EXPECT_TRUE(localSelfUpdate());
        EXPECT_TRUE(dvdInserted());
        EXPECT_FALSE(logSince(logFrom).contains("Successfully recovered"));
    }
}

// Every branch of an interrupted stage: the schedule's code and option
// choose the state and the additional ids; only "Scheduled" ejects.
TEST_F(RecoverTest, InterruptedStage)
{
    enum Eject { NoEject, Ejects, EjectFails };
    // The rows fall into three groups. No schedule and the codes 1, 3, 7 and 42 give StageFailed.
    // The codes 2, 4, 5 and 6 mean that the schedule is still waiting: with the retry option the
    // request goes back to Scheduled with id 71, with another option or none it ends as
    // ScheduleFailed with id 64. For example, code 6 gives Scheduled with retry but ScheduleFailed
    // with "StageImmediately". The odd spellings show that status and option are compared without
    // regard to case.
    const struct {
        const char *name;
        const char *status;
        int code;
        const char *options;
        Eject eject;
        const char *after;
        // 0 stands for no additional message and is compared with an empty list, so leftovers from
        // the previous row would fail the check.
        int additionalId;
    } rows[] = {
        {"no schedule", "Staging", 0, nullptr, NoEject, "StageFailed", 0},
        {"lower case", "staging", 0, nullptr, NoEject, "StageFailed", 0},
        {"in progress", "Staging", 7, "StageImmediatelyAndRetryAtDeployTime", NoEject,
         "StageFailed", 0},
        {"idle schedule", "Staging", 1, "StageImmediatelyAndRetryAtDeployTime", NoEject,
         "StageFailed", 0},
        {"missed schedule", "Staging", 3, "StageImmediatelyAndRetryAtDeployTime", NoEject,
         "StageFailed", 0},
        {"unknown code", "Staging", 42, "StageImmediatelyAndRetryAtDeployTime", NoEject,
         "StageFailed", 0},
        {"pending, retry", "Staging", 2, "StageImmediatelyAndRetryAtDeployTime", Ejects,
         "Scheduled", 71},
        {"waiting stage and deploy, retry", "STAGING", 4, "stageimmediatelyandretryatdeploytime",
         Ejects, "Scheduled", 71},
        {"waiting retry, retry", "Staging", 5, "STAGEIMMEDIATELYANDRETRYATDEPLOYTIME", Ejects,
         "Scheduled", 71},
        {"waiting deploy, retry, eject fails", "Staging", 6, "StageImmediatelyAndRetryAtDeployTime",
         EjectFails, "Scheduled", 71},
        {"waiting, stage immediately", "Staging", 6, "StageImmediately", NoEject, "ScheduleFailed",
         64},
        {"waiting, along with deploy", "Staging", 4, "StageAlongWithDeploy", NoEject,
         "ScheduleFailed", 64},
        {"waiting, option missing", "Staging", 2, nullptr, NoEject, "ScheduleFailed", 64},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Seed seed{r.status};
        seed.scheduleCode = r.code;
        seed.options = r.options;
        apply(seed);
        // Needed in every row, since a row that ejects leaves the drive empty for the next one.
        insertImage();
        // Refused for both of the unmount's ejects.
        if (r.eject == EjectFails)
            fail("PATCH", kDvdUri, 500, R"({"error":{"code":"Base.1.0.InternalError"}})",
                 2 * CRestAdapter::MAX_ATTEMPTS);
        const int logFrom = logMark();
        auto *finish = new RecordingFinish(0);

        // The same result for all three end states, and also when the eject fails: 57 says that
        // the interrupted stage was dealt with, not which state it ended in.
        EXPECT_EQ(recover(false, finish), 57);
        EXPECT_EQ(remoteStatus(), r.after);
        EXPECT_EQ(localStatus(), r.after);
        EXPECT_EQ(remoteMessage(), "RecoveryStageFailed");
        EXPECT_EQ(additional(), r.additionalId
                                    ? std::vector<std::string>{registryId(r.additionalId)}
                                    : std::vector<std::string>{});
        EXPECT_EQ(finish->calls, 0);
        const QString log = logSince(logFrom);
        // levelOf() is expected to give an empty string for a line that was not logged. The
        // success line belongs to StageFailed alone; the two schedule outcomes must not claim it.
        EXPECT_EQ(levelOf(log, kStageRecovered),
                  QString::fromLatin1(strcmp(r.after, "StageFailed") == 0 ? "[INFO]" : ""));
        switch (r.eject) {
        case NoEject:
            EXPECT_TRUE(dvdInserted());
            EXPECT_FALSE(log.contains("Dismounting ISO"));
            break;
        case Ejects:
            EXPECT_FALSE(dvdInserted());
            EXPECT_EQ(lastMediaAction(), "eject");
            EXPECT_EQ(levelOf(log, kEjected), "[INFO]");
            EXPECT_FALSE(log.contains(kEjectFailed));
            break;
        case EjectFails:
            // The image is still in the drive, yet the status checked above is "Scheduled": a
            // failed dismount is logged as an error and does not hold up the recovery.
            EXPECT_TRUE(dvdInserted());
            EXPECT_EQ(levelOf(log, kEjectFailed), "[ERROR]");
            EXPECT_FALSE(log.contains(kEjected));
            break;
        }
    }
}

// An interrupted deploy: without a self-update it fails at once; during a
// self-update the engine's install details of the staged release decide,
// then a running engine service.
TEST_F(RecoverTest, InterruptedDeploy)
{
    // What the killed deploy left behind. Details8 and RunDetails8 write the same file; they
    // differ in whether an engine start was noted before it. DeployEngine and DeployEngineNoted
    // run the same process; they differ in whether its pid is found in the BMC or in the local
    // note.
    enum Leftover {
        Nothing,
        Details8,
        Details7,
        EngineRunning,
        DeployEngine,
        DeployEngineNoted,
        RunDetails8
    };
    // The result of deploy-finish is not passed on: "release 7, details" lets it return 34 and
    // "finish fails" lets it return 1, and recovery still answers 28 with one call and no write of
    // its own. A running engine is told apart too: the deploy's own engine gives ENGINE_RUNNING,
    // while the engine service during a self-update gives 28.
    const struct {
        const char *name;
        bool selfUpdate;
        QString staging;
        Leftover leftover;
        int finishResult;
        int result;
        const char *after; // nullptr: unchanged
        int finishCalls;
        const char *line;
    } rows[] = {
        // A deploy whose agent was killed: the engine's outcome decides,
        // from details its engine wrote after its note.
        {"no self-update, this run's details", false, kEngine8, RunDetails8, 0, 28, nullptr, 1,
         kFinishesDeploy},
        // An earlier deploy's details, left by a deploy killed before its
        // engine started: the request fails, never stays "Installing".
        {"no self-update, an earlier deploy's details", false, kEngine8, Details8, 0, 58,
         "InstallFailed", 0, kDeployRecovered},
        {"no self-update, the deploy's engine runs", false, kEngine8, DeployEngine, 0,
         CRecoverCommandExecutor::ENGINE_RUNNING, nullptr, 0, kDeployStillRuns},
        // Killed after the engine's note, before its pid reached the BMC.
        {"no self-update, the deploy's engine runs, noted only", false, kEngine8, DeployEngineNoted,
         0, CRecoverCommandExecutor::ENGINE_RUNNING, nullptr, 0, kDeployStillRuns},
        {"no self-update, only the engine service runs", false, kEngine8, EngineRunning, 0, 58,
         "InstallFailed", 0, kDeployRecovered},
        {"release 8, details", true, kEngine8, Details8, 0, 28, nullptr, 1, kFinishRuns},
        {"release 8, details, finish fails", true, kEngine8, Details8, 1, 28, nullptr, 1,
         kFinishRuns},
        {"release 7, details", true, kEngine7, Details7, 34, 28, nullptr, 1, kFinishRuns},
        // Each release looks only at its own report.
        {"release 7, release 8's details", true, kEngine7, Details8, 0, 58, "InstallFailed", 0,
         kDeployRecovered},
        {"release 8, release 7's details", true, kEngine8, Details7, 0, 58, "InstallFailed", 0,
         kDeployRecovered},
        {"no engine tree, release 8's details", true, kNoEngine, Details8, 0, 58, "InstallFailed",
         0, kDeployRecovered},
        {"missing staging directory", true, QStringLiteral("/tmp/recover-nowhere"), Nothing, 0, 58,
         "InstallFailed", 0, kDeployRecovered},
        {"release 8, engine running", true, kEngine8, EngineRunning, 0, 28, nullptr, 0,
         kRuxRunning},
        {"release 7, engine running", true, kEngine7, EngineRunning, 0, 28, nullptr, 0,
         kRuxRunning},
        {"release 8, nothing left", true, kEngine8, Nothing, 0, 58, "InstallFailed", 0,
         kDeployRecovered},
        {"release 7, nothing left", true, kEngine7, Nothing, 0, 58, "InstallFailed", 0,
         kDeployRecovered},
    };
    QDir().mkpath(kRuxBin);
    // QFile::copy() refuses to overwrite, so a copy from an earlier run has to go first.
    QFile::remove(kRuxBin + "/rux_service_x64");
    // The fake engine is copied under the service's file name because isRUXServiceRunning() must
    // find it among the running processes.
    ASSERT_TRUE(QFile::copy(QStringLiteral(FAKERUX_PATH), kRuxBin + "/rux_service_x64"));
    // The deploy's engine, left running by its killed agent: a version
    // query that hangs keeps it alive under the engine's own name.
    QFile::remove(kRuxBin + "/rux_bin_x64");
    ASSERT_TRUE(QFile::copy(QStringLiteral(FAKERUX_PATH), kRuxBin + "/rux_bin_x64"));
    const QString scenario = QStringLiteral("/tmp/recover-hang.json");
    writeFile(scenario, R"({"version_hang":true})");
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Seed seed{QStringLiteral("Installing"), r.selfUpdate, r.staging};
        apply(seed);
        insertImage();
        // The note of an engine start outlives a row. Left in place, it would make the "earlier
        // deploy's details" row look like details of this run and lead to deploy-finish instead of
        // InstallFailed.
        CGlobal::clearEngineStart();
        if (r.leftover == RunDetails8) {
            // The note comes before the details, since details count for this run only if they
            // were written after it. The pid is the test's own: that process is alive, yet the row
            // expects deploy-finish and not a running engine.
            ASSERT_TRUE(CGlobal::recordEngineStart(getpid()));
            writeFile(kDetails8, "<InstallDetails/>");
        }
        if (r.leftover == Details8)
            writeFile(kDetails8, "<InstallDetails/>");
        if (r.leftover == Details7)
            writeFile(kDetails7, "<InstallDetails/>");
        // Both holders live inside the loop, so the processes are also ended when a fatal
        // assertion leaves the test in the middle of a row.
        std::unique_ptr<Running> engine;
        std::unique_ptr<QProcess> deployEngine;
        // Clears the pid that an earlier row stored, so that the noted-only row really depends on
        // the note.
        ASSERT_EQ(state().setInt(kVrKiv, "VRRUXPID", 0), 0);
        if (r.leftover == DeployEngine || r.leftover == DeployEngineNoted) {
            deployEngine = std::make_unique<QProcess>();
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("KIV_FAKERUX_SCENARIO", scenario);
            // Has to be set before the start, because a child gets its environment when it is
            // created.
            deployEngine->setProcessEnvironment(env);
            deployEngine->start(kRuxBin + "/rux_bin_x64", {"-v"});
            ASSERT_TRUE(deployEngine->waitForStarted(30000));
            // This is the one difference between the two rows with a running deploy engine: here
            // the BMC knows the pid, in the other branch just the local engine note does.
            if (r.leftover == DeployEngine)
                ASSERT_EQ(state().setInt(kVrKiv, "VRRUXPID", qint32(deployEngine->processId())), 0);
            else
                ASSERT_TRUE(CGlobal::recordEngineStart(deployEngine->processId()));
        }
        if (r.leftover == EngineRunning) {
            engine = std::make_unique<Running>(kRuxBin + "/rux_service_x64", QStringList(), false);
            // The service copy prints no ready line, so the row waits until the product's own
            // probe sees it; otherwise recovery could run before the process is visible.
            ASSERT_TRUE(waitFor([] { return CGlobal::isRUXServiceRunning(); }));
        }
        // Taken after the pid and the other seeds are written, as those are requests too and the
        // unchanged rows expect exactly zero.
        const size_t from = mark();
        const int logFrom = logMark();
        auto *finish = new RecordingFinish(r.finishResult);

        EXPECT_EQ(recover(true, finish), r.result);
        EXPECT_EQ(finish->calls, r.finishCalls);
        const QString log = logSince(logFrom);
        EXPECT_EQ(levelOf(log, QLatin1String(r.line)), "[INFO]");
        if (r.after) {
            EXPECT_EQ(remoteStatus(), r.after);
            EXPECT_EQ(localStatus(), r.after);
            EXPECT_EQ(remoteMessage(), "RecoveryDeployFailed");
            EXPECT_EQ(additional(), std::vector<std::string>{});
            // Cleared only when a self-update was interrupted.
            EXPECT_FALSE(localSelfUpdate());
            EXPECT_FALSE(remoteSelfUpdate());
        } else {
            EXPECT_EQ(writesSince(from), 0u);
            EXPECT_EQ(remoteStatus(), "Installing");
            EXPECT_EQ(remoteMessage(), "Before");
            EXPECT_EQ(localSelfUpdate(), r.selfUpdate);
        }
        // Holds for every row: recovering a deploy does not eject the image, whatever the outcome.
        EXPECT_TRUE(dvdInserted());
        QFile::remove(kDetails8);
        QFile::remove(kDetails7);
        if (deployEngine) {
            deployEngine->kill();
            deployEngine->waitForFinished(30000);
        }
        engine.reset();
        // The process list may lag behind the kill, and a service still seen here would make the
        // next self-update row take it for a running engine.
        ASSERT_TRUE(waitFor([] { return !CGlobal::isRUXServiceRunning(); }));
    }
}

// A self-update flag that is already false is left alone.
TEST_F(RecoverTest, DeployWithoutSelfUpdateLeavesTheFlagUnwritten)
{
    apply({QStringLiteral("Installing"), false});
    const size_t from = mark();
    // 58 shows that the state was written, so the loop below has requests to look at and does not
    // pass merely because nothing was sent.
    EXPECT_EQ(recover(false), 58);
    for (const Request &r : requestsSince(from, "PATCH"))
        EXPECT_EQ(parse(r.body).isMember("IsSelfUpdate"), false) << r.path;
    EXPECT_FALSE(localSelfUpdate());
}

// A refused state write is never taken for a recovery: the state stays,
// the self-update flag stays, and the callers see a failure.
TEST_F(RecoverTest, RefusedStateWrite)
{
    const struct {
        const char *name;
        Seed seed;
    } rows[] = {
        {"stage", {QStringLiteral("Staging"), false}},
        {"deploy", {QStringLiteral("Installing"), false}},
        {"self-update", {QStringLiteral("Installing"), true}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        apply(r.seed);
        // More refusals than one recovery uses up with its retries, so that no later attempt gets
        // through. The remainder stays scripted and is drained at the end of the row.
        fail("PATCH", kSettingsPath, 500, "{}", 60);
        const int logFrom = logMark();
        const int result = recover(true);
        // Not 57 or 58, which the callers take for a finished recovery.
        EXPECT_EQ(result, 1);
        EXPECT_EQ(remoteStatus(), r.seed.requestStatus.toStdString());
        // The flag is in another resource, whose writes are not refused. A cleared flag here would
        // mean that recovery went on after the state write had failed.
        EXPECT_EQ(remoteSelfUpdate(), r.seed.selfUpdate);
        EXPECT_EQ(localSelfUpdate(), r.seed.selfUpdate);
        EXPECT_FALSE(logSince(logFrom).contains("Successfully recovered"));
        // The rest of the scripted failures go before the next row.
        int drained = 0;
        // Each failed write uses up at least one refusal, so 60 tries are enough for the 60
        // scripted. The value differs from try to try, so no write repeats the one before.
        while (drained < 60 && state().setString(kSettings, "MessageID",
                                                 QStringLiteral("drain%1").arg(drained)) != 0)
            ++drained;
        ASSERT_LT(drained, 60);
        restart();
    }
}

// The service leaves the work to a running command instance, a command to
// a running service; the other probe does not defer.
TEST_F(RecoverTest, AnotherAgentProcessOwnsTheWork)
{
    {
        // The ready line tells that the locker holds its lock. The block ends this process before
        // the service part starts, so the two probes are tested separately.
        Running command(QStringLiteral(TEST_LOCKER_PATH),
                        {QLatin1String(kBin), QStringLiteral("--ondemand")}, true);
        // Without this the deferring call below could pass or fail for the wrong reason; the same
        // holds for the service probe further down.
        ASSERT_TRUE(CGlobal::isOnDemandInstanceRunning());
        apply({QStringLiteral("Staging")});
        size_t from = mark();
        // The deferring call comes first because it changes nothing, so the call after it works on
        // the same seeded state without a second apply().
        EXPECT_EQ(recover(true), 28);
        EXPECT_EQ(writesSince(from), 0u);
        EXPECT_EQ(remoteStatus(), "Staging");
        // A command instance does not stop another command's recovery.
        EXPECT_EQ(recover(false), 57);
        EXPECT_EQ(remoteStatus(), "StageFailed");
    }
    // A service instance: the holder of this program directory's service
    // lock.
    QDir().mkpath(kServiceBin);
    QFile::remove(kServiceBin + "/kiv");
    ASSERT_TRUE(QFile::copy(QStringLiteral(TEST_LOCKER_PATH), kServiceBin + "/kiv"));
    {
        // The locker is given this test's own lock directory, so the lock it takes is the one that
        // the probe in this process looks at.
        Running service(kServiceBin + "/kiv",
                        {CGlobal::m_lockDir.absolutePath(), QStringLiteral("/svc")}, true);
        ASSERT_TRUE(CGlobal::isServiceInstanceRunning());
        apply({QStringLiteral("Installing"), true});
        size_t from = mark();
        EXPECT_EQ(recover(false), 28);
        EXPECT_EQ(writesSince(from), 0u);
        EXPECT_EQ(remoteStatus(), "Installing");
        EXPECT_TRUE(localSelfUpdate());
        // The service's own recovery is not stopped by a service instance; otherwise a service
        // would wait for itself and no interrupted deploy would be recovered.
        EXPECT_EQ(recover(true), 58);
        EXPECT_EQ(remoteStatus(), "InstallFailed");
        EXPECT_FALSE(localSelfUpdate());
    }
}

#else

// ---- end to end: the real program against the emulator ----

QByteArray readAll(const QString &path)
{
    // A file that cannot be opened gives the same empty array as an empty file. TearDown uses this
    // to tell that there are no settings to restore.
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every log the agent's processes wrote, commands and service.
QString agentLogs()
{
    // The files are joined in name order, so comparing two positions in the text says something
    // about time only when both lines come from the same file.
    QString text;
    const QFileInfoList files =
        QDir(QStringLiteral("/var/tmp/kiv"))
            .entryInfoList({QStringLiteral("kiv_*.log"), QStringLiteral("kivservice_*.log")},
                           QDir::Files, QDir::Name);
    for (const QFileInfo &f : files)
        text += QString::fromUtf8(readAll(f.filePath()));
    return text;
}

// An Mk9 server over the channel: the update-mode decision is the baseline
// path, on which commands and the service recover first.
class RecoverEndToEndTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        if (HasFatalFailure())
            return;
        // Row 18 builds its whole graph, deploy and deploy-finish included.
        if (!CCommandExecutorFactory::isClassBuilt(QStringLiteral("CInstallCommandExecutor")) ||
            !CCommandExecutorFactory::isClassBuilt(QStringLiteral("CInstallFinishCommandExecutor")))
            GTEST_SKIP() << "the recover graph is not complete in this build";
        // The test and the program it starts have to agree on the program directory, since the
        // service lock goes by it.
        ASSERT_EQ(CGlobal::applicationDirPath(), QLatin1String(kBin));
        facts(R"({"generation":6,"security_state":3,"firmware_major":7,"firmware_minor":10})");
        registerAgent(false);
        put(kAppliancePath, kValidServer);
        // The program is started without credentials on its command line, so they have to be
        // stored before it runs.
        ASSERT_EQ(state().saveCredentials(QLatin1String(kUser), QLatin1String(kPassword)), 0);
        // The original text is kept for TearDown, because the file belongs to the installed
        // program and is shared by the tests.
        m_settings = readAll(kConf);
        QByteArray scaled = m_settings;
        // The assertion below catches a configuration without this exact line, where the
        // replacement would silently change nothing and the tests would run at full length.
        scaled.replace("scale=1\n", "scale=20\n");
        ASSERT_TRUE(scaled.contains("scale=20\n"));
        // The network bounds stay 30 s and 300 s after the scale.
        scaled += "\n[timeouts]\nhttp_connect_ms=600000\nhttp_io_ms=6000000\n";
        // With the scale of 20 the two limits come out as 600000 / 20 = 30000 ms and 6000000 / 20
        // = 300000 ms.
        writeFile(kConf, scaled);
        // Old logs go as well, so that agentLogs() finds lines of this test alone and a "not
        // logged" check is not upset by an earlier one.
        QDir(QStringLiteral("/var/tmp/kiv")).removeRecursively();
        QDir().mkpath(QStringLiteral("/var/tmp/kiv/stagingdirectory"));
        ASSERT_EQ(chmod("/var/tmp/kiv", 0700), 0);
        ASSERT_EQ(state().setString(kVrKiv, "StagingDirectory",
                                    QStringLiteral("/var/tmp/kiv/stagingdirectory")),
                  0);
        // The common starting point is an interrupted stage; the self-update test overwrites it
        // with "Installing".
        ASSERT_EQ(state().setString(kSettings, "RequestStatus", "Staging"), 0);
    }
    void TearDown() override
    {
        // The service is stopped before its configuration is put back and the base class cleans
        // up. After a skipped SetUp there is no service and m_settings is empty, so neither step
        // does anything.
        m_service.reset();
        if (!m_settings.isEmpty())
            writeFile(kConf, m_settings);
        StateInterfaceTest::TearDown();
    }

    // An exit code of -1 means that the program did not start or end in time, -2 that it crashed;
    // neither can be mistaken for a code that a test expects.
    struct Result {
        int exitCode = -1;
        QString out;
    };
    Result kiv(const QStringList &arguments)
    {
        QProcess p;
        // Errors and normal output end up in one text, so the checks on out cover both streams.
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("/opt/kiv/bin/kiv"), arguments);
        Result r;
        if (!p.waitForStarted(20000) || !p.waitForFinished(300000)) {
            p.kill();
            p.waitForFinished(10000);
            ADD_FAILURE() << "kiv " << arguments.join(' ').toStdString() << " did not end";
            return r;
        }
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
        r.out = QString::fromUtf8(p.readAll());
        return r;
    }
    // The BMC's value, as a new process reads it.
    std::string remote(const char *key)
    {
        // Other processes changed the state since this one last read it, so the objects are
        // renewed before the value is read from the BMC.
        restart();
        QString etag;
        return m_rest->readString(kSettings, QLatin1String(key), etag).toStdString();
    }

    const QString kConf = QStringLiteral("/opt/kiv/vital/kiv.conf");
    QByteArray m_settings;
    std::unique_ptr<Running> m_service;
};

TEST_F(RecoverEndToEndTest, CommandOnTheBaselinePathRecoversFirst)
{
    const Result r = kiv({QStringLiteral("-clearstaging")});
    // The recovery's own 57 must not become the exit code: the command goes on and ends with its
    // own success.
    EXPECT_EQ(r.exitCode, 0) << r.out.toStdString();
    EXPECT_EQ(remote("RequestStatus"), "StageFailed");
    EXPECT_EQ(remote("MessageID"), "RecoveryStageFailed");
    const QString log = agentLogs();
    const int recovered = log.indexOf(kStageRecovered);
    EXPECT_GE(recovered, 0);
    // The search starts at the recovery line, so a match proves that the staging directory was
    // cleared after the recovery.
    EXPECT_GT(log.indexOf(QLatin1String("Cleared Staging directory"), recovered), recovered);
    EXPECT_FALSE(r.out.contains("Recovery failed")) << r.out.toStdString();
}

TEST_F(RecoverEndToEndTest, ServiceCycleRecoversAndGoesOn)
{
    // The service logs this mode when it goes on, which is the text that the wait below looks for
    // behind the recovery line.
    ASSERT_EQ(state().setString(kVrKiv, "Mode", "AutoStage"), 0);
    m_service = std::make_unique<Running>(QStringLiteral("/opt/kiv/bin/kiv"),
                                          QStringList{QStringLiteral("/svc")}, false);
    // The cycle logs the mode it goes on with once the recovery passed.
    ASSERT_TRUE(waitFor(
        [] {
            const QString log = agentLogs();
            const int recovered = log.indexOf(kStageRecovered);
            return recovered >= 0 && log.indexOf(QLatin1String("mode=AutoStage"), recovered) > 0;
        },
        120000))
        << agentLogs().right(4000).toStdString();
    const QString log = agentLogs();
    // The service has to treat 57 as a passed recovery: the code is logged, and the failure line
    // must be absent.
    EXPECT_GE(log.indexOf(QLatin1String("retCode=57")), 0);
    EXPECT_FALSE(log.contains(QLatin1String("KIV Recovery failed")));
}

// A stop while a service owns the interrupted stage: the command's
// recovery leaves the state to the service, whose gate then refuses.
TEST_F(RecoverEndToEndTest, StopIsRefusedWhileTheServiceOwnsTheStage)
{
    QDir().mkpath(kServiceBin);
    QFile::remove(kServiceBin + "/kiv");
    ASSERT_TRUE(QFile::copy(QStringLiteral(TEST_LOCKER_PATH), kServiceBin + "/kiv"));
    // The holder of the agent's service lock.
    m_service = std::make_unique<Running>(
        kServiceBin + "/kiv", QStringList{QStringLiteral("/opt/kiv/bin"), QStringLiteral("/svc")},
        true);
    const Result r = kiv({QStringLiteral("-stop")});
    // The refusal (15) leaves the program with status 1.
    EXPECT_EQ(r.exitCode, 1) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("Current deploy status is Staging. stop command is not allowed"))
        << r.out.toStdString();
    // Together with the missing recovery line this shows that the command deferred; had it
    // recovered, the status would be StageFailed and the refusal would not name Staging.
    EXPECT_EQ(remote("RequestStatus"), "Staging");
    EXPECT_FALSE(agentLogs().contains(kStageRecovered));
}

// A self-update cut off while the engine deployed, its install details
// left: the command's recovery runs the real deploy-finish of the recover
// graph, whose decision is what the BMC ends with.
TEST_F(RecoverEndToEndTest, InterruptedSelfUpdateIsFinishedFromTheInstallDetails)
{
    const QString engine = QStringLiteral("/var/tmp/kiv/engine8");
    QProcess make;
    make.setProcessChannelMode(QProcess::MergedChannels);
    make.start(QStringLiteral(MAKE_ENGINE_DIR_PATH),
               {QStringLiteral("--fake"), QStringLiteral(FAKERUX_PATH), QStringLiteral("--release"),
                QStringLiteral("8.1.0"), engine});
    ASSERT_TRUE(make.waitForFinished(120000) && make.exitCode() == 0)
        << make.readAll().toStdString();
    {
        // As a stage records them: the engine's files, for its log script.
        CVRRUXAdapter recorder(engine, engine, &state(), false, true);
        ASSERT_EQ(recorder.recordEngineDigests(), 0);
    }
    // The engine's pid, its process gone.
    QProcess ended;
    // A short-lived process supplies a pid that was really in use. Waiting for its end also reaps
    // it, so it no longer counts as running when recovery looks.
    ended.start(QStringLiteral("/bin/sleep"), {QStringLiteral("0.1")});
    ASSERT_TRUE(ended.waitForStarted(30000));
    const qint64 pid = ended.processId();
    ASSERT_TRUE(ended.waitForFinished(30000));
    const QString details = QStringLiteral("/var/log/rux/localhost/RUX_InstallDetails.xml");
    QDir().mkpath(QFileInfo(details).path());
    // The report tells of an overall success with one component that asks for a reboot, which is
    // why the BMC is expected to end with InstalledPendingReboot and not a plain success.
    writeFile(details,
              "<InstallDetails><IsInstallerSuccess>true</IsInstallerSuccess><NodeReturnCode>1"
              "</NodeReturnCode><ComponentResults><Component><ComponentName>nic-5.1.rpm"
              "</ComponentName><InstalledVersion>5.1</InstalledVersion><PreviousVersion>5.0"
              "</PreviousVersion><IsComponentSuccess>true</IsComponentSuccess>"
              "<ComponentReturnCode>SuccessRebootRequired</ComponentReturnCode></Component>"
              "</ComponentResults></InstallDetails>");
    ASSERT_EQ(state().setString(kVrKiv, "StagingDirectory", engine), 0);
    ASSERT_EQ(state().setString(kSettings, "RequestStatus", "Installing"), 0);
    ASSERT_EQ(state().setBool(kVrKiv, "IsSelfUpdate", true), 0);
    // The ended process's pid takes the place of the engine's, so recovery meets a deploy whose
    // engine is gone and whose report is there.
    ASSERT_EQ(state().setInt(kVrKiv, "VRRUXPID", qint32(pid)), 0);

    // A status query is enough to trigger the recovery, and it adds no state change of its own to
    // what is checked below.
    const Result r = kiv({QStringLiteral("-status")});
    const QString log = agentLogs();
    EXPECT_FALSE(r.out.contains("Recovery failed")) << r.out.toStdString();
    const int runs =
        log.indexOf(QLatin1String("RUX_InstallDetails.xml exists; running deploy finish"));
    EXPECT_GE(runs, 0) << log.right(4000).toStdString();
    // Looked for behind the line that announces deploy-finish, so it proves that the real executor
    // took the engine for finished within this recovery.
    EXPECT_GT(log.indexOf(QLatin1String("RUX process finished"), runs), runs)
        << r.out.toStdString();
    // The recover graph hands no initialisation: nothing is imported.
    EXPECT_FALSE(log.contains(QLatin1String("Performing the initialization related to")));
    EXPECT_EQ(remote("RequestStatus"), "InstalledPendingReboot");
    restart();
    // Deploy-finish also closes the self-update: with the flag or the pid left behind, a later run
    // would still see an unfinished one.
    EXPECT_FALSE(state().getBool(kVrKiv, "IsSelfUpdate"));
    EXPECT_EQ(state().getInt(kVrKiv, "VRRUXPID"), 0);
    // The report lies outside the directory that SetUp wipes, so the test removes it itself.
    QFile::remove(details);
}

#endif

} // namespace
