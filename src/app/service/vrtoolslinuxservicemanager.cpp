#include "vrtoolslinuxservicemanager.h"

#include "global.h"
#include "logger.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const kSource = "src/vrtoolslinuxservicemanager";

// Where the installation delivers the two scripts.
const char *const kScriptSourceDir = "/opt/kiv/scripts/";
const char *const kInitScript = "kivd";
const char *const kUnitFile = "kiv.service";
const char *const kSystemdScriptDir = "/usr/lib/systemd/scripts/";
const char *const kSystemdUnitDir = "/usr/lib/systemd/system/";
const char *const kSysVScriptDir = "/etc/init.d/";
const char *const kSystemdRunDir = "/run/systemd/system";
const char *const kProgramDir = "/opt/kiv/bin/";
const char *const kProgram = "kiv";
const char *const kServiceArgument = "/svc";

const char *const kCopy = "cp -f ";
const char *const kLink = "ln -s";
const char *const kRemove = "rm -f ";
const char *const kSystemctl = "systemctl";
const char *const kQuietUbuntu = "> /dev/null 2>&1 || true";
// The portable form: "&>" is bash's, and where /bin/sh is dash (a Debian
// host that runs systemd) it puts the command in the background, so the
// registration went on before the unit was enabled.
const char *const kQuietBash = "> /dev/null 2>&1";

const char *const kUnitName = "kiv.service";
const char *const kSystemctlPaths[] = {"/usr/bin/systemctl", "/bin/systemctl"};
const char *const kUpdateRcPaths[] = {"/usr/sbin/update-rc.d", "/sbin/update-rc.d"};
const char *const kChkconfigPaths[] = {"/sbin/chkconfig", "/usr/sbin/chkconfig"};
// systemctl and the init script answer within this; the init script's own
// start wait is shorter.
const int kControlTimeoutMs = 120000;
// systemd's own PATH for services.
const char *const kServicePath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct RunLevelLink {
    int level;
    const char *name;
};
// Creation and removal order, where no registration tool exists.
const RunLevelLink kRunLevelLinks[] = {
    {3, "S99kivd"},
    {5, "S99kivd"},
    {6, "K15kivd"},
};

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
    return chmod(name.constData(), (st.st_mode & 07777) | S_IXUSR) == 0;
}

