#include "global.h"
#include "timesource.h"

#include <QByteArray>
#include <QTextCodec>

#include <atomic>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

namespace {
std::atomic<int> g_timeScale{1};
} // namespace

namespace {

void writeConsole(const QString &text, bool newline)
{
    const QByteArray bytes = text.toUtf8();
    if (newline)
        fprintf(stdout, "%s\n", bytes.constData());
    else
        fputs(bytes.constData(), stdout);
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
        if (c == '\n' || c == EOF)
            break;
        if (c == 127) {
            if (!collected.isEmpty()) {
                collected.chop(1);
                if (echo) {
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
    fputc('\n', stdout);
    fflush(stdout);
    // A NUL typed at the prompt ends the text.
    return QString::fromUtf8(collected.constData());
}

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
