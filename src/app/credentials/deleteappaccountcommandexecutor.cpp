/*
 * Removes the app account through COxaSeven and explains what is left behind when that succeeds
 * only in part. The gate is the one of the create command, so both commands accept the same BMC.
 * execute() sorts the result code into done, nothing to do, or failed, and for a failure questions
 * the same COxaSeven object to choose the advice. When nothing remains, the REST adapter is told
 * so.
 */
#include "deleteappaccountcommandexecutor.h"

#include "createappaccountcommandexecutor.h"
#include "rest/oxaseven.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"

namespace {

CRestAdapter *adapterOf(const CKIVMetaDataInterface &state)
{
    return state.restInterface() ? state.restInterface()->adapter() : nullptr;
}

} // namespace

// The state pointer is dereferenced for the copy and must not be null. The user and password may
// both be empty, as their defaults are.
CDeleteAppAccountCommandExecutor::CDeleteAppAccountCommandExecutor(bool quietMode, bool secondQuiet,
                                                                   CKIVMetaDataInterface *state,
                                                                   const QString &user,
                                                                   const QString &password)
    : CCommandExecutor(quietMode, secondQuiet, state), m_user(user.trimmed()),
      m_password(password.trimmed()), m_kivMetaDataInterface(*state)
{
}

CDeleteAppAccountCommandExecutor::~CDeleteAppAccountCommandExecutor()
{
    m_password.fill(QChar(0));
}

bool CDeleteAppAccountCommandExecutor::isCommandAllowed()
{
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
    // An absent account counts as done, so repeating the command after a successful delete still
    // gives 0.
    if (removed != COxaSeven::SUCCESS && removed != COxaSeven::ACCOUNT_ABSENT) {
        displayMessage(QStringLiteral("Failed to delete the app account"), true, true, Information,
                       0);
        QString why;
        // The order matters: the next branch tests the same result code alone and would catch this
        // case too, giving advice without the user name and password. A failure that fits none of
        // the three branches shows the general message only.
        if (removed == COxaSeven::ACCOUNT_KEPT_BY_BMC && oxa.accountOnlyOnBmc())
            why = QStringLiteral("Oxa still holds the app account. Run kiv appaccount delete -u "
                                 "<username> -p <password> again when Oxa answers.");
        else if (removed == COxaSeven::ACCOUNT_KEPT_BY_BMC)
            why = QStringLiteral("Oxa still holds the app account, so its token stays in the "
                                 "TPM. Run kiv appaccount delete again when Oxa answers.");
        else if (oxa.tokenOnlyInTpm())
            why = QStringLiteral("The app account was removed from Oxa, but its token could not "
                                 "be removed from the TPM. Run kiv appaccount delete again.");
        if (!why.isEmpty())
            displayMessage(why, true, true, Information, 0);
        return 1;
    }
    displayMessage(removed == COxaSeven::SUCCESS
                       ? QStringLiteral("App account has been deleted Successfully")
                       : QStringLiteral("App account does not exist"),
                   true, true, Information, 0);
    // Reached for an absent account as well, so the adapter's view is corrected even if the
    // account had gone earlier.
    if (CRestAdapter *adapter = adapterOf(m_kivMetaDataInterface))
        adapter->setAppAccountRemoved(true);
    return 0;
}
