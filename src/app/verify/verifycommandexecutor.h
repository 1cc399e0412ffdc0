#pragma once

#include "app/service/vrtoolsservicemanager.h"
#include "engines/framework/commandexecutor.h"
#include "rest/kivmetadatainterface.h"

#include <QDateTime>
#include <QString>

class CVRRUXAdapter;

// "VERIFY": closes the update cycle after the host restarted. It checks
// that a reboot happened since the deploy, that the staged engine and
// packages are still complete and that the engine finds nothing left to
// install, then moves the request to "Activated" or "ActivateFailed".
// The deploy chains run it right after a deploy that needed no restart.
class CVerifyCommandExecutor : public CCommandExecutor
{
public:
    static constexpr const char *LOG_SOURCE = "src/verifycommandexecutor";
    // A reboot counts when the boot time moved on by more than this.
    static constexpr int REBOOT_TOLERANCE_SECONDS = 5;

    // The deregister executor removes the service registered for the
    // automatic verification in on-demand mode.
    CVerifyCommandExecutor(bool quietMode, bool secondQuiet, CKIVMetaDataInterface *state,
                           const CCommandExecutorSharedPtr &deregisterExecutor,
                           const CVRToolsServiceManagerSharedPtr &serviceManager, bool afterDeploy,
                           bool force);
    ~CVerifyCommandExecutor() override;

    // 34 verified, 74 components left to install, 76 staged files
    // missing, 81 the boot time went backwards, 15 refused, else a failed
    // write's or the last step's result.
    int execute() override;
    // Refuses a finished or running verification and any request state
    // other than "InstalledPendingReboot", "Activating" or "Activated".
    bool isCommandAllowed() override;

    // An invalid time counts as earlier than every valid one.
    static bool isEarlier(const QDateTime &a, const QDateTime &b);

private:
    enum class Boot { Rebooted, NotRebooted, WentBackwards };
    Boot detectReboot(QDateTime &currentBoot);
    // Steps of the check and the engine's verification; the result.
    int verifyStagedUpdate(const QString &stagingDirectory, bool &isRUX8OrLater);
    int markActivated(CVRRUXAdapter &engine, bool markAll);
    int deregisterService(int serviceStatus, const QString &mode, int provisional);
    void show(const QString &text);

    bool m_afterDeploy;
    bool m_force;
    // Every read and write goes through this copy.
    CKIVMetaDataInterface m_kivMetaDataInterface;
    CVRToolsServiceManagerSharedPtr mp_serviceManager;
    CCommandExecutorSharedPtr mp_deregisterExecutor;
};
