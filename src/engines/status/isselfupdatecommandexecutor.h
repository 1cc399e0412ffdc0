#pragma once

#include "engines/framework/commandexecutor.h"

// "ISSELFUPDATE": prints "yes" while a self-update of the agent is under
// way, "no" otherwise. The word is the answer; the result is always 1.
class CIsSelfUpdateCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/isselfupdatecommandexecutor";

    CIsSelfUpdateCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state);
    ~CIsSelfUpdateCommandExecutor() override;

    int execute() override;
    bool isCommandAllowed() override;

private:
    CKIVMetaDataInterface *mp_state;
};