bool setMode(const QString &path, mode_t mode)
{
    return chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// Creates the missing components of a system directory as 0755, whatever
// umask the caller came with.
bool makeSystemDirectory(const QString &path)
{
    QString built;
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        built += QLatin1Char('/') + part;
        const QByteArray name = QFile::encodeName(built);
        if (mkdir(name.constData(), 0755) == 0) {
            if (chmod(name.constData(), 0755) != 0)
                return false;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    return QFileInfo(path).isDir();
}

QString firstExecutable(std::initializer_list<const char *> paths)
{
    for (const char *path : paths) {
        if (QFileInfo(QLatin1String(path)).isExecutable())
            return QLatin1String(path);
    }
    return QString();
}

QString systemctlProgram()
{
    return firstExecutable({kSystemctlPaths[0], kSystemctlPaths[1]});
}

// Runs a control program (systemctl, the init script, a registration
// tool) in the service's environment, bounded; its exit status, -1 when it
// did not run to an end.
int runControl(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(QStringLiteral("/"));
    CGlobal::prepareChild(process);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::MergedChannels);
    const QString shown = QStringLiteral("%1 %2").arg(program, arguments.join(QLatin1Char(' ')));
    process.start();
    if (!process.waitForStarted(int(CGlobal::scaledTimeout(kControlTimeoutMs)))) {
        KIV_LOG_AS(kSource, CLogger::ERROR, QStringLiteral("Could not run [%1]").arg(shown), 0);
        return -1;
    }
    if (!process.waitForFinished(int(CGlobal::scaledTimeout(kControlTimeoutMs)))) {
        process.kill();
        process.waitForFinished(1000);
        KIV_LOG_AS(kSource, CLogger::ERROR,
                   QStringLiteral("[%1] did not end in time; killed").arg(shown), 0);
        return -1;
    }
    const QByteArray text = process.readAll();
    if (output)
        *output = text;
    const int status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    KIV_LOG_AS(kSource, CLogger::INFO,
               QStringLiteral("[%1] ended with %2: %3")
                   .arg(shown)
                   .arg(status)
                   .arg(QString::fromLocal8Bit(text).trimmed()),
               0);
    return status;
}

// The run-level directory: the rpm families keep them under /etc/rc.d.
QString runLevelDirectory(int level)
{
    const QString rpmStyle = QStringLiteral("/etc/rc.d/rc%1.d/").arg(level);
    if (QFileInfo(rpmStyle).isDir())
        return rpmStyle;
    return QStringLiteral("/etc/rc%1.d/").arg(level);
}

// The links of the script in one run-level directory that start (S) or
// kill (K) it, as any registration tool names them ("S99kivd", "S01kivd").
QStringList runLevelLinks(int level, QChar kind)
{
    QDir dir(runLevelDirectory(level));
    QStringList found;
    const QStringList names =
        dir.entryList({QStringLiteral("%1??%2").arg(kind, QLatin1String(kInitScript))},
                      QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names)
        found << dir.filePath(name);
    return found;
}

bool linksToScript(const QString &link, const QString &script)
{
    const QFileInfo info(link);
    return info.isSymLink() && QFileInfo(info.symLinkTarget()).canonicalFilePath() ==
                                   QFileInfo(script).canonicalFilePath();
}

// "380min", "90s", "6h 30min", "90" (seconds) as milliseconds; -1 for
// "infinity" or a text that is none of these.
qint64 parseTimeSpan(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty() || t == QLatin1String("infinity"))
        return -1;
    static const QRegularExpression part(QStringLiteral("(\\d+)\\s*([a-z]*)"));
    qint64 total = 0;
    int at = 0;
    auto it = part.globalMatch(t);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (t.mid(at, m.capturedStart() - at).trimmed().size() != 0)
            return -1;
        at = m.capturedEnd();
        const qint64 n = m.captured(1).toLongLong();
        const QString unit = m.captured(2);
        qint64 factor = 0;
        if (unit.isEmpty() || unit == QLatin1String("s") || unit == QLatin1String("sec"))
            factor = 1000;
        else if (unit == QLatin1String("ms") || unit == QLatin1String("msec"))
            factor = 1;
        else if (unit == QLatin1String("min") || unit == QLatin1String("m"))
            factor = 60000;
        else if (unit == QLatin1String("h") || unit == QLatin1String("hr"))
            factor = 3600000;
        else
            return -1;
        if (n > 100000000)
            return -1;
        total += n * factor;
    }
    return at == t.size() ? total : -1;
}

// TimeoutStopSec of a unit file's [Service] section (the last one wins).
qint64 unitStopTimeout(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    qint64 found = -1;
    bool inService = false;
    const QList<QByteArray> lines = file.read(1 << 20).split('\n');
    for (const QByteArray &raw : lines) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(QLatin1Char('[')))
            inService = line == QLatin1String("[Service]");
        else if (inService && line.startsWith(QLatin1String("TimeoutStopSec=")))
            found = parseTimeSpan(line.mid(15));
    }
    return found;
}

// The process that holds the service's instance lock, when it is the
// service (the agent's program, also replaced under it, with "/svc");
// else 0.
pid_t serviceLockHolder()
{
    const QString lockPath = CGlobal::instanceLockFilePath(CGlobal::ServiceInstance);
    if (lockPath.isEmpty())
        return 0;
    const int fd = open(QFile::encodeName(lockPath).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid > 0;
    close(fd);
    if (!held)
        return 0;
    const pid_t pid = fl.l_pid;
    QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    const QString deleted = QStringLiteral(" (deleted)");
    if (exe.endsWith(deleted))
        exe.chop(deleted.size());
    if (QDir::cleanPath(exe) != QDir::cleanPath(join(kProgramDir, kProgram)))
        return 0;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &arg : cmdline.read(65536).split('\0')) {
        if (arg.toLower().contains(kServiceArgument))
            return pid;
    }
    return 0;
}

} // namespace

