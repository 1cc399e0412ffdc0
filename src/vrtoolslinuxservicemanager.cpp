/*
 * Installs, removes, starts, stops and reports on the agent's background service. Installing,
 * uninstalling and the status query first ask isSystemdBased which layout applies, then work on
 * that layout's script paths. Copying, linking, enabling and removing go through shell commands
 * whose exit codes are ignored; path checks afterwards decide the result. Starting and stopping
 * take the same way on both layouts: a detached process is launched, or a signal is sent to the
 * pid of the live service. The two request flags bridge the time until the pid file reflects the
 * request.
 */
#include "vrtoolslinuxservicemanager.h"

#include "global.h"
#include "logger.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <csignal>
#include <sys/stat.h>

namespace {

const char *const kSource = "src/vrtoolslinuxservicemanager";

// Where the installation delivers the two scripts.
const char *const kScriptSourceDir = "/opt/kiv/scripts/";
const char *const kInitScript = "kivd";
const char *const kUnitFile = "kiv.service";
const char *const kSystemdScriptDir = "/usr/lib/systemd/scripts/";
const char *const kSystemdUnitDir = "/usr/lib/systemd/system/";
const char *const kSysVScriptDir = "/etc/init.d/";
const char *const kProgramDir = "/opt/kiv/bin/";
const char *const kProgram = "kiv";
const char *const kServiceArgument = "/svc";

const char *const kCopy = "cp -f ";
// Without -f an existing link is left as it is; the command then fails, which run ignores.
const char *const kLink = "ln -s";
const char *const kRemove = "rm -f ";
const char *const kSystemctl = "systemctl";
// Plain POSIX redirection, understood by bash and by simpler shells. There, "&>" would instead
// send the command to the background and leave its output visible. The "|| true" turns a failure
// into exit code 0.
const char *const kQuietUbuntu = "> /dev/null 2>&1 || true";
// bash's form: the rpm families' /bin/sh is bash.
const char *const kQuietBash = "&>/dev/null";

struct RunLevelLink {
    const char *directory;
    // By SysV convention S starts and K stops, with the number giving the order: S99 starts late
    // in run levels 3 and 5, K15 stops early on the way to reboot in 6.
    const char *name;
};
// Creation and removal order.
const RunLevelLink kRunLevelLinks[] = {
    {"/etc/rc.d/rc3.d/", "S99kivd"},
    {"/etc/rc.d/rc5.d/", "S99kivd"},
    {"/etc/rc.d/rc6.d/", "K15kivd"},
};

// Adds no separator, so the directory must end in a slash: "/etc/init.d/" and "kivd" give
// "/etc/init.d/kivd".
QString join(const char *directory, const char *name)
{
    return QStringLiteral("%1%2").arg(QLatin1String(directory), QLatin1String(name));
}

QString command(const char *verb, const QString &first, const QString &second)
{
    return QStringLiteral("%1 %2 %3").arg(QLatin1String(verb), first, second);
}

QString command(const char *verb, const QString &path)
{
    return QStringLiteral("%1 %2").arg(QLatin1String(verb), path);
}

// Names the unit by its full path, for example "systemctl enable
// /usr/lib/systemd/system/kiv.service &>/dev/null". The unit file should therefore be in place
// when the command runs.
QString systemctl(const char *action, const char *quiet)
{
    return QStringLiteral("%1 %2 %3%4 %5")
        .arg(QLatin1String(kSystemctl), QLatin1String(action), QLatin1String(kSystemdUnitDir),
             QLatin1String(kUnitFile), QLatin1String(quiet));
}

// The commands' own exit codes are not the result: the paths are.
void run(const QString &commandLine)
{
    QByteArray output;
    (void)CGlobal::executeCommand(commandLine, output); // judged by the paths afterwards
}

// Follows links, so a dangling one counts as absent; removals are checked with leftBehind instead.
bool exists(const QString &path)
{
    return QFileInfo::exists(path);
}

// After a removal a dangling link counts as left behind.
bool leftBehind(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0;
}

bool addOwnerExecute(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (stat(name.constData(), &st) != 0)
        return false;
    // The mask drops the file-type bits that stat also reports and keeps the permissions: 0100644
    // becomes 0644, and with the owner's execute bit 0744.
    return chmod(name.constData(), (st.st_mode & 07777) | S_IXUSR) == 0;
}

} // namespace

// The pointer is borrowed, as the destructor does not delete it. With both flags false, a new
// object reports no pending state until a start or stop request has succeeded.
CVRToolsLinuxServiceManager::CVRToolsLinuxServiceManager(CRestInterface *restInterface)
    : mp_restInterface(restInterface), m_startRequested(false), m_stopRequested(false)
{
}

