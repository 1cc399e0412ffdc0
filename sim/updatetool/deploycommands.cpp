// The BMC account is KIV_REST_USER with KIV_REST_PASSWORD; without a user
// the stored credentials, as the agent starts. The decision runs with the
// real reboot and verify executors; the service registration is the
// test bed's stand-in until the register executor exists.
#include "deploycommands.h"

#include "app/deploy/installcommandexecutor.h"
#include "app/deploy/installfinishcommandexecutor.h"
#include "app/framework/commandexecutorfactory.h"
#include "app/service/vrtoolslinuxservicemanager.h"
#include "app/verify/verifycommandexecutor.h"
#include "engines/activate/rebootcommandexecutor.h"
#include "engines/engine/vrruxadapter.h"
#include "engines/status/registerprovidercommandexecutor.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"
#include "standins.h"
#include "updatetoolagent.h"

#include "kivconstants.h"

namespace {

// The executor the shared operations show their texts and write their
// states through, as the deploy executor will.
class DriverExecutor : public CCommandExecutor
{
public:
    // The state pointer is only borrowed, so the driver must not outlive the agent that owns the
    // state. execute() does nothing, because the shared operations use this object for its base
    // class alone.
    explicit DriverExecutor(CKIVMetaDataInterface *state) : CCommandExecutor(false, false, state) {}
    int execute() override { return 0; }
    bool isCommandAllowed() override { return true; }
};

// The DEPLOYFINISH graph as the factory builds it, with the test bed's
// stand-ins for the service registration and the deploy executor.
int runFinish(CKIVMetaDataInterface *state, CRestAdapter *adapter, CRestInterface *rest,
              const QString &parameter)
{
    // Everything after the first "=" is the code: "kivreturncode=3" gives "3", and
    // "kivreturncode=" gives an empty string. Only a missing word gives the default "1".
    const QString code =
        parameter.isEmpty() ? QStringLiteral("1") : parameter.section(QLatin1Char('='), 1);
    // Each executor of the graph gets the same state pointer, so what one writes there the next
    // can read.
    const CCommandExecutorSharedPtr registration(
        new CStandinExecutor(CStandinExecutor::Register, state));
    const CCommandExecutorSharedPtr deregistration(
        new CStandinExecutor(CStandinExecutor::Deregister, state));
    const CCommandExecutorSharedPtr deploy(new CStandinExecutor(CStandinExecutor::Deploy, state));
    const CCommandExecutorSharedPtr restart(
        new CRebootCommandExecutor(false, false, state, false, false));
    // The verify executor receives the deregistration itself, which is why that one is not among
    // the arguments of the finish executor below.
    const CCommandExecutorSharedPtr verify(new CVerifyCommandExecutor(
        false, false, state, deregistration,
        CVRToolsServiceManagerSharedPtr(new CVRToolsLinuxServiceManager(rest)), true, false));
    const CCommandExecutorSharedPtr provider(
        new CRegisterProviderCommandExecutor(false, false, state));
    CInstallFinishCommandExecutor finish(false, false, state, adapter, rest, restart, registration,
                                         verify, provider, deploy, code, true, false, false);
    return finish.execute();
}

} // namespace

// Checks every word before the agent is started, so a usage error returns -1 without side effects.
// The chosen operation then runs inside the agent's callback, where the state, adapter and REST
// interface are available, and its result becomes the return value.
int runDeployCommand(const QStringList &words)
{
    const QString what = words.value(0);
    // Only "complete" can set offline; for the other commands it stays false, both in the factory
    // call and in the start of the agent.
    bool offline = false, reboot = false;
    if (what == QLatin1String("run")) {
        for (const QString &word : words.mid(1)) {
            // A second "--reboot" fails the !reboot test and falls through to the usage error, so
            // repeats are refused like unknown words.
            if (word == QLatin1String("--reboot") && !reboot)
                reboot = true;
            else
                return -1;
        }
    } else if (what == QLatin1String("complete")) {
        for (const QString &word : words.mid(1)) {
            if (word == QLatin1String("--offline") && !offline)
                offline = true;
            else if (word == QLatin1String("--reboot") && !reboot)
                reboot = true;
            else
                return -1;
        }
    } else if (what == QLatin1String("finish")) {
        // Just the prefix is checked, in any case; the text after "=" is passed on as typed,
        // without a test that it is a number. The size test comes first and guards words.at(1).
        if (words.size() > 2 ||
            (words.size() == 2 &&
             !words.at(1).startsWith(QLatin1String("kivreturncode="), Qt::CaseInsensitive)))
            return -1;
    } else if (what != QLatin1String("timeout") || words.size() != 1) {
        // Reached by an unknown command, by "timeout" with extra words, and by an empty list, for
        // which value(0) gives a null string.
        return -1;
    }

    // The callback captures what, words and the two flags by reference, so it has to finish before
    // this function returns.
    return UpdateToolAgent::run(
        [&](UpdateToolAgent &agent) {
            CKIVMetaDataInterface &state = agent.state();
            // Used by "complete" and "timeout" only; "finish" and "run" return through executors
            // of their own.
            DriverExecutor driver(&state);
            if (what == QLatin1String("finish"))
                return runFinish(&state, &agent.adapter(), &agent.rest(), words.value(1));
            if (what == QLatin1String("run")) {
                // The graph DEPLOY (4) or DEPLOYREBOOT (5) gets on demand.
                CCommandExecutorFactory factory(&state, &agent.adapter(), &agent.rest(), false,
                                                offline, false, false);
                CCommandExecutorSharedPtr executor;
                // Both a successful return and a non-null executor are required before execute()
                // is called; otherwise the command ends with 1, which stays distinct from the
                // usage error.
                if (factory.createExecutor(reboot ? 5 : 4, HIntentList(), executor, false) &&
                    executor)
                    return executor->execute();
                return 1;
            }
            if (what == QLatin1String("timeout")) {
                // The timeout path takes its version flag from the staging directory in the state,
                // so that value must name the bundle of the deploy being ended.
                const QString staging = state.getString(QString(KIVConst::NS_VRKIV),
                                                        QStringLiteral("StagingDirectory"));
                return CInstallCommandExecutor::failDeployOnTimeout(
                    &driver, CVRRUXAdapter::isRUXVersion8OrLater(staging));
            }
            // From here on only "complete" is left. These shared pointers are locals that live
            // until completeDeploy has returned, so it can run any of them during the call.
            const CCommandExecutorSharedPtr registration(
                new CStandinExecutor(CStandinExecutor::Register, &state));
            const CCommandExecutorSharedPtr deregistration(
                new CStandinExecutor(CStandinExecutor::Deregister, &state));
            const CCommandExecutorSharedPtr restart(
                new CRebootCommandExecutor(false, false, &state, false, false));
            const CCommandExecutorSharedPtr verify(new CVerifyCommandExecutor(
                false, false, &state, deregistration,
                CVRToolsServiceManagerSharedPtr(new CVRToolsLinuxServiceManager(&agent.rest())),
                true, false));
            // The reboot word travels as a plain flag next to the restart executor: without it the
            // executor is still handed over, and the next-state decision sees reboot as false.
            return CInstallCommandExecutor::completeDeploy(&driver, &state, &agent.adapter(),
                                                           &agent.rest(), offline, false, reboot,
                                                           registration, restart, verify);
        },
        offline);
}
