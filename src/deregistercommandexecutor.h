#pragma once

#include "commandexecutor.h"
#include "vrtoolsservicemanager.h"

class CRestAdapter;

// "DEREGISTER": stops the service and removes it from the host; for the
// command itself also removes the agent's provider entry from the BMC and,
// for the installer, the agent's lock files.
class CDeregisterCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/deregistercommandexecutor";
    // The fixed pause between the stop request and the removal.
    static constexpr int STOP_WAIT_MS = 60000;

    // Throws std::runtime_error for a null service manager.
    CDeregisterCommandExecutor(bool quietMode, bool secondQuiet,
                               const CVRToolsServiceManagerSharedPtr &serviceManager,
                               const CCommandExecutorSharedPtr &stopExecutor,
                               CRestAdapter *restAdapter, CKIVMetaDataInterface *state,
                               bool removeProvider, bool deleteLocks);
    ~CDeregisterCommandExecutor() override;

    // 0, or the failing stopService or uninstallService result; the
    // provider removal never changes it.
    int execute() override;
    bool isCommandAllowed() override;

private:
    void removeProviderEntry();
    void deleteLockFiles();

    CVRToolsServiceManagerSharedPtr mp_serviceManager;
    CCommandExecutorSharedPtr mp_stopExecutor;
    CRestAdapter *mp_restAdapter;
    CKIVMetaDataInterface *mp_state;
    bool m_removeProvider;
    bool m_deleteLocks;
};
