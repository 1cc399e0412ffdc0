/*
 * Stops the KIV service on this host and records the outcome in ServiceState on the BMC. execute()
 * checks the firmware, passes the gate in isCommandAllowed(), sends the stop request while holding
 * the REST lock if it can get it, then waits and polls until the service process has really ended.
 * Paths that find the service stopped end in finishStopped(), which writes the state and the audit
 * record. The ServiceControlState helpers defined here also serve the start command.
 */
#include "stopcommandexecutor.h"

#include "app/vrtoolsapplication.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QFile>

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#define STOP_LOG(level, message, auditKind)                                                        \
    KIV_LOG_AS(CStopCommandExecutor::LOG_SOURCE, (level), (message), (auditKind))

namespace ServiceControlState {

// A null state and any std::exception give an empty string, so the gates see a status that is not
// under way. Other exception types pass through.
QString text(CKIVMetaDataInterface *state, const QString &name, const QString &key)
{
    if (!state)
        return QString();
    try {
        return state->getString(name, key);
    } catch (const std::exception &) {
        return QString();
    }
}

// Fails the same way as text(), with false. For IsSelfUpdate that means the self-update exemption
// does not apply.
bool flag(CKIVMetaDataInterface *state, const QString &name, const QString &key)
{
    if (!state)
        return false;
    try {
        return state->getBool(name, key);
    } catch (const std::exception &) {
        return false;
    }
}

// Goes by the ending alone. "Pending" and "Activating" match too, so callers that want to let
// those through must test them first; "Installed", "InstalledPendingReboot" and an empty status do
// not match.
bool isUnderWay(const QString &requestStatus)
{
    return requestStatus.endsWith(QLatin1String("ing"), Qt::CaseInsensitive);
}

bool sameWord(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

void audit(const char *source, const QString &text)
{
    if (!CGlobal::mp_logger)
        return;
    // The write stands on the left of the condition so that it runs even with a null source; the
    // source decides only whether a failure is logged. The flush follows either way.
    if (!CGlobal::mp_logger->writeAuditRecord(text, 0, QString(), false, 3) && source)
        KIV_LOG_AS(source, CLogger::WARN,
                   QStringLiteral("Writing audit record failed: %1").arg(text), 0);
    CGlobal::mp_logger->flushAudit();
}

void flushConsole()
{
    fflush(stdout);
}

} // namespace ServiceControlState

namespace {

using namespace ServiceControlState;

const QString kVrKiv = QString(KIVConst::NS_VRKIV);
const QString kSettings = QString(KIVConst::NS_SETTINGS);

// Decisions compared with getQueuedUpdateDecision(). The 0 used when there is no state equals
// neither, so it does not block a stop.
constexpr int kBaselineImagePath = 85;
constexpr int kQueuedUpdateInProgress = 88;

// A substring test in any case. An empty mode is not on-demand, so finishStopped() then records
// "Stopped".
bool isOnDemand(const QString &mode)
{
    return mode.contains(QLatin1String("onDemand"), Qt::CaseInsensitive);
}

} // namespace

CStopCommandExecutor::CStopCommandExecutor(bool quietMode, bool secondQuiet,
                                           const CVRToolsServiceManagerSharedPtr &serviceManager,
                                           CRestAdapter *restAdapter, CKIVMetaDataInterface *state)
    : CCommandExecutor(quietMode, secondQuiet, state), mp_serviceManager(serviceManager),
      mp_restAdapter(restAdapter), mp_state(state), m_firmwareOk(false)
{
    // The manager is used unchecked from here on, whereas the adapter and the state are allowed to
    // be null.
    if (!mp_serviceManager)
        throw std::runtime_error("Uninitialized pointer of type CVRToolsServiceManagerSharedPtr");
}

CStopCommandExecutor::~CStopCommandExecutor() = default;

bool CStopCommandExecutor::isCommandAllowed()
{
    // Without suitable firmware or the KIV namespace there is no stored request to protect, so the
    // stop passes without a message. m_firmwareOk comes from execute(), which must set it first.
    if (!m_firmwareOk || !mp_restAdapter || !mp_restAdapter->kivNamespaceExists())
        return true;
    const QString requestStatus = text(mp_state, kSettings, QStringLiteral("RequestStatus"));
    const int decision = mp_state ? mp_state->getQueuedUpdateDecision() : 0;
    const QString requestor = text(mp_state, kVrKiv, QStringLiteral("OperationRequestor"));
    const bool selfUpdate = flag(mp_state, kVrKiv, QStringLiteral("IsSelfUpdate"));

    // This case is settled before the request status is looked at: an administrator's queued
    // update blocks the stop whatever that status is, unless it is a self-update.
    if (decision == kQueuedUpdateInProgress && sameWord(requestor, "OS Administrator")) {
        if (selfUpdate)
            return true;
        displayMessage(
            QStringLiteral("Stop command is not allowed when Oxa queued update is in progress"),
            false, true, Information, 0);
        return false;
    }

    bool allowed = true;
    // Has to come before isUnderWay(), which would match both words by their ending.
    if (sameWord(requestStatus, "Pending") || sameWord(requestStatus, "Activating")) {
        allowed = true;
    } else if (isUnderWay(requestStatus)) {
        // "Staging" with decision 85 or 88 is refused, with 0 it is allowed. "Installing" during a
        // self-update is allowed under any decision that gets this far.
        allowed = (selfUpdate && sameWord(requestStatus, "Installing")) ||
                  (decision != kBaselineImagePath && decision != kQueuedUpdateInProgress);
    }
    if (!allowed) {
        displayMessage(QStringLiteral("Current deploy status is %1. stop command is not allowed")
                           .arg(requestStatus),
                       false, true, Information, 0);
        return false;
    }
    // Only a warning; a scheduled deploy does not hold up the stop.
    if (sameWord(requestStatus, "Scheduled"))
        displayMessage(QStringLiteral("A deploy request has been Scheduled at %1. Scheduled deploy "
                                      "request will not be processed when the service is stopped.")
                           .arg(mp_state ? mp_state->getScheduledDateTime() : QString()),
                       false, true, Information, 0);
    // Printed when the gate opens, before execute() has asked for the service status, so it does
    // not mean that the service has ended.
    displayMessage(QStringLiteral("KIV Service accepted the stop request successfully"), false,
                   true, Information, 0);
    return true;
}

int CStopCommandExecutor::execute()
{
    m_firmwareOk = mp_restAdapter && mp_restAdapter->checkMinimumFirmware() == 0;
    // Read before the stop and passed on to finishStopped(), where it chooses the recorded state.
    const QString mode = text(mp_state, kVrKiv, QStringLiteral("Mode"));
    if (!isCommandAllowed())
        return 15;

    const QString notStopped = QStringLiteral("KIV Service could not be stopped");
    const QString stopped = QStringLiteral("KIV Service stopped successfully");
    int status = mp_serviceManager->getServiceStatus();
    switch (status) {
    case CVRToolsServiceManager::Running: {
        // The service must not be cut off in the middle of a BMC call: the
        // request goes while this process holds the REST lock, when it can
        // be had within the BMC steps' budget; the stop goes in any case.
        const qint64 holder = restLockHolder();
        if (holder > 0) {
            displayMessage(QStringLiteral("Waiting for the BMC REST lock held by process %1 (at "
                                          "most %2 seconds)")
                               .arg(holder)
                               .arg(CVRTOOLSApplication::SERVICE_CONTROL_BMC_BUDGET_MS / 1000),
                           false, true, Information, 0);
            flushConsole();
        }
        // The lock is taken just around the stop request. A null adapter or a failed lock is
        // logged and the stop still goes ahead.
        const bool locked = mp_restAdapter && mp_restAdapter->lock() == 0;
        if (!locked)
            STOP_LOG(CLogger::ERROR,
                     QStringLiteral("Unable to lock oxarest.lock; stopping the service without it"),
                     0);
        displayMessage(QStringLiteral("KIV Service is running; stopping it"), false, true,
                       Information, 0);
        (void)mp_serviceManager->stopService();
        // Released before the wait, because the ending service still has a state write to make,
        // and only if it was obtained.
        if (locked)
            mp_restAdapter->unlock();
        displayMessage(
            QStringLiteral("Waiting %1 seconds for KIV Service to end").arg(STOP_WAIT_MS / 1000),
            false, true, Information, 0);
        // The wait takes 20 seconds; unflushed text in a pipe or file would appear only after it.
        flushConsole();
        CVRTOOLSApplication::sleepProcessingEvents(STOP_WAIT_MS);
        status = endedStatus();
        if (status == CVRToolsServiceManager::Stopped) {
            displayMessage(stopped, false, true, Information, 0);
            return finishStopped(mode);
        }
        // After the first wait only a pending stop is worth polling. Any other status, "Running"
        // included, is reported as not stopped.
        if (status != CVRToolsServiceManager::StopPending) {
            displayMessage(notStopped, false, true, Information, 0);
            return 1;
        }
        // The bound counts from here, so the first 20 seconds are not part of it. A monotonic
        // clock keeps changes of the system time from shortening or stretching the wait.
        const qint64 started = CGlobal::monotonicMs();
        const qint64 bound = CGlobal::scaledTimeout(POLL_BOUND_MS);
        displayMessage(QStringLiteral("Waiting for KIV Service to stop"), false, true, Information,
                       0);
        // The bound is 299999 ms; adding 1 before the division shows 300 seconds instead of 299.
        displayMessage(QStringLiteral("Checking every %1 seconds, for at most %2 seconds")
                           .arg(POLL_MS / 1000)
                           .arg((POLL_BOUND_MS + 1) / 1000),
                       false, true, Information, 0);
        flushConsole();
        for (int polls = 1;; ++polls) {
            CGlobal::msleep(POLL_MS);
            status = endedStatus();
            if (status != CVRToolsServiceManager::StopPending)
                break;
            // Counted from the polls, not the clock, so it is an exact multiple of 10 and the
            // remainder test works. Polls 6, 12, 18 and 24 report 60, 120, 180 and 240 seconds. At
            // poll 30 the value 300000 exceeds the bound, which leaves the last word to the busy
            // message.
            const qint64 waited = qint64(polls) * POLL_MS / 1000;
            if (waited % PROGRESS_EVERY_S == 0 && waited * 1000 <= POLL_BOUND_MS) {
                displayMessage(QStringLiteral("KIV Service is still stopping: %1 of at most %2 "
                                              "seconds waited")
                                   .arg(waited)
                                   .arg((POLL_BOUND_MS + 1) / 1000),
                               false, true, Information, 0);
                flushConsole();
            }
            // Uses real elapsed time, so slow status queries count towards the bound too.
            if (CGlobal::monotonicMs() - started > bound) {
                // Not stopped yet: the service records its own stop when
                // its current step ends.
                displayMessage(QStringLiteral("The service is busy; it stops after its current "
                                              "step"),
                               false, true, Information, 0);
                STOP_LOG(CLogger::INFO,
                         QStringLiteral("KIV Service still running when the stop wait ended"), 0);
                // ServiceState is left alone here, since the service writes it on its own when it
                // ends.
                return 1;
            }
        }
        // The loop was left because the status is no longer pending: either the process has ended
        // or the stop failed.
        if (status == CVRToolsServiceManager::Stopped) {
            displayMessage(stopped, false, true, Information, 0);
            return finishStopped(mode);
        }
        displayMessage(notStopped, false, true, Information, 0);
        return 1;
    }
    case CVRToolsServiceManager::Stopped:
        displayMessage(QStringLiteral("KIV is not running as a service"), false, true, Information,
                       0);
        // Nothing had to be stopped, but the state is written all the same, which brings a stale
        // BMC record into line.
        return finishStopped(mode);
    case CVRToolsServiceManager::NotInstalled:
        STOP_LOG(CLogger::WARN,
                 QStringLiteral("Failed to get details of KIV Service; KIV may not be registered "
                                "as a service\n"),
                 0);
        // A service that is not installed shares the on-demand hint and the result 1 with the
        // remaining statuses.
        [[fallthrough]];
    default:
        if (isOnDemand(mode))
            displayMessage(QStringLiteral("This operation is not allowed as the mode is onDemand"),
                           false, true, Information, 0);
        return 1;
    }
}

// Stopped only once the process has ended: it deletes its pid file
// before its last state write.
int CStopCommandExecutor::endedStatus()
{
    const int status = mp_serviceManager->getServiceStatus();
    // While the process lives, "Stopped" is turned into "StopPending", which keeps execute()
    // polling. Otherwise finishStopped() could write ServiceState before the service's own last
    // write, and that write would then replace it.
    if (status == CVRToolsServiceManager::Stopped && mp_serviceManager->isServiceAlive())
        return CVRToolsServiceManager::StopPending;
    return status;
}

// Serves only the waiting message and takes no lock. The holder may change right after the read,
// so whether the lock is free is decided by lock() alone.
qint64 CStopCommandExecutor::restLockHolder() const
{
    if (!mp_restAdapter)
        return 0;
    QFile file(CGlobal::restLockFilePath(mp_restAdapter->baseDir()));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    bool ok = false;
    const qint64 pid = file.read(32).trimmed().toLongLong(&ok);
    // Unreadable or non-positive content, this process's own id and the id of a dead process all
    // count as no holder, so a leftover lock file causes no message.
    return ok && pid > 0 && pid != qint64(getpid()) && CGlobal::isProcessAlive(int(pid)) ? pid : 0;
}

int CStopCommandExecutor::finishStopped(const QString &mode)
{
    const QString state = isOnDemand(mode) ? QStringLiteral("Disabled") : QStringLiteral("Stopped");
    // A missing state counts as not written and leads to the result 1 below.
    const bool written =
        mp_state && mp_state->setString(kVrKiv, QStringLiteral("ServiceState"), state) == 0;
    STOP_LOG(CLogger::INFO, QStringLiteral("KIV Service stopped successfully"), 7);
    // Logged and audited before the write result is examined, because the service has stopped on
    // this host either way. The source is given, so a failed audit write leaves a warning.
    audit(LOG_SOURCE, QStringLiteral("KIV Service stopped successfully"));
    if (!written) {
        // The host step is done; the BMC's record of it is not.
        STOP_LOG(CLogger::ERROR, QStringLiteral("Failed to write ServiceState %1").arg(state), 0);
        displayMessage(QStringLiteral("KIV Service is stopped on this host, but the BMC could not "
                                      "be told (ServiceState %1 not written)")
                           .arg(state),
                       false, true, Error, 0);
        return 1;
    }
    return 0;
}
