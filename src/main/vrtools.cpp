// Program entry of the update agent: the service, the installer's
// functions and the on-demand command tool share one executable, chosen by
// the first argument.
#include "announcedwait.h"
#include "app/vrtoolsapplication.h"
#include "command/commandlineparser.h"
#include "core/auditlog.h"
#include "core/cryptointerface.h"
#include "core/healthlogclient.h"
#include "global.h"
#include "kivsettings.h"
#include "logger.h"
#include "migrationsequence.h"
#include "platformsetup.h"
#include "rest/oxaseven.h"
#include "rest/zevadapter.h"
#include "rest/zevinterface.h"
#include "state/jsoninterface.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {

// More than any release banner; a larger file is not read whole.
constexpr qint64 kIssueReadLimit = 64 * 1024;

const char *const kSource = "src/vrtools";

#define MAIN_LOG(level, message, kind) KIV_LOG_AS(kSource, level, message, kind)

// The longest "/waitforupgrade" waits for a command instance to end.
const qint64 kUpgradeWaitBoundMs = 1199999;
const int kUpgradeWaitPauseMs = 10000;

// The process's arguments, kept for the application object.
int g_argc = 0;
char **g_argv = nullptr;

void flushAudit()
{
    if (CGlobal::mp_logger)
        CGlobal::mp_logger->flushAudit();
}

// The gates and the installer markers end the process at once; the audit
// text buffered so far would be lost with the logger, so it goes first.
[[noreturn]] void exitNow(int status)
{
    flushAudit();
    std::exit(status);
}

bool readsAsOne(const char *name)
{
    bool ok = false;
    const int value = qEnvironmentVariable(name).trimmed().toInt(&ok, 10);
    return ok && value == 1;
}

bool hasMarker(const QString &firstArgument, const char *marker)
{
    return firstArgument.contains(QLatin1String(marker), Qt::CaseInsensitive);
}

// The installer's lock counts only as a regular file owned by root and is
// never followed through a link, so no other user can hold the agent's
// commands back by making the file.
bool installerLockPresent()
{
    QString directory;
    CGlobal::getInstallerLockDir(directory);
    const QString path = directory + QStringLiteral("/installer.lock");
    struct stat st;
    if (::lstat(path.toLocal8Bit().constData(), &st) != 0)
        return false;
    QString found;
    if (S_ISLNK(st.st_mode))
        found = QStringLiteral("a symbolic link");
    else if (!S_ISREG(st.st_mode))
        found = QStringLiteral("not a regular file");
    else if (st.st_uid != 0)
        found = QStringLiteral("a file owned by uid %1, not by root").arg(st.st_uid);
    else
        return true;
    MAIN_LOG(CLogger::WARN,
             QStringLiteral("Ignoring %1: found %2, not the installer's lock").arg(path, found), 0);
    return false;
}

// Overwrites in place the bytes of one argument from the given offset, so
// that the process's command line ("/proc/<pid>/cmdline") no longer shows
// them.
void blankArgument(char *argument, size_t from)
{
    const size_t length = std::strlen(argument);
    if (from < length)
        std::memset(argument + from, '*', length - from);
}

// The passwords of the command line, as the parser's masking finds them,
// overwritten in argv: from the value to the end of its argument (a
// password may hold blanks), and the whole argument after one that ends
// with "-p" or a bare password name; in any other argument, the user
// information of a URI. With "-getapptoken" the third argument is the
// password as a whole.
void scrubPasswords(int argc, char **argv, bool appToken)
{
    if (appToken && argc == 4) {
        blankArgument(argv[3], 0);
        return;
    }
    bool maskWhole = false;
    for (int i = 1; i < argc; ++i) {
        if (maskWhole && argv[i][0] != '\0') {
            blankArgument(argv[i], 0);
            maskWhole = false;
            continue;
        }
        const QString argument = QString::fromLocal8Bit(argv[i]);
        bool next = false;
        const int start = CCommandLineParser::passwordStart(argument, next);
        if (start >= 0)
            blankArgument(argv[i], size_t(argument.left(start).toLocal8Bit().size()));
        maskWhole = maskWhole || next;
        // The user information of a URI ("baselineuri=https://u:pw@h/x.iso"),
        // read as the mask reads it; its "@" and what follows stay.
        int schemeStart = 0, begin = 0, end = 0;
        if (start < 0 && CGlobal::findUriCredentials(argument, schemeStart, begin, end)) {
            const size_t from = size_t(argument.left(begin).toLocal8Bit().size());
            const size_t to = size_t(argument.left(end).toLocal8Bit().size());
            if (to > from)
                std::memset(argv[i] + from, '*', to - from);
        }
    }
}

