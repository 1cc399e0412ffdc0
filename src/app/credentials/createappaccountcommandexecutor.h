#pragma once

#include "engines/framework/commandexecutor.h"
#include "rest/kivmetadatainterface.h"

// "appaccount create": creates the application account of the newest BMC
// generation, or reactivates it when the adapter has marked it expired.
class CCreateAppAccountCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/createappaccountcommandexecutor";
    // Left in the log directory by the adapter when the account expired.
    static constexpr const char *EXPIRY_MARKER = "appAccExpiryStatus.log";

    CCreateAppAccountCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state,
                                     const QString &user, const QString &password);
    ~CCreateAppAccountCommandExecutor() override;

    // 0 created, reactivated or already there; 1 refused or failed.
    int execute() override;
    // Only a BMC reached over the virtual NIC (type 7).
    bool isCommandAllowed() override;

    // The gate of both app-account commands: empty when they may run, else
    // the refusal; detectionFailure is the text for a failed detection.
    static QString appAccountRefusal(const QString &detectionFailure);

private:
    QString m_user;
    QString m_password;
    CKIVMetaDataInterface m_kivMetaDataInterface;
};
