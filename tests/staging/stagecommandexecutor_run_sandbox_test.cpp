// The stage command's execute inside sim/sandbox: the state interface over
// the HTTPS road to the emulated BMC, the real verification service with
// the test build's data, the real clear-staging executor, bundles made by
// make-bundle and unpacked at "/mnt/boot" for the offline road, and the
// fake engine as the bundle's engine. Installed in /opt/kiv/bin, so the
// document directory is the agent's own. A clock whose monotonic time only
// moves with the agent's pauses (and where a test moves it) holds the
// stage's budget still while real work goes on.
#include "stagetestsupport.h"

#include "app/staging/stagecommandexecutor.h"
#include "core/cryptointerface.h"
#include "engines/engine/vrruxadapter.h"
#include "engines/status/clearstagingdirectorycommandexecutor.h"
#include "engines/verify/securityutilitylinux.h"
#include "timesource.h"

#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <set>

namespace {

using namespace statetest;
using namespace stagetest;
namespace et = enginetest;

const QString kBoot = QStringLiteral("/mnt/boot");
const QString kP = QStringLiteral("/mnt/boot/packages");
// The fixture writes this path into the kVrKiv record as StagingDirectory, and the tests then look
// at the same path for what the stage left there, so both uses have to go through this constant.
const QString kS = QStringLiteral("/var/tmp/kiv/stagingdirectory");
// Scratch space, emptied and made again by SetUp. It holds the made image b.iso, extra packages
// and the small test file systems.
const QString kWork = QStringLiteral("/var/tmp/kivstagework");
const QString kBin = QStringLiteral("/opt/kiv/bin");
// Two hours in milliseconds (7200 s). DryRunBudgetAtItsBound works back from it to leave an exact
// remainder, so it has to equal the budget the stage itself counts down; any difference would
// shift the cases there off their bounds.
constexpr qint64 kBudgetMs = 7200000;
// Has to be the same text as the password inside the URIs of
// BaselineUriIsCheckedAndOnlyShownMasked. If the two drift apart, the searches for it pass without
// looking for anything that was used.
const char kSecret[] = "Secr3tPw";

// Monotonic time moves only with the agent's pauses (which are real, cut
// by the time scale) and with what a test adds; the wall clock is real.
class StageClock : public CTimeSource
{
public:
    QDateTime now() override { return QDateTime::currentDateTime(); }
    qint64 monotonicMs() override { return m_monotonic.load(); }
    void sleep(const struct timespec &interval) override
    {
        nanosleep(&interval, nullptr);
        // Adds the interval asked for, not the time that really passed, so a late wake-up or an
        // interrupted nanosleep does not change what the stage sees. An interval of 1 s and
        // 500000000 ns adds 1500; less than a millisecond adds nothing.
        m_monotonic += qint64(interval.tv_sec) * 1000 + interval.tv_nsec / 1000000;
    }
    // Atomic, so a test or hook can move it while another thread reads it. Tests add to it or
    // compare two readings, so its starting value carries no meaning.
    std::atomic<qint64> m_monotonic{1000};
};

// The real verification service; a hook runs after its engine check, which
// is the last step before the dry run that takes no pause.
class HookedSecurity : public CSecurityUtilityLinux
{
public:
    int verifyRUXFiles(const QString &directory) override
    {
        // The real result is kept and returned unchanged after the hook, so a hook can move the
        // clock but cannot alter the verdict. The hook runs after a failed check as well.
        const int result = CSecurityUtilityLinux::verifyRUXFiles(directory);
        if (m_afterRuxCheck)
            m_afterRuxCheck();
        return result;
    }
    // Empty unless a test sets it, hence the test before the call: calling an empty std::function
    // throws. A new assignment replaces the former hook, which lets a loop set one for each case.
    std::function<void()> m_afterRuxCheck;
};

// A clear-staging executor that answers as told and counts its runs.
class CountingClear : public CCommandExecutor
{
public:
    CountingClear(CKIVMetaDataInterface *state, int answer)
        : CCommandExecutor(true, true, state), m_answer(answer)
    {
    }
    int execute() override
    {
        ++m_runs;
        return m_answer;
    }
    // Fixed to true, so that permission cannot decide the outcome and the answer given by execute
    // is what counts.
    bool isCommandAllowed() override { return true; }
    int m_answer;
    // Read by the test after the run, so the test has to keep its own QSharedPointer to this type
    // and not just pass a temporary to run.
    int m_runs = 0;
};

struct Bundle {
    QStringList options; // for make-bundle
    bool emptyRoot = false;
};

class StageRunTest : public StageTestBase
{
protected:
    // Brings every test to the same start: a pending online request with a baseline URI, on-demand
    // mode, no retries, no saved logs, an empty /mnt/boot and no staging directory. A test then
    // changes just what it is about. If a fatal assertion fails in here, Google Test skips the
    // test body.
    void SetUp() override
    {
        StageTestBase::SetUp();
        registerAgent();
        put(kServerPath, kValidServer);
        put(kAppliancePath, kValidServer);
        // Installed before any stage is built, so the stage's budget is measured on m_clock from
        // its start. TearDown takes it out again.
        m_clockScope = std::make_unique<ScopedTimeSource>(&m_clock);
        // Cuts the agent's pauses to a hundredth: a retry delay of 600 s becomes 6 s.
        // MountAttemptsFollowTheRetryCount divides by the same 100, so change both together.
        CGlobal::setTimeScale(100);
        CGlobal::m_lockDir = QDir(kBin);
        CCryptoInterface::setWrapKey(QString());
        et::clearFakeState();
        QDir().mkpath(QStringLiteral("/var/log/rux"));
        QDir().mkpath(QStringLiteral("/var/tmp/kiv"));
        // Removed and not made again, so the stage has to create it itself. The scratch and boot
        // directories are made again right away, because the tests need them to exist, even when
        // empty.
        QDir(kS).removeRecursively();
        QDir(kWork).removeRecursively();
        QDir().mkpath(kWork);
        QDir(kBoot).removeRecursively();
        QDir().mkpath(kBoot);
        // A record left by an earlier test would name the same staging directory with other
        // contents, and an engine whose files differ from the record is refused, as the end of
        // StagesTheNeededPackagesIntoTheLayout shows.
        QFile::remove(CVRRUXAdapter::engineDigestsFilePath());

        set(kSettings, "RequestStatus", "Pending");
        set(kSettings, "OperationMode", "Online");
        set(kSettings, "UriBaseline", "https://h/b.iso");
        set(kSettings, "UpdateSubOperationAllowed", "");
        // Without retries a failing mount is tried once, which keeps the many cases that end with
        // 40 quick.
        ASSERT_EQ(state().setInt(kSettings, "StageRetryCount", 0), 0);
        ASSERT_EQ(state().setInt(kSettings, "StageRetryDelay", 1), 0);
        ASSERT_EQ(state().setBool(kSettings, "SaveLogs", false), 0);
        ASSERT_EQ(state().setBool(kSettings, "DirectDeploy", false), 0);
        set(kVrKiv, "Mode", "ondemand");
        set(kVrKiv, "StagingDirectory", kS);
        set(kVrKiv, "OperationRequestor", "");
        // A new service for each test, so a hook set by one test cannot run in the next.
        m_security = QSharedPointer<HookedSecurity>::create();
    }
    void TearDown() override
    {
        // A process left running here would be found by isRUXServiceRunning in the tests that
        // follow, and their stages would end with 50. Tests that started none skip this.
        if (m_service.state() != QProcess::NotRunning) {
            m_service.kill();
            m_service.waitForFinished(20000);
        }
        // The list has the newest mount first, so a mount made inside another goes before the one
        // that holds it. MNT_DETACH takes a mount out of the tree even while something still has
        // it open, so the next SetUp can remove the directories.
        for (const QString &m : m_mounts)
            ::umount2(QFile::encodeName(m).constData(), MNT_DETACH);
        // The scale is global and outlives the fixture, so it has to be put back by hand.
        CGlobal::setTimeScale(1);
        m_clockScope.reset();
        StageTestBase::TearDown();
    }

