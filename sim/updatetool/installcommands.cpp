// kiv-updatetool complog prepare FILE | read CODE FLAG | write FILE TEXT
// kiv-updatetool inspect entry PATH | reboot PATH
// kiv-updatetool install DIR FILE [--self-update] [--timeout MS] [OPTION...]
#include "installcommands.h"

#include "engines/install/install.h"

#include "core/auditlog.h"
#include "core/healthlogclient.h"
#include "global.h"
#include "kivsettings.h"
#include "logger.h"
#include "main/platformsetup.h"

#include <memory>

#include <QFileInfo>

#include <cstdio>

namespace {

// Converts to the local 8-bit encoding, unlike the log texts below, which are printed as UTF-8.
// The temporary byte array lives until printf has returned.
void line(const char *name, const QString &value)
{
    std::printf("%s: %s\n", name, value.toLocal8Bit().constData());
}

// Only the suffix decides, in any case: "A.DEB" is a deb, and callers treat every other name as an
// rpm without looking inside.
bool isDeb(const QString &path)
{
    return path.endsWith(QStringLiteral(".deb"), Qt::CaseInsensitive);
}

} // namespace

// The meaning of the return value depends on the verb: "prepare" passes on the installer's own
// result, "read" gives 0 once its words are valid, and "write" gives 1 when writeComponentLog
// returns true and 0 otherwise.
int runComplogCommand(const QStringList &words)
{
    const QString what = words.value(0);
    if (what == QStringLiteral("prepare") && words.size() == 2)
        return CInstall::prepareComponentLog(words[1]);
    if (what == QStringLiteral("read") && words.size() == 3) {
        bool codeOk = false;
        const int code = words[1].toInt(&codeOk);
        // The flag must be exactly "0" or "1"; "01" or "true" is a usage error, as is a code that
        // toInt cannot hold.
        if (!codeOk || (words[2] != QStringLiteral("0") && words[2] != QStringLiteral("1")))
            return -1;
        // The text itself, exactly as read, after its own marker line.
        std::printf(
            "text:\n%s",
            CInstall::readComponentLog(code, words[2] == QStringLiteral("1")).toUtf8().constData());
        // This newline is added to the output and is not part of the text read.
        std::printf("\n");
        return 0;
    }
    if (what == QStringLiteral("write") && words.size() == 3)
        return CInstall::writeComponentLog(words[1], words[2]) ? 1 : 0;
    return -1;
}

int runInspectCommand(const QStringList &words)
{
    if (words.size() != 2)
        return -1;
    // Made absolute here, so a relative path is resolved against the current directory before the
    // package functions see it.
    const QString what = words[0], path = QFileInfo(words[1]).absoluteFilePath();
    if (what == QStringLiteral("entry")) {
        QString name, location;
        // Name and location are printed whatever the result is, so a caller must look at the
        // returned value before using them.
        const int result = isDeb(path) ? CInstall::findDebEntryPoint(path, name, location)
                                       : CInstall::findRpmEntryPoint(path, name, location);
        line("name", name);
        line("location", location);
        return result;
    }
    if (what == QStringLiteral("reboot")) {
        const bool reboot =
            isDeb(path) ? CInstall::isDebRebootRequired(path) : CInstall::isRpmRebootRequired(path);
        // The answer is in this line alone; the command returns 0 for either answer.
        line("reboot", reboot ? QStringLiteral("1") : QStringLiteral("0"));
        return 0;
    }
    return -1;
}

int runInstallCommand(const QStringList &words)
{
    if (words.size() < 2)
        return -1;
    const QString directory = words[0], fileName = words[1];
    bool selfUpdate = false;
    // In milliseconds: 3600000 is one hour, used when no --timeout is given.
    int timeoutMs = 3600000;
    QStringList options;
    for (int i = 2; i < words.size(); ++i) {
        // The tool's own switches count only until the first installer option. With "DIR FILE
        // --self-update /x --timeout 5" the installer receives "/x --timeout 5" and the timeout
        // stays at its default. A trailing --timeout without a value is passed on as an option
        // too.
        if (options.isEmpty() && words[i] == QStringLiteral("--self-update")) {
            selfUpdate = true;
        } else if (options.isEmpty() && words[i] == QStringLiteral("--timeout") &&
                   i + 1 < words.size()) {
            bool ok = false;
            // The increment consumes the value so that the loop does not see it as an option.
            // Zero, negative, non-numeric and overflowing values end in the usage error.
            timeoutMs = words[++i].toInt(&ok);
            if (!ok || timeoutMs <= 0)
                return -1;
        } else {
            options << words[i];
        }
    }
    // The installer's audit record goes where the agent's goes: syslog and
    // the BMC's health log.
    PlatformSetup::applySettings(CKivSettings::load());
    CLogger::setAuditSinkFactory([]() -> std::unique_ptr<CAuditSink> {
        return std::make_unique<CAuditLog>(CHealthLogClient::processClient());
    });
    QString logText, result;
    // Stays -1 unless installComponent fills in a process id, and the "pid" line is left out while
    // it is negative.
    qint64 processId = -1;
    const int status = CInstall::installComponent(directory, fileName, options, selfUpdate, logText,
                                                  result, processId, timeoutMs);
    line("status", QString::number(status));
    line("result", result);
    line("options", options.join(QLatin1Char(' ')));
    if (processId >= 0)
        line("pid", QString::number(processId));
    if (!CGlobal::m_logFilePath.isEmpty())
        line("log", CGlobal::m_logFilePath);
    // The text itself, exactly as the installer gave it, after its marker.
    std::printf("text:\n%s\n", logText.toUtf8().constData());
    return status;
}