bool CVRToolsServiceManager::isServiceAlive()
{
    return CGlobal::isServiceInstanceRunning();
}

qint64 CVRToolsLinuxServiceManager::stopTimeoutMs()
{
    for (const QString &unit :
         {join(kSystemdUnitDir, kUnitFile), join(kScriptSourceDir, kUnitFile)}) {
        const qint64 timeout = unitStopTimeout(unit);
        if (timeout > 0)
            return timeout;
    }
    return DEFAULT_STOP_TIMEOUT_MS;
}

int CVRToolsLinuxServiceManager::killService()
{
    const pid_t pid = serviceLockHolder();
    if (pid <= 0)
        return 1;
    if (controller() == Systemd) {
        QByteArray mainPid;
        const QString program = systemctlProgram();
        const QString unit = QLatin1String(kUnitName);
        if (runControl(program,
                       {QStringLiteral("show"), QStringLiteral("-p"), QStringLiteral("MainPID"),
                        QStringLiteral("--value"), unit},
                       &mainPid) == 0 &&
            mainPid.trimmed().toInt() == pid) {
            KIV_LOG_AS(kSource, CLogger::WARN,
                       QStringLiteral("KIV service (pid %1) did not stop in time; killing it "
                                      "through systemd")
                           .arg(pid),
                       0);
            return runControl(program, {QStringLiteral("kill"), QStringLiteral("--signal=SIGKILL"),
                                        unit}) == 0
                       ? 0
                       : 1;
        }
    }
    KIV_LOG_AS(kSource, CLogger::WARN,
               QStringLiteral("KIV service (pid %1) did not stop in time; killing it").arg(pid), 0);
    return kill(pid, SIGKILL) == 0 ? 0 : 1;
}

QProcessEnvironment
CVRToolsLinuxServiceManager::serviceEnvironment(const QProcessEnvironment &caller)
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QLatin1String(kServicePath));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("en_US.utf8"));
    // The agent's own settings and the test bed's; the sanitizer knobs of a
    // test build. Nothing else of the caller's session reaches the service.
    for (const QString &name : caller.keys()) {
        const bool own = name.startsWith(QLatin1String("KIV_")) ||
                         name == QLatin1String("VRN_VNIC_SERVICE_IP") ||
                         name == QLatin1String("VRN_VNIC_SERVICE_PORT") ||
                         name == QLatin1String("ASAN_OPTIONS") ||
                         name == QLatin1String("UBSAN_OPTIONS") ||
                         name == QLatin1String("LSAN_OPTIONS");
        if (own)
            environment.insert(name, caller.value(name));
    }
    return environment;
}

CVRToolsLinuxServiceManager::Controller CVRToolsLinuxServiceManager::controller()
{
    if (isSystemdBased()) {
        if (!systemctlProgram().isEmpty() && exists(join(kSystemdUnitDir, kUnitFile)))
            return Systemd;
        return Detached;
    }
    if (QFileInfo(join(kSysVScriptDir, kInitScript)).isExecutable())
        return InitScript;
    return Detached;
}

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
    // The init system that runs, whatever the distribution's name: systemd
    // makes this directory at boot (sd_booted's test). Where it runs, an
    // init script would only become a second, generated unit beside ours.
    struct stat st;
    return lstat(kSystemdRunDir, &st) == 0 && S_ISDIR(st.st_mode);
}

