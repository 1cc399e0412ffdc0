#pragma once

#include "engines/framework/commandexecutor.h"
#include "engines/install/install.h"

#include <QSharedPointer>
#include <QString>
#include <QStringList>

class CKIVMetaDataInterface;
class CRestAdapter;
class CRestInterface;
class CSecurityUtility;
class CVRRUXAdapter;

// "DEPLOY" and "DEPLOYREBOOT". The operations below finish a deploy run
// of the engine: they read its results into the system inventory, decide
// the next request state, write the deploy report and start the
// verification or the restart. The deploy and the deploy-finish commands
// share them, so each takes the calling executor and shows its texts and
// writes its states through that executor (its quiet flags apply).
class CInstallCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/installcommandexecutor";
    static constexpr const char *DEPLOY_REPORT_FOLDER = "logs";
    static constexpr const char *DEPLOY_REPORT_NAME = "kiv_deploy_results.txt";
    // Longest single sleep of the client wait.
    static constexpr qint64 MAX_SLEEP_PIECE_MS = 2147483647;
    // Where the agent's own configuration file waits for the new version.
    static constexpr const char *SELF_UPDATE_CONFIG_TARGET = "/usr/local/kiv/kiv_cfg.dat";
    static constexpr const char *INSTALLING_BACKUP = "../config/backup_cfg_installing.dat";

    // The executors are shared with whoever built the graph; the three
    // plain pointers belong to the application.
    CInstallCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state,
                            CRestAdapter *restAdapter, CRestInterface *restInterface,
                            const CCommandExecutorSharedPtr &stageExecutor,
                            const CCommandExecutorSharedPtr &rebootExecutor,
                            const CCommandExecutorSharedPtr &registerExecutor,
                            const CCommandExecutorSharedPtr &verifyExecutor,
                            const QSharedPointer<CSecurityUtility> &securityUtility,
                            bool rebootAfterDeploy, bool offlineEnvironment);
    ~CInstallCommandExecutor() override;
    CInstallCommandExecutor(const CInstallCommandExecutor &) = delete;
    CInstallCommandExecutor &operator=(const CInstallCommandExecutor &) = delete;

    // 0, a status-message id, or the stage, reboot or verify executor's
    // result (0 and 34 are success).
    int execute() override;
    // Whether the deploy's end restarts the host when the results ask for it.
    void setRebootAfterDeploy(bool reboot) { m_rebootAfterDeploy = reboot; }
    // Writes a state only when the manager has not permitted the deploy.
    bool isCommandAllowed() override;
    // 50 with the additional message 50 (1 when that write failed) while
    // the engine's service runs; otherwise 15.
    int refusedResult();
    // The stage executor's result, or 34 when no staging was needed.
    int stageIfRequired(const QString &requestStatus, const QStringList &additionalMessageIds);
    // True when the engine's files and the staged components are present.
    bool checkStagedFiles(CVRRUXAdapter &engine);
    // "InstallFailed" for a failed engine version check; the status, the
    // write's result, or 1 for a status that is no version failure.
    int failOnEngineVersion(int versionStatus);
    // The engine's stale database journals; failures are only logged.
    void removeEngineJournalFiles(const QString &stagingDirectory, CVRRUXAdapter &engine);
    // The engine run, then the next state from its results.
    int runEngineInstall(CVRRUXAdapter &engine);
    // The engine's logs when "SaveLogs" asks for them (online, no self-update).
    void gatherDeployLogs(CKIVMetaDataInterface *state, bool isRUX8OrLater);

    // ---- the agent's own update ----
    // 0 started or nothing to do, 33 the package was refused, 1 it could
    // not be started.
    int runSelfUpdate(const QString &stagingDirectory);
    int installSelfUpdatePackage(const QString &stagingDirectory);
    // True when the name may stand for the agent's package directly in
    // the staging directory (a plain file name, a regular file, no link).
    static bool isAgentPackageFile(const QString &stagingDirectory, const QString &name);
    // The options of the package manager's run for the agent's package.
    static QStringList selfUpdateOptions(const QString &packagePath);
    // A self-update whose run ended without installing the package:
    // "SelfUpdateStatus" "Failed", the request "InstallFailed" with 7.
    int failSelfUpdate(const CInstall::SelfUpdateOutcome &outcome);

    // The next request state from the engine's results. 0 or 34, the
    // failure id (103 or 48, 74), a failed state write's result, or the
    // reboot executor's result.
    static int completeDeploy(CCommandExecutor *executor, CKIVMetaDataInterface *state,
                              CRestAdapter *adapter, CRestInterface *restInterface, bool offline,
                              bool quiet, bool rebootAfterDeploy,
                              const CCommandExecutorSharedPtr &registerExecutor,
                              const CCommandExecutorSharedPtr &rebootExecutor,
                              const CCommandExecutorSharedPtr &verifyExecutor);
    // The engine status as the install details give it (1: none). The
    // text is set only when the results could not be stored.
    static int recordDeployResults(const QString &stagingDirectory, bool offline,
                                   CKIVMetaDataInterface *state, QString &text,
                                   QStringList &failedComponents);
    // 0 when the activation results were stored.
    static int recordActivationResults(const QString &stagingDirectory,
                                       CKIVMetaDataInterface *state, QString &text);
    // "InstallFailed"; 103 (engine 8 or later) or 48, or the write's result.
    static int failDeploy(CCommandExecutor *executor, bool isRUX8OrLater, int engineStatus,
                          const QStringList &failedComponents);
    static int failDeployOnTimeout(CCommandExecutor *executor, bool isRUX8OrLater);
    // "LastBootUptime": the host's boot time, for the reboot detection.
    static void saveLastBootUptime(CKIVMetaDataInterface *state);
    // Registers the service that verifies after the restart, in on-demand
    // mode only. Always 0.
    static int registerAutoVerifyService(CKIVMetaDataInterface *state, QString &text,
                                         const CCommandExecutorSharedPtr &registerExecutor,
                                         CRestInterface *restInterface);
    // Sleeps "WaitTimeInSeconds" of the BMC's settings; nothing for zero
    // or less.
    static void waitForClientToReadResults(CRestInterface *restInterface);
    // The status and inventory report into the log directory's "logs";
    // the text names it when it was written.
    static void writeDeployReport(CKIVMetaDataInterface *state, QString &text);
    static QString deployReportPath();

