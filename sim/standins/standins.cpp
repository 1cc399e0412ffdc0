#include "standins.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace KivStandins {

QString controlPath()
{
    const QByteArray path = qgetenv("KIV_STANDINS");
    return path.isEmpty() ? QStringLiteral("/run/kiv-sim/standins.json")
                          : QString::fromLocal8Bit(path);
}

QString callLogPath()
{
    return QStringLiteral("/run/kiv-sim/standins.log");
}

QJsonObject control()
{
    QFile file(controlPath());
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

void recordCall(const QString &call, const QJsonObject &arguments)
{
    QJsonObject line = arguments;
    line.insert(QStringLiteral("call"), call);
    QDir().mkpath(QFileInfo(callLogPath()).absolutePath());
    QFile file(callLogPath());
    if (!file.open(QIODevice::Append | QIODevice::WriteOnly))
        return;
    file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

} // namespace KivStandins

namespace {

QJsonObject section(const char *name)
{
    return KivStandins::control().value(QLatin1String(name)).toObject();
}

int answerFor(const char *table, const QString &path)
{
    const QJsonObject byName = section("security").value(QLatin1String(table)).toObject();
    return byName.value(QFileInfo(path).fileName()).toInt(0);
}

} // namespace

int CStandinSecurityUtility::verifyStagedComponents(const QString &directory)
{
    KivStandins::recordCall(QStringLiteral("verifyStagedComponents"),
                            {{QStringLiteral("directory"), directory}});
    return 0;
}

bool CStandinSecurityUtility::verifyRpmSignature(const QString &rpmPath)
{
    KivStandins::recordCall(QStringLiteral("verifyRpmSignature"),
                            {{QStringLiteral("path"), rpmPath}});
    return answerFor("signature", rpmPath) != 0;
}

int CStandinSecurityUtility::verifyRUXFiles(const QString &directory)
{
    KivStandins::recordCall(QStringLiteral("verifyRUXFiles"),
                            {{QStringLiteral("directory"), directory}});
    return 0;
}

int CStandinSecurityUtility::importKnownKeys(bool &knownKeyPresent)
{
    KivStandins::recordCall(QStringLiteral("importKnownKeys"));
    const QJsonObject import = section("security").value(QLatin1String("import")).toObject();
    knownKeyPresent = import.value(QLatin1String("known_key_present")).toBool(false);
    return import.value(QLatin1String("result")).toInt(0);
}

bool CStandinSecurityUtility::verifyKnownSigner(const QString &rpmPath)
{
    KivStandins::recordCall(QStringLiteral("verifyKnownSigner"),
                            {{QStringLiteral("path"), rpmPath}});
    return answerFor("known_key", rpmPath) != 0;
}

CStandinExecutor::CStandinExecutor(Kind kind, CKIVMetaDataInterface *state)
    : CCommandExecutor(true, true, state), m_kind(kind)
{
}

int CStandinExecutor::execute()
{
    if (m_kind == Deploy) {
        KivStandins::recordCall(QStringLiteral("execute"),
                                {{QStringLiteral("executor"), QStringLiteral("deploy")}});
        return section("deploy").value(QLatin1String("result")).toInt(0);
    }
    if (m_kind == Deregister || m_kind == Register) {
        const bool reg = m_kind == Register;
        KivStandins::recordCall(QStringLiteral("execute"),
                                {{QStringLiteral("executor"), reg ? QStringLiteral("register")
                                                                  : QStringLiteral("deregister")}});
        return section(reg ? "register" : "deregister").value(QLatin1String("result")).toInt(0);
    }
    const bool reboot = m_kind == Reboot;
    KivStandins::recordCall(
        QStringLiteral("execute"),
        {{QStringLiteral("executor"),
          reboot ? QStringLiteral("reboot") : QStringLiteral("clear-staging")}});
    if (reboot)
        return section("reboot").value(QLatin1String("execute")).toInt(34);
    return section("clear_staging").value(QLatin1String("result")).toInt(0);
}

int CStandinExecutor::performHostPowerOff()
{
    KivStandins::recordCall(QStringLiteral("performHostPowerOff"));
    return section("reboot").value(QLatin1String("power_off")).toInt(34);
}

void CStandinExecutor::setResetServerTask(bool reset)
{
    KivStandins::recordCall(QStringLiteral("setResetServerTask"),
                            {{QStringLiteral("value"), reset}});
}

void CStandinExecutor::setActivationAllowed(bool allowed)
{
    KivStandins::recordCall(QStringLiteral("setActivationAllowed"),
                            {{QStringLiteral("value"), allowed}});
}
