/*
 * Sets up the process and the BMC access once for the command words that need them, and lends them
 * to a callback. run builds the adapter, the interfaces and the state on its stack, wraps
 * references to them in an UpdateToolAgent and calls body. The agent owns none of them, so nothing
 * taken from it may be used after body returns.
 */
#include "updatetoolagent.h"

#include "agentrecordclasses.h"
#include "app/config/exportconfigcommandexecutor.h"
#include "kivsettings.h"
#include "main/platformsetup.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"
#include "state/jsoninterface.h"

#include "global.h"
#include "hintent.h"

#include <cstdio>

CCommandExecutorSharedPtr UpdateToolAgent::backupExporter() const
{
    HSharedPtr file(new CHIntent(QStringLiteral("parameter")));
    file->setString(QStringLiteral("parameter_name"), QStringLiteral("FILENAME"));
    file->setString(QStringLiteral("parameter_value"),
                    QStringLiteral("/opt/kiv/bin/../config/backup_cfg.dat"));
    file->setLongLong(QStringLiteral("parameter_index"), 0);
    // The exporter gets a plain pointer to the state, so it must be released before run's inner
    // block ends.
    return CCommandExecutorSharedPtr(
        new CExportConfigCommandExecutor(false, true, true, &m_state, {file}, false));
}

int UpdateToolAgent::run(const std::function<int(UpdateToolAgent &)> &body, bool offline,
                         bool printResult)
{
    registerAgentRecordClasses();
    const CKivSettings settings = CKivSettings::load();
    PlatformSetup::applySettings(settings);
    // The agent's own lock bounds, so a driver command waits as kiv would.
    CJsonInterface::setLockWaitMs(settings.number(QStringLiteral("timeouts/document_lock_ms")));
    // Both waits are set before the adapter and the JSON interface are created below.
    CRestAdapter::setLockWaitMs(settings.number(QStringLiteral("timeouts/rest_lock_ms")));
    PlatformSetup::installProductNameSource();
    CGlobal::detectServerGeneration();
    CGlobal::m_isServiceMode = false;
    CGlobal::initLogging(QStringLiteral("kiv-updatetool"));
    int result = 1;
    {
        const bool redfish = !qEnvironmentVariableIsSet("KIV_REST_LEGACY");
        CRestAdapter adapter(QStringLiteral("/opt/kiv/bin"), offline, redfish);
        const QString user = qEnvironmentVariable("KIV_REST_USER");
        if (user.isEmpty())
            adapter.refreshStoredCredentials();
        else
            adapter.setCredentials(user, qEnvironmentVariable("KIV_REST_PASSWORD"));
        CRestInterface rest(&adapter, offline, false);
        // The JSON interface gets the same redfish flag as the adapter; the two must agree.
        CJsonInterface json(offline, redfish, &adapter);
        CKIVMetaDataInterface state(&rest, &json, offline);
        UpdateToolAgent agent(adapter, rest, state);
        result = body(agent);
    }
    if (printResult) {
        std::printf("result: %d\n", result);
        // Pushes the line out at once, even when stdout is a pipe and buffered.
        std::fflush(stdout);
    }
    CGlobal::closeLogger();
    return result;
}
