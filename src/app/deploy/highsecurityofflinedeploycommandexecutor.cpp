/*
 * Installs components offline from an install set found on a mounted medium. execute() finds the
 * medium, has readInstallSet() turn the JSON into entries, picks the package directory and passes
 * the entries to deployComponent() in order, waiting after each as the entry asks.
 * deployComponent() works on a private copy of the package: it verifies it, checks the parameters,
 * and then installs that same copy. The allowed parameter texts are loaded into a member by
 * execute() before the loop, so a direct call of deployComponent() would find that list empty.
 * Failures of single components are logged and do not stop the rest.
 */
#include "highsecurityofflinedeploycommandexecutor.h"

#include "app/staging/isomounter.h"
#include "app/staging/stagecommandexecutor.h"
#include "app/vrtoolsapplication.h"
#include "engines/install/install.h"
#include "engines/install/installpackagecopy.h"
#include "engines/verify/securityutilitylinux.h"

#include "global.h"
#include "hintent.h"
#include "kivsettings.h"
#include "logger.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <limits>

// Names the class constant in full so that static methods and free functions log under the same
// source.
#define OFFLINE_LOG(level, message, auditKind)                                                     \
    KIV_LOG_AS(CHighSecurityOfflineDeployCommandExecutor::LOG_SOURCE, (level), (message),          \
               (auditKind))

namespace {

// Passed for the medium found, each start and each success; the failure messages pass 0 instead.
const int kAudited = CHighSecurityOfflineDeployCommandExecutor::AUDIT_KIND;

// The result texts of a run that left the component in place.
const char *const kDeployedResults[] = {"Success", "SystemResetRequired", "AlreadyUpToDate"};

// The texts any install may use besides the settings' list.
const QString kDefaultFirmwareParameters = QStringLiteral("-s");
// Compared as one text, so the same options in another order or with other spacing do not match.
const QString kDefaultRpmParameters =
    QStringLiteral("-Uvh --replacefiles --replacepkgs --oldpackage");

// A null record gives an empty text with ok false, which lets callers tell a missing member from
// one that is present but empty.
QString textMember(const HSharedPtr &record, const QString &key, bool &ok)
{
    ok = false;
    return record ? record->getString(key, ok) : QString();
}

} // namespace

// One security utility is created here and serves each component of the run.
CHighSecurityOfflineDeployCommandExecutor::CHighSecurityOfflineDeployCommandExecutor(
    bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state, bool offlineEnvironment)
    : CCommandExecutor(quietMode, secondQuiet, state), m_offlineEnvironment(offlineEnvironment),
      m_securityUtility(new CSecurityUtilityLinux)
{
}

CHighSecurityOfflineDeployCommandExecutor::~CHighSecurityOfflineDeployCommandExecutor() = default;

bool CHighSecurityOfflineDeployCommandExecutor::isCommandAllowed()
{
    if (!m_offlineEnvironment)
        OFFLINE_LOG(CLogger::INFO,
                    QStringLiteral("This command is not supported; it is supported only in "
                                   "offline mode"),
                    0);
    return m_offlineEnvironment;
}

int CHighSecurityOfflineDeployCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;

    const QString setName = QLatin1String(INSTALL_SET_NAME);
    QString mountPoint;
    // Here 0 is the failure value. A nonzero result with an empty mount point is a different case,
    // handled next: the search ran but no mount path holds the file.
    if (CISOMounter::getUSBMountPoint(mountPoint, {setName}) == 0) {
        OFFLINE_LOG(CLogger::ERROR, QStringLiteral("Unable to detect floppy mount location"), 0);
        return 1;
    }
    if (mountPoint.isEmpty()) {
        OFFLINE_LOG(
            CLogger::ERROR,
            QStringLiteral("Could not find the %1 file in all available mount paths").arg(setName),
            0);
        return 1;
    }
    OFFLINE_LOG(CLogger::INFO, QStringLiteral("Floppy mounted at %1").arg(mountPoint), kAudited);
    const QString setPath = mountPoint + QLatin1Char('/') + setName;

    QList<Entry> entries;
    readInstallSet(setPath, entries);
    // readInstallSet() reports no reason for an empty list, so the file is read a second time: if
    // that works, the content was unusable or held nothing for this agent, otherwise the file
    // itself is unreadable.
    if (entries.isEmpty()) {
        QString content;
        if (CGlobal::readFile(content, setPath))
            OFFLINE_LOG(CLogger::ERROR,
                        QStringLiteral("No component found in installset.json or error while "
                                       "parsing file; file content: %1")
                            .arg(content),
                        0);
        else
            OFFLINE_LOG(CLogger::ERROR, QStringLiteral("Could not read the file %1").arg(setPath),
                        0);
        return 1;
    }

    const QString root = QLatin1String(BUNDLE_ROOT);
    const QString packages = root + QStringLiteral("/packages");
    // The bundle may have either layout: "/mnt/boot/packages" wins if it is a directory, else
    // "/mnt/boot/vr/swpackages" is used. The second is not checked here; if it is missing, each
    // entry is logged as not existing.
    const QString packageDirectory =
        QFileInfo(packages).isDir() ? packages : root + QStringLiteral("/vr/swpackages");

    m_allowedParameters = allowedParameters();
    // Each entry is copied from the medium straight into a private copy,
    // checked and installed there: the shared staging directory, where a
    // stage's verified files lie, is never written.
    for (const Entry &entry : entries) {
        struct stat st;
        const QString source = packageDirectory + QLatin1Char('/') + entry.fileName;
        // lstat() looks at the name itself and does not follow a symbolic link, so this settles
        // only that the name exists. A missing component is skipped together with its wait time.
        if (::lstat(QFile::encodeName(source).constData(), &st) != 0) {
            OFFLINE_LOG(CLogger::ERROR,
                        QStringLiteral("Component %1 do not exist in %2")
                            .arg(entry.fileName, packageDirectory),
                        0);
            continue;
        }
        deployComponent(packageDirectory, entry.fileName,
                        splitParameters(entry.executionParameters));
        // The wait follows a failed deployment too, because deployComponent() returns no result.
        pause(entry.waitSeconds);
    }
    return 1;
}

