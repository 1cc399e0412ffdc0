// The operations on one task-queue item: the schedule, taking and running
// an item of the agent, finishing one an earlier run left behind, and
// waiting for an item another updater processes.
#include "oxaqueuedupdateexecutor.h"

#include "announcedwait.h"
#include "engines/install/install.h"
#include "global.h"
#include "logger.h"
#include "rest/kivmetadatainterface.h"
#include "rest/oxaupdatetask.h"
#include "timesource.h"

#include <functional>
#include <limits>
#include <stdexcept>

// Carries out one item of the BMC's task queue for the walk in execute() and reports what became
// of it. The steps share m_itemUpdate: expireItem, takeItem and finishInterruptedItem start a
// fresh one, the outcome is filled in, and the update is sent to the item's URI. Schedules are
// judged by the BMC's clock, not the host's. A restart or power-off is reported as complete before
// it is asked for and corrected if it did not start. An item of another updater is polled until it
// reaches a final state.
#define QUEUE_LOG(level, message, auditKind)                                                       \
    KIV_LOG_AS(COXAQueuedUpdateExecutor::LOG_SOURCE, (level), (message), (auditKind))

namespace {

// A missing item and a member that getString does not report as read both give a null string, so
// callers test with isEmpty() and need no null check of their own.
QString itemText(const HSharedPtr &item, const char *key)
{
    if (!item)
        return QString();
    bool ok = false;
    const QString text = item->getString(QLatin1String(key), ok);
    return ok ? text : QString();
}

// The item's state, 0 when it has none.
int itemState(const HSharedPtr &item)
{
    // The kind is checked before the read, so a state sent as text counts as no state. 0 is not a
    // final state, and waitForItem goes on polling.
    if (!item || item->memberKind(QStringLiteral("state")) != CHIntent::LongLongMember)
        return 0;
    bool ok = false;
    const qint64 state = item->getLongLong(QStringLiteral("state"), ok);
    return ok ? int(state) : 0;
}

// Tells waitForItem when to stop polling. Of the three, 3 is the one whose result is not examined
// for a failure; 0, 1 and 2 keep the wait going.
bool isFinalState(int state)
{
    return state == 3 || state == 4 || state == 5;
}

// A whole number of seconds from the BMC; anything else counts as 0.
qint64 secondsOf(const QString &text)
{
    // The whole text must be a base 10 number: " 90 " gives 90, while "90s", "1.5" and a number
    // beyond 64 bits give 0. A minus sign is accepted, so the result can be below 0.
    bool ok = false;
    const qint64 n = text.trimmed().toLongLong(&ok, 10);
    return ok ? n : 0;
}

QDateTime isoDateTime(const QString &text)
{
    // Text that does not parse gives an invalid time instead of an error; isEarlier then ranks it
    // before the valid ones.
    return QDateTime::fromString(text.trimmed(), Qt::ISODate);
}

} // namespace

// Gives unreadable times a fixed place in the order, on which checkSchedule, the walk and the
// restart checks rely. The order is strict: of two equal times, or two invalid ones, neither is
// earlier.
bool COXAQueuedUpdateExecutor::isEarlier(const QDateTime &a, const QDateTime &b)
{
    // A time that cannot be read is earlier than any valid one.
    if (!a.isValid())
        return b.isValid();
    if (!b.isValid())
        return false;
    return a < b;
}

// The code is passed on without logging, as it is no plain error to the callers: 72 means that the
// BMC does not have the item, which waitForItem and the walk wait out for a while.
int COXAQueuedUpdateExecutor::readItem(const QString &uri, HSharedPtr &item)
{
    return m_updateTask->getTaskQueueItem(uri, item);
}

// Sends m_itemUpdate as it stands, so it must have been reset to an object and filled in before.
// The code goes back to the caller because finishInterruptedItem clears the self-update marks only
// after a 0.
int COXAQueuedUpdateExecutor::writeItem(const QString &uri)
{
    const int code = m_updateTask->updateTaskQueueItem(uri, *m_itemUpdate);
    if (code != 0)
        logError(QStringLiteral("Updating task queue item failed with return code %1").arg(code));
    return code;
}

