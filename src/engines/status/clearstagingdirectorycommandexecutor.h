#pragma once

#include "engines/framework/commandexecutor.h"
#include "rest/kivmetadatainterface.h"

// Empties the agent's staging directory ("CLEARSTAGING", and the CS of the
// stage, deploy and queued-update graphs). A staging directory still in
// the old installation tree is moved to the working directory first.
class CClearStagingDirectoryCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/clearstagingdirectorycommandexecutor";

    CClearStagingDirectoryCommandExecutor(bool quietMode, bool secondQuiet,
                                          CKIVMetaDataInterface *state, bool subExecutor,
                                          bool queuedUpdate);
    ~CClearStagingDirectoryCommandExecutor() override;

    // 0 when emptied or missing; 1 when refused or it cannot be emptied.
    int execute() override;
    // Refuses while components are being staged or installed, and a
    // staged tree unless another command or a queued update asks.
    bool isCommandAllowed() override;

private:
    // Every read and write goes through this copy.
    CKIVMetaDataInterface m_kivMetaDataInterface;
    bool m_subExecutor;
    bool m_queuedUpdate;
};
