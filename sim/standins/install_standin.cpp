#include "install.h"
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
    if (byFile.contains(fileName))
        answer = byFile.value(fileName).toObject();
    logText = answer.value(QLatin1String("log")).toString();
    messageId = answer.value(QLatin1String("message_id")).toString(QStringLiteral("Success"));
    processId = qint64(answer.value(QLatin1String("pid")).toDouble(0));
    return answer.value(QLatin1String("result")).toInt(0);
}

QString CInstall::readComponentLog(int returnCode, bool addReturnCodeLine)
{
    KivStandins::recordCall(QStringLiteral("readComponentLog"),
                            {{QStringLiteral("return_code"), returnCode},
                             {QStringLiteral("add_return_code_line"), addReturnCodeLine}});
    const QJsonValue text = KivStandins::control().value(QLatin1String("component_log"));
    return text.isString() ? text.toString() : QStringLiteral("Installation log");
}

bool CInstall::writeComponentLog(const QString &fileName, const QString &text)
{
    KivStandins::recordCall(QStringLiteral("writeComponentLog"),
                            {{QStringLiteral("file"), fileName}});
    const QString directory = QStringLiteral("/var/tmp/kiv/localhost");
    if (!QDir().mkpath(directory))
        return true;
    QFile file(directory + QLatin1Char('/') + QFileInfo(fileName).completeBaseName() +
               QStringLiteral(".log"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return true;
    const QByteArray bytes = text.toUtf8();
    return file.write(bytes) != bytes.size();
}
