/*
 * Keeps runs of the agent and of the RUX engine from getting in each other's way, by means of lock
 * files and pid notes in the directory above m_lockDir. The service and on-demand locks are fcntl
 * record locks whose descriptors stay in g_heldLock, while the work lock is a flock. The instance
 * calls return true when the lock was refused or another instance seems to run, whereas lockWork
 * returns true on success. Engine notes are written when a run starts and later checked against
 * pid, program, boot and start time, so a reused pid is not mistaken for the engine.
 */
#include "announcedwait.h"
#include "filelock.h"
#include "global.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// Slot 0 is the service, slot 1 the on-demand run, and -1 means no descriptor. Another value means
// a descriptor is open, which can also be left from a refused attempt.
int g_heldLock[2] = {-1, -1};
// The work lock's descriptor while this process holds it.
int g_workLock = -1;

// Guards the function below; the caller copies it under the lock and runs the copy without it.
QMutex g_gathererMutex;
// Returns a reference to a static built on first use, so g_gathererMutex must be held while it is
// read or replaced.
CGlobal::OfflineLogGatherer &gatherer()
{
    static CGlobal::OfflineLogGatherer g;
    return g;
}

// Every kind other than OnDemandInstance shares the service slot.
int slot(int kind)
{
    return kind == CGlobal::OnDemandInstance ? 1 : 0;
}

// Asks for a lock on the whole file, as length 0 reaches to its end however far it grows. F_SETLK
// does not wait: a lock held by another process gives false at once, as does any error. The
// descriptor must be open for writing.
bool requestWriteLock(int fd)
{
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fcntl(fd, F_SETLK, &fl) == 0;
}

// Creates the file if it is absent, so the first process to ask has something to lock. Write
// access is needed for the exclusive record lock.
int openLockFile(const QString &path)
{
    return open(QFile::encodeName(path).constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0700);
}

} // namespace

// With m_lockDir at "/a/b" the service file is "/a/service.lock". An empty result means the parent
// could not be reached, and callers must not open it.
QString CGlobal::instanceLockFilePath(int kind)
{
    QDir dir = m_lockDir;
    if (!dir.cdUp()) {
        KIV_LOG(CLogger::ERROR, QStringLiteral("Unable to get temp path"), 0);
        return QString();
    }
    return dir.filePath(kind == OnDemandInstance ? QStringLiteral("ondemand.lock")
                                                 : QStringLiteral("service.lock"));
}

// "/data//" gives "/data/oxarest.lock". The loop stops at one character, so the root survives and
// gets its own case, which avoids a double slash. A base that is empty or not a directory gives an
// empty path.
QString CGlobal::restLockFilePath(const QString &baseDir)
{
    if (baseDir.isEmpty() || !QFileInfo(baseDir).isDir())
        return QString();
    QString dir = baseDir;
    while (dir.size() > 1 && dir.endsWith(QLatin1Char('/')))
        dir.chop(1);
    return dir == QLatin1String("/") ? QStringLiteral("/oxarest.lock")
                                     : dir + QStringLiteral("/oxarest.lock");
}

QString CGlobal::workLockFilePath()
{
    QDir dir = m_lockDir;
    if (!dir.cdUp())
        return QString();
    return dir.filePath(QStringLiteral("work.lock"));
}

// Tries once, without waiting for another holder. A process that already has the lock gets true
// again without a second descriptor, so locks are not counted and one unlockWork releases it.
// False covers both a file that cannot be opened and a lock held elsewhere.
bool CGlobal::lockWork()
{
    if (g_workLock != -1)
        return true;
    const QString path = workLockFilePath();
    // O_NOFOLLOW makes the open fail if the last path segment is a symbolic link. A flock belongs
    // to the open file, which children share; without O_CLOEXEC a program started from here could
    // keep the lock after this process has ended.
    const int fd = path.isEmpty() ? -1
                                  : open(QFile::encodeName(path).constData(),
                                         O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("Unable to open the work lock %1: %2")
                    .arg(path, QString::fromLocal8Bit(strerror(errno))),
                0);
        return false;
    }
    int result = -1;
    do {
        // Repeats the call when a signal interrupts it, which says nothing about the lock.
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        close(fd);
        return false;
    }
    // The descriptor must stay open, since closing it would release the lock.
    g_workLock = fd;
    KIV_LOG(CLogger::INFO, QStringLiteral("Holding the work lock %1").arg(path), 0);
    return true;
}

