/*
 * Answers the calls of the security utility and the sub-executors from a JSON control file and
 * logs each call as one JSON line. The control file is read again for every lookup, so nothing is
 * cached between calls. The log is also the memory of the scripted executors: the number of
 * earlier lines for "stage" or "deploy" picks the next answer. Removing the log therefore starts
 * their scripts again, and the count must be taken before the current call is recorded.
 */
#include "standins.h"

#include "rest/kivmetadatainterface.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace KivStandins {

QString controlPath()
{
    // A variable that is set but empty counts as unset.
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
    // Inserted last, so it replaces an argument that is also named "call".
    line.insert(QStringLiteral("call"), call);
    QDir().mkpath(QFileInfo(callLogPath()).absolutePath());
    QFile file(callLogPath());
    // A log that can't be opened drops the record without an error, and the scripted executors'
    // count then doesn't move on.
    if (!file.open(QIODevice::Append | QIODevice::WriteOnly))
        return;
    // Compact JSON escapes newlines inside strings, so a call stays on one line, which
    // scriptedCalls relies on when it reads line by line.
    file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n');
}

} // namespace KivStandins

namespace {

QJsonObject section(const char *name)
{
    return KivStandins::control().value(QLatin1String(name)).toObject();
}

// Declared here because execute() needs it before its definition further down.
int runScripted(const char *name, CKIVMetaDataInterface *state);

int answerFor(const char *table, const QString &path)
{
    const QJsonObject byName = section("security").value(QLatin1String(table)).toObject();
    const QString name = QFileInfo(path).fileName();
    // The file name wins over the text, so a listed file is never opened.
    if (byName.contains(name))
        return byName.value(name).toInt(0);
    // A private copy under a generated name: the answer is keyed by the
    // file's text, as the real check goes by what the file holds.
    QFile file(path);
    // Only the first 256 bytes count, without outer white space: a file holding "good" and a
    // newline is looked up as "good".
    const QString text =
        file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.read(256)).trimmed() : QString();
    // Tables must hold numbers. An unlisted file gives 0, and so does a JSON true, because toInt
    // takes its default for anything but a number.
    return byName.value(text).toInt(0);
}

} // namespace

int CStandinSecurityUtility::verifyStagedComponents(const QString &directory)
{
    KivStandins::recordCall(QStringLiteral("verifyStagedComponents"),
                            {{QStringLiteral("directory"), directory}});
    // Fixed answer, not taken from the control file.
    return 0;
}

bool CStandinSecurityUtility::verifyRpmSignature(const QString &rpmPath)
{
    KivStandins::recordCall(QStringLiteral("verifyRpmSignature"),
                            {{QStringLiteral("path"), rpmPath}});
    // 0 or no entry means false, so a package passes only when the control file lists it with
    // another number.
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
    // Set whatever the result is, so the caller gets a defined value even with a failing "result".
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
    // Returns before any recording here, since runScripted records the call itself. A second line
    // would advance the script by two steps per call.
    if (m_kind == Stage || m_kind == Deploy)
        return runScripted(m_kind == Stage ? "stage" : "deploy", mp_kivMetaDataInterface);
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
    // Without an entry a reboot answers 34, while clear-staging and the two registration kinds
    // answer 0.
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
    // Only recorded; the value doesn't change what execute() returns later.
    KivStandins::recordCall(QStringLiteral("setResetServerTask"),
                            {{QStringLiteral("value"), reset}});
}

void CStandinExecutor::setActivationAllowed(bool allowed)
{
    KivStandins::recordCall(QStringLiteral("setActivationAllowed"),
                            {{QStringLiteral("value"), allowed}});
}

namespace {

// Calls of the named scripted executor the call log holds so far.
int scriptedCalls(const QString &name)
{
    QFile file(KivStandins::callLogPath());
    // No log yet means no earlier calls, so the script starts at entry 0.
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    int calls = 0;
    while (!file.atEnd()) {
        const QJsonObject line = QJsonDocument::fromJson(file.readLine()).object();
        // The comparison adds 1 or 0. Both fields must match, as the other executor kinds also log
        // "execute".
        calls += line.value(QLatin1String("call")).toString() == QLatin1String("execute") &&
                 line.value(QLatin1String("executor")).toString() == name;
    }
    return calls;
}

int runScripted(const char *name, CKIVMetaDataInterface *state)
{
    const QString executor = QLatin1String(name);
    // Counted before this call is recorded; the other way round the first call would skip entry 0.
    const int k = scriptedCalls(executor);
    KivStandins::recordCall(QStringLiteral("execute"), {{QStringLiteral("executor"), executor}});
    const QJsonObject script = section(name);
    // Past the end of the list at() gives an undefined value and thus an empty object, so nothing
    // is written. Unlike the results, the last record is not repeated.
    const QJsonObject writes = script.value(QLatin1String("writes")).toArray().at(k).toObject();
    if (state) {
        // A member is written only if the record holds it with the right type; otherwise the
        // stored value stays as it was.
        const QJsonValue request = writes.value(QLatin1String("RequestStatus"));
        if (request.isString())
            (void)state->setString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"),
                                   request.toString());
        const QJsonValue selfUpdate = writes.value(QLatin1String("IsSelfUpdate"));
        if (selfUpdate.isBool())
            (void)state->setBool(QStringLiteral("VRKIV"), QStringLiteral("IsSelfUpdate"),
                                 selfUpdate.toBool());
        const QJsonValue status = writes.value(QLatin1String("SelfUpdateStatus"));
        if (status.isString())
            (void)state->setString(QStringLiteral("VRKIV"), QStringLiteral("SelfUpdateStatus"),
                                   status.toString());
    }
    const QJsonArray results = script.value(QLatin1String("results")).toArray();
    if (results.isEmpty())
        return 34;
    // With results [0, 96] the calls return 0, 96, 96 and so on. An entry that is no number gives
    // 34.
    return results.at(std::min(k, int(results.size()) - 1)).toInt(34);
}

} // namespace
