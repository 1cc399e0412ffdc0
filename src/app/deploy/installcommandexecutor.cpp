/*
 * Turns the outcome of an ended engine run into the stored inventory, the next request state and
 * the texts the user sees. completeDeploy is the hub: it takes the engine status from
 * recordDeployResults, then sends 3 to the reboot tail, 2 and 4 to the tail without a reboot, and
 * other values to failDeploy. Results go into the inventory before the request state changes, so a
 * client that reacts to the state finds them there. The member functions here are static and keep
 * nothing between calls; they share data through the state interface and reach the user through
 * the executor they are given.
 */
#include "installcommandexecutor.h"

#include "app/vrtoolsapplication.h"
#include "engines/engine/vrruxadapter.h"
#include "engines/status/report.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevinterface.h"
#include "state/vrtoolssysteminventoryns.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"
#include "messagekeys.h"

#include <QDateTime>
#include <QFile>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>

// Gives the log lines the class's own source tag. The last argument is 0 for ordinary lines; in
// this file only the total deploy time passes 7.
#define INSTALL_LOG(level, message, auditKind)                                                     \
    KIV_LOG_AS(CInstallCommandExecutor::LOG_SOURCE, (level), (message), (auditKind))

namespace {

const QString kVrKiv = QString(KIVConst::NS_VRKIV);
const QString kSettings = QString(KIVConst::NS_SETTINGS);
// Fixed-width fields, so a time such as 20240501100130 has the same 14 characters as the pattern.
// parseTime relies on that equality.
const QString kTimeFormat = QStringLiteral("yyyyMMddhhmmss");
// The engine adapter hands the failed component names over under this member of the inventory
// record; recordDeployResults takes it out again before the record is stored.
const QString kFailedComponents = QStringLiteral("FailedComponents");
const QString kResultsNotStored = QStringLiteral("Failed to update deploy results");
const QString kOfflineActivated =
    QStringLiteral("Deploy finished, putting the F/W deployment status to ACTIVATED since Mode "
                   "is Offline");

// Mostly message ids that are written with a state or returned. kComponentFailed is also compared
// with the engine status, kNoResults is such a status only, and kRefused stands in for the result
// of a missing verify executor.
constexpr int kSuccess = 34;
constexpr int kComponentFailed = 7;
constexpr int kDeployFailedOld = 48;
constexpr int kDeployFailed = 103;
constexpr int kActivationFailed = 74;
constexpr int kHigherModeNeeded = 83;
constexpr int kRefused = 15;
constexpr int kNoResults = 1;

// For values that must match as a whole, whatever their case; b has to be Latin-1 text.
bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

void flushAudit()
{
    // The audit is flushed only when a logger exists, so the deploy can finish without one.
    if (CGlobal::mp_logger)
        CGlobal::mp_logger->flushAudit();
}

// A time as the inventory keeps it; anything else is invalid.
QDateTime parseTime(const QString &text)
{
    // A text of another length, the empty one included, is turned away before parsing:
    // "2024050110" has 10 characters and not 14. Text of the right length can still come back
    // invalid from fromString, so callers test isValid().
    if (text.size() != kTimeFormat.size())
        return QDateTime();
    return QDateTime::fromString(text, kTimeFormat);
}

// The member of the BMC's settings in 64 bits; 0 when it cannot be read.
qint64 settingsInteger(CRestInterface *restInterface, const QString &member)
{
    QString etag;
    // The null test has to stand first, as it guards the refresh. A failed refresh ends here, so
    // that an old copy of the settings is not read as the current one.
    if (!restInterface || restInterface->refreshNamespace(kSettings, etag, false) != 0)
        return 0;
    const CHIntent settings = restInterface->copyNamespaceRecord(kSettings);
    bool ok = false;
    const qint64 value = settings.getLongLong(member, ok);
    // Zero stands for a stored 0 as well as for an unreadable member; callers cannot tell the two
    // apart. For the client wait both mean no waiting.
    return ok ? value : 0;
}

// Refreshes the namespace and reads the member from that copy instead of asking the state
// interface. A null interface, a failed refresh and an unreadable member all give an empty text.
QString namespaceText(CRestInterface *restInterface, const QString &nameSpace,
                      const QString &member)
{
    QString etag;
    if (!restInterface || restInterface->refreshNamespace(nameSpace, etag, false) != 0)
        return QString();
    const CHIntent record = restInterface->copyNamespaceRecord(nameSpace);
    bool ok = false;
    const QString value = record.getString(member, ok);
    return ok ? value : QString();
}

// The inventory getter copies the component lists, flags and counts
// only, and the store replaces the whole document: the stage's and the
// deploy's own members are carried over, or the store would drop them.
void carryOverStoredMembers(CKIVMetaDataInterface *state, const HSharedPtr &record)
{
    const QString inventory = QString(KIVConst::NS_SYSTEM_INVENTORY);
    for (const char *name : {"StageStartTime", "StageEndTime", "DeployStartTime", "BundleVersion",
                             "OxaVersion", "OSVersion"}) {
        const QString key = QString::fromLatin1(name);
        // Only gaps are filled. A value already in the record wins, so a start time set just
        // before is not replaced by the earlier deploy's, and a member the store lacks is not
        // created.
        if (!record->hasMember(key) && state->hasMember(inventory, key))
            record->setString(key, state->getString(inventory, key));
    }
    const QString stageTime = QStringLiteral("TotalStageTimeInSecs");
    bool ok = false;
    // The total is read as text and written back as an integer: "125" becomes 125. For empty or
    // non-numeric text ok is false, so a missing stage time does not turn up as 0 seconds.
    const qint64 seconds = state->getString(inventory, stageTime).toLongLong(&ok);
    if (!record->hasMember(stageTime) && ok)
        record->setLongLong(stageTime, seconds);
}

} // namespace

