// The background service's cycle, its wait and the automatic-mode pass,
// in-process from "/opt/kiv/bin" inside sim/sandbox against the emulator.
// The clock is a fixed time source that moves by the sleeps it is asked
// for and by what a case adds; passes are counted by the line each one
// writes into the service log.
#include "stateinterfacefixture.h"

#include "app/framework/commandexecutorfactory.h"
#include "app/vrtoolsapplication.h"
#include "engines/framework/commandexecutor.h"
#include "fixedtimesource.h"
#include "recordingauditsink.h"

#include "vrsrv/debuglog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <signal.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <vector>

namespace {

using namespace nstest;
using namespace statetest;
using Factory = CCommandExecutorFactory;

// Stops before the mode number, so passes() counts a pass whatever mode it found.
const QString kPassLine = QStringLiteral("Mode of update is detected as");
// Lies outside the temporary log directory, so SetUp and TearDown both remove it. A marker left
// behind would send the next test's pass into the recovery.
const QString kRecoveryMarker = QStringLiteral("/usr/local/kiv/kiv_recovery.dat");
constexpr qint64 kMinute = 60000;
#ifdef STATE_CHANNEL_ROAD
// Handed to the application as its fourth constructor argument, so the same cases run over either
// road, depending on the build.
constexpr bool kRedfish = false;
#else
constexpr bool kRedfish = true;
#endif

// Stands in for a command that the factory would build. It does no work: it returns the scripted
// result or throws, and the exception's text is what the throwing case looks for in the service
// log.
class ScriptedExecutor : public CCommandExecutor
{
public:
    ScriptedExecutor(CKIVMetaDataInterface *state, int result, bool throws)
        : CCommandExecutor(true, false, state), m_result(result), m_throws(throws)
    {
    }
    int execute() override
    {
        if (m_throws)
            throw std::runtime_error("scripted failure");
        return m_result;
    }

private:
    int m_result;
    bool m_throws;
};

// Runs single service cycles by hand. A test sets the documents and the emulator, moves the clock
// with advance(), calls cycle() and reads the outcome from the log text, from the commands
// recorded in m_calls and from the emulator's resources. The factory seams, the log directory, the
// service-mode flag and the time source are process-wide, so SetUp replaces them and TearDown puts
// them back.
class ServiceCycleTest : public StateInterfaceTest
{
protected:
    void SetUp() override
    {
        // A stop asked for by an earlier test ends that test's service only.
        CVRTOOLSApplication::TEST_clearStopRequest();
        StateInterfaceTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(CGlobal::applicationDirPath(), QLatin1String(kBin))
            << "install the test binary into /opt/kiv/bin";
        registerAgent();
        ASSERT_EQ(state().saveCredentials(QLatin1String(kUser), QLatin1String(kPassword)), 0);
        Factory::testSeams() = Factory::Seams();
        // The factory records into a member of this test through a plain pointer, so the seams
        // have to be reset before the fixture goes away.
        Factory::testSeams().calls = &m_calls;
        ASSERT_TRUE(m_logs.isValid());
        // Kept so that TearDown can restore it: the temporary directory disappears with the
        // fixture.
        m_previousLogDir = CGlobal::m_logDir;
        CGlobal::m_logDir = QDir(m_logs.path());
        CGlobal::m_isServiceMode = true;
        QFile::remove(kRecoveryMarker);
        m_clock = std::make_unique<FixedTimeSource>(QDateTime::currentDateTime());
        m_clock->m_monotonic = 1000000;
        // Installed last in SetUp, so the preparation above does not run on this clock.
        m_scopedClock = std::make_unique<ScopedTimeSource>(m_clock.get());
    }
    void TearDown() override
    {
        // The application goes first, while its clock, its log directory and the substituted
        // commands still exist.
        m_app.reset();
        // Ends the installation while m_clock, which it points to, is still alive.
        m_scopedClock.reset();
        Factory::testSeams() = Factory::Seams();
        QFile::remove(kRecoveryMarker);
        CGlobal::m_logDir = m_previousLogDir;
        CGlobal::m_isServiceMode = false;
        StateInterfaceTest::TearDown();
    }

    CVRTOOLSApplication &app()
    {
        if (!m_app) {
            m_app = std::make_unique<CVRTOOLSApplication>(m_argc, m_argv, false, kRedfish, false);
            // Loads the stored account into the new object before a caller gets to use it.
            m_app->metaDataInterface().refreshStoredCredentials();
        }
        return *m_app;
    }
    void newApp()
    {
        // The old object must be gone before its provider registration is reset and a new one is
        // built. Cases that count from a first cycle need this, since an application that has
        // already run cycles would not make the first-cycle pass again.
        m_app.reset();
        CKIVMetaDataInterface::resetProviderRegistration();
        app();
    }
    // Every automatic command answers with result (or throws).
    void answerAll(int result, bool throws = false)
    {
        for (qint32 index = 1; index < 40; ++index)
            Factory::testSeams().substitutes.insert(
                index, [this, result, throws](const Factory::SubstitutedCall &) {
                    return CCommandExecutorSharedPtr(
                        new ScriptedExecutor(&app().metaDataInterface(), result, throws));
                });
    }
    QList<qint32> indices() const
    {
        // Keeps the order of the calls and any repeats.
        QList<qint32> out;
        for (const Factory::SubstitutedCall &c : m_calls)
            out << c.index;
        return out;
    }

    // The product namespace and the local document both, so that a pass's
    // synchronisation from the BMC keeps the value.
    void vrkiv(const char *key, const Json::Value &value)
    {
        // The product is read whole, changed in one member and put back whole, because sending the
        // one member alone would drop the others.
        std::string etag;
        Json::Value product = resource(kProduct, &etag);
        product[key] = value;
        put(kProduct, compact(product));
        bool ok = false;
        const HSharedPtr data = CHIntent::readMetadataFile(kData, ok);
        ASSERT_TRUE(data);
        // Knows two kinds of value: integers, and everything else as a string. The callers pass
        // nothing but these.
        if (value.isInt())
            data->setInt(QLatin1String(key), value.asInt());
        else
            data->setString(QLatin1String(key), QString::fromStdString(value.asString()));
        bool written = false;
        CHIntent::writeMetadataFile(data, kData, written);
        ASSERT_TRUE(written);
    }
    void setInterval(int minutes) { vrkiv("PollingIntervalInMinutes", minutes); }
    void selfUpdate(bool running)
    {
        vrkiv("SelfUpdateStatus", running ? "InProgress" : "Completed");
    }

