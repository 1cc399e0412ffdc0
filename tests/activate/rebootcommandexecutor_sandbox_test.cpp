// The activate command's executor in-process inside sim/sandbox: its gate,
// the reboot action, the confirmation on standard input, the order of the
// state writes around the recording "/sbin/shutdown" stub, and power-off.
// The uptime is fixed at 1000.75 s; the test's clock decides the boot time.
#include "stateinterfacefixture.h"

#include "engines/activate/rebootcommandexecutor.h"
#include "standins.h"

#include "global.h"
#include "timesource.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace {

using namespace nstest;
using namespace statetest;

// Uptime without its fraction. request() takes it from the clock to reach the boot time and counts
// back from there, so it has to agree with the uptime the sandbox serves; otherwise each "seconds
// before boot" below shifts.
constexpr qint64 kUptimeSeconds = 1000;
// Holds the exit status the stub is to return. stubExit() rewrites it, and it outlives the
// process, so a failing status must be put back after a test.
const char kStubExit[] = "/usr/lib/kiv-sim/stub-exit";

// A fixed wall clock; sleeps are recorded and return at once.
class FixedClock : public CTimeSource
{
public:
    QDateTime now() override { return m_now; }
    void sleep(const struct timespec &interval) override
    {
        // Whole milliseconds, with any rest below one dropped: 5 s and 0 ns give 5 * 1000 + 0 =
        // 5000, the value paused() looks for.
        m_sleepsMs.append(qint64(interval.tv_sec) * 1000 + interval.tv_nsec / 1000000);
    }
    QDateTime m_now;
    QList<qint64> m_sleepsMs;
};

