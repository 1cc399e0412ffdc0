#pragma once

#include "app/service/vrtoolsservicemanager.h"
#include "engines/framework/commandexecutor.h"

class CRestAdapter;

// "START": starts the background service, waits for it and records
// "Running" once it runs. Refused while a stage or deploy is under way,
// and in the on-demand mode unless a verification after a reboot needs
// the service.
class CStartCommandExecutor : public CCommandExecutor
{
public:
    // The wait after the start request.
    static constexpr int START_WAIT_MS = 20000;

    // Throws std::runtime_error for a null service manager.
    CStartCommandExecutor(bool quietMode, bool secondQuiet,
                          const CVRToolsServiceManagerSharedPtr &serviceManager,
                          CKIVMetaDataInterface *state, CRestAdapter *restAdapter,
                          bool queuedUpdate);
    ~CStartCommandExecutor() override;

    // 0 running or start accepted, 1 otherwise (the gate's refusal too).
    int execute() override;
    bool isCommandAllowed() override;

private:
    CVRToolsServiceManagerSharedPtr mp_serviceManager;
    CRestAdapter *mp_restAdapter;
    CKIVMetaDataInterface *mp_state;
    bool m_firmwareOk;
    bool m_queuedUpdate;
};
