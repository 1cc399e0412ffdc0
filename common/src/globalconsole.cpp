/*
 * Carries console output, line input, clock access and interruptible waiting for CGlobal. Output
 * goes through writeConsole, and line input is read byte by byte with terminal echo off while a
 * RawTerminal object lives. Waits build on each other: waitFromOutside caps the length and hands
 * it to CAnnouncedWait::wait, which tells the user about it and lets sleepFor sleep in short
 * pieces, polling a stop callback between them. Clock reads and sleeps go through the installed
 * CTimeSource, and the shared time scale shortens waits in sleepInterval and sleepFor. The scale,
 * the cap, the stop flag and the log-only counter are process-wide atomics.
 */
#include "announcedwait.h"
#include "global.h"
#include "logger.h"
#include "timesource.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTextCodec>

#include <atomic>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace {
// Divisor for wait lengths; setTimeScale keeps it at 1 or more, so dividing by it is defined.
std::atomic<int> g_timeScale{1};
} // namespace

namespace {

// Flushed at once whatever standard output is: through a pipe (ssh, cron,
// tee) each line arrives as it is made, and none is lost if the command
// is killed.
void writeConsole(const QString &text, bool newline)
{
    // Both output calls take a C string, so text after an embedded NUL is not printed.
    const QByteArray bytes = text.toUtf8();
    if (newline)
        fprintf(stdout, "%s\n", bytes.constData());
    else
        fputs(bytes.constData(), stdout);
    fflush(stdout);
    // This changes the locale codec for the whole process, so later toLocal8Bit conversions yield
    // UTF-8 too.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
}

} // namespace

#if defined(KIV_VARIANT_UTILITY)
void CGlobal::print(const QString &text)
{
    writeConsole(text, true);
}

void CGlobal::printWithTime(const QString &text)
{
    print(currentDateTime().toString(QStringLiteral("hh:mm:ss:zzz::")) + text);
}
#else
void CGlobal::print(const QString &text, bool newline)
{
    writeConsole(text, newline);
}
#endif