CVRToolsLinuxServiceManager::~CVRToolsLinuxServiceManager() = default;

CRestInterface *CVRToolsLinuxServiceManager::restInterface() const
{
    return mp_restInterface;
}

bool CVRToolsLinuxServiceManager::isSystemdBased()
{
    QString name;
    QString version;
    if (!CGlobal::getOsInfo(name, version))
        return false;
    // "8.4" is 8; a text that is no number is 0.
    const int major = int(version.toDouble());
    // The names must match exactly. Red Hat "7.9" gives 7 and counts as systemd, "6.10" gives 6
    // and does not.
    if (name == QLatin1String("Red Hat Linux"))
        return major > 6;
    if (name == QLatin1String("SUSE Linux"))
        return major > 14;
    return name == QLatin1String("Ubuntu");
}

int CVRToolsLinuxServiceManager::getServiceStatus()
{
    // The script decides first: without it the answer is NotInstalled, even if a service process
    // is alive.
    const QString script =
        isSystemdBased() ? join(kSystemdScriptDir, kInitScript) : join(kSysVScriptDir, kInitScript);
    if (!exists(script))
        return NotInstalled;
    // Only a pid file naming the live service counts; a stale one is
    // removed by the helper.
    int pid = 0;
    if (CGlobal::readLiveServicePid(pid)) {
        // Stays StopPending for as long as the signalled service lives. Once its pid is gone the
        // code below gives Stopped, because stopService has cleared the start flag.
        if (m_stopRequested) {
            KIV_LOG_AS(kSource, CLogger::INFO, QStringLiteral("KIV Stop service request pending"),
                       0);
            return StopPending;
        }
        return Running;
    }
    if (m_startRequested) {
        KIV_LOG_AS(kSource, CLogger::INFO, QStringLiteral("KIV Start service request pending"), 0);
        return StartPending;
    }
    return Stopped;
}

// A result of 0 means the process was launched, not that it is ready. getServiceStatus gives
// StartPending until the pid file names a live service.
int CVRToolsLinuxServiceManager::startService()
{
    KIV_LOG_AS(kSource, CLogger::INFO,
               QStringLiteral("Start KIV service using command = [%1 %2]\n")
                   .arg(QLatin1String(kProgram), QLatin1String(kServiceArgument)),
               0);
    qint64 pid = 0;
    if (!CGlobal::startDetachedProcess(QLatin1String(kProgramDir), join(kProgramDir, kProgram),
                                       {QLatin1String(kServiceArgument)}, pid)) {
        KIV_LOG_AS(kSource, CLogger::INFO, QStringLiteral("Starting KIV service failed"), 0);
        return 1;
    }
    // Each flag tells the latest request: a service stopped and started
    // again by one command run is running, not stopping.
    m_startRequested = true;
    m_stopRequested = false;
    KIV_LOG_AS(kSource, CLogger::INFO, QStringLiteral("Starting KIV service Succeeded"), 0);
    return 0;
}

int CVRToolsLinuxServiceManager::stopService()
{
    if (!exists(CGlobal::servicePidFilePath()))
        return 1;
    // The signal goes only to the live service: a pid file left by a crash
    // may name any process by now.
    int pid = 0;
    // The pid must be positive because kill treats 0 as the caller's own process group and -1 as
    // nearly all processes. Success means the signal was sent; nothing here waits for the service
    // to end.
    if (!CGlobal::readLiveServicePid(pid) || pid <= 0 || kill(pid_t(pid), SIGUSR1) != 0) {
        KIV_LOG_AS(kSource, CLogger::INFO,
                   QStringLiteral("Stopping KIV service failed with status = %1\n").arg(-1), 0);
        return 1;
    }
    // Set after the signal has gone out, so a failed stop leaves the reported state unchanged.
    m_stopRequested = true;
    m_startRequested = false;
    return 0;
}

int CVRToolsLinuxServiceManager::installService()
{
    return isSystemdBased() ? installSystemd() : installSysV();
}

int CVRToolsLinuxServiceManager::uninstallService()
{
    return isSystemdBased() ? uninstallSystemd() : uninstallSysV();
}

