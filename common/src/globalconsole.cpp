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

QString CGlobal::readConsoleLine(const QString &prompt, bool echo)
{
    writeConsole(prompt, true);
    fflush(stdout);
    QByteArray collected;
    for (;;) {
        const int c = readRawChar();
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
