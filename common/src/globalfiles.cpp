#include "crashpoint.h"
#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <vector>

bool CGlobal::getTempDirectory(QString &path)
{
    path = QStringLiteral("/tmp");
    return true;
}

bool CGlobal::getInstallerLockDir(QString &path)
{
    path = QStringLiteral("/tmp");
    return true;
}

QString CGlobal::applicationDirPath()
{
    // No application object is needed: the kernel knows our executable.
    // A replaced binary reads as ".../kiv (deleted)"; its directory holds.
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return QDir::currentPath();
    buf[n] = '\0';
    return QFileInfo(QFile::decodeName(buf)).absolutePath();
}

QString CGlobal::versionDirectoryPath()
{
    QString name = KIVConst::VERSION;
    name.replace(QLatin1Char('.'), QLatin1Char('_'));
    return applicationDirPath() + QStringLiteral("/../") + name;
}

bool CGlobal::createVersionDirectory()
{
    const QString path = QDir::cleanPath(versionDirectoryPath());
    const QString parent = QFileInfo(path).absolutePath();
    bool ok = QDir().mkpath(parent);
    if (ok) {
        // The documents hold the agent's state: private from the start.
        const QByteArray native = QFile::encodeName(path);
        ok = mkdir(native.constData(), 0700) == 0 || (errno == EEXIST && QFileInfo(path).isDir());
    }
    if (ok) {
        KIV_LOG(CLogger::INFO, QStringLiteral("Dir created"), 0);
        return false;
    }
    KIV_LOG(CLogger::INFO, QStringLiteral("Dir not created"), 0);
    return true;
}

bool CGlobal::readFileContents(const QString &path, void *&buffer, int &length)
{
    FILE *file = fopen(path.toLocal8Bit().constData(), "rb");
    if (!file) {
        KIV_LOG(CLogger::ERROR, QStringLiteral("Could not open the file %1").arg(path), 0);
        return true;
    }
    auto fail = [&](const QString &message) {
        KIV_LOG(CLogger::ERROR, message, 0);
        fclose(file);
        return true;
    };
    if (fseek(file, 0, SEEK_END) != 0)
        return fail(QStringLiteral("Failed during fseek to the end of the file"));
    const long position = ftell(file);
    if (position <= 0 || position > 0x7fffffffL)
        return fail(QStringLiteral("Failed during ftell while determining the length of the file"));
    const int size = int(position);
    char *data = static_cast<char *>(calloc(size_t(size) + 1, 1));
    if (!data)
        return fail(QStringLiteral("Error in allocating memory"));
    if (fseek(file, 0, SEEK_SET) != 0) {
        free(data);
        return fail(QStringLiteral("Failed during fseek to the start of the file"));
    }
    const size_t count = fread(data, 1, size_t(size), file);
    fclose(file);
    length = int(count);
    if (count == size_t(size)) {
        buffer = data;
        return false;
    }
    free(data);
    KIV_LOG(CLogger::INFO, QStringLiteral("Length of the file read is : %1").arg(count), 0);
    return true;
}

bool CGlobal::readFile(QString &text, const QString &path)
{
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream stream(&file);
    text = stream.readAll();
    return true;
}

bool CGlobal::readNonEmptyLines(const QString &path, QStringList &lines)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        KIV_LOG(CLogger::INFO,
                QStringLiteral("Failed to open file [%1] in read only mode").arg(path), 0);
        return true;
    }
    QTextStream stream(&file);
    while (!stream.atEnd()) {
        const QString line = stream.readLine().simplified();
        if (!line.isEmpty())
            lines << line;
    }
    file.close();
    if (lines.isEmpty()) {
        KIV_LOG(CLogger::INFO,
                QStringLiteral("Failed to read file [%1] or file is empty").arg(path), 0);
        return true;
    }
    return false;
}

bool CGlobal::writeFile(const QString &text, const QString &path)
{
    const QByteArray utf8 = text.toUtf8();
    // Up to the first NUL, as a C string would end.
    return writeFileAtomic(QByteArray(utf8.constData()), path);
}