int CVRToolsLinuxServiceManager::installSystemd()
{
    const QString initSource = join(kScriptSourceDir, kInitScript);
    const QString unitSource = join(kScriptSourceDir, kUnitFile);
    const QString script = join(kSystemdScriptDir, kInitScript);
    const QString unit = join(kSystemdUnitDir, kUnitFile);

    if (!exists(unitSource)) {
        KIV_LOG_AS(kSource, CLogger::ERROR,
                   QStringLiteral("KIV service script is not present in %1")
                       .arg(QLatin1String(kScriptSourceDir)),
                   0);
        return 1;
    }
    // cp does not create a missing target directory, so both must exist before the copies below.
    for (const char *directory : {kSystemdScriptDir, kSystemdUnitDir}) {
        const QString path = QLatin1String(directory);
        if (!QDir(path).exists())
            QDir().mkpath(path);
    }
    run(command(kCopy, initSource, QLatin1String(kSystemdScriptDir)));
    // The script may be absent if the copy failed; the permission step is then skipped, and the
    // final path check reports the failure.
    if (CGlobal::m_isUbuntu && exists(script)) {
        // The Part logs this at ERROR; it says so only when it is true.
        if (addOwnerExecute(script))
            KIV_LOG_AS(kSource, CLogger::ERROR,
                       QStringLiteral("Setting of KIV service permission successfull."), 0);
        else
            KIV_LOG_AS(kSource, CLogger::ERROR,
                       QStringLiteral("Setting of KIV service permission failed."), 0);
    }
    run(command(kCopy, unitSource, QLatin1String(kSystemdUnitDir)));
    // Has to follow the unit's copy, since it names the file at its new place. Its own failure
    // does not change the result.
    run(systemctl("enable", CGlobal::m_isUbuntu ? kQuietUbuntu : kQuietBash));

    if (exists(script) && exists(unit))
        return 0;
    KIV_LOG_AS(
        kSource, CLogger::ERROR,
        QStringLiteral("KIV init script name kivd and kiv.service copy to /lib/systemd/scripts/ "
                       "and  /usr/lib/systemd/system/ directory failed\n"),
        0);
    return 1;
}

int CVRToolsLinuxServiceManager::installSysV()
{
    const QString initSource = join(kScriptSourceDir, kInitScript);
    const QString script = join(kSysVScriptDir, kInitScript);

    // Tested before copying, so a missing source is reported as such and not as a failed copy.
    if (!exists(initSource)) {
        KIV_LOG_AS(kSource, CLogger::INFO,
                   QStringLiteral("KIV init script is not present in %1")
                       .arg(QLatin1String(kScriptSourceDir)),
                   0);
        return 1;
    }
    run(command(kCopy, initSource, QLatin1String(kSysVScriptDir)));
    if (!exists(script)) {
        KIV_LOG_AS(
            kSource, CLogger::INFO,
            QStringLiteral("KIV init script name kivd copy to /etc/init.d directory failed\n"), 0);
        return 1;
    }
    // Made once the script is known to be in place, so the links have a target. Their outcome does
    // not affect the return value.
    if (!CGlobal::m_isUbuntu) {
        for (const RunLevelLink &link : kRunLevelLinks)
            run(command(kLink, script, join(link.directory, link.name)));
    }
    return 0;
}

int CVRToolsLinuxServiceManager::uninstallSystemd()
{
    const QString script = join(kSystemdScriptDir, kInitScript);
    const QString unit = join(kSystemdUnitDir, kUnitFile);

    // Disabling comes first, while the unit file it names still exists. This redirection suits
    // either shell, so no host test is needed.
    run(systemctl("disable", kQuietUbuntu));
    run(command(kRemove, script));
    run(command(kRemove, unit));
    // Since rm -f accepts missing files, uninstalling a second time also returns 0.
    if (leftBehind(script) || leftBehind(unit)) {
        KIV_LOG_AS(kSource, CLogger::INFO,
                   QStringLiteral("KIV Failed to delete kivd and kiv.service\n"), 0);
        return 1;
    }
    return 0;
}

int CVRToolsLinuxServiceManager::uninstallSysV()
{
    const QString script = join(kSysVScriptDir, kInitScript);
    // An absent script counts as already uninstalled, and no command is run.
    if (!exists(script))
        return 0;
    // The links go before the script they point to, so an interrupted removal does not leave them
    // dangling.
    if (!CGlobal::m_isUbuntu) {
        for (const RunLevelLink &link : kRunLevelLinks)
            run(command(kRemove, join(link.directory, link.name)));
    }
    run(command(kRemove, script));
    if (leftBehind(script)) {
        KIV_LOG_AS(kSource, CLogger::INFO, QStringLiteral("KIV Failed to delete kivd\n"), 0);
        return 1;
    }
    return 0;
}