// Makes the file-local helper reachable from the class's other source file, where the deploy start
// time is recorded. The record must already hold what the getter gave and the values that shall
// win.
void CInstallCommandExecutor::keepStoredInventoryMembers(CKIVMetaDataInterface *state,
                                                         const HSharedPtr &record)
{
    carryOverStoredMembers(state, record);
}

// A null executor just drops the text. The functions that write a state have no such tolerance and
// need a real executor.
void CInstallCommandExecutor::show(CCommandExecutor *executor, const QString &text, int severity)
{
    if (executor)
        executor->displayMessage(text, true, true, severity, 0);
}

// Writes a state with one message id and no additional ids. The callers take 0 as written and, in
// nearly all cases, return another value as their own result.
int CInstallCommandExecutor::setState(CCommandExecutor *executor, const QString &state,
                                      int messageId)
{
    QList<int> none;
    return executor->setStateAndMessage(state, messageId, none);
}

// Runs once the engine has ended. Two traced results: offline with engine status 2 writes
// "Activated" and returns 0, the result of that write; online with status 3 and no restart asked
// for, it writes "InstalledPendingReboot" and returns 34.
int CInstallCommandExecutor::completeDeploy(CCommandExecutor *executor,
                                            CKIVMetaDataInterface *state, CRestAdapter *adapter,
                                            CRestInterface *restInterface, bool offline, bool quiet,
                                            bool rebootAfterDeploy,
                                            const CCommandExecutorSharedPtr &registerExecutor,
                                            const CCommandExecutorSharedPtr &rebootExecutor,
                                            const CCommandExecutorSharedPtr &verifyExecutor)
{
    (void)CVRTOOLSApplication::restoreInstallingBackup(quiet, state, adapter, restInterface,
                                                       offline);

    // The restore above comes first and its result is dropped, so the deploy results are recorded
    // whatever it returned.
    const QString stagingDirectory = state->getString(kVrKiv, QStringLiteral("StagingDirectory"));
    QString text;
    QStringList failed;
    const int status = recordDeployResults(stagingDirectory, offline, state, text, failed);
    show(executor, text);

    // Engine status 3 is the one that needs a restart. Offline the request goes straight to
    // "Activated"; online it stays at "InstalledPendingReboot" until the host has restarted.
    if (status == 3) {
        if (offline) {
            INSTALL_LOG(CLogger::INFO, kOfflineActivated, 0);
            // recordActivationResults sets the text only when the inventory cannot be read.
            // Without the clearing, a message of the deploy results would be shown a second time.
            text.clear();
            (void)recordActivationResults(stagingDirectory, state, text);
            show(executor, text);
            saveLastBootUptime(state);
            const int written = setState(executor, QStringLiteral("Activated"), kSuccess);
            // A failed write ends the offline deploy without report or restart, but the client
            // still gets its time to read the inventory.
            if (written != 0) {
                waitForClientToReadResults(restInterface);
                return written;
            }
        } else {
            // Stored before the state changes, so that whoever sees "InstalledPendingReboot"
            // already finds the boot time to compare with.
            saveLastBootUptime(state);
            const QString subOperation =
                state->getString(kSettings, QStringLiteral("UpdateSubOperationAllowed"));
            const QString mode = state->getString(kVrKiv, QStringLiteral("Mode"));
            int id = kSuccess;
            // The mode must equal "autodeploy" while the sub-operation need only contain "reboot".
            // Mode "AutoDeploy" with "DeployAndReboot" gives id 83; a mode "AutoDeployReboot" is
            // not equal and keeps 34. Only the message differs, the state is the same.
            if (same(mode, "autodeploy") &&
                subOperation.contains(QLatin1String("reboot"), Qt::CaseInsensitive)) {
                INSTALL_LOG(CLogger::INFO,
                            QStringLiteral("Higher KIV mode is needed to perform reboot"), 0);
                id = kHigherModeNeeded;
            }
            const int written = setState(executor, QStringLiteral("InstalledPendingReboot"), id);
            if (written != 0)
                return written;
        }
        return finishRebootRequired(executor, state, restInterface, offline, rebootAfterDeploy,
                                    registerExecutor, rebootExecutor);
    }

    // These two statuses finish without a restart. What is left below, status 1 for missing
    // results included, counts as a failed deploy.
    if (status == 2 || status == 4)
        return finishWithoutReboot(executor, state, restInterface, offline, stagingDirectory,
                                   verifyExecutor);

    // Asked again from the staging directory, because the engine's version decides between the
    // failure ids 103 and 48.
    const bool isRUX8OrLater = CVRRUXAdapter::isRUXVersion8OrLater(stagingDirectory);
    INSTALL_LOG(CLogger::INFO,
                QStringLiteral("Failed Components are ") + failed.join(QLatin1Char(',')), 0);
    const int result = failDeploy(executor, isRUX8OrLater, status, failed);
    // "InstallFailed" is already written at this point, so the client can use the wait to read why
    // the deploy failed.
    if (offline)
        waitForClientToReadResults(restInterface);
    return result;
}

