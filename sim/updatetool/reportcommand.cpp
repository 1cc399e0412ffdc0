// The BMC account is KIV_REST_USER with KIV_REST_PASSWORD; without a user
// the stored credentials, as the agent starts. "BRAMBLE" set marks the
// offline environment for the adapter, as for the agent.
#include "reportcommand.h"

#include "engines/status/report.h"
#include "kivsettings.h"
#include "main/platformsetup.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"
#include "state/jsoninterface.h"

#include "agentrecordclasses.h"
#include "global.h"

#include <memory>

// Rejects bad words before anything is loaded, then builds the adapter, interfaces and state in
// order of dependency and lets the report generate itself. Once the words are valid it returns 0.
int runReportCommand(const QStringList &words)
{
    bool offline = false, toFile = false;
    QString path;
    for (int i = 0; i < words.size(); ++i) {
        if (words.at(i) == QLatin1String("--offline") && !offline) {
            // A repeated switch is refused, since its flag is already set. The word after --file
            // is taken as the path even if it looks like a switch: "--file --offline" writes to a
            // file called "--offline" and leaves offline false.
            offline = true;
        } else if (words.at(i) == QLatin1String("--file") && !toFile && i + 1 < words.size() &&
                   !words.at(i + 1).isEmpty()) {
            toFile = true;
            path = words.at(++i);
        } else {
            return -1;
        }
    }

    registerAgentRecordClasses();
    const CKivSettings settings = CKivSettings::load();
    PlatformSetup::applySettings(settings);
    PlatformSetup::installProductNameSource();
    CGlobal::detectServerGeneration();
    CGlobal::m_isServiceMode = false;
    CGlobal::initLogging(QStringLiteral("kiv-updatetool"));
    {
        const QByteArray bramble = qgetenv("BRAMBLE");
        // Unset, empty and "0" mean false; any other value, even "false", means true. The same
        // flag goes to each interface below so that they agree on the environment.
        const bool environment = !bramble.isEmpty() && bramble != "0";
        const bool redfish = !qEnvironmentVariableIsSet("KIV_REST_LEGACY");
        CRestAdapter adapter(QStringLiteral("/opt/kiv/bin"), environment, redfish);
        const QString user = qEnvironmentVariable("KIV_REST_USER");
        if (user.isEmpty())
            adapter.refreshStoredCredentials();
        else
            adapter.setCredentials(user, qEnvironmentVariable("KIV_REST_PASSWORD"));
        CRestInterface rest(&adapter, environment, false);
        CJsonInterface json(environment, redfish, &adapter);
        CKIVMetaDataInterface state(&rest, &json, environment);
        CReport report(&state, path, toFile);
        report.generate(offline);
    }
    // The inner block has ended by now, so the report, state, interfaces and adapter are destroyed
    // while the log is still open.
    CGlobal::closeLogger();
    return 0;
}
