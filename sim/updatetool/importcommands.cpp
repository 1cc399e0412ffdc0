#include "importcommands.h"

#include "agentrecordclasses.h"
#include "commandexecutorfactory.h"
#include "importconfigcommandexecutor.h"
#include "importconfigfromzpkcommandexecutor.h"
#include "jsoninterface.h"
#include "kivmetadatainterface.h"
#include "kivsettings.h"
#include "platformsetup.h"
#include "setcommandexecutor.h"
#include "standins.h"
#include "zevadapter.h"
#include "zevinterface.h"

#include "global.h"
#include "hintent.h"

#include <cstdio>
#include <functional>

namespace {

HSharedPtr parameter(const QString &name, const QString &value)
{
    HSharedPtr p(new CHIntent(QStringLiteral("parameter")));
    p->setString(QStringLiteral("parameter_name"), name);
    p->setString(QStringLiteral("parameter_value"), value);
    return p;
}

using Build = std::function<CCommandExecutorSharedPtr(CKIVMetaDataInterface &, CRestAdapter &,
                                                      CRestInterface &,
                                                      const CSetCommandExecutorSharedPtr &)>;

// The set executor of the import graph with the service stand-ins; the
// top executor from build; prints the result.
int runWith(bool secondQuiet, const Build &build)
{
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
        const CCommandExecutorSharedPtr backup(new CExportConfigCommandExecutor(
            false, true, true, &state,
            {parameter(QStringLiteral("FILENAME"),
                       QStringLiteral("/opt/kiv/bin/../config/backup_cfg.dat"))},
            false));
        const CSetCommandExecutorSharedPtr set(new CSetCommandExecutor(
            false, secondQuiet, &state, {},
            CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Register, &state)),
            CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Deregister, &state)),
            backup, QStringLiteral("/opt/kiv/bin/kiv"), true));
        result = build(state, adapter, rest, set)->execute();
    }
    std::printf("result: %d\n", result);
    std::fflush(stdout);
    CGlobal::closeLogger();
    return result;
}

} // namespace

int runImportCommand(const QStringList &words)
{
    if (words.isEmpty() || words.size() > 2)
        return -1;
    const bool everything = words.size() == 2;
    if (everything && words[1].compare(QLatin1String("importeverything"), Qt::CaseInsensitive) != 0)
        return -1;
    HIntentList parameters{parameter(QStringLiteral("FILENAME"), words[0])};
    if (everything)
        parameters << parameter(words[1], QString());
    return runWith(false, [&](CKIVMetaDataInterface &state, CRestAdapter &, CRestInterface &,
                              const CSetCommandExecutorSharedPtr &set) {
        return CCommandExecutorSharedPtr(new CImportConfigCommandExecutor(
            false, false, &state, parameters, set, everything, false));
    });
}

int runImportFromBundleCommand(const QStringList &words)
{
    if (!words.isEmpty())
        return -1;
    return runWith(true, [](CKIVMetaDataInterface &state, CRestAdapter &adapter,
                            CRestInterface &rest, const CSetCommandExecutorSharedPtr &set) {
        return CCommandExecutorSharedPtr(
            new CImportConfigFromZPKCommandExecutor(false, true, &state, &adapter, &rest, {}, set));
    });
}