// The order matters: the restart comes last because it may end this process, and the service that
// verifies afterwards has to be registered before it.
int CInstallCommandExecutor::finishRebootRequired(CCommandExecutor *executor,
                                                  CKIVMetaDataInterface *state,
                                                  CRestInterface *restInterface, bool offline,
                                                  bool rebootAfterDeploy,
                                                  const CCommandExecutorSharedPtr &registerExecutor,
                                                  const CCommandExecutorSharedPtr &rebootExecutor)
{
    show(executor, QStringLiteral("Deployment successful"));
    show(executor, QStringLiteral("Reboot required"));
    QString text;
    writeDeployReport(state, text);
    show(executor, text);
    // registerAutoVerifyService leaves the text alone when it does not register. An uncleared text
    // would show the report line twice.
    text.clear();
    (void)registerAutoVerifyService(state, text, registerExecutor, restInterface);
    show(executor, text);

    int result = kSuccess;
    // Without a requested restart the result stays 34. Otherwise the reboot executor's result
    // replaces it, and a failed restart becomes the result of the whole deploy.
    if (rebootAfterDeploy) {
        // A graph without a reboot executor cannot restart: that is no success.
        result = rebootExecutor ? rebootExecutor->execute() : 1;
    }
    if (offline)
        waitForClientToReadResults(restInterface);
    return result;
}

