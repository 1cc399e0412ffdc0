// Arbitrary command lines through the parser: no crash, a record that
// writes valid JSON, and a masked copy that never holds what follows a
// "-p" token.
#include "command/commandlineparser.h"
#include "hintent.h"

#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Rejected SET values print their explanation; keep it off the terminal.
    if (FILE *sink = tmpfile())
        dup2(fileno(sink), STDOUT_FILENO);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString line = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));

    // The masked copy keeps the line up to the first password and ends
    // with one masked word in its place: nothing of the rest shows.
    bool maskNext = false;
    const int start = CCommandLineParser::passwordStart(line, maskNext);
    const QString masked = CCommandLineParser::maskCommandLine(line);
    if (start < 0 ? masked != line : masked != line.left(start) + QLatin1String("********"))
        abort();
    const QStringList tokens = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    for (int i = 0; i + 1 < tokens.size(); ++i)
        if (tokens.at(i).compare(QLatin1String("-p"), Qt::CaseInsensitive) == 0 &&
            !tokens.mid(i + 1).join(QString()).isEmpty() && start < 0)
            abort();

    CCommandLineParser parser(nullptr);
    if (parser.parse(line)) {
        const HSharedPtr command = parser.getCommand();
        if (!command || CHIntent::fromJsonText(command->toJson()).isNull())
            abort();
    }
    fflush(stdout);
    lseek(STDOUT_FILENO, 0, SEEK_SET);
    (void)!ftruncate(STDOUT_FILENO, 0);
    return 0;
}