namespace {

// Trees handed to the walks below come from outside (the mounted bundle
// image, staging directories): no walk follows a symbolic link, each keeps
// a depth bound and refuses to enter a directory it has already entered.
constexpr int kMaxWalkDepth = 256;

struct WalkEntry {
    QString name;
    struct stat st;
    bool isDir() const { return S_ISDIR(st.st_mode); }
    bool isFile() const { return S_ISREG(st.st_mode); }
    bool isLink() const { return S_ISLNK(st.st_mode); }
};

// The file system an open entry lies on. The device alone does not tell
// a bind mount of the same file system, the mount id does (where the
// kernel reports one).
struct FileSystemId {
    dev_t device = 0;
    quint64 mount = 0;
    bool hasMount = false;
    bool operator==(const FileSystemId &other) const
    {
        return device == other.device && (!hasMount || !other.hasMount || mount == other.mount);
    }
};

bool fileSystemIdAt(int dirFd, const char *name, FileSystemId &id)
{
    struct statx sx;
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
    if (statx(dirFd, name, flags, STATX_BASIC_STATS | STATX_MNT_ID, &sx) == 0) {
        id.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        id.hasMount = (sx.stx_mask & STATX_MNT_ID) != 0;
        id.mount = id.hasMount ? sx.stx_mnt_id : 0;
        return true;
    }
    struct stat st;
    if (fstatat(dirFd, name, &st, flags & ~AT_NO_AUTOMOUNT) != 0)
        return false;
    id.device = st.st_dev;
    id.hasMount = false;
    return true;
}

struct WalkGuard {
    std::set<std::pair<dev_t, ino_t>> visited;
    FileSystemId top;
    bool hasTop = false;
    // False when the directory was entered before or lies too deep.
    bool enter(const struct stat &st, int depth)
    {
        if (depth > kMaxWalkDepth)
            return false;
        return visited.insert({st.st_dev, st.st_ino}).second;
    }
    // The first directory given fixes the file system; false for an open
    // directory on another one (a mount point below the top).
    bool onTopFileSystem(int dirFd)
    {
        FileSystemId id;
        if (!fileSystemIdAt(dirFd, "", id))
            return false;
        if (!hasTop) {
            top = id;
            hasTop = true;
            return true;
        }
        return id == top;
    }
};

// A directory opened without following a link at its own name.
int openDirectoryAt(int parentFd, const QByteArray &name)
{
    return openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int openDirectory(const QString &path)
{
    return openDirectoryAt(AT_FDCWD, QFile::encodeName(path));
}

// The entries of an open directory as lstat sees them, "." and ".."
// left out, hidden ones only when asked for; the listing is unsorted.
bool listEntries(int dirFd, std::vector<WalkEntry> &entries, bool withHidden)
{
    const int fd = dup(dirFd);
    if (fd < 0)
        return false;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    rewinddir(dir);
    while (const struct dirent *d = readdir(dir)) {
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0)
            continue;
        if (!withHidden && d->d_name[0] == '.')
            continue;
        WalkEntry entry;
        if (fstatat(dirFd, d->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        entry.name = QFile::decodeName(d->d_name);
        entries.push_back(entry);
    }
    closedir(dir);
    return true;
}

// QDir::match's wildcard rules (any filter, case-insensitive), with each
// pattern compiled once for a whole walk: a walk over N files with N names
// as filters would otherwise compile N x N patterns. Plain names are
// looked up in a set.
class NameMatcher
{
public:
    explicit NameMatcher(const QStringList &filters) : m_any(filters.isEmpty())
    {
        for (const QString &filter : filters) {
            if (filter.contains(QLatin1Char('*')) || filter.contains(QLatin1Char('?')) ||
                filter.contains(QLatin1Char('[')))
                m_patterns.emplace_back(QRegularExpression::wildcardToRegularExpression(filter),
                                        QRegularExpression::CaseInsensitiveOption);
            else
                m_names.insert(filter.toCaseFolded());
        }
    }

    bool matches(const QString &name) const
    {
        if (m_any || m_names.contains(name.toCaseFolded()))
            return true;
        for (const QRegularExpression &pattern : m_patterns) {
            if (pattern.match(name).hasMatch())
                return true;
        }
        return false;
    }

private:
    bool m_any;
    QSet<QString> m_names;
    std::vector<QRegularExpression> m_patterns;
};

// The process's umask, read without changing it: other threads create
// files meanwhile, and umask(0) would open them to everyone.
mode_t currentUmask()
{
    FILE *status = fopen("/proc/self/status", "re");
    if (status) {
        char line[256];
        while (fgets(line, sizeof line, status)) {
            unsigned mask = 0;
            if (sscanf(line, "Umask: %o", &mask) == 1) {
                fclose(status);
                return mode_t(mask & 0777);
            }
        }
        fclose(status);
    }
    return 022;
}

// Wall-clock start of this process, from the kernel's process table.
struct timespec processStartTime()
{
    static const struct timespec start = [] {
        struct timespec result = {0, 0};
        unsigned long long startTicks = 0;
        FILE *stat = fopen("/proc/self/stat", "re");
        if (stat) {
            char buf[1024];
            const size_t n = fread(buf, 1, sizeof buf - 1, stat);
            fclose(stat);
            buf[n] = '\0';
            // Field 22, counted after the command name's closing ")".
            const char *p = strrchr(buf, ')');
            for (int field = 2; p && field < 22; ++field)
                p = strchr(p + 1, ' ');
            if (p)
                startTicks = strtoull(p + 1, nullptr, 10);
        }
        unsigned long long bootTime = 0;
        FILE *procStat = fopen("/proc/stat", "re");
        if (procStat) {
            char line[256];
            while (fgets(line, sizeof line, procStat)) {
                if (sscanf(line, "btime %llu", &bootTime) == 1)
                    break;
            }
            fclose(procStat);
        }
        const long ticks = sysconf(_SC_CLK_TCK);
        if (bootTime > 0 && ticks > 0) {
            result.tv_sec = time_t(bootTime + startTicks / (unsigned long long)ticks);
            result.tv_nsec = long(startTicks % (unsigned long long)ticks) * (1000000000L / ticks);
        }
        return result;
    }();
    return start;
}

bool isOlder(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Temporaries a killed writer left beside a document: ".<name>.XXXXXX",
// regular files of ours, made before this process started and locked by
// nobody (a live writer holds an flock on its temporary). Each document
// is swept once per process: anything newer belongs to a writer that was
// alive when we started.
void sweepStaleTemporaries(const QString &dir, const QString &fileName)
{
    static std::mutex sweptMutex;
    static std::set<QString> swept;
    {
        std::lock_guard<std::mutex> lock(sweptMutex);
        if (!swept.insert(dir + QLatin1Char('/') + fileName).second)
            return;
    }
    const int dirFd = openDirectory(dir);
    if (dirFd < 0)
        return;
    const QString prefix = QLatin1Char('.') + fileName + QLatin1Char('.');
    const struct timespec started = processStartTime();
    std::vector<WalkEntry> entries;
    if (listEntries(dirFd, entries, true)) {
        for (const WalkEntry &e : entries) {
            if (!e.name.startsWith(prefix) || e.name.size() != prefix.size() + 6 || !e.isFile() ||
                e.st.st_uid != geteuid() || !isOlder(e.st.st_mtim, started))
                continue;
            const QByteArray name = QFile::encodeName(e.name);
            const int fd =
                openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                continue;
            if (flock(fd, LOCK_EX | LOCK_NB) == 0)
                unlinkat(dirFd, name.constData(), 0);
            close(fd);
        }
    }
    close(dirFd);
}

} // namespace

namespace {

// The umask as this process started its first write that needed it. The
// agent never changes its umask; were it narrowed later, a kept mode could
// only come out narrower, never wider.
mode_t cachedUmask()
{
    static const mode_t mask = currentUmask();
    return mask;
}

// A new temporary ".<name>.XXXXXX" in the directory, created with the
// given mode (less the umask); -1 when none could be made.
int createTemporary(int dirFd, const QByteArray &fileName, mode_t mode, QByteArray &name)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 random{std::random_device{}()};
    name = '.' + fileName + ".XXXXXX";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t bits = random();
        for (int i = name.size() - 6; i < name.size(); ++i, bits >>= 6)
            name[i] = alphabet[bits % 62];
        const int fd = openat(dirFd, name.constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace

bool CGlobal::writeFileAtomic(const QByteArray &bytes, const QString &path, int mode)
{
    // A temporary file beside the target, flushed to disk and renamed over
    // it: a crash leaves the old or the new document, never a torn one.
    // Everything goes through one descriptor of the directory, which also
    // makes the rename durable at the end.
    const QFileInfo info(path);
    const QString dir = info.absolutePath();
    sweepStaleTemporaries(dir, info.fileName());
    const int dirFd = open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return false;
    const QByteArray target = QFile::encodeName(info.fileName());

    // A new document gets 0666 less the umask straight from the creation;
    // a kept or given mode is set exactly unless the umask cannot have
    // changed it.
    mode_t fileMode = 0666;
    bool exact = false;
    struct stat st;
    if (mode >= 0) {
        fileMode = mode_t(mode) & 07777;
        exact = true;
    } else if (fstatat(dirFd, target.constData(), &st, 0) == 0) {
        fileMode = st.st_mode & 07777;
        exact = true;
    }
    QByteArray tmpName;
    const int fd = createTemporary(dirFd, target, fileMode & 0777, tmpName);
    if (fd < 0) {
        close(dirFd);
        return false;
    }
    // Held until the rename: a sweeper never takes a live temporary.
    (void)flock(fd, LOCK_EX | LOCK_NB); // a lock refused only exposes us to the sweep

    bool ok = true;
    if (exact && ((fileMode & 07000) != 0 || (fileMode & cachedUmask()) != 0))
        ok = fchmod(fd, fileMode) == 0;
    const char *data = bytes.constData();
    size_t left = size_t(bytes.size());
    while (ok && left > 0) {
        const ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        data += n;
        left -= size_t(n);
    }
    ok = ok && fsync(fd) == 0;
    if (ok)
        CrashPoint::cross("doc-before-rename", info.fileName());
    ok = ok && renameat(dirFd, tmpName.constData(), dirFd, target.constData()) == 0;
    if (ok)
        CrashPoint::cross("doc-after-rename", info.fileName());
    ok = (close(fd) == 0) && ok;
    if (!ok) {
        (void)unlinkat(dirFd, tmpName.constData(), 0); // clean-up on the error path
        close(dirFd);
        return false;
    }
    // The rename itself is durable only once the directory is.
    (void)fsync(dirFd); // the document is in place; only its durability is left to the kernel
    close(dirFd);
    return true;
}

bool CGlobal::removeFile(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    return QFile::remove(path);
}

namespace {

// Files and links first, then subdirectories, each stopping at its first
// failure; links are removed as links. True when everything listed went.
bool emptyDirectoryFd(int dirFd, bool withHidden, WalkGuard &guard, int depth)
{
    std::vector<WalkEntry> entries;
    if (!listEntries(dirFd, entries, withHidden))
        return false;
    for (const WalkEntry &e : entries) {
        if (!e.isDir() && unlinkat(dirFd, QFile::encodeName(e.name).constData(), 0) != 0)
            return false;
    }
    for (const WalkEntry &e : entries) {
        if (!e.isDir())
            continue;
        const QByteArray name = QFile::encodeName(e.name);
        const int child = openDirectoryAt(dirFd, name);
        if (child < 0)
            return false;
        // A mount point below is never entered: what lies on another file
        // system is not the tree's to delete.
        const bool sameFileSystem = guard.onTopFileSystem(child);
        if (!sameFileSystem)
            KIV_LOG(CLogger::ERROR,
                    QStringLiteral("%1 is a mount point; nothing on it is removed").arg(e.name), 0);
        struct stat st;
        const bool entered = sameFileSystem && fstat(child, &st) == 0 && guard.enter(st, depth + 1);
        bool ok = entered && emptyDirectoryFd(child, withHidden, guard, depth + 1);
        close(child);
        if (ok && !withHidden) {
            // As removeDirectory: the directory goes only once nothing
            // listable is left in it (hidden entries keep it).
            std::vector<WalkEntry> left;
            const int again = openDirectoryAt(dirFd, name);
            ok = again >= 0 && listEntries(again, left, false);
            if (again >= 0)
                close(again);
            if (ok && !left.empty())
                continue;
        }
        ok = ok && unlinkat(dirFd, name.constData(), AT_REMOVEDIR) == 0;
        if (!ok)
            return false;
    }
    return true;
}

// Empties the tree at path (a real directory, never a link); the
// directory itself stays.
bool emptyDirectory(const QString &path, bool withHidden)
{
    const int fd = openDirectory(path);
    if (fd < 0)
        return false;
    WalkGuard guard;
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && guard.enter(st, 0) && guard.onTopFileSystem(fd) &&
                    emptyDirectoryFd(fd, withHidden, guard, 0);
    close(fd);
    return ok;
}

bool isRealDirectory(const QString &path)
{
    struct stat st;
    return lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

namespace {

// The mount points of this mount namespace, as the kernel lists them
// (octal escapes for blank, tab, newline and backslash undone).
QStringList listMountPoints()
{
    QStringList points;
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    if (!file.open(QIODevice::ReadOnly))
        return points;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        const QByteArray &escaped = fields.at(4);
        QByteArray point;
        for (int i = 0; i < escaped.size(); ++i) {
            if (escaped.at(i) == '\\' && i + 3 < escaped.size()) {
                bool ok = false;
                const int code = escaped.mid(i + 1, 3).toInt(&ok, 8);
                if (ok && code >= 0 && code < 256) {
                    point += char(code);
                    i += 3;
                    continue;
                }
            }
            point += escaped.at(i);
        }
        points << QFile::decodeName(point);
    }
    return points;
}

// The first entry below dirFd on another file system than the walk's top,
// or one that cannot be examined; found names it.
bool findOtherFileSystem(int dirFd, const QString &path, WalkGuard &guard, int depth,
                         QString &found, bool &unexamined)
{
    std::vector<WalkEntry> entries;
    if (!listEntries(dirFd, entries, true)) {
        found = path;
        unexamined = true;
        return true;
    }
    for (const WalkEntry &e : entries) {
        if (e.isLink())
            continue;
        const QString entryPath = path + QLatin1Char('/') + e.name;
        FileSystemId id;
        if (!fileSystemIdAt(dirFd, QFile::encodeName(e.name).constData(), id)) {
            found = entryPath;
            unexamined = true;
            return true;
        }
        if (!(id == guard.top)) {
            found = entryPath;
            return true;
        }
        if (!e.isDir())
            continue;
        const int child = openDirectoryAt(dirFd, QFile::encodeName(e.name));
        struct stat st;
        const bool entered = child >= 0 && fstat(child, &st) == 0 && guard.enter(st, depth + 1);
        bool hit = true;
        if (entered) {
            hit = findOtherFileSystem(child, entryPath, guard, depth + 1, found, unexamined);
        } else {
            found = entryPath;
            unexamined = true;
        }
        if (child >= 0)
            close(child);
        if (hit)
            return true;
    }
    return false;
}

} // namespace

bool CGlobal::checkNoMountPointBelow(const QString &path, QString &problem)
{
    const QString top = QDir::cleanPath(path);
    // The kernel's list first: it also shows a bind mount of the same file
    // system where the kernel reports no mount ids.
    const QString prefix = top == QLatin1String("/") ? top : top + QLatin1Char('/');
    for (const QString &point : listMountPoints()) {
        if (point.startsWith(prefix) && point != top) {
            problem =
                QStringLiteral("%1 holds the mount point %2: it is not emptied").arg(path, point);
            return false;
        }
    }
    const int fd = openDirectory(top);
    if (fd < 0)
        return true; // nothing there to empty
    WalkGuard guard;
    struct stat st;
    QString found;
    bool unexamined = false;
    const bool hit = fstat(fd, &st) != 0 || !guard.enter(st, 0) || !guard.onTopFileSystem(fd) ||
                     findOtherFileSystem(fd, top, guard, 0, found, unexamined);
    close(fd);
    if (!hit)
        return true;
    if (found.isEmpty() || unexamined)
        problem = QStringLiteral("%1 cannot be examined: it is not emptied")
                      .arg(found.isEmpty() ? path : found);
    else
        problem = QStringLiteral("%1 holds the mount point %2: it is not emptied").arg(path, found);
    return false;
}

bool CGlobal::removeDirectory(const QString &path)
{
    if (!isRealDirectory(path))
        return false;
    if (!emptyDirectory(path, false))
        return false;
    const int fd = openDirectory(path);
    std::vector<WalkEntry> left;
    const bool listed = fd >= 0 && listEntries(fd, left, false);
    if (fd >= 0)
        close(fd);
    if (listed && left.empty())
        return rmdir(QFile::encodeName(path).constData()) == 0;
    return listed;
}

bool CGlobal::recreateDirectory(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (lstat(native.constData(), &st) != 0)
        return false;
    bool result = false;
    if (S_ISLNK(st.st_mode)) {
        // A link in place of the directory goes as a link; whatever it
        // points to is not touched.
        if (stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
        KIV_LOG(CLogger::INFO, QStringLiteral("Directory: %1 exists. Deleting it.").arg(path), 0);
        result = unlink(native.constData()) == 0;
    } else {
        if (!S_ISDIR(st.st_mode))
            return false;
        KIV_LOG(CLogger::INFO, QStringLiteral("Directory: %1 exists. Deleting it.").arg(path), 0);
        result = emptyDirectory(path, true) && rmdir(native.constData()) == 0;
        if (!result)
            result = emptyDirectory(path, false);
    }
    if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
        KIV_LOG(CLogger::INFO,
                QStringLiteral("Directory: %1 does not exists. Recreating it.").arg(path), 0);
        const QString absolute = QDir::isRelativePath(path) ? m_logDir.filePath(path) : path;
        if (!QDir().mkpath(absolute))
            KIV_LOG(CLogger::INFO,
                    QStringLiteral("Unable to create Directory path: %1 .").arg(path), 0);
    }
    return result;
}

namespace {

// A copy gets the source's permission bits less group and other write: no
// setuid, setgid or sticky bit survives it, no one but its owner may
// change what was copied (a verified package stays the package verified),
// and the owner-execute bit is added on request.
mode_t copyMode(mode_t sourceMode, bool ownerExecutable)
{
    return (sourceMode & 0755) | (ownerExecutable ? S_IXUSR : 0);
}

// One copy that never replaces an existing destination: the kernel moves
// the bytes (copy_file_range), with a plain read/write loop where it
// cannot. A partial copy is removed. The source is opened relative to
// sourceDirFd (AT_FDCWD for a path) and, with noFollow, never through a
// link.
bool copyOnceAt(int sourceDirFd, const QByteArray &source, int destinationDirFd,
                const QByteArray &destination, bool noFollow, bool ownerExecutable)
{
    const int in = openat(sourceDirFd, source.constData(),
                          O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0));
    if (in < 0)
        return false;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return false;
    }
    const mode_t mode = copyMode(st.st_mode, ownerExecutable);
    const int out = openat(destinationDirFd, destination.constData(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    bool useKernel = true;
    std::vector<char> buffer;
    for (;;) {
        ssize_t n;
        if (useKernel) {
            n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                useKernel = false;
                continue;
            }
        } else {
            if (buffer.empty())
                buffer.resize(1 << 20);
            n = read(in, buffer.data(), buffer.size());
            for (ssize_t done = 0; n > 0 && done < n;) {
                const ssize_t w = write(out, buffer.data() + done, size_t(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    n = -1;
                    break;
                }
                done += w;
            }
        }
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
    }
    // The umask narrowed the mode at creation; the copy gets it whole.
    ok = fchmod(out, mode) == 0 && ok;
    ok = (close(out) == 0) && ok;
    close(in);
    if (!ok)
        unlinkat(destinationDirFd, destination.constData(), 0);
    return ok;
}

} // namespace

bool CGlobal::copyFile(const QString &source, const QString &destination, bool removeFirst)
{
    if (!QFile::exists(source))
        return false;
    if (removeFirst)
        QFile::remove(destination);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (copyOnceAt(AT_FDCWD, QFile::encodeName(source), AT_FDCWD,
                       QFile::encodeName(destination), false, false))
            return true;
        if (attempt < 3)
            msleep(2000);
    }
    return false;
}

namespace {

// Counts items against the stage time-out; true when the budget is spent.
struct TimeoutCounter {
    int timeoutMs;
    int count = 0;
    bool expired()
    {
        if (timeoutMs <= 0)
            return false;
        if (++count < 10)
            return false;
        const qint64 elapsed = CGlobal::m_stageTimer.elapsed();
        KIV_LOG(CLogger::INFO,
                QStringLiteral("Count  =%1 Time elapsed = %2, TimeOut = %3")
                    .arg(count)
                    .arg(elapsed)
                    .arg(timeoutMs),
                0);
        count = 0;
        return elapsed > timeoutMs;
    }
};

} // namespace

namespace {

struct CopyRequest {
    const NameMatcher &nameFilters;
    bool recursive;
    bool ownerExecutable;
    bool removeSource;
};

// One directory level of copyDirectoryFiles, on open descriptors so that
// no link in the source tree is ever followed: a link to a file is not
// copied, a link to a directory is not entered (each logged once).
bool copyLevel(int sourceFd, const QString &source, int destinationFd, const QString &destination,
               const CopyRequest &request, const QStringList &exclusions, int timeoutMs,
               WalkGuard &guard, int depth)
{
    std::vector<WalkEntry> entries;
    if (!listEntries(sourceFd, entries, false))
        return false;

    bool result = true;
    TimeoutCounter fileCounter{timeoutMs};
    for (const WalkEntry &e : entries) {
        if (e.isDir() || !request.nameFilters.matches(e.name))
            continue;
        const QString from = source + QLatin1Char('/') + e.name;
        if (!e.isFile()) {
            KIV_LOG(CLogger::WARN,
                    QStringLiteral("%1 is not a regular file (a link or a special file); not "
                                   "copying it")
                        .arg(from),
                    0);
            continue;
        }
        bool outcome = false;
        if (!exclusions.isEmpty() && exclusions.contains(e.name, Qt::CaseInsensitive)) {
            KIV_LOG(CLogger::INFO,
                    QStringLiteral("File %1 present in exclusion List. Not copying it").arg(e.name),
                    0);
            outcome = true;
        } else {
            const QByteArray name = QFile::encodeName(e.name);
            KIV_LOG(CLogger::INFO, QStringLiteral("copying file: %1").arg(from), 0);
            for (int attempt = 0; attempt < 3 && !outcome; ++attempt) {
                if (copyOnceAt(sourceFd, name, destinationFd, name, true,
                               request.ownerExecutable)) {
                    outcome = true;
                    KIV_LOG(CLogger::INFO, QStringLiteral("file succesfully copied"), 0);
                    if (request.removeSource)
                        unlinkat(sourceFd, name.constData(), 0);
                } else {
                    KIV_LOG(
                        CLogger::INFO,
                        QStringLiteral("File : %1 copy failed. Retrying the operation").arg(from),
                        0);
                }
            }
        }
        result = outcome;
        if (fileCounter.expired())
            return result;
        if (!outcome)
            return false;
    }
    if (!request.recursive)
        return result;

    TimeoutCounter dirCounter{timeoutMs};
    for (const WalkEntry &e : entries) {
        const QString from = source + QLatin1Char('/') + e.name;
        if (e.isLink() && QFileInfo(from).isDir()) {
            KIV_LOG(CLogger::WARN,
                    QStringLiteral("%1 is a link to a directory; not entering it").arg(from), 0);
            continue;
        }
        if (!e.isDir())
            continue;
        const QString to = destination + QLatin1Char('/') + e.name;
        const QByteArray name = QFile::encodeName(e.name);
        const int childSource = openDirectoryAt(sourceFd, name);
        struct stat st;
        if (childSource >= 0 && request.removeSource && !guard.onTopFileSystem(childSource)) {
            // A move deletes what it copied: never on another file system.
            close(childSource);
            KIV_LOG(CLogger::ERROR,
                    QStringLiteral("%1 is a mount point; not moving what lies on it").arg(from), 0);
            return false;
        }
        if (childSource < 0 || fstat(childSource, &st) != 0 || !guard.enter(st, depth + 1)) {
            if (childSource >= 0)
                close(childSource);
            KIV_LOG(CLogger::ERROR,
                    QStringLiteral("Directory %1 was entered before or lies too deep").arg(from),
                    0);
            return false;
        }
        // One level only, never through a link at the destination.
        if (mkdirat(destinationFd, name.constData(), 0755) != 0 && errno != EEXIST) {
            close(childSource);
            return false;
        }
        const int childDestination = openDirectoryAt(destinationFd, name);
        result = childDestination >= 0 && copyLevel(childSource, from, childDestination, to,
                                                    request, QStringList(), 0, guard, depth + 1);
        if (childDestination >= 0)
            close(childDestination);
        close(childSource);
        if (dirCounter.expired())
            return result;
        if (!result)
            return false;
    }
    return result;
}

// The top directories of a copy, the destination made when missing. They
// are the caller's own paths; below them nothing is followed. False with
// nothing open when the source cannot be opened or the destination made;
// destinationFd is -1 when it cannot be opened.
bool openCopyEnds(const QString &source, const QString &destination, int &sourceFd,
                  int &destinationFd)
{
    sourceFd = open(QFile::encodeName(source).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sourceFd < 0)
        return false;
    const QByteArray target = QFile::encodeName(destination);
    if (!QFileInfo(destination).isDir() && mkdir(target.constData(), 0755) != 0) {
        close(sourceFd);
        sourceFd = -1;
        return false;
    }
    destinationFd = open(target.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return true;
}

} // namespace

bool CGlobal::copyDirectoryFiles(const QString &source, const QString &destination,
                                 const QStringList &nameFilters, bool recursive,
                                 bool ownerExecutable, bool removeSource,
                                 const QStringList &exclusions, int timeoutMs)
{
    int sourceFd = -1, destinationFd = -1;
    if (!openCopyEnds(source, destination, sourceFd, destinationFd))
        return false;
    WalkGuard guard;
    struct stat st;
    const NameMatcher matcher(nameFilters);
    const CopyRequest request{matcher, recursive, ownerExecutable, removeSource};
    const bool result = destinationFd >= 0 && fstat(sourceFd, &st) == 0 && guard.enter(st, 0) &&
                        guard.onTopFileSystem(sourceFd) &&
                        copyLevel(sourceFd, source, destinationFd, destination, request, exclusions,
                                  timeoutMs, guard, 0);
    if (destinationFd >= 0)
        close(destinationFd);
    close(sourceFd);
    return result;
}

bool CGlobal::copyNamedFiles(const QString &source, const QString &destination,
                             const QStringList &names, bool ownerExecutable)
{
    int sourceFd = -1, destinationFd = -1;
    if (!openCopyEnds(source, destination, sourceFd, destinationFd))
        return false;
    bool result = destinationFd >= 0;
    for (const QString &fileName : names) {
        if (!result)
            break;
        const QByteArray name = QFile::encodeName(fileName);
        // A name is one entry of source, never a path below or above it.
        if (name.isEmpty() || name.contains('/') || name == "." || name == "..") {
            result = false;
            break;
        }
        const QString from = source + QLatin1Char('/') + fileName;
        KIV_LOG(CLogger::INFO, QStringLiteral("copying file: %1").arg(from), 0);
        bool outcome = false;
        for (int attempt = 0; attempt < 3 && !outcome; ++attempt) {
            outcome = copyOnceAt(sourceFd, name, destinationFd, name, true, ownerExecutable);
            KIV_LOG(CLogger::INFO,
                    outcome
                        ? QStringLiteral("file succesfully copied")
                        : QStringLiteral("File : %1 copy failed. Retrying the operation").arg(from),
                    0);
        }
        result = outcome;
    }
    if (destinationFd >= 0)
        close(destinationFd);
    close(sourceFd);
    return result;
}

namespace {

void addDirectorySize(int dirFd, const NameMatcher &nameFilters, qint64 &total, WalkGuard &guard,
                      int depth)
{
    std::vector<WalkEntry> entries;
    if (!listEntries(dirFd, entries, false))
        return;
    // Links add nothing and are not entered: the size is what a copy of
    // the tree would take.
    for (const WalkEntry &e : entries) {
        if ((e.isFile() || e.isDir()) && nameFilters.matches(e.name))
            total += qint64(e.st.st_size);
    }
    for (const WalkEntry &e : entries) {
        if (!e.isDir())
            continue;
        const int child = openDirectoryAt(dirFd, QFile::encodeName(e.name));
        struct stat st;
        if (child >= 0 && fstat(child, &st) == 0 && guard.enter(st, depth + 1))
            addDirectorySize(child, nameFilters, total, guard, depth + 1);
        if (child >= 0)
            close(child);
    }
}

} // namespace

void CGlobal::getDirectorySize(const QString &path, const QStringList &nameFilters, qint64 &total)
{
    const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    WalkGuard guard;
    struct stat st;
    if (fstat(fd, &st) == 0 && guard.enter(st, 0))
        addDirectorySize(fd, NameMatcher(nameFilters), total, guard, 0);
    close(fd);
}

bool CGlobal::getFreeDiskSpace(const QString &path, quint64 &bytes)
{
    QByteArray report;
    if (!runProcess(QString(), QStringLiteral("df"),
                    {QStringLiteral("-P"), QStringLiteral("-k"), QStringLiteral("--"), path},
                    report, 30000))
        return false;
    const QList<QByteArray> lines = report.split('\n');
    if (lines.size() < 2)
        return false;
    const QList<QByteArray> columns = lines.at(1).simplified().split(' ');
    if (columns.size() < 4 || columns.at(3).isEmpty())
        return false;
    bool ok = false;
    quint64 blocks = columns.at(3).toULongLong(&ok);
    if (!ok)
        blocks = 0;
    bytes = blocks * 1024;
    KIV_LOG(CLogger::INFO, QStringLiteral("space available in bytes  is %1").arg(bytes), 0);
    return true;
}

bool CGlobal::stripEnclosingMarkers(QString &text, const QString &opening, const QString &closing)
{
    QString result = text;
    const int close = result.lastIndexOf(closing);
    if (close >= 0)
        result.remove(close, closing.size());
    const int open = result.indexOf(opening);
    if (open >= 0)
        result.remove(open, opening.size());
    text = result.trimmed();
    return !text.isEmpty();
}

bool CGlobal::readRegularFileBounded(const QString &path, qint64 limit, QByteArray &bytes)
{
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= limit;
    bytes.clear();
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || bytes.size() + n > limit) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        bytes.append(buffer, int(n));
    }
    ::close(fd);
    return ok;
}
