#pragma once

#include "engines/framework/commandexecutor.h"

// "HELP" / "?": the notice line and the help text file, shown verbatim.
class CHelpCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/helpcommandexecutor";

    CHelpCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state);
    ~CHelpCommandExecutor() override;

    // 0 when the help file was shown, 1 when it cannot be read.
    int execute() override;
    bool isCommandAllowed() override;
};