// Takes milliseconds but waits in whole seconds, the unit handed to waitFromOutside: 1500 becomes
// 1.
void COXAQueuedUpdateExecutor::sleepLong(qint64 milliseconds)
{
    // The length is the BMC's: capped, and a stop request ends it.
    (void)CGlobal::waitFromOutside(milliseconds / 1000,
                                   QStringLiteral("a Wait item's WaitTimeSeconds"));
}

// Puts the MessageId into a nested Result object. Nothing is sent here; the BMC learns of it with
// the next write of m_itemUpdate.
void COXAQueuedUpdateExecutor::setResult(const QString &messageId)
{
    QSharedPointer<CHIntent> result(new CHIntent());
    result->setString(QStringLiteral("MessageId"), messageId);
    m_itemUpdate->setHIntent(QStringLiteral("Result"), result);
}

// Second half of a restart or power-off run by takeItem, which has already sent State "Complete".
// After RebootStarted that State stays in m_itemUpdate and gains its result; after another code,
// such as NotDone from a refused resetServer, "Exception" replaces it. The update goes out at
// once, because the host may be down before the walk writes the item again.
int COXAQueuedUpdateExecutor::handOverOutcome(const QString &uri, int code)
{
    // Only a restart or power-off handed to the host is done; one that was
    // refused, not asked or failed leaves the item failed.
    if (code == RebootStarted) {
        setResult(QStringLiteral("Success"));
    } else {
        m_itemUpdate->setString(QStringLiteral("State"), QStringLiteral("Exception"));
        setResult(QStringLiteral("UpdateFailed"));
    }
    m_updateTask->updateTaskQueueItem(uri, *m_itemUpdate);
    // Codes other than RebootStarted become ItemFailed, which makes the walk set m_failureSeen and
    // stop.
    return code == RebootStarted ? code : int(ItemFailed);
}

// Outside a walk each call reads the time anew. While m_walkClock is set, the first valid answer
// is kept and later calls add the whole seconds passed on the boot clock: read at 50000 ms and
// asked again at 170500 ms, the kept time moves on by 120 s.
QDateTime COXAQueuedUpdateExecutor::bmcDateTime()
{
    // Moved on by the boot clock: a suspend of the host passes the BMC's
    // time too.
    if (m_walkClock && m_bmcTimeRead.isValid())
        return m_bmcTimeRead.addSecs((CTimeSource::current().bootClockMs() - m_bmcReadAtMs) / 1000);
    // Taken before the request, so that the time the answer needs counts as elapsed.
    const qint64 before = CTimeSource::current().bootClockMs();
    const QDateTime now =
        isoDateTime(mp_stateInterface ? mp_stateInterface->getOxaDateTime() : QString());
    // An invalid answer is not kept, so the next call asks again.
    if (m_walkClock && now.isValid()) {
        m_bmcTimeRead = now;
        m_bmcReadAtMs = before;
    }
    return now;
}

// An absent bound sets no limit, and expiry wins when both bounds apply. With the BMC at 12:00,
// Expire 11:00 gives ScheduleExpired, and StartAfter 13:00 alone gives ScheduleNotYet. Unreadable
// times follow isEarlier: without a BMC clock a readable StartAfter holds the item back and Expire
// does not end it, while an unreadable Expire against a readable clock counts as expired.
int COXAQueuedUpdateExecutor::checkSchedule(const HSharedPtr &item)
{
    const QDateTime now = bmcDateTime();
    const QString startAfter = itemText(item, "StartAfter");
    const QString expire = itemText(item, "Expire");
    const bool expired = !expire.isEmpty() && isEarlier(isoDateTime(expire), now);
    const bool waiting = !startAfter.isEmpty() && isEarlier(now, isoDateTime(startAfter));
    if (expired)
        return ScheduleExpired;
    return waiting ? ScheduleNotYet : ScheduleReached;
}

// Gives the item its final state without running its command. The update carries State and the
// agent's mark but no Result.
int COXAQueuedUpdateExecutor::expireItem(const QString &uri, const HSharedPtr &item)
{
    m_itemUpdate.reset(new CHIntent());
    const QString expired = QStringLiteral("Expired");
    m_itemUpdate->setString(QStringLiteral("State"), expired);
    m_itemUpdate->setString(QStringLiteral("ResultLog"), QLatin1String(AGENT_MARK));
    show(QStringLiteral("Component schedule expired for component %1, skip polling")
             .arg(itemText(item, "Filename")),
         Error);
    logError(QStringLiteral("Component state to be set to %1").arg(expired));
    return writeItem(uri);
}

