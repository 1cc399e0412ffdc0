/*
 * Restarts or powers off the host to activate what was installed, and keeps the request's status
 * in step with how far that got. execute goes through isCommandAllowed, the reboot options and,
 * when interactive, a question; performHostPowerOff starts directly with the state change. Unless
 * state writes are skipped, both set "Activating" before they write an audit record and reach
 * runShutdown, which pauses, deregisters the agent in mini ISO mode and runs the shutdown program.
 * A note on disk moves from "activating" to "handed", so activationLeftUnhanded can tell whether
 * shutdown took the request.
 */
#include "rebootcommandexecutor.h"

#include "rest/kivmetadatainterface.h"

#include "announcedwait.h"
#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <cstdio>

// Names the log source explicitly, so the free functions here log under the same source as the
// class.
#define REBOOT_LOG(level, message, auditKind)                                                      \
    KIV_LOG_AS(CRebootCommandExecutor::LOG_SOURCE, (level), (message), (auditKind))

namespace {

const QString kSettings = QString(KIVConst::NS_SETTINGS);
const QString kVrKiv = QString(KIVConst::NS_VRKIV);
const QString kRebootOptions = QStringLiteral("RebootOptions");

// A confirmation longer than this is cut; the rest of the line is read
// and dropped so that it cannot reach a later prompt.
constexpr int kMaxAnswerLength = 4096;
// "/sbin/shutdown" only queues the request; a hung one is not handed over.
constexpr int kShutdownTimeoutMs = 120000;

bool containsNoCase(const QString &text, const char *part)
{
    return text.contains(QLatin1String(part), Qt::CaseInsensitive);
}

// A missing options object and a missing member both read as empty. For "Action" that leads
// execute to ask for a manual reboot; for the message it means an empty wall message.
QString optionText(const HSharedPtr &options, const char *member)
{
    if (!options)
        return QString();
    bool ok = false;
    const QString value = options->getString(QLatin1String(member), ok);
    return ok ? value : QString();
}

// The wall message as shutdown gets it: one with control bytes (from the
// BMC or a configuration file) is dropped, so no terminal sees them.
QString wallMessage(const QString &text)
{
    // Tab and newline are below 0x20 as well, so a two-line message is dropped whole. The reboot
    // itself still goes ahead.
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            REBOOT_LOG(CLogger::WARN,
                       QStringLiteral("The reboot message holds control characters and is not "
                                      "passed on"),
                       0);
            return QString();
        }
    }
    return text;
}

void logMiniIso()
{
    REBOOT_LOG(CLogger::INFO, QStringLiteral("MINISOBRAMBLE flag is enabled\n"), 7);
}

} // namespace

// state is kept as a pointer and must outlive this object. deregister may be null, which
// runShutdown treats as a failed deregistration.
CRebootCommandExecutor::CRebootCommandExecutor(bool quietMode, bool secondQuiet,
                                               CKIVMetaDataInterface *state, bool interactive,
                                               bool skipStateWrites,
                                               CCommandExecutorSharedPtr deregister)
    : CCommandExecutor(quietMode, secondQuiet, state), mp_state(state), m_interactive(interactive),
      m_skipStateWrites(skipStateWrites), m_deregister(std::move(deregister))
{
}

CRebootCommandExecutor::~CRebootCommandExecutor() = default;