    // A failed assertion in here is recorded as fatal but returns from this helper alone, so the
    // calling test body goes on. The same holds for the other void helpers that assert, such as
    // bundle, scenario and mountTmpfs.
    void set(const QString &ns, const char *key, const QString &value)
    {
        ASSERT_EQ(state().setString(ns, QLatin1String(key), value), 0) << key;
    }

    // Builds a new executor for each call, so several runs in one test share just the records, the
    // directories and the clock. The offline argument is the environment and is separate from the
    // OperationMode setting: when the two disagree, the gate ends the run with 15. A test that
    // wants to go further has to set both alike.
    int run(bool offline, const CCommandExecutorSharedPtr &clear = CCommandExecutorSharedPtr(),
            bool queued = false)
    {
        // Without a clear argument the real executor empties the staging directory. Tests pass a
        // CountingClear when they need to count the runs, to force a failure, or when the
        // directory is a mount point that cannot be removed.
        const CCommandExecutorSharedPtr cs =
            clear ? clear
                  : CCommandExecutorSharedPtr(new CClearStagingDirectoryCommandExecutor(
                        true, true, &state(), true, false));
        CStageCommandExecutor stage(true, true, &adapter(), &state(), cs, m_security, offline,
                                    queued);
        return stage.execute();
    }

    // A made bundle unpacked at /mnt/boot with the older test engine.
    void bundle(const QStringList &extra, bool withEngine = true)
    {
        QString out;
        ASSERT_TRUE(makeBundle(extra, kWork + "/b.iso", &out, withEngine)) << out.toStdString();
        // The files are extracted without mounting the image; xorriso restores files to disk only
        // with osirrox switched on. Extraction adds to what is already in /mnt/boot, so a test
        // that unpacks a second bundle has to empty that directory first.
        ASSERT_EQ(runTool(QStringLiteral("xorriso"),
                          {"-osirrox", "on", "-indev", kWork + "/b.iso", "-extract", "/", kBoot},
                          &out),
                  0)
            << out.toStdString();
        // Unpacked as the image shows it: read-only to all but root.
        ASSERT_EQ(runTool(QStringLiteral("chmod"), {"-R", "u+w,go-w", kBoot}), 0);
    }
    // The usual bundle, and more.
    void usualBundle(const QStringList &extra = {}) { bundle(usualBundleOptions(kWork) + extra); }

    static QByteArray report(const QStringList &needed, bool failedDependency = false)
    {
        return combinedReport(needed, failedDependency);
    }
    // Sets what the fake engine will answer, so it has to be called before run. The default
    // version 7.4.2 is accepted while 7.3.9 ends with 49. Tests that loop call clearFakeState
    // first, so that engineRuns counts from zero for each case.
    void scenario(const QByteArray &stageReport, int exitCode = 0,
                  const QByteArray &version = "7.4.2", const QByteArray &details = QByteArray())
    {
        ASSERT_TRUE(writeStageScenario(stageReport, exitCode, version, details));
    }
    static std::string key(int statusId) { return messageKey(statusId); }
    static std::string bare(int statusId) { return bareKey(statusId); }
    void mountTmpfs(const QString &dir, const QString &options)
    {
        QDir().mkpath(dir);
        ASSERT_EQ(::mount("stagetest", QFile::encodeName(dir).constData(), "tmpfs", 0,
                          options.toLatin1().constData()),
                  0);
        // Put in front, so TearDown unmounts in reverse order. A mount that failed has already
        // returned above and is not listed.
        m_mounts.prepend(dir);
    }

