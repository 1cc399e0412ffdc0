// Console output and prompts, driven through a real pseudo-terminal.
#include "announcedwait.h"
#include "fixedtimesource.h"
#include "global.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Runs a probe program as a child process and compares its output byte for byte, then checks
// sleeps and announced waits in this process. PtyChild gives the probe a pseudo-terminal, while
// runProbe gives it plain pipes. A terminal test waits for the prompt, then for raw mode, and only
// then types, because the terminal itself would echo keys sent sooner. The probe reports the line
// it read in hex after RESULT. The timing tests share the process-wide time scale and run either
// on a fixed clock or, where signals matter, on the real one.
class PtyChild
{
public:
    explicit PtyChild(const std::vector<std::string> &args)
    {
        // Both processes return from this call: the child sees 0 and is replaced by the probe, the
        // parent keeps the child's pid and the master side of the terminal.
        m_pid = forkpty(&m_master, nullptr, nullptr, nullptr);
        if (m_pid == 0) {
            std::vector<char *> argv;
            // execv takes non-const char pointers, so the path literal is copied into a writable
            // string.
            static std::string probe = CONSOLE_PROBE_PATH;
            argv.push_back(probe.data());
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and stdio buffers that
            // the fork copied from the test process.
            _exit(127);
        }
    }
    ~PtyChild()
    {
        // The check matters beyond tidiness: after a failed fork m_pid is -1, and kill(-1) would
        // signal all processes this user may signal.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            // Reaps the child so no zombie stays behind. SIGKILL comes first, since a probe still
            // waiting for a key would block this call.
            waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0)
            close(m_master);
    }

    bool ok() const { return m_pid > 0 && m_master >= 0; }

    // True once the child reads a key with canonical mode off.
    bool waitRaw()
    {
        // Up to 10000 tries with a 1 ms pause, so a probe that stays in canonical mode gives false
        // after ten seconds or a little more.
        for (int i = 0; i < 10000; ++i) {
            struct termios t;
            if (tcgetattr(m_master, &t) == 0 && !(t.c_lflag & ICANON))
                return true;
            usleep(1000);
        }
        return false;
    }

    void type(const std::string &keys)
    {
        // A fatal assertion returns from this helper alone, so the calling test goes on to its
        // next line.
        ASSERT_EQ(write(m_master, keys.data(), keys.size()), ssize_t(keys.size()));
    }

    // Reads until the output holds the needle (or the child is gone).
    bool readUntil(const std::string &needle)
    {
        // The search covers all output so far, so a needle that has already arrived succeeds
        // without a read. With no output at all, 1000 polls of 10 ms give up after about ten
        // seconds.
        for (int i = 0; i < 1000 && m_output.find(needle) == std::string::npos; ++i) {
            struct pollfd p = {m_master, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buf[256];
                const ssize_t n = read(m_master, buf, sizeof buf);
                // Reading the master fails once the child has closed its side of the terminal.
                // Leaving the loop still lets the final search judge what arrived before.
                if (n <= 0)
                    break;
                m_output.append(buf, size_t(n));
            }
        }
        return m_output.find(needle) != std::string::npos;
    }

    // Types one key and waits for its effect before the next one, so no
    // key ever arrives while the terminal echoes by itself.
    void typeSlowly(const std::string &key, const std::string &echo)
    {
        ASSERT_TRUE(waitRaw());
        // The needle is the whole earlier output plus the echo, so an equal character printed
        // before cannot match. After "Name:\r\n", typing "a" waits for "Name:\r\na".
        const size_t before = m_output.size();
        type(key);
        if (!echo.empty())
            ASSERT_TRUE(readUntil(m_output.substr(0, before) + echo));
    }

    // Everything read so far. It is only appended to, because typeSlowly and the tests compare it
    // from the first byte.
    std::string m_output;

private:
    pid_t m_pid = -1;
    int m_master = -1;
};

// Makes control characters comparable and readable in failure messages: "ac" becomes 6163 and a
// backspace becomes 08.
std::string hex(const std::string &s)
{
    return QByteArray::fromStdString(s).toHex().toStdString();
}

TEST(Console, EchoedLineWithBackspace)
{
    PtyChild child({"line-echo", "Name:"});
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(child.readUntil("Name:\r\n"));
    child.typeSlowly("a", "a");
    child.typeSlowly("b", "b");
    // Erasing takes three bytes: step left, overwrite with a space, step left again. The result
    // must then be "ac", without the "b".
    child.typeSlowly("\x7f", "\b \b");
    child.typeSlowly("c", "c");
    child.typeSlowly("\n", "");
    ASSERT_TRUE(child.readUntil("RESTORED:"));
    // The terminal turns each newline into "\r\n"; the pipe tests further down expect a bare "\n".
    EXPECT_EQ(child.m_output.substr(0, child.m_output.find("RESULT")), "Name:\r\nab\b \bc\r\n");
    EXPECT_NE(child.m_output.find("RESULT:[" + hex("ac") + "] RESTORED:1"), std::string::npos)
        << child.m_output;
}

