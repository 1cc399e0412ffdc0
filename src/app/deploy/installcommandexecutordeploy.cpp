// The deploy command's own flow: the gate, the stage when it has not
// happened yet, the checks of the staging directory and the engine, the
// engine's deploy run and the log collection at the end.
#include "installcommandexecutor.h"

#include "app/config/exportconfigcommandexecutor.h"
#include "app/framework/commandexecutorfactory.h"
#include "engines/deploy/stagedfiles.h"
#include "engines/engine/vrruxadapter.h"
#include "engines/verify/securityutility.h"
#include "rest/kivmetadatainterface.h"
#include "state/vrtoolssysteminventoryns.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QDir>
#include <QFileInfo>

#define DEPLOY_LOG(level, message, auditKind)                                                      \
    KIV_LOG_AS(CInstallCommandExecutor::LOG_SOURCE, (level), (message), (auditKind))

namespace {

const QString kVrKiv = QString(KIVConst::NS_VRKIV);
const QString kSettings = QString(KIVConst::NS_SETTINGS);
const QString kRequestStatus = QStringLiteral("RequestStatus");
const QString kSubOperation = QStringLiteral("UpdateSubOperationAllowed");

// Most are message ids written with a state or returned. kSignatureFailed is a result of
// runSelfUpdate that execute() translates, and kNoEngineStatus goes to failDeploy as an engine
// status.
constexpr int kAudit = 7;
constexpr int kRefused = 15;
constexpr int kSuccess = 34;
constexpr int kSignatureFailed = 33;
constexpr int kEngineNotRunOld = 46;
constexpr int kEngineTooOld = 49;
constexpr int kEngineRunning = 50;
constexpr int kStagingMissing = 51;
constexpr int kStagingMissingDetail = 52;
constexpr int kRetryStage = 71;
constexpr int kMissingFiles = 79;
constexpr int kComponentVerificationFailed = 80;
constexpr int kNotPermitted = 82;
constexpr int kHigherModeNeeded = 83;
constexpr int kEngineNotRun = 101;
constexpr int kEngineTooOldSecure = 108;
constexpr int kNoEngineStatus = 112;
constexpr int kPendingAccepted = 114;
constexpr int kLaunchInstall = 119;
constexpr int kVerifyStagedFiles = 122;

// Compares the whole value, as request states need; modes and sub-operations are searched with
// holds instead.
bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// Modes and sub-operations combine several words, so one step is looked for inside the text:
// "AutoDeployReboot" holds "Auto", "Deploy" and "Reboot".
bool holds(const QString &text, const char *part)
{
    return text.contains(QLatin1String(part), Qt::CaseInsensitive);
}

} // namespace

// The state interface also goes to the base class, which does its own work with it. The stage,
// reboot and verify executors may be null, as their callers check them; the state pointer must not
// be.
CInstallCommandExecutor::CInstallCommandExecutor(
    bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state, CRestAdapter *restAdapter,
    CRestInterface *restInterface, const CCommandExecutorSharedPtr &stageExecutor,
    const CCommandExecutorSharedPtr &rebootExecutor,
    const CCommandExecutorSharedPtr &registerExecutor,
    const CCommandExecutorSharedPtr &verifyExecutor,
    const QSharedPointer<CSecurityUtility> &securityUtility, bool rebootAfterDeploy,
    bool offlineEnvironment)
    : CCommandExecutor(quietMode, secondQuiet, state), mp_state(state), mp_restAdapter(restAdapter),
      mp_restInterface(restInterface), m_stageExecutor(stageExecutor),
      m_rebootExecutor(rebootExecutor), m_registerExecutor(registerExecutor),
      m_verifyExecutor(verifyExecutor), m_securityUtility(securityUtility),
      m_rebootAfterDeploy(rebootAfterDeploy), m_offlineEnvironment(offlineEnvironment)
{
}

CInstallCommandExecutor::~CInstallCommandExecutor() = default;