// Marks the item "InProgress" on the BMC before its command runs, so that a walk that dies midway
// leaves an item finishInterruptedItem can settle. While written is false the return value says
// nothing about the command, which did not run. For Wait and for an unknown command the final
// State is left in m_itemUpdate for the walk to send; a restart or power-off also sends it here.
int COXAQueuedUpdateExecutor::takeItem(const QString &uri, const HSharedPtr &item, bool &written,
                                       bool &selfUpdate)
{
    written = false;
    selfUpdate = false;
    m_itemUpdate.reset(new CHIntent());
    logInfo(QStringLiteral("Component state set from %1 to %2")
                .arg(QStringLiteral("Pending"), QStringLiteral("InProgress")),
            true);
    m_itemUpdate->setString(QStringLiteral("State"), QStringLiteral("InProgress"));
    // recoverInterruptedItem looks for this mark in the item's log before it judges an interrupted
    // install.
    m_itemUpdate->setString(QStringLiteral("ResultLog"), QLatin1String(AGENT_MARK));
    const int code = m_updateTask->updateTaskQueueItem(uri, *m_itemUpdate);
    logInfo(QStringLiteral("Querying %1").arg(uri), false);
    logInfo(QStringLiteral("Content : %1").arg(m_itemUpdate->toJson()), true);
    if (code != 0) {
        logError(QStringLiteral("Updating task queue item failed with return code %1").arg(code));
        // The BMC may have taken the mark and lost only its answer or the
        // read-back: the item goes back as it was, or it would stay
        // "InProgress" with no walk to end it.
        CHIntent back;
        back.setString(QStringLiteral("State"), QStringLiteral("Pending"));
        // The former log goes back too, which takes the agent's mark off again unless it was there
        // before.
        back.setString(QStringLiteral("ResultLog"), itemText(item, "resultlog"));
        if (m_updateTask->updateTaskQueueItem(uri, back) != 0)
            logError(
                QStringLiteral("The task queue item %1 could not be put back to Pending").arg(uri));
        return NotDone;
    }
    // From here on the return value is that of the command.
    written = true;

    const QString text = itemText(item, "command");
    const int command = commandFromText(text);
    logInfo(QStringLiteral("Executing command %1").arg(text), true);
    const QString complete = QStringLiteral("Complete");
    switch (command) {
    case ApplyUpdate: {
        qint64 minutes = 0;
        if (item && item->memberKind(QStringLiteral("executiontimeoutminutes")) ==
                        CHIntent::LongLongMember) {
            bool ok = false;
            minutes = item->getLongLong(QStringLiteral("executiontimeoutminutes"), ok);
        }
        // The installer takes an int of milliseconds.
        const qint64 limit = std::numeric_limits<int>::max() / 60000;
        // The limit is 2147483647 / 60000 = 35791 minutes, whose 2147460000 ms still fit an int.
        // 90 minutes become 5400000 ms, 50000 minutes are cut to 35791, and a missing or negative
        // value gives 0.
        const int timeoutMs = int((minutes < 0 ? 0 : minutes > limit ? limit : minutes) * 60000);
        return deployComponent(item, selfUpdate, timeoutMs);
    }
    case ResetServer: {
        show(QStringLiteral("Processing Reset server request and overriding present KIV settings"),
             Information);
        m_itemUpdate->setString(QStringLiteral("State"), complete);
        // Complete before the host goes down, so the BMC moves on after it.
        m_updateTask->updateTaskQueueItem(uri, *m_itemUpdate);
        // True stands for a request of the queue, for which resetServer does not consult
        // m_rebootAllowed.
        const int r = resetServer(true);
        return handOverOutcome(uri, r);
    }
    case HostPoweroff: {
        show(QStringLiteral(
                 "Processing HostPoweroff server request and overriding present KIV settings"),
             Information);
        m_itemUpdate->setString(QStringLiteral("State"), complete);
        m_updateTask->updateTaskQueueItem(uri, *m_itemUpdate);
        const int r = powerOffHost();
        return handOverOutcome(uri, r);
    }
    case Wait: {
        const QString seconds = itemText(item, "waittimeseconds");
        show(QStringLiteral("Processing wait request, waiting for %1 number of seconds")
                 .arg(seconds),
             Information);
        const qint64 n = secondsOf(seconds);
        // 9223372036854775 seconds is the largest count whose milliseconds stay within 64 bits;
        // sleepLong divides by 1000 again.
        const qint64 limit = std::numeric_limits<qint64>::max() / 1000;
        sleepLong((n > limit ? limit : n) * 1000);
        m_itemUpdate->setString(QStringLiteral("State"), complete);
        m_itemUpdate->setString(QStringLiteral("ResultLog"), QLatin1String(AGENT_MARK));
        setResult(QStringLiteral("Success"));
        return ItemHandled;
    }
    // ItemFailed ends the walk, so the items behind an unknown command are not run.
    default:
        m_itemUpdate->setString(QStringLiteral("State"), QStringLiteral("Exception"));
        m_itemUpdate->setString(QStringLiteral("ResultLog"), QLatin1String(AGENT_MARK));
        setResult(QStringLiteral("UpdateNotApplicable"));
        show(QStringLiteral("Command is %1 : command execution is not implemented").arg(text),
             Error);
        return ItemFailed;
    }
}

