#pragma once

#include "app/service/vrtoolsservicemanager.h"
#include "engines/framework/commandexecutor.h"

class CRestAdapter;

// "DEREGISTER": stops the service and removes it from the host; for the
// command itself also removes the agent's provider entry from the BMC and,
// for the installer, the agent's lock files.
class CDeregisterCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/deregistercommandexecutor";
    // How often the wait for the service's end looks, and how long a
    // killed service gets to go.
    static constexpr int END_POLL_MS = 1000;
    static constexpr qint64 KILL_WAIT_MS = 30000;

    // Throws std::runtime_error for a null service manager.
    CDeregisterCommandExecutor(bool quietMode, bool secondQuiet,
                               const CVRToolsServiceManagerSharedPtr &serviceManager,
                               const CCommandExecutorSharedPtr &stopExecutor,
                               CRestAdapter *restAdapter, CKIVMetaDataInterface *state,
                               bool removeProvider, bool deleteLocks);
    ~CDeregisterCommandExecutor() override;

    // 0, or the failing stopService or uninstallService result, or 1 when
    // the service did not end or the provider could not be removed.
    int execute() override;
    bool isCommandAllowed() override;

private:
    // False (with what went wrong) when the BMC may still hold the entry.
    bool removeProviderEntry(QString &reason);
    // Waits for the service's end, at most its stop timeout; false when it
    // still runs.
    bool waitForServiceEnd();
    void deleteLockFiles();

    CVRToolsServiceManagerSharedPtr mp_serviceManager;
    CCommandExecutorSharedPtr mp_stopExecutor;
    CRestAdapter *mp_restAdapter;
    CKIVMetaDataInterface *mp_state;
    bool m_removeProvider;
    bool m_deleteLocks;
};