// The checks run from the environment over the request status and a running engine to the
// permission of the manager. The first one that fails decides which message is shown or which
// state is written.
bool CInstallCommandExecutor::isCommandAllowed()
{
    const QString operationMode = mp_state->getString(kSettings, QStringLiteral("OperationMode"));
    // Both comparisons with "Offline" are exact: the deploy does not take
    // "offline" for the offline mode.
    if (m_offlineEnvironment) {
        if (operationMode != QLatin1String("Offline")) {
            show(this,
                 QStringLiteral("Mode is recognised as Online but Environment is Offline. "
                                "Command will not proceed"),
                 Error);
            return false;
        }
        DEPLOY_LOG(CLogger::INFO, QStringLiteral("Deploy Command, Mode is recognised as Offline"),
                   0);
        // Set before the remaining checks, so the value stays even if one of them refuses the
        // deploy. A failed write does not stop the command.
        if (mp_state->setString(kVrKiv, QStringLiteral("Verify"), QStringLiteral("noVerify")) == 0)
            DEPLOY_LOG(CLogger::INFO, QStringLiteral("successfully set verify field to noverify\n"),
                       0);
    } else if (operationMode == QLatin1String("Offline")) {
        show(this,
             QStringLiteral("Mode is recognised as Offline, but the Environment is Online. "
                            "Command will not proceed"),
             Error);
        return false;
    }

    const QString status = mp_state->getString(kSettings, kRequestStatus);
    // A request that waits for its restart is admitted only for a command that may restart the
    // host. execute() then runs the reboot executor and no deploy.
    const bool admitted = same(status, "Pending") || same(status, "Staged") ||
                          same(status, "Scheduled") ||
                          (m_rebootAfterDeploy && same(status, "InstalledPendingReboot"));
    if (!admitted) {
        show(this,
             QStringLiteral("Current deploy status is %1. Deployment not allowed").arg(status));
        return false;
    }
    // Two engine runs at once must not happen. refusedResult asks the same question again to
    // choose the result for the caller.
    if (CGlobal::isRUXServiceRunning()) {
        show(this, QStringLiteral("An instance of RUX is already running. Deployment not allowed"));
        return false;
    }

    const QString mode = mp_state->getString(kVrKiv, QStringLiteral("Mode"));
    const QString subOperation = mp_state->getString(kSettings, kSubOperation);
    // The manager's permission counts only for modes with "Auto" in them, and "Ignore" in the
    // sub-operation lifts it there too.
    if (!holds(mode, "Auto") || holds(subOperation, "Ignore"))
        return true;
    // Mode "AutoStage" with "Deploy" ends in 83, as a higher mode is needed; mode "AutoDeploy"
    // with "Reboot" ends in 82, not permitted. Both write the current status again, so only the
    // message changes. "Stage" is let through because the deploy command can do the staging first;
    // execute() checks again for "Deploy" afterwards.
    if (holds(subOperation, "Deploy") || holds(subOperation, "Stage")) {
        if (holds(mode, "Deploy"))
            return true;
        (void)setState(this, status, kHigherModeNeeded);
        return false;
    }
    (void)setState(this, status, kNotPermitted);
    return false;
}

// Called after a refusal, whatever its cause. A running engine is reported even if an earlier
// check had already refused the command.
int CInstallCommandExecutor::refusedResult()
{
    if (!CGlobal::isRUXServiceRunning())
        return kRefused;
    // Adds the message id alone and leaves the request state to the run that is still going on.
    return setAdditionalMessageIds({kEngineRunning}) == 0 ? kEngineRunning : 1;
}

// "Pending" is always staged. "Scheduled" is staged only when its additional messages hold the
// retry id, and other states count as staged already and give 34.
int CInstallCommandExecutor::stageIfRequired(const QString &requestStatus,
                                             const QStringList &additionalMessageIds)
{
    QString retryId;
    // The stored additional ids are texts, so the number is turned into the same form before the
    // list is searched.
    CGlobal::getMessageId(kRetryStage, retryId);
    bool stage = same(requestStatus, "Pending");
    if (!stage && same(requestStatus, "Scheduled"))
        stage = additionalMessageIds.contains(retryId, Qt::CaseInsensitive);
    if (!stage)
        return kSuccess;
    setGranularStatus(kPendingAccepted, QString(), false);
    // Without a stage executor the result is 1, which execute() takes for failed staging.
    const int result = m_stageExecutor ? m_stageExecutor->execute() : 1;
    DEPLOY_LOG(
        CLogger::INFO,
        QStringLiteral("In CInstallCommandExecutor::execute(); After stage retCode=%1").arg(result),
        0);
    return result;
}

