// The gate and the walk of the BMC's update task queue: each member in
// order, by the state of its item, then the decision whether the server
// reboots and which message the settings namespace shows.
#include "oxaqueuedupdateexecutor.h"

#include "announcedwait.h"
#include "engines/install/install.h"
#include "engines/verify/securityutility.h"
#include "global.h"
#include "logger.h"
#include "messagekeys.h"
#include "rest/kivmetadatainterface.h"
#include "rest/oxaupdatetask.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"

#include <QDir>
#include <QFileInfo>

#include <limits>
#include <stdexcept>

// Decides whether a deploy may start and then works through the BMC's update task queue. The gate
// comes first, as it also sets the Ubuntu flag that runOneTimeSteps reads. The loop then acts by
// the state of each item: the agent's own are run or finished, those of other updaters are waited
// for, and some outcomes stop it early. What was seen gathers in local flags, m_rebootNeeded and
// m_failureSeen. After the loop these are ranked to choose the status, a possible restart through
// resetServer and the closing message.
#define QUEUE_LOG(level, message, auditKind)                                                       \
    KIV_LOG_AS(COXAQueuedUpdateExecutor::LOG_SOURCE, (level), (message), (auditKind))

namespace {

const QString kAdministrator = QStringLiteral("OS Administrator");
const QString kSystemProfile =
    QStringLiteral("Windows\\System32\\config\\systemprofile\\AppData\\Local\\kiv");
// The offset of the host's clock before the BMC's was read.
constexpr qint64 kOffsetUnknown = 9999999;
// One hour, for an item that gives no positive timeout.
constexpr int kDefaultInstallTimeoutMs = 3600000;
// 15 minutes, which bounds the sleep in case the restart does not come.
constexpr int kRebootSettleMs = 900000;
// The queued-update decisions of a queue with items still to run.
constexpr int kDecisionPending = 86;

QString itemString(const HSharedPtr &item, const char *key)
{
    if (!item)
        return QString();
    bool ok = false;
    const QString text = item->getString(QLatin1String(key), ok);
    return ok ? text : QString();
}

// Values outside 0 to 5 become 0 before the cast to int, so the walk's switch treats a 7 like a
// missing state, in its default branch.
int stateOf(const HSharedPtr &item)
{
    if (!item || item->memberKind(QStringLiteral("state")) != CHIntent::LongLongMember)
        return 0;
    bool ok = false;
    const qint64 state = item->getLongLong(QStringLiteral("state"), ok);
    return ok && state >= 0 && state <= 5 ? int(state) : 0;
}

QString flagText(bool flag)
{
    return flag ? QStringLiteral("TRUE") : QStringLiteral("FALSE");
}

bool isAdministrator(const QString &requestor)
{
    return requestor.compare(kAdministrator, Qt::CaseInsensitive) == 0;
}

// The engine's service, or the engine of a deploy whose agent was killed.
bool engineBusy(CKIVMetaDataInterface *state)
{
    if (CGlobal::isRUXServiceRunning())
        return true;
    int pid = 0;
    // A read that throws counts as no recorded process.
    try {
        pid = state ? state->getInt(QStringLiteral("VRKIV"), QStringLiteral("VRRUXPID")) : 0;
    } catch (const std::exception &) {
        pid = 0;
    }
    return CGlobal::isRecordedEngineRunning(pid);
}

} // namespace