TEST(Console, BackspaceOnEmptyLineWritesNothingAndCtrlHIsCollected)
{
    PtyChild child({"line-echo", "P"});
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(child.readUntil("P\r\n"));
    // No echo is expected, so there is nothing to wait for here. The comparison of the whole
    // output below proves that the key printed nothing.
    child.typeSlowly("\x7f", "");
    child.typeSlowly("\b", "\b");
    child.typeSlowly("x", "x");
    child.typeSlowly("\n", "");
    ASSERT_TRUE(child.readUntil("RESTORED:1"));
    EXPECT_EQ(child.m_output.substr(0, child.m_output.find("RESULT")), "P\r\n\bx\r\n");
    EXPECT_NE(child.m_output.find("RESULT:[" + hex("\bx") + "]"), std::string::npos);
}

// Keys typed one by one while the prompt reads them: none may arrive while
// the terminal echoes by itself, between two reads of the same line.
TEST(Console, PasswordKeysTypedOneByOneAreNeverEchoed)
{
    PtyChild child({"password", ""});
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(child.readUntil("Password: \r\n"));
    ASSERT_TRUE(child.waitRaw());
    const std::string secret(300, 'z');
    for (char c : secret) {
        child.type(std::string(1, c));
        // The pause spreads the 300 keys over time instead of handing them over as one block, so
        // many of them fall between two reads.
        usleep(100);
    }
    child.type("\n");
    ASSERT_TRUE(child.readUntil("RESTORED:"));
    EXPECT_EQ(child.m_output.substr(0, child.m_output.find("RESULT")), "Password: \r\n\r\n");
    EXPECT_NE(child.m_output.find("RESULT:[" + hex(secret) + "] RESTORED:1"), std::string::npos);
}

TEST(Console, PasswordIsHiddenAndTrimmed)
{
    PtyChild child({"password", ""});
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(child.readUntil("Password: \r\n"));
    ASSERT_TRUE(child.waitRaw());
    // Spaces at both ends are dropped and the inner one stays: "  s3cr et " gives "s3cr et". The
    // only visible reaction is the line break.
    child.type("  s3cr et \n");
    ASSERT_TRUE(child.readUntil("RESTORED:"));
    EXPECT_EQ(child.m_output.find("s3cr"), std::string::npos) << "typed characters are shown";
    EXPECT_EQ(child.m_output.substr(0, child.m_output.find("RESULT")), "Password: \r\n\r\n");
    EXPECT_NE(child.m_output.find("RESULT:[" + hex("s3cr et") + "] RESTORED:1"), std::string::npos)
        << child.m_output;
}

// A non-empty argument replaces the default "Password: " text.
TEST(Console, PasswordWithOwnPrompt)
{
    PtyChild child({"password", "Key password:"});
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(child.readUntil("Key password:\r\n"));
    ASSERT_TRUE(child.waitRaw());
    child.type("pw\n");
    ASSERT_TRUE(child.readUntil("RESTORED:"));
    EXPECT_NE(child.m_output.find("RESULT:[" + hex("pw") + "]"), std::string::npos);
}

QByteArray runProbe(const QStringList &args, const QByteArray &input = QByteArray())
{
    QProcess p;
    p.start(CONSOLE_PROBE_PATH, args);
    p.waitForStarted();
    p.write(input);
    // Closing the channel gives the probe end of input after the given bytes, or at once when the
    // input is empty.
    p.closeWriteChannel();
    p.waitForFinished();
    return p.readAllStandardOutput();
}

TEST(Console, EndOfInputEndsTheLine)
{
    const QByteArray out = runProbe({"line-echo", "Prompt"}, "abc");
    // The input has no newline, so end of input must complete the line. Without a terminal the
    // text is still echoed, and RESTORED reports -1 instead of 1.
    EXPECT_EQ(out, "Prompt\nabc\nRESULT:[" + QByteArray("abc").toHex() + "] RESTORED:-1\n");
}

TEST(Console, PrintWritesExactBytes)
{
    EXPECT_EQ(runProbe({"print", "abc"}), QByteArray("abc"));
    EXPECT_EQ(runProbe({"print-nl", "abc"}), QByteArray("abc\n"));
    EXPECT_EQ(runProbe({"print-nl", "\xc3\xa9"}), QByteArray("\xc3\xa9\n"));
    EXPECT_EQ(runProbe({"print-nul", "0"}), QByteArray("ab")) << "a NUL ends the text";
    EXPECT_EQ(runProbe({"print-nul", "1"}), QByteArray("ab\n"));
}

