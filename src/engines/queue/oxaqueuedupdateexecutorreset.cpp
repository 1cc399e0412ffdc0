// Restarts in the queued-update mode: the reset itself, whether one took
// place since it was asked for, and whether ACTIVATE may go ahead.
#include "oxaqueuedupdateexecutor.h"

#include "global.h"
#include "logger.h"
#include "rest/kivmetadatainterface.h"
#include "rest/oxaupdatetask.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"

#include <stdexcept>

namespace {

// For these requestors resetServer restarts the host only when the request status is
// InstalledPendingReboot. The whole name must match, in upper or lower case.
const char *const kManagerRequestors[] = {"VRN Quarry", "VRQuarry", "Oxa Relay Pack"};
const QString kPendingReboot = QStringLiteral("InstalledPendingReboot");

bool isManagerRequestor(const QString &requestor)
{
    for (const char *name : kManagerRequestors) {
        if (requestor.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Two texts mean that no boot is recorded: recordBootTime writes an empty one when the boot time
// cannot be read, and execute() writes "None".
bool isUnset(const QString &recorded)
{
    return recorded.isEmpty() || recorded.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0;
}

} // namespace

// A missing interface, a failed read and an empty value look the same to the caller: an empty
// string.
QString COXAQueuedUpdateExecutor::readText(const char *nameSpace, const QString &key) const
{
    if (!mp_stateInterface)
        return QString();
    try {
        return mp_stateInterface->getString(QLatin1String(nameSpace), key);
    } catch (const std::exception &e) {
        KIV_LOG_AS(LOG_SOURCE, CLogger::WARN, QString::fromUtf8(e.what()), 0);
        return QString();
    }
}

// A failure is logged here, so callers can leave the return value unused.
bool COXAQueuedUpdateExecutor::writeText(const char *nameSpace, const QString &key,
                                         const QString &value)
{
    if (mp_stateInterface &&
        mp_stateInterface->setString(QLatin1String(nameSpace), key, value) == 0)
        return true;
    logWarn(QStringLiteral("Writing %1 failed").arg(key));
    return false;
}

// Sets bootTime only when it returns true. 10:15:42.730 becomes 10:15:42.000, equal to the same
// boot read back from its recorded text.
bool COXAQueuedUpdateExecutor::currentBootTime(QDateTime &bootTime)
{
    QDateTime boot;
    if (!CGlobal::getLastBootTime(boot) || !boot.isValid())
        return false;
    // The recorded text holds whole seconds.
    bootTime = boot.addMSecs(-boot.time().msec());
    return true;
}

// Stores the present boot as the mark against which isRestartSince later looks for a restart. An
// unreadable boot time is stored as an empty text, so that no older mark makes a past restart look
// like the awaited one.
void COXAQueuedUpdateExecutor::recordBootTime()
{
    QDateTime boot;
    const bool ok = currentBootTime(boot);
    writeText(PRODUCT_NAMESPACE, QStringLiteral("LastBootUptime"),
              ok ? boot.toLocalTime().toString(QLatin1String(BOOT_TIME_FORMAT))
                 : QStringLiteral(""));
}

// Three gates come before the restart: the boot time must be readable, a restart the queue did not
// request needs m_rebootAllowed, and a manager's request must have reached InstalledPendingReboot.
// A closed gate returns NotDone; callers compare the result with RebootStarted.
int COXAQueuedUpdateExecutor::resetServer(bool requestedByQueue)
{
    QDateTime boot;
    const bool bootKnown = currentBootTime(boot);
    // Recorded ahead of the other gates, so that a restart done by hand after a refusal is still
    // recognised.
    writeText(PRODUCT_NAMESPACE, QStringLiteral("LastBootUptime"),
              bootKnown ? boot.toLocalTime().toString(QLatin1String(BOOT_TIME_FORMAT))
                        : QStringLiteral(""));
    // Without this mark a later walk could not tell whether the restart took place.
    if (!bootKnown) {
        show(QStringLiteral("Reset server request is not processed by KIV as server uptime is "
                            "empty or cannot be read"),
             Information, false);
        return NotDone;
    }
    const QString rebootRequired = QStringLiteral("OxaQueuedUpdateRebootRequired");
    // A reset item of the queue overrides the reboot setting; the walk's own wish for a reboot
    // does not, and leaves the message that one is required.
    if (!requestedByQueue && !m_rebootAllowed) {
        m_statusId = StatusRebootRequired;
        writeText(SETTINGS_NAMESPACE, QStringLiteral("MessageID"), rebootRequired);
        recordBootTime();
        show(QStringLiteral("Reset server request is not processed by KIV"), Information, false);
        show(QStringLiteral("Set the kiv service mode to autodeployreboot using command kiv -set "
                            "mode=autodeployreboot or issue kiv -deployreboot ondemand command"),
             Information, false);
        return NotDone;
    }

    const QString requestor = readText(PRODUCT_NAMESPACE, QStringLiteral("OperationRequestor"));
    if (!isManagerRequestor(requestor)) {
        show(QStringLiteral("Processing reset server request"), Information, false);
        // Set before the restart, since the host may go down before the walk writes its closing
        // message.
        m_statusId = StatusRebootRequired;
        writeText(SETTINGS_NAMESPACE, QStringLiteral("MessageID"), rebootRequired);
    } else {
        QString state = readText(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
        if (state.compare(kPendingReboot, Qt::CaseInsensitive) != 0) {
            show(QStringLiteral("Current state is %1, KIV will Wait for 30 seconds for the state "
                                "to be moved to InstalledPendingReboot by Quarry.")
                     .arg(state),
                 Error, false);
            // The manager may still be about to change the status. The sync after the pause comes
            // before the second read, which could otherwise return the old value.
            CGlobal::msleep(MANAGER_GRACE_MS);
            if (mp_stateInterface) {
                mp_stateInterface->syncFromZEV(true, true, true, true);
                mp_stateInterface->syncFromQYNamespace(true);
            }
            state = readText(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"));
        }
        if (state.compare(kPendingReboot, Qt::CaseInsensitive) != 0) {
            show(QStringLiteral("Operation requestor is %1 and state is %2, could not honor the "
                                "reset server request")
                     .arg(requestor, state),
                 Information, false);
            show(QStringLiteral("Manually reboot the server or set the kiv service mode to "
                                "autodeployreboot using command kiv -set mode=autodeployreboot "
                                "or issue kiv -deployreboot ondemand command once the state is "
                                "changed to InstalledPendingReboot by Quarry"),
                 Information, false);
            QList<int> none;
            setStateAndMessage(state, StatusRebootNotHonored, none);
            return NotDone;
        }
        show(QStringLiteral("Operation requestor is %1 and state is %2 continue processing reset "
                            "server request")
                 .arg(requestor, state),
             Information, false);
    }
    if (!m_rebootExecutor)
        return NotDone;
    if (requestedByQueue)
        m_rebootExecutor->setResetServerTask(true);
    return m_rebootExecutor->execute();
}

// True when the host restarted both after the given time and after the boot in LastBootUptime.
// Last component at 10:00, recorded boot 08:00, present boot 10:20: true. Present boot still
// 08:00: false. With nothing recorded it is false whatever the times, as there is no mark to
// compare with.
bool COXAQueuedUpdateExecutor::isRebootPerformedSince(const QDateTime &time)
{
    QDateTime boot;
    // With an invalid boot, a valid time is not earlier and the answer becomes false.
    if (!currentBootTime(boot))
        boot = QDateTime();
    const QString recordedText = readText(PRODUCT_NAMESPACE, QStringLiteral("LastBootUptime"));
    bool answer = true;
    if (time.isValid())
        answer = isEarlier(time, boot);
    bool performed = false;
    if (!isUnset(recordedText))
        performed = answer && isRestartSince(recordedText, boot);
    if (performed) {
        logInfo(QStringLiteral("Requested reboot is already performed"), true);
    } else {
        logInfo(QStringLiteral("Last reboot time is not set, reboot is not yet performed"), true);
        answer = false;
    }
    logInfo(QStringLiteral("Recorded last boot time : %1").arg(recordedText), false);
    logInfo(QStringLiteral("Actual last boot time   : %1")
                .arg(boot.isValid() ? boot.toLocalTime().toString(QLatin1String(BOOT_TIME_FORMAT))
                                    : QString()),
            false);
    logInfo(QStringLiteral("last component modified time   : %1")
                .arg(time.isValid() ? time.toString(Qt::ISODate) : QString()),
            false);
    return answer;
}

// A negative answer from the boot id means that it cannot decide. Then the recorded boot plus
// REBOOT_SLACK_SECONDS must lie before the current one, so that a small shift of the computed boot
// time is no restart. Text that does not parse ranks before a valid boot, hence the tests
// finishInterruptedItem and isRebootPerformedSince make before they call.
bool COXAQueuedUpdateExecutor::isRestartSince(const QString &recordedText,
                                              const QDateTime &currentBoot)
{
    // The boot id tells a restart from a step of the wall clock, which
    // moves the boot time computed from the uptime.
    const int byId = CGlobal::restartSinceBootText(recordedText);
    if (byId >= 0)
        return byId == 1;
    const QDateTime recorded = QDateTime::fromString(recordedText, QLatin1String(BOOT_TIME_FORMAT))
                                   .addSecs(REBOOT_SLACK_SECONDS);
    return isEarlier(recorded, currentBoot);
}

// If the queue already waits for a reboot, activation may go ahead until that reboot has happened.
// Otherwise the queue is read, and a pending UEFI-only item has to be next in line.
bool COXAQueuedUpdateExecutor::isActivationAllowed()
{
    const QString recorded = readText(PRODUCT_NAMESPACE, QStringLiteral("LastBootUptime"));
    const int mode = mp_stateInterface ? mp_stateInterface->decideQueuedUpdate() : 0;
    logInfo(QStringLiteral("Mode of update is detected as %1.").arg(mode), true);
    if (mode == StatusRebootRequired) {
        QDateTime boot;
        if (currentBootTime(boot) && isRestartSince(recorded, boot)) {
            show(QStringLiteral("Reboot detected. Use -verify command to move the state to "
                                "activated"),
                 Information);
            return false;
        }
        return true;
    }

    // Serves when the state interface has no adapter. With neither, the member list stays empty
    // and the answer is no.
    CRestAdapter *adapter = m_restAdapter;
    if (mp_stateInterface && mp_stateInterface->restInterface() &&
        mp_stateInterface->restInterface()->adapter())
        adapter = mp_stateInterface->restInterface()->adapter();
    HIntentList members;
    if (adapter) {
        CHIntent queue;
        QString etag;
        bool ok = false;
        if (adapter->getTaskQueue(queue, etag) == 0 &&
            queue.memberKind(QStringLiteral("Members")) == CHIntent::HIntentListMember)
            members = queue.getHIntentList(QStringLiteral("Members"), ok);
    }
    int lastState = -1;
    for (int i = 0; i < members.size(); ++i) {
        const HSharedPtr &member = members.at(i);
        bool ok = false;
        const QString uri = member ? member->getString(QStringLiteral("@odata.id"), ok) : QString();
        HSharedPtr item;
        if (uri.isEmpty() || readItem(uri, item) != 0 || !item)
            continue;
        int state = 0;
        if (item->memberKind(QStringLiteral("state")) == CHIntent::LongLongMember)
            state = int(item->getLongLong(QStringLiteral("state"), ok));
        // Next in line means first in the queue or behind an item in state 3. States 3, 3, 1 allow
        // activation if the third item is UEFI-only; 3, 2, 1 do not, as the second is unfinished.
        if (state == 1 && isUefiOnlyComponent(item) && (i == 0 || lastState == 3))
            return true;
        lastState = state;
    }
    show(QStringLiteral("Current deploy status is %1. Activation cannot be performed.")
             .arg(readText(SETTINGS_NAMESPACE, QStringLiteral("RequestStatus"))),
         Information, false);
    return false;
}
