// The queued-update decision and the schedule status of CRestInterface.
#include "zevinterface.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"
#include "messagekeys.h"
#include "oxaupdatetask.h"
#include "state/jsoninterface.h"
#include "zevadapter.h"

#include <QDateTime>

namespace {

// Stamps each message with the class's log source. The third argument is the audit kind, 0 in most
// calls here and 7 where a decision or a status write is recorded.
#define ZIF_LOG(level, message, auditKind)                                                         \
    KIV_LOG_AS(CRestInterface::LOG_SOURCE, level, message, auditKind)

// The numbers leave the class through decideQueuedUpdate and getTaskQueueState, so they must stay
// as they are. 86 to 89 must also stay contiguous, since isQueuedUpdateActive tests them as one
// range.
enum Decision {
    QueueUnreadable = 1,
    NothingQueued = 84,
    NoTaskQueue = 85,
    QueuePending = 86,
    QueueRebootRequired = 87,
    QueueInProgress = 88,
    QueueCompleted = 89,
};

bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

bool same(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Unlike readString, this never throws for a missing member or one of another type: both give an
// empty string, which the comparisons below treat as no match.
QString text(const CHIntent &record, const char *member)
{
    bool ok = false;
    return record.memberKind(QLatin1String(member)) == CHIntent::StringMember
               ? record.getString(QLatin1String(member), ok)
               : QString();
}

// Answers null for a missing member or one that is not an object, so callers test the pointer
// instead of catching an exception.
HSharedPtr child(const CHIntent &record, const char *member)
{
    if (record.memberKind(QLatin1String(member)) != CHIntent::HIntentMember)
        return HSharedPtr();
    bool ok = false;
    return record.getHIntent(QLatin1String(member), ok);
}

// The id stays empty if the lookup fills in nothing. That cannot produce a false match below,
// because collectMessageIds drops empty ids.
QString registryId(int statusId)
{
    QString id;
    CGlobal::getMessageId(statusId, id);
    return id;
}

bool containsIgnoringCase(const QStringList &list, const QString &value)
{
    return list.contains(value, Qt::CaseInsensitive);
}

} // namespace

bool CRestInterface::isQueuedUpdateActive() const
{
    const RecordsGuard guard(m_recordsMutex);
    return m_queuedUpdateDecision >= QueuePending && m_queuedUpdateDecision <= QueueCompleted;
}

// Takes the entry count from the queue namespace by a typed read, which may throw, and the
// entries' states from a separate GET of the expanded queue. decideQueuedUpdate relies on both the
// returned state and the stored count.
qint32 CRestInterface::getTaskQueueState()
{
    const RecordsGuard guard(m_recordsMutex);
    const QString queueName(KIVConst::NS_UPDATETASKQUEUE);
    QString etag;
    // Stored before anything can throw past it: a failed read leaves 0.
    m_taskQueueCount = 0;
    m_taskQueueCount = readLongLong(queueName, QString(KIVConst::KEY_MEMBERS_COUNT), etag);
    if (m_taskQueueCount <= 0)
        return 0;

    HSharedPtr expanded;
    QString expandedEtag;
    // Any failure of the expanded read, not only the generic one, leaves
    // the states unknown.
    if (mp_adapter->getUri(QString(KIVConst::URI_TASKQUEUE_EXPANDED), expanded, expandedEtag) != 0)
        return QueueUnreadable;
    // An answer without a member list counts as completed, not as unreadable: only a failed GET
    // gives 1.
    if (!expanded ||
        expanded->memberKind(QString(KIVConst::KEY_MEMBERS)) != CHIntent::HIntentListMember)
        return QueueCompleted;
    bool ok = false;
    const HIntentList members = expanded->getHIntentList(QString(KIVConst::KEY_MEMBERS), ok);
    // The first entry that is pending or in progress decides, and later ones are not looked at.
    // States Completed, InProgress, Pending give 88; with the last two swapped the result is 86.
    for (const HSharedPtr &entry : members) {
        if (!entry)
            continue;
        const QString state = text(*entry, "State");
        if (same(state, "Pending"))
            return QueuePending;
        if (same(state, "InProgress"))
            return QueueInProgress;
    }
    return QueueCompleted;
}

// Picks the record that holds the request, reads its queue flag, then combines the flag with the
// queue's state and count. The mutex is recursive because the reads and getTaskQueueState are
// called with it already held.
qint32 CRestInterface::decideQueuedUpdate()
{
    const RecordsGuard guard(m_recordsMutex);
    if (!mp_adapter->isRedfish()) {
        m_queuedUpdateDecision = NoTaskQueue;
        return m_queuedUpdateDecision;
    }
    ZIF_LOG(CLogger::INFO, QStringLiteral("This system generation is Mk10 or Higher."), 0);

    const QString settings(KIVConst::NS_SETTINGS), appliance(KIVConst::NS_VRSERVERSETTINGS);
    const QString flagMember = QStringLiteral("EnableOxaQueuedUpdates");
    QString etag;
    QString applianceState;
    bool applianceSource = false;
    // The cached appliance record is consulted only after a successful read; otherwise the agent's
    // own settings are the source.
    if (m_serverSettingsReadOk) {
        const HSharedPtr installState = child(m_records.serverSettings, "InstallState");
        if (installState) {
            applianceState = text(*installState, "State");
            // A State that is missing or not a string reads as empty, which differs from
            // "Uninitialized", so the appliance still becomes the source.
            applianceSource = !same(applianceState, "Uninitialized");
        }
    }
    bool queued = false;
    QString baseline;
    if (applianceSource) {
        // These typed reads come before any change to the decision or the count, so an exception
        // here leaves both at their earlier values.
        queued = readBool(appliance, flagMember, etag);
        baseline = readString(appliance, QStringLiteral("BaselineUri"), etag);
    } else {
        queued = readBool(settings, flagMember, etag);
        baseline = readString(settings, QStringLiteral("UriBaseline"), etag);
    }
    const bool baselineEmpty = baseline.isEmpty() || same(baseline, "None");

    qint32 q = getTaskQueueState();
    // The queue alone cannot tell finished from finished with a reboot owed. The appliance says so
    // by its install state; in the agent's settings any message id other than the queued-completed
    // one means the reboot is still owed.
    if (q == QueueCompleted) {
        if (applianceSource) {
            if (same(applianceState, "InstalledPendingReboot"))
                q = QueueRebootRequired;
        } else if (!same(readString(settings, QStringLiteral("MessageID"), etag),
                         "OxaQueuedUpdateCompleted")) {
            q = QueueRebootRequired;
        }
    }
    // Checked before the flag, so an unreadable queue is reported as 1 even when queued updates
    // are switched off.
    if (q == QueueUnreadable) {
        m_queuedUpdateDecision = QueueUnreadable;
        return m_queuedUpdateDecision;
    }

    const QString entries =
        QStringLiteral("Oxa Task Queue contains %1 number of entries.").arg(m_taskQueueCount);
    ZIF_LOG(CLogger::INFO, entries, 0);
    ZIF_LOG(CLogger::INFO, QStringLiteral("Oxa queued update flag is : %1.").arg(queued ? 1 : 0),
            0);
    ZIF_LOG(CLogger::INFO,
            QStringLiteral("Baseline URI empty is : %1.")
                .arg(baselineEmpty ? QStringLiteral("true") : QStringLiteral("false")),
            0);
    // With three entries, the first active one pending, a set flag gives 86 and a cleared flag
    // gives 84. An empty queue makes q 0, which is not a decision code, so the count is tested
    // first and 84 is stored instead.
    if (!queued) {
        ZIF_LOG(CLogger::INFO,
                QStringLiteral("Oxa queued update flag is : %1 in quenvale mode.").arg(0), 0);
        m_queuedUpdateDecision = NothingQueued;
    } else if (m_taskQueueCount > 0) {
        ZIF_LOG(CLogger::INFO, entries, 7);
        m_queuedUpdateDecision = q;
    } else {
        m_queuedUpdateDecision = NothingQueued;
    }
    return m_queuedUpdateDecision;
}

bool CRestInterface::isUpdatableByBmcOnly(const HSharedPtr &item)
{
    const RecordsGuard guard(m_recordsMutex);
    if (!item) {
        ZIF_LOG(CLogger::ERROR, QStringLiteral("Invalid task queue link."), 0);
        return false;
    }
    bool ok = false;
    const QStringList updaters = item->getStringList(QStringLiteral("updatableby"), ok);
    // Bmc must be the sole updater: an item listing Bmc and a second updater gives false, as does
    // a missing or empty list.
    return ok && updaters.size() == 1 && same(updaters.first(), "Bmc");
}

bool CRestInterface::isSystemResetRequired(const HSharedPtr &item)
{
    const RecordsGuard guard(m_recordsMutex);
    if (!item) {
        ZIF_LOG(CLogger::ERROR, QStringLiteral("Invalid task queue link."), 0);
        return false;
    }
    const HSharedPtr result = child(*item, "result");
    // Matches a part of the id, so a registry prefix in front of the name does not matter. An item
    // without a result object needs no reset.
    return result && text(*result, "MessageId")
                         .contains(QLatin1String("SystemResetRequired"), Qt::CaseInsensitive);
}

// Needs every item to be updatable by the BMC alone and at least one to ask for a reset. An item
// that cannot be read, or an empty queue, gives false.
bool CRestInterface::isTaskQueueRebootNeeded()
{
    const RecordsGuard guard(m_recordsMutex);
    COXAUpdateTask task(mp_adapter);
    QString etag;
    const HIntentList members =
        readList(QString(KIVConst::NS_UPDATETASKQUEUE), QString(KIVConst::KEY_MEMBERS), etag);
    ZIF_LOG(CLogger::ERROR, QStringLiteral("No of components in Oxa queue %1").arg(members.size()),
            0);
    bool resetSeen = false;
    for (const HSharedPtr &entry : members) {
        const QString link = entry ? text(*entry, "@odata.id") : QString();
        HSharedPtr item;
        const int code = task.getTaskQueueItem(link, item);
        if (code != 0) {
            ZIF_LOG(CLogger::ERROR,
                    QStringLiteral("Querying %1 Failed with %2").arg(link).arg(code), 0);
            return false;
        }
        if (!isUpdatableByBmcOnly(item))
            return false;
        // The loop goes on after a reset is found, because a later item with another updater still
        // turns the answer to false.
        if (isSystemResetRequired(item))
            resetSeen = true;
    }
    if (!resetSeen) {
        ZIF_LOG(CLogger::INFO,
                QStringLiteral("Reboot not needed for Bmc updateable components in task queue."),
                0);
        return false;
    }
    return true;
}

QString CRestInterface::scheduleStatusText(qint32 code)
{
    return CJsonInterface::scheduleStatusText(code);
}

// The code is stored first, so scheduleStatus reports it even when the read throws, "Schedule" is
// null or the write fails. Only the settings copy then lags behind.
int CRestInterface::setScheduleStatus(qint32 code, QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    m_scheduleStatus = code;
    const QString status = scheduleStatusText(code);
    const QString settings(KIVConst::NS_SETTINGS), member = QStringLiteral("Schedule");
    const HSharedPtr schedule = readObject(settings, member, etag);
    if (!schedule) {
        ZIF_LOG(CLogger::INFO,
                QStringLiteral("Schedule is null in KIV settings unable to set status = %1.")
                    .arg(status),
                0);
        return 1;
    }
    schedule->setString(QStringLiteral("ScheduleStatus"), status);
    const int result = writeObject(settings, member, schedule, etag);
    ZIF_LOG(CLogger::INFO,
            QStringLiteral("Schedule status set = %1. retCode=%2").arg(status).arg(result), 7);
    return result;
}

// Keeps the records' order and any duplicates, and skips null records and those without a
// "MessageID" string.
QStringList CRestInterface::collectMessageIds(const HIntentList &records)
{
    QStringList ids;
    for (const HSharedPtr &record : records) {
        if (!record)
            continue;
        const QString id = text(*record, "MessageID");
        if (!id.isEmpty())
            ids.append(id);
    }
    return ids;
}

// Works in three steps: gather the appliance's mode, message ids and schedule, map the install
// state to a status code, then fill the caller's schedule. A null schedule skips only the last
// step. An exception from a typed read on the way leaves the schedule unfilled.
void CRestInterface::syncScheduleFromQuarry(const QString &installState, const CHIntent &appliance,
                                            const HSharedPtr &schedule, QString &etag)
{
    const RecordsGuard guard(m_recordsMutex);
    QStringList additional;
    QString mode;
    bool modeGiven = false;
    if (const HSharedPtr state = child(appliance, "InstallState")) {
        bool ok = false;
        if (state->memberKind(QStringLiteral("AdditionalMessageIDs")) ==
            CHIntent::HIntentListMember)
            additional = collectMessageIds(
                state->getHIntentList(QStringLiteral("AdditionalMessageIDs"), ok));
        // Presence is kept apart from the text, since a member that is there but empty must not
        // trigger the fallback to the agent's settings below.
        modeGiven = state->hasMember(QStringLiteral("InstallOrStageOccurredViaMode"));
        mode = text(*state, "InstallOrStageOccurredViaMode");
    }

    QString dateTime, options;
    const HSharedPtr installSchedule = child(appliance, "InstallSchedule");
    // Without a date the status becomes 1 in memory only; setScheduleStatus is not called, so
    // nothing is sent. The date and options stay empty and are copied that way into the caller's
    // schedule.
    if (!installSchedule || !installSchedule->hasMember(QStringLiteral("DateTime"))) {
        m_scheduleStatus = 1;
        ZIF_LOG(CLogger::INFO, QStringLiteral("Schedule State reset to  Idle"), 0);
    } else {
        dateTime = text(*installSchedule, "DateTime");
        options = text(*installSchedule, "ScheduleOptions");
        const QDateTime scheduled = QDateTime::fromString(dateTime, Qt::ISODate);
        ZIF_LOG(CLogger::INFO,
                QStringLiteral("Schedule info available with Datetime=%1 and ScheduleOption=%2.")
                    .arg(dateTime, options),
                0);

        if (!modeGiven && !same(installState, "Pending")) {
            // The agent writes its mode back only into an appliance record
            // that carries the member; without it the agent's own record is
            // the only one that knows the automatic mode staged or deployed.
            refreshNamespace(QString(KIVConst::NS_SETTINGS), etag, false);
            mode = text(m_records.settings, "InstallOrStageOccurredViaMode");
        }
        const bool autoStaged = same(mode, getMessageKey(68));
        const bool autoDeployed = same(mode, getMessageKey(70));
        const bool missed = containsIgnoringCase(additional, registryId(64));
        const bool retry = containsIgnoringCase(additional, registryId(71));
        const bool alongWithDeploy = same(options, "StageAlongWithDeploy");
        // A lambda, so the namespace is read only in the states that need it, and there only when
        // the mode does not already say automatic deployment.
        auto selfUpdate = [&] {
            return readBool(QString(KIVConst::NS_VRKIV), QStringLiteral("IsSelfUpdate"), etag);
        };
        // Deferred because getOxaDateTime may wait between retries. The division truncates toward
        // zero: 59 seconds past the schedule gives 0 and still counts as on time, 60 seconds gives
        // -1. An unparsable date also gives 0, so it never counts as late.
        auto minutesToGo = [&]() -> qint64 {
            const QDateTime now = QDateTime::fromString(getOxaDateTime(etag), Qt::ISODate);
            if (!now.isValid() || !scheduled.isValid())
                return 0;
            return now.secsTo(scheduled) / 60;
        };

        // 0: the row keeps the code as it stands.
        int code = 0;
        const QString &s = installState;
        if (same(s, "Pending")) {
            code = alongWithDeploy ? 4 : 2;
        } else if (same(s, "Staging") || same(s, "Staged")) {
            // A stage not done automatically never reaches 7. For an automatic one, staging along
            // with deployment gives 7 at once, while stage-and-retry gives 7 only once the deploy
            // time has passed by a full minute.
            if (!autoStaged)
                code = alongWithDeploy ? 4 : 6;
            else if (alongWithDeploy)
                code = 7;
            else if (same(options, "StageImmediatelyAndRetryAtDeployTime") && minutesToGo() < 0)
                code = 7;
            else
                code = 6;
        } else if (same(s, "StageFailed")) {
            // A failed stage that was not automatic leaves the code at 0, so the earlier status
            // stands and nothing is written.
            if (autoStaged)
                code = same(options, "StageImmediately") ? 3 : 8;
        } else if (same(s, "Scheduled")) {
            // A missed schedule outranks a retry: with both ids present the code is 3, with the
            // retry id alone 5, with neither 6.
            code = missed ? 3 : retry ? 5 : 6;
        } else if (same(s, "Installing")) {
            if (autoDeployed || selfUpdate())
                code = 7;
        } else if (same(s, "InstallFailed") || same(s, "InstalledPendingReboot") ||
                   same(s, "Activating") || same(s, "Activated") || same(s, "ActivateFailed")) {
            // Automatic deployment or a self-update settles on 8 whether the install succeeded or
            // failed. Otherwise the order is missed, retry, then the stage option.
            if (autoDeployed || selfUpdate())
                code = 8;
            else
                code = missed ? 3 : retry ? 5 : alongWithDeploy ? 4 : 6;
        } else if (same(s, "ScheduleFailed")) {
            code = 3;
        } else {
            // Any state not named above, an empty one included, returns the status to 1.
            code = 1;
        }
        if (code != 0)
            setScheduleStatus(code, etag);
    }

    if (!schedule)
        return;
    schedule->setString(QStringLiteral("DateTime"), dateTime);
    schedule->setString(QStringLiteral("ScheduleOptions"), options);
    schedule->setString(QStringLiteral("ScheduleType"), QString());
    schedule->setLongLong(QStringLiteral("Recurrence"), 1);
    schedule->setString(QStringLiteral("ScheduledDelayedDateTime"), QString());
    // Must follow the mapping, since the text comes from the stored code. For a "Scheduled" state
    // with the missed id, setScheduleStatus has stored 3 by now, even if its write was refused.
    schedule->setString(QStringLiteral("ScheduleStatus"), scheduleStatusText());
}