// Waits for the remainder instead of starting over. With WaitTimeSeconds 600 and an item modified
// 250 s ago by the BMC's clock, 350 s are left. If one of the two times cannot be read, the full
// length is waited.
int COXAQueuedUpdateExecutor::finishWaitItem(const HSharedPtr &item)
{
    // What is left of the wait since the item was taken ("Modified").
    const qint64 limit = std::numeric_limits<qint64>::max() / 1000;
    qint64 seconds = secondsOf(itemText(item, "waittimeseconds"));
    // Clamped before the subtraction below, so that a huge or negative count cannot overflow it.
    seconds = seconds > limit ? limit : seconds < 0 ? 0 : seconds;
    const QDateTime taken = isoDateTime(itemText(item, "modified"));
    if (taken.isValid()) {
        const QDateTime now = bmcDateTime();
        if (now.isValid())
            seconds -= taken.secsTo(now);
    }
    // A "Modified" time ahead of the BMC's clock makes secsTo negative and the remainder longer
    // than the item's own wait, hence a second cap before the multiplication.
    sleepLong(seconds > limit ? limit * 1000 : seconds * 1000);
    m_itemUpdate->setString(QStringLiteral("State"), QStringLiteral("Complete"));
    m_itemUpdate->setString(QStringLiteral("ResultLog"), QLatin1String(AGENT_MARK));
    setResult(QStringLiteral("Success"));
    return ItemHandled;
}