// Through a pipe (ssh, cron, tee), each piece of text arrives while the
// program still runs; the program ends with _exit, so nothing left in a
// buffer would arrive at all.
TEST(Console, EachPrintArrivesThroughAPipeBeforeTheEnd)
{
    QProcess p;
    p.start(CONSOLE_PROBE_PATH, {"print-then-wait", "step"});
    ASSERT_TRUE(p.waitForStarted());
    QByteArray got;
    // Collects into got across calls, for about ten seconds at most. The match is at the end of
    // the text, so the wanted piece must be the last thing received.
    const auto readUntil = [&](const QByteArray &want) {
        for (int i = 0; i < 100 && !got.endsWith(want); ++i) {
            p.waitForReadyRead(100);
            got += p.readAllStandardOutput();
        }
        return got.endsWith(want);
    };
    EXPECT_TRUE(readUntil("step\n")) << got.constData();
    EXPECT_EQ(p.state(), QProcess::Running);
    // No event loop runs here; QProcess hands these bytes over while the next readUntil waits.
    p.write("go\n");
    EXPECT_TRUE(readUntil("step1")) << "text without a newline: " << got.constData();
    p.write("go\n");
    EXPECT_TRUE(readUntil("step2\n")) << got.constData();
    EXPECT_EQ(p.state(), QProcess::Running);
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished());
    got += p.readAllStandardOutput();
    // Compares the full text once more, so anything extra printed at the end would show.
    EXPECT_EQ(got, QByteArray("step\nstep1step2\n"));
}

class TimeSeamTest : public ::testing::Test
{
protected:
    // The scale is shared by the whole process, so a value left by one test would shorten the
    // waits of the next.
    void TearDown() override { CGlobal::setTimeScale(1); }
    FixedTimeSource m_clock{QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5))};
};

TEST_F(TimeSeamTest, SleepIntervalAndScale)
{
    ScopedTimeSource installed(&m_clock);
    CGlobal::msleep(1500);
    CGlobal::msleep(0);
    CGlobal::setTimeScale(10);
    CGlobal::msleep(1500);
    CGlobal::msleep(600000);
    ASSERT_EQ(m_clock.m_sleeps.size(), 4u);
    // In order: 1500 ms unscaled, a zero sleep that is still passed on, 1500 / 10 = 150 ms, and
    // 600000 / 10 = 60 s.
    const std::pair<long, long> expected[] = {{1, 500000000}, {0, 0}, {0, 150000000}, {60, 0}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(m_clock.m_sleeps[i].tv_sec, expected[i].first) << i;
        EXPECT_EQ(m_clock.m_sleeps[i].tv_nsec, expected[i].second) << i;
    }
    // Integer division drops the remainder: 1199999 / 10 gives 119999.
    EXPECT_EQ(CGlobal::scaledTimeout(1199999), 119999);
    CGlobal::setTimeScale(0);
    EXPECT_EQ(CGlobal::timeScale(), 1) << "a scale below 1 means none";
    EXPECT_EQ(CGlobal::scaledTimeout(1199999), 1199999);
    EXPECT_EQ(CGlobal::currentDateTime(), m_clock.m_now);
}

// Does nothing, yet must be installed: the default action of SIGUSR1 ends the process, and an
// ignored signal would not interrupt a sleep.
void noteSignal(int) {}

TEST_F(TimeSeamTest, SignalCutsARealSleepShort)
{
    struct sigaction sa = {};
    sa.sa_handler = noteSignal;
    struct sigaction old;
    sigaction(SIGUSR1, &sa, &old);
    // Taken before the thread starts, so the signal is aimed at the sleeping thread rather than at
    // whichever thread the system picks.
    const pthread_t self = pthread_self();
    std::thread stopper([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(self, SIGUSR1);
    });
    const qint64 start = CGlobal::monotonicMs();
    CGlobal::msleep(30000);
    const qint64 slept = CGlobal::monotonicMs() - start;
    // Joining first ensures the signal has been sent while the handler is still in place.
    stopper.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_LT(slept, 20000) << "the rest of the sleep was slept after the signal";
}

