/*
 * Scripted replacement for the CInstall methods that install a component and read or write its
 * log. Each method first records its call and then answers; the control file is read anew for
 * every scripted answer, so its contents can change between two calls. Only writeComponentLog
 * leaves a result of its own, a file below /var/tmp/kiv/localhost.
 */
#include "engines/install/install.h"
#include "standins.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

// The installer's answers come from the control file's "install" section:
// "by_file" for the package's name, else "default".
int CInstall::installComponent(const QString &directory, const QString &fileName,
                               QStringList &arguments, bool selfUpdate, QString &logText,
                               QString &messageId, qint64 &processId, int timeoutMs,
                               const QString &verifiedCopy)
{
    // Recorded before the answer is looked up, so the call stays in the log even when qFatal below
    // ends the process.
    KivStandins::recordCall(QStringLiteral("installComponent"),
                            {{QStringLiteral("directory"), directory},
                             {QStringLiteral("file"), fileName},
                             {QStringLiteral("copy"), verifiedCopy},
                             {QStringLiteral("args"), QJsonArray::fromStringList(arguments)},
                             {QStringLiteral("self_update"), selfUpdate},
                             {QStringLiteral("timeout_ms"), timeoutMs}});
    const QJsonObject install = KivStandins::control().value(QLatin1String("install")).toObject();
    QJsonObject answer = install.value(QLatin1String("default")).toObject();
    const QJsonObject byFile = install.value(QLatin1String("by_file")).toObject();
    // A "by_file" entry replaces the default as a whole, the two are not merged. An entry of just
    // {"result": 96} gets the message "Success" and so ends in qFatal.
    if (byFile.contains(fileName))
        answer = byFile.value(fileName).toObject();
    logText = answer.value(QLatin1String("log")).toString();
    messageId = answer.value(QLatin1String("message_id")).toString(QStringLiteral("Success"));
    processId = qint64(answer.value(QLatin1String("pid")).toDouble(0));
    // The default follows the kind of call, so an empty control file still passes the check below:
    // 0 with "Success", or 34 for a self-update.
    const int status = answer.value(QLatin1String("result")).toInt(selfUpdate ? 34 : 0);
    // Only what the real installer can answer: 0 once rpm, dpkg or a setup
    // program ran to its end, whatever it gave; 96 when nothing did (a
    // time-out, no start, the wrong kind); 34 for a started self-update.
    static const QStringList finished{
        QStringLiteral("Success"), QStringLiteral("SystemResetRequired"),
        QStringLiteral("AlreadyUpToDate"), QStringLiteral("UpdateFailed"),
        QStringLiteral("UpdateDependencyFailure")};
    static const QStringList notRun{QStringLiteral("UpdateFailed"),
                                    QStringLiteral("UpdateInvalidOS")};
    // "UpdateFailed" is in both lists, so it fits 0 and 96 alike. A started self-update may carry
    // any message.
    const bool possible = (status == 0 && !selfUpdate && finished.contains(messageId)) ||
                          (status == 96 && notRun.contains(messageId)) ||
                          (status == 34 && selfUpdate);
    if (!possible) {
        qFatal("installer stand-in: status %d with \"%s\"%s is no answer of the real installer",
               status, qPrintable(messageId), selfUpdate ? " for a self-update" : "");
    }
    return status;
}

QString CInstall::readComponentLog(int returnCode, bool addReturnCodeLine)
{
    KivStandins::recordCall(QStringLiteral("readComponentLog"),
                            {{QStringLiteral("return_code"), returnCode},
                             {QStringLiteral("add_return_code_line"), addReturnCodeLine}});
    // Only a missing or non-string value falls back to the fixed text.
    const QJsonValue text = KivStandins::control().value(QLatin1String("component_log"));
    return text.isString() ? text.toString() : QStringLiteral("Installation log");
}

// Returns true on failure and false once the text is written.
bool CInstall::writeComponentLog(const QString &fileName, const QString &text)
{
    KivStandins::recordCall(QStringLiteral("writeComponentLog"),
                            {{QStringLiteral("file"), fileName}});
    const QString directory = QStringLiteral("/var/tmp/kiv/localhost");
    if (!QDir().mkpath(directory))
        return true;
    // Drops the directory and the last suffix: "/tmp/pkg-1.2.rpm" gives "pkg-1.2.log". Names that
    // differ only in those share one log, and the later call overwrites it.
    QFile file(directory + QLatin1Char('/') + QFileInfo(fileName).completeBaseName() +
               QStringLiteral(".log"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return true;
    const QByteArray bytes = text.toUtf8();
    return file.write(bytes) != bytes.size();
}