    // Declared before m_clockScope on purpose: members are destroyed in reverse order, so the
    // scope that refers to this clock goes first even if TearDown did not reset it.
    StageClock m_clock;
    std::unique_ptr<ScopedTimeSource> m_clockScope;
    QSharedPointer<HookedSecurity> m_security;
    QStringList m_mounts;
    QProcess m_service;
};

// ---- the gate ----

TEST_F(StageRunTest, GateDecidesBeforeAnythingIsTouched)
{
    // A result of 15 is a refusal by the gate. A result of 40 or 43 means that the gate let the
    // stage through and it then failed for want of an image or a bundle. With autodeploy, for
    // example, StageDeploy reaches 40, while Deploy alone gives 15 and leaves the request Pending.
    struct Case {
        const char *name;
        bool offline;
        const char *operationMode;
        const char *requestStatus;
        const char *mode;
        const char *allowed;
        int result; // passed: 40 online (no image), 43 offline (no bundle)
        const char *requestAfter;
        const char *messageAfter; // empty: not looked at
        const char *shown;
    };
    const Case cases[] = {
        {"staged in lower case", false, "Online", "staged", "ondemand", "", 40, "StageFailed",
         "VirtualMediaMountingFailed", "ISO Mounting failed; Staging Failed"},
        {"installing", false, "Online", "Installing", "ondemand", "", 15, "Installing", "",
         "Current deploy status is Installing. Staging not allowed"},
        {"autodeploy naming the stage", false, "Online", "Pending", "autodeploy", "StageDeploy", 40,
         "StageFailed", "VirtualMediaMountingFailed", ""},
        {"autodeploy with deploy alone", false, "Online", "Pending", "autodeploy", "Deploy", 15,
         "Pending", "WaitingForUpdateManagerInstruction", ""},
        {"offline in capitals", true, "OFFLINE", "Pending", "ondemand", "", 43, "StageFailed",
         "BaselineUriIsNotAnZPK", "Stage Command, Mode is recognised as Offline"},
        {"offline environment, online mode", true, "Online", "Pending", "ondemand", "", 15,
         "Pending", "",
         "Mode is recognised as Online but Environment is Offline. Command will not proceed"},
        {"online environment, offline mode", false, "offline", "Pending", "ondemand", "", 15,
         "Pending", "",
         "Mode is recognised as Offline, but the Environment is Online. Command will not proceed"},
    };
    // Every setting the gate reads is written anew for each case, since a case that passes the
    // gate leaves the request as StageFailed.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set(kSettings, "RequestStatus", c.requestStatus);
        set(kSettings, "OperationMode", c.operationMode);
        set(kSettings, "UpdateSubOperationAllowed", c.allowed);
        set(kSettings, "MessageID", "Untouched");
        set(kVrKiv, "Mode", c.mode);
        EXPECT_EQ(run(c.offline), c.result);
        EXPECT_EQ(settingsText("RequestStatus"), c.requestAfter);
        // An empty messageAfter means that the value planted before the run must still be there:
        // those refusals may not write a message at all.
        if (*c.messageAfter)
            EXPECT_EQ(settingsText("MessageID"), c.messageAfter);
        else
            EXPECT_EQ(settingsText("MessageID"), "Untouched");
        if (*c.shown)
            EXPECT_TRUE(logged(QLatin1String(c.shown)));
    }
}

TEST_F(StageRunTest, RunningEngineServiceRefusesWith50)
{
    // The fake engine is copied to this file name so that isRUXServiceRunning takes the process
    // for the engine's service.
    const QString program = kWork + "/vrrux_service_x64";
    ASSERT_TRUE(QFile::copy(QStringLiteral(FAKERUX_PATH), program));
    ASSERT_EQ(chmod(QFile::encodeName(program).constData(), 0755), 0);
    m_service.start(program, QStringList());
    ASSERT_TRUE(m_service.waitForStarted(20000));
    // The process may be started before it can be detected, so this polls for up to 200 times 20
    // ms, about 4 s. It waits in real time and leaves the stage's clock alone. The assertion that
    // follows keeps a slow start from looking like a wrong stage result.
    for (int i = 0; i < 200 && !CGlobal::isRUXServiceRunning(); ++i)
        QThread::msleep(20);
    ASSERT_TRUE(CGlobal::isRUXServiceRunning());
    EXPECT_EQ(run(false), 50);
    // This refusal is not a failed stage: the request stays Pending and the reason is found among
    // the additional messages.
    EXPECT_EQ(settingsText("RequestStatus"), "Pending");
    EXPECT_TRUE(hasAdditional(50))
        << Json::writeString(Json::StreamWriterBuilder(), resource(kSettingsPath));
    EXPECT_TRUE(logged("An instance of RUX is already running. Staging not allowed"));
}

TEST_F(StageRunTest, QueuedUpdateModeOnlyClearsTheStagingDirectory)
{
    set(kSettings, "MessageID", "Untouched");
    auto clear = QSharedPointer<CountingClear>::create(&state(), 0);
    // Marks the place in the recorded requests from which the PATCH calls are counted. Comparing
    // the values alone would miss a write that put the same value back.
    const size_t from = mark();
    EXPECT_EQ(run(false, clear, true), 1);
    EXPECT_EQ(clear->m_runs, 1);
    EXPECT_EQ(settingsText("RequestStatus"), "Pending");
    EXPECT_EQ(settingsText("MessageID"), "Untouched");
    EXPECT_EQ(count(from, "PATCH", kSettingsPath), 0u);
    EXPECT_TRUE(logged("Oxa queued updates mode is enabled, staging operation is not required"));
}

// ---- the request and its options ----

