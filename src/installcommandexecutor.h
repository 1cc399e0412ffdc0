#pragma once

#include "commandexecutor.h"

#include <QString>
#include <QStringList>

class CKIVMetaDataInterface;
class CRestAdapter;
class CRestInterface;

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
    static int setState(CCommandExecutor *executor, const QString &state, int messageId);
};