int CVRToolsLinuxServiceManager::getServiceStatus()
{
    const QString script =
        isSystemdBased() ? join(kSystemdScriptDir, kInitScript) : join(kSysVScriptDir, kInitScript);
    if (!exists(script))
        return NotInstalled;
    // Only a pid file naming the live service counts; a stale one is
    // removed by the helper.
    int pid = 0;
    if (CGlobal::readLiveServicePid(pid)) {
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

int CVRToolsLinuxServiceManager::startService()
{
    const Controller how = controller();
    const QString unit = QLatin1String(kUnitName);
    const QString script = join(kSysVScriptDir, kInitScript);
    const QString shown =
        how == Systemd ? QStringLiteral("systemctl start %1").arg(unit)
        : how == InitScript
            ? QStringLiteral("%1 start").arg(script)
            : QStringLiteral("%1 %2").arg(QLatin1String(kProgram), QLatin1String(kServiceArgument));
    KIV_LOG_AS(kSource, CLogger::INFO,
               QStringLiteral("Start KIV service using command = [%1]\n").arg(shown), 0);
    bool started = false;
    if (how == Systemd) {
        started = runControl(systemctlProgram(), {QStringLiteral("start"), unit}) == 0;
    } else if (how == InitScript) {
        started = runControl(script, {QStringLiteral("start")}) == 0;
    } else {
        // Neither init system knows the service: started detached, with the
        // environment it would get from one.
        QProcess process;
        process.setProgram(join(kProgramDir, kProgram));
        process.setArguments({QLatin1String(kServiceArgument)});
        process.setWorkingDirectory(QLatin1String(kProgramDir));
        process.setProcessEnvironment(serviceEnvironment(QProcessEnvironment::systemEnvironment()));
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        qint64 pid = 0;
        started = process.startDetached(&pid);
    }
    if (!started) {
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
    if (!CGlobal::readLiveServicePid(pid) || pid <= 0) {
        KIV_LOG_AS(kSource, CLogger::INFO,
                   QStringLiteral("Stopping KIV service failed with status = %1\n").arg(-1), 0);
        return 1;
    }
    bool asked = false;
    if (controller() == Systemd) {
        // Only the unit's own main process is stopped through systemd; one
        // started beside it (by an older agent) gets the signal directly.
        // No waiting here: the caller bounds its own wait.
        const QString program = systemctlProgram();
        const QString unit = QLatin1String(kUnitName);
        QByteArray mainPid;
        if (runControl(program,
                       {QStringLiteral("show"), QStringLiteral("-p"), QStringLiteral("MainPID"),
                        QStringLiteral("--value"), unit},
                       &mainPid) == 0 &&
            mainPid.trimmed().toInt() == pid) {
            KIV_LOG_AS(kSource, CLogger::INFO,
                       QStringLiteral("Stop KIV service using command = [systemctl --no-block "
                                      "stop %1]")
                           .arg(unit),
                       0);
            const int status =
                runControl(program, {QStringLiteral("--no-block"), QStringLiteral("stop"), unit});
            if (status != 0) {
                KIV_LOG_AS(
                    kSource, CLogger::INFO,
                    QStringLiteral("Stopping KIV service failed with status = %1\n").arg(status),
                    0);
                return 1;
            }
            asked = true;
        }
    }
    // The init script's stop sends this very signal to this very process;
    // it would also wait, while the caller may hold a lock the service needs.
    if (!asked && kill(pid_t(pid), SIGUSR1) != 0) {
        KIV_LOG_AS(kSource, CLogger::INFO,
                   QStringLiteral("Stopping KIV service failed with status = %1\n").arg(-1), 0);
        return 1;
    }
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
    for (const char *directory : {kSystemdScriptDir, kSystemdUnitDir}) {
        if (!makeSystemDirectory(QLatin1String(directory)))
            KIV_LOG_AS(kSource, CLogger::ERROR,
                       QStringLiteral("Could not create %1").arg(QLatin1String(directory)), 0);
    }
    run(command(kCopy, initSource, QLatin1String(kSystemdScriptDir)));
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
    if (exists(unit))
        (void)setMode(unit, 0644);
    run(systemctl("enable", CGlobal::m_isUbuntu ? kQuietUbuntu : kQuietBash));

    if (exists(script) && exists(unit)) {
        // An init script an earlier registration left would come back as a
        // second unit of systemd's generator, starting another service.
        if (exists(join(kSysVScriptDir, kInitScript)) && uninstallSysV() != 0)
            KIV_LOG_AS(kSource, CLogger::ERROR,
                       QStringLiteral("Could not remove the init script %1 beside the unit")
                           .arg(join(kSysVScriptDir, kInitScript)),
                       0);
        return 0;
    }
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
    if (CGlobal::m_isUbuntu)
        return 0;
    // The host's own registration tool where it has one; it names the
    // links from the script's headers.
    const QString updateRc = firstExecutable({kUpdateRcPaths[0], kUpdateRcPaths[1]});
    const QString chkconfig = firstExecutable({kChkconfigPaths[0], kChkconfigPaths[1]});
    if (!updateRc.isEmpty()) {
        (void)runControl(updateRc, {QLatin1String(kInitScript), QStringLiteral("defaults")});
    } else if (!chkconfig.isEmpty()) {
        (void)runControl(chkconfig, {QStringLiteral("--add"), QLatin1String(kInitScript)});
    } else {
        for (const RunLevelLink &link : kRunLevelLinks)
            run(command(kLink, script, runLevelDirectory(link.level) + QLatin1String(link.name)));
    }
    // Registered only when every run level that starts or stops the
    // service has its link to the script.
    bool complete = true;
    for (const RunLevelLink &link : kRunLevelLinks) {
        const QStringList links = runLevelLinks(link.level, QLatin1Char(link.name[0]));
        bool found = false;
        for (const QString &path : links)
            found = found || linksToScript(path, script);
        if (!found) {
            KIV_LOG_AS(
                kSource, CLogger::ERROR,
                QStringLiteral("KIV run-level %1 has no %2 link to %3: the service would "
                               "not %4 there")
                    .arg(link.level)
                    .arg(QLatin1Char(link.name[0]))
                    .arg(script)
                    .arg(link.name[0] == 'S' ? QStringLiteral("start") : QStringLiteral("stop")),
                0);
            complete = false;
        }
    }
    return complete ? 0 : 1;
}

int CVRToolsLinuxServiceManager::uninstallSystemd()
{
    const QString script = join(kSystemdScriptDir, kInitScript);
    const QString unit = join(kSystemdUnitDir, kUnitFile);

    run(systemctl("disable", kQuietUbuntu));
    run(command(kRemove, script));
    run(command(kRemove, unit));
    // Also what an earlier registration by init script left.
    const bool sysVLeft = exists(join(kSysVScriptDir, kInitScript)) && uninstallSysV() != 0;
    if (leftBehind(script) || leftBehind(unit) || sysVLeft) {
        KIV_LOG_AS(kSource, CLogger::INFO,
                   QStringLiteral("KIV Failed to delete kivd and kiv.service\n"), 0);
        return 1;
    }
    return 0;
}

int CVRToolsLinuxServiceManager::uninstallSysV()
{
    const QString script = join(kSysVScriptDir, kInitScript);
    if (!exists(script))
        return 0;
    bool linksLeft = false;
    if (!CGlobal::m_isUbuntu) {
        const QString updateRc = firstExecutable({kUpdateRcPaths[0], kUpdateRcPaths[1]});
        const QString chkconfig = firstExecutable({kChkconfigPaths[0], kChkconfigPaths[1]});
        if (!updateRc.isEmpty())
            (void)runControl(updateRc, {QStringLiteral("-f"), QLatin1String(kInitScript),
                                        QStringLiteral("remove")});
        else if (!chkconfig.isEmpty())
            (void)runControl(chkconfig, {QStringLiteral("--del"), QLatin1String(kInitScript)});
        // Whatever tool made them, no link to the script stays.
        for (int level = 0; level <= 6; ++level) {
            for (const QChar kind : {QLatin1Char('S'), QLatin1Char('K')}) {
                for (const QString &link : runLevelLinks(level, kind)) {
                    if (!linksToScript(link, script) && QFileInfo(link).exists())
                        continue;
                    (void)unlink(QFile::encodeName(link).constData());
                    linksLeft = linksLeft || leftBehind(link);
                }
            }
        }
    }
    run(command(kRemove, script));
    if (leftBehind(script) || linksLeft) {
        KIV_LOG_AS(kSource, CLogger::INFO, QStringLiteral("KIV Failed to delete kivd\n"), 0);
        return 1;
    }
    return 0;
}
