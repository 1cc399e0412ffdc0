// The BMC account is KIV_REST_USER with KIV_REST_PASSWORD; without a user
// the stored credentials, as the agent starts.
#include "verifycommands.h"

#include "agentrecordclasses.h"
#include "deregistercommandexecutor.h"
#include "jsoninterface.h"
#include "kivmetadatainterface.h"
#include "kivsettings.h"
#include "platformsetup.h"
#include "stopcommandexecutor.h"
#include "verifycommandexecutor.h"
#include "vrtoolslinuxservicemanager.h"
#include "zevadapter.h"
#include "zevinterface.h"

#include "global.h"

#include <cstdio>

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

    registerAgentRecordClasses();
    const CKivSettings settings = CKivSettings::load();
    PlatformSetup::applySettings(settings);
    PlatformSetup::installProductNameSource();
    CGlobal::detectServerGeneration();
    CGlobal::m_isServiceMode = false;
    CGlobal::initLogging(QStringLiteral("kiv-updatetool"));
    int result = 1;
    {
        const bool redfish = !qEnvironmentVariableIsSet("KIV_REST_LEGACY");
        CRestAdapter adapter(QStringLiteral("/opt/kiv/bin"), false, redfish);
        const QString user = qEnvironmentVariable("KIV_REST_USER");
        if (user.isEmpty())
            adapter.refreshStoredCredentials();
        else
            adapter.setCredentials(user, qEnvironmentVariable("KIV_REST_PASSWORD"));
        CRestInterface rest(&adapter, false, false);
        CJsonInterface json(false, redfish, &adapter);
        CKIVMetaDataInterface state(&rest, &json, false);
        const CVRToolsServiceManagerSharedPtr manager(new CVRToolsLinuxServiceManager(&rest));
        const CCommandExecutorSharedPtr stop(
            new CStopCommandExecutor(false, false, manager, &adapter, &state));
        const CCommandExecutorSharedPtr deregister(new CDeregisterCommandExecutor(
            false, false, manager, stop, &adapter, &state, false, false));
        CVerifyCommandExecutor verify(false, false, &state, deregister, manager, afterDeploy,
                                      force);
        result = verify.execute();
    }
    std::printf("result: %d\n", result);
    std::fflush(stdout);
    CGlobal::closeLogger();
    return result;
}
