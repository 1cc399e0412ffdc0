// The background service's cycle, the wait between cycles and the
// automatic-mode pass.
#include "vrtoolsapplication.h"

#include "global.h"
#include "hintent.h"
#include "logger.h"
#include "metadataparses.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>

#include <exception>
#include <optional>

#define APP_LOG(level, message, kind)                                                              \
    KIV_LOG_AS(CVRTOOLSApplication::LOG_SOURCE, level, message, kind)

namespace {

constexpr int kAudit = 7;
constexpr qint64 kMinuteMs = 60000;
// While a schedule is pending, a long interval is cut to this.
constexpr qint64 kScheduleThresholdMs = 600000;
constexpr qint64 kScheduleShortenAbove = 14;
// A self-update that claims to run for longer releases one normal cycle.
constexpr qint64 kSelfUpdateLimitMs = 21599999;
constexpr qint64 kSelfUpdateRecheckMs = 29999;
// A negative or unreadable interval.
constexpr qint64 kFallbackInterval = 5;
constexpr int kEventsMs = 1000;
constexpr int kWaitSleepMs = 5000;

const char *const kRecoveryMarker = "/usr/local/kiv/kiv_recovery.dat";

enum Mode : int {
    MODE_FAILED = 1,
    MODE_NOTHING = 84,
    MODE_BASELINE = 85,
    MODE_QUEUED_PENDING = 86,
    MODE_QUEUED_REBOOT = 87,
    MODE_QUEUED_RUNNING = 88,
    MODE_QUEUED_DONE = 89,
};

bool isOsAdministrator(const QString &requestor)
{
    return requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0;
}

void logError(const std::exception &e)
{
    APP_LOG(CLogger::ERROR,
            QStringLiteral("Application error: %1\n").arg(QString::fromLocal8Bit(e.what())), 0);
}

void logUnknown()
{
    APP_LOG(CLogger::INFO, QStringLiteral("Unknown application error\n"), 0);
}

void flushAudit()
{
    if (CGlobal::mp_logger)
        CGlobal::mp_logger->flushAudit();
}

} // namespace

void CVRTOOLSApplication::ServiceTimer::start()
{
    m_start = CGlobal::monotonicMs();
    m_started = true;
}

qint64 CVRTOOLSApplication::ServiceTimer::elapsed() const
{
    return m_started ? CGlobal::monotonicMs() - m_start : 0;
}

qint64 CVRTOOLSApplication::readPollingInterval()
{
    const QString vrkiv = QStringLiteral("VRKIV");
    const QString key = QStringLiteral("PollingIntervalInMinutes");
    // An absent member must not read as 0, which would run every cycle.
    if (!m_metaDataInterface.hasMember(vrkiv, key))
        return kFallbackInterval;
    const qint64 interval = m_metaDataInterface.getInt(vrkiv, key);
    // An absent member reads as a large negative number.
    return interval < 0 ? kFallbackInterval : interval;
}

namespace {

// The record's "isread" as a reload reads it: absent counts as false.
bool credentialsRead(const HSharedPtr &details)
{
    bool ok = false;
    return details->hasMember(QStringLiteral("isread")) &&
           details->getBool(QStringLiteral("isread"), ok) && ok;
}

} // namespace

void CVRTOOLSApplication::reloadCredentialsWhenAsked()
{
    {
        // Nothing to do is known without the lock and from "isread" alone:
        // the record is replaced whole, so this read sees one writer's
        // record or the next one's, and a reload asked for after it waits
        // for the next cycle.
        bool ok = false;
        const HSharedPtr seen = CHIntent::readMetadataMember(QStringLiteral("CKIVOxaDetails"),
                                                             QStringLiteral("isread"), ok);
        if (!seen || credentialsRead(seen))
            return;
    }
    // What a reload reads and writes is the files', not the cycle's scope.
    const CMetadataFreshReads fresh;
    // Held across the read and the write, so the service never writes its
    // older copy over credentials a command has just stored.
    CRestAdapter::OxaDetailsLock held;
    if (!held.ok()) {
        APP_LOG(CLogger::ERROR,
                QStringLiteral("Unable to lock the BMC connection record; isread unchanged"), 0);
        return;
    }
    bool ok = false;
    const HSharedPtr details = CHIntent::readMetadataFile(QStringLiteral("CKIVOxaDetails"), ok);
    if (!details || credentialsRead(details))
        return;
    // A refresh leaves credentials already held as they are; the service
    // holds them from its first login, so load the stored pair itself.
    if (m_metaDataInterface.refreshStoredCredentials() != 0)
        (void)m_restAdapter.loadStoredCredentials(true);
    details->setBool(QStringLiteral("isread"), true);
    bool written = false;
    CHIntent::writeMetadataFile(details, QStringLiteral("CKIVOxaDetails"), written);
    if (written)
        APP_LOG(CLogger::INFO, QStringLiteral("Successfully set the isread flag to true"), 0);
}