// The stub's calls of "shutdown" since the mark, each as its fields.
class ShutdownRecord
{
public:
    // Starts at the log's present end, so calls recorded by earlier tests don't count.
    ShutdownRecord() { mark(); }
    // Keeps a byte offset, not a number of calls. since() skips that many bytes, which separates
    // the cases without clearing the log.
    void mark() { m_offset = read().size(); }
    QList<QStringList> since() const
    {
        QList<QStringList> calls;
        for (const QString &line :
             QString::fromUtf8(read().mid(m_offset)).split('\n', Qt::SkipEmptyParts)) {
            // Empty parts are kept here, so an empty last argument still shows: "shutdown", "-r",
            // "--", "now" and nothing after the last tab give five fields, the fifth an empty
            // string. The first field is the program and is cut off below.
            const QStringList fields = line.split('\t');
            if (fields.first() == QLatin1String("shutdown"))
                calls.append(fields.mid(1));
        }
        return calls;
    }
    static QByteArray read()
    {
        QFile f(qEnvironmentVariable("KIV_SIM_RECORD") + QStringLiteral("/stubs.log"));
        // A log that can't be opened reads as empty, so a mark taken before the first stub call is
        // simply 0.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    int m_offset = 0;
};

// Standard input from a text (null: at its end at once) and standard
// output captured while the call runs.
QString withConsole(const char *input, const std::function<void()> &call)
{
    // The whole answer is written before the call runs, with nobody reading yet. That works
    // because the answers are a few bytes and fit in the pipe's buffer; a very long one would
    // block here.
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return QStringLiteral("(no pipe)");
    if (input)
        (void)!write(pipeFds[1], input, strlen(input));
    // Closing the last write end makes the reader see the end of input after the text. Left open,
    // a read past the answer would wait forever.
    close(pipeFds[1]);
    const int savedIn = dup(0);
    dup2(pipeFds[0], 0);
    close(pipeFds[0]);
    // The end-of-file flag of stdin is sticky. Without clearing it, a case that follows one that
    // read to the end could be told "end of input" before its own answer is looked at.
    clearerr(stdin);

    QTemporaryFile out;
    (void)out.open();
    // Text still buffered belongs to the test's own output and must leave before descriptor 1 is
    // redirected, or it would turn up in the captured text.
    fflush(stdout);
    const int savedOut = dup(1);
    dup2(out.handle(), 1);
    call();
    // The call's buffered output has to go out while descriptor 1 is still the temporary file;
    // after the next line it would go to the real standard output and be lost to the caller.
    fflush(stdout);
    dup2(savedOut, 1);
    close(savedOut);
    dup2(savedIn, 0);
    close(savedIn);
    clearerr(stdin);
    // Descriptor 1 shared its file position with this handle, so the position now stands behind
    // the captured text and reading must start over at 0.
    out.seek(0);
    return QString::fromUtf8(out.readAll());
}

// Looks the id up by its status number, so the tests compare with the registry's own text and not
// with a copy of it. The result of the lookup isn't checked.
QString registryId(int statusId)
{
    QString id;
    CGlobal::getMessageId(statusId, id);
    return id;
}

// The minimal-ISO deregistration stand-in, noting what had happened when
// it ran.
class NotingDeregister : public CStandinExecutor
{
public:
    // The clock is kept by reference and must outlive this object; the fixture's m_clock does.
    NotingDeregister(CKIVMetaDataInterface *state, FixedClock &clock)
        : CStandinExecutor(Deregister, state), m_clock(clock)
    {
    }
    int execute() override
    {
        // Both counts are taken before the base class runs, so they show what came ahead of the
        // deregistration and not what it caused.
        m_sleepsBefore = m_clock.m_sleepsMs.size();
        // Counts over the whole log, not since a mark. The test must compare it with a count taken
        // the same way before the run.
        m_shutdownsBefore = ShutdownRecord::read().count("shutdown\t");
        ++m_runs;
        return CStandinExecutor::execute();
    }
    FixedClock &m_clock;
    int m_runs = 0;
    // -1 means execute() never ran, which 0 sleeps or 0 shutdowns could not tell apart.
    int m_sleepsBefore = -1;
    int m_shutdownsBefore = -1;
};

// SetUp leaves a state in which the restart goes through: a pending request, a stored boot 5 s
// before the current one, the action "Always" and the mode "OnDemand". A test then changes only
// what it is about, and a refusal can be put down to that change.
class RebootExecutorTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        StateInterfaceTest::SetUp();
        // Whole seconds, as "LastBootUptime" keeps them.
        const QDateTime now = QDateTime::currentDateTime();
        // Takes the clock's own milliseconds off: 12:00:00.345 becomes 12:00:00.000. A fraction
        // left in would be lost when the boot time is stored as text and would blur the 5 s bound.
        m_clock.m_now = now.addMSecs(-now.time().msec());
        // Installs a pointer to a member of this fixture for the whole process, so TearDown has to
        // take it out again before the fixture is gone.
        CTimeSource::install(&m_clock);
        // Each case reads the boot at a clock of its own: a time an earlier
        // case noted with this boot id would read as this boot.
        QFile::remove(QDir(CGlobal::m_lockDir.absolutePath() + QStringLiteral("/.."))
                          .absoluteFilePath(QStringLiteral("boottimes.notes")));
        CGlobal::m_isMiniIsoMode = false;
        qunsetenv("MINISOBRAMBLE");
        stubExit(0);
        registerAgent();
        put(kAppliancePath, kValidServer);
        restart();
        request(QStringLiteral("InstalledPendingReboot"), 5);
        options(QStringLiteral("Always"), QStringLiteral("activation by test"));
        ASSERT_EQ(state().setString(kVrKiv, "Mode", "OnDemand"), 0);
        ASSERT_EQ(state().setString(kSettings, "UpdateSubOperationAllowed", "Ignore"), 0);
        ASSERT_EQ(state().setString(kVrKiv, "OperationRequestor", "OS Administrator"), 0);
        // Marked last, so nothing the setup itself may have triggered counts as a call of the
        // test.
        m_shutdown.mark();
    }
    void TearDown() override
    {
        // The stub's file, the environment variable and the static flag all outlive the fixture.
        // They are put back here too, so that tests of other fixtures in the same process don't
        // inherit them.
        stubExit(0);
        qunsetenv("MINISOBRAMBLE");
        CGlobal::m_isMiniIsoMode = false;
        CTimeSource::install(nullptr);
        StateInterfaceTest::TearDown();
    }

    // A failed ASSERT in this helper ends the helper only; the calling test goes on. The same
    // holds for request() and options().
    static void stubExit(int status)
    {
        QFile f{QString::fromLatin1(kStubExit)};
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // For 1 the file holds the single line "shutdown=1". The file object closes on return, so
        // the text is on disk before the executor starts the stub.
        f.write(QByteArray("shutdown=") + QByteArray::number(status) + '\n');
    }
    // The request state, with "LastBootUptime" so many seconds before the
    // current boot (negative: "None").
    void request(const QString &status, int secondsBeforeBoot)
    {
        ASSERT_EQ(state().setString(kSettings, "RequestStatus", status), 0);
        // With the clock at 12:00:00 and 5 given, 1000 + 5 = 1005 s are taken off and
        // "LastBootUptime" becomes 11:43:15 in local time. The text has no fraction, so any
        // milliseconds of the clock are cut.
        const QString lastBoot = secondsBeforeBoot < 0
                                     ? QStringLiteral("None")
                                     : m_clock.m_now.addSecs(-kUptimeSeconds - secondsBeforeBoot)
                                           .toString(QStringLiteral("yyyyMMddhhmmss"));
        ASSERT_EQ(state().setString(kVrKiv, "LastBootUptime", lastBoot), 0);
    }
    void options(const QString &action, const QString &message)
    {
        // Changes the stored record and writes it back instead of building a new one, so its other
        // fields keep their values. The record must already exist.
        HSharedPtr record = state().getHIntent(kSettings, QStringLiteral("RebootOptions"));
        ASSERT_TRUE(record);
        record->setString(QStringLiteral("Action"), action);
        record->setString(QStringLiteral("RebootMessage"), message);
        ASSERT_EQ(state().setHIntent(kSettings, QStringLiteral("RebootOptions"), record), 0);
    }
    // Reads the resource and not state(), so the checks see what was really written out.
    std::string remoteStatus() { return resource(kSettingsPath)["RequestStatus"].asString(); }
    std::string remoteMessage() { return resource(kSettingsPath)["MessageID"].asString(); }
    std::string granular()
    {
        // Looks at the first entry only; an id further back in the list would not be found.
        return resource(kSettingsPath)["AdditionalMessageIDs"][0]["MessageID"].asString();
    }
    // True only if one sleep was exactly 5000 ms; other sleeps don't matter. It covers everything
    // since the list was last cleared.
    bool paused() const { return m_clock.m_sleepsMs.contains(5000); }

    FixedClock m_clock;
    ShutdownRecord m_shutdown;
};