// The exit status of every end of the service that was not asked for: the
// init system restarts it (status 1 is another instance holding the lock,
// which a restart would only repeat).
constexpr int kServiceFailedExit = 2;

// The background service: runs cycles until SIGUSR1 or SIGTERM asks it to
// stop. 0 after an asked-for stop, kServiceFailedExit otherwise.
int startOnLinuxAsService()
{
    MAIN_LOG(CLogger::INFO, QStringLiteral("KIV: startOnLinuxAsService\n"), 0);
    auto *application = dynamic_cast<CVRTOOLSApplication *>(QCoreApplication::instance());
    if (!application) {
        MAIN_LOG(CLogger::ERROR,
                 QStringLiteral("startOnLinuxAsService:pVRToolsApplication is NULL\n"), 0);
        return kServiceFailedExit;
    }
    const bool closed = CGlobal::closeStandardFds();
    if (!CVRTOOLSApplication::installSignalHandlers())
        MAIN_LOG(CLogger::ERROR,
                 QStringLiteral("startOnLinuxAsService:not able to install the stop signals\n"), 0);
    if (!closed) {
        MAIN_LOG(CLogger::ERROR,
                 QStringLiteral(
                     "startOnLinuxAsService:not able to close all the standard file descriptors\n"),
                 0);
        return kServiceFailedExit;
    }
    bool pidFileWritten = false;
    try {
        MAIN_LOG(CLogger::INFO, QStringLiteral("Service started\n"), 7);
        // The pid file first: the init system and the status read it while
        // a silent BMC may hold the state write for minutes.
        if (!CGlobal::writeLinuxServicePidToFile()) {
            MAIN_LOG(CLogger::ERROR,
                     QStringLiteral("writeLinuxServicePidToFile:not able to create a pid file\n"),
                     0);
            return kServiceFailedExit;
        }
        pidFileWritten = true;
        (void)application->setServiceState(QStringLiteral("Running"));
        MAIN_LOG(CLogger::INFO, QStringLiteral("Starting polling loop\n"), 7);
        while (!CVRTOOLSApplication::takeStopRequest()) {
            application->runServiceCycle();
            application->waitBetweenCycles();
        }
        MAIN_LOG(CLogger::INFO, QStringLiteral("Service stopped\n"), 7);
        CGlobal::deleteLinuxServicePidFile();
        (void)application->setServiceState(QStringLiteral("Stopped"));
        if (CGlobal::mp_logger)
            CGlobal::mp_logger->flushAudit();
        return 0;
    } catch (const std::exception &e) {
        MAIN_LOG(CLogger::ERROR,
                 QStringLiteral("Application error: %1\n").arg(QString::fromLocal8Bit(e.what())),
                 0);
    } catch (...) {
        MAIN_LOG(CLogger::INFO, QStringLiteral("Unknown application error\n"), 0);
    }
    // The pid file names a process that is about to end; the restart
    // writes its own.
    if (pidFileWritten)
        CGlobal::deleteLinuxServicePidFile();
    return kServiceFailedExit;
}

void waitForUpgrade()
{
    const qint64 bound = CGlobal::scaledTimeout(kUpgradeWaitBoundMs);
    const qint64 start = CGlobal::monotonicMs();
    std::optional<CAnnouncedWait> notice;
    while (CGlobal::monotonicMs() - start <= bound) {
        if (!CGlobal::isOnDemandInstanceRunning())
            break;
        if (!notice)
            notice.emplace(QStringLiteral("the running KIV command to end"), kUpgradeWaitBoundMs);
        notice->progress();
        CGlobal::msleep(kUpgradeWaitPauseMs);
    }
    exitNow(1);
}

void applyGates(const QString &firstArgument)
{
    if (CGlobal::m_isServiceMode) {
        if (CGlobal::lockInstance(CGlobal::ServiceInstance)) {
            const QString text =
                QStringLiteral("Another Instance of KIV service is running already.");
            CGlobal::print(text, true);
            MAIN_LOG(CLogger::INFO, text, 7);
            exitNow(1);
        }
        return;
    }
    if (installerLockPresent()) {
        const bool admitted =
            hasMarker(firstArgument, "-installer") || hasMarker(firstArgument, "-migratedb") ||
            hasMarker(firstArgument, "-detectoxa") || hasMarker(firstArgument, "-getapptoken");
        if (!admitted) {
            MAIN_LOG(
                CLogger::INFO,
                QStringLiteral("KIV installation is in progress, please retry the command later\n"),
                7);
            CGlobal::print(
                QStringLiteral("KIV installation is in progress, please retry the command later."),
                true);
            exitNow(1);
        }
    }
    if (CGlobal::lockInstance(CGlobal::OnDemandInstance)) {
        const QString text = QStringLiteral(
            "Another Instance of KIV ondemand instance is running already / update through KIV is "
            "happening in background. Please retry the command later");
        CGlobal::print(text, true);
        MAIN_LOG(CLogger::INFO, text, 7);
        exitNow(1);
    }
}