bool CGlobal::holdsWorkLock()
{
    return g_workLock != -1;
}

// Does nothing if the lock is not held. The file itself stays for the next holder.
void CGlobal::unlockWork()
{
    if (g_workLock == -1)
        return;
    flock(g_workLock, LOCK_UN);
    close(g_workLock);
    g_workLock = -1;
}

// Returns true when the lock was not obtained, so true tells the caller not to go on.
bool CGlobal::lockInstance(int kind)
{
    KIV_LOG(CLogger::INFO,
            kind == ServiceInstance ? QStringLiteral("Locking the Service instance")
                                    : QStringLiteral("Locking the OnDemand instance"),
            0);
    return lockFileForConcurrency(kind);
}

// Returns false on success. A path or file that cannot be had gives true like a refusal, so a
// caller that cannot lock behaves as if another instance were running.
bool CGlobal::lockFileForConcurrency(int kind)
{
    KIV_LOG(CLogger::INFO, QStringLiteral("In lockFileForConcurrency\n"), 0);
    const QString path = instanceLockFilePath(kind);
    KIV_LOG(CLogger::INFO, QStringLiteral("lockFile = [%1]").arg(path), 0);
    const bool onDemand = kind == OnDemandInstance;
    if (onDemand)
        KIV_LOG(CLogger::INFO, QStringLiteral("Inside the Ondemand lock attempt"), 0);
    const int fd = path.isEmpty() ? -1 : openLockFile(path);
    if (fd < 0) {
        KIV_LOG(CLogger::ERROR, QStringLiteral("Unable to create %1 file").arg(path), 0);
        return true;
    }
    // A descriptor from an earlier refused attempt stays with the process.
    g_heldLock[slot(kind)] = fd;
    if (!requestWriteLock(fd)) {
        KIV_LOG(CLogger::ERROR,
                (onDemand ? QStringLiteral("Could not lock ondemand lock file=%1")
                          : QStringLiteral("Could not lock service lock file=%1"))
                    .arg(path),
                0);
        return true;
    }
    KIV_LOG(CLogger::INFO,
            (onDemand ? QStringLiteral("Locked the on demand file lock=%1")
                      : QStringLiteral("Locked the service file lock=%1"))
                .arg(path),
            0);
    return false;
}

// Closing is what gives up the lock here: fcntl and flock locks are separate on a local Linux file
// system. Without a descriptor nothing happens, and the result is 0 either way.
int CGlobal::unlockInstance(int kind)
{
    int &fd = g_heldLock[slot(kind)];
    if (fd != -1) {
        flock(fd, LOCK_UN);
        close(fd);
        fd = -1;
    }
    return 0;
}

// True means that the lock is taken or could not be tested, not that an instance was certainly
// found.
bool CGlobal::isInstanceRunning(int kind)
{
    KIV_LOG(CLogger::INFO,
            kind == ServiceInstance ? QStringLiteral("Checking for existence of Service instance")
                                    : QStringLiteral("Checking for existence of OnDemand instance"),
            0);
    return probeLockFile(kind);
}

// Tests by taking the lock for a moment and giving it back, creating the file if needed. It must
// run in a process that does not hold this lock: its own lock would not conflict, and the close
// would drop it. A file that cannot be opened counts as locked.
bool CGlobal::probeLockFile(int kind)
{
    const QString path =
        instanceLockFilePath(kind == ServiceInstance ? ServiceInstance : OnDemandInstance);
    const int fd = path.isEmpty() ? -1 : openLockFile(path);
    if (fd < 0) {
        KIV_LOG(CLogger::ERROR, QStringLiteral("Unable to open %1 file").arg(path), 0);
        return true;
    }
    const bool locked = requestWriteLock(fd);
    if (!locked)
        KIV_LOG(CLogger::ERROR, QStringLiteral("Could not lock for lock file=%1").arg(path), 0);
    flock(fd, LOCK_UN);
    close(fd);
    return !locked;
}