TEST_F(StageRunTest, RebootOptionsAreNormalisedUnlessExact)
{
    struct Case {
        const char *action;
        const char *after;
        int delay;
        const char *message;
    };
    // The two exact spellings, No and IfNeeded, keep the caller's message. The others become
    // IfNeeded and lose it: "ifneeded" with the message "keep" ends as IfNeeded with "Rebooting
    // this server". The delay of 60 stays in each case.
    const Case cases[] = {
        {"ifneeded", "IfNeeded", 60, "Rebooting this server"},
        {"Yes", "IfNeeded", 60, "Rebooting this server"},
        {"No", "No", 60, "keep"},
        {"IfNeeded", "IfNeeded", 60, "keep"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        HSharedPtr options(new CHIntent);
        options->setString(QStringLiteral("Action"), QLatin1String(c.action));
        options->setInt(QStringLiteral("DelaySeconds"), 60);
        options->setString(QStringLiteral("RebootMessage"), QStringLiteral("keep"));
        ASSERT_EQ(state().setHIntent(kSettings, QStringLiteral("RebootOptions"), options), 0);
        set(kSettings, "RequestStatus", "Pending");
        // The run ends with 40 because there is no image, so the options have to be normalised
        // before the mount is tried and have to survive the failure.
        EXPECT_EQ(run(false), 40);
        const Json::Value o = resource(kSettingsPath)["RebootOptions"];
        EXPECT_EQ(o["Action"].asString(), c.after);
        EXPECT_EQ(o["DelaySeconds"].asInt(), c.delay);
        EXPECT_EQ(o["RebootMessage"].asString(), c.message);
    }
}

TEST_F(StageRunTest, ClearStagingFailureEndsWith35)
{
    auto clear = QSharedPointer<CountingClear>::create(&state(), 1);
    EXPECT_EQ(run(false, clear), 35);
    // The stage gives up after one failed clearing; it does not try again.
    EXPECT_EQ(clear->m_runs, 1);
    EXPECT_EQ(settingsText("RequestStatus"), "StageFailed");
    EXPECT_EQ(settingsText("MessageID"), "ClearStagingFailed");
}

TEST_F(StageRunTest, BaselineUriIsCheckedAndOnlyShownMasked)
{
    struct Case {
        const char *uri;
        bool passes;
        const char *shown; // masked: in the mount message, or the argument of 37
    };
    const Case cases[] = {
        // Pass the check; no image behind them, so the mount fails.
        {"HTTPS://H/B.ISO", true, "Mounting Baseline URI HTTPS://H/B.ISO..."},
        {"https://user:Secr3tPw@h/b.iso", true,
         "Mounting Baseline URI https://<********>h/b.iso..."},
        {"ftp://h/b.iso", false, "ftp://h/b.iso"},
        {"https://h/b.img", false, "https://h/b.img"},
        {"https://user:Secr3tPw@h/b.img", false, "https://<********>h/b.img"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uri);
        if (c.passes) {
            set(kSettings, "RequestStatus", "Pending");
            set(kSettings, "UriBaseline", c.uri);
        } else {
            // The record refuses such a value: a manager writes it
            // straight into the BMC's namespace.
            Json::Value settings = resource(kSettingsPath);
            settings["RequestStatus"] = "Pending";
            settings["UriBaseline"] = c.uri;
            put(kSettingsPath, Json::writeString(Json::StreamWriterBuilder(), settings));
            restart();
            // The local copy takes the BMC's value as stored.
            (void)state().syncFromZEVToDB(true, false);
            // Makes sure that the unusual value really reached the local copy. Without this, the
            // run below could end with 36 for another reason, or test the URI of the case before.
            ASSERT_EQ(state().getString(kSettings, QStringLiteral("UriBaseline")), c.uri);
        }
        // The log keeps growing over the cases, so attempts are counted as a difference. A refused
        // URI must add none, which shows that the check comes before the mount.
        const int before = loggedCount(QStringLiteral("] mount attempt"));
        const int result = run(false);
        EXPECT_EQ(loggedCount(QStringLiteral("] mount attempt")) - before, c.passes ? 1 : 0);
        if (c.passes) {
            EXPECT_EQ(result, 40);
            EXPECT_EQ(settingsText("RequestStatus"), "StageFailed");
            EXPECT_TRUE(logged(QLatin1String(c.shown)));
        } else {
            // The BMC's record holds a value the agent would not write:
            // the failure is still recorded there.
            EXPECT_EQ(result, 36);
            EXPECT_EQ(settingsText("RequestStatus"), "StageFailed");
            EXPECT_EQ(settingsText("MessageID"), bare(36));
            // Masking applies to what is shown, not to what is stored: the record keeps the
            // manager's URI with its credentials, while the argument of 37 below carries the
            // masked form.
            EXPECT_EQ(settingsText("UriBaseline"), c.uri) << "kept as stored";
            EXPECT_TRUE(hasAdditional(37, c.shown)) << ::testing::PrintToString(additional());
            EXPECT_TRUE(logged("Invalid baselineuri provided. Staging failed"));
        }
    }
    // The password reached no log line, no file of the log directory and
    // no message argument.
    EXPECT_FALSE(logged(QLatin1String(kSecret)));
    QString logs;
    // The exit code is left out of the test because grep ends with 1 when it finds nothing, which
    // is the wanted case here; empty output is the pass.
    runTool(QStringLiteral("grep"), {"-r", kSecret, "/var/tmp/kiv"}, &logs);
    EXPECT_TRUE(logs.isEmpty()) << logs.toStdString();
    // The last case of the table has the password in its URI, so the messages read here come from
    // a run that had something to mask.
    for (const std::string &e : additional())
        EXPECT_EQ(e.find(kSecret), std::string::npos) << e;
}

TEST_F(StageRunTest, StoredRebootDelayOutOfRangeDoesNotStopTheStage)
{
    // A manager put a delay the agent would refuse to write; the stage
    // still writes its outcome around it.
    Json::Value settings = resource(kSettingsPath);
    // The change is made in a copy of the whole resource, which is then put back, so the other
    // settings keep their values.
    settings["RebootOptions"]["Action"] = "No";
    settings["RebootOptions"]["DelaySeconds"] = 7;
    put(kSettingsPath, Json::writeString(Json::StreamWriterBuilder(), settings));
    restart();
    (void)state().syncFromZEVToDB(true, false);
    EXPECT_EQ(run(false), 40);
    EXPECT_EQ(settingsText("RequestStatus"), "StageFailed");
    EXPECT_EQ(settingsText("MessageID"), "VirtualMediaMountingFailed");
    // The stage has to leave the delay as it found it, neither correcting it nor dropping it.
    EXPECT_EQ(resource(kSettingsPath)["RebootOptions"]["DelaySeconds"].asInt(), 7);
    // The local copy took the outcome too.
    EXPECT_EQ(state().getString(kSettings, QStringLiteral("RequestStatus")), "StageFailed");
}

TEST_F(StageRunTest, MountAttemptsFollowTheRetryCount)
{
    // This BMC has no virtual media to put the image in.
    const QString kMountReason = QStringLiteral("the BMC did not insert the image (");
    // The first attempt is not a retry, so attempts is one more than retries: 0 gives 1 and 2
    // gives 3.
    struct Case {
        int retries;
        int attempts;
    };
    for (const Case &c : {Case{0, 1}, Case{2, 3}}) {
        SCOPED_TRACE(c.retries);
        set(kSettings, "RequestStatus", "Pending");
        ASSERT_EQ(state().setInt(kSettings, "StageRetryCount", c.retries), 0);
        ASSERT_EQ(state().setInt(kSettings, "StageRetryDelay", 600), 0);
        // Each attempt's own line, not the waits announced between them.
        const int before = loggedCount(QStringLiteral("] mount attempt"));
        // One wait is expected for each retry, so the last failed attempt must not be followed by
        // another wait.
        const int retriesBefore = loggedCount(QStringLiteral("Mount attempt failed sleeping for"));
        const qint64 clockBefore = m_clock.m_monotonic.load();
        EXPECT_EQ(run(false), 40);
        EXPECT_EQ(settingsText("MessageID"), "VirtualMediaMountingFailed");
        EXPECT_EQ(loggedCount(QStringLiteral("] mount attempt")) - before, c.attempts);
        EXPECT_EQ(loggedCount(QStringLiteral("Mount attempt failed sleeping for")) - retriesBefore,
                  c.retries);
        // Each retry waited the delay (cut by the time scale).
        EXPECT_GE(m_clock.m_monotonic.load() - clockBefore, qint64(c.retries) * 600000 / 100);
        if (c.retries)
            EXPECT_TRUE(logged("Mount attempt failed sleeping for 600 seconds before retry 2 out "
                               "of total 2 retries."));
        // Each failed attempt says why, numbered against the bound.
        for (int attempt = 1; attempt <= c.attempts; ++attempt)
            EXPECT_TRUE(logged(QStringLiteral("Mount attempt %1 of %2 failed: %3")
                                   .arg(attempt)
                                   .arg(c.attempts)
                                   .arg(kMountReason)))
                << attempt;
    }
}

// ---- the disk check ----

TEST_F(StageRunTest, EngineDiskCheckAtItsBound)
{
    // An empty tmpfs of F bytes: room for files of (F - 1,000,000,000) / 2.
    const QString target = kWork + "/small";
    // The size is 244144 pages of 4096 bytes. tmpfs rounds its size up to whole pages, so an
    // uneven number would give another free space than the one asserted below.
    mountTmpfs(target, QStringLiteral("size=1000013824,mode=0755"));
    quint64 freeBytes = 0;
    ASSERT_TRUE(CGlobal::getFreeDiskSpace(target, freeBytes));
    ASSERT_EQ(freeBytes, 1000013824u);
    // This gives 13824 / 2 = 6912 bytes. Files of 6912 need 2 * 6912 + 1000000000 = 1000013824,
    // exactly what is free, and pass; files of 6913 need 1000013826 and do not.
    const qint64 fits = qint64(freeBytes - 1000000000) / 2;
    // Built directly, since just the disk check is called. Without a run nothing is cleared, so
    // the clear-staging pointer can stay null.
    CStageCommandExecutor stage(true, true, &adapter(), &state(), CCommandExecutorSharedPtr(),
                                m_security, false, false);
    struct Case {
        qint64 size;
        bool room;
    };
    for (const Case &c : {Case{fits, true}, Case{fits + 1, false}}) {
        SCOPED_TRACE(c.size);
        const QString source = kWork + "/engine";
        QDir(source).removeRecursively();
        // This file and the 10 bytes in x64 add up to c.size, so the sum is right only if both
        // directories are counted.
        ASSERT_TRUE(writeText(source + "/gatherlogs.sh", QByteArray(int(c.size - 10), 'x')));
        ASSERT_TRUE(writeText(source + "/x64/vroncfg", QByteArray(10, 'y')));
        // This name matches no pattern. Like the other decoys it has 100000 bytes, far above the
        // 6912 that fit, so counting any one of them would turn the first case into a refusal.
        ASSERT_TRUE(writeText(source + "/readme.txt", QByteArray(100000, 'z')));
        // The copies take the directory and its x64 only: a match deeper
        // in the bundle is not copied, so it takes no room.
        ASSERT_TRUE(writeText(source + "/packages/x64/gatherlogs.sh", QByteArray(100000, 'd')));
        // A component's configuration tree is the components' check's, not
        // the engine's: it never makes the engine's copy say there is no room.
        ASSERT_TRUE(writeText(source + "/nic-1.0.conf/gatherlogs.sh", QByteArray(100000, 'c')));
        ASSERT_TRUE(writeText(source + "/x64/nic-1.0.conf/vroncfg", QByteArray(100000, 'c')));
        // A link whose name equals a pattern except for its case must add nothing to the sum
        // either.
        ASSERT_TRUE(QFile::link(source + "/readme.txt", source + "/VRONCFG"));
        // The 7 is a marker: with enough room the method leaves the argument as it was, and
        // without it the method stores the bytes needed. A caller may therefore use the value only
        // after a false answer.
        quint64 required = 7;
        EXPECT_EQ(
            stage.hasDiskSpaceForEngine(source, {"gatherlogs.sh", "vroncfg"}, target, required),
            c.room);
        EXPECT_EQ(required, c.room ? 7u : quint64(2 * c.size + 1000000000));
    }
    // No measurable target: room.
    quint64 required = 7;
    // The free space of a missing path cannot be read. The check then lets the stage go on and
    // leaves the marker alone, even with a pattern that matches everything.
    EXPECT_TRUE(stage.hasDiskSpaceForEngine(kWork, {"*"}, kWork + "/missing/dir", required));
    EXPECT_EQ(required, 7u);
}

// ---- the offline road with a bundle at /mnt/boot ----

class OfflineStageTest : public StageRunTest
{
protected:
    void SetUp() override
    {
        // The base writes Online as the mode, so Offline has to be set after it. Without this,
        // each offline run of these tests would stop at the gate with 15.
        StageRunTest::SetUp();
        set(kSettings, "OperationMode", "Offline");
    }
};

TEST_F(OfflineStageTest, StagesTheNeededPackagesIntoTheLayout)
{
    usualBundle();
    scenario(report({"listed-firmware.nqexe", "listed-unsigned-1.0.noarch.rpm"}));
    EXPECT_EQ(run(true), 34);
    EXPECT_EQ(settingsText("RequestStatus"), "Staged");
    EXPECT_EQ(settingsText("MessageID"), bare(34));
    EXPECT_EQ(engineRuns("stage"), 1);

    // The staged layout; what the verification and the engine leave
    // besides is taken out by kind.
    const std::set<std::string> expected =
        usualLayout({"listed-firmware.nqexe", "listed-unsigned-1.0.noarch.rpm"});
    // Compared as joined text, so a failure prints both layouts in full. copiesOnly first takes
    // out files that later steps add, which would otherwise make the comparison fail.
    EXPECT_EQ(joined(copiesOnly(layout(kS), expected)), joined(expected));
    // The dry run's report did not name this package, and only what the report asks for is copied.
    EXPECT_FALSE(QFileInfo::exists(kS + "/other.nqexe"));
    EXPECT_TRUE(QFileInfo::exists(kS + "/zpkUnsignedComponents.sha512"));

    // The results record.
    const Json::Value inv = resource(kInventoryPath);
    // The stamps have 14 digits, 20 and twelve more. With a fixed width the order as text is the
    // order in time, which the comparison of start and end below depends on.
    const QRegularExpression stamp(QStringLiteral("^20\\d{12}$"));
    EXPECT_TRUE(stamp.match(QString::fromStdString(inv["StageStartTime"].asString())).hasMatch());
    EXPECT_TRUE(stamp.match(QString::fromStdString(inv["StageEndTime"].asString())).hasMatch());
    EXPECT_LE(inv["StageStartTime"].asString(), inv["StageEndTime"].asString());
    EXPECT_TRUE(inv.isMember("TotalStageTimeInSecs"));
    EXPECT_EQ(inv["BundleVersion"].asString(), "1.2.3 4");
    // The BMC's type and firmware version as the agent reads them.
    int oxaType = 0;
    float oxaVersion = 0;
    // The expected text is built from the same call the agent can make, so the test does not fix a
    // type or version. The version gets two decimals, so 3 reads as 3.00; if the call fails, the
    // record has to hold an empty text.
    const std::string oxaText = state().getOxaFirmwareVersion(oxaType, oxaVersion) == 0
                                    ? QStringLiteral("Oxa%1 %2")
                                          .arg(oxaType)
                                          .arg(double(oxaVersion), 0, 'f', 2)
                                          .toStdString()
                                    : std::string();
    EXPECT_EQ(inv["OxaVersion"].asString(), oxaText);
    QString osName, osVersion;
    ASSERT_TRUE(CGlobal::getOsInfo(osName, osVersion));
    EXPECT_TRUE(osName.startsWith(QLatin1String("Red Hat"))) << osName.toStdString();
    EXPECT_EQ(inv["OSVersion"].asString(), (osName + ' ' + osVersion).toStdString());

    // The engine record names the staging directory; a change afterwards
    // is refused by the next engine run.
    QFile record(CVRRUXAdapter::engineDigestsFilePath());
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    EXPECT_TRUE(record.readAll().contains(kS.toUtf8()));
    CVRRUXAdapter engine(kS, kS, &state(), true, false);
    // This first answer of 0 is needed to show that the untouched staging directory agrees with
    // the record. Only then does the 46 after the change prove that the changed file is the cause.
    EXPECT_EQ(engine.getRUXVersion(), 0);
    ASSERT_TRUE(writeText(kS + "/x64/vroncfg", "changed"));
    EXPECT_EQ(engine.getRUXVersion(), 46);
}

TEST_F(OfflineStageTest, NothingApplicableActivates)
{
    usualBundle();
    scenario(report({}));
    // The result is 34, as for a stage that copied packages; the difference shows in the request,
    // which goes to Activated and not to Staged. The inventory record is still written.
    EXPECT_EQ(run(true), 34);
    EXPECT_EQ(settingsText("RequestStatus"), "Activated");
    EXPECT_TRUE(
        logged("Moving the firmware Install state to activated as the server is up-to-date"));
    EXPECT_EQ(resource(kInventoryPath)["BundleVersion"].asString(), "1.2.3 4");
    EXPECT_FALSE(QFileInfo::exists(kS + "/listed-firmware.nqexe"));
}

TEST_F(OfflineStageTest, BundleAndEngineFailures)
{
    struct Case {
        const char *name;
        std::function<void()> prepare;
        int result;
        int additionalId; // 0: none looked for
        bool engineStarted;
        // Checked only when true; false makes no claim about what is left in the directory.
        bool stagingCleared;
    };
    const Case cases[] = {
        {"an empty bundle root", [] {}, 43, 44, false, false},
        {"no bundle description",
         [this] {
             bundle({"--registry", "--remaining"});
         },
         43, 44, false, false},
        {"no engine program",
         [this] {
             bundle({"--bp", "bp1.xml:1.0:1"}, false);
         },
         46, 0, false, false},
        {"the engine's own hash lists",
         [this] {
             bundle({"--bp", "bp1.xml:1.0:1", "--remaining", "--hash-lists"});
         },
         73, 0, false, true},
        {"an engine below 7.4",
         [this] {
             bundle({"--bp", "bp1.xml:1.0:1", "--remaining"});
             scenario(report({}), 0, "7.3.9");
         },
         49, 0, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty bundle root because unpacking adds to what is there. An
        // engine left by the case before would hide the one that is missing from the next.
        QDir(kBoot).removeRecursively();
        QDir().mkpath(kBoot);
        QDir(kS).removeRecursively();
        et::clearFakeState();
        scenario(report({}));
        set(kSettings, "RequestStatus", "Pending");
        // Runs after the default scenario, so the case with the old engine can replace it with
        // version 7.3.9.
        c.prepare();
        EXPECT_EQ(run(true), c.result);
        EXPECT_EQ(settingsText("RequestStatus"), "StageFailed");
        EXPECT_EQ(settingsText("MessageID"), bare(c.result));
        if (c.additionalId)
            EXPECT_TRUE(hasAdditional(c.additionalId, "https://h/b.iso"))
                << ::testing::PrintToString(additional());
        // Counts the dry runs alone. All five failures have to be found before a dry run starts,
        // although the version case does ask the engine for its version.
        EXPECT_EQ(engineRuns("stage"), c.engineStarted ? 1 : 0);
        if (c.stagingCleared)
            EXPECT_TRUE(layout(kS).empty()) << joined(layout(kS));
        // A failed stage leaves no staging directory others may read.
        struct stat st;
        // Some failures come before the directory is made, so its absence is accepted. The mask
        // 07777 also covers the setuid, setgid and sticky bits, so exactly 0700 is wanted.
        if (lstat(QFile::encodeName(kS).constData(), &st) == 0)
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        // The failed offline stage collected its logs for the BMC with the
        // agent's own script.
        EXPECT_TRUE(logged(kAgentArchiveMade));
        EXPECT_FALSE(logged(kNoLogScript));
    }
}

TEST_F(OfflineStageTest, DryRunBudgetAtItsBound)
{
    usualBundle();
    scenario(report({"listed-firmware.nqexe"}));
    struct Case {
        qint64 remaining;
        int result;
        int runs;
        int minutes; // announced as the dry run's bound; 0: none
    };
    // With exactly 300000 ms (5 minutes) left the dry run is not started; one millisecond more is
    // enough. The announced minutes are rounded up: 300001 gives 6, 3540000 is exactly 59 and
    // 3540001 gives 60.
    for (const Case &c : {Case{300000, 55, 0, 0}, Case{300001, 34, 1, 6}, Case{3540000, 34, 1, 59},
                          Case{3540001, 34, 1, 60}}) {
        SCOPED_TRACE(c.remaining);
        et::clearFakeState();
        scenario(report({"listed-firmware.nqexe"}));
        set(kSettings, "RequestStatus", "Pending");
        m_security->m_afterRuxCheck = [this, c] {
            // Moves the clock so that exactly c.remaining of the budget is left. If 2000 ms have
            // passed and 300001 shall remain, it adds 6897999, and the timer then stands at
            // 6899999 of 7200000. The case is captured by value, since the service keeps the hook.
            m_clock.m_monotonic += kBudgetMs - c.remaining - CGlobal::m_stageTimer.elapsed();
        };
        // The log holds the text of the earlier cases too. Looking from this position on keeps
        // their announcement from being taken for this one's.
        const size_t from = m_log.text().size();
        EXPECT_EQ(run(true), c.result);
        EXPECT_EQ(engineRuns("stage"), c.runs);
        if (c.result == 55)
            EXPECT_EQ(settingsText("MessageID"), "StagingTimeOutOccurred");
        const QString shown = m_log.text().mid(int(from));
        if (c.minutes)
            EXPECT_TRUE(shown.contains(
                QStringLiteral("Waiting for the update engine's dry run (at most %1 minutes)...")
                    .arg(c.minutes)))
                << shown.toStdString();
        else
            EXPECT_FALSE(shown.contains(QStringLiteral("Waiting for the update engine")));
    }
}

TEST_F(OfflineStageTest, FailedDryRunCarriesTheEngineErrorAndFailedDependencies)
{
    usualBundle();
    const QByteArray details =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<executiondetails><startuperror>false"
        "</startuperror><noderesults><node><name>localhost</name><error><code>RUX.Node.Broken"
        "</code></error></node></noderesults></executiondetails>";
    // Three things are set together: the report with failed dependencies, the exit code 255 and
    // the details with a node's error code. The stage has to draw on both documents after the run
    // has failed.
    scenario(report({"listed-firmware.nqexe"}, true), 255, "7.4.2", details);
    EXPECT_EQ(run(true), 47);
    EXPECT_EQ(settingsText("RequestStatus"), "StageFailed");
    EXPECT_EQ(settingsText("MessageID"), "VRRUXInventoryFailed");
    const std::vector<std::string> extra = additional();
    bool engineId = false;
    // Looks for the code anywhere in an entry, because it may be part of a longer message.
    for (const std::string &e : extra)
        engineId = engineId || e.find("RUX.Node.Broken") != std::string::npos;
    EXPECT_TRUE(engineId) << ::testing::PrintToString(extra);
    // The failed dependencies of the failed run's report, in its order.
    EXPECT_TRUE(hasAdditional(111, "dep-a.rpm,dep-b.rpm")) << ::testing::PrintToString(extra);
}

TEST_F(OfflineStageTest, UnlistedUnsignedPackageFailsTheComponentCheck)
{
    // An older engine offline gets the check it gets online.
    ASSERT_TRUE(writeText(kWork + "/stranger-1.0.noarch.rpm", "not the maker's package"));
    usualBundle({"--package", kWork + "/stranger-1.0.noarch.rpm"});
    scenario(report({"listed-firmware.nqexe", "stranger-1.0.noarch.rpm"}));
    EXPECT_EQ(run(true), 80);
    EXPECT_EQ(settingsText("RequestStatus"), "StageFailed");
    EXPECT_EQ(settingsText("MessageID"), "CompSecurityVerficationFailed");
    EXPECT_TRUE(logged("Signature verification of components failed; Staging Failed"));
    EXPECT_FALSE(QFileInfo::exists(kS + "/stranger-1.0.noarch.rpm"));
    // The listed package would have passed by itself. One failing component stops the whole stage,
    // so it may not be left in the staging directory either.
    EXPECT_FALSE(QFileInfo::exists(kS + "/listed-firmware.nqexe"));
}

TEST_F(OfflineStageTest, StagingDirectoryThatCannotBeMade)
{
    usualBundle();
    scenario(report({"listed-firmware.nqexe"}));
    const QString ro = kWork + "/ro";
    mountTmpfs(ro, QStringLiteral("size=1m,mode=0755"));
    // A read-only file system is used because permission bits would not stop root from making the
    // directory. It is mounted writable first and then remounted, for which the kernel needs no
    // source or type.
    ASSERT_EQ(::mount(nullptr, QFile::encodeName(ro).constData(), nullptr, MS_REMOUNT | MS_RDONLY,
                      nullptr),
              0);
    // The clear-staging executor finds nothing to clear there.
    auto clear = QSharedPointer<CountingClear>::create(&state(), 0);
    set(kVrKiv, "StagingDirectory", ro + "/stage");
    EXPECT_EQ(run(true, clear), 53);
    EXPECT_EQ(settingsText("MessageID"), "StagingDirectoryCreationFailed");
    EXPECT_TRUE(hasAdditional(54, (ro + "/stage").toStdString()))
        << ::testing::PrintToString(additional());
    EXPECT_EQ(engineRuns("stage"), 0);
}

TEST_F(OfflineStageTest, SmallStagingFileSystemFailsTheEngineDiskCheck)
{
    usualBundle();
    scenario(report({"listed-firmware.nqexe"}));
    // The check asks for 1000000000 bytes besides twice the engine's files, so 4 MB is too small
    // whatever the size of the bundle's engine.
    mountTmpfs(kS, QStringLiteral("size=4m,mode=0755"));
    // A mount point cannot be removed: nothing to clear before the check.
    auto clear = QSharedPointer<CountingClear>::create(&state(), 0);
    EXPECT_EQ(run(true, clear), 38);
    EXPECT_EQ(settingsText("MessageID"), "InsufficientDiskSpace");
    const std::vector<std::string> extra = additional();
    bool detail = false;
    // rfind with position 0 compares the start of the text only. The part after the bar is left
    // open, as the bytes needed depend on the bundle.
    for (const std::string &e : extra)
        detail = detail || e.rfind(key(39) + "[" + kS.toStdString() + "|", 0) == 0;
    EXPECT_TRUE(detail) << ::testing::PrintToString(extra);
}

TEST_F(OfflineStageTest, SaveLogsPrefersTheEngineScriptOnlyAfterItsCheck)
{
    ASSERT_EQ(state().setBool(kSettings, "SaveLogs", true), 0);
    // Verified engine: its script runs.
    usualBundle();
    scenario(report({"listed-firmware.nqexe"}));
    EXPECT_EQ(run(true), 34);
    // The fake engine counts the runs of its log script, so this 1 shows that the staged engine's
    // own script was used and not the agent's.
    EXPECT_EQ(engineRuns("gatherlogs"), 1);
    // An engine refused by its check: never its script.
    QDir(kBoot).removeRecursively();
    QDir().mkpath(kBoot);
    // Sets the counts back, so the 0 below belongs to the second run and is not mixed with the
    // script run counted above.
    et::clearFakeState();
    scenario(report({}));
    set(kSettings, "RequestStatus", "Pending");
    bundle({"--bp", "bp1.xml:1.0:1", "--remaining", "--hash-lists"});
    EXPECT_EQ(run(true), 73);
    EXPECT_EQ(engineRuns("gatherlogs"), 0);
}

} // namespace

namespace {

// A scheduled deploy waits: the stage's outcome is "Scheduled" either way,
// and a failure asks for a stage again at the schedule when told so.
TEST_F(StageRunTest, WaitingScheduleTurnsTheOutcomeIntoScheduled)
{
    struct Case {
        const char *name;
        const char *options;
        bool fails; // online with no image behind the URI: 40
        int result;
        bool retry; // 71 among the additional ids
    };
    // The entry 71 needs both a failure and the option to retry at deploy time. The first row has
    // that option but succeeds, so it expects none; the last one fails without it.
    const Case cases[] = {
        {"staged", "StageImmediatelyAndRetryAtDeployTime", false, 34, false},
        {"failed, retried at deploy time", "StageImmediatelyAndRetryAtDeployTime", true, 40, true},
        {"failed, staged only now", "StageImmediately", true, 40, false},
    };
    // Unpacked once for all cases: the stage reads the bundle and copies from it, and the online
    // cases do not use it.
    usualBundle();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        et::clearFakeState();
        QDir(kS).removeRecursively();
        scenario(report({"listed-firmware.nqexe"}));
        set(kSettings, "RequestStatus", "Pending");
        set(kSettings, "OperationMode", c.fails ? "Online" : "Offline");
        HSharedPtr schedule(new CHIntent);
        schedule->setString(QStringLiteral("ScheduleOptions"), QLatin1String(c.options));
        schedule->setString(QStringLiteral("ScheduleStatus"), QStringLiteral("Idle"));
        ASSERT_EQ(state().setHIntent(kSettings, QStringLiteral("Schedule"), schedule), 0);
        ASSERT_EQ(state().setScheduleStatus(6), 0);
        // Proves that the schedule and its status took effect. Without a pending schedule the
        // stage would end as Staged or StageFailed and the cases would test something else.
        ASSERT_TRUE(state().isSchedulePending());
        // The environment follows the mode set above, Online when the case shall fail, because a
        // mismatch would be refused by the gate before any outcome is written.
        EXPECT_EQ(run(!c.fails), c.result);
        EXPECT_EQ(settingsText("RequestStatus"), "Scheduled");
        // The request reads Scheduled in all three cases, so the message is what still tells a
        // finished stage (34) from a failed one (40).
        EXPECT_EQ(settingsText("MessageID"), bare(c.result));
        EXPECT_EQ(hasAdditional(71), c.retry) << ::testing::PrintToString(additional());
    }
}

} // namespace