    // What the log capture and the service's own log files hold.
    QString serviceLog() const
    {
        // The captured text comes first, then the files in name order, read afresh on each call.
        // Lines of earlier cases stay in the result, so cases that share a test compare with a
        // count taken beforehand.
        QString all = m_log.text();
        for (const QFileInfo &f :
             QDir(m_logs.path())
                 .entryInfoList({QStringLiteral("kivservice_*.log")}, QDir::Files, QDir::Name)) {
            QFile file(f.filePath());
            // A file that cannot be opened is left out without failing the test.
            if (file.open(QIODevice::ReadOnly))
                all += QString::fromUtf8(file.readAll());
        }
        return all;
    }
    int count(const QString &line) const { return serviceLog().count(line); }
    int passes() const { return count(kPassLine); }

    void cycle() { app().runServiceCycle(); }
    // Moves the monotonic clock alone. No time really passes, and the wall clock stays where SetUp
    // put it.
    void advance(qint64 ms) { m_clock->m_monotonic += ms; }

    char m_name[64] = "/opt/kiv/bin/kiv";
    char m_word[32] = "/svc";
    char *m_argv[3] = {m_name, m_word, nullptr};
    int m_argc = 2;
    std::unique_ptr<CVRTOOLSApplication> m_app;
    QList<Factory::SubstitutedCall> m_calls;
    QTemporaryDir m_logs;
    QDir m_previousLogDir;
    std::unique_ptr<FixedTimeSource> m_clock;
    // Declared after m_clock, so it is destroyed first even if TearDown did not get to it.
    std::unique_ptr<ScopedTimeSource> m_scopedClock;
};

// ---- the polling interval ----

TEST_F(ServiceCycleTest, PassesFollowTheInterval)
{
    // The pass counts add up over the steps of one case and do not start again at each step.
    struct Step {
        qint64 advanceMs; // added to the clock before the cycle
        int passes;       // passes counted after it
    };
    struct Case {
        const char *name;
        int interval;
        bool schedulePending;
        std::vector<Step> steps;
        int tenMinuteLines;
    };
    // Trace of the 2-minute case: the first cycle runs its pass, then 110 s and another 10 s go
    // by. The cycle at 120 s only notes that time, and the one after it makes the second pass.
    // With 15 minutes and a schedule the limit is 10 minutes, and each of the four cycles logs the
    // ten-minute line.
    const std::vector<Case> cases = {
        // The first-cycle run and the threshold of 0 in the same cycle.
        {"0 runs every cycle", 0, false, {{0, 2}, {0, 3}, {0, 4}}, 0},
        // The threshold is tested against the previous cycle's elapsed time.
        {"2 fires one cycle after 120 s",
         2,
         false,
         {{0, 1}, {110000, 1}, {0, 1}, {10000, 1}, {0, 2}, {0, 2}},
         0},
        {"15 with a schedule: every 10 minutes",
         15,
         true,
         {{0, 1}, {10 * kMinute, 1}, {0, 2}, {0, 2}},
         4},
        {"14 with a schedule: not shortened",
         14,
         true,
         {{0, 1}, {10 * kMinute, 1}, {0, 1}, {4 * kMinute, 1}, {0, 2}},
         0},
        {"1440 fires after 24 h",
         1440,
         false,
         {{0, 1}, {23 * 60 * kMinute, 1}, {0, 1}, {60 * kMinute, 1}, {0, 2}},
         0},
        {"negative counts as 5", -7, false, {{0, 1}, {5 * kMinute, 1}, {0, 2}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own first cycle, which runs a pass without looking at the interval.
        newApp();
        answerAll(0);
        setInterval(c.interval);
        // Here 2 marks a pending schedule and 1 none.
        app().jsonInterface().setScheduleStatus(c.schedulePending ? 2 : 1);
        const int before = passes();
        const int tenBefore = count(QStringLiteral("sync will happen in every 10 minutes."));
        int n = 0;
        for (const Step &s : c.steps) {
            SCOPED_TRACE(++n);
            advance(s.advanceMs);
            cycle();
            EXPECT_EQ(passes() - before, s.passes);
        }
        EXPECT_EQ(count(QStringLiteral("sync will happen in every 10 minutes.")) - tenBefore,
                  c.tenMinuteLines);
    }
}

// The test bed's time scale divides the interval as it divides the wait,
// so a scaled service runs its passes at the scaled interval.
TEST_F(ServiceCycleTest, TheTimeScaleDividesTheInterval)
{
    // The thresholds follow from the scale: 60 minutes are 3600000 ms, and a hundredth of that is
    // 36000. A pending schedule shortens the 60 to 10 minutes, or 600000 ms, which gives 6000.
    struct Case {
        const char *name;
        int interval;
        bool schedulePending;
        qint64 thresholdMs; // real milliseconds under the scale of 100
    };
    const Case cases[] = {
        {"60 minutes", 60, false, 36000},
        {"60 with a schedule: 10 minutes", 60, true, 6000},
        {"5 minutes", 5, false, 3000},
    };
    // The destructor restores the scale even when an ASSERT leaves the test early. The scale is
    // process-wide, and later tests would otherwise run with shortened intervals.
    struct ScaleBack {
        ~ScaleBack() { CGlobal::setTimeScale(1); }
    } scaleBack;
    CGlobal::setTimeScale(100);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        newApp();
        answerAll(0);
        setInterval(c.interval);
        app().jsonInterface().setScheduleStatus(c.schedulePending ? 2 : 1);
        const int before = passes();
        cycle();
        ASSERT_EQ(passes() - before, 1);
        // Elapsed time is measured at a cycle's end and tested at the next.
        advance(c.thresholdMs - 2);
        cycle();
        cycle();
        EXPECT_EQ(passes() - before, 1) << "before the scaled interval";
        advance(1);
        cycle();
        cycle();
        EXPECT_EQ(passes() - before, 2) << "at the scaled interval";
    }
}

TEST_F(ServiceCycleTest, FirstCycleLogsTheStartAndTheDetails)
{
    answerAll(0);
    setInterval(60);
    cycle();
    const QString log = serviceLog();
    // indexOf answers -1 for a missing line. Once start is known to be at least 0, each further
    // comparison proves both that its line exists and that it comes after the one before.
    const int start = log.indexOf(QStringLiteral("Running automode on service start"));
    const int details = log.indexOf(QStringLiteral("OS and Oxa details:"));
    const int pass = log.indexOf(kPassLine);
    const int interval = log.indexOf(QStringLiteral("PollingIntervalInMinutes=60 minutes"));
    ASSERT_GE(start, 0);
    EXPECT_GT(details, start);
    EXPECT_GT(pass, details);
    EXPECT_GT(interval, pass);
    // Every row of the block is one line of 100 characters.
    const QString block = log.mid(details, pass - details);
    for (const QString &row : block.split('\n')) {
        // Lines that do not begin with a bar are not table rows and may have any length.
        if (row.startsWith('|'))
            EXPECT_EQ(row.size(), 100) << row.toStdString();
    }
}

TEST_F(ServiceCycleTest, AnAbsentIntervalCountsAsFive)
{
    answerAll(0);
    // A stored interval of 1 makes the fallback visible: if the old value were still in use, a
    // pass would come after one minute and not after five.
    setInterval(1);
    cycle();
    ASSERT_EQ(passes(), 1);
    // A member gone from the local document (the BMC keeps its own).
    {
        bool ok = false;
        const HSharedPtr data = CHIntent::readMetadataFile(kData, ok);
        ASSERT_TRUE(data);
        ASSERT_TRUE(data->removeMember(QStringLiteral("PollingIntervalInMinutes")));
        bool written = false;
        CHIntent::writeMetadataFile(data, kData, written);
        ASSERT_TRUE(written);
    }
    // Makes sure that the application, too, sees the member as absent; otherwise the counts below
    // would test the stored value.
    ASSERT_FALSE(
        app().metaDataInterface().hasMember(kVrKiv, QStringLiteral("PollingIntervalInMinutes")));
    // Four minutes are more than the old interval of 1 and less than the fallback of 5, so no pass
    // is due. The further minute below completes the five.
    advance(4 * kMinute);
    cycle();
    cycle();
    EXPECT_EQ(passes(), 1) << "not 1 minute, nor the 0 of every cycle";
    advance(kMinute);
    cycle();
    cycle();
    EXPECT_EQ(passes(), 2);
}

TEST_F(ServiceCycleTest, AThrowingPassIsLoggedAndTheTimerRestarts)
{
    // The first pass runs before answerAll() installs the throwing commands, so the failure falls
    // into a pass that the timer started.
    setInterval(2);
    cycle();
    ASSERT_EQ(passes(), 1);
    // The pass's dispatch reaches the substituted commands, which throw.
    answerAll(0, true);
    const QString error = QStringLiteral("Application error: scripted failure");
    const int errorsBefore = count(error);
    advance(2 * kMinute);
    cycle();
    cycle();
    EXPECT_EQ(passes(), 2);
    // Whether a pass gets as far as a command depends on the mode it finds. The error line is
    // expected only if one was asked for; the timer checks hold either way.
    const bool reachedCommand = !m_calls.isEmpty();
    if (reachedCommand)
        EXPECT_GT(count(error), errorsBefore);
    // One interval later, not at the next cycle.
    cycle();
    EXPECT_EQ(passes(), 2);
    // A third pass after another full interval shows that the exception ended neither the
    // service's cycle nor its timer.
    advance(2 * kMinute);
    cycle();
    cycle();
    EXPECT_EQ(passes(), 3);
}

// ---- the self-update gate ----

TEST_F(ServiceCycleTest, SelfUpdateFoundAtTheFirstCycleSkipsThePass)
{
    answerAll(0);
    // With interval 0 the threshold is met in every cycle, so nothing but the self-update holds
    // the pass back.
    setInterval(0);
    selfUpdate(true);
    cycle();
    EXPECT_EQ(passes(), 0);
    EXPECT_EQ(count(QStringLiteral("Self update is in progress; skipping automode execution")), 1);
    EXPECT_EQ(count(QStringLiteral("PollingIntervalInMinutes=0 minutes")), 1);
    // Interval reached, but held back.
    EXPECT_GE(count(QStringLiteral("Polling interval reached")), 1);
    // The line break is part of the search text. Without it the longer "Running automode on
    // service start" would match as well.
    EXPECT_EQ(count(QStringLiteral("Running automode\n")), 0);
    cycle();
    EXPECT_EQ(passes(), 0);
    // The start line is not logged later either: a first cycle that was held back does not make up
    // for its pass while the update runs.
    EXPECT_EQ(count(QStringLiteral("Running automode on service start")), 0);
}

TEST_F(ServiceCycleTest, TheThirtySecondRecheckSynchronises)
{
    answerAll(0);
    setInterval(60);
    selfUpdate(true);
    cycle();
    ASSERT_EQ(passes(), 0);
    cycle(); // busy, last elapsed small
    EXPECT_EQ(count(QStringLiteral("waiting for completion before resuming")), 0);
    // Two cycles are needed after the 31 s: the first records the elapsed time at its end, the
    // second finds it above 30 s and re-checks.
    advance(31000);
    cycle(); // writes an elapsed above 30 s
    // Set between the two, so that the GET requests found below belong to the re-check.
    const size_t from = mark();
    cycle(); // the re-check
    EXPECT_EQ(count(QStringLiteral("waiting for completion before resuming")), 1);
    EXPECT_FALSE(requestsSince(from, "GET").empty()) << "the re-check reads the BMC";
    EXPECT_EQ(passes(), 0);
    // The re-check restarted the timer: the next one waits 30 s again.
    cycle();
    EXPECT_EQ(count(QStringLiteral("waiting for completion before resuming")), 1);
}

TEST_F(ServiceCycleTest, SelfUpdateEnds)
{
    struct Case {
        const char *name;
        bool atRecheck;
        int passesAfter;
    };
    // In the first case the local document still says "InProgress" at the start of the cycle; the
    // re-check fetches "Completed", logs the resume line and runs the pass at once. In the second
    // the document is changed as well, so the gate is open from the start, no re-check takes
    // place, and 31 s are far from the 60-minute threshold.
    for (const Case &c : {Case{"at the re-check: the pass runs in the same cycle", true, 1},
                          Case{"at a cycle's start: the pass waits for its threshold", false, 0}}) {
        SCOPED_TRACE(c.name);
        newApp();
        answerAll(0);
        setInterval(60);
        selfUpdate(true);
        const int before = passes();
        const int resumedBefore =
            count(QStringLiteral("KIV Service is going to resume the normal mode"));
        cycle();
        advance(31000);
        cycle();
        ASSERT_EQ(passes() - before, 0);
        if (c.atRecheck) {
            // Only the BMC knows it ended: the re-check's synchronisation
            // brings it.
            std::string etag;
            Json::Value product = resource(kProduct, &etag);
            product["SelfUpdateStatus"] = "Completed";
            put(kProduct, compact(product));
        } else {
            // Changes the BMC and the local document together, unlike the branch above.
            selfUpdate(false);
        }
        cycle();
        EXPECT_EQ(passes() - before, c.passesAfter);
        EXPECT_EQ(count(QStringLiteral("KIV Service is going to resume the normal mode")) -
                      resumedBefore,
                  c.atRecheck ? 1 : 0);
        // Either way the gate is clear: the normal threshold applies.
        const int now = passes();
        // A full interval counted from here, with one cycle to record it and one to act on it.
        advance(60 * kMinute);
        cycle();
        cycle();
        EXPECT_EQ(passes(), now + 1);
    }
}

TEST_F(ServiceCycleTest, ASelfUpdateOfMoreThanSixHoursReleasesOneCycle)
{
    answerAll(0);
    setInterval(0);
    selfUpdate(true);
    cycle();
    ASSERT_EQ(passes(), 0);
    // Interval 0 restarts the timer at every cycle, so no re-check comes;
    // only the six-hour limit lets a pass through.
    advance(6 * 60 * kMinute - kMinute);
    cycle();
    cycle();
    EXPECT_EQ(passes(), 0);
    advance(kMinute + 1);
    cycle(); // released: interval 0 runs the pass
    EXPECT_EQ(passes(), 1);
    // The limit lets one cycle through and does not end the wait: the status still says
    // "InProgress", so the next cycle is held again.
    cycle(); // busy again
    EXPECT_EQ(passes(), 1);
    EXPECT_GE(count(QStringLiteral("Polling interval reached")), 3);
}

// ---- the credentials reload ----

TEST_F(ServiceCycleTest, IsreadFalseOrAbsentReloadsTheCredentials)
{
    answerAll(0);
    setInterval(60);
    cycle();
    for (const bool absent : {false, true}) {
        SCOPED_TRACE(absent ? "absent" : "false");
        {
            // Covers the read and the write together, so no other holder of the lock can change
            // the record in between. The braces release it before cycle(), which updates the same
            // record.
            CRestAdapter::OxaDetailsLock held;
            bool ok = false;
            const HSharedPtr details =
                CHIntent::readMetadataFile(QStringLiteral("CKIVOxaDetails"), ok);
            ASSERT_TRUE(details);
            if (absent)
                (void)details->removeMember(QStringLiteral("isread"));
            else
                details->setBool(QStringLiteral("isread"), false);
            bool written = false;
            CHIntent::writeMetadataFile(details, QStringLiteral("CKIVOxaDetails"), written);
            ASSERT_TRUE(written);
        }
        // Counted anew in each round, since the log still holds the line from the round before.
        const int before = count(QStringLiteral("Successfully set the isread flag to true"));
        cycle();
        EXPECT_EQ(count(QStringLiteral("Successfully set the isread flag to true")), before + 1);
        bool ok = false;
        const HSharedPtr details = CHIntent::readMetadataFile(QStringLiteral("CKIVOxaDetails"), ok);
        ASSERT_TRUE(details);
        EXPECT_TRUE(details->getBool(QStringLiteral("isread"), ok));
        // Set: nothing more to do.
        cycle();
        EXPECT_EQ(count(QStringLiteral("Successfully set the isread flag to true")), before + 1);
    }
}

TEST_F(ServiceCycleTest, TheReloadedCredentialsAreUsedAtTheNextLogin)
{
    answerAll(0);
    setInterval(60);
    cycle();
    // A command stores another account and asks the service to reload.
    Json::Value user;
    user["user"] = "second-admin";
    user["password"] = "Second-Pw-5521";
    // The BMC has to know the account before the service tries to log in with it.
    m_bmc.command("https-user", user);
    ASSERT_EQ(
        state().saveCredentials(QStringLiteral("second-admin"), QStringLiteral("Second-Pw-5521")),
        0);
    {
        CRestAdapter::OxaDetailsLock held;
        bool ok = false;
        const HSharedPtr details = CHIntent::readMetadataFile(QStringLiteral("CKIVOxaDetails"), ok);
        ASSERT_TRUE(details);
        details->setBool(QStringLiteral("isread"), false);
        bool written = false;
        CHIntent::writeMetadataFile(details, QStringLiteral("CKIVOxaDetails"), written);
        ASSERT_TRUE(written);
    }
    // An open session would let the pass go on under the old account. With all of them dropped, it
    // has to log in again.
    m_bmc.command("https-expire-sessions");
    cycle();
    // Called directly, because 60 minutes have not gone by and a cycle would not start a pass on
    // its own. The cycle before it has reloaded the record.
    app().runAutoMode();
    // Every session was dropped after the store: any now is the service's.
    const Json::Value sessions = m_bmc.command("https-sessions")["sessions"];
    bool second = false;
    for (const Json::Value &session : sessions)
        second = second || session["user"].asString() == "second-admin";
    EXPECT_TRUE(second) << "the pass logged in with the account stored since: "
                        << compact(sessions);
    EXPECT_EQ(resource(kProduct)["ServiceState"].asString(), "Running");
}

// ---- the documents between cycles ----

// The service keeps what its cycles found of the documents while their
// directory reports nothing: whatever another process changes there is
// what the next cycle reads.
TEST_F(ServiceCycleTest, TheNextCycleReadsWhatAnotherProcessChanged)
{
    // Written as another process would: not through this process's writer.
    const auto outside = [](const QString &stem, const std::function<void(CHIntent &)> &edit) {
        bool ok = false;
        const HSharedPtr record = CHIntent::readMetadataFile(stem, ok);
        ASSERT_TRUE(record);
        edit(*record);
        // Writes a neighbouring file and renames it over the document, so a reader meets either
        // the old or the new text and never a half-written one.
        const QString file = CHIntent::metadataFilePath(stem);
        QFile out(file + QStringLiteral(".other"));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_GT(out.write(record->toJson().toUtf8()), 0);
        // The renamed file keeps its own mode, so the document's permissions are copied to it
        // first.
        ASSERT_TRUE(out.setPermissions(QFile(file).permissions()));
        // Closing writes out what QFile still buffers; a rename before that could put an
        // incomplete document in place.
        out.close();
        ASSERT_EQ(::rename(QFile::encodeName(out.fileName()), QFile::encodeName(file)), 0);
    };
    answerAll(0);
    setInterval(1440);
    cycle();
    // A second quiet cycle, so that the changes below meet a service which has already read the
    // documents and found nothing new.
    cycle();
    ASSERT_EQ(passes(), 1);

    outside(kData, [](CHIntent &r) { r.setInt(QStringLiteral("PollingIntervalInMinutes"), 0); });
    cycle();
    EXPECT_EQ(passes(), 2) << "an interval of 0 runs the pass at once";
    // Back to a day, so that a further pass in the cycles below could not be put down to an
    // interval of 0.
    outside(kData, [](CHIntent &r) { r.setInt(QStringLiteral("PollingIntervalInMinutes"), 1440); });
    cycle();
    EXPECT_EQ(passes(), 2);

    const QString reloaded = QStringLiteral("Successfully set the isread flag to true");
    const int reloads = count(reloaded);
    outside(QStringLiteral("CKIVOxaDetails"),
            [](CHIntent &r) { r.setBool(QStringLiteral("isread"), false); });
    cycle();
    EXPECT_EQ(count(reloaded), reloads + 1);

    const QString made = QStringLiteral("initializing System Inventory Db");
    const int makes = count(made);
    // A missing document counts as a change too: the next cycle creates it once, and the one after
    // that leaves it alone.
    ASSERT_TRUE(QFile::remove(CHIntent::metadataFilePath(kInventory)));
    cycle();
    EXPECT_EQ(count(made), makes + 1);
    EXPECT_TRUE(QFile::exists(CHIntent::metadataFilePath(kInventory)));
    cycle();
    EXPECT_EQ(count(made), makes + 1);
    EXPECT_EQ(passes(), 2);
}

// The wait after a cycle without a pass sleeps by the interval that cycle
// read; after a pass, by what the pass left in the document.
TEST_F(ServiceCycleTest, TheWaitSleepsByTheIntervalThePassLeft)
{
    // Counts the sleeps of exactly 5 s and then empties the record, so each call reports on the
    // time since the last one. Sleeps of other lengths do not count.
    const auto fiveSecondSleeps = [this]() {
        size_t n = 0;
        for (const timespec &t : m_clock->m_sleeps)
            n += t.tv_sec == 5 && t.tv_nsec == 0;
        m_clock->m_sleeps.clear();
        return n;
    };
    answerAll(0);
    setInterval(1440);
    // The BMC's value, which the first pass takes into the document.
    Json::Value product = resource(kProduct);
    // Changed at the BMC alone. The document still says 1440, so a wait of the right length shows
    // that the pass's own value is used.
    product["PollingIntervalInMinutes"] = 84;
    put(kProduct, compact(product));
    cycle();
    ASSERT_EQ(passes(), 1);
    ASSERT_EQ(app().metaDataInterface().getInt(kVrKiv, QStringLiteral("PollingIntervalInMinutes")),
              84);
    // Removes what the cycle itself slept, so that the count covers the wait alone.
    m_clock->m_sleeps.clear();
    app().waitBetweenCycles();
    // 84 minutes at 60 ms each are 5040 ms, a little more than one sleep of 5 s, hence two.
    EXPECT_EQ(fiveSecondSleeps(), 2u);
    cycle();
    ASSERT_EQ(passes(), 1);
    app().waitBetweenCycles();
    EXPECT_EQ(fiveSecondSleeps(), 2u);
    // A wait without a cycle before it reads the document.
    setInterval(1440);
    app().waitBetweenCycles();
    // 1440 minutes give 86400 ms, and 17 sleeps cover only 85000 of them, so an 18th is needed.
    EXPECT_EQ(fiveSecondSleeps(), 18u);
}

// ---- the wait ----

TEST_F(ServiceCycleTest, TheWaitIsBoundInMilliseconds)
{
    // The bounds sit on both sides of a step: 83 minutes are 4980 ms and fit into one sleep, 84
    // are 5040 ms and need two. Intervals of 0, 2 and -3 still sleep once, so a service with a
    // tiny interval does not spin.
    struct Case {
        int interval;
        size_t minSleeps;
        size_t maxSleeps;
    };
    // 60 ms per minute: one 5 s sleep up to 83 minutes, 18 at 1440.
    for (const Case &c : {Case{0, 1, 1}, Case{2, 1, 1}, Case{83, 1, 1}, Case{84, 2, 2},
                          Case{1440, 18, 18}, Case{-3, 1, 1}}) {
        SCOPED_TRACE(c.interval);
        setInterval(c.interval);
        m_clock->m_sleeps.clear();
        app().waitBetweenCycles();
        size_t fiveSeconds = 0;
        for (const timespec &t : m_clock->m_sleeps)
            fiveSeconds += t.tv_sec == 5 && t.tv_nsec == 0;
        EXPECT_GE(fiveSeconds, c.minSleeps);
        EXPECT_LE(fiveSeconds, c.maxSleeps);
    }
}

TEST_F(ServiceCycleTest, AStopRequestEndsTheWaitAfterTheCurrentSleep)
{
    // Would take 18 sleeps if nothing cut the wait short.
    setInterval(1440);
    ASSERT_TRUE(CVRTOOLSApplication::installSignalHandlers());
    m_clock->m_sleeps.clear();
    // raise() returns only after the handler has run, so the flag is set before the wait begins.
    ASSERT_EQ(::raise(SIGUSR1), 0);
    ASSERT_TRUE(CVRTOOLSApplication::isStopRequested());
    app().waitBetweenCycles();
    // Counts sleeps of any length. One still takes place although the stop was asked for
    // beforehand, so a stop can be answered late by one sleep.
    EXPECT_EQ(m_clock->m_sleeps.size(), 1u);
}

// ---- the automatic-mode pass ----

TEST_F(ServiceCycleTest, ThePassClearsTheLastBmcMessageAndWritesRunning)
{
    answerAll(0);
    CRestAdapter::m_lastOxaMessageId = QStringLiteral("Base.1.0.Stale");
    // Starts from the opposite state, so that "Running" below can only come from the pass.
    ASSERT_EQ(app().metaDataInterface().setString(kVrKiv, QStringLiteral("ServiceState"),
                                                  QStringLiteral("Stopped")),
              0);
    app().runAutoMode();
    // Checks only that the old text is gone, as the requests of the pass may leave a message of
    // their own.
    EXPECT_NE(CRestAdapter::m_lastOxaMessageId, QStringLiteral("Base.1.0.Stale"));
    EXPECT_EQ(app().metaDataInterface().getString(kVrKiv, QStringLiteral("ServiceState")),
              QStringLiteral("Running"));
    EXPECT_EQ(resource(kProduct)["ServiceState"].asString(), "Running");
    EXPECT_EQ(passes(), 1);
    // Type 7: the virtual-NIC session is made ready first.
    const QString log = serviceLog();
    // Needed beside the comparison below, which a missing line would pass with its -1.
    EXPECT_GE(log.indexOf(QStringLiteral("ReadytoUse called.")), 0);
    EXPECT_LT(log.indexOf(QStringLiteral("ReadytoUse called.")), log.indexOf(kPassLine));
}

TEST_F(ServiceCycleTest, AuditTextBetweenPassesSurvivesTheNewLogger)
{
    answerAll(0);
    // Gives the service its logger, so the line written below goes into the buffer that the next
    // pass has to hand over before it sets up a new one.
    app().runAutoMode();
    const std::shared_ptr<RecordingAuditSink::State> sink = RecordingAuditSink::install();
    // Takes the sink out again on every way out of the test, including a failed ASSERT.
    struct Uninstall {
        ~Uninstall() { RecordingAuditSink::uninstall(); }
    } uninstall;
    // Small enough to stay in the buffer until someone flushes it.
    KIV_LOG_AS("test", CLogger::WARN, QStringLiteral("audited between two passes"), 7);
    const auto handedOver = [&sink] {
        for (const RecordingAuditSink::Call &c : sink->logs)
            if (c.text.contains(QStringLiteral("audited between two passes")))
                return true;
        return false;
    };
    // Shows that the text is still waiting in the buffer; otherwise the check after the second
    // pass would prove nothing.
    ASSERT_FALSE(handedOver());
    app().runAutoMode();
    EXPECT_TRUE(handedOver());
}

TEST_F(ServiceCycleTest, TheRecoveryMarker)
{
    // The three outcomes: another instance holds the on-demand lock and the pass leaves the
    // recovery to it; the recovery answers 0 and the pass goes on; it answers 1 and the pass stops
    // before finding a mode.
    struct Case {
        const char *name;
        bool commandRunning;
        int recoveryResult;
        bool passGoesOn;
    };
    for (const Case &c :
         {Case{"a command instance does it", true, 0, false}, Case{"recovered", false, 0, true},
          Case{"recovery failed", false, 1, false}}) {
        SCOPED_TRACE(c.name);
        newApp();
        m_calls.clear();
        Factory::testSeams().substitutes.clear();
        answerAll(c.recoveryResult);
        QDir().mkpath(QFileInfo(kRecoveryMarker).path());
        // Left empty: its existence is what the pass reacts to.
        QFile marker(kRecoveryMarker);
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        marker.close();
        QProcess locker;
        if (c.commandRunning) {
            locker.start(QStringLiteral(TEST_LOCKER_PATH),
                         {QStringLiteral("/opt/kiv/bin"), QStringLiteral("--ondemand")});
            // The locker reports "ready" once it is set up. Starting the pass earlier could find
            // the on-demand lock still free.
            ASSERT_TRUE(locker.waitForReadyRead(20000));
            ASSERT_EQ(locker.readLine(), QByteArray("ready\n"));
        }
        const int before = passes();
        const int byCommand =
            count(QStringLiteral("KIV initialization is being done by an onDemand command"));
        app().runAutoMode();
        if (c.commandRunning) {
            // Ended before the checks, so that a failure cannot leave it running and the next case
            // finds no other instance.
            locker.kill();
            locker.waitForFinished(20000);
        }
        EXPECT_EQ(count(QStringLiteral("KIV initialization is being done by an onDemand command")) -
                      byCommand,
                  c.commandRunning ? 1 : 0);
        // Index 16 is the recovery command here. It must be asked for exactly when no other
        // instance is doing the work, whether or not it then succeeds.
        EXPECT_EQ(indices().contains(16), !c.commandRunning);
        EXPECT_EQ(passes() - before, c.passGoesOn ? 1 : 0);
        QFile::remove(kRecoveryMarker);
    }
}

TEST_F(ServiceCycleTest, TheModeDispatch)
{
    // Builds the settings resource with the parts that the cases vary. The delay is 120
    // throughout, so a value of 60 afterwards can only come from a rewrite by the pass.
    const auto settings = [](bool queued, const char *messageId, const char *action,
                             const char *request = "Idle") {
        return std::string(R"({"EnableOxaQueuedUpdates":)") + (queued ? "true" : "false") +
               R"(,"UriBaseline":"None","MessageID":")" + messageId + R"(","RequestStatus":")" +
               request +
               R"(","AdditionalBaseline":"None","OperationMode":"Online",)"
               R"("RebootOptions":{"Action":")" +
               action +
               R"(","DelaySeconds":120,"RebootMessage":"m"},"RebootAllowed":false,)"
               R"("Schedule":{"DateTime":"","ScheduleStatus":"Idle"}})";
    };
    // The queue's entries are numbered from 1 in the order given. A null "line", "requestor" or
    // "versionAfter" means that the step or check is skipped.
    struct Case {
        const char *name;
        std::string settings;
        std::vector<std::string> queue;
        int mode;
        const char *line;
        const char *actionAfter;
        int delayAfter;
        const char *requestor = nullptr;
        // What "UriBaselineVersion" holds after the pass; only the reset clears it.
        const char *versionAfter = nullptr;
        bool queueUnreadable = false;
    };
    // Mode 89 rewrites the reboot options for one action only: "Always" with 120 s becomes
    // "IfNeeded" with 60 s and a new message, while "IfNeeded" and "No" keep their 120 s. The same
    // "Always" stays as it is in modes 84, 86 and 1.
    const std::vector<Case> cases = {
        {"84: nothing requested",
         settings(false, "Other", "Always"),
         {},
         84,
         "No action needed, firmware deployment request is empty and Oxa queue is empty.",
         "Always",
         120},
        {"86: pending",
         settings(true, "Other", "Always"),
         {R"({"State":"Pending"})"},
         86,
         nullptr,
         "Always",
         120},
        {"89 with Always: rewritten",
         settings(true, "OxaQueuedUpdateCompleted", "Always"),
         {R"({"State":"Completed"})"},
         89,
         "No action needed, Oxa queued firmware/software update is completed.",
         "IfNeeded",
         60},
        {"89 with IfNeeded: untouched",
         settings(true, "OxaQueuedUpdateCompleted", "IfNeeded"),
         {R"({"State":"Completed"})"},
         89,
         "No action needed, Oxa queued firmware/software update is completed.",
         "IfNeeded",
         120},
        {"89 with No: untouched",
         settings(true, "OxaQueuedUpdateCompleted", "No"),
         {R"({"State":"Completed"})"},
         89,
         nullptr,
         "No",
         120},
        // Entries only the BMC updates, one of which needs a reset: the
        // queued mode runs before the completion steps.
        {"89 with a BMC-only reset",
         settings(true, "OxaQueuedUpdateCompleted", "IfNeeded"),
         {R"({"State":"Completed","UpdatableBy":["Bmc"],)"
          R"("Result":{"MessageId":"Vrn.2.1.SystemResetRequired"}})",
          R"({"State":"Completed","UpdatableBy":["Bmc"]})"},
         89,
         "Only Oxa updateable components present in task queue.",
         "IfNeeded",
         120},
        {"86 for a server administrator: the request state reset",
         settings(true, "Other", "Always", "Staged"),
         {R"({"State":"Pending"})"},
         86,
         nullptr,
         "Always",
         120,
         "OS Administrator",
         ""},
        {"1: the task queue cannot be read",
         settings(true, "Other", "Always"),
         {R"({"State":"Pending"})"},
         1,
         "Not able to determine the update mode",
         "Always",
         120,
         nullptr,
         nullptr,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        newApp();
        m_calls.clear();
        answerAll(0);
        put(kSettingsPath, c.settings);
        // The local copy agrees, so no write-back of the pass undoes the BMC's.
        {
            const HSharedPtr fromBmc = CHIntent::fromJsonText(QString::fromStdString(c.settings));
            ASSERT_TRUE(fromBmc);
            bool ok = false;
            const HSharedPtr local = CHIntent::readMetadataFile(kSettingsData, ok);
            ASSERT_TRUE(local);
            // The two members have different types, a bool and a string, so each is copied with
            // its own getter and setter.
            for (const char *key : {"EnableOxaQueuedUpdates", "MessageID"}) {
                if (QLatin1String(key) == QLatin1String("MessageID"))
                    local->setString(QLatin1String(key),
                                     fromBmc->getString(QLatin1String(key), ok));
                else
                    local->setBool(QLatin1String(key), fromBmc->getBool(QLatin1String(key), ok));
            }
            local->setHIntent(QStringLiteral("RebootOptions"),
                              fromBmc->getHIntent(QStringLiteral("RebootOptions"), ok));
            bool written = false;
            CHIntent::writeMetadataFile(local, kSettingsData, written);
            ASSERT_TRUE(written);
        }
        // Clears more entries than any case creates, so nothing of an earlier queue remains.
        // Entries that do not exist are no error here.
        for (int i = 1; i <= 4; ++i) {
            Json::Value r;
            r["path"] = std::string(kQueuePath) + "/" + std::to_string(i);
            r["cmd"] = "resource-delete";
            m_bmc.call(r);
        }
        for (size_t i = 0; i < c.queue.size(); ++i)
            put(std::string(kQueuePath) + "/" + std::to_string(i + 1), c.queue[i]);
        if (c.requestor)
            vrkiv("OperationRequestor", c.requestor);
        // Fails the one read of the queue with its members expanded; other requests still work, so
        // the pass reaches the point where it has to choose a mode.
        if (c.queueUnreadable) {
            Json::Value f;
            f["method"] = "GET";
            f["path"] = kQueuePath;
            f["query"] = "$expand=.";
            f["status"] = 500;
            f["body"] = "{}";
            f["count"] = 10;
            m_bmc.command("https-fail", f);
        }
        // The log grows over the cases, so each one looks only at the text after this position.
        const int mark = serviceLog().size();
        app().runAutoMode();
        if (c.queueUnreadable) {
            // The failures the pass left over go before the next case.
            HSharedPtr queue;
            QString etag;
            // Reads until one succeeds. The failure was set with a count of 10, so 20 tries are
            // enough to use up what the pass left.
            for (int i = 0; i < 20; ++i)
                if (app().restAdapter().getUri(QString(KIVConst::URI_TASKQUEUE_EXPANDED), queue,
                                               etag) == 0)
                    break;
        }
        const QString log = serviceLog().mid(mark);
        const int at = log.indexOf(kPassLine);
        // The full stop belongs to the search text: without it, mode 1 would also match any number
        // that begins with 1.
        EXPECT_TRUE(log.contains(QStringLiteral("Mode of update is detected as %1.").arg(c.mode)))
            << log.mid(at, 40).toStdString();
        if (c.line)
            EXPECT_TRUE(log.contains(QLatin1String(c.line)));
        const Json::Value options = resource(kSettingsPath)["RebootOptions"];
        EXPECT_EQ(options["Action"].asString(), c.actionAfter);
        EXPECT_EQ(options["DelaySeconds"].asInt(), c.delayAfter);
        if (c.delayAfter == 60)
            EXPECT_EQ(options["RebootMessage"].asString(), "Rebooting this server");
        if (c.versionAfter)
            EXPECT_EQ(resource(kSettingsPath)["UriBaselineVersion"].asString(), c.versionAfter);
        // The requestor lives in the product and in the local document, which newApp() does not
        // touch, so it is set back for the cases that follow.
        if (c.requestor)
            vrkiv("OperationRequestor", "VRQuarry");
    }
}

