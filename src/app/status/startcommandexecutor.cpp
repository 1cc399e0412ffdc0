/*
 * Starts the KIV service on this host and, once it runs, tells the BMC so by writing ServiceState.
 * execute() first sets m_firmwareOk, which decides whether the stored request status and mode
 * count at all, then asks isCommandAllowed(), applies the mode rule and acts on the service
 * manager's status. State is read through the ServiceControlState helpers, which turn a failed
 * read into an empty value, so an unreadable request status does not block a start.
 */
#include "startcommandexecutor.h"

#include "app/vrtoolsapplication.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "stopcommandexecutor.h"

#include "announcedwait.h"
#include "global.h"
#include "kivconstants.h"

#include <stdexcept>

namespace {

using namespace ServiceControlState;

const QString kVrKiv = QString(KIVConst::NS_VRKIV);
const QString kSettings = QString(KIVConst::NS_SETTINGS);

} // namespace

CStartCommandExecutor::CStartCommandExecutor(bool quietMode, bool secondQuiet,
                                             const CVRToolsServiceManagerSharedPtr &serviceManager,
                                             CKIVMetaDataInterface *state,
                                             CRestAdapter *restAdapter, bool queuedUpdate)
    : CCommandExecutor(quietMode, secondQuiet, state), mp_serviceManager(serviceManager),
      mp_restAdapter(restAdapter), mp_state(state), m_firmwareOk(false),
      m_queuedUpdate(queuedUpdate)
{
    // execute() uses the manager without a null check, so a null one has to fail here. The state
    // and adapter pointers may be null; each use of them is guarded.
    if (!mp_serviceManager)
        throw std::runtime_error("Uninitialized pointer of type CVRToolsServiceManagerSharedPtr");
}

CStartCommandExecutor::~CStartCommandExecutor() = default;

bool CStartCommandExecutor::isCommandAllowed()
{
    // execute() must have set m_firmwareOk before this call. While it is false the gate opens
    // without reading any state.
    if (!m_firmwareOk)
        return true;
    const QString requestStatus = text(mp_state, kSettings, QStringLiteral("RequestStatus"));
    const bool selfUpdate = flag(mp_state, kVrKiv, QStringLiteral("IsSelfUpdate"));
    // Tested before isUnderWay(), which goes by the ending "ing" and would count both of these
    // words as under way.
    if (sameWord(requestStatus, "Pending") || sameWord(requestStatus, "Activating"))
        return true;
    // "Staging" is refused unless this is a queued update, while "Installing" also passes during a
    // self-update. "Installed" or an empty status is not under way and passes.
    if (!isUnderWay(requestStatus) || (sameWord(requestStatus, "Installing") && selfUpdate) ||
        m_queuedUpdate)
        return true;
    displayMessage(QStringLiteral("Current deploy status is %1. start command is not allowed")
                       .arg(requestStatus),
                   false, true, Information, 0);
    return false;
}

int CStartCommandExecutor::execute()
{
    m_firmwareOk = mp_restAdapter && mp_restAdapter->checkMinimumFirmware() == 0;
    if (!isCommandAllowed())
        return 1;

    // Both stay empty when the firmware check fails. The mode test below then finds no "auto", but
    // its refusal also asks for m_firmwareOk, so the start goes on.
    QString mode, requestStatus;
    if (m_firmwareOk) {
        mode = text(mp_state, kVrKiv, QStringLiteral("Mode"));
        requestStatus = text(mp_state, kSettings, QStringLiteral("RequestStatus"));
    }
    const QString verify = text(mp_state, kVrKiv, QStringLiteral("Verify"));
    if (!mode.contains(QLatin1String("auto"), Qt::CaseInsensitive)) {
        // A verification after the reboot needs the service in any mode.
        const bool verifying = !m_queuedUpdate && sameWord(verify, "autoVerify") &&
                               (sameWord(requestStatus, "InstalledPendingReboot") ||
                                sameWord(requestStatus, "Activating"));
        // With good firmware, any mode without "auto" in it is refused here, an empty or
        // unreadable one included.
        if (!verifying && m_firmwareOk) {
            displayMessage(QStringLiteral("This operation is not allowed as the mode is onDemand"),
                           false, true, Information, 0);
            return 1;
        }
    }

    switch (mp_serviceManager->getServiceStatus()) {
    case CVRToolsServiceManager::Stopped: {
        if (mp_serviceManager->startService() != 0) {
            displayMessage(QStringLiteral("Failed to start KIV Service"), false, true, Error, 7);
            audit(nullptr, QStringLiteral("KIV failed to start its service"));
            return 1;
        }
        {
            // The inner block ends the notice's life with the 20 second wait, before the status is
            // read again.
            const CAnnouncedWait notice(QStringLiteral("KIV Service to start"), START_WAIT_MS);
            CVRTOOLSApplication::sleepProcessingEvents(START_WAIT_MS);
        }
        // Two texts, because a failed BMC write is added only to what the user sees; the audit
        // record keeps the plain outcome. The result starts at 1, which the default case below
        // relies on.
        QString shown, audited;
        int result = 1;
        switch (mp_serviceManager->getServiceStatus()) {
        case CVRToolsServiceManager::Running:
            shown = audited = QStringLiteral("KIV Service started successfully");
            result = 0;
            if (mp_state) {
                (void)mp_state->refreshStoredCredentials();
                // Written even when the local copy already says "Running":
                // the service just started puts it there whether or not its
                // own write reached the BMC.
                if (mp_state->setString(kVrKiv, QStringLiteral("ServiceState"),
                                        QStringLiteral("Running")) != 0) {
                    // Started on this host; the BMC's record says otherwise.
                    shown += QStringLiteral("\nThe BMC could not be told (ServiceState Running "
                                            "not written)");
                    // The service is running, yet the caller gets 1 so that the missing BMC record
                    // does not pass unnoticed.
                    result = 1;
                }
            }
            break;
        // Still starting after the wait counts as success, but "Running" is not written because it
        // is not yet true.
        case CVRToolsServiceManager::StartPending:
            shown = audited = QStringLiteral("KIV Service accepted the start request "
                                             "successfully\nCheck the service status after some "
                                             "time");
            result = 0;
            break;
        default:
            shown = QStringLiteral("Failed to start KIV Service");
            audited = QStringLiteral("KIV failed to start its service");
            break;
        }
        displayMessage(shown, false, true, Information, 7);
        // With a null source, a failed audit write is not logged.
        audit(nullptr, audited);
        return result;
    }
    case CVRToolsServiceManager::Running:
        displayMessage(QStringLiteral("KIV Service is already running"), false, true, Information,
                       0);
        return 0;
    case CVRToolsServiceManager::NotInstalled:
        displayMessage(QStringLiteral("Failed to get details of KIV Service; KIV may not be "
                                      "registered as a service"),
                       false, true, Information, 0);
        return 1;
    // Any other status returns 1 with no start attempt.
    default:
        return 1;
    }
}