void CVRTOOLSApplication::runServiceCycle()
{
    // A lock wait that timed out in the last cycle is not held against this one.
    CRestAdapter::startLockBudget();

    enum class Next { FirstRun, Skip, Threshold };
    // Step 6 of the cycle: the first-cycle run, or straight to the threshold.
    const auto firstCycleOrThreshold = [this]() {
        return m_lastElapsed == 0 ? Next::FirstRun : Next::Threshold;
    };

    qint64 interval = kFallbackInterval;
    Next next = Next::Threshold;
    // What the wait may take of this cycle's read; dropped by whatever
    // may write or synchronise the documents after it.
    std::optional<qint64> readInterval;
    m_cycleInterval.reset();
    if (!m_documentWatch)
        m_documentWatch.emplace();
    // The reads up to the gate check each document once; the gate's
    // synchronisation and the pass read afresh.
    std::optional<CMetadataReadScope> reads;
    reads.emplace();
    reloadCredentialsWhenAsked();
    initialiseDatabase();
    try {
        interval = readPollingInterval();
        readInterval = interval;
        const bool inProgress = isSelfUpdateInProgress();
        reads.reset();
        if (!m_selfUpdateBusy && !inProgress) {
            next = firstCycleOrThreshold();
        } else if (!m_selfUpdateBusy) {
            m_selfUpdateTimer.start();
            m_selfUpdateBusy = true;
            next = m_lastElapsed != 0 ? Next::Threshold : Next::Skip;
        } else if (!inProgress) {
            m_selfUpdateBusy = false;
            next = firstCycleOrThreshold();
        } else if (m_selfUpdateTimer.elapsed() > kSelfUpdateLimitMs) {
            // A new period starts at the next cycle that still finds it.
            m_selfUpdateBusy = false;
            next = firstCycleOrThreshold();
        } else if (m_lastElapsed > kSelfUpdateRecheckMs) {
            readInterval.reset();
            (void)m_metaDataInterface.syncFromZEV(true, false, false, false);
            if (isSelfUpdateInProgress()) {
                APP_LOG(CLogger::INFO,
                        QStringLiteral("Self update is in progress; waiting for completion before "
                                       "resuming normal auto mode execution.\n"),
                        kAudit);
                m_autoRunTimer.start();
                next = Next::Threshold;
            } else {
                APP_LOG(CLogger::INFO,
                        QStringLiteral("Self update process is completed and KIV Service is going "
                                       "to resume the normal mode of operation"),
                        kAudit);
                m_selfUpdateBusy = false;
                // The pass runs in this very cycle.
                interval = 0;
                next = firstCycleOrThreshold();
            }
        } else {
            next = Next::Threshold;
        }
    } catch (const std::exception &e) {
        logError(e);
        next =
            m_lastElapsed != 0 ? Next::Threshold : (m_selfUpdateBusy ? Next::Skip : Next::FirstRun);
    } catch (...) {
        logUnknown();
        next =
            m_lastElapsed != 0 ? Next::Threshold : (m_selfUpdateBusy ? Next::Skip : Next::FirstRun);
    }
    reads.reset();

    if (next != Next::Threshold) {
        try {
            if (next == Next::Skip) {
                APP_LOG(CLogger::INFO,
                        QStringLiteral("Self update is in progress; skipping automode execution\n"),
                        kAudit);
            } else {
                readInterval.reset();
                APP_LOG(CLogger::INFO, QStringLiteral("Running automode on service start\n"), 0);
                printOSAndOxaDetails();
                runAutoMode();
            }
        } catch (const std::exception &e) {
            logError(e);
        } catch (...) {
            logUnknown();
        }
        APP_LOG(CLogger::INFO,
                QStringLiteral("PollingIntervalInMinutes=%1 minutes\n").arg(interval), 0);
        m_autoRunTimer.start();
    }

    qint64 threshold = interval * kMinuteMs;
    if (m_metaDataInterface.isSchedulePending() && interval > kScheduleShortenAbove) {
        APP_LOG(CLogger::INFO,
                QStringLiteral("Polling interval is %1 and there is a schedule deploy pending, "
                               "sync will happen in every 10 minutes.")
                    .arg(interval),
                0);
        threshold = kScheduleThresholdMs;
    }

    // The interval is a wait like any other: the test time scale shortens it.
    if (m_lastElapsed >= CGlobal::scaledTimeout(threshold)) {
        APP_LOG(CLogger::INFO, QStringLiteral("Polling interval reached\n"), 0);
        if (!m_selfUpdateBusy) {
            readInterval.reset();
            APP_LOG(CLogger::INFO, QStringLiteral("Running automode\n"), 0);
            try {
                runAutoMode();
            } catch (const std::exception &e) {
                logError(e);
            } catch (...) {
                logUnknown();
            }
        }
        m_autoRunTimer.start();
    }

    m_lastElapsed = m_autoRunTimer.elapsed() + 1;
    m_cycleInterval = readInterval;
}

