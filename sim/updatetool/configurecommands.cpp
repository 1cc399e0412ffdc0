// The configure command from a shell, in the offline environment:
//   configure [options=WORDS] [serversettings] [stage]
// prints "result: N". The BMC account is KIV_REST_USER with
// KIV_REST_PASSWORD; without a user the stored credentials, as the agent
// starts.
#include "configurecommands.h"

#include "app/configure/configurecommandexecutor.h"
#include "kivsettings.h"
#include "main/platformsetup.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"

#include "global.h"
#include "hintent.h"

#include <cstdio>
#include <memory>

// Words become parameters before settings are loaded or logging starts, so a usage error returns
// -1 with nothing printed and the BMC untouched. After that the settings must be applied before
// the adapter is built, and the result of execute() is both printed and returned.
int runConfigureCommand(const QStringList &words)
{
    HIntentList parameters;
    bool serverSettings = false;
    for (const QString &word : words) {
        HSharedPtr p(new CHIntent);
        // Only the first "=" splits: "a=b=c" gives name "a" and value "b=c", while a bare word
        // gets a null value.
        const int eq = word.indexOf(QLatin1Char('='));
        const QString name = eq < 0 ? word : word.left(eq);
        if (name.isEmpty())
            return -1;
        p->setString(QStringLiteral("parameter_name"), name);
        p->setString(QStringLiteral("parameter_value"), eq < 0 ? QString() : word.mid(eq + 1));
        // Taken before the append, so the index is the word's position counted from 0.
        p->setLongLong(QStringLiteral("parameter_index"), parameters.size());
        parameters.append(p);
        // Sticky once found. The name alone is compared, so "ServerSettings=x" counts too, and the
        // word still stays in the parameter list.
        serverSettings = serverSettings ||
                         name.compare(QLatin1String("serversettings"), Qt::CaseInsensitive) == 0;
    }

    const CKivSettings settings = CKivSettings::load();
    PlatformSetup::applySettings(settings);
    PlatformSetup::installProductNameSource();
    CGlobal::detectServerGeneration();
    CGlobal::m_isServiceMode = false;
    CGlobal::initLogging(QStringLiteral("kiv-updatetool"));

    CRestAdapter adapter(QStringLiteral("/opt/kiv/bin"), false,
                         !qEnvironmentVariableIsSet("KIV_REST_LEGACY"));
    const QString user = qEnvironmentVariable("KIV_REST_USER");
    if (user.isEmpty())
        adapter.refreshStoredCredentials();
    else
        adapter.setCredentials(user, qEnvironmentVariable("KIV_REST_PASSWORD"));
    CRestInterface rest(&adapter, true, false);
    // Declared after the adapter and interface it points to, so it is destroyed before them.
    CConfigureCommandExecutor executor(false, false, parameters, nullptr, &rest, &adapter, true,
                                       serverSettings);
    const int result = executor.execute();
    std::printf("result: %d\n", result);
    std::fflush(stdout);
    CGlobal::closeLogger();
    return result;
}