// The gate for execute(), which also sets process-wide flags for the mini ISO and for Ubuntu. They
// come first, since the offline check lets the mini ISO pass. A deploy is refused when the
// operation mode is Offline in an online environment, when an engine is running, and when the
// request is neither the administrator's nor in one of the four states listed below.
bool COXAQueuedUpdateExecutor::isCommandAllowed()
{
    bool miniIso = false;
    bool ok = false;
    // The number 1 alone switches the mode on: " 1 " counts, "true" does not.
    if (qEnvironmentVariable("MINISOBRAMBLE").trimmed().toInt(&ok) == 1 && ok) {
        CGlobal::m_isMiniIsoMode = true;
        logInfo(QStringLiteral("MINISOBRAMBLE flag is enabled\n"), true);
        miniIso = true;
    }

    const QString issueCommand = QStringLiteral("cat /etc/issue");
    logWarn(QStringLiteral("Executing the command (%1)").arg(issueCommand));
    QByteArray output;
    // If the command fails or its output does not name the system, the flag keeps its value.
    if (CGlobal::executeCommand(issueCommand, output) &&
        QString::fromLocal8Bit(output).contains(QLatin1String("Ubuntu"))) {
        logWarn(QStringLiteral("OS info Ubuntu"));
        CGlobal::m_isUbuntu = true;
    }

    if (!miniIso && !m_offlineEnvironment &&
        readText(SETTINGS_NAMESPACE, QStringLiteral("OperationMode")) == QLatin1String("Offline")) {
        show(QStringLiteral("Deploy Command, Mode is recognised as Offline, but the Environment is "
                            "Online. Command will not proceed"),
             Error);
        return false;
    }

    if (engineBusy(mp_stateInterface)) {
        show(QStringLiteral("An instance of RUX is already running. Deployment not allowed"),
             Information);
        return false;
    }

    const QString requestor = readText(PRODUCT_NAMESPACE, QStringLiteral("OperationRequestor"));
    const QString state = readText(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
    // The administrator may start in whatever state the request is; for other requestors the state
    // has to be one of those below.
    if (isAdministrator(requestor))
        return true;
    for (const char *allowed : {"Staged", "Installing", "InstalledPendingReboot", "Scheduled"}) {
        if (state.compare(QLatin1String(allowed), Qt::CaseInsensitive) == 0)
            return true;
    }
    show(QStringLiteral("Operation Requestor is %1 and Request state is %2, not starting "
                        "deployment until staged or installing or scheduled state is reached")
             .arg(requestor, state),
         Information);
    return false;
}

// Goes through the queue from the top on each call, since progress is held by the items on the
// BMC: finished ones are looked at again for the reboot they may need, interrupted ones are
// settled. The return value reports on the walk; whether a reboot is still due shows in m_statusId
// and in the MessageID written at the end. A return before the walk skips that closing write.
int COXAQueuedUpdateExecutor::execute()
{
    // ---- before the walk ----
    if (!isCommandAllowed()) {
        // isCommandAllowed gives no reason, so the engine is looked for again to return a code of
        // its own for it.
        if (!engineBusy(mp_stateInterface))
            return CommandRefused;
        return setAdditionalMessageIds({EngineRunning}) == 1 ? NotDone : EngineRunning;
    }

    if (mp_stateInterface) {
        const int decision = mp_stateInterface->getQueuedUpdateDecision();
        const QString recorded = readText(PRODUCT_NAMESPACE, QStringLiteral("LastBootUptime"));
        // A recorded restart request stays: replaced by "None", one still to
        // come would be forgotten and one already done asked for again by
        // every walk while a finished item asks for it.
        const bool request =
            QDateTime::fromString(recorded, QLatin1String(BOOT_TIME_FORMAT)).isValid();
        // While items are still to run, a text that is no boot time is replaced by "None", which
        // isUnset recognises. One that already reads "None" is not written again.
        if ((decision == kDecisionPending || decision == StatusInProgress) && !request &&
            recorded.compare(QLatin1String("None"), Qt::CaseInsensitive) != 0)
            writeText(PRODUCT_NAMESPACE, QStringLiteral("LastBootUptime"), QStringLiteral("None"));
        if (request) {
            QDateTime boot;
            const bool done = currentBootTime(boot) && isRestartSince(recorded, boot);
            logInfo(
                QStringLiteral("The restart requested at boot %1 is %2")
                    .arg(recorded, done ? QStringLiteral("done") : QStringLiteral("still to come")),
                false);
        }
    }

    // Package copies of a walk that died, unless the other agent process
    // may be installing from its own.
    const bool otherAgent = CGlobal::m_isServiceMode ? CGlobal::isOnDemandInstanceRunning()
                                                     : CGlobal::isServiceInstanceRunning();
    if (!otherAgent)
        CInstall::removeLeftoverPackageCopies(CInstall::leftoverPackageCopies());

    m_stagingDirectory = readText(PRODUCT_NAMESPACE, QStringLiteral("StagingDirectory"));
    if (m_stagingDirectory.contains(kSystemProfile, Qt::CaseInsensitive)) {
        const QString replacement = QStringLiteral("/var/tmp/kiv");
        logInfo(QStringLiteral("Current Staging directory is %1, installation might fail for some "
                               "components.")
                    .arg(m_stagingDirectory),
                true);
        logInfo(QStringLiteral("Changing the Staging directory to %1.").arg(replacement), true);
        (void)CGlobal::setWorkingDirectory(replacement);
    }

    // The value comes from the BMC: nothing is cleared or created through
    // a link or in a system directory.
    QString problem;
    if (!CGlobal::checkStagingDirectoryTree(m_stagingDirectory, problem)) {
        logInfo(QStringLiteral("Clearing Staging directory failed"), true);
        logError(
            QStringLiteral("Staging directory %1 is refused: %2").arg(m_stagingDirectory, problem));
        return NotDone;
    }
    // An existing directory has to be cleared, a missing one created. With no executor to clear
    // it, the walk ends with NotDone instead of going on over leftover files.
    if (QFileInfo(m_stagingDirectory).isDir()) {
        const int cleared = m_clearStagingExecutor ? m_clearStagingExecutor->execute() : NotDone;
        if (cleared != 0) {
            logInfo(QStringLiteral("Clearing Staging directory failed"), true);
            return cleared;
        }
    } else if (!CGlobal::prepareStagingDirectory(m_stagingDirectory, problem)) {
        logError(QStringLiteral("Creating Staging directory %1 failed").arg(m_stagingDirectory));
        return NotDone;
    }

    // Serves when the state interface has no adapter. Without either, the queue counts as
    // unreadable and not as empty.
    CRestAdapter *adapter = m_restAdapter;
    if (mp_stateInterface && mp_stateInterface->restInterface() &&
        mp_stateInterface->restInterface()->adapter())
        adapter = mp_stateInterface->restInterface()->adapter();

    // A queue that cannot be read is no empty queue; one the BMC does not
    // have (72) holds nothing.
    HIntentList members;
    CHIntent queue;
    QString etag;
    const int queueCode = adapter ? adapter->getTaskQueue(queue, etag) : NotDone;
    if (queueCode != 0 && queueCode != 72) {
        logError(QStringLiteral("Reading the task queue failed with %1").arg(queueCode));
        return NotDone;
    }
    if (queue.memberKind(QStringLiteral("Members")) == CHIntent::HIntentListMember) {
        bool ok = false;
        members = queue.getHIntentList(QStringLiteral("Members"), ok);
    }
    // Nothing to do is a success. The return comes before m_statusId is touched.
    if (members.isEmpty())
        return ItemHandled;

    logInfo(QStringLiteral("Number of entries in the task queue is %1").arg(members.size()), false);
    m_statusId = StatusInProgress;
    if (adapter)
        adapter->setDownloadRetryWait(false);
    m_bmcOnlyComponentSeen = 0;

    int result = ItemHandled;
    // Makes runOneTimeSteps run before the first item the agent takes, and not again once that
    // item has succeeded.
    bool firstAgentItemDone = false;
    bool rebootSeen = false;
    bool uefiWaits = false;
    bool selfUpdate = false;
    // The walk stopped at a reset that another party carries out.
    bool resetByOther = false;
    // A restart or power-off was handed to the host: no further item runs.
    bool handedOver = false;
    // An item could not be read, or its wait ended without a final state:
    // the queue's outcome is not known.
    bool unknownItem = false;
    // Whether the walk met every member, and an interrupted one of its own.
    bool walkedAll = true;
    bool agentItemInProgress = false;
    qint64 offsetSeconds = kOffsetUnknown;
    QDateTime latestCompletion;
    // One reading of the BMC's clock serves the whole walk.
    struct WalkClock {
        bool &on;
        // Runs on each way out of execute(), exceptions included. With the flag left on, a later
        // bmcDateTime() would still answer from this walk's reading.
        ~WalkClock() { on = false; }
    } walkClock{m_walkClock};
    m_walkClock = true;
    // An invalid time makes the first bmcDateTime() of this walk ask the BMC instead of moving on
    // a reading from an earlier one.
    m_bmcTimeRead = QDateTime();

    // The wait rows of the state machine: false to stop the walk.
    auto waitFor = [&](const QString &uri, const QString &fileName) {
        show(QStringLiteral("Wait for the component %1 to be updated").arg(fileName), Information);
        int finalState = 0;
        // waitForItem also updates m_failureSeen and m_rebootNeeded, so the items waited for count
        // in the decisions after the walk.
        result = waitForItem(uri, finalState);
        if (result == NotDone) {
            unknownItem = true;
            return false;
        }
        // ItemHandled says no more than that a final state was reached; state 5 still has to end
        // the walk.
        if (finalState == 5) {
            logInfo(QStringLiteral("Component state is Exception : further processing of the Oxa "
                                   "queue is skipped"),
                    true);
            return false;
        }
        return true;
    };

    // ---- the walk ----
    for (const HSharedPtr &member : members) {
        const QString uri = itemString(member, "@odata.id");
        HSharedPtr item;
        // Stays in place for a member without an "@odata.id", which is not queried and counts as a
        // failed read.
        int code = NotDone;
        if (!uri.isEmpty())
            code = readItem(uri, item);
        // An empty item replaces a missing one, so the code below needs no null checks. Having no
        // state, it ends in the default branch.
        if (!item)
            item = HSharedPtr(new CHIntent());
        if (code != 0)
            logError(QStringLiteral("Querying %1 Failed with %2").arg(uri).arg(code));
        logInfo(QStringLiteral("Querying %1").arg(uri), true);
        logInfo(QStringLiteral("Content : %1").arg(item->toJson()), true);

        const bool agentItem = isUpdatableByAgent(item);
        const int state = stateOf(item);
        qint64 minutes = 0;
        if (item->memberKind(QStringLiteral("executiontimeoutminutes")) ==
            CHIntent::LongLongMember) {
            bool ok = false;
            minutes = item->getLongLong(QStringLiteral("executiontimeoutminutes"), ok);
        }
        // The installer takes an int of milliseconds; the BMC's value is unbounded.
        const qint64 limit = std::numeric_limits<int>::max() / 60000;
        // Worked out for the log line; takeItem derives the value for the installer itself. 90
        // minutes give 5400000 ms, and a missing, zero or negative number gives the default of
        // 3600000.
        const qint64 timeoutMs =
            minutes > 0 ? (minutes > limit ? limit : minutes) * 60000 : kDefaultInstallTimeoutMs;
        logInfo(QStringLiteral("Component Execution Timeout is %1 milliseconds.").arg(timeoutMs),
                true);
        // Once set to 1 it stays so for the rest of the walk, and later items are not tested.
        if (m_bmcOnlyComponentSeen == 0 && isBmcOnlyComponent(item))
            m_bmcOnlyComponentSeen = 1;
        const QString fileName = itemString(item, "Filename");

        bool stop = false;
        switch (state) {
        // Pending. The schedule is checked before anything else, for both kinds of item. An item
        // of the agent's that has expired or is not yet due stops the walk, so that later ones do
        // not overtake it; one that is due is taken and run, and its outcome written.
        case 1: {
            const int schedule = checkSchedule(item);
            if (agentItem) {
                if (schedule == ScheduleExpired) {
                    m_rebootNeeded = false;
                    expireItem(uri, item);
                    stop = true;
                    break;
                }
                if (schedule == ScheduleNotYet) {
                    m_rebootNeeded = false;
                    logInfo(QStringLiteral("Component state is %1 : updatable by agent but "
                                           "component schedule is not reached, skip polling")
                                .arg(QStringLiteral("Pending")),
                            true);
                    stop = true;
                    break;
                }
                // Comes before the item is marked on the BMC: if these steps fail, the item stays
                // pending for a later walk.
                if (!firstAgentItemDone && !runOneTimeSteps()) {
                    result = NotDone;
                    stop = true;
                    break;
                }
                bool written = false;
                result = takeItem(uri, item, written, selfUpdate);
                if (!written) {
                    // The item could not be marked: its command never ran.
                    result = NotDone;
                    stop = true;
                    break;
                }
                // Leaves before the write below, so the item stays "InProgress" on the BMC until a
                // later agent process settles it through finishInterruptedItem.
                if (selfUpdate) {
                    logInfo(QStringLiteral("Selfupdate is detected, further processing of the Oxa "
                                           "queue is skipped"),
                            true);
                    stop = true;
                    break;
                }
                // Sends the outcome that takeItem left in m_itemUpdate. For a restart or power-off
                // the same content goes out once more.
                int written2 = m_updateTask->updateTaskQueueItem(uri, *m_itemUpdate);
                if (written2 != 0) {
                    logError(QStringLiteral("Updating task queue item failed with return code %1")
                                 .arg(written2));
                    logInfo(QStringLiteral("Task URI : %1").arg(uri), true);
                    logInfo(QStringLiteral("Pay Load : %1").arg(m_itemUpdate->toJson()), true);
                    // The item's outcome once more: a BMC that lost one
                    // answer takes the next.
                    written2 = m_updateTask->updateTaskQueueItem(uri, *m_itemUpdate);
                }
                if (written2 != 0) {
                    // The work is done but the BMC does not hold its
                    // outcome: the walk fails, and the next one finishes
                    // the item from what the host holds.
                    logError(QStringLiteral("The outcome of %1 did not reach the BMC").arg(uri));
                    result = NotDone;
                    stop = true;
                    break;
                }
                // Tested after the write, so that the BMC holds the failure before the walk stops.
                if (result == ItemFailed) {
                    logError(QStringLiteral("Component state is Exception, further processing of "
                                            "the Oxa queue is skipped"));
                    m_failureSeen = true;
                    stop = true;
                    break;
                }
                firstAgentItemDone = true;
                // The caller gets ItemHandled; handedOver keeps the fact that the host is going
                // down for the choice of the status.
                if (result == RebootStarted) {
                    handedOver = true;
                    result = ItemHandled;
                    stop = true;
                }
                break;
            }
            // An expired item of another updater is passed over unchanged and the walk goes on,
            // unlike for an item of the agent's.
            if (schedule == ScheduleExpired)
                break;
            if (schedule == ScheduleNotYet) {
                m_rebootNeeded = false;
                stop = true;
                break;
            }
            const int command = commandFromText(itemString(item, "command"));
            if (command == ResetServer) {
                m_statusId = StatusRebootRequired;
                // The boot is recorded although another party restarts the server, so that a later
                // walk can tell that it took place.
                recordBootTime();
                m_rebootNeeded = false;
                resetByOther = true;
                show(
                    QStringLiteral("There is a Reboot action to be performed but not owned by KIV"),
                    Information);
                show(QStringLiteral("KIV is not performing the reboot, user needs to wait till the "
                                    "system is rebooted"),
                     Information);
                stop = true;
            } else if (command == HostPoweroff) {
                show(QStringLiteral("There is a hostpoweroff action to be performed but not owned "
                                    "by KIV"),
                     Information);
                show(QStringLiteral("KIV is not performing the hostpoweroff, user needs to wait "
                                    "till the system is shutting down"),
                     Information);
                stop = true;
            } else if (isUefiOnlyComponent(item)) {
                show(QStringLiteral("Updating the component %1 requires reboot").arg(fileName),
                     Information);
                m_statusId = StatusRebootRequired;
                m_rebootNeeded = true;
                // The items behind a component that UEFI installs have to wait for the reboot,
                // which this flag makes the end of the walk ask for.
                uefiWaits = true;
                stop = true;
            } else {
                // Holds the walk until the other updater has finished the item, which keeps the
                // order of the queue.
                stop = !waitFor(uri, fileName);
            }
            break;
        }
        case 2:
            // In progress. This walk does not go on past an item it took without writing the
            // outcome, so one of the agent's found here was left by an earlier walk.
            if (agentItem) {
                agentItemInProgress = true;
                result = finishInterruptedItem(uri, item);
                // An item the recovery had to give up is a failure of the
                // walk, which ends there as after any failed item.
                if (result == ItemFailed) {
                    logError(QStringLiteral("Component state is Exception, further processing of "
                                            "the Oxa queue is skipped"));
                    m_failureSeen = true;
                    stop = true;
                    break;
                }
                if (result == RebootStarted) {
                    handedOver = true;
                    result = ItemHandled;
                    stop = true;
                }
            } else {
                stop = !waitFor(uri, fileName);
            }
            break;
        // Finished. Nothing is run, but the result may ask for a reboot, and the completion time
        // shows whether the host has restarted since.
        case 3: {
            // The host's clock minus the BMC's, worked out once in a walk. With the BMC at
            // 10:00:00 and the host at 10:00:45 it is 45, so an item modified at 09:30:00 counts
            // as 09:30:45 and can be compared with the host's boot time. An unreadable BMC clock
            // gives 0, no correction.
            if (offsetSeconds == kOffsetUnknown) {
                const QDateTime bmc = bmcDateTime();
                offsetSeconds = bmc.isValid() ? bmc.secsTo(CGlobal::currentDateTime()) : 0;
            }
            QDateTime modified =
                QDateTime::fromString(itemString(item, "modified").trimmed(), Qt::ISODate);
            if (modified.isValid())
                modified = modified.addSecs(offsetSeconds);
            // Keeps the later of two valid times. An unreadable one replaces the kept time, and
            // isRebootPerformedSince then goes by the recorded boot alone.
            if (!isEarlier(modified, latestCompletion) || !modified.isValid() ||
                !latestCompletion.isValid())
                latestCompletion = modified;
            // A failure drops the wish for a reboot; the completion time above has been taken in
            // all the same.
            if (m_failureSeen) {
                m_rebootNeeded = false;
                break;
            }
            if (!m_rebootNeeded) {
                m_rebootNeeded = isRebootRequiredResult(item);
                if (!m_rebootNeeded)
                    break;
            }
            if (rebootSeen) {
                m_rebootNeeded = false;
            } else {
                // Asked with the latest completion so far: a restart after it has already served
                // this item, and the wish for one is dropped.
                rebootSeen = isRebootPerformedSince(latestCompletion);
                if (rebootSeen)
                    m_rebootNeeded = false;
            }
            break;
        }
        // The items behind one that ended this way are not run. result keeps the value it had from
        // the items before.
        case 4:
        case 5:
            logInfo(QStringLiteral("Component state is %1 : further processing of the Oxa queue "
                                   "is skipped")
                        .arg(COXAUpdateTask::taskStateToString(state)),
                    true);
            stop = true;
            break;
        default:
            // The list names the item but the BMC does not have it. It may come back, so it gets
            // waitForItem's separate deadline instead of ending the walk at once.
            if (code == 72 && !uri.isEmpty()) {
                stop = !waitFor(uri, fileName);
            } else {
                logInfo(QStringLiteral("Component state %1 is unknown : further processing of the "
                                       "Oxa queue is skipped")
                            .arg(QStringLiteral("Unknown")),
                        true);
                // A state the agent does not know (or none) is an item that
                // cannot be read: the queue is not complete.
                unknownItem = true;
                result = NotDone;
                stop = true;
            }
            break;
        }
        if (stop) {
            // Members behind the stop were not looked at, and an interrupted self-update item
            // could be among them; its marks are then left alone.
            walkedAll = false;
            break;
        }
        logInfo(QStringLiteral("Cumulative Reboot  : %1").arg(flagText(m_rebootNeeded)), true);
        logInfo(QStringLiteral("Cumulative Failure : %1").arg(flagText(m_failureSeen)), true);
    }

    // A self-update whose item was written before its marks went: with no
    // item of the agent's in progress, nothing else would clear them.
    const bool selfUpdateMarked =
        isSelfUpdatePending() || !CInstall::selfUpdateNote(QStringLiteral("package")).isEmpty();
    // Each test protects marks that may still be needed: by a self-update started just now, by an
    // item further down the queue, by one just settled, or by an install still running.
    if (!selfUpdate && walkedAll && !agentItemInProgress && selfUpdateMarked &&
        !CInstall::selfUpdateOutcome().running) {
        logInfo(QStringLiteral("No item of a self-update is in progress; clearing its marks"),
                true);
        clearSelfUpdateMarks();
    }

    // ---- the end of the walk ----
    if (selfUpdate) {
        // Saves m_rebootAllowed for a later agent process, where completeSelfUpdateItem reads it
        // back. The return below skips the status, the restart and the closing message, as the
        // item is not finished.
        if (!mp_stateInterface ||
            mp_stateInterface->setBool(QLatin1String(SETTINGS_NAMESPACE),
                                       QStringLiteral("RebootAllowed"), m_rebootAllowed) != 0)
            logWarn(QStringLiteral("Writing %1 failed").arg(QStringLiteral("RebootAllowed")));
        logInfo(
            QStringLiteral("Setting rebootAllowed flag to %1 in ZEV.").arg(m_rebootAllowed ? 1 : 0),
            true);
        return result;
    }
    // The requestor, the request status and the reboot options are read below and in resetServer,
    // so they are refreshed first. The second sync depends on the success of the first.
    if (mp_stateInterface && mp_stateInterface->syncFromZEV(true, true, true, true) == 0)
        mp_stateInterface->syncFromQYNamespace(true);

    bool reboot = false;
    // The first match wins: a host going down, an unknown outcome, a waiting UEFI component, a
    // failure, a needed reboot, a reset by another party, and last the reboot options. Three
    // branches set reboot, and resetServer may still refuse it.
    if (handedOver) {
        // The host is going down on the queue's own request: nothing more
        // is asked, and the queue is not complete yet.
        m_statusId = StatusRebootRequired;
        m_rebootNeeded = false;
    } else if (unknownItem) {
        // Items not looked at may still be pending: never "Completed".
        m_statusId = StatusInProgress;
        m_rebootNeeded = false;
    } else if (uefiWaits) {
        if (m_rebootAllowed)
            show(QStringLiteral("There is a Component exists in the Oxa Repository which will be "
                                "deployed by UEFI after a reboot."),
                 Information);
        // The waiting component cannot go on without the reboot, so it outranks a failure seen
        // earlier in the walk and clears it.
        m_rebootNeeded = true;
        m_failureSeen = false;
        m_statusId = StatusRebootRequired;
        reboot = true;
    } else if (m_failureSeen) {
        m_statusId = StatusCompleted;
        // The reboot that earlier items asked for is not performed after a failed one, but the
        // present boot is recorded so that a later restart can be recognised.
        if (result == ItemFailed && m_rebootNeeded)
            recordBootTime();
        m_rebootNeeded = false;
    } else if (m_rebootNeeded) {
        // Asked here because waitForItem can set m_rebootNeeded without checking whether the host
        // has restarted since.
        if (isRebootPerformedSince(latestCompletion)) {
            m_rebootNeeded = false;
            m_statusId = StatusCompleted;
        } else {
            m_statusId = StatusRebootRequired;
            reboot = true;
        }
    } else if (resetByOther) {
        // The server is about to restart: the queue is not complete yet.
        m_statusId = StatusRebootRequired;
    } else {
        const QString requestor = readText(PRODUCT_NAMESPACE, QStringLiteral("OperationRequestor"));
        QString action;
        try {
            const HSharedPtr options =
                mp_stateInterface ? mp_stateInterface->getHIntent(QLatin1String(SETTINGS_NAMESPACE),
                                                                  QStringLiteral("RebootOptions"))
                                  : HSharedPtr();
            action = itemString(options, "Action");
        } catch (const std::exception &e) {
            logWarn(QString::fromUtf8(e.what()));
        }
        // With no item asking for it, a reboot still follows if the requestor is the
        // administrator, the option is exactly "Always" and no restart took place since the latest
        // completion. Without the last test, later walks over the same finished queue would
        // restart the host again.
        if (!isAdministrator(requestor) || action != QLatin1String("Always") ||
            isRebootPerformedSince(latestCompletion)) {
            m_statusId = StatusCompleted;
        } else {
            m_statusId = StatusRebootRequired;
            m_rebootNeeded = true;
            reboot = true;
        }
    }
    if (reboot) {
        // False marks this as the walk's own wish, so m_rebootAllowed applies. The code decides
        // about the sleep below and does not change result.
        const int code = resetServer(false);
        logInfo(QStringLiteral("The reboot action return code [%1]").arg(code), true);
        if (code == RebootStarted) {
            // One sleep: the restart ends this process long before.
            const CAnnouncedWait notice(QStringLiteral("the server to restart"), kRebootSettleMs);
            CGlobal::msleep(kRebootSettleMs);
        }
    }
    // Written last, so that the message follows the final m_statusId and replaces one written on
    // the way.
    writeText(SETTINGS_NAMESPACE, QStringLiteral("MessageID"), getMessageKey(m_statusId));
    return result;
}

// Prepares the host for the first item the agent takes. It returns false, which stops the walk
// with the item still pending, in one case: the key import failed and no known key is present. If
// some key is present, a failed import is just a warning.
bool COXAQueuedUpdateExecutor::runOneTimeSteps()
{
    writeText(SETTINGS_NAMESPACE, QStringLiteral("InstallOrStageOccurredViaMode"),
              getMessageKey(m_quietMode ? StatusDeployedAuto : StatusDeployedOnDemand));
    if (isAdministrator(readText(PRODUCT_NAMESPACE, QStringLiteral("OperationRequestor")))) {
        m_statusId = StatusInProgress;
        writeText(SETTINGS_NAMESPACE, QStringLiteral("MessageID"), getMessageKey(StatusInProgress));
    }
    // The import concerns rpm keys, which package installs on Ubuntu do not use.
    if (CGlobal::m_isUbuntu)
        return true;
    bool keyPresent = false;
    // 1 means that the import failed. A missing security utility gives it too, with keyPresent
    // still false, so the walk does not go on without the import.
    const int imported = m_securityUtility ? m_securityUtility->importKnownKeys(keyPresent) : 1;
    logInfo(QStringLiteral("known_key_present : [%1]").arg(keyPresent ? 1 : 0), false);
    if (imported != 1)
        return true;
    if (keyPresent) {
        show(QStringLiteral("Warning: Importing one or more known component keys failed, security "
                            "validation may fail."),
             Warning);
        return true;
    }
    show(QStringLiteral("Importing all known component keys failed, security validation may fail."),
         Warning);
    show(QStringLiteral("User need to run rpm --import command and import the keys manually and "
                        "retry the update."),
         Warning, false);
    return false;
}
