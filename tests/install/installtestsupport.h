#pragma once

#include "logcapture.h"
#include "logger.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

// Helpers of the installer tests: host tools as children and the
// captured log's entries.
namespace installtest {

struct ToolRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

inline ToolRun run(const QString &program, const QStringList &arguments)
{
    QProcess p;
    p.start(program, arguments);
    ToolRun r;
    if (!p.waitForStarted(60000) || !p.waitForFinished(240000)) {
        p.kill();
        p.waitForFinished(-1);
        ADD_FAILURE() << program.toStdString() << " did not finish";
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

inline QString squash(QString text)
{
    text.remove(QLatin1Char(' '));
    text.remove(QLatin1Char('\n'));
    return text;
}

// True when an entry of the level holds the text; blanks are ignored, as
// the logger wraps long messages at blanks.
inline bool logHas(const LogCapture &log, int level, const QString &text)
{
    const QString tag = CLogger::levelTag(level) + QStringLiteral(" :: ");
    // Entries start at a line with a level tag; the first follows the
    // log's header without a blank line.
    const QStringList entries =
        log.text().split(QRegularExpression(QStringLiteral("\\n(?=\\[[A-Z]+\\] :: )")));
    for (const QString &entry : entries) {
        if (entry.trimmed().startsWith(tag) && squash(entry).contains(squash(text)))
            return true;
    }
    return false;
}

} // namespace installtest