void CVRTOOLSApplication::waitBetweenCycles()
{
    qint64 interval = 0;
    try {
        if (m_cycleInterval) {
            // Read by the cycle a moment ago, nothing written since.
            interval = *m_cycleInterval;
        } else {
            const CMetadataReadScope reads;
            interval = readPollingInterval();
        }
    } catch (const std::exception &e) {
        logError(e);
        interval = kFallbackInterval;
    } catch (...) {
        logUnknown();
        interval = 0;
    }
    m_cycleInterval.reset();
    // Milliseconds, not seconds: the cycle, not the wait, keeps the interval.
    waitInterruptible(int(interval * 60));
}

void CVRTOOLSApplication::waitInterruptible(int milliseconds)
{
    // The bound as it applies under the test time scale, which also
    // divides the sleeps.
    const qint64 bound = CGlobal::scaledTimeout(milliseconds);
    const qint64 start = CGlobal::monotonicMs();
    do {
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, kEventsMs);
        // SIGUSR1 cuts the sleep short.
        CGlobal::msleep(kWaitSleepMs);
    } while (CGlobal::monotonicMs() - start < bound && !isStopRequested());
}

bool CVRTOOLSApplication::stopBeforeNextStep()
{
    if (!isStopRequested())
        return false;
    APP_LOG(CLogger::INFO, QStringLiteral("Stop requested; the pass ends before its next step"), 0);
    flushAudit();
    return true;
}

