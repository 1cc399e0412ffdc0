#pragma once

#include "app/service/vrtoolsservicemanager.h"
#include "engines/framework/commandexecutor.h"

class CRestAdapter;

// State reads shared by the service-control executors: a member missing
// from a document, or a read the REST layer refuses, reads as empty.
namespace ServiceControlState {
QString text(CKIVMetaDataInterface *state, const QString &name, const QString &key);
bool flag(CKIVMetaDataInterface *state, const QString &name, const QString &key);
// "Staging", "Installing" and the like, in any case.
bool isUnderWay(const QString &requestStatus);
bool sameWord(const QString &a, const char *b);
// The audit record to syslog and the BMC health log, when a logger exists;
// a failed write is logged under the source unless it is null.
void audit(const char *source, const QString &text);
// What was printed reaches the console now, before a wait, also when
// standard output is a pipe or a file.
void flushConsole();
} // namespace ServiceControlState

// "STOP": asks the background service to end, waits for the outcome and
// records it in "ServiceState". Refused while a stage or deploy that the
// stop would break is under way.
class CStopCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/stopcommandexecutor";
    // The wait after the stop request and each poll while it is pending.
    static constexpr int STOP_WAIT_MS = 20000;
    static constexpr int POLL_MS = 10000;
    // How long a pending stop is polled before the service counts as busy.
    static constexpr qint64 POLL_BOUND_MS = 299999;
    // How often the polling says it still waits.
    static constexpr qint64 PROGRESS_EVERY_S = 60;

    // Throws std::runtime_error for a null service manager.
    CStopCommandExecutor(bool quietMode, bool secondQuiet,
                         const CVRToolsServiceManagerSharedPtr &serviceManager,
                         CRestAdapter *restAdapter, CKIVMetaDataInterface *state);
    ~CStopCommandExecutor() override;

    // 0 stopped or not running, 1 not stopped, 15 refused by the gate.
    int execute() override;
    bool isCommandAllowed() override;

private:
    int finishStopped(const QString &mode);
    // The manager's status, with a stopped service whose process still
    // lives counted as stopping.
    int endedStatus();
    // The other process named in the REST lock file as its holder; 0 none.
    qint64 restLockHolder() const;

    CVRToolsServiceManagerSharedPtr mp_serviceManager;
    CRestAdapter *mp_restAdapter;
    CKIVMetaDataInterface *mp_state;
    bool m_firmwareOk;
};