bool CGlobal::isOnDemandInstanceRunning()
{
    return isInstanceRunning(OnDemandInstance);
}

namespace {

// POSIX record locks belong to the process: closing any descriptor of a
// lock file we hold drops our own lock. Helpers that open a lock file of
// their own therefore refuse to run in its holder.
bool refusedInHolder(int kind, const char *operation)
{
    // A descriptor kept from a refused attempt also counts, so the helper may refuse a little too
    // often but does not run in the holder.
    if (g_heldLock[slot(kind)] == -1)
        return false;
    KIV_LOG(CLogger::ERROR,
            QStringLiteral("%1 refused: this process holds the %2 lock itself")
                .arg(QLatin1String(operation), kind == CGlobal::OnDemandInstance
                                                   ? QStringLiteral("ondemand")
                                                   : QStringLiteral("service")),
            0);
    return true;
}

} // namespace

// Returns true when the file is gone, whether removed here or absent from the start. False means
// that it was refused, is locked by another process or could not be removed.
bool CGlobal::removeInstanceLockFile(int kind)
{
    if (refusedInHolder(kind, "Removing the lock file"))
        return false;
    const QString path = instanceLockFilePath(kind);
    if (path.isEmpty())
        return false;
    // Opened without O_CREAT, so that a missing file is not created just to be deleted.
    const int fd = open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno == ENOENT;
    // Unlinking a file another process holds would let a third process
    // lock a new inode beside it: only delete what we could lock.
    const bool locked = requestWriteLock(fd);
    // The file is unlinked while the lock is still held; closing first would let another process
    // lock it just before it disappears.
    const bool removed = locked && unlink(QFile::encodeName(path).constData()) == 0;
    close(fd);
    return removed;
}

bool CGlobal::isProcessAlive(int pid)
{
    // kill(0) and kill(-n) address process groups, not one process.
    if (pid <= 0)
        return false;
    // Just ESRCH proves that there is no such process. EPERM means that it exists under another
    // user, and a process not yet reaped counts as alive too.
    return !(kill(pid_t(pid), 0) != 0 && errno == ESRCH);
}

// Points the three standard descriptors at /dev/null. It returns false at the first one that
// cannot be closed.
bool CGlobal::closeStandardFds()
{
    KIV_LOG(CLogger::INFO, QStringLiteral("VRTools: closeStandardFds\n"), 0);
    if (close(STDIN_FILENO) != 0)
        return false;
    if (close(STDOUT_FILENO) != 0)
        return false;
    if (close(STDERR_FILENO) != 0)
        return false;
    // Keep 0, 1 and 2 taken, so no file opened later becomes "stdout".
    for (int expected = 0; expected <= 2; ++expected) {
        // open returns the lowest free number, so after the closes above this normally yields 0, 1
        // and 2 in turn.
        const int fd = open("/dev/null", O_RDWR);
        // If the number differs, the descriptor is copied to its place and the spare one closed.
        if (fd >= 0 && fd != expected) {
            dup2(fd, expected);
            close(fd);
        }
    }
    return true;
}

QString CGlobal::servicePidFilePath()
{
    return QStringLiteral("/var/run/kivd.pid");
}

bool CGlobal::writeLinuxServicePidToFile()
{
    KIV_LOG(CLogger::INFO, QStringLiteral("VRTools: writeLinuxServicePidToFile\n"), 0);
    // Writes the bare number; readLiveServicePid takes the first line and trims it, so no line end
    // is needed.
    return writeFileAtomic(QByteArray::number(qint64(getpid())), servicePidFilePath(), 0644);
}

void CGlobal::deleteLinuxServicePidFile()
{
    KIV_LOG(CLogger::INFO, QStringLiteral("VRTools: deleteLinuxServicePidFile\n"), 0);
    QFile::remove(servicePidFilePath());
}