// Settles an item that an earlier walk marked "InProgress" and left. A Wait is waited out, a
// power-off is asked for again, a restart is asked for unless the recorded boot shows that it took
// place, and an ApplyUpdate is judged from what the host holds, without installing again. The
// outcome gathers in m_itemUpdate and goes out with the write at the end.
int COXAQueuedUpdateExecutor::finishInterruptedItem(const QString &uri, const HSharedPtr &item)
{
    m_itemUpdate.reset(new CHIntent());
    const QString text = itemText(item, "command");
    const int command = commandFromText(text);
    logInfo(QStringLiteral("Command is %1").arg(text), false);
    const QString complete = QStringLiteral("Complete");
    int result = ItemHandled;
    bool finishingSelfUpdate = false;
    // "Complete" reaches the BMC before the host goes down, as when the
    // item was taken; only a restart or power-off handed over is success.
    const auto handOver = [&](const char *action, const std::function<int()> &run) {
        m_itemUpdate->setString(QStringLiteral("State"), complete);
        m_updateTask->updateTaskQueueItem(uri, *m_itemUpdate);
        // Logged as it came, then narrowed to RebootStarted or ItemFailed. The NotDone of a
        // missing reboot executor thus ends as an "Exception" too.
        int r = run();
        logInfo(QStringLiteral("The %1 action return code [%2]").arg(QLatin1String(action)).arg(r),
                true);
        if (r == RebootStarted) {
            setResult(QStringLiteral("Success"));
        } else {
            m_itemUpdate->setString(QStringLiteral("State"), QStringLiteral("Exception"));
            setResult(QStringLiteral("UpdateFailed"));
            r = ItemFailed;
        }
        // The corrected outcome is not sent here; the write at the end of the method does that.
        return r;
    };
    switch (command) {
    case HostPoweroff:
        result = handOver("hostpoweroff", [this] { return powerOffHost(); });
        break;
    case Wait:
        show(QStringLiteral("Wait for the Wait task to be completed"), Information);
        result = finishWaitItem(item);
        break;
    case ResetServer: {
        const QString recordedText = readText(PRODUCT_NAMESPACE, QStringLiteral("LastBootUptime"));
        QDateTime boot;
        // The reset records the boot time before anything else: with none
        // recorded, the walk died before the reset was asked for.
        const bool recorded =
            QDateTime::fromString(recordedText, QLatin1String(BOOT_TIME_FORMAT)).isValid();
        // With a recorded boot and a restart since then, the reset has done its work and just the
        // item's outcome is missing. Asking again would restart the host a second time.
        if (recorded && currentBootTime(boot) && isRestartSince(recordedText, boot)) {
            m_itemUpdate->setString(QStringLiteral("ResultLog"), QLatin1String(AGENT_MARK));
            setResult(QStringLiteral("Success"));
            m_itemUpdate->setString(QStringLiteral("State"), complete);
            break;
        }
        // Not done: asked for now.
        show(QStringLiteral("No restart since the reset server request was taken; processing "
                            "Reset server request and overriding present KIV settings"),
             Information);
        result = handOver("reset server", [this] { return resetServer(true); });
        break;
    }
    case ApplyUpdate: {
        const QString inProgress = QStringLiteral("InProgress");
        // A self-update is judged by the version of the running agent, another package by the note
        // of its install.
        if (isSelfUpdatePending()) {
            logInfo(QStringLiteral("Component state is %1 : updatable by agent, self update mode")
                        .arg(inProgress),
                    true);
            result = completeSelfUpdateItem(item);
            finishingSelfUpdate = true;
        } else {
            logInfo(QStringLiteral("Component state is %1 : updatable by agent, needs recovery")
                        .arg(inProgress),
                    true);
            result = recoverInterruptedItem(item);
        }
        break;
    }
    default:
        m_itemUpdate->setString(QStringLiteral("ResultLog"), QLatin1String(AGENT_MARK));
        m_itemUpdate->setString(QStringLiteral("State"), QStringLiteral("Exception"));
        setResult(QStringLiteral("UpdateNotApplicable"));
        logInfo(QStringLiteral("Command is %1 : command execution is not implemented").arg(text),
                true);
        result = ItemFailed;
        break;
    }
    // The self-update's marks go once its item's outcome is on the BMC:
    // a walk that dies before finds them and finishes the item again.
    if (writeItem(uri) == 0 && finishingSelfUpdate)
        clearSelfUpdateMarks();
    return result;
}

// Removes the three traces of a self-update: IsSelfUpdate, VRRUXPID and the install record. A
// failed write is logged and the others are still tried. Call it after the item's outcome is on
// the BMC, or when no such item is in progress, because finishing the item again depends on these
// marks.
void COXAQueuedUpdateExecutor::clearSelfUpdateMarks()
{
    if (!mp_stateInterface ||
        mp_stateInterface->setBool(QLatin1String(PRODUCT_NAMESPACE), QStringLiteral("IsSelfUpdate"),
                                   false) != 0)
        logWarn(QStringLiteral("Writing %1 failed").arg(QStringLiteral("IsSelfUpdate")));
    if (!mp_stateInterface || mp_stateInterface->setInt(QLatin1String(PRODUCT_NAMESPACE),
                                                        QStringLiteral("VRRUXPID"), 0) != 0)
        logWarn(QStringLiteral("Writing %1 failed").arg(QStringLiteral("VRRUXPID")));
    CInstall::removeSelfUpdateRecord();
}

