// The status block: the labels read from the documents and the BMC.
#include "report.h"

#include "hintentread.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"

#include "global.h"
#include "logger.h"
#include "messagekeys.h"

#include <QDateTime>

// Ties every log line in this file to the report's own log source and passes 0 as the last
// argument, so a call site gives just a level and a message.
#define REPORT_LOG(level, message) KIV_LOG_AS(CReport::LOG_SOURCE, (level), (message), 0)

namespace {

using hintentread::child;
using hintentread::flag;
using hintentread::text;

// Names of the state sections that the values below are read from. The unnamed namespace keeps
// them local, so reportuseraction.cpp can define its own kData and kSettings without a link clash.
const QString kData = QStringLiteral("CKIVData");
const QString kSettings = QStringLiteral("CKIVSettingsData");
const QString kQY = QStringLiteral("CQYData");

// Case is ignored because these values come from documents and the BMC. The literal must be
// Latin-1.
bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

QString yesNo(bool value)
{
    return value ? QStringLiteral("Yes") : QStringLiteral("No");
}

QString onOff(bool value)
{
    return value ? QStringLiteral("On") : QStringLiteral("Off");
}

// An ISO 8601 date-time; one without an offset is taken as UTC, as the
// BMC and the appliance write them.
QDateTime readDateTime(const QString &text)
{
    // Qt parses a text without an offset as local time. setTimeSpec then changes only the label
    // and not the clock digits, so 10:00:00 stays 10:00:00 but now means UTC, whatever the host's
    // time zone. A text ending in Z or carrying an offset keeps its own meaning. Unreadable text
    // gives an invalid value, which the caller must test for.
    QDateTime when = QDateTime::fromString(text.trimmed(), Qt::ISODate);
    if (when.isValid() && when.timeSpec() == Qt::LocalTime)
        when.setTimeSpec(Qt::UTC);
    return when;
}

} // namespace