// The engine's own files are compared in every case, the components only if this is not a direct
// deploy.
bool CInstallCommandExecutor::checkStagedFiles(CVRRUXAdapter &engine)
{
    setGranularStatus(kVerifyStagedFiles, QString(), false);
    const bool engineFilesPresent = engine.compareVRRUXFiles() == 0;
    // A direct deploy has no component check; the engine's files alone decide.
    if (mp_state->getBool(kSettings, QStringLiteral("DirectDeploy")))
        return engineFilesPresent;

    HSharedPtr record(new CVRToolsSystemInventoryNS);
    // Without the inventory there is no list to compare with, so the check fails instead of
    // passing unseen.
    if (mp_state->getSystemInventory(record) != 0) {
        DEPLOY_LOG(CLogger::ERROR,
                   QStringLiteral("The system inventory could not be read; the staged components "
                                  "cannot be checked"),
                   0);
        return false;
    }
    QStringList exclusions;
    // Once the self-update is completed, the component stored under "KIVCompName" is left out of
    // the comparison, so its absence does not stop the deploy.
    if (same(mp_state->getString(kVrKiv, QStringLiteral("SelfUpdateStatus")), "Completed"))
        exclusions << mp_state->getString(kVrKiv, QStringLiteral("KIVCompName"));
    // The two comparisons report in opposite ways: compareVRRUXFiles gives 0 when all is present,
    // compareComponents gives true when something is missing.
    const bool componentsMissing = engine.compareComponents(record, exclusions);
    return engineFilesPresent && !componentsMissing;
}

// The state goes first and the text follows only after a good write. The caller can return the
// value as it is, since both outcomes are valid command results.
int CInstallCommandExecutor::failWith(int messageId, const QString &text)
{
    const int written = setState(this, QStringLiteral("InstallFailed"), messageId);
    if (written != 0)
        return written;
    show(this, text, Error);
    return messageId;
}

// For the known version failures the status doubles as the message id, so the id written is the
// one returned. Only the shown text differs.
int CInstallCommandExecutor::failOnEngineVersion(int versionStatus)
{
    switch (versionStatus) {
    case kEngineNotRunOld:
    case kEngineNotRun:
        return failWith(
            versionStatus,
            QStringLiteral("Unable to execute RUX to verify RUX version; Deploy Failed"));
    case kEngineTooOld:
        return failWith(
            versionStatus,
            QStringLiteral("Version of RUX in the baseline ISO is lower than 7.4; Deploy Failed"));
    case kEngineTooOldSecure:
        return failWith(versionStatus,
                        QStringLiteral("Version of RUX in the baseline ISO is lower than 8.1.0; in "
                                       "higher security modes, the minimum required version of "
                                       "RUX is 8.1.0; Deploy Failed"));
    default:
        return 1;
    }
}

void CInstallCommandExecutor::removeEngineJournalFiles(const QString &stagingDirectory,
                                                       CVRRUXAdapter &engine)
{
    // The cleaning is tied to the baseline database in the staging directory; without it the
    // journals are left alone.
    if (!QFileInfo(QDir(stagingDirectory).filePath(QStringLiteral("db/BaselineDB.pdb"))).isFile())
        return;
    QString databaseDirectory;
    // The directory must be known before anything is removed, which the order of the two calls
    // ensures. A failure of either is logged and the deploy goes on.
    if (!CVRRUXAdapter::getRUXDatabaseDirectory(databaseDirectory) ||
        !engine.removeDatabaseJournalFiles(databaseDirectory))
        DEPLOY_LOG(CLogger::INFO, QStringLiteral("Unable to remove .db and .shm files\n"), 0);
}

