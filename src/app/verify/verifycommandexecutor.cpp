/*
 * Closes an update: decides whether the host has restarted, checks that what was staged is still
 * complete, and moves the request to "Activated" or "ActivateFailed". execute() first passes
 * isCommandAllowed(), then takes one of three ways: a request already activated only has its
 * service deregistered, a forced run sets the state without checks, and any other run goes through
 * detectReboot() to verifyStagedUpdate() and from there to markActivated(). Runs in different
 * processes meet at the "Verify" marker in the VRKIV namespace and at the owner file beside it.
 * The owner file is written before the marker says "verifying" and removed only after the marker
 * was written again, because a marker without a living owner is taken as stale.
 */
#include "verifycommandexecutor.h"

#include "engines/engine/vrruxadapter.h"
#include "state/vrtoolssysteminventoryns.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"
#include "messagekeys.h"
#include "systeminventory.h"

#include <QDir>
#include <QFile>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

#define VERIFY_LOG(level, message, audit)                                                          \
    KIV_LOG_AS(CVerifyCommandExecutor::LOG_SOURCE, (level), (message), (audit))

namespace {

const QString kVrKiv = QString(KIVConst::NS_VRKIV);
const QString kSettings = QString(KIVConst::NS_SETTINGS);
const QString kVerify = QStringLiteral("Verify");
const QString kRequestStatus = QStringLiteral("RequestStatus");
const QString kLastBoot = QStringLiteral("LastBootUptime");
const QString kOwnPackage = QStringLiteral("KIVCompName");
// Has 14 characters, and detectReboot() relies on that: a stored text of another length is not
// used as a time.
const QString kBootFormat = QStringLiteral("yyyyMMddhhmmss");
const QString kActivated = QStringLiteral("Activated");
const QString kActivateFailed = QStringLiteral("ActivateFailed");

// Results of execute(), apart from 75. The codes 34, 74 and 76 are also what setStateAndMessage()
// is given, and 81 selects the message key when the boot time went backwards. 75 is only the
// detail message that carries the names of the pending components.
constexpr int kRefused = 15;
constexpr int kSuccess = 34;
constexpr int kActivationFailed = 74;
constexpr int kActivationFailedDetail = 75;
constexpr int kMissingFiles = 76;
constexpr int kRebootDetectionFailed = 81;
constexpr int kNoRestart = 1;
constexpr int kLaunchVerify = 120;
constexpr int kVerifyStagedFiles = 122;
// Compared with what getServiceStatus() returns. Only 9 and 10 lead to a deregistration; 11 also
// stands in when there is no service manager.
constexpr int kServiceRunning = 9;
constexpr int kServiceStopped = 10;
constexpr int kServiceNotInstalled = 11;

bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// What lstat sees: a link in the directory's place is not followed.
bool isRealDirectory(const QString &path)
{
    struct stat st;
    // The temporary from encodeName() lives until the whole expression ends, so the pointer stays
    // valid during lstat().
    return !path.isEmpty() && lstat(QFile::encodeName(path).constData(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

// The inventory getter reads only part of the document: storing what it
// read as the whole would drop the stage's and the deploy's members, and
// whatever changed since the read. Only the two members the activation
// results change are written, the component list first.
int storeActivationResults(CKIVMetaDataInterface &state, const CHIntent &inventory)
{
    const QString name = QString(KIVConst::NS_SYSTEM_INVENTORY);
    const QString components = QStringLiteral("ComponentInventory");
    const int code =
        state.setHIntentList(name, components, CSystemInventory::recordList(inventory, components));
    if (code != 0)
        return code;
    // When the getter reports no node status, the stored one stays as it is and the call still
    // counts as successful.
    bool ok = false;
    const QString nodeStatus = inventory.getString(QStringLiteral("NodeStatus"), ok);
    return ok ? state.setString(name, QStringLiteral("NodeStatus"), nodeStatus) : 0;
}

// Who set "verifying": the note of that process and the marker it
// replaced, beside the engine's pid record. The marker itself keeps its
// value for every other reader.
QString ownerPath()
{
    // Works on a copy, because cdUp() changes the object it is called on and the shared lock
    // directory must stay. With a lock directory /opt/x/bin the result is /opt/x/verify.owner. An
    // empty result means there is no parent, and writeOwner() then reports failure.
    QDir dir = CGlobal::m_lockDir;
    if (!dir.cdUp())
        return QString();
    return dir.filePath(QStringLiteral("verify.owner"));
}

// Takes the process note from the first line and the replaced marker from the second. Both outputs
// keep the caller's values when the file cannot be opened, so they should be passed in empty.
void readOwner(QString &note, QString &previous)
{
    QFile file(ownerPath());
    if (!file.open(QIODevice::ReadOnly))
        return;
    // Reads at most 512 bytes, and value() gives an empty array for an absent line, so a short or
    // cut file yields empty strings instead of an index out of range.
    const QList<QByteArray> lines = file.read(512).split('\n');
    note = QString::fromLatin1(lines.value(0)).trimmed();
    previous = QString::fromLatin1(lines.value(1)).trimmed();
    // Only a marker a deploy writes is put back.
    if (!same(previous, "autoVerify") && !same(previous, "noAutoVerify"))
        previous.clear();
}

// Writes the two lines readOwner() expects, in the same order, readable and writable by the owner
// alone. Without a path or a note nothing is written and the result is false.
bool writeOwner(const QString &previous)
{
    const QString path = ownerPath();
    const QString note = CGlobal::processNote(qint64(getpid()));
    if (path.isEmpty() || note.isEmpty())
        return false;
    return CGlobal::writeFileAtomic(
        (note + QLatin1Char('\n') + previous + QLatin1Char('\n')).toLatin1(), path, 0600);
}

// The logger pointer may be null. execute() calls this before each of its returns, so the refusal
// and the early exit flush their entries too.
void flushAudit()
{
    if (CGlobal::mp_logger)
        CGlobal::mp_logger->flushAudit();
}

} // namespace

// The state pointer must not be null: it is dereferenced here to make this class's own copy, while
// the base class gets the pointer itself.
CVerifyCommandExecutor::CVerifyCommandExecutor(
    bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state,
    const CCommandExecutorSharedPtr &deregisterExecutor,
    const CVRToolsServiceManagerSharedPtr &serviceManager, bool afterDeploy, bool force)
    : CCommandExecutor(quietMode, secondQuiet, state), m_afterDeploy(afterDeploy), m_force(force),
      m_kivMetaDataInterface(*state), mp_serviceManager(serviceManager),
      mp_deregisterExecutor(deregisterExecutor)
{
}

CVerifyCommandExecutor::~CVerifyCommandExecutor() = default;

// Two invalid times give false both ways, so neither is earlier. detectReboot() leans on this when
// it compares times: no usable stored time with a valid current one gives a reboot, the reverse
// gives a time that went backwards, and none at all gives no reboot.
bool CVerifyCommandExecutor::isEarlier(const QDateTime &a, const QDateTime &b)
{
    if (!a.isValid())
        return b.isValid();
    return b.isValid() && a < b;
}

void CVerifyCommandExecutor::show(const QString &text)
{
    displayMessage(text, true, true, Information, 0);
}

// More than a query: a stale "verifying" marker is replaced here, and the owner file removed,
// before the request status decides. Calling it can therefore change the stored state even when it
// ends in a refusal.
bool CVerifyCommandExecutor::isCommandAllowed()
{
    const QString status = m_kivMetaDataInterface.getString(kSettings, kRequestStatus);
    (void)m_kivMetaDataInterface.syncFromZEVToDB(true, true);
    const QString verify = m_kivMetaDataInterface.getString(kVrKiv, kVerify);
    VERIFY_LOG(CLogger::INFO, QStringLiteral("auto verify value is : %1 \n").arg(verify), 0);
    if (same(verify, "noVerify")) {
        show(QStringLiteral("Verify command is not allowed as verification is already performed"));
        return false;
    }
    // The marker alone does not refuse the command; the process noted as its owner must still be
    // running.
    if (same(verify, "verifying")) {
        QString note, previous;
        readOwner(note, previous);
        if (CGlobal::isNotedProcessRunning(note)) {
            show(QStringLiteral("Verify command is not allowed when verification is in progress"));
            return false;
        }
        // A verification killed or cut by a restart never clears its marker.
        VERIFY_LOG(CLogger::WARN,
                   QStringLiteral("The verification marker of %1 is stale: that verification is "
                                  "gone; cleared")
                       .arg(note.isEmpty() ? QStringLiteral("an unknown process")
                                           : QStringLiteral("process ") + note.section(' ', 0, 0)),
                   0);
        (void)m_kivMetaDataInterface.setString(kVrKiv, kVerify, previous);
        // Goes after the marker was put back. If the owner file held no marker of a deploy, the
        // one put back is empty, which passes the checks above on the next run.
        QFile::remove(ownerPath());
    }
    // "Activated" is let through although nothing is left to verify, because execute() still has
    // the service to deregister in that state.
    if (same(status, "InstalledPendingReboot") || same(status, "Activating") ||
        same(status, "Activated"))
        return true;
    show(QStringLiteral("Current deploy status is %1. Verify command is not allowed").arg(status));
    return false;
}

// Returns the provisional value unchanged unless the deregistration really ran, and that command's
// result otherwise. With status 11, or a mode without "onDemand" in it, the caller gets back what
// it passed in.
int CVerifyCommandExecutor::deregisterService(int serviceStatus, const QString &mode,
                                              int provisional)
{
    if (!mode.contains(QLatin1String("onDemand"), Qt::CaseInsensitive) ||
        (serviceStatus != kServiceRunning && serviceStatus != kServiceStopped))
        return provisional;
    show(QStringLiteral("Stopping and deregistering the service used for autoverification"));
    if (!mp_deregisterExecutor)
        return provisional;
    return mp_deregisterExecutor->execute();
}

// Asks the boot id first and compares boot times only when that gives no answer. Also fills
// currentBoot, which execute() stores after the check as the new reference time; it is left
// invalid when the boot time cannot be read.
CVerifyCommandExecutor::Boot CVerifyCommandExecutor::detectReboot(QDateTime &currentBoot)
{
    VERIFY_LOG(CLogger::INFO, QStringLiteral("In else case of m_forceflag"), 7);
    const QString stored = m_kivMetaDataInterface.getString(kVrKiv, kLastBoot);
    VERIFY_LOG(CLogger::INFO,
               QStringLiteral("In verify; last boot uptime detected as %1\n").arg(stored), 0);
    QDateTime lastBoot = QDateTime::fromString(stored, kBootFormat);
    // Drops the parsed time only. The raw text still goes to the boot id check below.
    if (stored.size() != kBootFormat.size())
        lastBoot = QDateTime();
    if (!CGlobal::getLastBootTime(currentBoot))
        currentBoot = QDateTime();
    // The text format carries no zone and is parsed as local time, so the time must be local
    // before it is logged or stored. A time written in UTC would be read back shifted by the
    // zone's offset.
    if (currentBoot.isValid())
        currentBoot = currentBoot.toLocalTime();
    VERIFY_LOG(CLogger::INFO,
               QStringLiteral("In verify; current boot uptime detected as %1\n")
                   .arg(currentBoot.toString(kBootFormat)),
               0);

    // The boot id tells a restart from a step of the wall clock, which moves
    // the boot time computed from the uptime either way.
    const int byId = CGlobal::restartSinceBootText(stored);
    // 1 means restarted and 0 means not restarted; any other value leaves the decision to the boot
    // times.
    if (byId == 1) {
        VERIFY_LOG(CLogger::INFO,
                   QStringLiteral("Boot id changed since the deployment; Reboot "
                                  "detected"),
                   7);
        return Boot::Rebooted;
    }
    if (byId == 0) {
        VERIFY_LOG(CLogger::INFO, QStringLiteral("Server Reboot didn't happen so not verifying"),
                   7);
        return Boot::NotRebooted;
    }
    // The comparison is strict. With a stored time of 08:00:00, a current boot time of 08:00:05 is
    // still the same boot, and 08:00:06 is a reboot.
    if (isEarlier(lastBoot.addSecs(REBOOT_TOLERANCE_SECONDS), currentBoot)) {
        VERIFY_LOG(CLogger::INFO,
                   QStringLiteral("Current boot uptime is more than last boot uptime; Reboot "
                                  "detected"),
                   7);
        return Boot::Rebooted;
    }
    // The same margin on the other side: against 08:00:00, 07:59:55 still counts as the same boot
    // and 07:59:54 as gone backwards.
    if (isEarlier(currentBoot, lastBoot.addSecs(-REBOOT_TOLERANCE_SECONDS))) {
        VERIFY_LOG(CLogger::INFO,
                   QStringLiteral("Current boot uptime is less than last boot uptime; Reboot "
                                  "detection failed"),
                   7);
        return Boot::WentBackwards;
    }
    VERIFY_LOG(CLogger::INFO, QStringLiteral("Server Reboot didn't happen so not verifying"), 7);
    return Boot::NotRebooted;
}

// Returns 34 only when the final state write succeeds, else that write's code. Trouble with the
// inventory is shown or logged but does not change the result. markAll is handed on to the engine:
// true when the engine did not verify the components itself, false when it did.
int CVerifyCommandExecutor::markActivated(CVRRUXAdapter &engine, bool markAll)
{
    if (m_kivMetaDataInterface.setString(kSettings, kRequestStatus, kActivated) == 0)
        VERIFY_LOG(CLogger::INFO, QStringLiteral("State successfully set to %1").arg(kActivated),
                   7);
    HSharedPtr inventory(new CVRToolsSystemInventoryNS);
    if (m_kivMetaDataInterface.getSystemInventory(inventory) != 0) {
        show(QStringLiteral("Failed to update activation results"));
        // The engine first updates the inventory in memory, and only a result of 0 lets the
        // changed members be stored.
        VERIFY_LOG(CLogger::ERROR,
                   QStringLiteral("Failed to read the System Inventory name space\n"), 0);
    } else if (engine.updateActivationResults(inventory, markAll) == 0 &&
               storeActivationResults(m_kivMetaDataInterface, *inventory) != 0) {
        VERIFY_LOG(CLogger::ERROR,
                   QStringLiteral("Failed to update the System Inventory name space after "
                                  "activation\n"),
                   0);
    }
    QList<int> none;
    const int code = setStateAndMessage(kActivated, kSuccess, none);
    if (code != 0)
        return code;
    show(QStringLiteral("Verification successful"));
    return kSuccess;
}

// Runs the checks from cheap to slow: the directory, the components, the engine's files, and last
// the engine's own verification. isRUX8OrLater is set before any check can fail, since execute()
// needs it for the log collection whatever the outcome.
int CVerifyCommandExecutor::verifyStagedUpdate(const QString &stagingDirectory, bool &isRUX8OrLater)
{
    const bool present = isRealDirectory(stagingDirectory);
    isRUX8OrLater = present && CVRRUXAdapter::isRUXVersion8OrLater(stagingDirectory);
    CVRRUXAdapter engine(stagingDirectory, stagingDirectory, &m_kivMetaDataInterface, false,
                         isRUX8OrLater);

    // Starts as missing, so a directory that is absent or an inventory that cannot be read fails
    // the check instead of passing it.
    bool componentsMissing = true;
    HSharedPtr inventory(new CVRToolsSystemInventoryNS);
    if (present && m_kivMetaDataInterface.getSystemInventory(inventory) == 0) {
        QStringList exemptions;
        const QString ownPackage = m_kivMetaDataInterface.getString(kVrKiv, kOwnPackage);
        // After a completed self-update the program's own package is exempt from the comparison.
        // An empty name is not added to the list.
        if (same(m_kivMetaDataInterface.getString(kVrKiv, QStringLiteral("SelfUpdateStatus")),
                 "Completed") &&
            !ownPackage.isEmpty())
            exemptions << ownPackage;
        componentsMissing = engine.compareComponents(inventory, exemptions);
    }

    setGranularStatus(kVerifyStagedFiles, QString(), true);
    if (present) {
        show(QStringLiteral("Checking the staged deployment engine files in %1")
                 .arg(CGlobal::printableLine(stagingDirectory, 256)));
        fflush(stdout);
    }
    // Both start as failed for the same reason as above. Each call reports success with 0; the
    // result of getRUXVersion() is such a code, not the version.
    bool engineFilesMissing = true;
    bool engineUnusable = true;
    if (present) {
        engineFilesMissing = engine.compareVRRUXFiles() != 0;
        engineUnusable = engine.getRUXVersion() != 0;
    }

    if (!present || componentsMissing || engineFilesMissing || engineUnusable) {
        VERIFY_LOG(CLogger::WARN, QStringLiteral("Activation failed due to missing RUX files\n"),
                   0);
        QList<int> none;
        // A failed state write takes precedence: its code is returned in place of 76, so the
        // caller learns that "ActivateFailed" may not be stored.
        const int code = setStateAndMessage(kActivateFailed, kMissingFiles, none);
        return code != 0 ? code : kMissingFiles;
    }

    VERIFY_LOG(CLogger::INFO, QStringLiteral("Required RUX files and components are present\n"), 0);
    bool markAll = true;
    // An older engine is not asked to verify. The presence checks above are then enough, and
    // markAll stays true.
    if (isRUX8OrLater) {
        setGranularStatus(kLaunchVerify, QString(), true);
        // Whole minutes by integer division: a limit of 90000 ms would be shown as 1.
        show(QStringLiteral("Waiting for the deployment engine to verify the installed "
                            "components (at most %1 minutes)")
                 .arg(CVRRUXAdapter::VERIFY_TIMEOUT_MS / 60000));
        // Shown before the wait, also when standard output is a pipe.
        fflush(stdout);
        HIntentList pending;
        if (engine.verify(pending) != 0) {
            QStringList names;
            for (const HSharedPtr &record : pending) {
                bool ok = false;
                const QString name =
                    record ? record->getString(QStringLiteral("filename"), ok) : QString();
                // A null record or one without a file name is left out of the message only; the
                // verification has failed all the same.
                if (ok && !name.isEmpty())
                    names << name;
            }
            VERIFY_LOG(CLogger::WARN,
                       QStringLiteral("Activation failed because some installed component "
                                      "versions have not been effected \n"),
                       0);
            // The detail message and its arguments are parallel lists with one entry each. Two
            // pending files a.bin and b.bin become the single argument "a.bin,b.bin".
            QList<int> ids{kActivationFailedDetail};
            QList<QStringList> arguments{QStringList{names.join(QLatin1Char(','))}};
            const int code = setStateAndMessage(kActivateFailed, kActivationFailed, ids, false,
                                                QStringList(), arguments, QString());
            if (code != 0)
                return code;
            show(QStringLiteral("Verification failed"));
            return kActivationFailed;
        }
        markAll = false;
    }
    return markActivated(engine, markAll);
}

// A refusal returns before anything of this run is recorded. Past the early exits, each way sets
// the result, writes the marker again and then reaches the common end, which collects logs and
// removes the owner file. A new way out in between would leave "verifying" and the owner file
// behind.
int CVerifyCommandExecutor::execute()
{
    if (!isCommandAllowed()) {
        flushAudit();
        return kRefused;
    }

    const QString stagingDirectory =
        m_kivMetaDataInterface.getString(kVrKiv, QStringLiteral("StagingDirectory"));
    const QString status = m_kivMetaDataInterface.getString(kSettings, kRequestStatus);
    const int serviceStatus =
        mp_serviceManager ? mp_serviceManager->getServiceStatus() : kServiceNotInstalled;
    // Only a starting value. It is returned as it stands when the request is already activated and
    // nothing was deregistered, for example 11 without a service.
    int result = serviceStatus;
    const QString mode = m_kivMetaDataInterface.getString(kVrKiv, QStringLiteral("Mode"));

    // Leaves before the owner file and the marker are touched, and applies to a forced run as
    // well.
    if (same(status, "Activated")) {
        result = deregisterService(serviceStatus, mode, result);
        flushAudit();
        return result;
    }

    // Must be read before the marker is overwritten below: it is put back when no reboot is found,
    // and it goes into the owner file so that a later run can restore it if this process dies.
    const QString previousVerify = m_kivMetaDataInterface.getString(kVrKiv, kVerify);
    // Comes before the marker is set, so another process that sees "verifying" can already find
    // out who set it. A failure is only logged and the verification goes on.
    if (!writeOwner(previousVerify))
        VERIFY_LOG(CLogger::WARN,
                   QStringLiteral("Unable to record this process as the verification's owner"), 0);
    if (m_kivMetaDataInterface.setString(kVrKiv, kVerify, QStringLiteral("verifying")) == 0)
        VERIFY_LOG(CLogger::INFO, QStringLiteral("successfully set verify field to verifying"), 0);
    else
        VERIFY_LOG(CLogger::INFO, QStringLiteral("Failed to set verify field to verifying"), 0);

    bool checked = false;
    bool isRUX8OrLater = false;
    if (m_afterDeploy)
        VERIFY_LOG(CLogger::INFO, QStringLiteral("Verifying before moving the state to activated"),
                   0);

    // Forced: neither a reboot nor the staged files are checked. The deregistration's result does
    // not survive, since each branch below sets its own.
    if (m_force) {
        result = deregisterService(serviceStatus, mode, result);
        const int written = m_kivMetaDataInterface.setString(kSettings, kRequestStatus, kActivated);
        if (written == 0) {
            QList<int> none;
            if (setStateAndMessage(kActivated, kSuccess, none) == 0) {
                show(QStringLiteral("Force Verification successful"));
                result = kSuccess;
            } else {
                show(QStringLiteral("Verification failed"));
                result = kActivationFailed;
            }
        } else {
            // A request left as it was is never reported as verified.
            result = written;
        }
        if (m_kivMetaDataInterface.setString(kVrKiv, kVerify, QStringLiteral("noVerify")) == 0)
            VERIFY_LOG(CLogger::INFO, QStringLiteral("successfully set verify field to noverify\n"),
                       0);
    } else {
        QDateTime currentBoot;
        // Right after a deploy that needed no restart the detection is skipped, and currentBoot
        // stays invalid.
        const Boot boot = m_afterDeploy ? Boot::Rebooted : detectReboot(currentBoot);
        if (boot != Boot::Rebooted) {
            // Nothing was verified: the automatic verification stays
            // registered for the restart that is still to come.
            result = kNoRestart;
            if (boot == Boot::WentBackwards) {
                (void)m_kivMetaDataInterface.setString(kSettings, QStringLiteral("MessageID"),
                                                       getMessageKey(kRebootDetectionFailed));
                // A detection that failed is never reported as success.
                const int pushed = m_kivMetaDataInterface.syncToQYNamespace(true, false);
                // 0 and 34 both mean the push went through, so either becomes 81. Any other code,
                // say 5, is returned as it is.
                result = (pushed == 0 || pushed == kSuccess) ? kRebootDetectionFailed : pushed;
            }
            VERIFY_LOG(CLogger::INFO, QStringLiteral("Could not detect reboot\n"), 0);
            show(QStringLiteral("Requires reboot to activate some of the components. Use "
                                "-activate command to reboot"));
            if (boot != Boot::WentBackwards)
                show(QStringLiteral("No restart since the deployment"));
            // Puts the earlier marker back so the command is accepted again after the real
            // restart; "noVerify" here would refuse it.
            if (m_kivMetaDataInterface.setString(kVrKiv, kVerify, previousVerify) == 0)
                VERIFY_LOG(
                    CLogger::INFO,
                    QStringLiteral("successfully reset the verify field to %1").arg(previousVerify),
                    0);
            else
                VERIFY_LOG(
                    CLogger::INFO,
                    QStringLiteral("Failed to reset the verify field to %1").arg(previousVerify),
                    0);
        } else {
            (void)deregisterService(serviceStatus, mode, result);
            // Together with isRUX8OrLater this tells the log collection below whether a staged
            // engine of that version was looked at. It stays false for a forced run and when no
            // reboot was found.
            checked = true;
            result = verifyStagedUpdate(stagingDirectory, isRUX8OrLater);
            // Set after a failed check too, so results such as 74 or 76 also count as a
            // verification performed, and isCommandAllowed() refuses the next run while the marker
            // stands.
            if (m_kivMetaDataInterface.setString(kVrKiv, kVerify, QStringLiteral("noVerify")) == 0)
                VERIFY_LOG(CLogger::INFO,
                           QStringLiteral("successfully set verify field to noverify\n"), 0);
            (void)m_kivMetaDataInterface.setString(
                kVrKiv, kLastBoot, m_afterDeploy ? QString() : currentBoot.toString(kBootFormat));
        }
    }

    // Runs after the result is settled, and a failed collection does not change it.
    if (m_kivMetaDataInterface.getBool(kSettings, QStringLiteral("SaveLogs"))) {
        QString archive;
        (void)CVRRUXAdapter::gatherlogs(QStringLiteral("Verify"), true, true, stagingDirectory,
                                        archive, false, checked && isRUX8OrLater);
    }
    (void)m_kivMetaDataInterface.setString(kVrKiv, kOwnPackage, QString());
    // Last, once the marker was written again on every way that leads here. Removed earlier, a
    // marker still at "verifying" would have no owner and a second process could take it for
    // stale.
    QFile::remove(ownerPath());
    flushAudit();
    return result;
}
