#pragma once

#include "engines/framework/commandexecutor.h"

// "VERSION": the product name with the version, or with "short" the
// version text alone.
class CVersionCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/versioncommandexecutor";

    CVersionCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state,
                            bool shortForm);
    ~CVersionCommandExecutor() override;

    // Always 0.
    int execute() override;
    bool isCommandAllowed() override;

private:
    bool m_shortForm;
};