// Filters the "Sequence" list in file order and keeps duplicates, so a component listed twice is
// deployed twice. Items that do not fit are passed over one by one, while an unreadable file, bad
// JSON or a missing list ends the reading with nothing appended.
void CHighSecurityOfflineDeployCommandExecutor::readInstallSet(const QString &path,
                                                               QList<Entry> &entries)
{
    QString text;
    if (!CGlobal::readFile(text, path))
        return;
    const HSharedPtr record = CHIntent::fromJsonText(text);
    if (!record)
        return;
    bool ok = false;
    const HIntentList sequence = record->getHIntentList(QStringLiteral("Sequence"), ok);
    if (!ok)
        return;
    for (const HSharedPtr &item : sequence) {
        if (!item)
            continue;
        bool listed = false;
        // The agent must be the sole updater: a list with "RuntimeAgent" and a second name is
        // skipped, as is an empty one. The size test also guards the first() call below.
        const QStringList updatableBy = item->getStringList(QStringLiteral("UpdatableBy"), listed);
        bool hasCommand = false;
        const QString command = textMember(item, QStringLiteral("Command"), hasCommand);
        if (!hasCommand || !listed || updatableBy.size() != 1 ||
            updatableBy.first().compare(QLatin1String("RuntimeAgent"), Qt::CaseInsensitive) != 0 ||
            command.compare(QLatin1String("ApplyUpdate"), Qt::CaseInsensitive) != 0)
            continue;
        Entry entry;
        bool hasName = false;
        bool hasParameters = false;
        entry.fileName = textMember(item, QStringLiteral("Filename"), hasName);
        entry.executionParameters =
            textMember(item, QStringLiteral("ExecutionParameters"), hasParameters);
        // Both members must be present, but "ExecutionParameters" may be an empty text, which
        // means no options.
        if (!hasName || !hasParameters)
            continue;
        // The name comes from outside and stands for a file of the bundle
        // and of the staging directory: it must name only itself.
        if (!CStageCommandExecutor::isPlainComponentName(entry.fileName)) {
            OFFLINE_LOG(CLogger::WARN,
                        QStringLiteral("Ignoring component name [%1]: not a plain file name")
                            .arg(CStageCommandExecutor::escapedName(entry.fileName)),
                        0);
            continue;
        }
        bool hasWait = false;
        const QString wait = textMember(item, QStringLiteral("WaitTimeSeconds"), hasWait);
        if (hasWait) {
            // "30" gives 30 seconds; "abc" or "3000000000", which does not fit 32 bits, gives 0. A
            // bad wait time therefore never drops the entry.
            bool number = false;
            const qint32 seconds = wait.toInt(&number, 10);
            entry.waitSeconds = number ? seconds : 0;
        }
        entries.append(entry);
    }
}

