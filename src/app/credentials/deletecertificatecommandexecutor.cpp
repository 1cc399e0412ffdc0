/*
 * Removes the stored client certificate by way of the REST adapter, while the state object serves
 * only to read the request status. execute() runs the status check first and touches the adapter
 * only when it passes. Both pointers are borrowed, are not deleted here, and must stay valid while
 * the command is in use.
 */
#include "deletecertificatecommandexecutor.h"

#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"

#include "kivconstants.h"

CDeleteCertificateCommandExecutor::CDeleteCertificateCommandExecutor(bool quietMode,
                                                                     bool secondQuiet,
                                                                     CKIVMetaDataInterface *state,
                                                                     CRestAdapter *adapter)
    : CCommandExecutor(quietMode, secondQuiet, state), mp_state(state), mp_restAdapter(adapter)
{
}

CDeleteCertificateCommandExecutor::~CDeleteCertificateCommandExecutor() = default;

bool CDeleteCertificateCommandExecutor::isCommandAllowed()
{
    const QString status =
        mp_state->getString(QString(KIVConst::NS_SETTINGS), QStringLiteral("RequestStatus"));
    // Compares whole words without regard to letter case, so "INSTALLING" refuses, but an empty or
    // unlisted status allows the command.
    for (const char *busy : {"Staging", "Installing", "Activating"}) {
        if (status.compare(QLatin1String(busy), Qt::CaseInsensitive) != 0)
            continue;
        displayMessage(QStringLiteral("Current deploy status is %1. Oxa certificates cannot be "
                                      "cleared in this state")
                           .arg(status),
                       true, true, Information, 0);
        return false;
    }
    return true;
}

int CDeleteCertificateCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 15;
    // The null test must come first, since the call behind it uses the pointer. A missing adapter
    // is reported just like a failed removal, with exit code 1.
    if (!mp_restAdapter || mp_restAdapter->removeCertificate() != 0) {
        displayMessage(QStringLiteral("Unable to remove Oxa certificate details from database."),
                       true, true, Information, 0);
        return 1;
    }
    displayMessage(QStringLiteral("Removed Oxa certificate details from database."), true, true,
                   Information, 0);
    return 0;
}
