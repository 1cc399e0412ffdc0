// The set command from a shell:
//   set OPTION=VALUE... [--import] [--self-update-flag]
// The options are checked as the command line's SET check does. With
// --self-update-flag the executor runs as after an "ISSELFUPDATE" "true"
// option, and the internal options are taken too. Prints "result: N". The BMC account is
// KIV_REST_USER with KIV_REST_PASSWORD; without a user the stored
// credentials, as the agent starts.
#include "setcommands.h"

#include "agentrecordclasses.h"
#include "command.h"
#include "exportconfigcommandexecutor.h"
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

namespace {

HSharedPtr parameter(const QString &name, const QString &value, qint32 index)
{
    HSharedPtr p(new CHIntent(QStringLiteral("parameter")));
    p->setString(QStringLiteral("parameter_name"), name);
    p->setString(QStringLiteral("parameter_value"), value);
    p->setLongLong(QStringLiteral("parameter_index"), index);
    return p;
}

} // namespace

int runSetCommand(const QStringList &words)
{
    bool import = false, selfUpdate = false;
    QStringList options;
    for (const QString &word : words) {
        if (word == QStringLiteral("--import"))
            import = true;
        else if (word == QStringLiteral("--self-update-flag"))
            selfUpdate = true;
        else
            options << word;
    }
    if (options.isEmpty())
        return -1;
    CCommand::OptionTable settable, internal;
    CCommand::buildSetOptionTable(settable, internal);
    HIntentList parameters;
    for (const QString &option : options) {
        const int eq = option.indexOf(QLatin1Char('='));
        if (eq <= 0)
            return -1;
        const QString key = option.left(eq).toUpper();
        qint32 index = settable.value(key, 0);
        if (index == 0 && selfUpdate)
            index = internal.value(key, 0);
        if (index == 0) {
            std::fprintf(stderr, "unknown option %s\n", key.toLocal8Bit().constData());
            return -1;
        }
        QString value = option.mid(eq + 1);
        if (!CCommand::validateSetOptionValue(index, value, false))
            return -1;
        parameters.append(parameter(key, value.trimmed(), index));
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
        // The agent's own backup, beside its program in /opt/kiv/bin.
        const CCommandExecutorSharedPtr backup(new CExportConfigCommandExecutor(
            false, true, true, &state,
            {parameter(QStringLiteral("FILENAME"),
                       QStringLiteral("/opt/kiv/bin/../config/backup_cfg.dat"), 0)},
            false));
        CSetCommandExecutor executor(
            false, false, &state, parameters,
            CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Register, &state)),
            CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Deregister, &state)),
            backup, QStringLiteral("/opt/kiv/bin/kiv"), import);
        executor.setSelfUpdate(selfUpdate);
        result = executor.execute();
    }
    std::printf("result: %d\n", result);
    std::fflush(stdout);
    CGlobal::closeLogger();
    return result;
}