// Starts the engine and passes on what the finishing functions need. The value returned is the
// result of completeDeploy and not that of install().
int CInstallCommandExecutor::runEngineInstall(CVRRUXAdapter &engine)
{
    DEPLOY_LOG(CLogger::INFO, QStringLiteral("Calling install() in vrrux adapter\n"), 0);
    // Set before the call, so that the launch can be seen while the engine is working.
    setGranularStatus(kLaunchInstall, QString(), false);
    const int status = engine.install();
    // Only logged: the decision reads the engine's install details.
    DEPLOY_LOG(CLogger::INFO, QStringLiteral("install() returned retCode=%1\n").arg(status),
               kAudit);
    return completeDeploy(this, mp_state, mp_restAdapter, mp_restInterface, m_offlineEnvironment,
                          m_quietMode, m_rebootAfterDeploy, m_registerExecutor, m_rebootExecutor,
                          m_verifyExecutor);
}

void CInstallCommandExecutor::gatherDeployLogs(CKIVMetaDataInterface *state, bool isRUX8OrLater)
{
    const bool saveLogs = state->getBool(kSettings, QStringLiteral("SaveLogs"));
    const QString stagingDirectory = state->getString(kVrKiv, QStringLiteral("StagingDirectory"));
    const bool selfUpdate = state->getBool(kVrKiv, QStringLiteral("IsSelfUpdate"));
    // Logs are collected only online, only with "SaveLogs" set and not for a self-update. The
    // flags are read at each call, so callers need not test them on their own.
    if (m_offlineEnvironment || selfUpdate || !saveLogs)
        return;
    // The result of the collection is dropped, so a failure there cannot change the result of the
    // deploy.
    QString archive;
    (void)CVRRUXAdapter::gatherlogs(QStringLiteral("Deploy"), true, true, stagingDirectory, archive,
                                    false, isRUX8OrLater);
}

// Stores the time from which recordDeployResults later works out the total deploy time.
void CInstallCommandExecutor::recordDeployStartTime()
{
    HSharedPtr record(new CVRToolsSystemInventoryNS);
    // A failed read leaves the default record, as before.
    (void)mp_state->getSystemInventory(record);
    const QString start = CGlobal::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss"));
    DEPLOY_LOG(CLogger::INFO, QStringLiteral("Deploy Start time - %1").arg(start), 0);
    // Already in the record when the stored members are carried over. That step fills only gaps,
    // so the start of an earlier deploy does not come back.
    record->setString(QStringLiteral("DeployStartTime"), start);
    keepStoredInventoryMembers(mp_state, record);
    // A failed store is only logged, as the times are information and not a condition for the
    // deploy.
    if (mp_state->setSystemInventory(record) != 0)
        DEPLOY_LOG(CLogger::ERROR,
                   QStringLiteral("Updating inventory results to systeminventory failed"), 0);
}

