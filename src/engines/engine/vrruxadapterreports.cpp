// The engine's report files: the combined report of a dry run, the
// execution-details report's error code, and the log archives of
// "gatherlogs.sh".
#include "vrruxadapter.h"

#include "global.h"
#include "hintentread.h"
#include "kivconstants.h"
#include "logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using hintentread::child;
using hintentread::text;

const char *const kSource = "src/vrruxadapter";
// Matched as a case-insensitive part of a component's name, both when the agent's own package is
// dropped from the list and when it is reported to the stage.
const QString kOwnComponentName = QStringLiteral("Tidewell Tools");
const QString kExecutionDetailsDirectory = QStringLiteral("/var/log/rux");
const QString kExecutionDetailsPattern = QStringLiteral("RUX_Execution_Details*.xml");
// Named apart from the report directory because both levels are checked: whoever may write in the
// parent could replace "localhost" by a directory of their own.
const QString kOfflineBase = QStringLiteral("/tmp/VRRUX");
const QString kOfflineReportDirectory = QStringLiteral("/tmp/VRRUX/localhost/");
const QString kLogScript = QStringLiteral("gatherlogs.sh");
const int kGatherlogsTimeoutMs = 300000;
const int kStoredArchives = 6;

#define ENGINE_LOG(level, message, auditKind) KIV_LOG_AS(kSource, level, message, auditKind)

const QString kSignatureFailureReason = KIVConst::ENGINE_SIGNATURE_FAILURE_REASON;

// Built from the constant table on the first call and kept for the life of the process. The
// callers use QStringList::contains, so a file name must match exactly, case included.
const QStringList &sataDriverFileNames()
{
    static const QStringList names = [] {
        QStringList out;
        for (const QLatin1String &name : KIVConst::SATA_DRIVER_FILE_NAMES)
            out << name;
        return out;
    }();
    return names;
}

// An element that may occur once or several times, as a list.
HIntentList children(const HSharedPtr &record, const QString &name)
{
    // A null record and a missing member both give an empty list, so the callers can loop over the
    // result without a test of their own.
    if (!record || !record->hasMember(name))
        return HIntentList();
    // A member that cannot be made a list fails the read below.
    (void)record->convertMemberToList(name);
    bool ok = false;
    HIntentList list = record->getHIntentList(name, ok);
    if (!ok)
        return HIntentList();
    // Null entries are dropped here because the loops over these lists call setString on the
    // components without a null check.
    list.removeAll(HSharedPtr());
    return list;
}

// The plain files of a directory matching a pattern, newest first when
// asked, else by name.
QFileInfoList listFiles(const QString &directory, const QString &pattern, bool newestFirst)
{
    // A directory that does not exist gives an empty list, not an error, so the callers need only
    // test for emptiness.
    QDir dir(directory);
    return dir.entryInfoList(QStringList{pattern}, QDir::Files | QDir::Hidden,
                             newestFirst ? QDir::Time : QDir::Name);
}

// A directory the offline report may be taken from: a real directory of
// root that nobody else can write.
bool isPrivateRootDirectory(const QString &path)
{
    // lstat looks at the entry itself, so a symbolic link fails S_ISDIR even when it points to a
    // directory of root. A root directory of mode 0755 passes; one of mode 0775 or 0777 fails on
    // its write bits.
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    return lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A script someone else could have changed is not run: the script and
// every directory above it are root's, not writable by group or others,
// and none of them is a symbolic link.
bool isTrustedAgentScript(const QString &path, QString &problem)
{
    if (!path.startsWith(QLatin1Char('/'))) {
        problem = QStringLiteral("%1 is not an absolute path").arg(path);
        return false;
    }
    // Empty parts are skipped, so doubled slashes do not matter: "/opt//a/run.sh" is checked as
    // "/opt", "/opt/a" and "/opt/a/run.sh".
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString current;
    // The pass at -1 checks "/" itself, before any part is added. Each later pass adds one part,
    // so the walk goes from the root down and stops at the first entry that breaks a rule, which
    // is the one named in the problem text.
    for (int i = -1; i < parts.size(); ++i) {
        if (i >= 0) {
            // The walk builds its prefixes as plain text, so a "." or ".." would make the checked
            // names differ from the directories really passed through.
            if (parts.at(i) == QLatin1String("..") || parts.at(i) == QLatin1String(".")) {
                problem = QStringLiteral("%1 is not a plain path").arg(path);
                return false;
            }
            current += QLatin1Char('/') + parts.at(i);
        }
        const QString shown = current.isEmpty() ? QStringLiteral("/") : current;
        struct stat st;
        const QByteArray native = QFile::encodeName(shown);
        if (lstat(native.constData(), &st) != 0) {
            problem = QStringLiteral("%1 does not exist").arg(shown);
            return false;
        }
        // Only the final entry must be a regular file; those above it must be directories. For the
        // path "/" the part list is empty, so the pass at -1 is already the last one and "/" is
        // refused as not being a regular file.
        const bool last = i == parts.size() - 1;
        if (S_ISLNK(st.st_mode) || (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))) {
            problem = QStringLiteral("%1 is a link or of the wrong kind").arg(shown);
            return false;
        }
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            problem = QStringLiteral("%1 may be changed by another user than root").arg(shown);
            return false;
        }
    }
    return true;
}