// One row of the gate table: the stored state and the executor's flags, then the outcome. The last
// two fields are checked only for rows that don't restart.
struct GateCase {
    const char *name;
    const char *status;
    int secondsBeforeBoot;
    const char *mode;
    const char *subOperation;
    const char *requestor;
    bool skipStateWrites;
    bool miniIso;
    bool restarts;
    const char *console;   // shown on refusal, "" for none
    const char *messageId; // "MessageID" afterwards, "" when untouched
};

TEST_F(RebootExecutorTest, GateDecidesWhetherTheRestartRuns)
{
    const GateCase cases[] = {
        {"pending reboot, any case", "installedpendingreboot", 5, "OnDemand", "Ignore",
         "OS Administrator", false, false, true, "", ""},
        {"staged", "Staged", 5, "OnDemand", "Ignore", "OS Administrator", false, false, false,
         "Current deploy status is Staged. Activation cannot be performed.", ""},
        {"no stored boot time", "InstalledPendingReboot", -1, "OnDemand", "Ignore",
         "OS Administrator", false, false, false,
         "Reboot detected. Use -verify command to move the state to activated", ""},
        {"six seconds after the stored boot", "InstalledPendingReboot", 6, "OnDemand", "Ignore",
         "OS Administrator", false, false, false,
         "Reboot detected. Use -verify command to move the state to activated", ""},
        {"auto mode without reboot in the mode", "InstalledPendingReboot", 5, "AutoDeploy",
         "StageDeployReboot", "OS Administrator", false, false, false, "", "HigherKIVModeIsNeeded"},
        {"auto mode, sub-operation without reboot", "InstalledPendingReboot", 5, "AutoDeployReboot",
         "StageDeploy", "OS Administrator", false, false, false, "",
         "WaitingForUpdateManagerInstruction"},
        {"ignore skips the mode rule", "InstalledPendingReboot", 5, "AutoDeploy", "Ignore",
         "OS Administrator", false, false, true, "", ""},
        {"auto mode allowing the reboot", "InstalledPendingReboot", 5, "AutoDeployReboot",
         "StageDeployReboot", "OS Administrator", false, false, true, "", ""},
        {"os administrator, queued, not allowed", "InstalledPendingReboot", 5, "OnDemand", "Ignore",
         "OS Administrator", true, false, false, "", ""},
        {"minimal ISO with staged", "Staged", 5, "OnDemand", "Ignore", "OS Administrator", false,
         true, true, "", ""},
    };
    for (const GateCase &c : cases) {
        SCOPED_TRACE(c.name);
        qunsetenv("MINISOBRAMBLE");
        CGlobal::m_isMiniIsoMode = false;
        request(QLatin1String(c.status), c.secondsBeforeBoot);
        ASSERT_EQ(state().setString(kVrKiv, "Mode", c.mode), 0);
        ASSERT_EQ(state().setString(kSettings, "UpdateSubOperationAllowed", c.subOperation), 0);
        ASSERT_EQ(state().setString(kVrKiv, "OperationRequestor", c.requestor), 0);
        // A marker value: a refusal that writes no message leaves it in place, while one that
        // does, such as "HigherKIVModeIsNeeded", replaces it.
        ASSERT_EQ(state().setString(kSettings, "MessageID", "Untouched"), 0);
        if (c.miniIso)
            qputenv("MINISOBRAMBLE", "1");
        m_shutdown.mark();
        // A restarting row leaves its 5 s pause in the list, which would make paused() true for
        // the refusing row after it.
        m_clock.m_sleepsMs.clear();

        CRebootCommandExecutor e(false, false, &state(), false, c.skipStateWrites);
        // Off in each row, yet rows without skipped state writes still restart. Only the row that
        // combines it with skipped writes and "OS Administrator" is refused for it.
        e.setActivationAllowed(false);
        // Neither 34 nor 1, so a call that never set the result can't pass for either outcome.
        int rc = -1;
        const QString console = withConsole(nullptr, [&] { rc = e.execute(); });
        // 34 is the result once shutdown has taken the restart over. The checks below are about
        // refusals, so restarting rows leave the loop early.
        if (c.restarts) {
            EXPECT_EQ(rc, 34) << console.toStdString();
            EXPECT_EQ(m_shutdown.since().size(), 1);
            continue;
        }
        EXPECT_EQ(rc, 1);
        EXPECT_TRUE(m_shutdown.since().isEmpty());
        EXPECT_FALSE(paused());
        EXPECT_EQ(console.trimmed().toStdString(), c.console);
        // A refusal must leave the request as it was; otherwise a later activation could no longer
        // pick it up.
        EXPECT_EQ(remoteStatus(), QString(QLatin1String(c.status)).toStdString());
        EXPECT_EQ(remoteMessage(), *c.messageId ? c.messageId : "Untouched");
    }
    EXPECT_TRUE(logged("MINISOBRAMBLE flag is enabled"));
}

