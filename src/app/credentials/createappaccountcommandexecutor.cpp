/*
 * Creates or reactivates the app account through COxaSeven, after a check that a BMC of type 7
 * answers. The presence of the expiry marker in the log directory picks between the two calls, and
 * their shared result code is then turned into messages, an exit code and a flag on the REST
 * adapter. The static gate appAccountRefusal() also serves the delete command, which passes its
 * own text for a failed detection. The same COxaSeven object must be kept through execute(),
 * because it is asked about the failure afterwards.
 */
#include "createappaccountcommandexecutor.h"

#include "rest/oxaseven.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"

#include "global.h"
#include "logger.h"

#include <QFileInfo>

#include <cstdint>

namespace {

// Null when the state has no REST interface, so callers must test the result before use.
CRestAdapter *adapterOf(const CKIVMetaDataInterface &state)
{
    return state.restInterface() ? state.restInterface()->adapter() : nullptr;
}

} // namespace

// The state is copied into a member by dereferencing the pointer, so it must not be null. Blanks
// around the user name and password are dropped here, before either is used.
CCreateAppAccountCommandExecutor::CCreateAppAccountCommandExecutor(bool quietMode, bool secondQuiet,
                                                                   CKIVMetaDataInterface *state,
                                                                   const QString &user,
                                                                   const QString &password)
    : CCommandExecutor(quietMode, secondQuiet, state), m_user(user.trimmed()),
      m_password(password.trimmed()), m_kivMetaDataInterface(*state)
{
}

CCreateAppAccountCommandExecutor::~CCreateAppAccountCommandExecutor()
{
    // Replaces each character of this member with a null character before the member is destroyed.
    m_password.fill(QChar(0));
}

// An empty result means "allowed", so detectionFailure must not be empty, or a failed detection
// would open the gate. For example, type 7 gives an empty text, type 6 the unsupported-server
// text, and any other type falls through to detectionFailure.
QString CCreateAppAccountCommandExecutor::appAccountRefusal(const QString &detectionFailure)
{
    COxaSeven oxa;
    uint32_t type = 0;
    const int detected = oxa.detectOxaType(type);
    // Tested ahead of the type, which counts only when detection returned 0.
    if (detected == COxaSeven::VNIC_UNREACHABLE)
        return QStringLiteral(
            "Unable to access Oxa using virtual NIC. Please ensure virtual NIC is enabled in Oxa. "
            "Ensure that virtual NIC in the host OS is configured properly. Refer to "
            "documentation for more information.");
    if (detected == 0 && type == 7)
        return QString();
    if (detected == 0 && (type == 5 || type == 6))
        return QStringLiteral("App account is supported only on Mk12 servers with Oxa7");
    return detectionFailure;
}

bool CCreateAppAccountCommandExecutor::isCommandAllowed()
{
    const QString refusal = appAccountRefusal(
        QStringLiteral("Oxa version detection failed. Failed to create the app account"));
    if (refusal.isEmpty())
        return true;
    displayMessage(refusal, true, true, Information, 0);
    return false;
}

int CCreateAppAccountCommandExecutor::execute()
{
    if (!isCommandAllowed())
        return 1;

    const QString marker = CGlobal::m_logDir.filePath(QLatin1String(EXPIRY_MARKER));
    COxaSeven oxa;
    int result;
    if (QFileInfo::exists(marker)) {
        result = oxa.reactivateAppAccount(m_user, m_password);
        // The marker goes only after a successful reactivation; after a failure it stays, so the
        // next run tries to reactivate again. The second existence test keeps a marker that has
        // meanwhile disappeared from being logged as a failed deletion.
        if (result == COxaSeven::SUCCESS && QFileInfo::exists(marker) &&
            !CGlobal::removeFile(marker))
            KIV_LOG_AS(LOG_SOURCE, CLogger::INFO,
                       QStringLiteral("App account expiry file could not be deleted."), 0);
    } else {
        result = oxa.createAppAccount(m_user, m_password, false);
    }

    if (result == COxaSeven::SUCCESS) {
        displayMessage(QStringLiteral("App account successfully created in Oxa and stored in TPM. "
                                      "Use the command kiv appaccount delete to delete the app "
                                      "account from TPM"),
                       true, true, Information, 0);
        // Tells the adapter of the new account; without an adapter the command still succeeds.
        if (CRestAdapter *adapter = adapterOf(m_kivMetaDataInterface))
            adapter->setAppAccountPresent(true);
        return 0;
    }
    if (result == COxaSeven::ACCOUNT_EXISTS) {
        displayMessage(QStringLiteral("App account already exists"), true, true, Information, 0);
        return 0;
    }
    displayMessage(QStringLiteral("Failed to create the app account"), true, true, Information, 0);
    // Asks the object that made the failed call, and adds advice when the account exists on the
    // BMC alone.
    if (oxa.accountOnlyOnBmc())
        displayMessage(QStringLiteral("Oxa holds an app account of this host that the TPM does "
                                      "not. Remove it with kiv appaccount delete -u <username> -p "
                                      "<password>, then create the app account again."),
                       true, true, Information, 0);
    return 1;
}