// Offline there is no verification: the activation results are stored and "Activated" is written
// at once. Online the request passes through "Activating" and the verify executor decides between
// "Activated" and "ActivateFailed".
int CInstallCommandExecutor::finishWithoutReboot(CCommandExecutor *executor,
                                                 CKIVMetaDataInterface *state,
                                                 CRestInterface *restInterface, bool offline,
                                                 const QString &stagingDirectory,
                                                 const CCommandExecutorSharedPtr &verifyExecutor)
{
    if (offline) {
        INSTALL_LOG(CLogger::INFO, kOfflineActivated, 0);
        QString text;
        (void)recordActivationResults(stagingDirectory, state, text);
        show(executor, text);
        const int written = setState(executor, QStringLiteral("Activated"), kSuccess);
        // The wait runs whether or not the write worked, after results and state are both in
        // place. The caller gets the write's result, so success is 0 here and not 34.
        waitForClientToReadResults(restInterface);
        return written;
    }

    (void)setState(executor, QStringLiteral("Activating"), kSuccess);
    INSTALL_LOG(CLogger::INFO, QStringLiteral("reboot not required"), 0);
    INSTALL_LOG(CLogger::INFO, QStringLiteral("verifying before moving the state to activated"), 0);
    show(executor, QStringLiteral("Deployment successful"));
    QString text;
    // Written before the verification starts, so the report holds the inventory as the deploy left
    // it.
    writeDeployReport(state, text);
    show(executor, text);

    // With no verify executor nothing can confirm the deploy, so it is treated like a refused
    // verification and ends in "ActivateFailed".
    const int verified = verifyExecutor ? verifyExecutor->execute() : kRefused;
    if (verified == kSuccess) {
        const int written = setState(executor, QStringLiteral("Activated"), kSuccess);
        return written != 0 ? written : kSuccess;
    }
    // A refusal (an id without a message key) would write nothing and
    // leave the request in "Activating".
    const int id = getMessageKey(verified).isEmpty() ? kActivationFailed : verified;
    const int written = setState(executor, QStringLiteral("ActivateFailed"), id);
    // The message written may be the verification's own id, yet the caller gets 74 in either case.
    // A verify result of 15 without a message key, for example, writes 74 and returns 74.
    return written != 0 ? written : kActivationFailed;
}

// Builds one inventory record from the stored document, the deploy times and the engine's results,
// then stores it whole. The status is returned even when storing fails, because it alone decides
// the next request state.
int CInstallCommandExecutor::recordDeployResults(const QString &stagingDirectory, bool offline,
                                                 CKIVMetaDataInterface *state, QString &text,
                                                 QStringList &failedComponents)
{
    const bool isRUX8OrLater = CVRRUXAdapter::isRUXVersion8OrLater(stagingDirectory);
    CVRRUXAdapter engine(stagingDirectory, stagingDirectory, state, offline, isRUX8OrLater);

    HSharedPtr record(new CVRToolsSystemInventoryNS);
    // After a failed read the record holds only defaults. It still serves to get the engine's
    // status, but it is not stored, since it would replace the whole inventory.
    const bool read = state->getSystemInventory(record) == 0;
    if (read)
        carryOverStoredMembers(state, record);

    bool ok = false;
    // The start time reaches the record through the carry-over above, as the getter does not copy
    // it.
    const QDateTime start = parseTime(record->getString(QStringLiteral("DeployStartTime"), ok));
    const QDateTime end = CGlobal::currentDateTime();
    // Whole seconds, with the rest cut off: from 20240501100000 to 20240501100130 the total is 90.
    // With a missing or malformed start time the total is 0.
    const qint64 seconds = start.isValid() ? start.msecsTo(end) / 1000 : 0;
    record->setLongLong(QStringLiteral("TotalDeployTimeInSecs"), seconds);
    const QString endText = end.toString(kTimeFormat);
    record->setString(QStringLiteral("DeployEndTime"), endText);
    INSTALL_LOG(CLogger::INFO, QStringLiteral("Deploy End time - %1").arg(endText), 0);
    INSTALL_LOG(CLogger::INFO, QStringLiteral("Total Deploy time - %1").arg(seconds), 7);

    const int status = engine.updateDeployResults(record);
    INSTALL_LOG(CLogger::INFO, QStringLiteral("Return code from RUX %1\n").arg(status), 0);

    // The names are only a hand-over to the caller, for the log and the failure message. They
    // leave the record here so that they do not become part of the stored inventory; if that
    // fails, it is only logged.
    if (record->hasMember(kFailedComponents)) {
        failedComponents = record->getStringList(kFailedComponents, ok);
        if (!record->removeMember(kFailedComponents))
            INSTALL_LOG(CLogger::WARN,
                        QStringLiteral("Unable to take the failed components out of the results"),
                        0);
    }

    if (read) {
        // Without engine results the stored inventory stays as it was. Status 1 then leads the
        // caller to failDeploy.
        if (status == kNoResults) {
            text = kResultsNotStored;
            INSTALL_LOG(CLogger::ERROR,
                        QStringLiteral("Failed to update the System Inventory name space after "
                                       "deploy\n"),
                        0);
        } else if (state->setSystemInventory(record) != 0) {
            // A failed store changes the text only. A deploy that the engine reports as successful
            // still moves on to its next state.
            text = kResultsNotStored;
            INSTALL_LOG(CLogger::ERROR,
                        QStringLiteral("Failed to update the deployment result in System "
                                       "Inventory namespace\n"),
                        0);
        }
    }
    // The caller may go on to restart the host, so the audit entries are written out now.
    flushAudit();
    return status;
}

