// The on-demand road: one command line becomes one executed command, with
// the BMC credentials it carries applied first and the agent's state
// brought up to date before the command's executor graph runs.
#include "vrtoolsapplication.h"

#include "app/framework/commandexecutorfactory.h"
#include "app/status/recovercommandexecutor.h"
#include "command/commandlineparser.h"
#include "global.h"
#include "hintent.h"
#include "logger.h"
#include "rest/redfishlib.h"

#include <QFileInfo>

#include <initializer_list>

// Turns the stored argument list into one command and its exit status. runOnDemandCommand() parses
// the arguments, takes the work lock where the command needs it, and has handleOXACredentials()
// strip and apply the credentials. Commands that are not marked straight then synchronise state
// and learn whether they follow the queued or the baseline road, before the factory builds the
// executor. A refusal on the way skips the executor and sets the result itself. The lambda
// finish() flushes the audit log and deletes the REST session on the exits that use it.
#define APP_LOG(level, message, kind)                                                              \
    KIV_LOG_AS(CVRTOOLSApplication::LOG_SOURCE, level, message, kind)

namespace {

// The parsed command_index is compared with these and then handed to the factory, so the values
// must match both sides.
enum CommandIndex : qint32 {
    HELP = 1,
    STATUS = 2,
    STAGE = 3,
    DEPLOY = 4,
    DEPLOYREBOOT = 5,
    SET = 6,
    REGISTER = 9,
    DEREGISTER = 10,
    CLEARSTAGING = 11,
    ACTIVATE = 12,
    STOP = 13,
    START = 14,
    VERSION = 15,
    DEPLOYFINISH = 16,
    VERIFY = 17,
    CONFIGURE = 20,
    CLEAROXACREDS = 26,
    APPACCOUNT_DELETE = 29,
    APPACCOUNT_CREATE = 30,
};

// Answers of decideQueuedUpdate(). Some are tested as a range, so the order of the values matters.
enum UpdateMode {
    MODE_NOTHING = 84,
    MODE_BASELINE = 85,
    MODE_QUEUED_FIRST = 86,
    MODE_QUEUED_LAST_SYNCED = 88,
    MODE_QUEUED_OTHER = 89,
};

// Serves twice: as the exit status when there is nothing to deploy, and as the recovery code for
// nothing to recover.
constexpr int RESULT_NOTHING_TO_DO = 28;
constexpr int RECOVERY_STAGE_FAILED = 57;
constexpr int RECOVERY_DEPLOY_FAILED = 58;

// Only the existence of this file is tested, not its content.
const char *const RECOVERY_MARKER = "/usr/local/kiv/kiv_recovery.dat";

const char *const INVALID_COMMAND =
    "Command or parameter(s) is invalid or out-of-range. Use kiv /help to get available "
    "commands and syntax.";
const char *const NOT_SUPPORTED = "Command not supported";
const char *const WORK_BUSY = "KIV service is busy with an update. Please retry the command later.";
const char *const NOTHING_TO_DO =
    "No action needed, firmware deployment request and Oxa task queue both are empty.";

bool oneOf(qint32 index, std::initializer_list<qint32> indices)
{
    for (qint32 i : indices)
        if (index == i)
            return true;
    return false;
}

// Compares whole arguments without regard to case: "-Installer" is found for -installer,
// "-installer=1" is not.
bool containsWord(const QStringList &arguments, const char *word)
{
    return arguments.contains(QLatin1String(word), Qt::CaseInsensitive);
}

// Both a missing and an empty member give an empty string; present tells them apart. The record
// must not be null.
QString parameterText(const HSharedPtr &record, const char *member, bool &present)
{
    bool ok = false;
    const QString value = record->getString(QLatin1String(member), ok);
    present = ok;
    return ok ? value : QString();
}

// False for a directory as well as for a missing path.
bool isFile(const QString &path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

} // namespace

// The outcome is dropped. The guard in runOnDemandCommand() also calls this while an exception
// unwinds, where nothing could act on a failure.
void CVRTOOLSApplication::deleteRestSession()
{
    (void)m_restAdapter.deleteSession();
}

// Takes the credential parameters out of the caller's list, so the executor built later does not
// receive them, and applies them to the metadata interface and the REST adapter. It may stop to
// ask on the console. The result is 1 only when SET was given a user name and the credentials
// failed the connection test or could not be saved.
int CVRTOOLSApplication::handleOXACredentials(qint32 index, const HSharedPtr &command,
                                              HIntentList &parameters)
{
    Q_UNUSED(command);
    APP_LOG(CLogger::INFO, QStringLiteral("In handleOXACredentials()"), 0);

    QString user;
    QString password;
    QString privateKey;
    QString privateKeyPassword;
    // The loop head has no step: removing entry 1 moves entry 2 into its place, so i must stay to
    // look at it. Only the branch that keeps an entry advances.
    for (int i = 0; i < parameters.size();) {
        const HSharedPtr record = parameters.at(i);
        bool named = false;
        // A null entry gets an empty name, matches no branch and stays in the list.
        const QString name = record ? parameterText(record, "parameter_name", named) : QString();
        bool hasValue = false;
        const QString value =
            record ? parameterText(record, "parameter_value", hasValue) : QString();
        if (name.compare(QLatin1String("OXAUSERNAME"), Qt::CaseInsensitive) == 0) {
            // An entry without a value is removed but changes nothing; a repeated one with a value
            // overwrites the earlier.
            if (hasValue)
                user = value;
            parameters.removeAt(i);
        } else if (name.compare(QLatin1String("OXAPASSWORD"), Qt::CaseInsensitive) == 0) {
            if (hasValue)
                password = value;
            parameters.removeAt(i);
        } else if (name.compare(QLatin1String("OXACERTIFICATE"), Qt::CaseInsensitive) == 0 &&
                   hasValue) {
            // A certificate entry without a value does not come here; it stays in the list.
            const QString certificate = value;
            // Each question depends on the one before: the key path is asked for only if the
            // certificate is a file, the key password only if the key is one. setCertificate() is
            // called either way, with empty strings for what was not asked.
            if (isFile(certificate)) {
                privateKey =
                    CGlobal::readConsoleLine(QStringLiteral("Enter private key path :"), true)
                        .trimmed();
                if (isFile(privateKey)) {
                    const QString answer =
                        CGlobal::readConsoleLine(
                            QStringLiteral("Does private key has an associated password(yes/no) :"),
                            true)
                            .trimmed();
                    // Any answer containing yes counts, in upper or lower case; otherwise the key
                    // password stays empty.
                    if (answer.contains(QLatin1String("yes"), Qt::CaseInsensitive))
                        privateKeyPassword =
                            CGlobal::readConsoleLine(QStringLiteral("Enter private key password :"),
                                                     false)
                                .trimmed();
                }
            }
            m_restAdapter.setCertificate(certificate, privateKey, privateKeyPassword);
            parameters.removeAt(i);
        } else {
            ++i;
        }
    }

    if (user.isEmpty()) {
        // A password without a user name is dropped.
        (void)m_metaDataInterface.refreshStoredCredentials();
        return 0;
    }
    if (password.isEmpty())
        password =
            CGlobal::promptPassword(QStringLiteral("Provide Oxa password for Oxa username: "))
                .trimmed();
    // Applied for whichever command runs, and before SET's connection test below. Storing the pair
    // is a separate step that only SET takes.
    m_metaDataInterface.setCredentials(user, password);

    // 1 when SET was given credentials it did not store: a script that
    // stores them must be able to tell.
    int result = 0;
    // The order matters: a pair is saved only after the connection test has passed, so one that
    // fails is not stored. Without m_newGeneration nothing is tested or saved, and the result
    // stays 0.
    if (index == SET) {
        QString message;
        if (!m_newGeneration) {
            message = QStringLiteral("Credentials not required on this system.");
        } else if (!m_restAdapter.testConnection()) {
            message = QStringLiteral("Oxa cannot be accessed with the username and password "
                                     "supplied.");
            result = 1;
        } else if (m_metaDataInterface.saveCredentials(user, password) == 0) {
            message = QStringLiteral("Successfully saved Oxa credentials. Use the command kiv "
                                     "-clearoxacreds to clear stored Oxa credentials.");
        } else {
            message = QStringLiteral("Error while saving credentials to database.");
            result = 1;
        }
        CGlobal::print(message, true);
        APP_LOG(result == 0 ? CLogger::INFO : CLogger::ERROR, message, 0);
    }
    return result;
}

// Runs in a fixed order: parse, lock, credentials, synchronisation, recovery, executor. The value
// returned is the executor's own unless an early exit, a refusal or a failed credential store puts
// another in its place.
int CVRTOOLSApplication::runOnDemandCommand()
{
    APP_LOG(CLogger::INFO, QStringLiteral("Executing OnDemand mode command"), 0);
    CCommandLineParser parser(&m_metaDataInterface);
    QStringList arguments = argumentList();

    if (m_restAdapter.isOxaDetected() && m_restAdapter.isOxaSeven())
        m_restAdapter.setLogvaultAuthToken();
    else if (CGlobal::mp_logger)
        CGlobal::mp_logger->enableAudit();

    // The first entry is not part of the command, so it goes before the rest is joined for the
    // parser.
    if (!arguments.isEmpty())
        arguments.removeFirst();

    if (containsWord(arguments, "--silent"))
        arguments.removeOne(QStringLiteral("--silent"));

    // Skips the provider check below and goes to createExecutor() as the last argument, where the
    // automatic mode gives false.
    bool installer = false;
    if (containsWord(arguments, "-installer")) {
        installer = true;
        arguments.removeAll(QStringLiteral("-installer"));
        // The arguments may hold OXAPASSWORD, so they are logged through maskArguments().
        APP_LOG(CLogger::INFO,
                QStringLiteral("Detected Installer parameter, truncating it to %1")
                    .arg(CCommandLineParser::maskArguments(arguments)),
                0);
    }

    // 0 stands for no command. finish() reads this variable by reference, so an exit before the
    // index is known still deletes the session.
    qint32 index = 0;
    int result = 1;
    // The session also goes when the factory or the executor throws: a
    // BMC has only a few session slots.
    bool sessionDeleted = false;
    // Holds references, so the destructor judges by the values at the moment it runs. It lives
    // only around the executor run; ordinary exits rely on finish().
    struct SessionGuard {
        CVRTOOLSApplication *app;
        const qint32 &index;
        bool &deleted;
        ~SessionGuard()
        {
            if (!deleted && !oneOf(index, {HELP, VERSION, CLEAROXACREDS}))
                app->deleteRestSession();
        }
    };

    // Hands value back unchanged, so an exit with its tidying up can be written as one return.
    const auto finish = [&](int value) {
        if (CGlobal::mp_logger)
            CGlobal::mp_logger->flushAudit();
        if (!oneOf(index, {HELP, VERSION, CLEAROXACREDS}))
            deleteRestSession();
        return value;
    };

    if (!parser.parse(arguments.join(QLatin1Char(' ')))) {
        CGlobal::print(QLatin1String(INVALID_COMMAND), true);
        APP_LOG(CLogger::INFO, QLatin1String(INVALID_COMMAND), 0);
        return finish(1);
    }
    const HSharedPtr command = parser.getCommand();
    if (!command) {
        CGlobal::print(QLatin1String(NOT_SUPPORTED), true);
        APP_LOG(CLogger::INFO, QLatin1String(NOT_SUPPORTED), 0);
        return finish(1);
    }
    bool ok = false;
    index = command->getInt(QStringLiteral("command_index"), ok);
    APP_LOG(CLogger::INFO, QStringLiteral("Executing command %1").arg(ok ? index : 0), 0);
    if (!ok) {
        // The value from a failed getInt() is not used; 0 makes finish() treat this as no known
        // command.
        index = 0;
        CGlobal::print(QLatin1String(NOT_SUPPORTED), true);
        APP_LOG(CLogger::INFO, QStringLiteral("Failed to retrieve command index"), 0);
        return finish(1);
    }

    // The service (or a command it started) may be driving the same
    // request or queue item: the work lock lets only one of them at it.
    const bool work = oneOf(index, {STAGE, DEPLOY, DEPLOYREBOOT, CLEARSTAGING, ACTIVATE,
                                    DEPLOYFINISH, VERIFY, CONFIGURE});
    // Once taken, the lock is held through the executor run, since the release further down covers
    // only commands outside this list.
    if (work && !CGlobal::lockWork()) {
        CGlobal::print(QLatin1String(WORK_BUSY), true);
        APP_LOG(CLogger::INFO, QLatin1String(WORK_BUSY), 0);
        return finish(1);
    }

    HIntentList parameters;
    {
        bool found = false;
        const HSharedPtr holder = command->getHIntent(QStringLiteral("parameters"), found);
        // Both levels must be present. A command without them is not refused but goes on with an
        // empty list.
        if (found && holder) {
            bool listed = false;
            parameters = holder->getHIntentList(QStringLiteral("parameter"), listed);
            if (!listed)
                parameters.clear();
        }
    }

    // CONFIGURE clears this flag again when it succeeds; DEPLOY leaves it set.
    if (oneOf(index, {DEPLOY, CONFIGURE}) && m_restAdapter.isOxaDetected() &&
        !m_restAdapter.isOxaSeven())
        CGlobal::m_gatherLogsOnExit = true;

    // The rest of the command still runs with the credentials given; the
    // exit status says they were not stored.
    const int credentials = oneOf(index, {APPACCOUNT_DELETE, APPACCOUNT_CREATE})
                                ? 0
                                : handleOXACredentials(index, command, parameters);

    // The service's own control: its host step is done whatever the BMC
    // does, so it waits for no synchronisation or recovery, and all its
    // BMC steps together get one bound.
    const bool serviceControl = oneOf(index, {START, STOP, REGISTER, DEREGISTER});
    // The budget starts before the executor is built, so that the executor's BMC calls count
    // against it.
    if (serviceControl) {
        CRestAdapter::startCallBudget(SERVICE_CONTROL_BMC_BUDGET_MS);
        APP_LOG(CLogger::INFO,
                QStringLiteral("The BMC steps of command %1 have %2 seconds in all")
                    .arg(index)
                    .arg(SERVICE_CONTROL_BMC_BUDGET_MS / 1000),
                0);
    }
    // These commands go to the factory without recovery, synchronisation or a mode decision, so
    // queuedUpdate stays false for them.
    const bool straight =
        serviceControl || oneOf(index, {HELP, VERSION, DEPLOYFINISH, CLEAROXACREDS, 27, 28,
                                        APPACCOUNT_DELETE, APPACCOUNT_CREATE});
    // Either word, given as an argument of its own, also skips these steps for a command that
    // would normally take them.
    const bool preSteps = !straight && !containsWord(arguments, "offlinehighsecurity") &&
                          !containsWord(arguments, "serversettings");
    // The road that shows the operating system after the synchronisation
    // runs its package query meanwhile, while this process waits on the BMC.
    struct OsQuery {
        // Drops the prefetch on every way out of the function, early returns and exceptions
        // included, and does nothing if none was started.
        bool started;
        ~OsQuery()
        {
            if (started)
                CGlobal::dropOsInfoPrefetch();
        }
    } osQuery{preSteps && !oneOf(index, {REGISTER, DEREGISTER})};
    if (osQuery.started)
        CGlobal::prefetchOsInfo();

    // Stops a command that needs ZEV before any state is synchronised. Offline, mini ISO and
    // installer runs are not checked.
    if (m_newGeneration && !m_offline && !m_miniIso && !installer &&
        !oneOf(index, {HELP, VERSION, APPACCOUNT_DELETE, APPACCOUNT_CREATE})) {
        // Joined without separators because only the presence of the two names counts. SET with
        // oxausername=a oxapassword=b is exempt; SET with mode=autostage is not.
        const QString joined = arguments.join(QString());
        const bool credentialsSet =
            index == SET && joined.contains(QLatin1String("oxausername"), Qt::CaseInsensitive) &&
            joined.contains(QLatin1String("oxapassword"), Qt::CaseInsensitive);
        // The service's own control runs its host steps whatever the BMC
        // does; its BMC steps report their own failures.
        const bool exempt = credentialsSet || containsWord(arguments, "/svc") || serviceControl;
        if (!exempt) {
            QString providerType;
            QString etag;
            (void)m_metaDataInterface.getVRKIVProviderType(providerType, etag);
            // The call's own status is dropped; an empty provider type is what counts as not
            // accessible.
            if (providerType.isEmpty()) {
                APP_LOG(CLogger::INFO,
                        QStringLiteral("Command %1 execution will not proceed as ZEV is not "
                                       "accessible.")
                            .arg(index),
                        0);
                return 1;
            }
        }
    }

    bool queuedUpdate = false;
    bool refused = false;
    // Only the roads through the update-mode decision read the task
    // settings before the factory.
    bool decided = false;
    // Whatever sets refused in this block keeps the executor from running, and result then holds
    // the exit status.
    if (preSteps) {
        // Other commands recover only while no one else works; the lock
        // is theirs only for these steps.
        const bool mayRecover = work || CGlobal::lockWork();
        if (!mayRecover)
            APP_LOG(CLogger::INFO,
                    QStringLiteral("Another KIV process is busy with an update; no recovery"), 0);
        // An unfinished initialisation must be completed first, which takes the lock and the
        // absence of a service instance. If recoverInitialisation() succeeds, the command goes on.
        if (QFileInfo::exists(QLatin1String(RECOVERY_MARKER))) {
            if (!mayRecover || CGlobal::isServiceInstanceRunning()) {
                CGlobal::print(QStringLiteral("KIV initialization is in progress, please retry the "
                                              "command later."),
                               true);
                refused = true;
            } else if (recoverInitialisation() != 0) {
                refused = true;
            }
            // Matters only for a refusal; otherwise a later step sets the result.
            result = 1;
        }
        // The mode is decided last, on the state that the restore, the initialisation and the
        // synchronisation have left. Their results are dropped, so a failure there does not by
        // itself refuse the command.
        if (!refused && !oneOf(index, {REGISTER, DEREGISTER})) {
            (void)restoreInstallingBackup(false, &m_metaDataInterface, &m_restAdapter,
                                          &m_restInterface, m_offline);
            (void)initialiseZEV(false);
            (void)m_metaDataInterface.syncFromZEV(true, true, true, true);
            printOSAndOxaDetails();
            const int mode = m_metaDataInterface.decideQueuedUpdate();
            decided = true;
            APP_LOG(CLogger::INFO, QStringLiteral("Mode of update is detected as %1.").arg(mode),
                    0);
            // Both ends count: 86, 87 and 88 enter here, although 87 has no name above, while 89
            // goes to a later branch.
            if (mode >= MODE_QUEUED_FIRST && mode <= MODE_QUEUED_LAST_SYNCED) {
                (void)m_metaDataInterface.syncFromQYNamespace(true);
                const QString requestor = m_metaDataInterface.getString(
                    QStringLiteral("VRKIV"), QStringLiteral("OperationRequestor"));
                // For 87 and 88 the requestor is read but has no effect.
                if (mode == MODE_QUEUED_FIRST &&
                    requestor.compare(QLatin1String("OS Administrator"), Qt::CaseInsensitive) == 0)
                    (void)m_metaDataInterface.syncRequestStatusFromOxa();
                queuedUpdate = true;
            } else if (mode == MODE_NOTHING && oneOf(index, {STAGE, DEPLOY, DEPLOYREBOOT})) {
                // Only the three staging and deploying commands are refused here. STATUS in the
                // same mode takes the next branch and runs as a queued update.
                APP_LOG(CLogger::INFO, QLatin1String(NOTHING_TO_DO), 0);
                CGlobal::print(QLatin1String(NOTHING_TO_DO), true);
                // A refused command does not reach the read ahead of the factory, so the offline
                // settings are read here.
                if (m_offline)
                    (void)m_metaDataInterface.readTaskSettings();
                refused = true;
                result = RESULT_NOTHING_TO_DO;
            } else if (mode == MODE_QUEUED_OTHER || mode == MODE_NOTHING) {
                (void)m_metaDataInterface.syncFromQYNamespace(true);
                queuedUpdate = true;
            } else if (mode == MODE_BASELINE) {
                (void)m_metaDataInterface.syncFromQYNamespace(false);
                // Offline, the settings have to be read before runRecovery(), which follows at
                // once.
                if (m_offline)
                    (void)m_metaDataInterface.readTaskSettings();
                // Without the lock no recovery is tried, and 28 stands in for its result so that
                // the command can go on.
                const int recovery = mayRecover ? runRecovery(false) : RESULT_NOTHING_TO_DO;
                if (recovery == CRecoverCommandExecutor::ENGINE_RUNNING) {
                    // Only the status may be shown while the engine works.
                    if (index != STATUS) {
                        // A deploy killed before the BMC had the pid left it
                        // in the engine note alone.
                        int pid = m_metaDataInterface.getInt(QStringLiteral("VRKIV"),
                                                             QStringLiteral("VRRUXPID"));
                        // Values below 1 are not a process id. With 0 stored and 4321 in the note,
                        // the message names 4321.
                        if (pid < 1)
                            pid = CGlobal::notedEnginePid();
                        const QString text =
                            QStringLiteral("A deployment is still running (engine process %1)")
                                .arg(pid);
                        CGlobal::print(text, true);
                        APP_LOG(CLogger::INFO, text, 0);
                        refused = true;
                        result = 1;
                    }
                } else if (recovery != RESULT_NOTHING_TO_DO && recovery != RECOVERY_STAGE_FAILED &&
                           recovery != RECOVERY_DEPLOY_FAILED) {
                    CGlobal::print(QStringLiteral("VR KIV Recovery failed"), true);
                    APP_LOG(CLogger::ERROR, QStringLiteral("VR KIV Recovery failed"), 0);
                    APP_LOG(CLogger::INFO, QStringLiteral("Recover Failed"), 0);
                    refused = true;
                    // The recovery code itself becomes the exit status, so a caller can tell which
                    // failure it was.
                    result = recovery;
                }
            }
        }
        // Gives back the lock borrowed for recovery. A work command keeps its lock, as its
        // executor has yet to run.
        if (!work && mayRecover)
            CGlobal::unlockWork();
    }

    if (!refused) {
        // Commands that did not come through the mode decision skip this read.
        if (m_offline && decided)
            (void)m_metaDataInterface.readTaskSettings();
        // Declared before the factory, so that when something throws, the executor and the factory
        // are destroyed first and the session is deleted last.
        SessionGuard guard{this, index, sessionDeleted};
        {
            CCommandExecutorFactory factory(&m_metaDataInterface, &m_restAdapter, &m_restInterface,
                                            false, m_offline, false, queuedUpdate);
            CCommandExecutorSharedPtr executor;
            // The factory gets a copy of the list. A false return and an empty pointer both count
            // as a failed build.
            if (!factory.createExecutor(index, HIntentList(parameters), executor, installer) ||
                !executor) {
                APP_LOG(CLogger::INFO,
                        QStringLiteral("Object creation failed for command command %1").arg(index),
                        0);
                result = 1;
            } else {
                APP_LOG(CLogger::INFO,
                        QStringLiteral("Object creation successfull, executing the command %1")
                            .arg(index),
                        0);
                result = executor->execute();
            }
        }
        // After a failed CONFIGURE the flag set earlier stays, and so does the request to gather
        // logs.
        if (index == CONFIGURE && result == 0)
            CGlobal::m_gatherLogsOnExit = false;
        // From here on the ordinary end deletes the session, or keeps it.
        sessionDeleted = true;
    }

    // Stands outside the executor block, so it also applies after a refused or failed command.
    // DEREGISTER is left out.
    if (m_miniIso && index != DEREGISTER) {
        APP_LOG(CLogger::INFO,
                QStringLiteral("Setting operation mode to offline after command completion in "
                               "MINI ISO"),
                7);
        (void)m_metaDataInterface.setString(
            QStringLiteral("Settings"), QStringLiteral("OperationMode"), QStringLiteral("Offline"));
    }
    // Only a success is replaced: 0 becomes 1, while another failure code stays as it is.
    if (credentials != 0 && result == 0)
        result = 1;
    return finish(result);
}