// Fills mp_status label by label, and displayStatus later prints from it. The order of the
// sections matters: getUserAction, called in section 10, reads m_requestStatus from section 1 and
// "Scheduled Status" from section 8. A label whose source is absent is mostly left unset rather
// than written empty.
void CReport::buildStatus(bool offline)
{
    CHIntent &status = *mp_status;

    // 1. Task Status.
    QString taskStatus;
    if (offline) {
        // Task states are looked up only when offline; otherwise both parts are reported as N/A.
        QString bios, storage;
        for (const HSharedPtr &task : mp_state->getHIntentList(QStringLiteral("tasksettings"),
                                                               QStringLiteral("TaskSettings"))) {
            const HSharedPtr properties = child(task, "Properties");
            const HSharedPtr baseline = child(properties, "BaselineSettings");
            const HSharedPtr results = child(properties, "TaskResults");
            bool ok = false;
            const QString type =
                baseline ? baseline->getString(QStringLiteral("Type"), ok) : QString();
            // A task counts only if it has baseline settings with a readable type and also
            // results. If several tasks share a type, the last one in the list wins.
            if (!baseline || !results || !ok)
                continue;
            if (same(type, "BIOS"))
                bios = text(results, "TaskState");
            else if (same(type, "STORAGE"))
                storage = text(results, "TaskState");
        }
        // Each part ends in "; " so that the deploy part can be appended directly. A BIOS task in
        // state Completed, no storage task and an Idle request give "Bios:Completed;
        // LocalStorage:N/A; Deploy:Idle".
        taskStatus =
            bios.isEmpty() ? QStringLiteral("Bios:N/A; ") : QStringLiteral("Bios:%1; ").arg(bios);
        taskStatus += storage.isEmpty() ? QStringLiteral("LocalStorage:N/A; ")
                                        : QStringLiteral("LocalStorage:%1; ").arg(storage);
    } else {
        taskStatus = QStringLiteral("Bios:N/A; LocalStorage:N/A; ");
    }
    // Kept in a member because section 11 and getUserAction both branch on it. It has to be set
    // before either of them runs.
    m_requestStatus = mp_state->getString(kSettings, QStringLiteral("RequestStatus"));
    taskStatus += QStringLiteral("Deploy:%1").arg(m_requestStatus);
    const QString requestor = mp_state->getString(kData, QStringLiteral("OperationRequestor"));
    status.setString(QStringLiteral("Task Status"), taskStatus);
    REPORT_LOG(CLogger::INFO,
               QStringLiteral("State = %1 Update Manager = %2").arg(m_requestStatus, requestor));

    // 2. Who manages the update. The appliance's address may carry a user
    // and password: shown masked, as the baseline is.
    if (same(requestor, "VRQuarry")) {
        // displayStatus compares against this exact wording to decide whether to print the URL and
        // the deploy type, so change both places together.
        status.setString(QStringLiteral("System Update Manager"), QStringLiteral("VRN Quarry"));
        QString uri = mp_state->getString(kQY, QStringLiteral("ApplianceUri"));
        if (!uri.isEmpty()) {
            // Masks the string in place, so it must run before the value is stored in the status.
            CGlobal::maskUriCredentials(uri);
            status.setString(QStringLiteral("Update Manager URL"), uri);
        }
        status.setString(QStringLiteral("Deploy Type"),
                         mp_state->getString(kQY, QStringLiteral("InstallType")));
    } else if (mp_state->isManagedByCloudConsole()) {
        status.setString(QStringLiteral("System Update Manager"),
                         QStringLiteral("Skyhold Console"));
    } else {
        status.setString(QStringLiteral("System Update Manager"), requestor);
    }

    // 3 to 5.
    status.setString(QStringLiteral("Staging Directory"),
                     mp_state->getString(kData, QStringLiteral("StagingDirectory")));
    // Not const, because the masking on the next line rewrites it before it reaches the status
    // block.
    QString baseline = mp_state->getString(kSettings, QStringLiteral("UriBaseline"));
    CGlobal::maskUriCredentials(baseline);
    status.setString(QStringLiteral("Baseline URI"), baseline);
    const QString version = mp_state->getString(kSettings, QStringLiteral("UriBaselineVersion"));
    // An empty version is shown as still waiting for staging instead of as a blank value.
    status.setString(QStringLiteral("Baseline Version"),
                     version.isEmpty() ? QStringLiteral("Waiting for staging") : version);
    status.setString(QStringLiteral("Mode of Operation"),
                     mp_state->getString(kData, QStringLiteral("Mode")));
    status.setInt(QStringLiteral("Polling Interval In Minutes"),
                  mp_state->getInt(kData, QStringLiteral("PollingIntervalInMinutes")));

    // 6. Force options.
    const HSharedPtr options =
        mp_state->getHIntent(kSettings, QStringLiteral("InstallationOptions"));
    if (options) {
        const bool rewrite = flag(options, "Rewrite");
        const bool downgrade = flag(options, "Downgrade");
        // With separate force options, downgrade and rewrite each get their own label and "Force
        // Deploy" is a fixed "No". Without them, either flag alone turns "Force Deploy" to "Yes",
        // and if neither is set no force label is written at all.
        if (mp_state->restInterface()->hasForceOptions()) {
            status.setString(QStringLiteral("Downgrade"), yesNo(downgrade));
            status.setString(QStringLiteral("Rewrite"), yesNo(rewrite));
            status.setString(QStringLiteral("Force Deploy"), QStringLiteral("No"));
        } else if (rewrite || downgrade) {
            status.setString(QStringLiteral("Force Deploy"), QStringLiteral("Yes"));
        }
    }

    // 7. Optional components.
    const HSharedPtr optional =
        mp_state->getHIntent(kSettings, QStringLiteral("OptionalComponents"));
    if (optional) {
        QStringList names;
        // The array fixes the order of the output: with AXQ and WBEM set, the label reads
        // "AXQ,WBEM". "None" means the settings exist but no flag is set; if the settings
        // themselves are missing, the label stays unset.
        for (const char *name : {"AXQ", "SNMP", "WBEM"}) {
            if (flag(optional, name))
                names << QLatin1String(name);
        }
        status.setString(QStringLiteral("Optional Components"),
                         names.isEmpty() ? QStringLiteral("None") : names.join(QLatin1Char(',')));
    }

    // 8. Schedule.
    const HSharedPtr schedule = mp_state->getHIntent(kSettings, QStringLiteral("Schedule"));
    if (!schedule) {
        REPORT_LOG(CLogger::INFO, QStringLiteral("Schedule is null"));
    } else {
        const QString when = text(schedule, "DateTime");
        // Without a date-time none of the schedule labels is set, and displayStatus uses the
        // missing time to skip the whole schedule group.
        if (!when.isEmpty()) {
            status.setString(
                QStringLiteral("Scheduled Time in UTC"),
                QStringLiteral("%1(+15 minutes window to execute the schedule)").arg(when));
            const QString now = mp_state->getOxaDateTime();
            status.setString(QStringLiteral("Current Oxa Time in UTC"), now);
            QString state = text(schedule, "ScheduleStatus");
            // Only a waiting schedule has its text rewritten; any other status is stored as it was
            // read.
            if (same(state, "Waiting")) {
                const QDateTime scheduled = readDateTime(when), current = readDateTime(now);
                // Positive while the scheduled time lies ahead, negative once it has passed. If
                // either time cannot be read, 0 is used and the second branch below applies.
                const qint64 seconds =
                    scheduled.isValid() && current.isValid() ? current.secsTo(scheduled) : 0;
                // Integer division drops the remainder towards zero. 125 seconds ahead gives 2, 59
                // seconds ahead gives 0 and so already counts as passed, and 959 seconds late
                // gives -15, still inside the window. At 960 seconds late the value is -16 and the
                // schedule is reported as missed.
                const qint64 minutes = seconds / 60;
                if (minutes > 0) {
                    // This text and the next keep the word "Waiting" through %1, and getUserAction
                    // searches for it to pick the schedule advice.
                    state = QStringLiteral("%1 (%2 minutes remaining until deployment)")
                                .arg(state)
                                .arg(minutes);
                } else if (minutes >= -15) {
                    state = QStringLiteral("%1 (%2 minutes have passed since the scheduled time, "
                                           "schedule will be executed in next polling interval)")
                                .arg(state)
                                .arg(-minutes);
                } else {
                    // "Missed" replaces the original state, so the text no longer contains
                    // "Waiting" and getUserAction goes on to its checks by mode.
                    state = QStringLiteral("%1 (More than 15 minutes have passed since the "
                                           "scheduled time, schedule could not be honored)")
                                .arg(QStringLiteral("Missed"));
                }
            }
            status.setString(QStringLiteral("Scheduled Status"), state);
        }
    }

    // 9.
    const bool queuedUpdates =
        mp_state->getBool(kSettings, QStringLiteral("EnableOxaQueuedUpdates"));
    status.setBool(QStringLiteral("EnableOxaQueuedUpdates"), queuedUpdates);

    // 10. User action.
    const int decision = mp_state->getQueuedUpdateDecision();
    REPORT_LOG(CLogger::INFO, QStringLiteral("Update mode = %1").arg(decision));
    // For message codes 86 to 91 the queued update supplies the user action itself. A text already
    // held in m_queuedUserAction takes precedence over the registry text for the code. Any other
    // value leaves the choice to getUserAction.
    if (decision >= 86 && decision <= 91) {
        const QString key = getMessageKey(decision);
        REPORT_LOG(CLogger::INFO, QStringLiteral("Message code = %1").arg(key));
        status.setString(QStringLiteral("User Action Needed"),
                         m_queuedUserAction.isEmpty() ? lookupRegistryText(key, false, false)
                                                      : m_queuedUserAction);
    } else {
        QString action;
        // A false result means a text was chosen. On true the registry had none, and the label is
        // left unset.
        if (!getUserAction(offline, action))
            status.setString(QStringLiteral("User Action Needed"), action);
    }

    // 11. The running operation's message.
    if (!queuedUpdates && !offline &&
        (m_requestStatus == QLatin1String("Staging") ||
         m_requestStatus == QLatin1String("Installing") ||
         m_requestStatus == QLatin1String("Activating"))) {
        // Only the first record is read, and an empty list gives an empty id, which skips the
        // section.
        const HIntentList messages =
            mp_state->getHIntentList(kSettings, QStringLiteral("AdditionalMessageIDs"));
        const QString messageId =
            messages.isEmpty() ? QString() : text(messages.first(), "MessageID");
        if (!messageId.isEmpty()) {
            bool own = false;
            QString key;
            splitMessageId(messageId, own, key);
            // The key for message 34 is not shown as the current operation; getUserAction passes
            // over the same key when it looks for a failure.
            if (key != getMessageKey(34)) {
                QStringList arguments = messageArguments(messages.first());
                // This message uses just its last three arguments. With five, mid(2) drops the
                // first two so that the remaining ones line up with the placeholders; three or
                // fewer are left as they are.
                if (key.contains(QLatin1String("ComponentDeploymentInProgress")) &&
                    arguments.size() > 3)
                    arguments = arguments.mid(arguments.size() - 3);
                status.setString(
                    QStringLiteral("Current Operation Status"),
                    substituteArguments(lookupRegistryText(key, true, !own), arguments));
            }
        }
    }

    // 12 and 13. The BMC's security state and smart-card settings.
    CRestAdapter *adapter = mp_state->restInterface()->adapter();
    // A starting value for the output parameter. It reaches the status only if the call returns 0;
    // on any other result the label stays unset.
    QString security = QStringLiteral("None");
    if (adapter->getSecurityState(security) == 0)
        status.setString(QStringLiteral("Oxa Security Mode"), security);
    bool certificateLogin = false, strictCac = false;
    // One call yields both settings, so the two labels are set together or not at all.
    if (adapter->getCacSettings(certificateLogin, strictCac) == 0) {
        status.setString(QStringLiteral("Oxa CAC Smartcard Authentication"),
                         onOff(certificateLogin));
        status.setString(QStringLiteral("Oxa CAC Strict Mode"), onOff(strictCac));
    }
}

