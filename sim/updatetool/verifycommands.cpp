// The BMC account is KIV_REST_USER with KIV_REST_PASSWORD; without a user
// the stored credentials, as the agent starts.
#include "verifycommands.h"

#include "app/service/vrtoolslinuxservicemanager.h"
#include "app/status/deregistercommandexecutor.h"
#include "app/status/stopcommandexecutor.h"
#include "app/verify/verifycommandexecutor.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"
#include "updatetoolagent.h"

// Each flag is accepted once, in either order; a repeated flag or an unknown word returns -1
// before the agent is set up, so no "result" line is printed.
int runVerifyCommand(const QStringList &words)
{
    bool force = false, afterDeploy = false;
    for (const QString &word : words) {
        if (word == QLatin1String("--force") && !force)
            force = true;
        else if (word == QLatin1String("--after-deploy") && !afterDeploy)
            afterDeploy = true;
        else
            return -1;
    }

    // Capturing by reference is fine, as run calls the body before it returns.
    return UpdateToolAgent::run([&](UpdateToolAgent &agent) {
        // One manager is shared by the stop, deregister and verify executors. They are chained:
        // deregister is given stop, and verify is given deregister. All are released when this
        // body returns, before run destroys the adapter and state they point to.
        const CVRToolsServiceManagerSharedPtr manager(
            new CVRToolsLinuxServiceManager(&agent.rest()));
        const CCommandExecutorSharedPtr stop(
            new CStopCommandExecutor(false, false, manager, &agent.adapter(), &agent.state()));
        const CCommandExecutorSharedPtr deregister(new CDeregisterCommandExecutor(
            false, false, manager, stop, &agent.adapter(), &agent.state(), false, false));
        CVerifyCommandExecutor verify(false, false, &agent.state(), deregister, manager,
                                      afterDeploy, force);
        return verify.execute();
    });
}