// Leads the request through gate, staging, permission, check of the staged files and, as the last
// step, either the self-update or the engine. The order must stay: nothing from the staging
// directory is run before the staged files were checked, and "Installing" is written only after
// the leftovers of earlier runs are gone.
int CInstallCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return refusedResult();

    // The status as it was before staging. It decides whether to stage and is read again
    // afterwards, because the stage can change it.
    const QString status = mp_state->getString(kSettings, kRequestStatus);
    const QStringList messageIds = CKIVMetaDataInterface::getMessageIds(
        mp_state->getHIntentList(kSettings, QStringLiteral("AdditionalMessageIDs")));
    const QString stagingDirectory =
        mp_state->getString(kVrKiv, QStringLiteral("StagingDirectory"));

    int result = 0;
    // The gate admits this state only with the restart option, so the deploy itself is done and
    // just the restart is left. A missing reboot executor gives 1.
    if (same(status, "InstalledPendingReboot")) {
        result = m_rebootExecutor ? m_rebootExecutor->execute() : 1;
        gatherDeployLogs(mp_state, false);
        return result;
    }

    result = stageIfRequired(status, messageIds);
    // Besides 34, the stage results 2, 3 and 4 let the deploy go on; 1 or 7, for example, end it
    // here with the stage's result.
    if (result != kSuccess && (result < 2 || result > 4)) {
        displayMessage(QStringLiteral("Staging failed; could not proceed to deploy"), true, true,
                       Error, kAudit);
        gatherDeployLogs(mp_state, false);
        return result;
    }

    // Taken after the staging, so the total deploy time does not include it.
    recordDeployStartTime();
    const QString current = mp_state->getString(kSettings, kRequestStatus);
    // If the request is in neither state after staging, there is nothing to deploy, and the
    // stage's result becomes the command's result.
    if (!same(current, "Staged") && !same(current, "Scheduled")) {
        gatherDeployLogs(mp_state, false);
        return result;
    }

    const QString subOperation = mp_state->getString(kSettings, kSubOperation);
    // The gate also admits "Stage" alone. Such a request has now done all it may: with
    // sub-operation "Stage" the state stays, message 82 is written and the engine is not started.
    if (!holds(subOperation, "Ignore") && !holds(subOperation, "Deploy")) {
        DEPLOY_LOG(CLogger::INFO,
                   QStringLiteral("Deploy is not performed since the updatesuboperationallowed "
                                  "is %1")
                       .arg(subOperation),
                   0);
        (void)setState(this, current, kNotPermitted);
        return result;
    }

    if (!m_quietMode && mp_state->isSchedulePending())
        show(this, QStringLiteral("There is a schedule deploy pending. Schedule deploy will be "
                                  "ignored and OnDemand deploy will start."));

    // The engine and the installers run only on the files the stage
    // verified, as it left them.
    QString changed;
    // The check needs an existing directory. For an engine deploy a missing one is reported later
    // by deployFromStaging, with its own message. On failure, changed tells what to name in the
    // log and the shown text.
    if (QFileInfo(stagingDirectory).isDir() && !CStagedFiles::check(stagingDirectory, changed)) {
        DEPLOY_LOG(CLogger::ERROR,
                   QStringLiteral("Verification of the staged files failed: %1").arg(changed),
                   kAudit);
        return failWith(kComponentVerificationFailed,
                        QStringLiteral("Verification of the staged files failed: %1; Deploy "
                                       "Failed")
                            .arg(changed));
    }

    // A self-update takes the place of the engine run: this call ends with its result.
    if (mp_state->getBool(kVrKiv, QStringLiteral("IsSelfUpdate"))) {
        result = runSelfUpdate(stagingDirectory);
        // The refused package is translated: 33 from the self-update becomes "InstallFailed" with
        // 80, and 80 is returned if the write worked. Other results go back unchanged.
        if (result == kSignatureFailed) {
            const int written =
                setState(this, QStringLiteral("InstallFailed"), kComponentVerificationFailed);
            if (written == 0) {
                show(this,
                     QStringLiteral("Signature verification of components failed; Staging "
                                    "Failed"),
                     Error);
                result = kComponentVerificationFailed;
            } else {
                result = written;
            }
        }
        gatherDeployLogs(mp_state, false);
        return result;
    }

    // An earlier deploy's install details and engine note would be taken
    // for this deploy's by the recovery of one killed before its engine
    // starts: gone before "Installing" is written.
    const bool isRUX8OrLater = CVRRUXAdapter::isRUXVersion8OrLater(stagingDirectory);
    CGlobal::clearEngineStart();
    // Both forms of the details file are removed, the one for the staged engine first, because an
    // earlier deploy may have used an engine of the other kind.
    for (const bool rux8 : {isRUX8OrLater, !isRUX8OrLater}) {
        // True means that the removal failed.
        if (CVRRUXAdapter::removeInstallDetailsFile(rux8)) {
            DEPLOY_LOG(CLogger::ERROR,
                       QStringLiteral("Failed to remove %1\n")
                           .arg(CVRRUXAdapter::getInstallDetailsFilePath(rux8)),
                       0);
            // The status passed is not 7, so failDeploy names no components and adds the engine's
            // execution error code. The value returned is 103 or 48, or the result of a failed
            // write.
            return failDeploy(this, isRUX8OrLater, kNoEngineStatus, QStringList());
        }
    }
    const int written = setState(this, QStringLiteral("Installing"), kSuccess);
    // If the state cannot be written the engine is not started, as its run would go on under an
    // outdated state.
    if (written != 0) {
        gatherDeployLogs(mp_state, false);
        return written;
    }
    show(this, QStringLiteral("Deploying using baseline %1")
                   .arg(mp_state->getString(kSettings, QStringLiteral("UriBaselineVersion"))));

    result = deployFromStaging(stagingDirectory, isRUX8OrLater);
    gatherDeployLogs(mp_state, isRUX8OrLater);
    return result;
}

