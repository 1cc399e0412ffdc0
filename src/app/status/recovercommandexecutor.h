#pragma once

#include "engines/framework/commandexecutor.h"

class CKIVMetaDataInterface;
class CRestAdapter;

// Clears a request state left at "Staging" or "Installing" by a stage or
// deploy that was cut off, before other work of the command runner or the
// service's automatic cycle. After an interrupted self-update with the
// engine's results on disk, the deploy-finish executor completes it.
class CRecoverCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/recovercommandexecutor";

    // Nothing to recover, or the work belongs to another agent process.
    static constexpr int NOT_NEEDED = 28;
    static constexpr int STAGE_RECOVERED = 57;
    static constexpr int DEPLOY_RECOVERED = 58;
    // The request stays "Installing": the deploy's engine still runs.
    static constexpr int ENGINE_RUNNING = 300;

    // The first quiet flag is set when the service runs the command.
    CRecoverCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state,
                            CRestAdapter *restAdapter,
                            const CCommandExecutorSharedPtr &deployFinish);
    ~CRecoverCommandExecutor() override;

    // 28, 57, 58, ENGINE_RUNNING, or the nonzero result of a state write that failed (1
    // when the request state could not be changed).
    int execute() override;
    bool isCommandAllowed() override;

private:
    int recoverStaging();
    int recoverActivating();
    int recoverInstalling(bool selfUpdate, const QString &stagingDirectory);
    // 0, 1 when the state stays as it was, or the appliance sync's result.
    int writeState(const QString &newState, int messageId, QList<int> &additionalIds);
    void ejectImage();
    int enginePid() const;

    CKIVMetaDataInterface *mp_state;
    CRestAdapter *mp_restAdapter;
    CCommandExecutorSharedPtr m_deployFinish;
};
