/*
 * Clears the stored BMC login in two steps: execute() first asks isCommandAllowed(), which reads
 * the request status from the settings, and then calls removeCredentials() on the same state
 * object. That object is borrowed through a raw pointer, so it must outlive the command. The gate
 * shows its own refusal message, which is why execute() adds just the exit code.
 */
#include "clearoxacredscommandexecutor.h"

#include "rest/kivmetadatainterface.h"

#include "kivconstants.h"

CClearOXACredsCommandExecutor::CClearOXACredsCommandExecutor(bool quietMode, bool secondQuiet,
                                                             CKIVMetaDataInterface *state)
    : CCommandExecutor(quietMode, secondQuiet, state), mp_state(state)
{
}

CClearOXACredsCommandExecutor::~CClearOXACredsCommandExecutor() = default;

bool CClearOXACredsCommandExecutor::isCommandAllowed()
{
    const QString status =
        mp_state->getString(QString(KIVConst::NS_SETTINGS), QStringLiteral("RequestStatus"));
    // The whole word must match, in any letter case: "staging" refuses, while an empty status or
    // "Staged" matches nothing and lets the removal go ahead.
    for (const char *busy : {"Staging", "Installing", "Activating"}) {
        if (status.compare(QLatin1String(busy), Qt::CaseInsensitive) != 0)
            continue;
        displayMessage(QStringLiteral("Current deploy status is %1. Oxa credentials cannot be "
                                      "cleared in this state")
                           .arg(status),
                       true, true, Information, 0);
        return false;
    }
    return true;
}

int CClearOXACredsCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 15;
    if (mp_state->removeCredentials() != 0) {
        displayMessage(QStringLiteral("Unable to remove Oxa credentials from database."), true,
                       true, Information, 0);
        return 1;
    }
    displayMessage(QStringLiteral("Removed Oxa credentials from database."), true, true,
                   Information, 0);
    return 0;
}