// Reads, completes and stores the whole inventory document. Its callers drop the return value and
// show the text, which is set only when the inventory cannot be read.
int CInstallCommandExecutor::recordActivationResults(const QString &stagingDirectory,
                                                     CKIVMetaDataInterface *state, QString &text)
{
    CVRRUXAdapter engine(stagingDirectory, stagingDirectory, state, false, false);
    HSharedPtr record(new CVRToolsSystemInventoryNS);
    // Unlike the deploy results, no status is needed from the engine here, so a failed read ends
    // the work before anything is changed.
    if (state->getSystemInventory(record) != 0) {
        text = QStringLiteral("Failed to update activation results");
        INSTALL_LOG(CLogger::ERROR,
                    QStringLiteral("Failed to read the System Inventory name space\n"), 0);
        return 1;
    }
    carryOverStoredMembers(state, record);
    // Leaves before the store, so a failed update does not touch the stored inventory.
    if (engine.updateActivationResults(record, false) != 0)
        return 1;
    if (state->setSystemInventory(record) != 0) {
        INSTALL_LOG(CLogger::ERROR,
                    QStringLiteral("Failed to update the System Inventory name space after "
                                   "activation\n"),
                    0);
        return 1;
    }
    return 0;
}

// Writes "InstallFailed" in one of two forms: with the failed components as a detail message, or
// with the engine's execution error code.
int CInstallCommandExecutor::failDeploy(CCommandExecutor *executor, bool isRUX8OrLater,
                                        int engineStatus, const QStringList &failedComponents)
{
    const int id = isRUX8OrLater ? kDeployFailed : kDeployFailedOld;
    int written = 0;
    if (engineStatus == kComponentFailed) {
        QList<int> ids{kComponentFailed};
        // Entries match the ids by position, so the single id 7 gets exactly one entry, an empty
        // one if no names are known. Failed components "a" and "b" become the one argument "a,b".
        QList<QStringList> arguments{failedComponents.isEmpty()
                                         ? QStringList()
                                         : QStringList{failedComponents.join(QLatin1Char(','))}};
        written = executor->setStateAndMessage(QStringLiteral("InstallFailed"), id, ids, false,
                                               QStringList(), arguments, QString());
    } else {
        QList<int> none;
        QList<QStringList> noArguments;
        // For statuses other than 7 there is no component to blame, so no additional id is given
        // and the engine's error code carries the reason.
        written = executor->setStateAndMessage(QStringLiteral("InstallFailed"), id, none, false,
                                               QStringList(), noArguments,
                                               CVRRUXAdapter::getExecutionErrorCode());
    }
    // When the state could not be written, the caller gets that result instead of the failure id,
    // and the failure text is not shown.
    if (written != 0)
        return written;
    show(executor, QStringLiteral("Deployment Failed"), Error);
    return id;
}

int CInstallCommandExecutor::failDeployOnTimeout(CCommandExecutor *executor, bool isRUX8OrLater)
{
    // Shown before the state is written, so the user learns of the timeout even if that write
    // fails.
    show(executor, QStringLiteral("RUX process is still running after 6 hour; timeout happened"),
         Error);
    const int id = isRUX8OrLater ? kDeployFailed : kDeployFailedOld;
    const int written = setState(executor, QStringLiteral("InstallFailed"), id);
    if (written != 0)
        return written;
    show(executor, QStringLiteral("Deployment Failed"), Error);
    return id;
}