// Believes the pid file only if that process holds the service lock, runs the agent's program and
// was started with "/svc". If any check fails, or the text is no positive number, the file is
// deleted as stale. pid is set on success alone.
bool CGlobal::readLiveServicePid(int &pid)
{
    // The service asking about itself: its pid file is not stale, and the
    // probe below would drop its lock.
    if (refusedInHolder(ServiceInstance, "Reading the service pid file"))
        return false;
    QFile file(servicePidFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    bool ok = false;
    const int candidate = QString::fromUtf8(file.readLine()).trimmed().toInt(&ok);
    file.close();

    bool live = false;
    const QString lockPath = instanceLockFilePath(ServiceInstance);
    // Reading is enough because the lock is queried, not taken. Without O_CREAT a missing lock
    // file simply means that no service is live.
    const int fd = (ok && candidate > 0 && !lockPath.isEmpty())
                       ? open(QFile::encodeName(lockPath).constData(), O_RDONLY | O_CLOEXEC)
                       : -1;
    if (fd >= 0) {
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        // F_GETLK overwrites fl with a lock that would stand in the way, or sets F_UNLCK if there
        // is none. l_pid then names the holder, which must be the pid from the file.
        if (fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid == candidate) {
            // The holder must be the service itself: the agent's program
            // in the program directory, also when a self-update replaced
            // the file under it (the kernel then shows "... (deleted)"),
            // with "/svc" on its command line.
            char target[4096];
            // readlink adds no end mark, so the returned length decides how much of the buffer
            // counts.
            const ssize_t n =
                readlink(QStringLiteral("/proc/%1/exe").arg(candidate).toLatin1().constData(),
                         target, sizeof target - 1);
            QString exe = n > 0 ? QFile::decodeName(QByteArray(target, int(n))) : QString();
            const QString deleted = QStringLiteral(" (deleted)");
            if (exe.endsWith(deleted))
                exe.chop(deleted.size());
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(candidate));
            if (QDir::cleanPath(exe) ==
                    QDir::cleanPath(m_lockDir.absoluteFilePath(QStringLiteral("kiv"))) &&
                cmdline.open(QIODevice::ReadOnly)) {
                // The kernel separates the arguments with zero bytes. The test ignores case and
                // accepts "/svc" anywhere within an argument.
                const QList<QByteArray> args = cmdline.readAll().split('\0');
                for (const QByteArray &arg : args) {
                    if (arg.toLower().contains("/svc"))
                        live = true;
                }
            }
        }
        close(fd);
    }
    if (!live) {
        KIV_LOG(CLogger::INFO,
                QStringLiteral("Pid file %1 is stale; removing it").arg(servicePidFilePath()), 0);
        QFile::remove(servicePidFilePath());
        return false;
    }
    pid = candidate;
    return true;
}

void CGlobal::setOfflineLogGatherer(OfflineLogGatherer g)
{
    QMutexLocker lock(&g_gathererMutex);
    gatherer() = std::move(g);
}

// Does nothing unless the run is offline. The gatherer has to be registered through
// setOfflineLogGatherer beforehand; without one there is just a warning.
void CGlobal::gatherOfflineLogsOnExit(const QString &programDir, bool offline, bool redfish,
                                      bool miniIso)
{
    if (!offline)
        return;
    OfflineLogGatherer g;
    {
        QMutexLocker lock(&g_gathererMutex);
        // The copy lets the gatherer run unlocked, so a long run does not block a new
        // registration.
        g = gatherer();
    }
    if (!g) {
        KIV_LOG(CLogger::WARN, QStringLiteral("No offline log gatherer is registered"), 0);
        return;
    }
    g(programDir, m_logDir.filePath(QStringLiteral("stagingdirectory")), QStringLiteral("Error"),
      redfish, miniIso);
}