void CVRTOOLSApplication::runAutoMode()
{
    // A BMC error of an earlier pass must not reach this pass's messages.
    CRestAdapter::m_lastOxaMessageId.clear();

    // The text buffered for the audit log goes with the old logger.
    flushAudit();
    CGlobal::deleteGlobalLogger();
    CGlobal::initGlobalLogger(QStringLiteral("kivservice"));
    (void)CGlobal::getLogFilePath(CGlobal::m_logDir.path(), QStringLiteral("libvrsrv.debug"));
    if (CGlobal::m_libraryDebugLogRotated) {
        m_restAdapter.initLibraryDebugLog();
        CGlobal::m_libraryDebugLogRotated = false;
    }

    // A command driving the same request or queue holds the work lock.
    if (!CGlobal::lockWork()) {
        APP_LOG(CLogger::INFO,
                QStringLiteral("A KIV command is busy with an update; skipping this pass"), 0);
        flushAudit();
        return;
    }
    struct WorkRelease {
        ~WorkRelease() { CGlobal::unlockWork(); }
    } release;
    if (stopBeforeNextStep())
        return;

    if (QFile::exists(QLatin1String(kRecoveryMarker))) {
        if (CGlobal::isOnDemandInstanceRunning()) {
            APP_LOG(CLogger::INFO,
                    QStringLiteral("KIV initialization is being done by an onDemand command"), 0);
            flushAudit();
            return;
        }
        if (recoverInitialisation() != 0) {
            flushAudit();
            return;
        }
    }

    if (m_restAdapter.isOxaDetected() && m_restAdapter.isOxaSeven()) {
        APP_LOG(CLogger::INFO, QStringLiteral("ReadytoUse called."), 0);
        (void)m_restAdapter.recheckAppAccount();
        m_restAdapter.setSessionValid();
        m_restAdapter.setLogvaultAuthToken();
    }

    (void)initialiseZEV(true);
    (void)setServiceState(QStringLiteral("Running"));

    const QString vrkiv = QStringLiteral("VRKIV");
    const QString requestorKey = QStringLiteral("OperationRequestor");
    if (isOsAdministrator(m_metaDataInterface.getString(vrkiv, requestorKey)))
        (void)m_metaDataInterface.validateStagingDirectory();

    (void)m_metaDataInterface.syncFromZEV(true, true, true, true);
    // A stop asked for during the synchronisation ends the pass here, not
    // after a stage or deploy that may take hours.
    if (stopBeforeNextStep())
        return;

    const int mode = m_metaDataInterface.decideQueuedUpdate();
    APP_LOG(CLogger::INFO, QStringLiteral("Mode of update is detected as %1.").arg(mode), kAudit);
    if (stopBeforeNextStep())
        return;

    if (m_offline)
        (void)m_metaDataInterface.readTaskSettings();

    switch (mode) {
    case MODE_BASELINE:
        (void)m_metaDataInterface.syncFromQYNamespace(false);
        runBaselineAutoMode();
        break;
    case MODE_FAILED:
        APP_LOG(CLogger::ERROR, QStringLiteral("Not able to determine the update mode"), 0);
        break;
    case MODE_NOTHING:
        (void)m_metaDataInterface.syncFromQYNamespace(true);
        APP_LOG(CLogger::INFO,
                QStringLiteral("No action needed, firmware deployment request is empty and Oxa "
                               "queue is empty."),
                0);
        break;
    case MODE_QUEUED_PENDING:
    case MODE_QUEUED_REBOOT:
    case MODE_QUEUED_RUNNING:
        (void)m_metaDataInterface.syncFromQYNamespace(true);
        if (mode == MODE_QUEUED_PENDING &&
            isOsAdministrator(m_metaDataInterface.getString(vrkiv, requestorKey)))
            (void)m_metaDataInterface.syncRequestStatusFromOxa();
        (void)runQueuedAutoMode();
        break;
    case MODE_QUEUED_DONE:
        finishQueuedUpdate();
        break;
    default:
        break;
    }

    flushAudit();
}

void CVRTOOLSApplication::finishQueuedUpdate()
{
    if (m_restInterface.isTaskQueueRebootNeeded()) {
        APP_LOG(CLogger::INFO,
                QStringLiteral("Only Oxa updateable components present in task queue."), 0);
        (void)runQueuedAutoMode();
    }
    (void)m_metaDataInterface.syncFromQYNamespace(true);
    APP_LOG(CLogger::INFO,
            QStringLiteral("No action needed, Oxa queued firmware/software update is completed."),
            0);

    const QString settings = QStringLiteral("Settings");
    const QString rebootKey = QStringLiteral("RebootOptions");
    const HSharedPtr options = m_metaDataInterface.getHIntent(settings, rebootKey);
    // Nothing read is nothing to correct: a fresh record would replace the
    // BMC's with defaults.
    if (!options)
        return;
    bool ok = false;
    const QString action = options->getString(QStringLiteral("Action"), ok);
    if (action == QLatin1String("IfNeeded") || action == QLatin1String("No"))
        return;
    options->setString(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
    options->setInt(QStringLiteral("DelaySeconds"), 60);
    options->setString(QStringLiteral("RebootMessage"), QStringLiteral("Rebooting this server"));
    (void)m_metaDataInterface.setHIntent(settings, rebootKey, options);
}
