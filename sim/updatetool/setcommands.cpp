// The set command from a shell:
//   set OPTION=VALUE... [--import] [--self-update-flag]
// The options are checked as the command line's SET check does. With
// --self-update-flag the executor runs as after an "ISSELFUPDATE" "true"
// option, and the internal options are taken too. Prints "result: N". The BMC account is
// KIV_REST_USER with KIV_REST_PASSWORD; without a user the stored
// credentials, as the agent starts.
#include "setcommands.h"

#include "app/set/setcommandexecutor.h"
#include "command/command.h"
#include "rest/kivmetadatainterface.h"
#include "standins.h"
#include "updatetoolagent.h"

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

    return UpdateToolAgent::run([&](UpdateToolAgent &agent) {
        CKIVMetaDataInterface *state = &agent.state();
        CSetCommandExecutor executor(
            false, false, state, parameters,
            CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Register, state)),
            CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Deregister, state)),
            agent.backupExporter(), QStringLiteral("/opt/kiv/bin/kiv"), import);
        executor.setSelfUpdate(selfUpdate);
        return executor.execute();
    });
}