bool CRebootCommandExecutor::isCommandAllowed()
{
    const QString requestor = mp_state->getString(kVrKiv, QStringLiteral("OperationRequestor"));
    // A reset server task overrides every check below, including the pending status and the reboot
    // detection.
    if (m_resetServerTask)
        return true;

    bool miniIso = false;
    bool isNumber = false;
    // Surrounding blanks are accepted and only the number 1 counts. toInt runs first and fills
    // isNumber, so the order of the two conditions matters. The global flag set here is what later
    // makes runShutdown deregister the agent.
    if (qEnvironmentVariable("MINISOBRAMBLE").trimmed().toInt(&isNumber) == 1 && isNumber) {
        CGlobal::m_isMiniIsoMode = true;
        logMiniIso();
        miniIso = true;
    }

    const QString status = mp_state->getString(kSettings, QStringLiteral("RequestStatus"));
    const QString lastBoot = mp_state->getString(kVrKiv, QStringLiteral("LastBootUptime"));
    const QString subOperation =
        mp_state->getString(kSettings, QStringLiteral("UpdateSubOperationAllowed"));
    const QString mode = mp_state->getString(kVrKiv, QStringLiteral("Mode"));

    // The stored time gets 5 seconds of slack, because a boot time worked out twice can differ
    // slightly. With 10:00:00 stored, a current value of 10:00:03 is the same boot, while 10:00:06
    // is a later one.
    QDateTime stored = QDateTime::fromString(lastBoot, QStringLiteral("yyyyMMddhhmmss"));
    if (stored.isValid())
        stored = stored.addSecs(5);
    QDateTime current;
    const bool currentValid = CGlobal::getLastBootTime(current) && current.isValid();

    // With state writes skipped, an OS administrator's request depends on setActivationAllowed
    // alone. This stands before the status check, so no pending reboot is needed.
    if (requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0 &&
        !miniIso && m_skipStateWrites)
        return m_activationAllowed;

    // Mini ISO mode replaces only this status check. If the status is "InstalledPendingReboot",
    // the reboot and mode checks below still apply to it.
    if (status.compare(QLatin1String("InstalledPendingReboot"), Qt::CaseInsensitive) != 0) {
        if (miniIso) {
            logMiniIso();
            return true;
        }
        displayMessage(
            QStringLiteral("Current deploy status is %1. Activation cannot be performed.")
                .arg(status),
            true, true, Information, 0);
        return false;
    }

    // The boot id tells a restart from a step of the wall clock; the times
    // decide only for a record this host never noted.
    const int byId = CGlobal::restartSinceBootText(lastBoot);
    // byId is 1 for a restart, another non-negative value for the same boot, and negative when the
    // record cannot be decided by id. In that last case an unreadable stored time counts as
    // rebooted, but an unknown current boot time does not.
    const bool rebooted =
        byId >= 0 ? byId == 1 : currentValid && (!stored.isValid() || stored < current);
    if (rebooted) {
        displayMessage(QStringLiteral("Reboot detected. Use -verify command to move the state "
                                      "to activated"),
                       true, true, Information, 7);
        return false;
    }

    // In an automatic mode both the allowed suboperation and the mode must mention "Reboot",
    // unless the suboperation says "Ignore". Mode "Auto" with suboperation "Reboot" gives 83; a
    // suboperation without "Reboot" gives 82, whatever the mode.
    if (containsNoCase(mode, "Auto") && !containsNoCase(subOperation, "Ignore")) {
        int id = 0;
        if (!containsNoCase(subOperation, "Reboot"))
            id = 82;
        else if (!containsNoCase(mode, "Reboot"))
            id = 83;
        if (id != 0) {
            // The status just read is passed back unchanged and only the message id is new. The
            // answer is a refusal even if this write fails.
            QList<int> none;
            (void)setStateAndMessage(status, id, none);
            return false;
        }
    }
    return true;
}

int CRebootCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    (void)mp_state->syncFromZEV(true, false, false, true);

    const HSharedPtr options = mp_state->getHIntent(kSettings, kRebootOptions);
    const QString action = optionText(options, "Action");
    // Set before the first state write, because the failure path further down uses the same flag
    // to decide whether to record "ActivateFailed".
    m_updateState = !m_skipStateWrites;

    // Exact case: "always" or "never" ask for a manual restart.
    if (action != QLatin1String("Always") && action != QLatin1String("IfNeeded") &&
        action != QLatin1String("Yes") && action != QLatin1String("No")) {
        displayMessage(QStringLiteral("Manual reboot is required as Operation requestor requested "
                                      "a manual reboot"),
                       true, true, Error, 0);
        return 1;
    }

    // Asked before "Activating" is written, so an aborted run does not leave the request marked as
    // started. The answer only has to contain "yes" in any case: "Yes, go" passes, "y" does not.
    if (m_interactive && !m_quietMode) {
        displayMessage(QStringLiteral("Ready to activate\nneed to reboot the server\nproceed with "
                                      "reboot?[yes/no]:"),
                       true, false, Information, 0);
        QString answer;
        if (!readAnswer(answer) || !containsNoCase(answer, "yes")) {
            displayMessage(QStringLiteral("Activate aborted"), true, true, Error, 0);
            return 1;
        }
    }

    if (m_updateState) {
        QList<int> none;
        // The note is written before the status, so a process that dies between the two does not
        // leave "Activating" without one. If the status cannot be set, its error is returned and
        // the host is not touched.
        noteActivation("activating");
        const int rc = setStateAndMessage(QStringLiteral("Activating"), 34, none);
        if (rc != 0)
            return rc;
    }

    QString text = QStringLiteral("KIV is requesting system reboot");
    if (m_resetServerTask)
        text += QStringLiteral(" in order to perform reset server task");
    audit(text);

    // 34 is returned once shutdown accepted the request, and is also the message id of
    // "Activating". Callers must not read a non-zero result as a failure.
    if (rebootHost(wallMessage(optionText(options, "RebootMessage")))) {
        displayMessage(QStringLiteral("System is going to be rebooted in 5 seconds"), true, true,
                       Information, 0);
        return 34;
    }
    if (m_updateState) {
        QList<int> none;
        // If "ActivateFailed" cannot be recorded, that error replaces 56 and "Reboot Failed" is
        // not shown.
        const int rc = setStateAndMessage(QStringLiteral("ActivateFailed"), 56, none);
        if (rc != 0)
            return rc;
    }
    displayMessage(QStringLiteral("Reboot Failed"), true, true, Error, 0);
    return 56;
}

