// The decisions the service takes by itself and the runners through which
// the application starts internal commands.
#include "vrtoolsapplication.h"

#include "app/framework/commandexecutorfactory.h"
#include "app/status/recovercommandexecutor.h"
#include "command/command.h"
#include "global.h"
#include "hintent.h"
#include "logger.h"

#include <QDateTime>

#include <initializer_list>

// Picks and starts internal commands without a user's command line. The baseline pass runs
// recovery first, then lets the stored mode and request status choose at most one further command;
// the queued pass makes a similar choice with no recovery step. Commands are numbers given to a
// CCommandExecutorFactory, and the executor it builds yields the result; the detached verification
// is the exception, being a process of its own. The remaining methods run single commands, on the
// members or on the objects the caller passes in.
#define APP_LOG(level, message, kind)                                                              \
    KIV_LOG_AS(CVRTOOLSApplication::LOG_SOURCE, level, message, kind)

namespace {

// These numbers select the executor in createExecutor(), so they must agree with the factory's own
// numbering. The on-demand code keeps a separate list with the same values for shared names, such
// as STAGE 3 and VERIFY 17; a change has to be made in both.
enum CommandIndex : qint32 {
    STAGE = 3,
    DEPLOY = 4,
    DEPLOYREBOOT = 5,
    SET = 6,
    IMPORTCONFIG = 7,
    ACTIVATE = 12,
    DEPLOYFINISH = 16,
    VERIFY = 17,
    RECOVER = 18,
    SCHEDULE = 21,
    OXAQUEUEDUPDATE = 25,
};

// Recover results that let the automatic mode go on.
constexpr int RECOVERY_NOT_NEEDED = 28;
constexpr int RECOVERY_STAGE_FAILED = 57;
constexpr int RECOVERY_DEPLOY_FAILED = 58;
// Unlike the three values above, this one ends the pass.
constexpr int RECOVERY_ENGINE_RUNNING = CRecoverCommandExecutor::ENGINE_RUNNING;

// A recorded boot within this many seconds of the current one is the same boot.
constexpr int BOOT_TIME_SLACK_SECONDS = 5;

// Ignores case, so a stored "Pending" equals "pending", but the whole text must match.
bool same(const QString &value, const char *text)
{
    return value.compare(QLatin1String(text), Qt::CaseInsensitive) == 0;
}

bool oneOf(const QString &value, std::initializer_list<const char *> texts)
{
    for (const char *text : texts)
        if (same(value, text))
            return true;
    return false;
}

// A loose test: any value that contains auto passes. Callers compare the full mode names
// afterwards, so an unknown auto mode gets through here.
bool hasAuto(const QString &mode)
{
    return mode.contains(QLatin1String("auto"), Qt::CaseInsensitive);
}

// Makes one entry in the shape in which executors get their parameters. A null value leaves out
// parameter_value altogether, which makes the entry a bare switch.
HSharedPtr parameterRecord(const QString &name, const QString *value)
{
    HSharedPtr record(new CHIntent());
    record->setString(QStringLiteral("parameter_name"), name);
    if (value)
        record->setString(QStringLiteral("parameter_value"), *value);
    return record;
}

// Builds and runs one executor; false when the factory gave none.
bool runIndex(CCommandExecutorFactory &factory, qint32 index, const HIntentList &parameters,
              int &result, const QString &before = QString())
{
    CCommandExecutorSharedPtr executor;
    // On this return result is untouched, so callers give it a fallback before the call.
    if (!factory.createExecutor(index, parameters, executor, false) || !executor)
        return false;
    // Logged only once the executor exists, so an action that could not be built is not announced.
    if (!before.isEmpty())
        APP_LOG(CLogger::INFO, before, 0);
    // A true return means only that execute() ran; the code in result may still be a failure.
    result = executor->execute();
    return true;
}

} // namespace

void CVRTOOLSApplication::argumentList(QStringList &arguments) const
{
    arguments.clear();
    arguments << m_arguments;
}

// Gives back the recover executor's own code, which callers compare with the accepted values 28,
// 57 and 58. When no executor is built the answer is 1, which is none of those.
int CVRTOOLSApplication::runRecovery(bool quiet)
{
    CCommandExecutorFactory factory(&m_metaDataInterface, &m_restAdapter, &m_restInterface, quiet,
                                    m_offline, false, false);
    int result = 1;
    if (!runIndex(factory, RECOVER, {}, result))
        return 1;
    return result;
}