void CInstallCommandExecutor::saveLastBootUptime(CKIVMetaDataInterface *state)
{
    QDateTime boot;
    // An invalid time formats as an empty text. An unknown boot time therefore overwrites the
    // earlier value, which a later comparison could otherwise take for the current one.
    if (!CGlobal::getLastBootTime(boot))
        boot = QDateTime();
    const QString text = boot.toString(kTimeFormat);
    INSTALL_LOG(CLogger::INFO,
                QStringLiteral("Last boot uptime detected as %1. Saving it in ZEV\n").arg(text), 0);
    (void)state->setString(kVrKiv, QStringLiteral("LastBootUptime"), text);
}

int CInstallCommandExecutor::registerAutoVerifyService(
    CKIVMetaDataInterface *state, QString &text, const CCommandExecutorSharedPtr &registerExecutor,
    CRestInterface *restInterface)
{
    // "Verify" is read from a refreshed namespace, while mode and status come from the state
    // interface.
    const QString verify = namespaceText(restInterface, kVrKiv, QStringLiteral("Verify"));
    INSTALL_LOG(CLogger::INFO, QStringLiteral("auto verify is :%1 \n").arg(verify), 0);
    const QString mode = state->getString(kVrKiv, QStringLiteral("Mode"));
    // The request state must be written before this call. After an offline deploy it is
    // "Activated", which is not among the accepted states, so no service is registered.
    const QString status = state->getString(kSettings, QStringLiteral("RequestStatus"));
    INSTALL_LOG(CLogger::INFO, QStringLiteral("status is :%1 \n").arg(status), 0);

    if (mode.contains(QLatin1String("ondemand"), Qt::CaseInsensitive) &&
        same(verify, "autoVerify") &&
        (same(status, "InstalledPendingReboot") || same(status, "Activating"))) {
        text = QStringLiteral("Registering KIV service for autoVerification");
        // Success is 0 for this executor, not 34. A failed registration does not stop the deploy,
        // and the text above is shown in both cases.
        if (registerExecutor && registerExecutor->execute() == 0)
            INSTALL_LOG(CLogger::INFO, QStringLiteral("Successfully installed the service"), 0);
    }
    return 0;
}

void CInstallCommandExecutor::waitForClientToReadResults(CRestInterface *restInterface)
{
    // Settings that cannot be read give 0, and then there is no wait.
    const qint64 seconds = settingsInteger(restInterface, QStringLiteral("WaitTimeInSeconds"));
    INSTALL_LOG(CLogger::INFO,
                QStringLiteral("Waiting for %1 seconds for the client to read system inventory "
                               "results")
                    .arg(seconds),
                0);
    // The BMC's value: capped, and a stop request ends it.
    (void)CGlobal::waitFromOutside(seconds, QStringLiteral("the BMC's WaitTimeInSeconds"));
}

// With a log directory /x this gives /x/logs/kiv_deploy_results.txt. It only joins the names and
// does not look whether the file exists.
QString CInstallCommandExecutor::deployReportPath()
{
    return CGlobal::m_logDir.filePath(QLatin1String(DEPLOY_REPORT_FOLDER)) + QLatin1Char('/') +
           QLatin1String(DEPLOY_REPORT_NAME);
}

// Sets the text in either case. A folder that cannot be made is only logged; whether the report
// file could be opened then decides if the text names its path.
void CInstallCommandExecutor::writeDeployReport(CKIVMetaDataInterface *state, QString &text)
{
    const QString folder = CGlobal::m_logDir.filePath(QLatin1String(DEPLOY_REPORT_FOLDER));
    // The log directory is root's alone; a missing folder is made there.
    if (mkdir(QFile::encodeName(folder).constData(), 0755) != 0 && errno != EEXIST)
        INSTALL_LOG(CLogger::WARN, QStringLiteral("Unable to create %1").arg(folder), 0);
    const QString path = deployReportPath();
    CReport report(state, path, true);
    report.generate(false);
    // Only a file the report opened as a regular file counts as written.
    if (report.isFileOpen())
        text = QStringLiteral("For more details use kiv -status command or review %1").arg(path);
    else
        text = QStringLiteral("For more details use kiv -status command");
}