// Tries the flock about every 50 ms until it succeeds or the bound has passed. The descriptor
// stays the caller's: it is left open on failure and holds the lock on success.
bool lockFileWithin(int fd, const QString &path, qint64 boundMs)
{
    constexpr int kPauseMs = 50;
    // Waiting uses the scaled bound, while the messages name the value the caller gave.
    const qint64 bound = CGlobal::scaledTimeout(boundMs);
    const qint64 start = CGlobal::monotonicMs();
    // Told once another process has held it for a second: the common
    // short hold of another call is not worth a line.
    std::optional<CAnnouncedWait> notice;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        // Saved at once, as later calls may change errno.
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error != EWOULDBLOCK) {
            KIV_LOG(CLogger::ERROR,
                    QStringLiteral("Unable to lock %1: %2")
                        .arg(path, QString::fromLocal8Bit(strerror(error))),
                    0);
            return false;
        }
        // Checked after an attempt, so even a bound of 0 tries the lock once.
        if (CGlobal::monotonicMs() - start >= bound) {
            KIV_LOG(
                CLogger::ERROR,
                QStringLiteral("Unable to lock %1: another process holds it for more than %2 ms")
                    .arg(path)
                    .arg(boundMs),
                0);
            return false;
        }
        // Multiplying by the scale turns the elapsed time back into unscaled time: with a scale of
        // 10, 100 ms already count as the second.
        if (!notice && (CGlobal::monotonicMs() - start) * CGlobal::timeScale() >= 1000)
            notice.emplace(QStringLiteral("another process to release %1").arg(path), boundMs);
        if (notice)
            notice->progress();
        CGlobal::msleep(kPauseMs);
    }
}

namespace {

// This note names the running engine; its modification time also serves as the start time in
// isWrittenSinceEngineStart.
QString engineMarkerPath()
{
    QDir dir = CGlobal::m_lockDir;
    if (!dir.cdUp())
        return QString();
    return dir.filePath(QStringLiteral("ruxengine.pid"));
}

// A file apart from the engine's note, so clearing one leaves the other in place.
QString dryRunMarkerPath()
{
    QDir dir = CGlobal::m_lockDir;
    if (!dir.cdUp())
        return QString();
    return dir.filePath(QStringLiteral("ruxgroup.pid"));
}

// Milliseconds of the boot clock: it counts a suspend, and the notes that
// use it hold for this boot only.
qint64 bootClockMs()
{
    struct timespec ts = {};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // 12 s and 345678901 ns give 12345 ms; the rest is cut off.
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// True for a process that has ended but is not reaped yet.
bool isZombie(int pid)
{
    QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
    const QByteArray text = status.open(QIODevice::ReadOnly) ? status.read(512) : QByteArray();
    // The state letter follows the last bracket and one blank, hence the offset of 2. The last
    // bracket is used because the command name may contain some itself. An unreadable file gives
    // false.
    const int close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) == "Z";
}

// Goes by the program file behind the pid, not by its command line, which a process can set
// freely. The kernel adds " (deleted)" when the file was replaced or removed during the run, so
// that is cut off before the name is compared. An unreadable link gives false.
bool isEngineProgram(int pid)
{
    char target[4096];
    const ssize_t n = readlink(QStringLiteral("/proc/%1/exe").arg(pid).toLatin1().constData(),
                               target, sizeof target - 1);
    if (n <= 0)
        return false;
    QString exe = QFile::decodeName(QByteArray(target, int(n)));
    const QString deleted = QStringLiteral(" (deleted)");
    if (exe.endsWith(deleted))
        exe.chop(deleted.size());
    const QString name = QFileInfo(exe).fileName();
    return name == QLatin1String("rux_bin_x64") || name == QLatin1String("vrrux_bin_x64");
}

} // namespace

// Writes the process note and, for a positive bound, a second line such as "started 100000 bound
// 60000". Call it while the process exists, since its start ticks are read from /proc. Without a
// second line the engine cannot become overdue.
bool CGlobal::recordEngineStart(qint64 pid, qint64 boundMs)
{
    const QString note = processNote(pid);
    const QString path = engineMarkerPath();
    if (path.isEmpty() || note.isEmpty()) {
        KIV_LOG(CLogger::WARN,
                QStringLiteral("Unable to record the start of process %1 for this boot").arg(pid),
                0);
        return false;
    }
    QByteArray text = note.toLatin1() + '\n';
    if (boundMs > 0)
        text += QByteArrayLiteral("started ") + QByteArray::number(bootClockMs()) +
                QByteArrayLiteral(" bound ") + QByteArray::number(boundMs) + '\n';
    return writeFileAtomic(text, path, 0600);
}

