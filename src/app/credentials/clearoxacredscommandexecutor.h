#pragma once

#include "engines/framework/commandexecutor.h"

// "CLEAROXACREDS": forgets the BMC user name and password stored in the
// BMC connection record, unless an update is under way.
class CClearOXACredsCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/clearoxacredscommandexecutor";

    CClearOXACredsCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state);
    ~CClearOXACredsCommandExecutor() override;

    // 0 removed; 1 the removal failed; 15 refused.
    int execute() override;
    // Refuses while components are staged in, installed or activated.
    bool isCommandAllowed() override;

private:
    CKIVMetaDataInterface *mp_state;
};
