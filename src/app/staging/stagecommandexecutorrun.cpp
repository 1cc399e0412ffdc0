// The stage command itself: the gate, the mount, the engine checks and
// copies, the dry run, the staged layout and the results record.
#include "stagecommandexecutor.h"

#include "engines/deploy/stagedfiles.h"
#include "engines/engine/vrruxadapter.h"
#include "engines/verify/securityutility.h"
#include "isomounter.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevinterface.h"
#include "state/vrtoolssysteminventoryns.h"

#include "announcedwait.h"
#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <limits>
#include <memory>

// Log lines of the stage share the executor's LOG_SOURCE through this macro. The arguments are
// wrapped in parentheses, so a whole expression can be passed as the message.
#define STAGE_LOG(level, message, auditKind)                                                       \
    KIV_LOG_AS(CStageCommandExecutor::LOG_SOURCE, (level), (message), (auditKind))

namespace {

// The check of many packages takes a while: the operator sees what runs.
const char kVerifyingMessage[] = "Verifying the signatures and digests of the staged components...";

// The test runs before the addition, so the sum is not formed when it would wrap. With b = 10, an
// a of max - 10 still gives exactly max by adding, while an a of max - 5 takes the first branch
// and is pinned to max.
quint64 saturatedSum(quint64 a, quint64 b)
{
    return a > std::numeric_limits<quint64>::max() - b ? std::numeric_limits<quint64>::max()
                                                       : a + b;
}

// The bytes of the regular files directly in the directory whose names
// match the filters (any letter case); links count nothing.
quint64 filesSize(const QString &directory, const QStringList &nameFilters)
{
    quint64 total = 0;
    // Hidden and System are asked for so that dot files are counted too. A directory that does not
    // exist gives an empty list and so a size of 0, which lets callers name an "x64" directory
    // without looking for it first.
    const QStringList names =
        QDir(directory).entryList(nameFilters, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        struct stat st;
        const QByteArray path = QFile::encodeName(directory + QLatin1Char('/') + name);
        // QDir::Files also lists links that lead to files; lstat looks at the link itself, so
        // S_ISREG drops them. The size must be above 0 before the cast, because a negative off_t
        // would become a huge unsigned number.
        if (::lstat(path.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            total = saturatedSum(total, quint64(st.st_size));
    }
    return total;
}

const QString kSettings = QStringLiteral("Settings");
const QString kVrKiv = QStringLiteral("VRKIV");
const QString kStageFailed = QStringLiteral("StageFailed");
const QString kStageWord = QStringLiteral("Stage");
const QString kDvd = QStringLiteral("DVD");
const QString kOfflineMountPoint = QStringLiteral("/mnt/boot");

// These ids serve twice: they go into the request's state as message ids, and many come back as
// the result of execute(). Success is therefore 34 and not 0, and a result has to be compared with
// kSuccessId.
constexpr int kSuccessId = 34;
constexpr int kClearStagingFailedId = 35;
constexpr int kInvalidUriId = 36;
constexpr int kInvalidUriDetailId = 37;
constexpr int kDiskSpaceId = 38;
constexpr int kDiskSpaceDetailId = 39;
constexpr int kMountFailedId = 40;
constexpr int kMediaBusyId = 41;
constexpr int kNotABundleId = 43;
constexpr int kNotABundleDetailId = 44;
constexpr int kFileCopyErrorId = 45;
constexpr int kEngineMissingId = 46;
constexpr int kInventoryFailedId = 47;
constexpr int kEngineRunningId = 50;
constexpr int kStagingCreationId = 53;
constexpr int kStagingCreationDetailId = 54;
constexpr int kTimeOutId = 55;
constexpr int kApplianceRequestId = 59;
constexpr int kEngineFilesRefusedId = 73;
constexpr int kComponentSignatureId = 80;
constexpr int kAwaitInstructionId = 82;
constexpr int kHigherModeId = 83;
constexpr int kEngine8InventoryFailedId = 102;
constexpr int kMountDoneId = 115;
constexpr int kMountRetryId = 116;
constexpr int kLaunchEngineId = 118;
// Both names stand for the same mount result and have to stay equal: mountWithRetries() tests this
// one to tell the operator that the media is busy, and runStage() tests kMediaBusyResult to choose
// message 41 over 40.
constexpr int kBusyMountResult = 29;
constexpr int kMediaBusyResult = 29;
// The result of execute() when the gate refuses while no engine is running; with a running engine
// the result is 50, or 1 if that id cannot be recorded.
constexpr int kGateRefused = 15;

// The budget is in milliseconds, like m_stageTimer.elapsed(), which it is compared with. It covers
// the time from step 9 on, including mount retries and the waits between them.
constexpr qint64 kBudgetMs = CStageCommandExecutor::STAGE_COPY_BUDGET_MS;
// The dry run is not started with this much time or less left.
constexpr qint64 kDryRunFloorMs = 300000;
// Bytes demanded on top of twice the size of the engine files, so even an empty file selection
// asks for this much free space.
constexpr qint64 kEngineCopyReserve = 1000000000;

const char kCopyFailedMessage[] = "RUX could not be copied to staging directory; Staging Failed";
const char kCopyTimeOutMessage[] = "RUX could not be copied to staging directory in the alloted "
                                   "time for Staging; Staging Failed";
const char kSignatureFailedMessage[] = "Signature verification of components failed; Staging "
                                       "Failed";
const char kPackagesNotCopiedMessage[] = "Components could not be copied to staging "
                                         "directory/swpackages; Staging Failed";

// Compares the whole text. The Mode and UpdateSubOperationAllowed values are mostly tested with
// contains() instead, since there a word inside a longer value is enough.
bool sameText(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Called on each way out of execute(), so that audit entries do not stay buffered after the
// command ends. Without a logger it does nothing.
void flushAudit()
{
    if (CGlobal::mp_logger)
        CGlobal::mp_logger->flushAudit();
}

// A real directory, not a link to one: the bundle is outside input.
bool isRealDirectory(const QString &path)
{
    struct stat st;
    // An empty path is refused before lstat is asked. A path that does not exist, or whose last
    // part is a link, gives false as well, so callers need no separate existence test.
    return !path.isEmpty() && lstat(QFile::encodeName(path).constData(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

// The counterpart of isRealDirectory() for regular files: links, directories and missing paths all
// give false. It is used for files on the image and for those already in the staging directory.
bool isRealFile(const QString &path)
{
    struct stat st;
    return !path.isEmpty() && lstat(QFile::encodeName(path).constData(), &st) == 0 &&
           S_ISREG(st.st_mode);
}

// The mount points are tried in order, and on each one "packages" goes before "vr/swpackages". If
// the first mount point has only vr/swpackages and the second has packages, the first one's
// vr/swpackages wins. An empty result means no bundle, and stageFromImage() stops on it before
// building any path from it.
QString bundleRoot(const QStringList &mountPoints)
{
    for (const QString &m : mountPoints) {
        if (m.isEmpty())
            continue;
        const QString packages = QDir(m).filePath(QStringLiteral("packages"));
        if (isRealDirectory(packages))
            return packages;
        const QString swPackages = QDir(m).filePath(QStringLiteral("vr/swpackages"));
        if (isRealDirectory(swPackages))
            return swPackages;
    }
    return QString();
}

// Only the start and the end of the text are tested, in any letter case. The name must be the very
// end of the URI: a query after ".iso" or a trailing blank makes it unacceptable.
bool isStageableUri(const QString &uri)
{
    return (uri.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
            uri.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) &&
           uri.endsWith(QLatin1String(".iso"), Qt::CaseInsensitive);
}

// The retry delay in seconds as a wait, in pieces msleep can take.
void sleepSeconds(qint64 seconds)
{
    if (seconds <= 0)
        return;
    // The notice has to live as long as the loop below, so it is a named object and not a
    // temporary, which would be gone before the first sleep.
    const CAnnouncedWait notice(QStringLiteral("the next mount attempt"), seconds * 1000);
    qint64 left = seconds * 1000;
    while (left > 0) {
        // msleep takes an int, and a long delay does not fit. For 3000000 seconds, or 3000000000
        // ms, the first piece is 2147483647 ms and the second the remaining 852516353 ms.
        const int piece = left > INT_MAX ? INT_MAX : int(left);
        CGlobal::msleep(piece);
        left -= piece;
    }
}

// Fixed-width digits from year down to second, so the start and end stamps in the results record
// also sort correctly as plain text.
QString stampText(const QDateTime &t)
{
    return t.toString(QStringLiteral("yyyyMMddHHmmss"));
}

} // namespace

// What one execute call carries from step to step.
struct CStageCommandExecutor::StageRun {
    QString uri;
    // The form for messages and logs. The plain uri may carry credentials and goes only to the
    // format check and to the mounter.
    QString maskedUri;
    QStringList mountPoints;
    QString root;    // P
    QString staging; // S
    // Decides the program name, the lists of files to copy, whether the bundle database is used
    // and whether this code runs verifyStagedComponents(). It is known only after the bundle root
    // is found, so failures before that leave it false.
    bool engine8 = false;
    bool dbInStaging = false;
    // True when the packages can be taken from the image one by one after the dry run. False with
    // an older engine online means that the pre-copy filled the staging directory and the unneeded
    // packages are deleted instead.
    bool selfDiscoveryKnown = false;
    QStringList selfDiscoveryList;
    QString sourcePath;
    // The components to install. The pre-copy of a direct deploy or the dry run fills it, and
    // later steps can shorten it, which is why it is tested for emptiness again after such a step.
    HIntentList needed;
    bool directDeploy = false;
    bool selfUpdate = false;
    // Says whether the agent's own package survived the selection. staged() marks a self update as
    // pending only if it did.
    bool ownPackageKept = true;
    QString agentName;
    QDateTime startTime;
    QString bundleVersion;
    // The run owns the mounter and the adapter, so stageFromImage() can return at any step without
    // cleaning up; endSteps() then releases both.
    std::unique_ptr<CISOMounter> mounter;
    std::unique_ptr<CVRRUXAdapter> adapter;
    // tail() needs this and engineVerified together before it lets the engine's own script collect
    // logs. Both begin false, so a stage that fails early falls back to the agent's script.
    bool engineStaged = false;
    bool engineVerified = false;
};

// The checks go from the environment to the request: operation mode against actual environment,
// request status, a running engine, and last the operations the request allows. The refusals
// before the last only show a message and leave the state alone.
bool CStageCommandExecutor::isCommandAllowed()
{
    if (!m_stateInterface)
        return false;
    const QString requestStatus =
        m_stateInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    const QString operationMode =
        m_stateInterface->getString(kSettings, QStringLiteral("OperationMode"));
    const bool offlineMode = sameText(operationMode, QStringLiteral("Offline"));
    // The configured mode and the real environment have to agree in both directions. A mismatch
    // either way is refused, since the mode later decides whether an image is mounted at all.
    if (m_isOffline) {
        if (!offlineMode) {
            displayMessage(QStringLiteral("Mode is recognised as Online but Environment is "
                                          "Offline. Command will not proceed"),
                           true, true, Error, 0);
            return false;
        }
        STAGE_LOG(CLogger::INFO, QStringLiteral("Stage Command, Mode is recognised as Offline"), 0);
    } else if (offlineMode) {
        displayMessage(QStringLiteral("Mode is recognised as Offline, but the Environment is "
                                      "Online. Command will not proceed"),
                       true, true, Error, 0);
        return false;
    }
    // A request in another status, such as "Staging" or "StageFailed", is refused here, and its
    // status is left as it is.
    if (!sameText(requestStatus, QStringLiteral("Pending")) &&
        !sameText(requestStatus, QStringLiteral("Staged")) &&
        !sameText(requestStatus, QStringLiteral("Scheduled"))) {
        displayMessage(
            QStringLiteral("Current deploy status is %1. Staging not allowed").arg(requestStatus),
            true, true, Information, 0);
        return false;
    }
    // A deploy's engine that a killed agent left works in the staging
    // directory this stage would clear.
    if (engineBusy()) {
        displayMessage(QStringLiteral("An instance of RUX is already running. Staging not allowed"),
                       true, true, Information, 0);
        return false;
    }
    const QString mode = m_stateInterface->getString(kVrKiv, QStringLiteral("Mode"));
    const QString allowed =
        m_stateInterface->getString(kSettings, QStringLiteral("UpdateSubOperationAllowed"));
    // A Mode without "Auto" passes whatever the request allows. An automatic mode needs "Ignore"
    // or "Stage" in the allowed operations: Mode "AutoStage" with "StageDeploy" passes, with only
    // "Deploy" it does not.
    if (!mode.contains(QLatin1String("Auto"), Qt::CaseInsensitive) ||
        allowed.contains(QLatin1String("Ignore"), Qt::CaseInsensitive) ||
        allowed.contains(QLatin1String("Stage"), Qt::CaseInsensitive))
        return true;
    // This refusal keeps the request's status and changes just the message id to 82. The result of
    // the write does not matter, as the stage is refused anyway.
    QList<int> none;
    (void)setStateAndMessage(requestStatus, kAwaitInstructionId, none);
    return false;
}

// Writes to required only when it returns false, for the caller's error message. The target is the
// directory whose file system is asked for free space, so it must exist by then; stageFromImage()
// prepares it first.
bool CStageCommandExecutor::hasDiskSpaceForEngine(const QString &sourceDirectory,
                                                  const QStringList &nameFilters,
                                                  const QString &targetDirectory, quint64 &required)
{
    quint64 freeBytes = 0;
    // Free space that cannot be read does not stop the stage: a disk that is really full still
    // shows as a failed copy later.
    if (!CGlobal::getFreeDiskSpace(targetDirectory, freeBytes))
        return true;
    // The engine copies take the matching files of the directory and of
    // its "x64" directory, not of the whole bundle below them.
    quint64 size = 0;
    for (const QString &directory : {sourceDirectory, sourceDirectory + QStringLiteral("/x64")})
        size = saturatedSum(size, filesSize(directory, nameFilters));
    // Saturate rather than wrap: a wrapped sum would pass any disk.
    const quint64 maxValue = std::numeric_limits<quint64>::max();
    // Twice the size plus the reserve: 200000000 bytes of engine files need 1400000000 bytes free.
    // The comparison rearranges the formula, so the product is computed only when it fits.
    quint64 need = size > (maxValue - quint64(kEngineCopyReserve)) / 2
                       ? maxValue
                       : 2 * size + quint64(kEngineCopyReserve);
    if (need <= freeBytes)
        return true;
    required = need;
    STAGE_LOG(CLogger::INFO,
              QStringLiteral("Available disk space is less than required space to copy RUX\n"), 0);
    return false;
}

// Covers an engine running as a service as well as one started earlier whose process id is in the
// state. It uses m_stateInterface unchecked, so callers must have tested that pointer first.
bool CStageCommandExecutor::engineBusy()
{
    return CGlobal::isRUXServiceRunning() ||
           CGlobal::isRecordedEngineRunning(
               m_stateInterface->getInt(kVrKiv, QStringLiteral("VRRUXPID")));
}

// Results are 1 for queued updates or a missing state interface, 15 or 50 (or 1) for a refusal at
// the gate, and otherwise what runStage() gives. The null test of the state interface has to stay
// ahead of the gate and of everything after it, as those steps use the pointer directly.
int CStageCommandExecutor::execute()
{
    // 1. The queued updates of the BMC take the place of the stage.
    if (m_isQueuedUpdateMode) {
        // A missing clear executor counts as a failed clear. Either way the stage is not run and
        // the result is 1; only the extra message differs.
        if (!m_clearStagingExecutor || m_clearStagingExecutor->execute() != 0)
            displayMessage(QStringLiteral("Failed to clear staging directory"), true, true,
                           Information, 0);
        displayMessage(QStringLiteral("Oxa queued updates mode is enabled, staging operation is "
                                      "not required"),
                       true, true, Information, 0);
        flushAudit();
        return 1;
    }
    if (!m_stateInterface) {
        flushAudit();
        return 1;
    }

    // 2. The gate.
    if (!isCommandAllowed()) {
        // The gate answers just yes or no, so the engine is asked for a second time here. A
        // running engine therefore gives 50 even when the gate refused for another reason, such as
        // the request status.
        int result = kGateRefused;
        if (engineBusy())
            result =
                setAdditionalMessageIds(QList<int>{kEngineRunningId}) == 0 ? kEngineRunningId : 1;
        flushAudit();
        return result;
    }

    // Only what this stage verifies and keeps can be deployed.
    CStagedFiles::forget();
    StageRun run;
    const int result = runStage(run);
    // Log collection follows each run, failed or not. By now endSteps() has released the mounter
    // and the adapter where an image was mounted, so tail() may use only the plain values in the
    // run and the stored state.
    tail(run);
    // A scheduled deploy leaves a successful stage "Scheduled".
    const QString status = m_stateInterface->getString(kSettings, QStringLiteral("RequestStatus"));
    // The status is read again because the run has changed it. "Staged" is enough by itself, which
    // also covers result 83. "Scheduled" needs result 34 too: the gate admits requests that are
    // already scheduled, so that status alone does not show that this stage succeeded.
    if (sameText(status, QStringLiteral("Staged")) ||
        (sameText(status, QStringLiteral("Scheduled")) && result == kSuccessId))
        (void)CStagedFiles::record(
            m_stateInterface->getString(kVrKiv, QStringLiteral("StagingDirectory")));
    flushAudit();
    return result;
}

// Moves the request to "StageFailed" and returns what the state write returns. Callers pass that
// on as the result of the stage, so it need not equal messageId when the write goes wrong.
int CStageCommandExecutor::failStage(int messageId, const QString &message, int additionalId,
                                     const QStringList &additionalArgs,
                                     const QString &engineMessageId)
{
    return setStageStateAndMessage(kStageFailed, message, messageId, false, additionalId,
                                   additionalArgs, engineMessageId);
}

// Failures up to and including the mount return directly, because nothing is mounted that needs
// releasing. Once the image is available, the work is left to stageFromImage(), and endSteps()
// runs after it whatever the result.
int CStageCommandExecutor::runStage(StageRun &run)
{
    // 3. An on-demand stage goes ahead of a pending schedule.
    if (!m_quietMode && m_stateInterface->isSchedulePending())
        displayMessage(QStringLiteral("There is a schedule deploy pending. Schedule deploy will be "
                                      "ignored and OnDemand stage will start"),
                       true, true, Information, 0);

    // 4. Forget the previous results.
    STAGE_LOG(CLogger::INFO,
              QStringLiteral("Clearing existing system inventory and deploy results in KIV "
                             "namespace\n"),
              0);
    (void)m_stateInterface->clearSystemInventory();
    STAGE_LOG(CLogger::INFO,
              QStringLiteral("Clearing previous Additional Message ID's from KIV Settings \n"), 0);
    if (CRestInterface *rest = m_stateInterface->restInterface())
        (void)rest->clearAdditionalMessageIds(false);
    (void)m_stateInterface->setString(kVrKiv, QStringLiteral("LastBootUptime"),
                                      QStringLiteral("None"));

    // 5. Reboot options: only the two exact words stay.
    HSharedPtr rebootOptions =
        m_stateInterface->getHIntent(kSettings, QStringLiteral("RebootOptions"));
    // With no stored options an empty set takes their place. Its Action matches neither word, so
    // the defaults below are filled in and stored.
    if (!rebootOptions)
        rebootOptions = HSharedPtr(new CHIntent);
    bool ok = false;
    const QString action = rebootOptions->getString(QStringLiteral("Action"), ok);
    // The comparison is exact, unlike the others on settings here: "ifneeded" is replaced as well.
    // A replacement also overwrites the delay with 60 seconds and the message text, while an
    // accepted Action leaves both alone.
    if (action != QLatin1String("IfNeeded") && action != QLatin1String("No")) {
        rebootOptions->setString(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
        rebootOptions->setInt(QStringLiteral("DelaySeconds"), 60);
        rebootOptions->setString(QStringLiteral("RebootMessage"),
                                 QStringLiteral("Rebooting this server"));
        (void)m_stateInterface->setHIntent(kSettings, QStringLiteral("RebootOptions"),
                                           rebootOptions);
    }

    // 6. A request of the management appliance must be understood.
    if (sameText(m_stateInterface->getString(kVrKiv, QStringLiteral("OperationRequestor")),
                 QStringLiteral("VRQuarry")) &&
        m_stateInterface->parseServerSettings() != 0)
        return failStage(kApplianceRequestId,
                         QStringLiteral("KIV could not understand request received from VRN "
                                        "Quarry. Staging failed"));

    // 7. An empty staging directory to start from.
    if (!m_clearStagingExecutor || m_clearStagingExecutor->execute() != 0)
        return failStage(kClearStagingFailedId,
                         QStringLiteral("Could not clear the staging directory. Staging failed"));

    // 8. What an earlier engine run left behind.
    const QString debugLogDir = CGlobal::m_workingDir.path() + QStringLiteral("/rux");
    STAGE_LOG(CLogger::INFO, QStringLiteral("RUX debugLogDir is %1").arg(debugLogDir), 7);
    // exists() follows links and says no for a link whose target is gone. The second test catches
    // such a link, which would otherwise stay in place of the directory.
    if (QFileInfo::exists(debugLogDir) || QFileInfo(debugLogDir).isSymLink()) {
        STAGE_LOG(CLogger::INFO, QStringLiteral("Removing RUX debugLogDir before the update"), 0);
        if (CGlobal::removeDirectory(debugLogDir))
            STAGE_LOG(CLogger::INFO,
                      QStringLiteral("Successfully removed RUX debug log dir folder"), 0);
        else
            STAGE_LOG(CLogger::WARN, QStringLiteral("Failed to remove RUX debug log dir folder"),
                      0);
    }
    if (!CGlobal::removeRUXTempDirectory(false))
        STAGE_LOG(CLogger::INFO, QStringLiteral("Failed to remove VRRUX directory."), 0);

    // 9. The budget starts.
    CGlobal::m_stageTimer.start();
    // Two clocks run from here: this wall-clock time goes into the results record, while the
    // budget is measured with m_stageTimer alone, so setting the system clock does not change the
    // time allowed.
    run.startTime = CGlobal::currentDateTime();

    // 10. "Staging".
    {
        QList<int> ids{kSuccessId};
        QList<QStringList> args{QStringList()};
        const int written = setStateAndMessage(QStringLiteral("Staging"), kSuccessId, ids, false,
                                               QStringList(), args, QString());
        // On 17 the request is no longer the one this stage began with, so the code returns
        // without failStage(), which would write "StageFailed" over the newer request. Other write
        // failures return directly too.
        if (written == 17) {
            displayMessage(QStringLiteral("Operation request was changed unexpectedly while "
                                          "processing previous request. stage failed"),
                           true, true, Information, 0);
            return written;
        }
        if (written != 0) {
            STAGE_LOG(CLogger::ERROR, QStringLiteral("Failed to update OS Settings name space"), 0);
            return written;
        }
    }
    // 11.
    displayMessage(QStringLiteral("Staging in progress..."), true, true, Information, 0);

    // 12. The baseline URI; only its masked form is ever shown.
    run.uri = m_stateInterface->getString(kSettings, QStringLiteral("UriBaseline"));
    run.maskedUri = run.uri;
    CGlobal::maskUriCredentials(run.maskedUri);
    // The check needs the real URI, but the error carries the masked one, as its arguments end up
    // in the stored message.
    if (!isStageableUri(run.uri))
        return failStage(kInvalidUriId,
                         QStringLiteral("Invalid baselineuri provided. Staging failed"),
                         kInvalidUriDetailId, QStringList{run.maskedUri});

    // 13.-15. The image.
    run.mounter = std::make_unique<CISOMounter>(m_restAdapter);
    int mountResult = 0;
    if (m_isOffline) {
        STAGE_LOG(CLogger::INFO,
                  QStringLiteral("Staging operation being performed in Offline Mode. Mounting of "
                                 "ISO will be skipped"),
                  0);
        run.mountPoints = QStringList{kOfflineMountPoint};
    } else {
        // An image still attached from an earlier stage could get in the way of the new mount.
        // Failure here is only a warning, because the mount attempts that follow give the real
        // answer.
        if (run.mounter->clearLeftovers() != 0)
            STAGE_LOG(CLogger::WARN,
                      QStringLiteral("The image an earlier stage left could not be cleared"), 0);
        mountResult = mountWithRetries(run);
    }
    // Set before the result is looked at, so the status moves on from a retry also when the last
    // attempt failed, and in offline mode, where mountResult stays 0.
    setGranularStatus(kMountDoneId, QString(), true);
    if (mountResult != 0) {
        // Nothing was mounted, so the mounter is dropped here without the unmount that endSteps()
        // would do.
        run.mounter.reset();
        return failStage(mountResult == kMediaBusyResult ? kMediaBusyId : kMountFailedId,
                         QStringLiteral("ISO Mounting failed; Staging Failed"));
    }
    if (m_isOffline)
        STAGE_LOG(CLogger::INFO, QStringLiteral("ISO already mounted in Offline Mode."), 7);
    else
        STAGE_LOG(CLogger::INFO,
                  QStringLiteral("Mounting ISO successful; mounted at %1\n")
                      .arg(run.mountPoints.value(0)),
                  7);

    // The result is fixed before the cleanup and passed by value, so a failed unmount or log
    // collection cannot change the outcome of the stage.
    int result = stageFromImage(run);
    endSteps(run, result);
    return result;
}

// A retry count of 2 means up to 3 attempts with 2 waits between them; a negative count is raised
// to 0 and gives a single attempt. The result is that of the last attempt made, 0 for a mounted
// image. A delay of 0 or less retries at once, since sleepSeconds() returns immediately.
int CStageCommandExecutor::mountWithRetries(StageRun &run)
{
    const qint64 retries =
        qMax<qint64>(0, m_stateInterface->getInt(kSettings, QStringLiteral("StageRetryCount")));
    const qint64 delaySeconds =
        m_stateInterface->getInt(kSettings, QStringLiteral("StageRetryDelay"));
    const qint64 attempts = retries + 1;
    int result = 1;
    for (qint64 attempt = 1; attempt <= attempts; ++attempt) {
        displayMessage(QStringLiteral("Mounting Baseline URI %1...").arg(run.maskedUri), true, true,
                       Information, 0);
        STAGE_LOG(CLogger::INFO,
                  QStringLiteral("Baseline URI [%1] mount attempt %2 retry count %3\n")
                      .arg(CGlobal::getLastPathComponent(run.maskedUri))
                      .arg(attempt)
                      .arg(attempts - attempt),
                  7);
        // Emptied before each attempt, so entries from a failed one cannot reach bundleRoot()
        // later.
        run.mountPoints.clear();
        result = run.mounter->mountISO(run.uri, run.mountPoints, kDvd);
        if (result == kBusyMountResult)
            displayMessage(QStringLiteral("Oxa Virtual Media is busy"), true, true, Information, 0);
        if (result != 0)
            displayMessage(QStringLiteral("Mount attempt %1 of %2 failed: %3")
                               .arg(attempt)
                               .arg(attempts)
                               .arg(run.mounter->failureReason()),
                           false, true, Information, 0);
        // Leaving here on the last attempt avoids a pointless wait, and a retry status, when no
        // further attempt follows.
        if (result == 0 || attempt == attempts)
            break;
        setGranularStatus(kMountRetryId, QString(), true);
        displayMessage(QStringLiteral("Mount attempt failed sleeping for %1 seconds before retry "
                                      "%2 out of total %3 retries.")
                           .arg(delaySeconds)
                           .arg(attempt)
                           .arg(retries),
                       true, true, Information, 0);
        // The reason and the wait show before the wait, also on a pipe.
        fflush(stdout);
        sleepSeconds(delaySeconds);
    }
    return result;
}

// The copy helpers report only that they failed; the stopwatch decides whether that counts as a
// time-out. Past the budget the message is 55, otherwise 45. The log gives whole minutes, so
// 7290000 ms appear as 121.
int CStageCommandExecutor::copyFailure()
{
    const qint64 elapsed = CGlobal::m_stageTimer.elapsed();
    if (elapsed > kBudgetMs) {
        STAGE_LOG(CLogger::ERROR,
                  QStringLiteral("TimeOut occured; total time elapsed = %1 minutes, staging "
                                 "allowed time = 120 minutes")
                      .arg(elapsed / 60000),
                  0);
        return failStage(kTimeOutId, QString::fromLatin1(kCopyTimeOutMessage));
    }
    return failStage(kFileCopyErrorId, QString::fromLatin1(kCopyFailedMessage));
}

// Marks the stage as failed with id 80 and empties the staging directory, so that refused
// components do not stay behind. The state is written before the clear, and a clear that fails is
// only logged: the result remains 80.
int CStageCommandExecutor::componentVerificationFailure(bool examineWrite)
{
    QList<int> none;
    QList<QStringList> noArgs;
    const int written = setStateAndMessage(kStageFailed, kComponentSignatureId, none, false,
                                           QStringList(), noArgs, QString());
    // With examineWrite set, a failed state write ends the handling at once, without a message or
    // a clear, and its code becomes the result. writeResults() passes false so that the clear
    // happens regardless.
    if (examineWrite && written != 0)
        return written;
    displayMessage(QString::fromLatin1(kSignatureFailedMessage), true, true, Information, 0);
    if (m_clearStagingExecutor && m_clearStagingExecutor->execute() == 0)
        STAGE_LOG(CLogger::INFO,
                  QStringLiteral("Successfully cleared staging directory after component "
                                 "signature verify failure\n"),
                  0);
    else
        STAGE_LOG(CLogger::INFO,
                  QStringLiteral("Could not clear the staging directory after stage failure\n"), 0);
    return kComponentSignatureId;
}

// Runs from finding the bundle to the results record. Failures up to the dry run return straight
// away and write no record; once the dry run is accepted, the outcome goes through writeResults(),
// whether staged, failed or nothing to do. The engine must be copied, verified and have its
// digests recorded before the adapter first runs it for its version.
int CStageCommandExecutor::stageFromImage(StageRun &run)
{
    // 16. Where the bundle lies and where it goes.
    run.root = bundleRoot(run.mountPoints);
    run.staging = m_stateInterface->getString(kVrKiv, QStringLiteral("StagingDirectory"));
    QString problem;
    // An unusable tree is only logged here, so that a wrong image is reported first; step 21 turns
    // it into a failure. Until then the flag keeps the database copy from writing into it.
    const bool stagingUsable = CGlobal::checkStagingDirectoryTree(run.staging, problem);
    if (!stagingUsable)
        STAGE_LOG(CLogger::ERROR,
                  QStringLiteral("The staging directory cannot be used: %1").arg(problem), 0);
    if (run.root.isEmpty()) {
        // No bundle root: nothing may be looked up from an empty path.
        STAGE_LOG(CLogger::ERROR,
                  QStringLiteral("Neither packages nor vr/swpackages found on the image"), 0);
        return failStage(kNotABundleId,
                         QStringLiteral("Mounted ISO is not an ZPK image\nStaging Failed"),
                         kNotABundleDetailId, QStringList{run.maskedUri});
    }
    const QString engineDirectory = run.root + QStringLiteral("/x64");
    run.engine8 = CVRRUXAdapter::isRUXVersion8OrLater(engineDirectory);

    // 17. The bundle database decides what the pre-copy takes.
    const QString dbSource = run.root + QStringLiteral("/db");
    const QString dbTarget = run.staging + QStringLiteral("/db");
    const QString dbCopy = dbTarget + QStringLiteral("/BaselineDB.pdb");
    // Only an older engine online uses the database. With a version 8 engine or in offline mode
    // the packages are taken from the image without a pre-copied list.
    if (stagingUsable && isRealDirectory(dbSource) && !run.engine8 && !m_isOffline) {
        // The copy makes S/db alone; a first stage (or one after a clear
        // that took S away) would lose the database and with it every
        // package the pre-copy's default set does not name.
        if (!CGlobal::prepareStagingDirectory(run.staging, problem))
            STAGE_LOG(CLogger::ERROR,
                      QStringLiteral("Unable to create the staging directory for the bundle "
                                     "database"),
                      0);
        // A failed copy does not end the stage. What counts is whether a real file lies at dbCopy
        // afterwards; without it, dbInStaging stays false and the default pre-copy applies.
        if (!CGlobal::copyDirectoryFiles(dbSource, dbTarget,
                                         QStringList{QStringLiteral("BaselineDB.pdb")}, false, true,
                                         false, QStringList(), int(kBudgetMs)))
            STAGE_LOG(CLogger::ERROR,
                      QStringLiteral("Copying BaselineDB.pdb file to staging directory failed."),
                      0);
        if (isRealFile(dbCopy)) {
            // 0 means the list was read, possibly empty; 2 means the database did not answer in
            // time and ends the stage; other values fall back to copying all components.
            const int read = readSelfDiscoveryComponents(run.selfDiscoveryList, dbCopy, run.root);
            if (read == 0) {
                run.dbInStaging = true;
                run.selfDiscoveryKnown = true;
            } else if (read == 2) {
                // A database that never answers ends the stage, not waits it out.
                return failStage(kTimeOutId, QStringLiteral("The bundle database could not be read "
                                                            "in the alloted time; Staging Failed"));
            } else {
                STAGE_LOG(CLogger::INFO,
                          QStringLiteral("Unable to read self discovery components from "
                                         "BaselineDB.pdb, all components will be downloaded."),
                          0);
            }
        }
    }
    // This engine needs no list from the database, so it counts as known, which leads to
    // stagePackages() after the dry run.
    if (run.engine8)
        run.selfDiscoveryKnown = true;
    // The dry run reads the packages from the image when they are still only there. An older
    // engine online without a readable database has had its packages pre-copied, so it works from
    // the staging directory.
    run.sourcePath = (run.engine8 || m_isOffline || run.dbInStaging) ? run.root : run.staging;

    // 18. The engine adapter works in the staging directory.
    run.adapter = std::make_unique<CVRRUXAdapter>(run.staging, run.sourcePath, m_stateInterface,
                                                  m_isOffline, run.engine8);
    STAGE_LOG(CLogger::INFO, QStringLiteral("vrruxPath=%1").arg(run.root), 0);

    // 19. A bundle has its description.
    if (run.adapter->validateZPKIso(run.root))
        return failStage(kNotABundleId,
                         QStringLiteral("Mounted ISO is not an ZPK image\nStaging Failed"),
                         kNotABundleDetailId, QStringList{run.maskedUri});

    // 20. And its engine.
    const QString program =
        run.engine8 ? QStringLiteral("rux_bin_x64") : QStringLiteral("vrrux_bin_x64");
    if (!isRealFile(engineDirectory + QLatin1Char('/') + program))
        return failStage(kEngineMissingId,
                         QStringLiteral("Mounted ZPK does not contain RUX; Staging Failed"));

    // 21. The staging directory, checked before it is made or filled.
    // The directory is root's alone whatever mode it had: nothing staged
    // can be changed between its check and its install.
    if (!stagingUsable || !CGlobal::prepareStagingDirectory(run.staging, problem) ||
        !isRealDirectory(run.staging) ||
        !CGlobal::checkStagingDirectoryTree(run.staging, problem) ||
        ::chmod(QFile::encodeName(run.staging).constData(), 0700) != 0)
        return failStage(kStagingCreationId,
                         QStringLiteral("Staging directory creation failed; stage failed"),
                         kStagingCreationDetailId, QStringList{run.staging});

    // 22. The engine's message catalogue.
    const QString registry = run.root + QStringLiteral("/assets/RUXRegistryEN.json");
    // The catalogue is optional: a bundle without it is staged all the same, and a failed copy is
    // only logged.
    if (isRealFile(registry) &&
        !CGlobal::copyFile(registry, run.staging + QStringLiteral("/RUXRegistryEN.json"), false))
        STAGE_LOG(CLogger::INFO,
                  QStringLiteral("Failed to copy RUXRegistryEN.json to staging directory"), 0);

    // 23. Room for the engine.
    quint64 required = 0;
    // Asks for the files of both engine copies, steps 24 and 27, in one go, so the second copy
    // does not start on a disk that was measured only for the first.
    if (!hasDiskSpaceForEngine(run.root, engineFileNames(run.engine8) + remainingEngineFileNames(),
                               run.staging, required))
        return failStage(kDiskSpaceId,
                         QStringLiteral("Insufficient available disk space to copy RUX files; "
                                        "Staging Failed"),
                         kDiskSpaceDetailId, QStringList{run.staging, QString::number(required)});

    // 24. The engine files.
    if (copyEngineFiles(run.root, run.staging, run.engine8, engineFileNames(run.engine8),
                        restToolFileNames(run.engine8)) != 0)
        return copyFailure();
    run.engineStaged = true;

    // 25. The engine is the maker's, and is recorded as verified.
    const int ruxCheck = m_securityUtility ? m_securityUtility->verifyRUXFiles(run.staging) : 1;
    if (ruxCheck != 0) {
        // Taken back because the files are about to be cleared; it also keeps tail() from running
        // a script out of the refused set.
        run.engineStaged = false;
        const int written =
            failStage(kEngineFilesRefusedId,
                      QStringLiteral("Signature verification of RUX files failed; Staging Failed"));
        // Staging is cleared only when failStage() gives back 73 itself. With another value the
        // state write did not go as expected, and the directory is left as it is.
        if (written == kEngineFilesRefusedId) {
            if (m_clearStagingExecutor && m_clearStagingExecutor->execute() == 0)
                STAGE_LOG(CLogger::INFO,
                          QStringLiteral("Successfully cleared staging directory after RUX "
                                         "signature verify failure\n"),
                          0);
            else
                STAGE_LOG(CLogger::INFO,
                          QStringLiteral("Could not clear the staging directory after stage "
                                         "failure\n"),
                          0);
        }
        return written;
    }
    run.engineVerified = true;
    // Every later run checks the very files just verified; a failed record
    // makes the version run below refuse.
    (void)run.adapter->recordEngineDigests();

    // 26. The engine's version.
    const int version = run.adapter->getRUXVersion();
    // 49, 108 and 101 are passed on as their own message ids. Anything else that is not 0 becomes
    // 46, the same id as for an image without an engine: a return of 5, for instance, is reported
    // as 46.
    switch (version) {
    case 0:
        break;
    case 49:
        return failStage(49, QStringLiteral("Version of RUX in the baseline ISO is lower than "
                                            "7.4; Staging Failed"));
    case 108:
        return failStage(108, QStringLiteral("Version of RUX in the baseline ISO is lower than "
                                             "8.1.0; in higher security modes, the minimum "
                                             "required version of RUX is 8.1.0; Staging Failed"));
    default:
        return failStage(version == 101 ? 101 : kEngineMissingId,
                         QStringLiteral("Unable to execute RUX to verify RUX version; Staging "
                                        "Failed"));
    }

    // 27. The rest of the engine.
    if (copyRemainingEngineFiles(run.root, run.staging, run.engine8, remainingEngineFileNames()) !=
        0)
        return copyFailure();

    // 28.
    run.directDeploy = m_stateInterface->getBool(kSettings, QStringLiteral("DirectDeploy"));

    // 29. The packages the dry run or the install set needs up front.
    const bool preCopy =
        ((m_isOffline || run.engine8) && run.directDeploy) ||
        (!m_isOffline && !run.engine8 &&
         !(run.dbInStaging && run.selfDiscoveryList.isEmpty() && !run.directDeploy));
    // A direct deploy copies nothing after this check, so its gate below
    // would check the same files again.
    bool preCopyVerified = false;
    // Offline or with a version 8 engine, packages are pre-copied only for a direct deploy. An
    // older engine online pre-copies unless its database was read, names no self-discovery
    // components and the deploy is not direct.
    if (preCopy) {
        bool nothingToStage = false;
        const int copied = preCopyPackages(run.root, run.staging, run.needed, run.selfDiscoveryList,
                                           run.directDeploy, run.engine8, nothingToStage);
        // Stays 0 when no check was made, so a failed or empty pre-copy is reported through copied
        // and not as a signature failure.
        int check = 0;
        if (copied == kSuccessId && !nothingToStage && !run.engine8) {
            displayMessage(QLatin1String(kVerifyingMessage), true, true, Information, 0);
            check = m_securityUtility ? m_securityUtility->verifyStagedComponents(run.staging) : 1;
            preCopyVerified = check == 0;
        }
        // Must come after the check, which needs the files in place, and before the returns, so
        // that the material is also removed when the copy or the check failed.
        if (!run.selfDiscoveryList.isEmpty())
            removeSelfDiscoveryMaterial(run);
        // When there is nothing to stage, the pre-copy's own result is the outcome of the stage,
        // without a dry run or a results record. A check that failed cannot be hidden by this
        // return, as it was made only after a good copy with something to stage.
        if (copied != kSuccessId || nothingToStage)
            return copied;
        if (check != 0)
            return componentVerificationFailure(true);
    }

    // 30. The bundle's version and the engine database's journals.
    displayMessage(QStringLiteral("Analyzing applicable components..."), true, true, Information,
                   0);
    // A non-zero return means the version could not be read, and whatever was put in the text is
    // dropped. The setting then says "Unknown", while the results record later gets the empty
    // text.
    if (CVRRUXAdapter::getZPKVersion(run.root, run.bundleVersion))
        run.bundleVersion.clear();
    (void)m_stateInterface->setString(kSettings, QStringLiteral("UriBaselineVersion"),
                                      run.bundleVersion.isEmpty() ? QStringLiteral("Unknown")
                                                                  : run.bundleVersion);
    // The copy may be gone by now, as removeSelfDiscoveryMaterial() deletes the db directory; the
    // journals are then left alone. Failing to remove them does not stop the stage.
    if (QFileInfo::exists(dbCopy)) {
        QString databaseDirectory;
        if (!CVRRUXAdapter::getRUXDatabaseDirectory(databaseDirectory) ||
            !run.adapter->removeDatabaseJournalFiles(databaseDirectory))
            STAGE_LOG(CLogger::INFO,
                      QStringLiteral("Unable to remove .pdb-wal and .pdb-shm files\n"), 0);
    }

    // 31. The dry run.
    const qint64 remaining = kBudgetMs - CGlobal::m_stageTimer.elapsed();
    STAGE_LOG(CLogger::INFO, QStringLiteral("Remaining time = %1").arg(remaining), 0);
    int dryRun = 0;
    bool timedOut = false;
    // With 300000 ms or less left the engine is not started, and 55 leads to the time-out failure
    // below. The value of remaining can also be negative here, which the same test catches.
    if (remaining <= kDryRunFloorMs) {
        dryRun = kTimeOutId;
    } else if (run.directDeploy) {
        // A direct deploy has its list from the pre-copy, so no dry run is made. The two values
        // that stage() supplies otherwise are read from the state, and 2 is one of the codes that
        // step 32 accepts.
        run.selfUpdate = m_stateInterface->getBool(kVrKiv, QStringLiteral("IsSelfUpdate"));
        run.agentName = m_stateInterface->getString(kVrKiv, QStringLiteral("KIVCompName"));
        STAGE_LOG(CLogger::INFO,
                  QStringLiteral("ISSELFUPDATE=%1 KIVCOMPNAME=%2")
                      .arg(run.selfUpdate ? 1 : 0)
                      .arg(run.agentName),
                  0);
        dryRun = 2;
    } else {
        // The minutes shown below are rounded up, so that the limit is not understated: 300001 ms
        // are shown as 6 minutes.
        setGranularStatus(kLaunchEngineId, QString(), true);
        // The engine may take the whole rest of the budget, silently.
        displayMessage(QStringLiteral("Waiting for the update engine's dry run (at most %1 "
                                      "minutes)...")
                           .arg((remaining + 59999) / 60000),
                       true, true, Information, 0);
        // Taken right before the launch, so that the time-out test measures the engine's run alone
        // and not the steps before it.
        const qint64 before = CGlobal::m_stageTimer.elapsed();
        // The cast to int loses nothing, as remaining is at most the whole budget, which is itself
        // passed as an int elsewhere. A time-out is recognised by two signs together, result 1 and
        // a run as long as its limit; a quick failure with 1 remains an ordinary error.
        dryRun = run.adapter->stage(run.needed, run.selfUpdate, run.agentName, int(remaining));
        // The run ends with 1 at its time-out; the stopwatch tells it apart.
        timedOut = dryRun == 1 &&
                   CGlobal::m_stageTimer.elapsed() - before >= CGlobal::scaledTimeout(remaining);
        STAGE_LOG(CLogger::INFO,
                  QStringLiteral("selfupdateflag=%1 kivcomponentname=%2")
                      .arg(run.selfUpdate ? 1 : 0)
                      .arg(run.agentName),
                  0);
        // Copied into the executor now, because endSteps() releases the adapter before execute()
        // returns.
        const bool failedDependencies = run.adapter->hasFailedDependencies();
        m_hasFailedDependencies = failedDependencies;
        if (failedDependencies)
            m_failedDependencyComponents = run.adapter->getFailedDependencyComponents();
    }
    STAGE_LOG(CLogger::INFO, QStringLiteral("stage() returned retCode=%1").arg(dryRun), 7);

    // 32. What the dry run found.
    if (dryRun != 2 && dryRun != 3 && dryRun != 4) {
        const qint64 elapsed = CGlobal::m_stageTimer.elapsed();
        // Three ways lead to a time-out: the dry run was not started, it hit its own limit, or it
        // failed for some other reason after the budget was used up. An accepted dry run is not
        // failed here for passing the budget.
        if (dryRun == kTimeOutId || timedOut || elapsed > kBudgetMs) {
            STAGE_LOG(CLogger::ERROR,
                      QStringLiteral("TimeOut occured; total time elapsed = %1 minutes, staging "
                                     "allowed time = 120 minutes")
                          .arg(elapsed / 60000),
                      0);
            return failStage(kTimeOutId,
                             QStringLiteral("RUX Inventory could not be completed successfully "
                                            "because of time out occured; Staging Failed"));
        }
        // Asked for only when the failure is not a time-out, so the engine's own error code goes
        // with message 102 or 47 and not with 55.
        const QString errorCode = CVRRUXAdapter::getExecutionErrorCode();
        return failStage(run.engine8 ? kEngine8InventoryFailedId : kInventoryFailedId,
                         QStringLiteral("RUX Inventory could not be completed successfully; "
                                        "Staging Failed"),
                         NO_ADDITIONAL_ID, QStringList(), errorCode);
    }

    // The branches below either settle the result or raise verificationGate. With the gate raised,
    // the "Staged" state is written only after the check under it has passed.
    int result = 0;
    bool verificationGate = false;
    if (run.needed.isEmpty()) {
        result = nothingApplies();
    } else if (run.directDeploy) {
        // Selecting the agent's package may shorten the list, so it is tested for emptiness once
        // more before anything counts as staged.
        if (run.selfUpdate)
            (void)selectAgentPackage(run.selfUpdate, run.agentName, run.needed, run.staging,
                                     run.ownPackageKept);
        if (run.needed.isEmpty())
            result = nothingApplies();
        else
            verificationGate = true;
    } else if (run.selfDiscoveryKnown || m_isOffline) {
        // Here the packages are still on the image, so just the needed ones are copied. The empty
        // list is tested before the copy result: if no component is left to install, that is
        // "nothing applies" and not a copy error.
        const int staged = stagePackages(run.needed, run.staging, run.sourcePath, run.agentName,
                                         run.selfUpdate, run.ownPackageKept);
        if (run.needed.isEmpty())
            result = nothingApplies();
        else if (staged != 0)
            result = failStage(kFileCopyErrorId, QString::fromLatin1(kPackagesNotCopiedMessage));
        else
            verificationGate = true;
    } else {
        // Here the pre-copy has brought the packages over, so staging means deleting those the dry
        // run did not ask for. The gate is not raised, because the check after the pre-copy
        // already covered them. A failed deletion leaves extra files but does not fail the stage.
        if (deleteInapplicableComponents(run.staging, run.needed) != 0)
            STAGE_LOG(CLogger::INFO, QStringLiteral("Failed to delete inapplicable components"), 0);
        if (run.selfUpdate)
            (void)selectAgentPackage(run.selfUpdate, run.agentName, run.needed, run.staging,
                                     run.ownPackageKept);
        result = run.needed.isEmpty() ? nothingApplies() : staged(run);
    }
    if (verificationGate) {
        // An older engine's packages are checked here also offline, where
        // no bundle database was copied.
        const bool check = !run.engine8 && (run.dbInStaging || m_isOffline) &&
                           !(run.directDeploy && preCopyVerified);
        if (check)
            displayMessage(QLatin1String(kVerifyingMessage), true, true, Information, 0);
        // A missing security utility counts as a failed check, not as a passed one. If check is
        // false, because it does not apply or the pre-copy was already verified, the value is 0
        // and staged() follows directly.
        const int verified =
            !check
                ? 0
                : (m_securityUtility ? m_securityUtility->verifyStagedComponents(run.staging) : 1);
        result = verified == 0 ? staged(run) : componentVerificationFailure(true);
    }

    // 33a. The results record.
    return writeResults(run, result);
}

// Takes away what was pre-copied for self-discovery, after it has been verified: a description
// file, the db directory, and each listed component with its "_conf" companion. Failures are
// logged and the rest is still tried.
void CStageCommandExecutor::removeSelfDiscoveryMaterial(const StageRun &run)
{
    // A direct deploy pre-copied its install set, not the self-discovery
    // list: those files and the bundle description are what it stages.
    if (run.directDeploy) {
        if (!CGlobal::removeDirectory(run.staging + QStringLiteral("/db")))
            STAGE_LOG(
                CLogger::ERROR,
                QStringLiteral("Failed to delete %1.").arg(run.staging + QStringLiteral("/db")), 0);
        return;
    }
    const QStringList xml = QDir(run.staging)
                                .entryList(QStringList{QStringLiteral("bp*.xml")},
                                           QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
    if (!xml.isEmpty() && !CGlobal::removeFile(run.staging + QLatin1Char('/') + xml.first()))
        STAGE_LOG(CLogger::ERROR,
                  QStringLiteral("Failed to delete %1.").arg(QStringLiteral("bp*.xml")), 0);
    const QString db = run.staging + QStringLiteral("/db");
    if (!CGlobal::removeDirectory(db))
        STAGE_LOG(CLogger::ERROR, QStringLiteral("Failed to delete %1.").arg(db), 0);
    for (const QString &name : run.selfDiscoveryList) {
        // The names come from the bundle's database and are joined to a path that is then deleted.
        // One that is not a plain file name could lead out of the staging directory, so it is
        // skipped.
        if (!isPlainComponentName(name))
            continue;
        if (!CGlobal::removeFile(run.staging + QLatin1Char('/') + name))
            STAGE_LOG(CLogger::ERROR, QStringLiteral("Failed to delete %1.").arg(name), 0);
        const QString conf =
            run.staging + QLatin1Char('/') + componentStem(name) + QStringLiteral("_conf");
        struct stat st;
        // A missing companion is normal and gives no error. The type decides the remover; since
        // lstat does not follow links, a link to a directory is removed as a file and its target
        // stays.
        if (lstat(QFile::encodeName(conf).constData(), &st) == 0 &&
            !(S_ISDIR(st.st_mode) ? CGlobal::removeDirectory(conf) : CGlobal::removeFile(conf)))
            STAGE_LOG(CLogger::ERROR, QStringLiteral("Failed to delete %1.").arg(conf), 0);
    }
}

// An up-to-date server is a success: the request goes straight to "Activated" with id 34, skipping
// "Staged", as there is nothing left to deploy.
int CStageCommandExecutor::nothingApplies()
{
    STAGE_LOG(CLogger::INFO,
              QStringLiteral("Components are not applicable/up to date; moving the deploy status "
                             "to activated\n"),
              0);
    displayMessage(QStringLiteral("No applicable components found"), true, true, Information, 0);
    return setStageStateAndMessage(QStringLiteral("Activated"),
                                   QStringLiteral("Moving the firmware Install state to activated "
                                                  "as the server is up-to-date"),
                                   kSuccessId, true, NO_ADDITIONAL_ID, QStringList());
}

// Decides the final "Staged" state from what is on disk and not from the list alone. Callers must
// have finished copying, deleting and verifying, because a later change would make the stored
// count wrong.
int CStageCommandExecutor::staged(const StageRun &run)
{
    // What is counted is what lies in the staging directory now: a name
    // that was dropped or deleted on the way is not staged.
    QSet<QString> present;
    for (const HSharedPtr &record : run.needed) {
        if (!record)
            continue;
        bool ok = false;
        // InstallComponent is used only when the record has no readable filename. A record with
        // neither is not counted.
        QString name = record->getString(QStringLiteral("filename"), ok);
        if (!ok)
            name = record->getString(QStringLiteral("InstallComponent"), ok);
        // Names are stored in lower case, so two records for "A.rpm" and "a.rpm" count as one
        // component. The file itself is looked up with the letter case of the record.
        if (ok && isPlainComponentName(name) && isRealFile(run.staging + QLatin1Char('/') + name))
            present.insert(name.toLower());
    }
    // The list was not empty, yet none of its files is here: reporting 0 staged components as
    // success would let a deploy start with nothing to install.
    if (present.isEmpty()) {
        STAGE_LOG(CLogger::ERROR, QStringLiteral("No needed component is in the staging directory"),
                  0);
        return failStage(kFileCopyErrorId, QString::fromLatin1(kPackagesNotCopiedMessage));
    }
    const QString message =
        QStringLiteral("Staged %1 components to [%2]").arg(present.size()).arg(run.staging);
    STAGE_LOG(CLogger::INFO, message, 7);
    // For a direct deploy the flag was read from the state at step 31, so it is not written back;
    // otherwise the dry run's finding is stored for the deploy that follows.
    if (!m_stateInterface->getBool(kSettings, QStringLiteral("DirectDeploy")))
        (void)m_stateInterface->setBool(kVrKiv, QStringLiteral("IsSelfUpdate"), run.selfUpdate);
    // Without the agent's own package there is no self update to wait for, so the name and the
    // pending status stay untouched.
    if (run.selfUpdate && run.ownPackageKept) {
        (void)m_stateInterface->setString(kVrKiv, QStringLiteral("KIVCompName"), run.agentName);
        (void)m_stateInterface->setString(kVrKiv, QStringLiteral("SelfUpdateStatus"),
                                          QStringLiteral("Pending"));
    }
    const QString allowed =
        m_stateInterface->getString(kSettings, QStringLiteral("UpdateSubOperationAllowed"));
    const QString mode = m_stateInterface->getString(kVrKiv, QStringLiteral("Mode"));
    // Mode has to be exactly "autostage", in any letter case. If the request would also allow a
    // deploy, say "StageDeploy", the state is still "Staged", but with id 83 instead of 34 to say
    // that this mode goes no further.
    if (sameText(mode, QStringLiteral("autostage")) &&
        allowed.contains(QLatin1String("Deploy"), Qt::CaseInsensitive)) {
        STAGE_LOG(CLogger::INFO,
                  QStringLiteral("Higher KIV mode is needed to proceed to deployment"), 0);
        return setStageStateAndMessage(QStringLiteral("Staged"), message, kHigherModeId, false,
                                       NO_ADDITIONAL_ID, QStringList());
    }
    return setStageStateAndMessage(QStringLiteral("Staged"), message, kSuccessId, false,
                                   NO_ADDITIONAL_ID, QStringList());
}

// Has to run while the adapter exists, so before endSteps(). The result passes through unchanged
// except in one case: signature failures reported by the adapter turn it into 80, even after
// staged() has written "Staged".
int CStageCommandExecutor::writeResults(StageRun &run, int result)
{
    HSharedPtr record(new CVRToolsSystemInventoryNS);
    // Without an adapter the value is 1, which is treated like unreadable results: one log line,
    // and no inventory is stored.
    const int filled = run.adapter ? run.adapter->getInventoryResults(record) : 1;
    const QDateTime endTime = CGlobal::currentDateTime();
    int oxaType = 0;
    float oxaVersion = 0;
    QString oxaText;
    // The version gets two decimals, so type 5 with 2.7 reads "Oxa5 2.70". If it cannot be read,
    // the text stays empty and the record is still written.
    if (m_stateInterface->getOxaFirmwareVersion(oxaType, oxaVersion) == 0)
        oxaText = QStringLiteral("Oxa%1 %2").arg(oxaType).arg(double(oxaVersion), 0, 'f', 2);
    QString osName, osVersion;
    (void)CGlobal::getOsInfo(osName, osVersion);
    // A clock set back during the stage would give a negative span, which is raised to 0. The
    // division drops the fraction: 90500 ms are recorded as 90 seconds.
    const qint64 seconds = qMax<qint64>(0, run.startTime.msecsTo(endTime) / 1000);
    record->setLongLong(QStringLiteral("TotalStageTimeInSecs"), seconds);
    record->setString(QStringLiteral("StageStartTime"), stampText(run.startTime));
    record->setString(QStringLiteral("StageEndTime"), stampText(endTime));
    record->setString(QStringLiteral("BundleVersion"), run.bundleVersion);
    record->setString(QStringLiteral("OxaVersion"), oxaText);
    // Trimmed so that a missing name or version does not leave a stray blank at the edge.
    record->setString(QStringLiteral("OSVersion"),
                      (osName + QLatin1Char(' ') + osVersion).trimmed());
    STAGE_LOG(CLogger::INFO, QStringLiteral("Total stage time - %1").arg(seconds), 7);
    if (filled == 0) {
        STAGE_LOG(CLogger::INFO, QStringLiteral("Updating inventory results to systeminventory"),
                  0);
        HSharedPtr copy(record->clone());
        if (m_stateInterface->setSystemInventory(copy) != 0)
            STAGE_LOG(CLogger::ERROR,
                      QStringLiteral("Updating inventory results to systeminventory failed"), 0);
    } else if (filled == kComponentSignatureId) {
        STAGE_LOG(CLogger::ERROR,
                  QStringLiteral("Inventory Results reported signature verification failures, "
                                 "Staging will fail"),
                  0);
        // False is passed because the staging directory has to be cleared here whether or not the
        // state could be written, and the result has to be 80.
        result = componentVerificationFailure(false);
    } else {
        STAGE_LOG(CLogger::INFO, QStringLiteral("Reading inventory results from RUX failed"), 0);
    }
    return result;
}

// Cleans up after stageFromImage(). Offline mode has no image of its own to unmount and collects
// logs instead, for results other than 0 and 34; online the image is unmounted whatever the
// result.
void CStageCommandExecutor::endSteps(StageRun &run, int result)
{
    if (m_isOffline) {
        if (result != 0 && result != kSuccessId) {
            if (m_stateInterface->gatherLogsOffline(run.staging, kStageWord) == 0)
                displayMessage(QStringLiteral("Successful collection of gatherlogs during offline "
                                              "mode"),
                               true, true, Information, 0);
            else
                displayMessage(QStringLiteral("Collection of gatherlogs during offline mode "
                                              "failed"),
                               true, true, Error, 0);
        }
    } else if (run.mounter) {
        STAGE_LOG(CLogger::INFO, QStringLiteral("Dismounting ISO\n"), 0);
        // A failed unmount is only logged. An image left behind this way is what clearLeftovers()
        // deals with at the start of a later online stage.
        if (run.mounter->unmountISO(kDvd) != 0)
            STAGE_LOG(CLogger::INFO, QStringLiteral("Dismounting ISO failed\n"), 0);
    }
    // After this the run holds no mounter or adapter; tail() gets by with the static gatherlogs()
    // and the flags in the run.
    run.adapter.reset();
    run.mounter.reset();
}

// Collects logs after a stage, good or bad, but only if the SaveLogs setting asks for it. The
// outcome of the collection is ignored, so it cannot affect the result execute() returns.
void CStageCommandExecutor::tail(StageRun &run)
{
    // Read from the state and not from the run, whose staging path is still empty when the stage
    // failed before step 16.
    const QString staging = m_stateInterface->getString(kVrKiv, QStringLiteral("StagingDirectory"));
    if (!m_stateInterface->getBool(kSettings, QStringLiteral("SaveLogs")))
        return;
    // The engine's own script only once its files were verified in this
    // run; otherwise the agent's script collects.
    QString archive;
    (void)CVRRUXAdapter::gatherlogs(kStageWord, run.engineStaged && run.engineVerified, true,
                                    staging, archive, false, run.engine8);
}
