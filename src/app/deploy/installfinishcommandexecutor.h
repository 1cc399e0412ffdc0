#pragma once

#include "engines/framework/commandexecutor.h"

#include <QString>

class CKIVMetaDataInterface;
class CRestAdapter;
class CRestInterface;

// "DEPLOYFINISH": completes what an earlier run of the agent left going
// when its process ended: an engine deploy still running under
// "VRRUXPID", a self-update whose "SelfUpdateStatus" reads "InProgress",
// and the initialisation after the agent's package was installed (the
// carried configuration files and the recovery marker). The recover
// graph runs it without the initialisation.
class CInstallFinishCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/installfinishcommandexecutor";
    static constexpr const char *BACKUP_CONFIG_FILE = "/usr/local/kiv/kiv_cfg_bkp.dat";
    static constexpr const char *USER_CONFIG_FILE = "/usr/local/kiv/kiv_cfg.dat";
    static constexpr const char *RECOVERY_MARKER = "/usr/local/kiv/kiv_recovery.dat";
    static constexpr const char *OLD_STAGING_DIRECTORY = "/opt/vr/vrkiv/stagingdirectory";
    static constexpr int ENGINE_POLL_MS = 10000;
    static constexpr qint64 ENGINE_LIMIT_MS = 21600000;
    static constexpr qint64 ENGINE_LIMIT_OFFLINE_MS = 3600000;

    // The five executors are shared with the graph; the three services
    // are borrowed from the application.
    CInstallFinishCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state,
                                  CRestAdapter *adapter, CRestInterface *restInterface,
                                  const CCommandExecutorSharedPtr &rebootExecutor,
                                  const CCommandExecutorSharedPtr &registerExecutor,
                                  const CCommandExecutorSharedPtr &verifyExecutor,
                                  const CCommandExecutorSharedPtr &registerProviderExecutor,
                                  const CCommandExecutorSharedPtr &deployExecutor,
                                  const QString &returnCode, bool initialiseAfterInstall,
                                  bool rebootAfterDeploy, bool offline);
    ~CInstallFinishCommandExecutor() override;

    // 0, 1, or the result of the step that ran (the deploy decision, its
    // time-out, or the queued-update run).
    int execute() override;
    bool isCommandAllowed() override;

    // True only when the recovery marker existed and was removed and every
    // configuration import that ran succeeded.
    bool performInstallInitialisation();
    int completeEngineDeploy();
    // True when the running agent is the package's version or newer and
    // the return code says success; otherwise the self-update is "Failed".
    bool finishSelfUpdate();
    // Marks the agent's own rows of "ComponentInventory" in the record.
    void updateKIVStatus(const HSharedPtr &inventory, bool success);
    void removeOldStagingDirectoryLock();

    // The engine runs while its pid is alive and names the engine's
    // program; a reused pid of another program does not count.
    static bool isEngineRunning(int pid);
    // The agent's package file named by "KIVCompName" when it lies
    // directly in the staging directory; empty otherwise.
    static QString agentPackagePath(const QString &stagingDirectory, const QString &name);

private:
    // 0 when the file was imported; an import that cannot be built counts
    // as failed.
    int importConfig(const QString &path);

    CKIVMetaDataInterface *mp_state;
    CRestAdapter *mp_restAdapter;
    CRestInterface *mp_restInterface;
    CCommandExecutorSharedPtr m_rebootExecutor;
    CCommandExecutorSharedPtr m_registerProviderExecutor;
    CCommandExecutorSharedPtr m_verifyExecutor;
    CCommandExecutorSharedPtr m_registerExecutor;
    CCommandExecutorSharedPtr m_deployExecutor;
    QString m_returnCode;
    bool m_initialiseAfterInstall;
    bool m_rebootAfterDeploy;
    bool m_offline;
};

typedef QSharedPointer<CInstallFinishCommandExecutor> CInstallFinishCommandExecutorSharedPtr;