// With "started 100000 bound 60000" the engine is overdue once the boot clock passes 160000. The
// running check comes first, because the clock values mean nothing in another boot. Any missing or
// malformed part gives false, so an engine is not called overdue on doubtful data.
bool CGlobal::isRecordedEngineOverdue(int pid)
{
    if (!isRecordedEngineRunning(pid))
        return false;
    QFile marker(engineMarkerPath());
    if (!marker.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> first = marker.readLine(256).trimmed().split(' ');
    // Needed although the engine was found running: isRecordedEngineRunning also accepts a pid
    // when the note belongs to another one.
    if (first.isEmpty() || first.at(0).toInt() != pid)
        return false;
    const QList<QByteArray> fields = marker.readLine(256).trimmed().split(' ');
    bool startOk = false, boundOk = false;
    const qint64 started = fields.size() == 4 ? fields.at(1).toLongLong(&startOk) : 0;
    const qint64 bound = fields.size() == 4 ? fields.at(3).toLongLong(&boundOk) : 0;
    if (!startOk || !boundOk || fields.at(0) != "started" || fields.at(2) != "bound" || bound <= 0)
        return false;
    return bootClockMs() - started > bound;
}

// The result is ignored, as an absent note is the state wanted.
void CGlobal::clearEngineStart()
{
    const QString path = engineMarkerPath();
    if (!path.isEmpty())
        (void)QFile::remove(path);
}

// Returns the pid as written, or 0 without a usable note. It does not check that the process is
// alive; isRecordedEngineRunning does that.
int CGlobal::notedEnginePid()
{
    QFile marker(engineMarkerPath());
    if (!marker.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = marker.readLine(256).trimmed().split(' ');
    bool ok = false;
    const int pid = fields.size() == 3 ? fields.at(0).toInt(&ok) : 0;
    return ok && pid > 0 ? pid : 0;
}

// Compares the file's modification time with that of the engine note, so the note must not be
// rewritten during a run. A positive pid must match the note, while 0 or less accepts whichever
// engine is noted. Without a note or the file the answer is false.
bool CGlobal::isWrittenSinceEngineStart(int pid, const QString &path)
{
    const QString notePath = engineMarkerPath();
    QFile marker(notePath);
    if (notePath.isEmpty() || !marker.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> fields = marker.readLine(256).trimmed().split(' ');
    marker.close();
    if (fields.isEmpty() || fields.at(0).toInt() <= 0 || (pid > 0 && fields.at(0).toInt() != pid))
        return false;
    struct stat note, file;
    if (stat(QFile::encodeName(notePath).constData(), &note) != 0 ||
        stat(QFile::encodeName(path).constData(), &file) != 0)
        return false;
    // Compares seconds first, then nanoseconds. Equal times count as written since the start,
    // because both writes can fall into one clock step.
    return file.st_mtim.tv_sec > note.st_mtim.tv_sec ||
           (file.st_mtim.tv_sec == note.st_mtim.tv_sec &&
            file.st_mtim.tv_nsec >= note.st_mtim.tv_nsec);
}

// Kills the group and then the process itself, which covers a pid that does not lead a group. It
// then checks up to 100 times at 50 ms intervals, about 5 seconds in all, and returns even if the
// process is still there.
void CGlobal::endEngineGroup(int pid)
{
    // As group targets these are dangerous: kill(-1) reaches every process it may signal, and
    // kill(0) the caller's own group.
    if (pid <= 1)
        return;
    (void)::kill(-pid_t(pid), SIGKILL);
    (void)::kill(pid_t(pid), SIGKILL);
    // An orphan is reaped by init: wait, a bounded while, until it is gone
    // or only its zombie is left.
    for (int i = 0; i < 100 && ::kill(pid_t(pid), 0) == 0 && !isZombie(pid); ++i)
        usleep(50000);
}

// The pid must lead its process group, because endOrphanedEngineGroup uses it as the group id. A
// failure is just logged, and the group could then not be found after the agent's death.
void CGlobal::recordEngineGroup(qint64 pid)
{
    const QString note = processNote(pid);
    const QString path = dryRunMarkerPath();
    if (path.isEmpty() || note.isEmpty() || !writeFileAtomic(note.toLatin1() + '\n', path, 0600))
        KIV_LOG(CLogger::WARN,
                QStringLiteral("Unable to note the process group of RUX process %1").arg(pid), 0);
}

void CGlobal::clearEngineGroup()
{
    const QString path = dryRunMarkerPath();
    if (!path.isEmpty())
        (void)QFile::remove(path);
}

// Cleans up after an agent that ended without clearing its note. If the leader still runs, both
// the group and the note are left alone. Otherwise a group surviving from this boot is killed and
// the note is removed, also when it is malformed or from an earlier boot.
void CGlobal::endOrphanedEngineGroup()
{
    const QString path = dryRunMarkerPath();
    QFile marker(path);
    if (path.isEmpty() || !marker.open(QIODevice::ReadOnly))
        return;
    const QByteArray note = marker.readLine(256).trimmed();
    marker.close();
    const QList<QByteArray> fields = note.split(' ');
    QString boot;
    bool ok = false;
    // A note without exactly three fields leaves ok false, which skips both checks below and goes
    // straight to the removal.
    const int pid = fields.size() == 3 ? fields.at(0).toInt(&ok) : 0;
    // A leader still alive belongs to a live agent (it dies with its agent):
    // that run is left alone. A dead leader not yet reaped is no owner.
    if (ok && isNotedProcessRunning(QString::fromLatin1(note)) && !isZombie(pid))
        return;
    // A group id is not handed out again while its group lives: a group of
    // this boot still alive is that run's.
    if (ok && pid > 1 && getBootId(boot) &&
        QString::fromLatin1(fields.at(1)).compare(boot, Qt::CaseInsensitive) == 0 &&
        ::kill(-pid_t(pid), 0) == 0) {
        KIV_LOG(CLogger::INFO,
                QStringLiteral("The process group %1 of an earlier RUX run outlived its agent; "
                               "ending it")
                    .arg(pid),
                0);
        (void)::kill(-pid_t(pid), SIGKILL);
    }
    (void)QFile::remove(path);
}

// Asks in turn whether the pid exists, whether it runs an engine program, and whether the note
// describes that same process. Unlike isProcessAlive, it takes a process that may not be signalled
// as not running.
bool CGlobal::isRecordedEngineRunning(int pid)
{
    if (pid <= 0 || kill(pid_t(pid), 0) != 0)
        return false;
    if (!isEngineProgram(pid)) {
        KIV_LOG(CLogger::INFO,
                QStringLiteral("Recorded RUX process %1 is stale: no RUX engine runs under it")
                    .arg(pid),
                0);
        return false;
    }
    // The note written when the pid was recorded tells this boot's engine
    // from one of an earlier boot that had the same pid.
    QFile marker(engineMarkerPath());
    // Without a readable note, the program name found above has to be proof enough.
    if (!marker.open(QIODevice::ReadOnly))
        return true;
    const QList<QByteArray> fields = marker.readLine(256).trimmed().split(' ');
    // A malformed note or one for another pid says nothing against this process, so the program
    // check stands.
    if (fields.size() != 3 || fields.at(0).toInt() != pid)
        return true;
    // Compares boot id and start ticks too, which catches another engine that was given the same
    // pid.
    const bool same = isNotedProcessRunning(QString::fromLatin1(fields.join(' ')));
    if (!same)
        KIV_LOG(CLogger::INFO,
                QStringLiteral("Recorded RUX process %1 is stale: it belongs to an earlier boot "
                               "or to another process")
                    .arg(pid),
                0);
    return same;
}
