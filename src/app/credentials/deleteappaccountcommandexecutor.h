#pragma once

#include "engines/framework/commandexecutor.h"
#include "rest/kivmetadatainterface.h"

// "appaccount delete": removes the application account of the newest BMC
// generation from the BMC and its token from the TPM.
class CDeleteAppAccountCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/deleteappaccountcommandexecutor";

    // A user and password (both or neither) also remove an account of this
    // host that the BMC holds and the TPM does not.
    CDeleteAppAccountCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state,
                                     const QString &user = QString(),
                                     const QString &password = QString());
    ~CDeleteAppAccountCommandExecutor() override;

    // 0 deleted or none there; 1 refused or the removal failed (the BMC
    // still holding the account included).
    int execute() override;
    // Only a BMC reached over the virtual NIC (type 7).
    bool isCommandAllowed() override;

private:
    QString m_user;
    QString m_password;
    CKIVMetaDataInterface m_kivMetaDataInterface;
};