// Makes the last checks and clears old engine files before the run. Each failed check writes
// "InstallFailed" with its own id, so a client can tell the causes apart.
int CInstallCommandExecutor::deployFromStaging(const QString &stagingDirectory, bool isRUX8OrLater)
{
    // The empty path is tested on its own, so that it counts as missing without a look at the file
    // system.
    if (stagingDirectory.isEmpty() || !QFileInfo(stagingDirectory).isDir()) {
        // Message 51 goes with the state, and 52 is added as the detail that carries the
        // directory's name.
        QList<int> ids{kStagingMissingDetail};
        QList<QStringList> arguments{QStringList{stagingDirectory}};
        const int written = setStateAndMessage(QStringLiteral("InstallFailed"), kStagingMissing,
                                               ids, false, QStringList(), arguments, QString());
        if (written != 0)
            return written;
        show(this, QStringLiteral("Staging directory does not exists; deploy failed"), Error);
        return kStagingMissing;
    }

    CVRRUXAdapter engine(stagingDirectory, stagingDirectory, mp_state, m_offlineEnvironment,
                         isRUX8OrLater);
    // Comes before the version query, which has to run the engine and so needs its files in place.
    if (!checkStagedFiles(engine))
        return failWith(kMissingFiles, QStringLiteral("Deployment failed due to missing RUX "
                                                      "files/components in the staging directory"));

    // Zero means a usable version; other values are passed on to be turned into a failed state.
    const int version = engine.getRUXVersion();
    if (version != 0)
        return failOnEngineVersion(version);

    // Leftover execution details do not stop the deploy, unlike the install details below, from
    // which the results are read.
    if (CVRRUXAdapter::removeExecutionDetailsFiles() != 0)
        DEPLOY_LOG(CLogger::INFO,
                   QStringLiteral("Failed to remove RUX_Execution_Details.xml from path %1\n")
                       .arg(QStringLiteral("/var/log/rux")),
                   0);
    // execute() has removed both forms before; this second removal comes after the version query
    // and directly before the run.
    if (CVRRUXAdapter::removeInstallDetailsFile(isRUX8OrLater)) {
        DEPLOY_LOG(CLogger::ERROR,
                   QStringLiteral("Failed to remove %1\n")
                       .arg(CVRRUXAdapter::getInstallDetailsFilePath(isRUX8OrLater)),
                   0);
        // A stale report would be read as this run's results.
        return failDeploy(this, isRUX8OrLater, kNoEngineStatus, QStringList());
    }

    removeEngineJournalFiles(stagingDirectory, engine);
    // Saves the configuration under INSTALLING_BACKUP before the engine can change anything.
    // completeDeploy calls the matching restore once the engine has ended.
    const CExportConfigCommandExecutorSharedPtr backup =
        CCommandExecutorFactory::createBackupExporter(
            m_quietMode, true, QString::fromLatin1(INSTALLING_BACKUP), mp_state, true);
    // The backup is an extra: if there is no exporter or the export fails, the deploy goes on
    // without it.
    if (backup)
        (void)backup->execute();
    return runEngineInstall(engine);
}