void detectOxa()
{
    uint32_t type = 0;
    int result = 0;
    {
        COxaSeven oxa;
        result = oxa.detectOxaType(type);
    }
    if (result == 134) {
        MAIN_LOG(CLogger::ERROR,
                 QStringLiteral("Error while detecting oxa: detection result 134 (no virtual NIC "
                                "reachable)"),
                 0);
        exitNow(4);
    }
    if (result != 0) {
        MAIN_LOG(CLogger::ERROR, QStringLiteral("Error while detecting oxa "), 0);
        exitNow(2);
    }
    if (type == 7) {
        MAIN_LOG(CLogger::INFO, QStringLiteral("Oxa 7 detected."), 0);
        exitNow(0);
    }
    if (type == 5 || type == 6) {
        MAIN_LOG(CLogger::INFO, QStringLiteral("Oxa 5/6 detected."), 0);
        exitNow(1);
    }
    MAIN_LOG(CLogger::INFO,
             QStringLiteral("detectOxa returned SUCCESS. Oxa version %1 is invalid.").arg(type), 0);
    exitNow(3);
}

// Only returns when the result asks to go on as a command line.
void getAppToken(const QString &user, const QString &password)
{
    int result = 0;
    {
        COxaSeven oxa;
        result = oxa.createAppAccount(user, password, true);
    }
    switch (result) {
    case 0:
        MAIN_LOG(
            CLogger::INFO,
            QStringLiteral("App account successfully created in Oxa and stored in TPM. Use the "
                           "command kiv appaccount delete to delete the app account from TPM"),
            0);
        exitNow(0);
    case 132:
        MAIN_LOG(CLogger::INFO, QStringLiteral("App account already exists"), 0);
        exitNow(1);
    case 1:
        MAIN_LOG(CLogger::ERROR, QStringLiteral("Error While generating app token"), 0);
        exitNow(2);
    default:
        break;
    }
}