// Prints what buildStatus stored, so that method must run first. The order here is the order the
// user sees and is independent of the order in which the labels were built. The mode, the service
// state and the force options are checked again at print time.
void CReport::displayStatus()
{
    const CHIntent &status = *mp_status;
    bool ok = false;
    displayStatusLine(QStringLiteral("System Update Manager"));
    if (same(status.getString(QStringLiteral("System Update Manager"), ok), "VRN Quarry")) {
        displayStatusLine(QStringLiteral("Update Manager URL"));
        displayStatusLine(QStringLiteral("Deploy Type"));
    }
    displayStatusLine(QStringLiteral("Task Status"));
    displayStatusLine(QStringLiteral("Staging Directory"));
    // While a queued update is active, the baseline lines are left out even though buildStatus has
    // set them.
    if (!mp_state->isQueuedUpdateActive()) {
        displayStatusLine(QStringLiteral("Baseline URI"));
        displayStatusLine(QStringLiteral("Baseline Version"));
    }
    displayStatusLine(QStringLiteral("Mode of Operation"));
    // An automatic mode acts only through the service: say when it does not run.
    const QString mode = status.getString(QStringLiteral("Mode of Operation"), ok);
    // The prefix test covers every mode whose name starts with "auto", in any case, such as
    // AutoStage or AutoDeployReboot. An onDemand mode prints no warning, since it does not depend
    // on the service.
    if (mode.startsWith(QLatin1String("auto"), Qt::CaseInsensitive) &&
        !CGlobal::isServiceInstanceRunning())
        printLine(QStringLiteral("KIV Service is not running: nothing happens in the %1 mode until "
                                 "it runs (kiv -register installs and starts it)")
                      .arg(mode));
    displayStatusLine(QStringLiteral("Polling Interval In Minutes"));
    displayStatusLine(QStringLiteral("Force Deploy"));
    // Same test as in buildStatus, which writes these two labels only when the interface has
    // separate force options.
    if (mp_state->restInterface()->hasForceOptions()) {
        displayStatusLine(QStringLiteral("Downgrade"));
        displayStatusLine(QStringLiteral("Rewrite"));
    }
    displayStatusLine(QStringLiteral("Optional Components"));
    // The time label decides for the whole group, because buildStatus sets it whenever it sets the
    // schedule status.
    if (!status.getString(QStringLiteral("Scheduled Time in UTC"), ok).isEmpty()) {
        displayStatusLine(QStringLiteral("Scheduled Status"));
        displayStatusLine(QStringLiteral("Scheduled Time in UTC"));
        // The current time may have been stored empty, so it is checked separately.
        if (!status.getString(QStringLiteral("Current Oxa Time in UTC"), ok).isEmpty())
            displayStatusLine(QStringLiteral("Current Oxa Time in UTC"));
    }
    displayStatusLine(QStringLiteral("EnableOxaQueuedUpdates"));
    displayStatusLine(QStringLiteral("User Action Needed"));
    // Set by getUserAction for an idle server without a managing requestor. It is printed directly
    // under the action it adds to.
    if (!m_userActionHint.isEmpty())
        printLine(m_userActionHint);
    // Present only while an operation runs online and a message was found for it, hence the check
    // before printing.
    if (status.hasMember(QStringLiteral("Current Operation Status")))
        displayStatusLine(QStringLiteral("Current Operation Status"));
    displayStatusLine(QStringLiteral("Oxa Security Mode"));
    // The smart-card values may have been read on any generation, but they are shown only from
    // Mk10 on.
    if (CGlobal::m_isMk10OrLater) {
        displayStatusLine(QStringLiteral("Oxa CAC Smartcard Authentication"));
        displayStatusLine(QStringLiteral("Oxa CAC Strict Mode"));
    }
}