// Judges an interrupted install without repeating it. The result is NotDone with an empty
// m_itemUpdate if the item's log lacks the agent's mark, ItemHandled if the install note confirms
// the package, and ItemFailed otherwise.
int COXAQueuedUpdateExecutor::recoverInterruptedItem(const HSharedPtr &item)
{
    m_itemUpdate.reset(new CHIntent());
    if (!itemText(item, "resultlog").contains(QLatin1String(AGENT_MARK), Qt::CaseInsensitive))
        return NotDone;
    // A walk that died after the package manager installed the package but
    // before the item was written: the note of its install and the package
    // database tell.
    HSharedPtr component;
    if (item && item->memberKind(QStringLiteral("component")) == CHIntent::HIntentMember) {
        bool ok = false;
        component = item->getHIntent(QStringLiteral("component"), ok);
    }
    // The package name is in the nested component. Without one the name is empty, no note is asked
    // for and the item ends as failed.
    const QString fileName = itemText(component, "filename");
    if (!fileName.isEmpty() && CInstall::takeQueuedInstallNote(fileName)) {
        logInfo(QStringLiteral("Component %1 is installed at its version: the interrupted item "
                               "is complete")
                    .arg(fileName),
                true);
        m_itemUpdate->setString(QStringLiteral("ResultLog"), QLatin1String(AGENT_MARK));
        m_itemUpdate->setString(QStringLiteral("State"), QStringLiteral("Complete"));
        setResult(QStringLiteral("Success"));
        return ItemHandled;
    }
    m_itemUpdate->setString(QStringLiteral("State"), QStringLiteral("Exception"));
    setResult(QStringLiteral("UpdateFailed"));
    return ItemFailed;
}

// Settles the self-update item once an agent process runs after it. This method fills m_itemUpdate
// and, on failure, sets m_failureSeen and SelfUpdateStatus; finishInterruptedItem then sends the
// update and clears the marks.
int COXAQueuedUpdateExecutor::completeSelfUpdateItem(const HSharedPtr &item)
{
    m_itemUpdate.reset(new CHIntent());
    bool ok = false;
    // A text that is empty or no number becomes 0, which leaves the decision to outcome.installed.
    int code = m_returnCodeText.trimmed().toInt(&ok, 10);
    if (!ok)
        code = 0;
    // Done only when the running agent is the package's version or newer,
    // whatever the old process knew; the item's log is that package's own
    // run, never the newest entry of the shared component log.
    const CInstall::SelfUpdateOutcome outcome = CInstall::selfUpdateOutcome();
    const bool done = code != ItemFailed && outcome.installed;
    const QString state = stateTextForResult(done ? ItemHandled : ItemFailed);
    const QString logText = outcome.log;
    // The BMC gets the end of the log, the component log below the whole of it.
    const QString tail = tailOfLog(logText);
    logInfo(QStringLiteral("Updating taskqueue state to %1").arg(state), true);
    m_itemUpdate->setString(QStringLiteral("State"), state);
    m_itemUpdate->setString(QStringLiteral("ResultLog"), tail.isNull() ? QStringLiteral("") : tail);
    setResult(done ? QStringLiteral("Success") : QStringLiteral("UpdateFailed"));
    if (!done) {
        m_failureSeen = true;
        logError(QStringLiteral("The self-update to %1 did not install: the running agent is "
                                "older (package manager exit status %2)")
                     .arg(outcome.package.isEmpty() ? QStringLiteral("the agent's package")
                                                    : outcome.package)
                     .arg(outcome.exitStatus));
        if (!mp_stateInterface || mp_stateInterface->setString(QLatin1String(PRODUCT_NAMESPACE),
                                                               QStringLiteral("SelfUpdateStatus"),
                                                               QStringLiteral("Failed")) != 0)
            logWarn(QStringLiteral("Writing %1 failed").arg(QStringLiteral("SelfUpdateStatus")));
    }
    const QString fileName = itemText(item, "Filename");
    // A return value other than 0 means that the log was not written; the item's outcome does not
    // depend on it.
    if (CInstall::writeComponentLog(fileName, logText))
        logWarn(QStringLiteral("Writing compont log failed for component %1").arg(fileName));
    if (mp_stateInterface) {
        try {
            // The walk that started the self-update saved this flag at its end, since
            // m_rebootAllowed does not outlive that process. If the read throws, the present value
            // stays.
            m_rebootAllowed = mp_stateInterface->getBool(QLatin1String(SETTINGS_NAMESPACE),
                                                         QStringLiteral("RebootAllowed"));
        } catch (const std::exception &e) {
            logWarn(QString::fromUtf8(e.what()));
        }
    }
    return done ? ItemHandled : ItemFailed;
}

