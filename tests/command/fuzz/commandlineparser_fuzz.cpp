// Arbitrary command lines through the parser: no crash, a record that
// writes valid JSON, and a masked copy that never holds the token after a
// "-p" token.
#include "commandlineparser.h"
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

    const QStringList tokens = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    const QStringList masked =
        CCommandLineParser::maskCommandLine(line).split(QLatin1Char(' '), Qt::KeepEmptyParts);
    if (masked.size() != tokens.size())
        abort();
    for (int i = 0; i < tokens.size(); ++i) {
        if (tokens.at(i).compare(QLatin1String("-p"), Qt::CaseInsensitive) != 0)
            continue;
        int next = i + 1;
        while (next < tokens.size() && tokens.at(next).isEmpty())
            ++next;
        if (next < tokens.size() && masked.at(next) != QLatin1String("********"))
            abort();
    }

    // The export check creates directories; none are made from here.
    if (line.toUpper().contains(QLatin1String("EXPORTCONFIG")))
        return 0;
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
