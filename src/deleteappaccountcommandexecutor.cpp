/*
 * Removes the app account through COxaSeven and tells the user how it ended. execute first asks
 * isCommandAllowed, then maps the removal result to messages and an exit code, and on success
 * marks the REST adapter so that the rest of the process knows the account is gone.
 */
#include "deleteappaccountcommandexecutor.h"

#include "createappaccountcommandexecutor.h"
#include "oxaseven.h"
#include "zevadapter.h"
#include "zevinterface.h"

namespace {

// Gives null when there is no REST interface, so the caller has one pointer to test.
CRestAdapter *adapterOf(const CKIVMetaDataInterface &state)
{
    return state.restInterface() ? state.restInterface()->adapter() : nullptr;
}

} // namespace

// state must not be null: it is dereferenced here to copy the metadata interface into the member.
CDeleteAppAccountCommandExecutor::CDeleteAppAccountCommandExecutor(bool quietMode, bool secondQuiet,
                                                                   CKIVMetaDataInterface *state,
                                                                   const QString &user,
                                                                   const QString &password)
    : CCommandExecutor(quietMode, secondQuiet, state), m_user(user), m_password(password),
      m_kivMetaDataInterface(*state)
{
}

CDeleteAppAccountCommandExecutor::~CDeleteAppAccountCommandExecutor() = default;

bool CDeleteAppAccountCommandExecutor::isCommandAllowed()
{
    // The rule is shared with the create command, so both accept the same hosts. An empty text
    // means allowed; otherwise the text is the reason to show, and execute adds no message of its
    // own.
    const QString refusal = CCreateAppAccountCommandExecutor::appAccountRefusal(
        QStringLiteral("Oxa version detection failed. Failed to remove the app account"));
    if (refusal.isEmpty())
        return true;
    displayMessage(refusal, true, true, Information, 0);
    return false;
}

int CDeleteAppAccountCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    COxaSeven oxa;
    const int removed = oxa.removeAppAccount(m_user, m_password);
    // An account that was already absent counts as done, so running the command twice returns 0
    // both times. Only the wording differs.
    if (removed != COxaSeven::SUCCESS && removed != COxaSeven::ACCOUNT_ABSENT) {
        displayMessage(QStringLiteral("Failed to delete the app account"), true, true, Information,
                       0);
        // This failure gets a second message because the user can act on it: the token was kept,
        // and a later run can finish the removal.
        if (removed == COxaSeven::ACCOUNT_KEPT_BY_BMC)
            displayMessage(QStringLiteral("Oxa still holds the app account, so its token stays in "
                                          "the TPM. Run kiv appaccount delete again when Oxa "
                                          "answers."),
                           true, true, Information, 0);
        return 1;
    }
    displayMessage(removed == COxaSeven::SUCCESS
                       ? QStringLiteral("App account has been deleted Successfully")
                       : QStringLiteral("App account does not exist"),
                   true, true, Information, 0);
    // Set for a deleted and for an absent account, but not after a failure, where the account may
    // still exist. Without an adapter there is nothing to mark and the command still succeeds.
    if (CRestAdapter *adapter = adapterOf(m_kivMetaDataInterface))
        adapter->setAppAccountRemoved(true);
    return 0;
}
