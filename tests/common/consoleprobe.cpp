// Child program for the console tests: runs one console function and
// reports what it returned, hex-encoded, after its own output.
#include "global.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstring>
#include <termios.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    if (argc < 3)
        return 2;
    const QString mode = QString::fromUtf8(argv[1]);
    const QString text = QString::fromUtf8(argv[2]);
    QString result;
    if (mode == "line-echo")
        result = CGlobal::readConsoleLine(text, true);
    else if (mode == "line-noecho")
        result = CGlobal::readConsoleLine(text, false);
    else if (mode == "password")
        result = CGlobal::promptPassword(text);
    else if (mode == "print")
        CGlobal::print(text, false);
    else if (mode == "print-nl")
        CGlobal::print(text, true);
    else if (mode == "print-nul")
        CGlobal::print(QString::fromUtf8("ab\0cd", 5), argv[2][0] == '1');
    else if (mode == "print-then-wait") {
        // A line, then one more after each line of input, then the end of
        // input ends the program: what the reader gets before the end.
        CGlobal::print(text, true);
        char line[64];
        int n = 0;
        while (fgets(line, sizeof line, stdin)) {
            ++n;
            CGlobal::print(text + QString::number(n), n % 2 == 0);
        }
        _exit(0);
    } else
        return 2;
    if (mode.startsWith("print")) {
        fflush(stdout);
        return 0;
    }
    struct termios t;
    int restored = -1;
    if (tcgetattr(STDIN_FILENO, &t) == 0)
        restored = (t.c_lflag & ICANON) && (t.c_lflag & ECHO) ? 1 : 0;
    printf("RESULT:[%s] RESTORED:%d\n", result.toUtf8().toHex().constData(), restored);
    fflush(stdout);
    return 0;
}