TEST_F(RebootExecutorTest, RebootToleranceCountsWholeSeconds)
{
    // "LastBootUptime" keeps whole seconds; a clock 0.7 s into its second
    // must not move the 5 s bound.
    const QDateTime whole = m_clock.m_now;
    // 12:00:00.700 less 1005 s is 11:43:15.700, stored as 11:43:15. The 0.7 s lost that way must
    // not push the 5 s row over the bound, while the 6 s row, stored as 11:43:14, must still count
    // as a reboot.
    m_clock.m_now = whole.addMSecs(700);
    const struct {
        int secondsBeforeBoot;
        bool restarts;
    } cases[] = {{5, true}, {6, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.secondsBeforeBoot);
        request(QStringLiteral("InstalledPendingReboot"), c.secondsBeforeBoot);
        m_shutdown.mark();
        CRebootCommandExecutor e(false, false, &state(), false, false);
        int rc = -1;
        const QString console = withConsole(nullptr, [&] { rc = e.execute(); });
        EXPECT_EQ(rc, c.restarts ? 34 : 1) << console.toStdString();
        EXPECT_EQ(m_shutdown.since().size(), c.restarts ? 1 : 0);
    }
    m_clock.m_now = whole;
}

TEST_F(RebootExecutorTest, AClockStepIsNoRestart)
{
    // The boot time as this boot read and noted it; then the wall clock
    // steps a minute forwards, and the boot time read from the uptime too.
    QDateTime boot;
    // Has to run before the clock moves, since this reading is the one noted for the current boot
    // and the one stored below.
    ASSERT_TRUE(CGlobal::getLastBootTime(boot));
    ASSERT_EQ(state().setString(kVrKiv, "LastBootUptime",
                                boot.toLocalTime().toString(QStringLiteral("yyyyMMddhhmmss"))),
              0);
    // 60 s is far beyond the 5 s tolerance, so the restart can only pass because the noted boot
    // time is used and not one worked out again from the stepped clock.
    m_clock.m_now = m_clock.m_now.addSecs(60);
    m_shutdown.mark();
    CRebootCommandExecutor e(false, false, &state(), false, false);
    int rc = -1;
    const QString console = withConsole(nullptr, [&] { rc = e.execute(); });
    EXPECT_EQ(rc, 34) << console.toStdString();
    EXPECT_EQ(m_shutdown.since().size(), 1);
    EXPECT_FALSE(console.contains(QStringLiteral("Reboot detected")));
}