// Unlike execute, this consults neither isCommandAllowed nor the reboot action and asks no
// question, so the decision is the caller's. The results follow the same pattern: 34 when shutdown
// took the request, 129 when it did not, or the error of a failed state write.
int CRebootCommandExecutor::performHostPowerOff()
{
    (void)mp_state->syncFromZEV(true, false, false, true);
    m_updateState = !m_skipStateWrites;
    if (m_updateState) {
        QList<int> none;
        noteActivation("activating");
        const int rc = setStateAndMessage(QStringLiteral("Activating"), 34, none);
        if (rc != 0)
            return rc;
    }

    QString text = QStringLiteral("KIV is requesting system shutdown");
    if (m_resetServerTask)
        text += QStringLiteral(" in order to perform host power off task");
    audit(text);

    if (powerOffHost(QStringLiteral("ShutdownMessage"))) {
        displayMessage(QStringLiteral("System is going to be Shutdown in 5 seconds"), true, true,
                       Information, 0);
        return 34;
    }
    if (m_updateState) {
        QList<int> none;
        const int rc = setStateAndMessage(QStringLiteral("ActivateFailed"), 129, none);
        if (rc != 0)
            return rc;
    }
    displayMessage(QStringLiteral("Shutdown Failed"), true, true, Error, 0);
    return 129;
}

// Changes two things later: isCommandAllowed returns true at once, and the audit text names the
// task. The present mode and suboperation are only logged, not altered, so the log shows what was
// bypassed.
void CRebootCommandExecutor::setResetServerTask(bool reset)
{
    m_resetServerTask = reset;
    REBOOT_LOG(CLogger::INFO,
               QStringLiteral("Overriding the present KIV settings to perform reboot action due to "
                              "reset server task"),
               7);
    REBOOT_LOG(CLogger::INFO,
               QStringLiteral("The present KIV mode value is (%1)")
                   .arg(mp_state->getString(kVrKiv, QStringLiteral("Mode"))),
               7);
    REBOOT_LOG(
        CLogger::INFO,
        QStringLiteral("The present suboperation allowed value is (%1)")
            .arg(mp_state->getString(kSettings, QStringLiteral("UpdateSubOperationAllowed"))),
        7);
}

// Read only in isCommandAllowed, for an OS administrator's request outside mini ISO mode with
// state writes skipped.
void CRebootCommandExecutor::setActivationAllowed(bool allowed)
{
    m_activationAllowed = allowed;
}

// The granular status is set before the pause in runShutdown, so it is in place while the host is
// still up.
bool CRebootCommandExecutor::rebootHost(const QString &message)
{
    setGranularStatus(123, QString(), true);
    return runRebootCommand(message, PAUSE_SECONDS);
}

bool CRebootCommandExecutor::powerOffHost(const QString &message)
{
    setGranularStatus(130, QString(), true);
    return runPowerOffCommand(message, PAUSE_SECONDS);
}

bool CRebootCommandExecutor::runRebootCommand(const QString &message, int seconds)
{
    // "--" ends the options, so a message such as "-c" is taken as text and not as a switch. The
    // message must stay last, after the time.
    return runShutdown({QStringLiteral("-r"), QStringLiteral("--"), QStringLiteral("now"), message},
                       seconds);
}

bool CRebootCommandExecutor::runPowerOffCommand(const QString &message, int seconds)
{
    // No mode switch is given, so what happens is the shutdown program's default action.
    return runShutdown({QStringLiteral("--"), QStringLiteral("now"), message}, seconds);
}

namespace {

// What became of the last activation and in which boot: "activating ID"
// once "Activating" is written, "handed ID" once shutdown took the restart.
QString handoverNotePath()
{
    // The note lies beside the lock directory, not in it. An empty path means there is no parent
    // to use; reading then reports no note, and writing ends in a warning.
    QDir dir = CGlobal::m_lockDir;
    return dir.cdUp() ? dir.filePath(QStringLiteral("restart.handed")) : QString();
}

} // namespace