TEST_F(ServiceCycleTest, TheLoggerIsRecreatedAndRotates)
{
    answerAll(0);
    app().runAutoMode();
    const QString first = QDir(m_logs.path()).filePath(QStringLiteral("kivservice_1.log"));
    ASSERT_TRUE(QFileInfo::exists(first));
    {
        QFile f(first);
        ASSERT_TRUE(f.open(QIODevice::Append));
        // Brings the file to 10000000 bytes without writing that much text; the next pass must
        // then start a second file.
        ASSERT_TRUE(f.resize(10000000));
    }
    app().runAutoMode();
    const QString second = QDir(m_logs.path()).filePath(QStringLiteral("kivservice_2.log"));
    ASSERT_TRUE(QFileInfo::exists(second));
    QFile f(second);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Finding the pass line in the second file shows that the new logger really writes there, and
    // did not merely create it.
    EXPECT_TRUE(QString::fromUtf8(f.readAll()).contains(kPassLine));
}

// The library's debug log moves to a new file only when the pass chose
// one: every hand-over closes the file, and the next line opens it again
// under a new banner.
TEST_F(ServiceCycleTest, TheLibraryDebugLogIsHandedOverOnlyForANewFile)
{
    answerAll(0);
    const QDir logs(m_logs.path());
    // The session and the first file exist; a flag the session's own start
    // set is spent.
    app().runAutoMode();
    {
        QFile full(logs.filePath(QStringLiteral("libvrsrv.debug_1.log")));
        // Opening for writing empties the file first, so its size is exactly 10000000 afterwards,
        // whatever the first pass had logged.
        ASSERT_TRUE(full.open(QIODevice::WriteOnly));
        ASSERT_TRUE(full.resize(10000000));
    }
    app().runAutoMode();
    DebugPrint("first marker\n");
    // This pass has no reason to change files. If it handed the log over all the same, the second
    // marker would follow a second banner.
    app().runAutoMode();
    DebugPrint("second marker\n");
    QFile second(logs.filePath(QStringLiteral("libvrsrv.debug_2.log")));
    ASSERT_TRUE(second.open(QIODevice::ReadOnly)) << "no new file after the full one";
    const QString text = QString::fromUtf8(second.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("first marker")));
    EXPECT_TRUE(text.contains(QStringLiteral("second marker")));
    // A single banner means that the file was opened once, although a pass ran between the two
    // markers.
    EXPECT_EQ(text.count(QStringLiteral("Libvrsrv Version")), 1) << text.left(400).toStdString();
    // The full file was closed with a line break, and not written since.
    EXPECT_EQ(QFileInfo(logs.filePath(QStringLiteral("libvrsrv.debug_1.log"))).size(), 10000001);
}

#ifdef STATE_CHANNEL_ROAD
// A BMC without a task queue (the channel road of an older generation):
// the pass takes the baseline mode, which begins with the recovery.
TEST_F(ServiceCycleTest, AnOlderBmcTakesTheBaselineMode)
{
    CGlobal::m_isMk10OrLater = false;
    answerAll(28);
    const int mark = serviceLog().size();
    app().runAutoMode();
    const QString log = serviceLog().mid(mark);
    EXPECT_TRUE(log.contains(QStringLiteral("Mode of update is detected as 85.")))
        << log.toStdString();
    // Guards the next line: first() must not be called on an empty list.
    ASSERT_FALSE(m_calls.isEmpty());
    EXPECT_EQ(m_calls.first().index, 18) << "the recovery first";
    EXPECT_TRUE(log.contains(QStringLiteral("requestStatus=")));
}
#endif

} // namespace