// Returns one byte without waiting for Enter, or EOF. When standard input is not a terminal, the
// mode is left alone and this is a plain getc.
int readRawChar()
{
    struct termios saved;
    const bool isTerminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (isTerminal) {
        struct termios raw = saved;
        raw.c_lflag &= ~(ICANON | ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    const int c = getc(stdin);
    if (isTerminal)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return c;
}

namespace {

// Canonical mode and echo off for the life of the object. A line is read
// under one such span: switching back between keys would let the terminal
// echo whatever arrives in the gap, a typed password included.
class RawTerminal
{
public:
    RawTerminal() : m_active(tcgetattr(STDIN_FILENO, &m_saved) == 0)
    {
        if (!m_active)
            return;
        struct termios raw = m_saved;
        raw.c_lflag &= ~(ICANON | ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    ~RawTerminal()
    {
        // If tcgetattr failed, as on a pipe, m_saved was never filled and must not be applied.
        if (m_active)
            tcsetattr(STDIN_FILENO, TCSANOW, &m_saved);
    }
    RawTerminal(const RawTerminal &) = delete;
    RawTerminal &operator=(const RawTerminal &) = delete;

private:
    struct termios m_saved;
    bool m_active;
};

} // namespace

QString CGlobal::readConsoleLine(const QString &prompt, bool echo)
{
    writeConsole(prompt, true);
    fflush(stdout);
    QByteArray collected;
    const RawTerminal raw;
    for (;;) {
        const int c = getc(stdin);
        // End of input finishes the line just as Enter does, so the caller cannot tell an empty
        // line from a closed input.
        if (c == '\n' || c == EOF)
            break;
        // With canonical mode off the terminal no longer edits the line, so the erase key arrives
        // as byte 127 and is handled here.
        if (c == 127) {
            if (!collected.isEmpty()) {
                collected.chop(1);
                if (echo) {
                    // Step back, overwrite with a blank, step back again: "\b" alone moves the
                    // cursor but leaves the character visible.
                    fputs("\b \b", stdout);
                    fflush(stdout);
                }
            }
            continue;
        }
        collected.append(char(c));
        if (echo) {
            fputc(c, stdout);
            fflush(stdout);
        }
    }
    // The Enter key was not echoed, so the cursor is still on the input line.
    fputc('\n', stdout);
    fflush(stdout);
    // A NUL typed at the prompt ends the text.
    return QString::fromUtf8(collected.constData());
}

// Blanks at both ends of the typed text are dropped; an empty prompt selects the default one.
QString CGlobal::promptPassword(const QString &prompt)
{
    return readConsoleLine(prompt.isEmpty() ? QStringLiteral("Password: ") : prompt, false)
        .trimmed();
}

struct timespec CGlobal::sleepInterval(int milliseconds)
{
    const int scaled = int(scaledTimeout(milliseconds));
    struct timespec ts;
    ts.tv_sec = scaled / 1000;
    ts.tv_nsec = long(scaled % 1000) * 1000000L;
    return ts;
}

void CGlobal::msleep(int milliseconds)
{
    timeSource()->sleep(sleepInterval(milliseconds));
}

// True when the full time passed, false when stopped said so. The callback is asked before the
// time is checked, so a pending stop wins even for a zero wait. 2500 ms at scale 1 sleeps about
// 1000, 1000 and 500 ms, so a stop is noticed within about a second.
bool CGlobal::sleepFor(qint64 milliseconds, const std::function<bool()> &stopped)
{
    constexpr qint64 kPieceMs = 1000;
    const qint64 bound = scaledTimeout(milliseconds);
    const qint64 start = monotonicMs();
    for (;;) {
        if (stopped && stopped())
            return false;
        // Measured afresh from the monotonic clock each round, so oversleeping or slow callbacks
        // do not add up.
        const qint64 left = bound - (monotonicMs() - start);
        if (left <= 0)
            return true;
        const qint64 piece = left < kPieceMs ? left : kPieceMs;
        struct timespec ts;
        ts.tv_sec = time_t(piece / 1000);
        ts.tv_nsec = long(piece % 1000) * 1000000L;
        timeSource()->sleep(ts);
    }
}

namespace {
std::atomic<qint64> g_outsideWaitCapMinutes{60};
std::atomic<bool> g_stopRequested{false};
} // namespace

void CGlobal::setOutsideWaitCapMinutes(qint64 minutes)
{
    // A negative value falls back to 60; 0 is kept and cuts each outside wait to nothing.
    g_outsideWaitCapMinutes.store(minutes >= 0 ? minutes : 60);
}

void CGlobal::requestStop()
{
    g_stopRequested.store(true);
}

bool CGlobal::isStopRequested()
{
    return g_stopRequested.load();
}

bool CGlobal::waitFromOutside(qint64 seconds, const QString &source)
{
    if (seconds <= 0)
        return true;
    const qint64 minutes = g_outsideWaitCapMinutes.load();
    // With a cap of 60 minutes, 7200 seconds become 3600, while exactly 3600 pass unchanged.
    if (seconds > minutes * 60) {
        KIV_LOG(
            CLogger::WARN,
            QStringLiteral("Wait of %1 seconds from %2 cut to %3 minutes (queue/max_wait_minutes)")
                .arg(seconds)
                .arg(source)
                .arg(minutes),
            0);
        seconds = minutes * 60;
    }
    const bool whole = CAnnouncedWait::wait(
        QStringLiteral("the end of the pause from %1").arg(source), seconds * 1000, [] {
            // Pending events are handled before the flag is read, so a handler that calls
            // requestStop ends the wait in this same round.
            if (QCoreApplication::instance())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 0);
            return isStopRequested();
        });
    if (!whole)
        KIV_LOG(CLogger::INFO, QStringLiteral("Wait from %1 ended by a stop request").arg(source),
                0);
    return whole;
}

namespace {
constexpr qint64 kAnnounceOverMs = 5000;
// A counter rather than a flag, so LogOnly objects may overlap: console notices resume when the
// last one is gone.
std::atomic<int> g_waitsLogOnly{0};

void tellWait(const QString &text)
{
    if (g_waitsLogOnly.load() == 0)
        writeConsole(text, true);
    KIV_LOG(CLogger::INFO, text, 0);
}
} // namespace

CAnnouncedWait::LogOnly::LogOnly()
{
    ++g_waitsLogOnly;
}

CAnnouncedWait::LogOnly::~LogOnly()
{
    --g_waitsLogOnly;
}

QString CAnnouncedWait::duration(qint64 milliseconds)
{
    // Rounded up, so a short rest never reads as "0 seconds": 90500 ms gives 91 seconds, shown as
    // "1 minute 31 seconds".
    const qint64 seconds = (milliseconds + 999) / 1000;
    const auto unit = [](qint64 n, const char *one, const char *many) {
        return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
    };
    if (seconds < 60)
        return unit(seconds, "second", "seconds");
    const QString minutes = unit(seconds / 60, "minute", "minutes");
    return seconds % 60 == 0 ? minutes
                             : minutes + QLatin1Char(' ') + unit(seconds % 60, "second", "seconds");
}

CAnnouncedWait::CAnnouncedWait(const QString &what, qint64 boundMs)
    : m_what(what), m_boundMs(boundMs), m_startMs(CGlobal::monotonicMs()),
      m_announced(boundMs > kAnnounceOverMs)
{
    if (m_announced)
        tellWait(QStringLiteral("Waiting at most %1 for %2").arg(duration(m_boundMs), m_what));
}

void CAnnouncedWait::progress()
{
    if (!m_announced)
        return;
    // Minutes as the wait counts them: the time scale shortens both alike.
    const qint64 waited = (CGlobal::monotonicMs() - m_startMs) * CGlobal::timeScale();
    const qint64 minutes = waited / 60000;
    // A minute is told once, and none at or past the bound: a 180000 ms wait reports after 1 and 2
    // minutes, not 3.
    if (minutes <= m_minutesShown || minutes * 60000 >= m_boundMs)
        return;
    m_minutesShown = minutes;
    tellWait(QStringLiteral("Still waiting for %1: %2 so far, at most %3")
                 .arg(m_what, duration(minutes * 60000), duration(m_boundMs)));
}

bool CAnnouncedWait::wait(const QString &what, qint64 milliseconds,
                          const std::function<bool()> &stopped)
{
    CAnnouncedWait notice(what, milliseconds);
    // The unscaled length is passed on, as sleepFor applies the time scale itself.
    return CGlobal::sleepFor(milliseconds, [&] {
        notice.progress();
        return stopped && stopped();
    });
}

QDateTime CGlobal::currentDateTime()
{
    return timeSource()->now();
}

qint64 CGlobal::monotonicMs()
{
    return timeSource()->monotonicMs();
}

qint64 CGlobal::scaledTimeout(qint64 milliseconds)
{
    const int scale = g_timeScale.load();
    // Whole-number division: at scale 10, 5000 ms become 500 and 9 ms become 0.
    return scale > 1 ? milliseconds / scale : milliseconds;
}

void CGlobal::setTimeSource(CTimeSource *source)
{
    CTimeSource::install(source);
}

void CGlobal::setTimeScale(int divisor)
{
    g_timeScale.store(divisor > 1 ? divisor : 1);
}

int CGlobal::timeScale()
{
    return g_timeScale.load();
}

CTimeSource *CGlobal::timeSource()
{
    return &CTimeSource::current();
}