// Recovering the initialisation means running DEPLOYFINISH quietly. The on-demand caller refuses
// its command on anything but 0, and that includes the 1 given when no executor is built.
int CVRTOOLSApplication::recoverInitialisation()
{
    APP_LOG(CLogger::INFO, QStringLiteral("In CVRTOOLSApplication::recoverInitialisation()"), 0);
    CCommandExecutorFactory factory(&m_metaDataInterface, &m_restAdapter, &m_restInterface, true,
                                    m_offline, false, false);
    int result = 1;
    if (!runIndex(factory, DEPLOYFINISH, {}, result,
                  QStringLiteral("Performing recovery of initialisation")))
        return 1;
    return result;
}

// The result is dropped: the baseline pass ends after this call whether or not the command
// succeeded.
void CVRTOOLSApplication::runSchedule()
{
    CCommandExecutorFactory factory(&m_metaDataInterface, &m_restAdapter, &m_restInterface, true,
                                    m_offline, false, false);
    int result = 1;
    (void)runIndex(factory, SCHEDULE, {}, result);
}

// Returns 0 when the process was started, which says nothing about the outcome of the
// verification.
int CVRTOOLSApplication::runVerifyDetached(qint64 &processId)
{
    APP_LOG(CLogger::INFO, QStringLiteral("In CVRTOOLSApplication::runVerifyDetached()"), 0);
    const QString directory = CGlobal::applicationDirPath();
    const QString program = directory + QStringLiteral("/kiv");
    APP_LOG(CLogger::INFO, QStringLiteral("In verify; programName=%1 ").arg(program), 0);
    return CGlobal::startDetachedProcess(directory, program, {QStringLiteral("-verify")}, processId)
               ? 0
               : 1;
}

// Goes from recovery to mode to request status and returns at the first point that settles the
// pass. Results of the commands started are dropped. One branch gives up the work lock, so the
// caller is expected to hold it.
void CVRTOOLSApplication::runBaselineAutoMode()
{
    const int recovery = runRecovery(true);
    if (recovery == RECOVERY_ENGINE_RUNNING) {
        APP_LOG(CLogger::INFO,
                QStringLiteral("A deployment is still running; nothing else is done in this pass"),
                0);
        return;
    }
    // Just 28, 57 and 58 let the pass go on. Any other code ends it here, 0 and the fallback 1
    // included.
    if (recovery != RECOVERY_NOT_NEEDED && recovery != RECOVERY_STAGE_FAILED &&
        recovery != RECOVERY_DEPLOY_FAILED) {
        APP_LOG(CLogger::INFO, QStringLiteral("KIV Recovery failed"), 0);
        return;
    }

    const QString mode =
        m_metaDataInterface.getString(QStringLiteral("VRKIV"), QStringLiteral("Mode"));
    APP_LOG(CLogger::INFO, QStringLiteral("mode=%1\n").arg(mode), 0);
    const QString request =
        m_metaDataInterface.getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"));
    APP_LOG(CLogger::INFO, QStringLiteral("requestStatus=%1\n").arg(request), 0);

    const bool afterInstall = oneOf(request, {"InstalledPendingReboot", "activating"});
    // Without an automatic mode nothing new is staged or deployed, but an update already installed
    // still gets its verification.
    if (!hasAuto(mode)) {
        if (afterInstall) {
            qint64 pid = 0;
            // The verification takes the work lock itself; the pass ends here.
            CGlobal::unlockWork();
            if (runVerifyDetached(pid) == 0)
                APP_LOG(CLogger::INFO,
                        QStringLiteral("detached verify process is performed successfully\n"), 0);
        } else {
            APP_LOG(CLogger::INFO, QStringLiteral("Mode is set to ondemand; nothing to do"), 0);
        }
        return;
    }

    // A pending schedule takes the whole pass; the request status is not acted on in this one.
    if (m_metaDataInterface.isSchedulePending()) {
        runSchedule();
        return;
    }

    CCommandExecutorFactory factory(&m_metaDataInterface, &m_restAdapter, &m_restInterface, true,
                                    m_offline, false, false);
    int result = 0;
    // The mode decides among the commands: "pending" leads to STAGE, DEPLOY or DEPLOYREBOOT. With
    // "staged", autodeploy runs DEPLOY, while autostage matches no branch and nothing runs.
    const bool deployable = oneOf(request, {"pending", "staged", "Scheduled"});
    if (same(request, "pending") && same(mode, "autostage")) {
        (void)runIndex(factory, STAGE, {}, result, QStringLiteral("Performing staging\n"));
    } else if (deployable && same(mode, "autodeploy")) {
        (void)runIndex(factory, DEPLOY, {}, result, QStringLiteral("Performing deployment\n"));
    } else if (deployable && same(mode, "autodeployreboot")) {
        (void)runIndex(factory, DEPLOYREBOOT, {}, result,
                       QStringLiteral("Performing deployment followed by reboot if needed"));
    } else if (afterInstall) {
        // Reached in autostage mode too, because the branches above need a status that
        // afterInstall rules out.
        APP_LOG(CLogger::INFO, QStringLiteral("calling verify or reboot if needed"), 0);
        const QString recorded = m_metaDataInterface.getString(QStringLiteral("VRKIV"),
                                                               QStringLiteral("LastBootUptime"));
        // The record is 14 digits from year to second, so a text ending in 103000 means 10:30:00.
        // Anything else gives an invalid QDateTime.
        const QDateTime last = QDateTime::fromString(recorded, QStringLiteral("yyyyMMddhhmmss"));
        QDateTime boot;
        if (!CGlobal::getLastBootTime(boot) || !boot.isValid()) {
            // Without the current boot time neither a verification nor a
            // reboot can be justified.
            APP_LOG(CLogger::WARN, QStringLiteral("Unable to read the current boot time"), 0);
            return;
        }
        // The boot id tells a restart from a step of the wall clock; for a
        // record this host never noted, an unparsable one counts as earlier
        // than any boot.
        const int byId = CGlobal::restartSinceBootText(recorded);
        // A byId of 0 or more is decisive, and only 1 means restarted. A negative one falls back
        // on the recorded time: with 10:00:00 stored, a boot at 10:00:05 is the same boot and one
        // at 10:00:06 is new.
        const bool rebooted =
            byId >= 0 ? byId == 1 : !last.isValid() || last.addSecs(BOOT_TIME_SLACK_SECONDS) < boot;
        // After a restart the update is verified. Without one, only autodeployreboot may bring the
        // restart about; the other modes do nothing here.
        if (rebooted) {
            APP_LOG(CLogger::INFO,
                    QStringLiteral(
                        "Current boot uptime is more than last boot uptime; Reboot detected"),
                    7);
            (void)runIndex(factory, VERIFY, {}, result, QStringLiteral("Performing verification"));
        } else if (same(mode, "autodeployreboot")) {
            (void)runIndex(factory, ACTIVATE, {}, result, QStringLiteral("Performing reboot"));
        }
    }
}