TEST_F(RebootExecutorTest, ResetServerTaskPassesEveryGate)
{
    // Three reasons to refuse at once: a staged request, no stored boot time and, below, an
    // automatic mode whose sub-operation has no reboot. The reset task has to override them all.
    request(QStringLiteral("Staged"), -1);
    ASSERT_EQ(state().setString(kVrKiv, "Mode", "AutoDeploy"), 0);
    ASSERT_EQ(state().setString(kSettings, "UpdateSubOperationAllowed", "StageDeploy"), 0);
    CRebootCommandExecutor e(false, false, &state(), false, true);
    e.setResetServerTask(true);
    // Checked before execute(), because the setter itself logs these lines.
    EXPECT_TRUE(logged("Overriding the present KIV settings to perform reboot action due to "
                       "reset server task"));
    EXPECT_TRUE(logged("The present KIV mode value is (AutoDeploy)"));
    EXPECT_TRUE(logged("The present suboperation allowed value is (StageDeploy)"));
    int rc = -1;
    withConsole(nullptr, [&] { rc = e.execute(); });
    EXPECT_EQ(rc, 34);
    EXPECT_EQ(m_shutdown.since().size(), 1);
    // Skip state writes: the request state stays, the granular status moves.
    EXPECT_EQ(remoteStatus(), "Staged");
    EXPECT_EQ(granular(), registryId(123).toStdString());
    EXPECT_TRUE(logged("KIV is requesting system reboot in order to perform reset server task"));

    // The reboot action still rules.
    options(QStringLiteral("Never"), QStringLiteral("m"));
    // The same executor runs again with its reset flag still set; only the action has changed, so
    // the refusal comes from the action alone.
    m_shutdown.mark();
    withConsole(nullptr, [&] { rc = e.execute(); });
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(m_shutdown.since().isEmpty());

    // The lines are logged whatever the flag.
    CRebootCommandExecutor other(false, false, &state(), false, true);
    other.setResetServerTask(false);
    // One line from each of the two setter calls, the second made with the flag false.
    EXPECT_EQ(loggedCount("The present KIV mode value is (AutoDeploy)"), 2);
}

