#pragma once

#include "engines/framework/commandexecutor.h"

// A step of the deploy, deploy-finish, recover and schedule graphs:
// registers the agent again as the provider of its BMC namespaces, even
// when this process registered before (the BMC may have lost them).
class CRegisterProviderCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/registerprovidercommandexecutor";

    CRegisterProviderCommandExecutor(bool quietMode, bool secondQuiet,
                                     CKIVMetaDataInterface *state);
    ~CRegisterProviderCommandExecutor() override;

    // The registration's result: 0 on success.
    int execute() override;
    bool isCommandAllowed() override;

private:
    CKIVMetaDataInterface *mp_state;
};
