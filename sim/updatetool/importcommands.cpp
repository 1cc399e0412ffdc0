/*
 * Runs a configuration import either from a named file or from the baseline image. Both commands
 * check their words first and return -1 before an agent is started. They then give runWith a
 * callback that builds their top executor. runWith starts the agent, builds the set executor over
 * the agent's state, hands both to the callback and returns what the finished executor's execute()
 * gives. State, adapter and REST interface belong to the agent, so executors must be built and run
 * inside its callback.
 */
#include "importcommands.h"

#include "app/config/importconfigcommandexecutor.h"
#include "app/config/importconfigfromzpkcommandexecutor.h"
#include "app/set/setcommandexecutor.h"
#include "rest/kivmetadatainterface.h"
#include "standins.h"
#include "updatetoolagent.h"

#include "hintent.h"

#include <functional>

namespace {

HSharedPtr parameter(const QString &name, const QString &value)
{
    HSharedPtr p(new CHIntent(QStringLiteral("parameter")));
    p->setString(QStringLiteral("parameter_name"), name);
    p->setString(QStringLiteral("parameter_value"), value);
    return p;
}

// The set executor of the import graph with the service stand-ins; the
// top executor from build.
int runWith(bool secondQuiet, const std::function<CCommandExecutorSharedPtr(
                                  UpdateToolAgent &, const CSetCommandExecutorSharedPtr &)> &build)
{
    return UpdateToolAgent::run([&](UpdateToolAgent &agent) {
        CKIVMetaDataInterface *state = &agent.state();
        // secondQuiet fills the second flag, and each caller passes the value it also gives its
        // own top executor: false for the file import, true for the bundle import. Keep the pairs
        // equal when changing either.
        const CSetCommandExecutorSharedPtr set(new CSetCommandExecutor(
            false, secondQuiet, state, {},
            CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Register, state)),
            CCommandExecutorSharedPtr(new CStandinExecutor(CStandinExecutor::Deregister, state)),
            agent.backupExporter(), QStringLiteral("/opt/kiv/bin/kiv"), true));
        // The temporary shared pointer from build keeps the top executor alive until execute() has
        // returned.
        return build(agent, set)->execute();
    });
}

} // namespace

int runImportCommand(const QStringList &words)
{
    if (words.isEmpty() || words.size() > 2)
        return -1;
    const bool everything = words.size() == 2;
    // The size test guards words[1], which does not exist when only the file is given.
    if (everything && words[1].compare(QLatin1String("importeverything"), Qt::CaseInsensitive) != 0)
        return -1;
    HIntentList parameters{parameter(QStringLiteral("FILENAME"), words[0])};
    // The word goes in as typed, "ImportEverything" included, as a parameter name with a null
    // value; the boolean carries the same choice to the executor.
    if (everything)
        parameters << parameter(words[1], QString());
    return runWith(false, [&](UpdateToolAgent &agent, const CSetCommandExecutorSharedPtr &set) {
        return CCommandExecutorSharedPtr(new CImportConfigCommandExecutor(
            false, false, &agent.state(), parameters, set, everything, false));
    });
}

int runImportFromBundleCommand(const QStringList &words)
{
    if (!words.isEmpty())
        return -1;
    return runWith(true, [](UpdateToolAgent &agent, const CSetCommandExecutorSharedPtr &set) {
        return CCommandExecutorSharedPtr(new CImportConfigFromZPKCommandExecutor(
            false, true, &agent.state(), &agent.adapter(), &agent.rest(), {}, set));
    });
}