// Returns 0 when it stands back on purpose, 1 when the mode or the state rules a deployment out or
// no executor is built, and otherwise the executor's own code.
int CVRTOOLSApplication::runQueuedAutoMode()
{
    if (CGlobal::isOnDemandInstanceRunning())
        return 0;

    const QString mode =
        m_metaDataInterface.getString(QStringLiteral("VRKIV"), QStringLiteral("Mode"));
    if (!hasAuto(mode)) {
        APP_LOG(CLogger::ERROR, QStringLiteral("Mode is not auto mode, exiting"), 0);
        return 1;
    }
    // A valid mode, but one that starts nothing for queued items, hence a hint and 0 instead of an
    // error.
    if (same(mode, "autostage")) {
        APP_LOG(CLogger::INFO, QStringLiteral("auto mode is %1 : nothing to be done").arg(mode), 0);
        APP_LOG(CLogger::INFO,
                QStringLiteral("Execute deploy or deployreboot command to deploy the components "
                               "in the task queue or change the auto mode to autodeploy or "
                               "autodeployreboot."),
                0);
        return 0;
    }
    // Past the next check a false deploy can only mean autodeployreboot.
    const bool deploy = same(mode, "autodeploy");
    if (!deploy && !same(mode, "autodeployreboot")) {
        APP_LOG(CLogger::ERROR, QStringLiteral("Unknown Auto mode : %1").arg(mode), 0);
        return 1;
    }

    // The last argument marks a queued update; the factories of the baseline pass give false.
    CCommandExecutorFactory factory(&m_metaDataInterface, &m_restAdapter, &m_restInterface, true,
                                    m_offline, false, true);
    const QString request =
        m_metaDataInterface.getString(QStringLiteral("Settings"), QStringLiteral("RequestStatus"));
    const QString requestor = m_metaDataInterface.getString(QStringLiteral("VRKIV"),
                                                            QStringLiteral("OperationRequestor"));
    // One condition is enough. The requestor "OS Administrator" passes whatever the status; for
    // others the status must be listed, and InstalledPendingReboot counts only for
    // autodeployreboot. Another requestor with "pending" is turned away with 1.
    const bool runs = same(requestor, "OS Administrator") ||
                      oneOf(request, {"Staged", "Installing", "Scheduled"}) ||
                      (!deploy && same(request, "InstalledPendingReboot"));
    if (!runs) {
        APP_LOG(CLogger::INFO,
                QStringLiteral(
                    "Operation Requestor is %1 and Request state is %2, not starting deployment")
                    .arg(requestor, request),
                0);
        return 1;
    }
    int result = 1;
    if (!runIndex(factory, deploy ? DEPLOY : DEPLOYREBOOT, {}, result,
                  QStringLiteral("Performing deployment\n")))
        return 1;
    return result;
}