void deleteAppToken()
{
    int result = 0;
    {
        COxaSeven oxa;
        result = oxa.removeAppAccount();
    }
    switch (result) {
    case 0:
        MAIN_LOG(CLogger::INFO, QStringLiteral("App account has been deleted Successfully"), 0);
        exitNow(0);
    case 133:
        MAIN_LOG(CLogger::INFO, QStringLiteral("App account does not exist"), 0);
        exitNow(1);
    case 1:
    case COxaSeven::ACCOUNT_KEPT_BY_BMC:
        MAIN_LOG(CLogger::ERROR, QStringLiteral("Failed to delete the app account"), 0);
        exitNow(2);
    default:
        break;
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // Whatever the caller's shell had: the logs, documents and directories
    // the agent and its service create are not for other users to change.
    umask(022);
    // Before any file is touched: without root every lock and directory
    // fails, and each failure would tell something else.
    if (geteuid() != 0) {
        std::fputs("kiv must be run as root\n", stderr);
        return 1;
    }
    const CKivSettings settings = CKivSettings::load();
    PlatformSetup::applySettings(settings);
    CJsonInterface::setLockWaitMs(settings.number(QStringLiteral("timeouts/document_lock_ms")));
    CRestAdapter::setLockWaitMs(settings.number(QStringLiteral("timeouts/rest_lock_ms")));
    CRestAdapter::setOperationDeadlines(settings.number(QStringLiteral("timeouts/rest_read_ms")),
                                        settings.number(QStringLiteral("timeouts/rest_write_ms")));
    CAuditLog::setFlushBudgetMs(settings.number(QStringLiteral("timeouts/audit_flush_ms")));
    CGlobal::setOutsideWaitCapMinutes(settings.number(QStringLiteral("queue/max_wait_minutes")));
    CCryptoInterface::setWrapKey(settings.text(QStringLiteral("engine/wrap_key")));
    // The logger creates the audit log on its first audit flush or record.
    CLogger::setAuditSinkFactory([]() -> std::unique_ptr<CAuditSink> {
        return std::make_unique<CAuditLog>(CHealthLogClient::processClient());
    });
    PlatformSetup::installProductNameSource();
    // The offline log gathering at exit.
    CRestInterface::registerOfflineLogGatherer();

    g_argc = argc;
    g_argv = argv;
    CGlobal::detectServerGeneration();

    const QString firstArgument = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    QString userName;
    QString password;
    if (argc == 4) {
        userName = QString::fromLocal8Bit(argv[2]);
        password = QString::fromLocal8Bit(argv[3]);
    }

    setenv("LANG", "en_US.utf8", 1);

    const bool service = hasMarker(firstArgument, "/svc");
    CGlobal::m_isServiceMode = service;
    CGlobal::initLogging(service ? QStringLiteral("kivservice") : QStringLiteral("kiv"));
    // The settings file was read before the log file existed.
    PlatformSetup::reportSettings(settings);

    bool offline = false;
    if (readsAsOne("BRAMBLE")) {
        MAIN_LOG(CLogger::INFO, QStringLiteral("BRAMBLE flag is enabled"), 7);
        offline = true;
    }

    // The file itself, not a "cat" child: every command starts here.
    const QString issuePath = QStringLiteral("/etc/issue");
    MAIN_LOG(CLogger::WARN, QStringLiteral("Reading the file (%1)").arg(issuePath), 0);
    QFile issueFile(issuePath);
    const QByteArray issue =
        issueFile.open(QIODevice::ReadOnly) ? issueFile.read(kIssueReadLimit) : QByteArray();
    if (issue.contains("Ubuntu")) {
        MAIN_LOG(CLogger::WARN, QStringLiteral("OS info ubuntu"), 0);
        CGlobal::m_isUbuntu = true;
    }

    bool miniIso = false;
    if (readsAsOne("MINISOBRAMBLE")) {
        MAIN_LOG(CLogger::INFO, QStringLiteral("MINISOBRAMBLE flag is enabled"), 7);
        CGlobal::m_isMiniIsoMode = true;
        miniIso = true;
        // The mini-ISO environment is never the offline environment.
        offline = false;
    }

    // On main's stack until main returns; the immediate exits leave it to
    // the end of the process.
    std::optional<CVRTOOLSApplication> app;
    app.emplace(g_argc, g_argv, offline, CGlobal::m_isMk10OrLater, miniIso);
    // Both copies are taken: the password leaves the process's command line.
    scrubPasswords(argc, argv, hasMarker(firstArgument, "-getapptoken"));

    int result = 1;
    try {
        if (hasMarker(firstArgument, "/waitforupgrade"))
            waitForUpgrade();

        applyGates(firstArgument);

        (void)CGlobal::createVersionDirectory();
        MAIN_LOG(
            CLogger::INFO,
            QStringLiteral("Arguments=%1").arg(CCommandLineParser::maskCommandLine(firstArgument)),
            0);

        if (hasMarker(firstArgument, "-migratedb")) {
            CMigrationSequence sequence;
            if (sequence.migrate() == 1)
                MAIN_LOG(CLogger::ERROR, QStringLiteral("Error While migrating database"), 0);
            exitNow(1);
        }
        if (hasMarker(firstArgument, "-detectoxa"))
            detectOxa();
        if (hasMarker(firstArgument, "-getapptoken"))
            getAppToken(userName, password);
        if (hasMarker(firstArgument, "-delapptoken"))
            deleteAppToken();

        if (service) {
            result = startOnLinuxAsService();
        } else {
            try {
                const int status = app->runOnDemandCommand();
                result = (status == 0 || status == 34) ? 0 : 1;
            } catch (const std::exception &e) {
                MAIN_LOG(
                    CLogger::ERROR,
                    QStringLiteral("Application error: %1\n").arg(QString::fromLocal8Bit(e.what())),
                    0);
                CGlobal::print(QString::fromLocal8Bit(e.what()), true);
                result = 1;
            } catch (...) {
                MAIN_LOG(CLogger::ERROR, QStringLiteral("Unknown application error\n"), 0);
                CGlobal::print(QStringLiteral("Unknown application error"), true);
                result = 1;
            }
            CGlobal::unlockInstance(CGlobal::OnDemandInstance);
        }
    } catch (const std::runtime_error &e) {
        MAIN_LOG(CLogger::ERROR,
                 QStringLiteral("Caught runtime error: %1").arg(QString::fromLocal8Bit(e.what())),
                 0);
        result = service ? kServiceFailedExit : 1;
    }

    if (CGlobal::m_gatherLogsOnExit)
        CGlobal::gatherOfflineLogsOnExit(CGlobal::applicationDirPath(), offline,
                                         CGlobal::m_isMk10OrLater, miniIso);
    // Every end flushes the audit text, not only one after an exception.
    flushAudit();
    CGlobal::closeLogger();
    app.reset();
    return result;
}