TEST_F(RebootExecutorTest, RebootActionAndConfirmation)
{
    struct Case {
        const char *action;
        bool interactive;
        const char *answer; // null: end of input
        bool restarts;
        const char *last; // the console's last line
    };
    // The action is matched by case: "always" and an empty text refuse like "Never", while
    // "IfNeeded", "Yes" and even "No" restart. The answer is looser: "YES" and "yes please" count
    // as consent, but "y", an empty line and the end of input abort.
    const Case cases[] = {
        {"Never", false, nullptr, false,
         "Manual reboot is required as Operation requestor requested a manual reboot"},
        {"always", false, nullptr, false,
         "Manual reboot is required as Operation requestor requested a manual reboot"},
        {"", false, nullptr, false,
         "Manual reboot is required as Operation requestor requested a manual reboot"},
        {"Always", false, nullptr, true, "System is going to be rebooted in 5 seconds"},
        {"IfNeeded", false, nullptr, true, "System is going to be rebooted in 5 seconds"},
        {"Yes", false, nullptr, true, "System is going to be rebooted in 5 seconds"},
        {"No", false, nullptr, true, "System is going to be rebooted in 5 seconds"},
        {"Always", true, "YES\n", true, "System is going to be rebooted in 5 seconds"},
        {"Always", true, "yes please\n", true, "System is going to be rebooted in 5 seconds"},
        {"Always", true, "y\n", false, "Activate aborted"},
        {"Always", true, "\n", false, "Activate aborted"},
        {"Always", true, nullptr, false, "Activate aborted"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.action) + " / " + (c.answer ? c.answer : "(end)"));
        request(QStringLiteral("InstalledPendingReboot"), 5);
        options(QLatin1String(c.action), QStringLiteral("msg"));
        m_shutdown.mark();
        CRebootCommandExecutor e(false, false, &state(), c.interactive, false);
        int rc = -1;
        const QString console = withConsole(c.answer, [&] { rc = e.execute(); });
        // The question ends without a line break.
        EXPECT_TRUE(console.trimmed().endsWith(QLatin1String(c.last))) << console.toStdString();
        if (c.interactive)
            EXPECT_TRUE(console.startsWith(QLatin1String(
                "Ready to activate need to reboot the server proceed with reboot?[yes/no]:")))
                << console.toStdString();
        EXPECT_EQ(rc, c.restarts ? 34 : 1);
        EXPECT_EQ(m_shutdown.since().size(), c.restarts ? 1 : 0);
        // "Activating" may be written only once the action and the answer have let the restart
        // through; an aborted run stays pending and can be tried again.
        EXPECT_EQ(remoteStatus(), c.restarts ? "Activating" : "InstalledPendingReboot");
    }

    // Under the first quiet flag nothing is asked, even when interactive.
    request(QStringLiteral("InstalledPendingReboot"), 5);
    options(QStringLiteral("Always"), QStringLiteral("msg"));
    m_shutdown.mark();
    // Standard input is at its end, which aborts when the question is asked, as the table shows. A
    // result of 34 therefore proves that it was not asked.
    CRebootCommandExecutor quiet(true, false, &state(), true, false);
    int rc = -1;
    const QString console = withConsole(nullptr, [&] { rc = quiet.execute(); });
    EXPECT_EQ(rc, 34);
    EXPECT_TRUE(console.isEmpty()) << console.toStdString();
    EXPECT_EQ(m_shutdown.since().size(), 1);
}

TEST_F(RebootExecutorTest, ConfirmedRestartWritesInOrderAndPassesTheMessageAsOneArgument)
{
    // A file left by an earlier run would make the check below fail without cause.
    QFile::remove(QStringLiteral("/tmp/pwned"));
    // Quotes, a command substitution, backticks, double blanks and trailing blanks: a shell would
    // run, split or trim some of these, so only an argument handed over directly arrives
    // unchanged.
    const QString message = QStringLiteral("it's; $(touch /tmp/pwned)  `id` \"x\"  ");
    options(QStringLiteral("Always"), message);
    const size_t from = mark();
    CRebootCommandExecutor e(false, false, &state(), true, false);
    int rc = -1;
    const QString console = withConsole("yes\n", [&] { rc = e.execute(); });
    EXPECT_EQ(rc, 34);

    const QList<QStringList> calls = m_shutdown.since();
    ASSERT_EQ(calls.size(), 1);
    // The "--" ends the options, so whatever the message starts with is taken as text. The message
    // stays one argument, blanks included.
    EXPECT_EQ(calls[0], (QStringList{QStringLiteral("-r"), QStringLiteral("--"),
                                     QStringLiteral("now"), message}));
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/pwned")));
    EXPECT_TRUE(paused());
    EXPECT_TRUE(
        console.trimmed().endsWith(QLatin1String("System is going to be rebooted in 5 seconds")));

    EXPECT_EQ(remoteStatus(), "Activating");
    EXPECT_EQ(remoteMessage(), "Success");
    EXPECT_EQ(granular(), registryId(123).toStdString());
    // "Activating" reaches the BMC before the granular status.
    const std::vector<Request> requests = requestsSince(from);
    // Each index keeps the first request that holds the text, and -1 means none did. The ASSERT is
    // needed because -1 would pass the comparison below; a missing progress id fails there by
    // itself, as no index from 0 up is less than -1.
    int activating = -1, progress = -1;
    for (size_t i = 0; i < requests.size(); ++i) {
        if (activating < 0 && requests[i].body.find("\"Activating\"") != std::string::npos)
            activating = int(i);
        if (progress < 0 &&
            requests[i].body.find(registryId(123).toStdString()) != std::string::npos)
            progress = int(i);
    }
    ASSERT_GE(activating, 0);
    EXPECT_LT(activating, progress);
    EXPECT_TRUE(logged("KIV is requesting system reboot"));
    EXPECT_FALSE(logged("in order to perform reset server task"));
}