// Runs SET as though mode=autostage had been typed, on the objects passed in instead of the
// members. No result is reported to the caller.
void CVRTOOLSApplication::setModeAutoStage(CKIVMetaDataInterface *state, CRestAdapter *adapter,
                                           CRestInterface *restInterface, bool offline,
                                           bool queuedUpdate)
{
    CCommand command(SET, QStringLiteral("SET"), QStringLiteral("mode=autostage"), state);
    command.validateParameters();
    // The command_name member is taken as the sign that the command was accepted.
    const HSharedPtr record = command.getCommandRecord();
    if (!record || !record->hasMember(QStringLiteral("command_name")))
        return;
    APP_LOG(CLogger::INFO, QStringLiteral("command object is created successfully \n"), 0);

    bool ok = false;
    HIntentList parameters;
    // The list sits two levels down, under parameters and then parameter. If the outer level is
    // missing, SET gets an empty list.
    const HSharedPtr children = record->getHIntent(QStringLiteral("parameters"), ok);
    if (children)
        parameters = children->getHIntentList(QStringLiteral("parameter"), ok);

    CCommandExecutorFactory factory(state, adapter, restInterface, false, offline, false,
                                    queuedUpdate);
    int result = 0;
    (void)runIndex(factory, SET, parameters, result);
}

// Builds the executor without runIndex(), so that a failed build and a failed import leave
// different log lines. The first returns 1, the second the executor's own code.
int CVRTOOLSApplication::importSettingsFromBackup(bool quiet, CKIVMetaDataInterface *state,
                                                  CRestAdapter *adapter,
                                                  CRestInterface *restInterface, bool offline,
                                                  const QString &path, bool importEverything)
{
    CCommandExecutorFactory factory(state, adapter, restInterface, quiet, offline, true, false);
    HIntentList parameters{parameterRecord(QStringLiteral("FILENAME"), &path)};
    // This switch carries no value; its presence in the list is the whole message.
    if (importEverything)
        parameters << parameterRecord(QStringLiteral("importeverything"), nullptr);

    CCommandExecutorSharedPtr executor;
    if (!factory.createExecutor(IMPORTCONFIG, parameters, executor, false) || !executor) {
        APP_LOG(CLogger::INFO, QStringLiteral("Unable to create import command executor object"),
                0);
        APP_LOG(CLogger::INFO, QStringLiteral("Unable to import settings from backup"), 0);
        return 1;
    }
    const int result = executor->execute();
    if (result == 0) {
        APP_LOG(CLogger::INFO, QStringLiteral("Imported settings from backup successfully"), 0);
        return 0;
    }
    APP_LOG(CLogger::INFO, QStringLiteral("Unable to import settings from backup"), 0);
    return result;
}

// Passes returnCode on as the kivreturncode parameter. A failed build gives 1, which the executor
// may also return; the log tells the two apart.
int CVRTOOLSApplication::runOXAQueuedUpdate(bool queuedUpdate, CKIVMetaDataInterface *state,
                                            CRestAdapter *adapter, CRestInterface *restInterface,
                                            bool offline, const QString &returnCode)
{
    const HIntentList parameters{parameterRecord(QStringLiteral("kivreturncode"), &returnCode)};
    CCommandExecutorFactory factory(state, adapter, restInterface, false, offline, false,
                                    queuedUpdate);
    CCommandExecutorSharedPtr executor;
    if (!factory.createExecutor(OXAQUEUEDUPDATE, parameters, executor, false) || !executor) {
        APP_LOG(CLogger::INFO,
                QStringLiteral("oxaqueuedupdate command executor object creation failed"), 0);
        return 1;
    }
    APP_LOG(CLogger::INFO, QStringLiteral("oxaqueuedupdate object creation successful"), 0);
    return executor->execute();
}