bool CRebootCommandExecutor::activationLeftUnhanded()
{
    // Only an activation of this very boot that shutdown never took: after a
    // restart (another boot id), or with no note, the request is the
    // verify's to end.
    QString id;
    QFile note(handoverNotePath());
    if (!CGlobal::getBootId(id) || !note.open(QIODevice::ReadOnly))
        return false;
    // The text must match in full, so "handed" or another boot's id gives false. "activating "
    // takes 11 of the 80 bytes read, and trimming removes the newline that noteActivation adds.
    return QString::fromLatin1(note.read(80)).trimmed() == QStringLiteral("activating ") + id;
}

// Each call replaces the whole note, so only the latest stage is on disk. A failure is logged and
// not returned, because a missing note must not stop the restart.
void CRebootCommandExecutor::noteActivation(const char *stage)
{
    QString id;
    const QString note = handoverNotePath();
    if (note.isEmpty() || !CGlobal::getBootId(id) ||
        !CGlobal::writeFileAtomic(QByteArray(stage) + ' ' + id.toLatin1() + '\n', note, 0600))
        REBOOT_LOG(CLogger::WARN,
                   QStringLiteral("Unable to note the activation (%1)").arg(QLatin1String(stage)),
                   0);
}

bool CRebootCommandExecutor::runShutdown(const QStringList &arguments, int seconds)
{
    {
        // The block ends the announcement together with the pause, before the deregistration and
        // the shutdown call begin.
        const CAnnouncedWait notice(QStringLiteral("the shutdown to start"),
                                    qint64(seconds) * 1000);
        CGlobal::msleep(seconds * 1000);
    }
    if (CGlobal::m_isMiniIsoMode) {
        const QString command = QLatin1String(DEREGISTER_COMMAND);
        REBOOT_LOG(CLogger::WARN, QStringLiteral("Executing the command (%1)").arg(command), 0);
        // In the process: a child "kiv -deregister" would meet this
        // command's instance lock and always be refused.
        int rc = 1;
        // rc starts at 1, so a missing executor is logged as a failure just like an exception or
        // an error result. None of them stops the shutdown below.
        if (m_deregister) {
            try {
                rc = m_deregister->execute();
            } catch (const std::exception &e) {
                REBOOT_LOG(
                    CLogger::ERROR,
                    QStringLiteral("Deregistration failed: %1").arg(QString::fromUtf8(e.what())),
                    0);
                rc = 1;
            }
        }
        if (rc != 0)
            REBOOT_LOG(CLogger::ERROR,
                       QStringLiteral("Failed to execute the command (%1)").arg(command), 0);
    }

    // An argument vector: no character of the message reaches a shell.
    QByteArray output;
    QByteArray errorOutput;
    int exitCode = -1;
    const bool ran =
        CGlobal::runProcessWithExitCode(QString(), QLatin1String(SHUTDOWN_PROGRAM), arguments,
                                        output, errorOutput, exitCode, kShutdownTimeoutMs);
    // exitCode means something only if the program ran, so the log tells the two cases apart. The
    // note stays at its earlier stage on this path.
    if (!ran || exitCode != 0) {
        REBOOT_LOG(CLogger::ERROR,
                   ran ? QStringLiteral("%1 exited with status %2")
                             .arg(QLatin1String(SHUTDOWN_PROGRAM))
                             .arg(exitCode)
                       : QStringLiteral("%1 could not be run").arg(QLatin1String(SHUTDOWN_PROGRAM)),
                   0);
        return false;
    }
    // Written only after exit status 0. From here on activationLeftUnhanded no longer reports this
    // activation as left behind.
    noteActivation("handed");
    return true;
}

// Must run before the shutdown request: the flush pushes the record out while the host is still
// up. A failed write is only logged, and without a logger nothing is recorded.
void CRebootCommandExecutor::audit(const QString &text)
{
    if (!CGlobal::mp_logger)
        return;
    if (!CGlobal::mp_logger->writeAuditRecord(text, 0, QString(), false, 3))
        REBOOT_LOG(CLogger::WARN, QStringLiteral("Writing audit record failed: %1").arg(text), 0);
    CGlobal::mp_logger->flushAudit();
}

bool CRebootCommandExecutor::readAnswer(QString &answer)
{
    // The prompt ends without a newline, so it could stay in the buffer while the user is expected
    // to answer.
    fflush(stdout);
    QByteArray line;
    bool any = false;
    for (;;) {
        const int c = fgetc(stdin);
        if (c == EOF || c == '\n')
            break;
        any = true;
        // Characters past the limit are still consumed up to the newline, only not stored.
        if (line.size() < kMaxAnswerLength)
            line.append(char(c));
    }
    answer = QString::fromLocal8Bit(line);
    // An empty line and an immediate end of input both give false, which execute treats as an
    // abort. Text that ends without a newline still counts as an answer.
    return any;
}