private:
    // The reboot tail of status 3: report, registration, restart.
    static int finishRebootRequired(CCommandExecutor *executor, CKIVMetaDataInterface *state,
                                    CRestInterface *restInterface, bool offline,
                                    bool rebootAfterDeploy,
                                    const CCommandExecutorSharedPtr &registerExecutor,
                                    const CCommandExecutorSharedPtr &rebootExecutor);
    static int finishWithoutReboot(CCommandExecutor *executor, CKIVMetaDataInterface *state,
                                   CRestInterface *restInterface, bool offline,
                                   const QString &stagingDirectory,
                                   const CCommandExecutorSharedPtr &verifyExecutor);
    static void show(CCommandExecutor *executor, const QString &text, int severity = Information);
    // The inventory getter reads only lists, flags and counts; the stage's
    // and the deploy's own members go back into a record before it is
    // stored whole.
    static void keepStoredInventoryMembers(CKIVMetaDataInterface *state, const HSharedPtr &record);
    static int setState(CCommandExecutor *executor, const QString &state, int messageId);

    // "InstallFailed" with the id; on a good write shows the text as an
    // error and gives the id, else the write's result.
    int failWith(int messageId, const QString &text);
    // The flow from the staging directory's check to the engine's results.
    int deployFromStaging(const QString &stagingDirectory, bool isRUX8OrLater);
    void recordDeployStartTime();

    CKIVMetaDataInterface *mp_state;
    CRestAdapter *mp_restAdapter;
    CRestInterface *mp_restInterface;
    CCommandExecutorSharedPtr m_stageExecutor;
    CCommandExecutorSharedPtr m_rebootExecutor;
    CCommandExecutorSharedPtr m_registerExecutor;
    CCommandExecutorSharedPtr m_verifyExecutor;
    QSharedPointer<CSecurityUtility> m_securityUtility;
    bool m_rebootAfterDeploy;
    bool m_offlineEnvironment;
};