// A message that reads as an option of shutdown stays its wall message:
// "-k" would only warn, "-P" power off and "--help" do nothing, each with
// status 0. One with control bytes is not passed on.
TEST_F(RebootExecutorTest, AMessageIsNeverReadAsAnOptionOfShutdown)
{
    // The second column is what shutdown must receive. Text with control bytes is not filtered
    // character by character but replaced as a whole by an empty argument, and the restart still
    // goes ahead.
    const struct {
        const char *message;
        const char *passed;
    } rows[] = {
        {"-k", "-k"},
        {"-P", "-P"},
        {"--help", "--help"},
        {"-c now", "-c now"},
        {"bye\r\n\x1b[2Jgone", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.message);
        request(QStringLiteral("InstalledPendingReboot"), 5);
        options(QStringLiteral("Always"), QString::fromLatin1(row.message));
        m_shutdown.mark();
        CRebootCommandExecutor e(false, false, &state(), false, false);
        int rc = -1;
        (void)withConsole(nullptr, [&] { rc = e.execute(); });
        EXPECT_EQ(rc, 34);
        const QList<QStringList> calls = m_shutdown.since();
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(calls[0], (QStringList{QStringLiteral("-r"), QStringLiteral("--"),
                                         QStringLiteral("now"), QString::fromLatin1(row.passed)}));
    }
}

TEST_F(RebootExecutorTest, ShutdownThatFailsIsNotHandedOver)
{
    // The stub still records the call before it fails, so one call is expected along with the
    // error result. The status ends as "ActivateFailed", and not as the "Activating" written ahead
    // of the call.
    stubExit(1);
    CRebootCommandExecutor e(false, false, &state(), false, false);
    int rc = -1;
    const QString console = withConsole(nullptr, [&] { rc = e.execute(); });
    EXPECT_EQ(rc, 56);
    EXPECT_EQ(m_shutdown.since().size(), 1);
    EXPECT_EQ(remoteStatus(), "ActivateFailed");
    EXPECT_EQ(remoteMessage(), "RebootError");
    EXPECT_EQ(console.trimmed().toStdString(), "Reboot Failed");
}

