#include "deleteappaccountcommandexecutor.h"

#include "oxaseven.h"
#include "zevadapter.h"
#include "zevinterface.h"

#include <cstdint>

namespace {

CRestAdapter *adapterOf(const CKIVMetaDataInterface &state)
{
    return state.restInterface() ? state.restInterface()->adapter() : nullptr;
}

} // namespace

CDeleteAppAccountCommandExecutor::CDeleteAppAccountCommandExecutor(bool quietMode, bool secondQuiet,
                                                                   CKIVMetaDataInterface *state)
    : CCommandExecutor(quietMode, secondQuiet, state), m_kivMetaDataInterface(*state)
{
}

CDeleteAppAccountCommandExecutor::~CDeleteAppAccountCommandExecutor() = default;

bool CDeleteAppAccountCommandExecutor::isCommandAllowed()
{
    COxaSeven oxa;
    uint32_t type = 0;
    const int detected = oxa.detectOxaType(type);
    QString refusal;
    if (detected == COxaSeven::VNIC_UNREACHABLE)
        refusal = QStringLiteral(
            "Unable to access Oxa using virtual NIC. Please ensure virtual NIC is enabled in Oxa. "
            "Ensure that virtual NIC in the host OS is configured properly. Refer to "
            "documentation for more information.");
    else if (detected == 0 && type == 7)
        return true;
    else if (detected == 0 && (type == 5 || type == 6))
        refusal = QStringLiteral("App account is supported only on Mk12 servers with Oxa7");
    else
        refusal = QStringLiteral("Oxa version detection failed. Failed to remove the app account");
    displayMessage(refusal, true, true, Information, 0);
    return false;
}

int CDeleteAppAccountCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;
    COxaSeven oxa;
    const int removed = oxa.removeAppAccount();
    if (removed != COxaSeven::SUCCESS && removed != COxaSeven::ACCOUNT_ABSENT) {
        displayMessage(QStringLiteral("Failed to delete the app account"), true, true, Information,
                       0);
        return 1;
    }
    displayMessage(removed == COxaSeven::SUCCESS
                       ? QStringLiteral("App account has been deleted Successfully")
                       : QStringLiteral("App account does not exist"),
                   true, true, Information, 0);
    if (CRestAdapter *adapter = adapterOf(m_kivMetaDataInterface))
        adapter->setAppAccountRemoved(true);
    return 0;
}