// A wait of a total length: a signal that ends one nanosleep is no time
// slept, and only a stop request ends the wait early.
TEST_F(TimeSeamTest, WaitOfATotalLengthOutlastsASignalAndEndsOnAStop)
{
    struct sigaction sa = {};
    sa.sa_handler = noteSignal;
    struct sigaction old;
    sigaction(SIGUSR1, &sa, &old);
    const pthread_t self = pthread_self();
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop);
        std::atomic<bool> asked{false};
        std::thread signaller([self, stop, &asked] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // The flag is set before the signal, so the sleeper already finds the stop request
            // when it wakes.
            if (stop)
                asked.store(true);
            pthread_kill(self, SIGUSR1);
        });
        const qint64 start = CGlobal::monotonicMs();
        const bool whole = CGlobal::sleepFor(1500, [&asked] { return asked.load(); });
        const qint64 slept = CGlobal::monotonicMs() - start;
        // The thread holds a reference to asked, so it must end before this pass of the loop does.
        signaller.join();
        EXPECT_EQ(whole, !stop);
        if (stop)
            EXPECT_LT(slept, 1400) << "the stop request did not end the wait";
        else
            EXPECT_GE(slept, 1500) << "the interrupted piece was counted as slept";
    }
    sigaction(SIGUSR1, &old, nullptr);

    // Under the scale and the test clock: the whole length, in pieces of
    // at most a second so a stop is looked for.
    ScopedTimeSource installed(&m_clock);
    CGlobal::setTimeScale(10);
    // 25000 ms at scale 10 is 2500 ms on the clock, which the recorded pieces must add up to.
    EXPECT_TRUE(CGlobal::sleepFor(25000));
    qint64 total = 0;
    for (const timespec &t : m_clock.m_sleeps) {
        const qint64 ms = qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
        EXPECT_LE(ms, 1000);
        total += ms;
    }
    EXPECT_EQ(total, 2500);
    // A zero or negative length counts as a completed wait.
    EXPECT_TRUE(CGlobal::sleepFor(0));
    EXPECT_TRUE(CGlobal::sleepFor(-5));
}

} // namespace

// A wait of more than 5 s says what it waits for and for how long at its
// start, and once a minute after the first how long it has waited; the
// time scale shortens the wait, not the words.
TEST_F(TimeSeamTest, LongWaitsAnnounceThemselves)
{
    ScopedTimeSource installed(&m_clock);
    struct Case {
        const char *name;
        int scale;
        qint64 ms;
        std::string out;
    };
    // 5000 ms is the last silent length. At 150 s progress is due at 60 and 120 s; at exactly 3
    // minutes the wait is over, so no third progress line appears.
    const Case cases[] = {
        {"5 s: silent", 1, 5000, ""},
        {"20 s", 1, 20000, "Waiting at most 20 seconds for X\n"},
        {"150 s", 1, 150000,
         "Waiting at most 2 minutes 30 seconds for X\n"
         "Still waiting for X: 1 minute so far, at most 2 minutes 30 seconds\n"
         "Still waiting for X: 2 minutes so far, at most 2 minutes 30 seconds\n"},
        {"3 minutes, scaled by 10", 10, 180000,
         "Waiting at most 3 minutes for X\n"
         "Still waiting for X: 1 minute so far, at most 3 minutes\n"
         "Still waiting for X: 2 minutes so far, at most 3 minutes\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CGlobal::setTimeScale(c.scale);
        // The clock keeps running from case to case, so only the difference counts: 180000 ms at
        // scale 10 advances it by 18000.
        const qint64 before = m_clock.m_monotonic;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(CAnnouncedWait::wait(QStringLiteral("X"), c.ms));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(m_clock.m_monotonic - before, c.ms / c.scale);
    }
    CGlobal::setTimeScale(1);
    // A stop ends it early, with nothing more said.
    int asked = 0;
    testing::internal::CaptureStdout();
    // The fourth question answers yes, so the wait has to ask repeatedly, and false reports that
    // it was cut short.
    EXPECT_FALSE(CAnnouncedWait::wait(QStringLiteral("Y"), 600000, [&] { return ++asked > 3; }));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Waiting at most 10 minutes for Y\n");

    // A loop of short pauses: one notice for its bound, its progress once a minute.
    testing::internal::CaptureStdout();
    {
        CAnnouncedWait notice(QStringLiteral("Z"), 3600000);
        // 13 pauses of 10 s make 130 s: progress is due after the 6th and the 12th, and the other
        // calls must stay silent.
        for (int i = 0; i < 13; ++i) {
            CGlobal::msleep(10000);
            notice.progress();
        }
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Waiting at most 60 minutes for Z\n"
              "Still waiting for Z: 1 minute so far, at most 60 minutes\n"
              "Still waiting for Z: 2 minutes so far, at most 60 minutes\n");
    // Minutes are the largest unit, so 3661000 ms reads "61 minutes 1 second". A part that is zero
    // is left out, and 1 takes the singular.
    for (const auto &[ms, text] :
         std::vector<std::pair<qint64, const char *>>{{1, "1 second"},
                                                      {59000, "59 seconds"},
                                                      {60000, "1 minute"},
                                                      {120000, "2 minutes"},
                                                      {61 * 60000 + 1000, "61 minutes 1 second"}})
        EXPECT_EQ(CAnnouncedWait::duration(ms).toStdString(), text);
}