TEST_F(RebootExecutorTest, PowerOff)
{
    struct Case {
        bool skipStateWrites;
        int stubStatus;
        int result;
        const char *status;
        const char *console;
    };
    const Case cases[] = {
        {false, 0, 34, "Activating", "System is going to be Shutdown in 5 seconds"},
        {false, 1, 129, "ActivateFailed", "Shutdown Failed"},
        {true, 0, 34, "Staged", "System is going to be Shutdown in 5 seconds"},
        {true, 1, 129, "Staged", "Shutdown Failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.skipStateWrites) + "/" + std::to_string(c.stubStatus));
        // No gate: a staged request powers off too.
        request(QStringLiteral("Staged"), -1);
        stubExit(c.stubStatus);
        m_shutdown.mark();
        m_clock.m_sleepsMs.clear();
        // Interactive with no input, which would abort a restart; the power-off goes ahead, so it
        // asks nothing.
        CRebootCommandExecutor e(false, false, &state(), true, c.skipStateWrites);
        int rc = -1;
        const QString console = withConsole(nullptr, [&] { rc = e.performHostPowerOff(); });
        EXPECT_EQ(rc, c.result);
        const QList<QStringList> calls = m_shutdown.since();
        ASSERT_EQ(calls.size(), 1);
        // No "-r" here, and the wall text is the fixed "ShutdownMessage", not the "RebootMessage"
        // that SetUp stored.
        EXPECT_EQ(calls[0], (QStringList{QStringLiteral("--"), QStringLiteral("now"),
                                         QStringLiteral("ShutdownMessage")}));
        EXPECT_TRUE(paused());
        EXPECT_EQ(console.trimmed().toStdString(), c.console);
        EXPECT_EQ(remoteStatus(), c.status);
        // The failure state's write replaces the progress message.
        if (c.skipStateWrites || c.stubStatus == 0)
            EXPECT_EQ(granular(), registryId(130).toStdString());
    }
    EXPECT_TRUE(logged("KIV is requesting system shutdown"));
}

TEST_F(RebootExecutorTest, FailedActivatingWriteStopsBeforeTheStub)
{
    // Both write methods fail, with a count of 20 each, so that neither falling back from one to
    // the other nor trying again gets the status through.
    fail("PATCH", kSettingsPath, 500, "{}", 20);
    fail("PUT", kSettingsPath, 500, "{}", 20);
    CRebootCommandExecutor e(false, false, &state(), false, false);
    int rc = -1;
    withConsole(nullptr, [&] { rc = e.execute(); });
    // A count of 0 ends the failures before the checks and before TearDown, which may need the
    // resource again.
    fail("PATCH", kSettingsPath, 500, "{}", 0);
    fail("PUT", kSettingsPath, 500, "{}", 0);
    // The exact error code is left open; what matters is that the result is neither success nor
    // the 34 of a restart under way.
    EXPECT_NE(rc, 0);
    EXPECT_NE(rc, 34);
    EXPECT_TRUE(m_shutdown.since().isEmpty());
    EXPECT_FALSE(paused());
}

TEST_F(RebootExecutorTest, MinimalIsoDeregistersInProcessBetweenPauseAndShutdown)
{
    request(QStringLiteral("Staged"), 5);
    qputenv("MINISOBRAMBLE", "1");
    // A deregistration that fails must not hold up the restart: both results expect 34 and one
    // shutdown. 0 comes first because the failure line logged for 1 would still be found in a
    // later run.
    for (int result : {0, 1}) {
        SCOPED_TRACE(result);
        QFile control(KivStandins::controlPath());
        ASSERT_TRUE(control.open(QIODevice::WriteOnly | QIODevice::Truncate));
        control.write(QByteArray("{\"deregister\":{\"result\":") + QByteArray::number(result) +
                      "}}");
        // Closed by hand so the bytes reach the disk before the executor runs; the object itself
        // lives to the end of the loop body.
        control.close();
        m_shutdown.mark();
        m_clock.m_sleepsMs.clear();
        const int shutdownsBefore = ShutdownRecord::read().count("shutdown\t");
        auto deregister = QSharedPointer<NotingDeregister>::create(&state(), m_clock);
        CRebootCommandExecutor e(false, false, &state(), false, false, deregister);
        int rc = -1;
        withConsole(nullptr, [&] { rc = e.execute(); });
        EXPECT_EQ(rc, 34);
        EXPECT_EQ(deregister->m_runs, 1);
        // The list was cleared just before the run, so exactly one sleep means the pause was over
        // and nothing else had waited.
        EXPECT_EQ(deregister->m_sleepsBefore, 1); // after the pause
        // Equal counts mean shutdown had not been called yet when the deregistration ran; the one
        // call checked next came after it.
        EXPECT_EQ(deregister->m_shutdownsBefore, shutdownsBefore);
        EXPECT_EQ(m_shutdown.since().size(), 1);
        EXPECT_TRUE(logged("Executing the command (/opt/kiv/bin/kiv -deregister)"));
        EXPECT_EQ(logged("Failed to execute the command (/opt/kiv/bin/kiv -deregister)"),
                  result != 0);
    }
    // No child "kiv" was started for it.
    EXPECT_FALSE(ShutdownRecord::read().contains("kiv"));
    QFile::remove(KivStandins::controlPath());
}

} // namespace
