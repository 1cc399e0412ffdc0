#pragma once

#include "commandexecutor.h"
#include "kivmetadatainterface.h"

// "appaccount delete": removes the application account of the newest BMC
// generation from the BMC and its token from the TPM.
class CDeleteAppAccountCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/deleteappaccountcommandexecutor";

    CDeleteAppAccountCommandExecutor(bool quietMode, bool secondQuiet,
                                     CKIVMetaDataInterface *state);
    ~CDeleteAppAccountCommandExecutor() override;

    // 0 deleted or none there; 1 refused or the removal failed.
    int execute() override;
    // Only a BMC reached over the virtual NIC (type 7).
    bool isCommandAllowed() override;

private:
    CKIVMetaDataInterface m_kivMetaDataInterface;
};