// Accepts a bare file name only, so the result cannot lie outside the directory. The empty name is
// refused too: gatherlogs passes it when the script's output named no archive. Since lstat is
// used, a link to a regular file does not count.
bool isRegularFileIn(const QString &directory, const QString &name)
{
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
        name == QLatin1String(".."))
        return false;
    struct stat st;
    const QByteArray native = QFile::encodeName(QDir(directory).filePath(name));
    return lstat(native.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

QString CVRRUXAdapter::executionDetailsDirectory()
{
    return kExecutionDetailsDirectory;
}

QString CVRRUXAdapter::offlineReportDirectory()
{
    return kOfflineReportDirectory;
}

// Hands out clones because the same records also stand in m_failedDependencyComponents; a caller
// changing a shared record would change it there as well.
HIntentList CVRRUXAdapter::getSignatureFailedComponents() const
{
    HIntentList copy;
    for (const HSharedPtr &component : m_signatureFailedComponents) {
        if (component)
            copy << HSharedPtr(component->clone());
    }
    return copy;
}

// Finds the one combined report and parses it. The path is set as soon as a single candidate is
// chosen, so it may be filled even when the result is null. A null result covers no report,
// several reports and an unreadable one; stage and verify turn it into status 5.
HSharedPtr CVRRUXAdapter::readCombinedReport(QString &path)
{
    // The wildcard must match the whole name, so "RUX_Combined_Report*.xml" does not pick up a
    // file that begins with "VRRUX_".
    const QString pattern = m_isRUX8OrLater ? QStringLiteral("RUX_Combined_Report*.xml")
                                            : QStringLiteral("VRRUX_Combined_Report*.xml");
    QFileInfoList reports = listFiles(m_engineDirectory, pattern, false);
    // The second place is searched only for an offline run, and only when the engine directory
    // gave nothing usable. Its result replaces the first list and is not added to it.
    if (m_isOffline && (reports.isEmpty() || !reports.first().exists())) {
        ENGINE_LOG(CLogger::INFO,
                   QStringLiteral("The combined report xml file was not found in default path "
                                  "checking in /tmp/VRRUX/localhost path as well"),
                   0);
        // A directory under /tmp that someone else could fill is not read.
        if (isPrivateRootDirectory(kOfflineBase) && isPrivateRootDirectory(kOfflineReportDirectory))
            reports = listFiles(kOfflineReportDirectory, pattern, false);
        else {
            ENGINE_LOG(CLogger::WARN,
                       QStringLiteral("%1 is not a directory of root that only root may change")
                           .arg(kOfflineReportDirectory),
                       0);
            reports.clear();
        }
    }
    // With two reports there is no telling which one belongs to this run, so neither is read. This
    // is why verify removes the old reports before it starts the engine.
    if (reports.size() > 1) {
        ENGINE_LOG(CLogger::ERROR,
                   QStringLiteral("There are multiple reports found, Staging will fail."), 0);
        return HSharedPtr();
    }
    if (reports.isEmpty()) {
        ENGINE_LOG(CLogger::INFO,
                   QStringLiteral("The combined report xml file does not exists in %1\n")
                       .arg(m_engineDirectory),
                   0);
        return HSharedPtr();
    }
    path = reports.first().absoluteFilePath();
    if (!QFileInfo::exists(path)) {
        ENGINE_LOG(CLogger::INFO, QStringLiteral("The combined report xml file does not exist"), 0);
        return HSharedPtr();
    }
    ENGINE_LOG(CLogger::INFO, QStringLiteral("Reading the report xml file %1").arg(path), 0);
    const HSharedPtr report = CHIntent::fromXmlFile(path);
    if (!report) {
        ENGINE_LOG(CLogger::INFO, QStringLiteral("Error in reading the mapping file %1").arg(path),
                   0);
        return HSharedPtr();
    }
    return report;
}

// Takes the two flags from the "system" element under "updatetobeappliedreport" and the components
// from another "system" element under "faileddependencyreport". The components are read only when
// the first flag is set. Missing elements are logged and do not fail the caller.
void CVRRUXAdapter::readFailedDependencies(const HSharedPtr &report, const QString &path)
{
    const HSharedPtr system =
        child(child(report, QStringLiteral("updatetobeappliedreport")), QStringLiteral("system"));
    if (!system) {
        ENGINE_LOG(
            CLogger::INFO,
            QStringLiteral("The content inside %1 tag is empty").arg(QStringLiteral("system")), 0);
    } else {
        bool ok = false;
        m_hasFailedDependencies = system->getBool(QStringLiteral("has_failed_dependencies"), ok);
        m_hasOmittedComponents = system->getBool(QStringLiteral("has_omitted_components"), ok);
    }

    if (m_hasFailedDependencies) {
        const HSharedPtr failed = child(child(report, QStringLiteral("faileddependencyreport")),
                                        QStringLiteral("system"));
        if (!failed) {
            ENGINE_LOG(CLogger::INFO,
                       QStringLiteral("Failed to read failed dependency components from report "
                                      "xml file %1")
                           .arg(path),
                       0);
        } else {
            const HIntentList components = children(failed, QStringLiteral("component"));
            ENGINE_LOG(CLogger::INFO,
                       QStringLiteral("Reading %1 number of failed dependency components")
                           .arg(components.size()),
                       0);
            for (const HSharedPtr &component : components) {
                // A new record is made under the agent's own field names, so the report's
                // component stays as it was read: "filename" becomes "ComponentFileName" and
                // "version" becomes "VersionInBaseline".
                HSharedPtr record(new CHIntent());
                record->setString(QStringLiteral("ComponentFileName"),
                                  text(component, QStringLiteral("filename")));
                record->setString(QStringLiteral("ComponentName"),
                                  text(component, QStringLiteral("name")));
                record->setString(QStringLiteral("VersionInBaseline"),
                                  text(component, QStringLiteral("version")));
                const QString reason =
                    text(child(component, QStringLiteral("failed_dependencies_list")),
                         QStringLiteral("failed_dependency"));
                record->setString(QStringLiteral("ReasonForFailedDependency"), reason);
                m_failedDependencyComponents << record;
                // The whole reason must equal the signature text, apart from case; a reason that
                // merely contains it does not count. The one record goes into both lists, so
                // signature failures are a subset of the failed dependencies.
                if (reason.compare(kSignatureFailureReason, Qt::CaseInsensitive) == 0)
                    m_signatureFailedComponents << record;
            }
        }
    }
}

// Returns 1 only when no report could be read; a report with nothing to install is a success and
// returns 0. In verify mode the components are checked against the SATA driver names; otherwise
// they get their type from the inventory and the agent's own package is looked for.
int CVRRUXAdapter::parseCombinedReport(HIntentList &needsInstall, bool &agentComponent,
                                       QString &agentComponentFileName, bool &nothingToInstall,
                                       bool verifyMode)
{
    needsInstall.clear();
    QString path;
    const HSharedPtr report = readCombinedReport(path);
    if (!report)
        return 1;

    const HSharedPtr system =
        child(child(report, QStringLiteral("updatetobeappliedreport")), QStringLiteral("system"));
    const HSharedPtr needs = child(system, QStringLiteral("needs_install"));
    if (!needs) {
        nothingToInstall = true;
        ENGINE_LOG(CLogger::INFO,
                   QStringLiteral("needs to install components is empty in the combined report"),
                   0);
        return 0;
    }
    nothingToInstall = false;
    m_needsInstallComponents = children(needs, QStringLiteral("component"));

    // Must come before the copy into needsInstall, so that a skipped package reaches neither the
    // caller nor the later steps.
    skipOwnComponent(m_needsInstallComponents);
    // A list emptied by the skip leaves nothingToInstall false, since the report did have a
    // needs_install section. Verify therefore tests its component list for emptiness as well.
    if (m_needsInstallComponents.isEmpty()) {
        ENGINE_LOG(CLogger::INFO,
                   QStringLiteral("There are no needs install components in the combined report"),
                   0);
    } else {
        // The copied list points to the same records as the member list, so a type set through
        // needsInstall below is also seen in m_needsInstallComponents.
        needsInstall = m_needsInstallComponents;
        if (verifyMode) {
            checkSataDriverComponents(nothingToInstall);
        } else {
            const HSharedPtr inventory = child(report, QStringLiteral("inventoryreport"));
            // Joins two sections of the report by file name. If the inventory lists "fw1.rpm" with
            // type "X", the needs_install entry for "fw1.rpm" gets "X". When a file name occurs
            // twice in the inventory, the later type replaces the earlier one.
            QMap<QString, QString> types;
            if (!inventory) {
                ENGINE_LOG(CLogger::INFO,
                           QStringLiteral("There are no components in inventory report"), 0);
            } else {
                for (const HSharedPtr &component :
                     children(inventory, QStringLiteral("component"))) {
                    bool hasName = false;
                    bool hasType = false;
                    const QString name = text(component, QStringLiteral("filename"), &hasName);
                    const QString type =
                        text(component, QStringLiteral("typeofcomponent"), &hasType);
                    if (hasName && hasType)
                        types.insert(name, type);
                }
            }
            for (const HSharedPtr &component : needsInstall) {
                bool hasName = false;
                const QString fileName = text(component, QStringLiteral("filename"), &hasName);
                // A component without a match in the inventory keeps whatever type it had; no
                // empty value is written over it.
                if (hasName && types.contains(fileName))
                    component->setString(QStringLiteral("typeofcomponent"), types.value(fileName));
                // The first match wins, because the flag then stops further tests. The agent's
                // package can still be in the list here only if skipOwnComponent decided to keep
                // it.
                if (!agentComponent && text(component, QStringLiteral("name"))
                                           .contains(kOwnComponentName, Qt::CaseInsensitive)) {
                    agentComponent = true;
                    agentComponentFileName = fileName;
                }
            }
        }
    }

    // Done in both modes and also when the component list came out empty, as failed dependencies
    // are reported apart from the components to install.
    readFailedDependencies(report, path);
    return 0;
}

// For a run that ended in a general failure but may have left a report. Only the failed
// dependencies are taken, so m_needsInstallComponents keeps its earlier content.
int CVRRUXAdapter::readFailedRunReport()
{
    QString path;
    const HSharedPtr report = readCombinedReport(path);
    if (!report)
        return 1;
    readFailedDependencies(report, path);
    return 0;
}

// Keeps the agent from being replaced by a lower build, or needlessly by the same one. If version
// 5.2 is running, a 5.3 package stays, a 5.1 package is removed, and a 5.2 package stays only when
// a self-update is required. Only the first component with a matching name is considered.
void CVRRUXAdapter::skipOwnComponent(HIntentList &components)
{
    int own = -1;
    for (int i = 0; i < components.size(); ++i) {
        if (text(components.at(i), QStringLiteral("name"))
                .contains(kOwnComponentName, Qt::CaseInsensitive)) {
            own = i;
            break;
        }
    }
    if (own < 0)
        return;
    const HSharedPtr component = components.at(own);
    const QString version = text(component, QStringLiteral("version"));
    const QString fileName = text(component, QStringLiteral("filename"));
    if (CGlobal::isNewerThanCurrentVersion(version))
        return;
    // The package under the source path is looked at only when the versions are equal, because &&
    // stops at the first false test.
    if (CGlobal::isCurrentVersion(version) &&
        CGlobal::isSelfUpdateRequired(m_sourcePath + QStringLiteral("/") + fileName))
        return;
    components.removeAt(own);
    ENGINE_LOG(CLogger::INFO,
               QStringLiteral("Skipping KIV component[%1] to block rewrite to lower build number")
                   .arg(fileName),
               7);
}

// Used in verify mode only. A list of one component decides nothingToInstall alone: a SATA driver
// sets it, and verify then ends with 0, while another component leaves it false, and verify ends
// with 74.
void CVRRUXAdapter::checkSataDriverComponents(bool &nothingToInstall)
{
    const QStringList &sata = sataDriverFileNames();
    if (m_needsInstallComponents.size() == 1) {
        if (sata.contains(text(m_needsInstallComponents.first(), QStringLiteral("filename")))) {
            ENGINE_LOG(CLogger::INFO, QStringLiteral("SATA drivers are present "), 0);
            nothingToInstall = true;
        }
        return;
    }
    // With several components, the SATA drivers are merely left out of the pending names and
    // nothingToInstall is not touched. Of a driver and "fw1.rpm", only "fw1.rpm" is noted.
    for (const HSharedPtr &component : m_needsInstallComponents) {
        const QString fileName = text(component, QStringLiteral("filename"));
        if (sata.contains(fileName))
            continue;
        m_pendingComponentNames << fileName;
        ENGINE_LOG(CLogger::INFO,
                   QStringLiteral("names of needs_install field components %1").arg(fileName), 0);
    }
}

QString CVRRUXAdapter::getExecutionErrorCode()
{
    return getExecutionErrorCode(kExecutionDetailsDirectory);
}

// Reads the most recently modified details file. The empty string stands for every case without a
// code: no file, a file that does not parse, or a missing element.
QString CVRRUXAdapter::getExecutionErrorCode(const QString &directory)
{
    const QFileInfoList files = listFiles(directory, kExecutionDetailsPattern, true);
    if (files.isEmpty())
        return QString();
    const QString path = files.first().absoluteFilePath();
    if (!QFileInfo::exists(path)) {
        ENGINE_LOG(CLogger::INFO,
                   QStringLiteral("RUX_Execution_Details xml file does not exists.\n"), 0);
        return QString();
    }
    ENGINE_LOG(CLogger::INFO, QStringLiteral("RUX_Execution_Details xml %1 exists.\n").arg(path),
               0);
    const HSharedPtr report = CHIntent::fromXmlFile(path);
    if (!report) {
        ENGINE_LOG(CLogger::WARN,
                   QStringLiteral("Error in reading the file or the file  %1 is not xml formatted "
                                  "file.\n")
                       .arg(path),
                   0);
        return QString();
    }
    QString code;
    bool ok = false;
    // A startup error is reported for the run as a whole, in "errorcode" under "errorreport". It
    // ends the search, so the results per node are consulted only when the flag is not set.
    if (report->getBool(QStringLiteral("startuperror"), ok)) {
        const HSharedPtr error = child(report, QStringLiteral("errorreport"));
        if (!error)
            ENGINE_LOG(CLogger::INFO,
                       QStringLiteral("<errorreport> element does not exist in file %1").arg(path),
                       0);
        else
            code = text(error, QStringLiteral("errorcode"));
        return code;
    }
    const HSharedPtr nodes = child(report, QStringLiteral("noderesults"));
    if (!nodes) {
        ENGINE_LOG(CLogger::INFO,
                   QStringLiteral("<noderesults> element does not exist in file %1").arg(path), 0);
        return code;
    }
    // The loop does not stop at the first hit: if "localhost" is listed twice with an error, the
    // code of the later entry is returned. An entry without an error element leaves a code found
    // before it in place.
    for (const HSharedPtr &node : children(nodes, QStringLiteral("node"))) {
        if (text(node, QStringLiteral("name"))
                .compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
            continue;
        const HSharedPtr error = child(node, QStringLiteral("error"));
        if (!error) {
            ENGINE_LOG(CLogger::INFO,
                       QStringLiteral("<error> element does not exist in file %1 for localhost "
                                      "node.")
                           .arg(path),
                       0);
            continue;
        }
        code = text(error, QStringLiteral("code"));
    }
    return code;
}

int CVRRUXAdapter::removeExecutionDetailsFiles()
{
    int result = 0;
    QDir dir(kExecutionDetailsDirectory);
    // The filter takes in directories, hidden entries and broken links besides plain files, so
    // every entry with a matching name is tried. A missing directory gives no names, and the
    // result is 0.
    const QStringList names = dir.entryList(
        QStringList{kExecutionDetailsPattern},
        QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        const QString path = dir.filePath(name);
        // One failure does not end the loop; the remaining files are still tried, and the result
        // is 1 if at least one could not be removed.
        if (!CGlobal::removeFile(path))
            result = 1;
    }
    return result;
}

// Chooses a script, checks it, runs it, finds the archive name in its output and puts the prefix
// before that name. archivePath is cleared first and filled only after the rename, so it is empty
// whenever the result is false.
bool CVRRUXAdapter::gatherlogs(const QString &prefix, bool preferEngineScript, bool storeArchive,
                               const QString &engineDirectory, QString &archivePath,
                               bool addKivLogs, bool addDebugLogDirectory)
{
    archivePath.clear();
    const QString engineScript = QDir(engineDirectory).filePath(kLogScript);
    const QString programDirectory = CGlobal::applicationDirPath();
    const QString appScript = QDir(programDirectory).filePath(kLogScript);
    const bool engineScriptExists = QFileInfo::exists(engineScript);
    const bool appScriptExists = QFileInfo::exists(appScript);
    ENGINE_LOG(CLogger::INFO, QStringLiteral("file exists %1\n").arg(engineScriptExists ? 1 : 0),
               0);
    ENGINE_LOG(CLogger::INFO, QStringLiteral("app file exists %1").arg(appScriptExists ? 1 : 0), 0);

    QString program;
    QString workingDirectory;
    QString problem;
    bool trusted = false;
    // The engine's script is taken only when it exists and is preferred. In all other cases the
    // script beside the program is used, and without that one nothing runs, even if the engine has
    // its own.
    if (engineScriptExists && preferEngineScript) {
        program = engineScript;
        workingDirectory = engineDirectory;
        // The engine's script is judged with the engine files around it, by the same check that
        // runVRRUX makes before it starts the engine. A temporary adapter is needed because that
        // check works on the directory given to its object.
        CVRRUXAdapter engine(engineDirectory, QString(), nullptr, false,
                             isRUXVersion8OrLater(engineDirectory));
        trusted = engine.checkEngineFiles(problem);
    } else if (appScriptExists) {
        program = appScript;
        workingDirectory = programDirectory;
        trusted = isTrustedAgentScript(appScript, problem);
    } else {
        ENGINE_LOG(CLogger::WARN,
                   QStringLiteral("Unable to collect logs ; gatherlogs file doesn't exist \n"), 0);
        return false;
    }
    if (!trusted) {
        ENGINE_LOG(CLogger::ERROR, QStringLiteral("Refusing to run %1: %2").arg(program, problem),
                   0);
        return false;
    }

    QStringList arguments;
    if (addDebugLogDirectory) {
        // Where the engine's input file told it to write them: the callers
        // pass the staging directory.
        QString debugDirectory = engineDirectory + QStringLiteral("/ruxdebuglogdir");
        // Without an engine directory the value above would be "/ruxdebuglogdir" at the file
        // system root, so the agent's working directory is used as the base instead.
        if (engineDirectory.isEmpty()) {
            QString base =
                CGlobal::m_workingDir.exists() ? CGlobal::m_workingDir.canonicalPath() : QString();
            ENGINE_LOG(CLogger::INFO,
                       QStringLiteral("TEMP path is empty passing %1 as debuglogdir to gatherlog")
                           .arg(base),
                       0);
            debugDirectory = base + QStringLiteral("/rux");
        }
        ENGINE_LOG(CLogger::INFO,
                   QStringLiteral("Path for rux debug log directory: %1").arg(debugDirectory), 0);
        arguments << QStringLiteral("--debuglogdir") << debugDirectory;
    }
    if (addKivLogs)
        arguments << QStringLiteral("-kivlogs");

    ENGINE_LOG(CLogger::INFO,
               QStringLiteral("In gatherlogs(); programName=%1 argList=%2")
                   .arg(program, arguments.join(QLatin1Char(' '))),
               0);
    QByteArray output;
    QByteArray errorOutput;
    int exitCode = 0;
    // A false result ends here, without a search for an archive. The exit code itself is not
    // evaluated; what counts afterwards is whether the output names a file that is really there.
    if (!CGlobal::runProcessWithExitCode(workingDirectory, program, arguments, output, errorOutput,
                                         exitCode, kGatherlogsTimeoutMs)) {
        ENGINE_LOG(CLogger::WARN, QStringLiteral("Error while running gatherlogs process"), 0);
        return false;
    }

    static const QRegularExpression archivePattern(QStringLiteral(
        "(VRRUX_Logs_.+zip|VRRUX_Logs_.+tar.gz|RUX_KIV_Logs_.+zip|RUX_KIV_Logs_.+tar.gz)"));
    // The match begins at the archive name, so a directory printed before it is dropped:
    // "/x/RUX_KIV_Logs_1.tar.gz" gives "RUX_KIV_Logs_1.tar.gz". The dot does not match a line
    // break, so a name cannot run over into the next line.
    const QRegularExpressionMatch match = archivePattern.match(QString::fromUtf8(output));
    const QString archive = match.hasMatch() ? match.captured(1) : QString();
    // Only a file the script left in its own directory is taken and renamed.
    // An archive an earlier run left under the new name is replaced (a link
    // there is replaced, not followed).
    const QDir work(workingDirectory);
    // With the prefix "h1", "RUX_KIV_Logs_1.tar.gz" becomes "h1_RUX_KIV_Logs_1.tar.gz". The store
    // patterns below depend on this underscore.
    const QString newName = prefix + QStringLiteral("_") + archive;
    // The check must come first: without a match the archive name is empty, and the rename would
    // then be given the working directory itself.
    if (!isRegularFileIn(workingDirectory, archive) ||
        ::rename(QFile::encodeName(work.filePath(archive)).constData(),
                 QFile::encodeName(work.filePath(newName)).constData()) != 0) {
        ENGINE_LOG(CLogger::WARN, QStringLiteral("Error while locating logs file \n"), 0);
        return false;
    }
    archivePath = work.absolutePath() + QStringLiteral("/") + newName;
    ENGINE_LOG(CLogger::INFO, QStringLiteral("Logs file name: %1").arg(archivePath), 0);

    // Only archives of this prefix with "RUX_KIV_Logs_" in their name and the ending ".tar.gz" are
    // copied. A failed copy is logged but does not change the result, since the archive already
    // stands at archivePath.
    if (storeArchive) {
        const QString store = CGlobal::m_logDir.filePath(QStringLiteral("logs"));
        QDir().mkpath(store);
        if (CGlobal::copyDirectoryFiles(
                workingDirectory, store,
                QStringList{prefix + QStringLiteral("_*RUX_KIV_Logs_*.tar.gz")}, false, false, true,
                QStringList(), -1))
            ENGINE_LOG(
                CLogger::INFO,
                QStringLiteral("Gatherlogs copied to %1 directory successfully\n").arg(store), 0);
        else
            ENGINE_LOG(CLogger::ERROR, QStringLiteral("Gatherlogs copy failed\n"), 0);
        // Sorted with the newest first, so takeLast removes the oldest. With eight archives the
        // two oldest are deleted and six stay. The patterns accept any prefix, so the limit holds
        // for the store as a whole and not for each prefix.
        QFileInfoList stored =
            QDir(store).entryInfoList(QStringList{QStringLiteral("*_*RUX_KIV_Logs_*.zip"),
                                                  QStringLiteral("*_*RUX_KIV_Logs_*.tar.gz")},
                                      QDir::Files | QDir::Hidden, QDir::Time);
        while (stored.size() > kStoredArchives)
            QFile::remove(stored.takeLast().absoluteFilePath());
    }
    return true;
}