// Without a reboot executor the host is not asked. NotDone is not RebootStarted, so takeItem and
// finishInterruptedItem record a failed item.
int COXAQueuedUpdateExecutor::powerOffHost(int)
{
    return m_rebootExecutor ? m_rebootExecutor->performHostPowerOff() : NotDone;
}

// Polls an item without changing it. ItemHandled means that a final state was reached, even a bad
// one, and finalState tells which; NotDone means that the time ran out, with finalState 0. The
// item's result also goes into m_failureSeen and m_rebootNeeded, where a failure clears the wish
// for a reboot.
int COXAQueuedUpdateExecutor::waitForItem(const QString &uri, int &finalState)
{
    finalState = 0;
    const qint64 start = CGlobal::monotonicMs();
    // Deadlines are lengths counted from start on the monotonic clock, so a step of the wall clock
    // neither stretches nor cuts the wait.
    qint64 deadline = ITEM_WAIT_MS;
    CAnnouncedWait notice(QStringLiteral("the Oxa task queue item %1").arg(uri), ITEM_WAIT_MS);
    int polls = 1;
    bool gone = false;
    QString fileName;
    HSharedPtr item;
    for (;;) {
        HSharedPtr read;
        const int code = readItem(uri, read);
        bool goneNow = false;
        // A readable item is examined and 72 starts the deadline for a missing one. After another
        // failure the loop polls again with the deadline as it was.
        if (code == 0 && read) {
            item = read;
            fileName = itemText(item, "Filename");
            const int state = itemState(item);
            if (isFinalState(state)) {
                show(QStringLiteral("Component [%1] deployment completed").arg(fileName), Error,
                     false);
                // With a failure already seen, the item's result is not examined: it can neither
                // clear the failure nor ask for a reboot.
                if (!m_failureSeen) {
                    if (state != 3)
                        m_failureSeen = isFailureResult(item);
                    logInfo(QStringLiteral("Non type D Component state is %1.")
                                .arg(COXAUpdateTask::taskStateToString(state)),
                            true);
                    if (m_failureSeen)
                        m_rebootNeeded = false;
                    else if (!m_rebootNeeded)
                        m_rebootNeeded = isRebootRequiredResult(item);
                }
                finalState = state;
                return ItemHandled;
            }
            // The item can be read, so the full limit applies again in place of the one for a
            // missing item, still counted from start.
            deadline = ITEM_WAIT_MS;
        } else if (code == 72) {
            goneNow = true;
            // 72 is the 404 answer. The deadline is set at the first one, from the time passed so
            // far; moving it at each poll would keep pushing the end away.
            if (!gone) {
                gone = true;
                deadline = CGlobal::monotonicMs() - start + ITEM_GONE_MS;
            }
        }
        CGlobal::msleep(ITEM_POLL_MS);
        notice.progress();
        ++polls;
        // polls / 2 takes two polls for a minute, so poll 20 reports 10 minutes. A change of
        // ITEM_POLL_MS has to be carried over here.
        if (polls % 20 == 0)
            show(QStringLiteral("Waited for the Oxa task queue for %1 minutes").arg(polls / 2),
                 Information);
        // Tested after the poll, so the item is read at least once. The last answer picks the
        // message: gone, or there but unfinished.
        if (CGlobal::monotonicMs() - start > deadline) {
            if (goneNow)
                show(QStringLiteral("GET command for %1 failed with return code 404, Task queue "
                                    "URI might have deleted. Please retry the operation to update "
                                    "other pending task queue items.")
                         .arg(uri),
                     Error, false);
            else
                show(QStringLiteral("Component %1 not completed within one hour timeout period")
                         .arg(fileName),
                     Error, false);
            return NotDone;
        }
    }
}