// Each step returns early on failure, so nothing is installed unless the copy, the verification
// and the parameter check have all succeeded.
void CHighSecurityOfflineDeployCommandExecutor::deployComponent(const QString &directory,
                                                                const QString &fileName,
                                                                const QStringList &arguments)
{
    // Joining undoes splitParameters() exactly, so the check below sees the text as the install
    // set gave it, repeated blanks included.
    const QString parameters = arguments.join(QLatin1Char(' '));
    OFFLINE_LOG(CLogger::INFO,
                QStringLiteral("Deploying component (%1) with parameters (%2)")
                    .arg(fileName, CStageCommandExecutor::escapedName(parameters)),
                kAudited);

    // rpm gets a private copy under a plain name, and that copy is the one
    // verified and installed.
    const CPackageCopy copy(directory + QLatin1Char('/') + fileName);
    if (!copy.isValid()) {
        OFFLINE_LOG(CLogger::ERROR,
                    QStringLiteral("Component %1 could not be copied for its check: %2")
                        .arg(fileName, copy.problem()),
                    0);
        return;
    }
    // Verifies the copy's path but also passes the original name, as the copy bears another one. A
    // missing utility counts as a failed check.
    if (!m_securityUtility || m_securityUtility->verifyPackageFile(copy.path(), fileName) != 0) {
        OFFLINE_LOG(CLogger::ERROR,
                    QStringLiteral("Component %1 failed security validation").arg(fileName), 0);
        return;
    }
    if (!areParametersAllowed(fileName, parameters, m_allowedParameters)) {
        OFFLINE_LOG(CLogger::WARN,
                    QStringLiteral("Execution parameters [%1] of %2 are not allowed")
                        .arg(CStageCommandExecutor::escapedName(parameters), fileName),
                    0);
        OFFLINE_LOG(CLogger::ERROR,
                    QStringLiteral("Error while deploying component %1").arg(fileName), 0);
        return;
    }

    // The copy is a local object and stays alive until this function returns, which covers the
    // whole install. The time limit of 3600000 ms gives each component one hour.
    QStringList installArguments = arguments;
    QString logText;
    QString result;
    qint64 processId = 0;
    const int status =
        CInstall::installComponent(copy.directory(), fileName, installArguments, false, logText,
                                   result, processId, INSTALL_TIMEOUT_MS, copy.path());
    bool deployed = false;
    // Status 0 alone is not enough: the result text must also equal one of the listed words,
    // letter case included. "SystemResetRequired" thus counts as deployed, while status 0 with an
    // empty result is logged as an error.
    if (status == 0) {
        for (const char *word : kDeployedResults)
            deployed = deployed || result == QLatin1String(word);
    }
    if (deployed) {
        OFFLINE_LOG(CLogger::INFO,
                    QStringLiteral("Successfully deployed component %1").arg(fileName), kAudited);
        return;
    }
    OFFLINE_LOG(CLogger::ERROR,
                QStringLiteral("Error while deploying component %1: %2")
                    .arg(fileName, result.isEmpty() ? QStringLiteral("no result") : result),
                0);
}

// "-a  -b" with two blanks gives "-a", an empty part and "-b". An empty text gives a list with one
// empty part, not an empty list.
QStringList CHighSecurityOfflineDeployCommandExecutor::splitParameters(const QString &text)
{
    return text.split(QLatin1Char(' '), Qt::KeepEmptyParts);
}

void CHighSecurityOfflineDeployCommandExecutor::pause(qint32 seconds)
{
    // The install set's value: capped, and a stop request ends it.
    (void)CGlobal::waitFromOutside(seconds,
                                   QStringLiteral("an install-set entry's WaitTimeSeconds"));
}

// The ending is matched in any letter case, the start is not: "firmware-x.RPM" is a firmware
// package, "Firmware-x.rpm" is not. The answer decides whether areParametersAllowed() checks the
// text at all.
bool CHighSecurityOfflineDeployCommandExecutor::isFirmwarePackage(const QString &fileName)
{
    // The installer's own rule: the name's start, in this letter case.
    const bool firmwareName = fileName.startsWith(QLatin1String("vr-firmware")) ||
                              fileName.startsWith(QLatin1String("firmware"));
    return firmwareName && (fileName.endsWith(QLatin1String(".rpm"), Qt::CaseInsensitive) ||
                            fileName.endsWith(QLatin1String(".deb"), Qt::CaseInsensitive));
}

// Matches the text as a whole, never option by option: for "tool.rpm", "-s" passes, but "-s -x"
// passes only if the settings list exactly that text.
bool CHighSecurityOfflineDeployCommandExecutor::areParametersAllowed(const QString &fileName,
                                                                     const QString &text,
                                                                     const QStringList &allowed)
{
    if (isFirmwarePackage(fileName))
        return true;
    return text.isEmpty() || text == kDefaultFirmwareParameters || text == kDefaultRpmParameters ||
           allowed.contains(text);
}

QStringList CHighSecurityOfflineDeployCommandExecutor::allowedParameters()
{
    // Entries are separated by ";", as the queued updates read them.
    QStringList allowed;
    // The settings are loaded anew at each call; execute() calls this once, so one run uses one
    // list throughout.
    const CKivSettings settings = CKivSettings::load();
    for (const QString &entry :
         settings.text(QStringLiteral("queue/execution_parameters"), QString())
             .split(QLatin1Char(';'))) {
        // Empty pieces, such as the one in "a;;b", are dropped, and the rest are not trimmed: "a;
        // b" yields " b" with its leading blank, which matches only a parameter text that starts
        // with that blank.
        if (!entry.isEmpty())
            allowed.append(entry);
    }
    return allowed;
}
