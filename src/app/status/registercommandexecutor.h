#pragma once

#include "app/service/vrtoolsservicemanager.h"
#include "engines/framework/commandexecutor.h"

#include <QString>

// "REGISTER": makes the agent a service of the host and starts it. Built
// also into the set command (mode changes) and, install-only, into the
// deploy and schedule chains.
class CRegisterCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/registercommandexecutor";
    // The pause between installing the service and starting it.
    static constexpr int INSTALL_WAIT_MS = 5000;

    // Throws std::runtime_error for a null service manager.
    CRegisterCommandExecutor(bool quietMode, bool secondQuiet,
                             const CVRToolsServiceManagerSharedPtr &serviceManager,
                             const CCommandExecutorSharedPtr &startExecutor,
                             const QString &applicationFilePath, CKIVMetaDataInterface *state,
                             bool installRegardlessOfMode, bool installOnly);
    ~CRegisterCommandExecutor() override;

    // 0 registered or nothing to do, 15 refused, else the failing install
    // or start result.
    int execute() override;
    bool isCommandAllowed() override;

private:
    void createStagingDirectory();

    CVRToolsServiceManagerSharedPtr mp_serviceManager;
    CCommandExecutorSharedPtr mp_startExecutor;
    QString m_applicationFilePath;
    CKIVMetaDataInterface *mp_state;
    bool m_firmwareOk;
    bool m_installRegardlessOfMode;
    bool m_installOnly;
};
