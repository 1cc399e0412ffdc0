/*
 * Picks up after an agent installation, an agent self-update or an engine run, and brings the
 * stored state to a final result. The execute method optionally imports saved configuration, hands
 * a queued update to the application, then branches on RequestStatus: Installing waits for the
 * engine and completes its deploy, while Staged or Scheduled settles a self-update and may resume
 * the deploy it interrupted. The steps communicate through mp_state, where the earlier command
 * left the process id, staging directory, package name and status. Values needed later must
 * therefore be read before the steps that reset them.
 */
#include "installfinishcommandexecutor.h"

#include "app/staging/stagecommandexecutor.h"
#include "app/vrtoolsapplication.h"
#include "engines/deploy/stagedfiles.h"
#include "engines/engine/vrruxadapter.h"
#include "engines/install/install.h"
#include "installcommandexecutor.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "state/vrtoolssysteminventoryns.h"
#include "systeminventory.h"

#include "announcedwait.h"
#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <optional>

#define FINISH_LOG(level, message)                                                                 \
    KIV_LOG_AS(CInstallFinishCommandExecutor::LOG_SOURCE, (level), (message), 0)

namespace {

// The namespace and property names below are also used by the command that starts the self-update.
// They are how the old agent leaves its state for the new one, so a name changed on one side only
// would break the handover.
const QString kVrKiv = QString(KIVConst::NS_VRKIV);
const QString kSettings = QString(KIVConst::NS_SETTINGS);
const QString kPid = QStringLiteral("VRRUXPID");
const QString kIsSelfUpdate = QStringLiteral("IsSelfUpdate");
const QString kSelfUpdateStatus = QStringLiteral("SelfUpdateStatus");
const QString kCompName = QStringLiteral("KIVCompName");
const QString kStaging = QStringLiteral("StagingDirectory");
const QString kInventoryList = QStringLiteral("ComponentInventory");
// The update mode of a BMC task-queue update in progress.
constexpr int kQueuedInProgress = 88;
// "ComponentFailedToDeploy"
constexpr int kComponentFailedToDeploy = 7;

// Stored states are compared without regard to case, so "inprogress" and "InProgress" are the same
// state. The argument b must be Latin-1 text.
bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// Because lstat looks at the link itself, a symbolic link counts as existing even when its target
// is gone.
bool exists(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// A symbolic link to a regular file gives false, as does a path that cannot be examined.
bool isRegularFile(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// The success flag is discarded, so callers go by the returned string alone. The record must not
// be null.
QString text(const HSharedPtr &record, const QString &name)
{
    bool ok = false;
    return record->getString(name, ok);
}

} // namespace

// The state pointer must not be null, since execute uses it without a test. The adapter, the
// provider registration executor and the deploy executor are tested before this class calls them,
// so a null one there skips its step.
CInstallFinishCommandExecutor::CInstallFinishCommandExecutor(
    bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state, CRestAdapter *adapter,
    CRestInterface *restInterface, const CCommandExecutorSharedPtr &rebootExecutor,
    const CCommandExecutorSharedPtr &registerExecutor,
    const CCommandExecutorSharedPtr &verifyExecutor,
    const CCommandExecutorSharedPtr &registerProviderExecutor,
    const CCommandExecutorSharedPtr &deployExecutor, const QString &returnCode,
    bool initialiseAfterInstall, bool rebootAfterDeploy, bool offline)
    : CCommandExecutor(quietMode, secondQuiet, state), mp_state(state), mp_restAdapter(adapter),
      mp_restInterface(restInterface), m_rebootExecutor(rebootExecutor),
      m_registerProviderExecutor(registerProviderExecutor), m_verifyExecutor(verifyExecutor),
      m_registerExecutor(registerExecutor), m_deployExecutor(deployExecutor),
      m_returnCode(returnCode), m_initialiseAfterInstall(initialiseAfterInstall),
      m_rebootAfterDeploy(rebootAfterDeploy), m_offline(offline)
{
}

CInstallFinishCommandExecutor::~CInstallFinishCommandExecutor() = default;

bool CInstallFinishCommandExecutor::isCommandAllowed()
{
    return true;
}

// Return values depend on the branch: 0 when RequestStatus is none of the three handled states,
// the engine or queue result where one of those paths is taken, and 1 for the self-update path.
int CInstallFinishCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    // Initialisation comes before the update mode is decided, so imported settings are in place by
    // then. A false result ends the command here, before any deploy or self-update is looked at.
    if (m_initialiseAfterInstall && !performInstallInitialisation())
        return 1;

    const int mode = mp_state->decideQueuedUpdate();
    FINISH_LOG(CLogger::INFO, QStringLiteral("update mode is detected as : %1").arg(mode));
    // A queued update takes over completely: neither RequestStatus nor the self-update status is
    // examined in this method, and m_returnCode is passed on for the queue's own handling.
    if (mode == kQueuedInProgress)
        return CVRTOOLSApplication::runOXAQueuedUpdate(true, mp_state, mp_restAdapter,
                                                       mp_restInterface, m_offline, m_returnCode);

    const QString via =
        mp_state->getString(kSettings, QStringLiteral("InstallOrStageOccurredViaMode"));
    const QString request = mp_state->getString(kSettings, QStringLiteral("RequestStatus"));
    // Here the engine was already started, so what remains is to wait for it and collect its
    // results. The self-update status plays no part in this choice.
    if (same(request, "Installing")) {
        (void)mp_state->syncFromZEV(true, true, true, true);
        return completeEngineDeploy();
    }
    if (!same(request, "Staged") && !same(request, "Scheduled"))
        return 0;
    // InProgress is stored by installSelfUpdatePackage once the package manager has been started.
    // With a different status there is no self-update to finish, and the staged deploy is left
    // alone.
    if (!same(mp_state->getString(kVrKiv, kSelfUpdateStatus), "InProgress"))
        return 1;

    (void)mp_state->syncFromZEV(true, true, true, true);
    // Read before the finish removes the record.
    const bool rebootAsked =
        CInstall::selfUpdateNote(QStringLiteral("reboot")) == QLatin1String("1");
    if (!finishSelfUpdate()) {
        // The deploy it interrupted does not go on with the old agent.
        FINISH_LOG(CLogger::INFO, QStringLiteral("The self-update failed; the deploy stops"));
        return 1;
    }
    const QString deployMode = mp_state->getString(kVrKiv, QStringLiteral("Mode"));
    // Either the stored mode or the way the stage was made can qualify. For example, mode
    // "autodeployreboot" does not contain "ondemand", so it gets in only through one of the two
    // values of via; reboot is then true even if rebootAsked is false.
    if (deployMode.contains(QLatin1String("ondemand"), Qt::CaseInsensitive) ||
        same(via, "DeployedInOnDemandOxaQueuedMode") || same(via, "DeployedInOnDemandMode")) {
        // The deploy that the self-update interrupted goes on with the new
        // agent; its outcome is its own. It restarts the host only when the
        // command that began it was asked to, or the mode restarts.
        const bool reboot = rebootAsked || same(deployMode, "autodeployreboot");
        FINISH_LOG(CLogger::INFO,
                   QStringLiteral("The interrupted deploy goes on; restart after it: %1")
                       .arg(reboot ? QStringLiteral("yes") : QStringLiteral("no")));
        const QSharedPointer<CInstallCommandExecutor> deploy =
            m_deployExecutor.dynamicCast<CInstallCommandExecutor>();
        // The restart choice has to be set before execute runs. An executor of another type fails
        // the cast and still runs below, with its own restart setting unchanged.
        if (deploy)
            deploy->setRebootAfterDeploy(reboot);
        if (m_deployExecutor)
            (void)m_deployExecutor->execute();
    } else {
        FINISH_LOG(CLogger::INFO, QStringLiteral("Mode is not ondemand; so exiting"));
    }
    // The value is 1 whether or not the deploy was resumed, so a caller cannot take the resumed
    // deploy's result from it.
    return 1;
}

int CInstallFinishCommandExecutor::importConfig(const QString &path)
{
    // An exception is turned into the same non-zero result as a failed import. The caller then
    // keeps the file and carries on with its remaining steps instead of being unwound halfway.
    try {
        return CVRTOOLSApplication::importSettingsFromBackup(
            m_quietMode, mp_state, mp_restAdapter, mp_restInterface, m_offline, path, false);
    } catch (const std::exception &e) {
        FINISH_LOG(CLogger::ERROR, QStringLiteral("Unable to import %1: %2").arg(path, e.what()));
        return 1;
    }
}

// Returns true only if neither import failed and the recovery marker was present and could be
// removed. A missing configuration file is not a failure, but a missing marker gives false.
bool CInstallFinishCommandExecutor::performInstallInitialisation()
{
    FINISH_LOG(CLogger::INFO,
               QStringLiteral("Performing the initialization related to installation"));
    // The result of the registration is ignored, so a failure there does not hold back the
    // imports.
    if (m_registerProviderExecutor)
        (void)m_registerProviderExecutor->execute();

    const QString backup = QLatin1String(BACKUP_CONFIG_FILE);
    const QString user = QLatin1String(USER_CONFIG_FILE);
    const QString marker = QLatin1String(RECOVERY_MARKER);

    // Zero stands for both "imported" and "no such file", which lets the checks further down treat
    // an absent backup as no obstacle.
    int backupResult = 0;
    if (exists(backup)) {
        FINISH_LOG(CLogger::INFO, QStringLiteral("Importing backup config"));
        backupResult = importConfig(backup);
    }

    // This sits between the two imports: the mode read here already reflects the backup, while the
    // user's file is imported afterwards and so has the last word on settings both contain.
    if (mp_restAdapter && mp_restAdapter->isRedfish() && !m_offline) {
        const QString mode = mp_state->getString(kVrKiv, QStringLiteral("Mode"));
        const QString service = mp_state->getString(kVrKiv, QStringLiteral("ServiceState"));
        FINISH_LOG(CLogger::INFO,
                   QStringLiteral("Current Mode is %1 current service state  is %2 \n")
                       .arg(mode, service));
        // Only the combination of automatic staging with a disabled service needs the mode set
        // again; other combinations are left as stored.
        if (same(mode, "autostage") && same(service, "Disabled"))
            CVRTOOLSApplication::setModeAutoStage(mp_state, mp_restAdapter, mp_restInterface,
                                                  m_offline, true);
    } else {
        FINISH_LOG(CLogger::INFO,
                   QStringLiteral("Mode is offline or system is not Mk10 or above \n"));
    }

    int userResult = 0;
    if (exists(user)) {
        FINISH_LOG(CLogger::INFO, QStringLiteral("Importing user config"));
        userResult = importConfig(user);
    }

    // A file whose import failed stays for the next try.
    if (backupResult == 0 && exists(backup) && CGlobal::removeFile(backup))
        FINISH_LOG(CLogger::INFO,
                   QStringLiteral("Backup config file successfully deleted after import"));
    // This exit comes after the backup was handled, so an imported backup may be gone while the
    // user file and the marker stay for another attempt.
    if (userResult != 0)
        return false;
    if (exists(user) && CGlobal::removeFile(user))
        FINISH_LOG(CLogger::INFO,
                   QStringLiteral("User config file successfully deleted after import"));
    // With backupResult 1 and userResult 0, the user file has been deleted above, but the backup
    // and the marker remain and execute ends with 1.
    if (backupResult != 0)
        return false;

    if (!exists(marker))
        return false;
    FINISH_LOG(CLogger::INFO, QStringLiteral("Recovery file exists, removing it"));
    // The marker goes last, after both imports have succeeded, so its presence still shows that
    // initialisation has not been completed.
    if (!CGlobal::removeFile(marker))
        return false;
    FINISH_LOG(CLogger::INFO,
               QStringLiteral("Recovery file successfully deleted after initialisation"));
    return true;
}

bool CInstallFinishCommandExecutor::isEngineRunning(int pid)
{
    // The one test of a recorded engine: this boot's engine program only.
    return CGlobal::isRecordedEngineRunning(pid);
}

// Waits for the recorded engine within a limit, then completes the deploy or fails it for the
// timeout. The stored pid and self-update flag are cleared on each of these paths, so a later call
// finds pid 0 and has to judge by the details file instead.
int CInstallFinishCommandExecutor::completeEngineDeploy()
{
    // Taken now because the flag is cleared below, before the decision whether to gather logs.
    const bool wasSelfUpdate = mp_state->getBool(kVrKiv, kIsSelfUpdate);
    const int pid = mp_state->getInt(kVrKiv, kPid);
    const QString stagingDirectory = mp_state->getString(kVrKiv, kStaging);
    const bool isRUX8OrLater = CVRRUXAdapter::isRUXVersion8OrLater(stagingDirectory);
    const qint64 limit = m_offline ? ENGINE_LIMIT_OFFLINE_MS : ENGINE_LIMIT_MS;

    // This value survives only when there is neither a pid nor fresh details; both other branches
    // overwrite it.
    int result = 1;
    // The pid is reset once the engine has ended: its details, written
    // after this deploy's engine note, are its results.
    const bool endedUnseen =
        pid < 1 && CGlobal::isWrittenSinceEngineStart(
                       0, CVRRUXAdapter::getInstallDetailsFilePath(isRUX8OrLater));
    // A pid below 1 is an error only if no details were written since the engine started. With pid
    // 0 and fresh details the code goes on to the else branch and collects the results without
    // waiting.
    if (pid < 1 && !endedUnseen) {
        displayMessage(QStringLiteral("Invalid RUX pid found"), true, true, Error, 0);
    } else {
        // The limit as it applies under the test time scale, on the clock
        // the sleeps advance.
        const qint64 bound = CGlobal::scaledTimeout(limit);
        const qint64 start = CGlobal::monotonicMs();
        FINISH_LOG(CLogger::INFO, QStringLiteral("Check for RUX PID %1").arg(pid));
        // The order matters: when the end went unseen, the pid is no usable process id and
        // isEngineRunning is not asked about it.
        bool running = !endedUnseen && isEngineRunning(pid);
        const bool progressShown = running;
        std::optional<CAnnouncedWait> notice;
        // Filled only when the engine is found running, which is also the condition for entering
        // the loop, so the loop can use it without a test.
        if (running) {
            notice.emplace(QStringLiteral("the deployment (RUX process %1) to end").arg(pid),
                           limit);
            displayMessage(QStringLiteral("Deployment in progress..."), false, false, Information,
                           0);
        }
        // The engine is checked again after each sleep, so the wait can pass the bound by up to
        // about one poll. With a bound of 10 s and a poll of 3 s, sleeps begin at 0, 3, 6 and 9 s
        // and the last check comes at about 12 s.
        while (running && CGlobal::monotonicMs() - start < bound) {
            FINISH_LOG(CLogger::INFO, QStringLiteral("Waiting for RUX to exit"));
            CVRTOOLSApplication::sleepProcessingEvents(ENGINE_POLL_MS);
            notice->progress();
            displayMessage(QStringLiteral("."), false, false, Information, 0);
            running = isEngineRunning(pid);
        }
        // Ends the row of dots, and so is needed only if dots were started and neither quiet
        // setting is on.
        if (progressShown && !m_quietMode && !m_secondQuiet)
            CGlobal::print(QString(), true);
        // An engine that ended as the limit passed has left its results.
        if (!running) {
            FINISH_LOG(CLogger::INFO, QStringLiteral("RUX process finished"));
            removeOldStagingDirectoryLock();
            result = CInstallCommandExecutor::completeDeploy(
                this, mp_state, mp_restAdapter, mp_restInterface, m_offline, m_quietMode,
                m_rebootAfterDeploy, m_registerExecutor, m_rebootExecutor, m_verifyExecutor);
        } else {
            result = CInstallCommandExecutor::failDeployOnTimeout(this, isRUX8OrLater);
        }
    }

    (void)mp_state->setBool(kVrKiv, kIsSelfUpdate, false);
    (void)mp_state->setInt(kVrKiv, kPid, 0);
    const bool saveLogs = mp_state->getBool(kSettings, QStringLiteral("SaveLogs"));
    // Read again after the deploy has been completed, so the logs are gathered from the directory
    // recorded at this point. The engine version still comes from the value read at the start.
    const QString logDirectory = mp_state->getString(kVrKiv, kStaging);
    if (wasSelfUpdate && saveLogs) {
        QString archive;
        (void)CVRRUXAdapter::gatherlogs(QStringLiteral("Deploy"), true, true, logDirectory, archive,
                                        false, isRUX8OrLater);
    }
    return result;
}

// Clears the immutable attribute from the old staging directory and all below it; while it is set,
// even root cannot change or delete those files. Failure is only logged, and the deploy is
// completed regardless.
void CInstallFinishCommandExecutor::removeOldStagingDirectoryLock()
{
    const QString directory = QLatin1String(OLD_STAGING_DIRECTORY);
    if (!QFileInfo(directory).isDir()) {
        FINISH_LOG(CLogger::INFO, QStringLiteral("Old staging directory is not present"));
        return;
    }
    const QString command = QStringLiteral("%1 %2").arg(QStringLiteral("chattr -R -i "), directory);
    FINISH_LOG(CLogger::INFO,
               QStringLiteral("Removing the lock created on vrkiv staging directory using %1")
                   .arg(command));
    if (CGlobal::runSystemCommand(command, true) == 0)
        FINISH_LOG(CLogger::INFO,
                   QStringLiteral("vrkiv staging directory lock successfully removed"));
    else
        FINISH_LOG(CLogger::INFO, QStringLiteral("Could not remove vrkiv staging directory lock"));
}

// Decides whether the new agent is really in place, records that in the inventory and the status,
// then removes the package and its script. Returns true only for a confirmed installation, which
// execute requires before resuming the deploy.
bool CInstallFinishCommandExecutor::finishSelfUpdate()
{
    const QString name = mp_state->getString(kVrKiv, kCompName);
    const QString stagingDirectory = mp_state->getString(kVrKiv, kStaging);
    // An empty path means the recorded name was not accepted as a package. That alone does not
    // fail the self-update; it only means there is no file to clean up.
    const QString path = agentPackagePath(stagingDirectory, name);
    bool ok = false;
    // Only text that parses as the number 1 passes: "1" gives ok and code 1, "2" parses but is
    // refused, and an empty string leaves ok false.
    const int code = m_returnCode.toInt(&ok, 10);
    // The return code alone is no installation: the running agent must be
    // the package's version or newer.
    bool success = ok && code == 1;
    if (success) {
        const CInstall::SelfUpdateOutcome outcome = CInstall::selfUpdateOutcome(path);
        success = outcome.installed;
        if (!success)
            FINISH_LOG(CLogger::ERROR,
                       QStringLiteral("The running agent is older than %1 (%2): the self-update "
                                      "did not install")
                           .arg(CStageCommandExecutor::escapedName(outcome.package),
                                outcome.version.isEmpty() ? QStringLiteral("version not known")
                                                          : outcome.version));
    }

    // In a queued update the inventory, the self-update flag and the failure message are left
    // untouched here; the status is still set and the files are still removed.
    const bool queued = mp_state->decideQueuedUpdate() == kQueuedInProgress;
    if (queued) {
        FINISH_LOG(
            CLogger::INFO,
            QStringLiteral("KIV is in quenvale mode, not setting self-update flag to false"));
    } else {
        // The inventory is read whole, changed in memory and written back whole. The calls to
        // updateKIVStatus therefore have to fall between the read and the write, or their changes
        // would not be stored.
        HSharedPtr record(new CVRToolsSystemInventoryNS);
        if (mp_state->getSystemInventory(record) != 0) {
            FINISH_LOG(CLogger::ERROR,
                       QStringLiteral("Failed to read the System Inventory name space"));
        } else {
            if (success) {
                (void)mp_state->setBool(kVrKiv, kIsSelfUpdate, false);
                (void)mp_state->setString(kVrKiv, kSelfUpdateStatus, QStringLiteral("Completed"));
                updateKIVStatus(record, true);
            } else {
                updateKIVStatus(record, false);
                FINISH_LOG(CLogger::INFO, QStringLiteral("KIV installation failed"));
            }
            // A failed write is shown and logged but does not change the result, which describes
            // the installation and not the bookkeeping.
            if (mp_state->setSystemInventory(record) != 0) {
                displayMessage(QStringLiteral("Failed to update deploy results"), true, true,
                               Information, 0);
                FINISH_LOG(CLogger::ERROR, QStringLiteral("Failed to update the KIV deployment "
                                                          "result in System Inventory namespace"));
            }
        }
    }

    (void)mp_state->setString(kVrKiv, kSelfUpdateStatus,
                              success ? QStringLiteral("Completed") : QStringLiteral("Failed"));
    // Removed after failure as well as success, just as failSelfUpdate does, so nothing from this
    // attempt is left to be read by the next one.
    CInstall::removeSelfUpdateRecord();
    if (!queued)
        (void)mp_state->setBool(kVrKiv, kIsSelfUpdate, false);
    if (!success && !queued) {
        displayMessage(QStringLiteral("KIV self-update failed"), true, true, Error, 0);
        QList<int> none;
        (void)setStateAndMessage(QStringLiteral("InstallFailed"), kComponentFailedToDeploy, none);
    }
    if (path.isEmpty()) {
        FINISH_LOG(CLogger::ERROR,
                   QStringLiteral(
                       "Agent component name [%1] is not a package file in the staging directory")
                       .arg(CStageCommandExecutor::escapedName(name)));
        return success;
    }
    // The package is deleted even if the self-update failed, which fits the rule that only a new
    // stage starts it again.
    if (!CGlobal::removeFile(path))
        FINISH_LOG(CLogger::INFO, QStringLiteral("Unable to delete KIV component %1").arg(path));
    else
        // The deploy that goes on checks the staging directory against the
        // stage's record: the package this agent removed is no longer in it.
        (void)CStagedFiles::dropFile(stagingDirectory, QFileInfo(path).fileName());
    // The one-line script the self-update wrote there has done its work.
    const QString script = QFileInfo(path).dir().filePath(KIVConst::SELF_UPDATE_SCRIPT);
    // Only a real file is deleted: isFile alone would accept a link to one, so links are excluded
    // separately. A missing script is no error.
    if (QFileInfo(script).isFile() && !QFileInfo(script).isSymLink() &&
        !CGlobal::removeFile(script))
        FINISH_LOG(CLogger::INFO, QStringLiteral("Unable to delete %1").arg(script));
    return success;
}

// Turns the recorded name into a full path, or an empty string if it is not an agent package
// directly in the staging directory. With staging directory /data/stage, the name /tmp/kiv.rpm is
// refused because its folder differs, while /data/stage/kiv.rpm is reduced to kiv.rpm and checked
// further.
QString CInstallFinishCommandExecutor::agentPackagePath(const QString &stagingDirectory,
                                                        const QString &name)
{
    if (stagingDirectory.isEmpty() || name.isEmpty())
        return QString();
    // Links in the directory are resolved so that two spellings of the same place compare equal.
    // The result is empty if the directory does not exist, and that ends the search.
    const QString root = QFileInfo(stagingDirectory).canonicalFilePath();
    if (root.isEmpty())
        return QString();
    QString fileName = name;
    if (QDir::isAbsolutePath(name)) {
        // Taken only when its folder is the staging directory itself.
        const QFileInfo info(name);
        // Only the folder part is resolved. The last part is kept as written, so that a link in
        // the package's place is still seen as a link by the final check.
        if (QFileInfo(info.path()).canonicalFilePath() != root)
            return QString();
        fileName = info.fileName();
    }
    if (!CStageCommandExecutor::isPlainComponentName(fileName) ||
        !fileName.contains(QLatin1String("kiv"), Qt::CaseInsensitive) ||
        !(fileName.endsWith(QLatin1String(".rpm"), Qt::CaseInsensitive) ||
          fileName.endsWith(QLatin1String(".deb"), Qt::CaseInsensitive)))
        return QString();
    const QString path = root + QLatin1Char('/') + fileName;
    // The name tests alone do not show that a file is there; this also turns away directories and
    // links, which matters because the caller deletes what is returned.
    return isRegularFile(path) ? path : QString();
}

// Changes only the inventory object passed in; storing it is left to the caller. On an early
// return the component list stays as it was.
void CInstallFinishCommandExecutor::updateKIVStatus(const HSharedPtr &inventory, bool success)
{
    FINISH_LOG(CLogger::INFO,
               QStringLiteral("In CInstallFinishCommandExecutor::updateKIVStatus()"));
    if (!inventory)
        return;
    const HIntentList entries = CSystemInventory::recordList(*inventory, kInventoryList);
    if (entries.isEmpty()) {
        FINISH_LOG(CLogger::ERROR, QStringLiteral("Component inventory is empty"));
        return;
    }
    const QString name = mp_state->getString(kVrKiv, kCompName);
    // An empty name would match every file name.
    if (name.isEmpty()) {
        FINISH_LOG(CLogger::ERROR, QStringLiteral("No agent component name is recorded"));
        return;
    }
    HIntentList changed;
    for (const HSharedPtr &entry : entries) {
        if (!entry)
            continue;
        // The edits are made on a clone, so the entries in the inventory keep their old values
        // until the complete list is put back at the end.
        HSharedPtr copy(entry->clone());
        // The recorded name may be just a part of the entry's file name, but the case must agree.
        // More than one entry can match, and each match is updated.
        if (text(copy, QStringLiteral("ComponentFileName")).contains(name, Qt::CaseSensitive)) {
            if (success) {
                // The old version must be saved before InstalledVersion is overwritten. With "1.0"
                // installed and "2.0" in the baseline, the entry ends with previous "1.0" and
                // installed "2.0"; if nothing was recorded, previous becomes "NotInstalled".
                const QString old = text(copy, QStringLiteral("InstalledVersion"));
                copy->setString(QStringLiteral("PreviousInstalledVersion"),
                                old.isEmpty() ? QStringLiteral("NotInstalled") : old);
                copy->setString(QStringLiteral("InstalledVersion"),
                                text(copy, QStringLiteral("VersionInBaseline")));
                copy->setString(QStringLiteral("DeploymentResult"), QStringLiteral("Success"));
            } else {
                // After a failure the installed version is blanked instead of kept, and
                // PreviousInstalledVersion is not touched.
                copy->setString(QStringLiteral("InstalledVersion"), QString());
                copy->setString(QStringLiteral("DeploymentResult"), QStringLiteral("Failed"));
            }
        }
        // Entries that did not match are added too, since this list replaces the stored one and an
        // entry left out would be lost. Null entries are dropped in this way.
        changed << copy;
    }
    if (!CSystemInventory::setRecordList(*inventory, kInventoryList, changed))
        FINISH_LOG(CLogger::ERROR, QStringLiteral("Unable to store the component inventory"));
}
