// Where a staging directory may lie. The directory is filled with
// downloaded packages and later emptied recursively as root, so a value
// from outside must never name a system directory or the agent's own
// tree, and nothing on the way to it may be redirected or replaced by
// another user.
#include "global.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

const char kMarker[] = ".kiv-staging";

int openDirectoryNoFollow(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Only root can have put it there: the directory passed the tree checks.
bool holdsMarker(int directoryFd)
{
    struct stat st;
    return fstatat(directoryFd, kMarker, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == 0;
}

// Hidden entries count.
bool isEmptyDirectory(int directoryFd)
{
    const int listFd = dup(directoryFd);
    DIR *dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        return false;
    }
    bool empty = true;
    while (const struct dirent *entry = readdir(dir)) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        empty = false;
        break;
    }
    closedir(dir);
    return empty;
}

bool isBelowOrEqual(const QString &path, const char *base)
{
    const QString b = QString::fromLatin1(base);
    return path == b || path.startsWith(b + QLatin1Char('/'));
}

} // namespace

bool CGlobal::isStagingDirectoryAllowed(const QString &value)
{
    if (!value.startsWith(QLatin1Char('/')) || value.contains(QLatin1String("//")))
        return false;
    QString path = value;
    // One trailing "/" names the same directory.
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (path == QLatin1String("/"))
        return false;
    const QStringList parts = path.mid(1).split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    // System trees, whole.
    for (const char *tree :
         {"/bin", "/boot", "/dev", "/etc", "/proc", "/root", "/run", "/sbin", "/sys", "/usr"}) {
        if (isBelowOrEqual(path, tree))
            return false;
    }
    if (parts.first().startsWith(QLatin1String("lib")))
        return false;
    // Shared directories themselves (a directory below them is fine).
    for (const char *shared :
         {"/home", "/opt", "/srv", "/var", "/var/tmp", "/tmp", "/mnt", "/media", "/var/tmp/kiv"}) {
        if (path == QLatin1String(shared))
            return false;
    }
    // The agent's own tree, and what contains it.
    if (isBelowOrEqual(path, "/opt/kiv") || path == QLatin1String("/usr/local/kiv"))
        return false;
    return true;
}

bool CGlobal::checkStagingDirectoryTree(const QString &value, QString &problem)
{
    problem.clear();
    if (!isStagingDirectoryAllowed(value)) {
        problem = QStringLiteral("%1 is not allowed as a staging directory").arg(value);
        return false;
    }
    QString path;
    const QStringList parts = value.mid(1).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QStringList walk{QStringLiteral("/")};
    for (const QString &part : parts) {
        path += QLatin1Char('/') + part;
        walk << path;
    }
    for (const QString &component : walk) {
        struct stat st;
        const QByteArray native = QFile::encodeName(component);
        if (lstat(native.constData(), &st) != 0) {
            // What does not exist yet is created by the agent itself.
            if (errno == ENOENT)
                return true;
            problem = QStringLiteral("%1 cannot be examined").arg(component);
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            problem = QStringLiteral("%1 is a symbolic link").arg(component);
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            problem = QStringLiteral("%1 is not a directory").arg(component);
            return false;
        }
        if (st.st_uid != 0) {
            problem = QStringLiteral("%1 is not owned by root").arg(component);
            return false;
        }
        // A shared ancestor such as /var/tmp is writable by all, but its
        // sticky bit keeps others from replacing root's entries in it. The
        // staging directory itself must be root's alone: in a sticky one
        // others could still add files of their own.
        const bool isStagingDirectory = &component == &walk.last();
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && (isStagingDirectory || !(st.st_mode & S_ISVTX))) {
            problem = QStringLiteral("%1 is writable by other users").arg(component);
            return false;
        }
    }
    return true;
}

bool CGlobal::isOwnStagingDirectory(const QString &path, QString &problem, bool adoptEmpty)
{
    problem.clear();
    const QString cleaned = QDir::cleanPath(path);
    // The default always counts, also before the working directory is set.
    const QString working =
        QDir::cleanPath(m_workingDir.filePath(QStringLiteral("stagingdirectory")));
    const bool isDefault = cleaned == QLatin1String("/var/tmp/kiv/stagingdirectory") ||
                           (m_workingDir.isAbsolute() && cleaned == working);
    const int fd = openDirectoryNoFollow(cleaned);
    if (fd < 0) {
        if (errno == ENOENT)
            return true; // nothing there to lose
        if (isDefault)
            return true;
        problem = QStringLiteral("%1 cannot be examined").arg(path);
        return false;
    }
    // An empty directory of another program becomes the agent's only when
    // root names it on this host; a value from a file or the BMC does not.
    const bool own = isDefault || holdsMarker(fd) || (adoptEmpty && isEmptyDirectory(fd));
    ::close(fd);
    if (!own) {
        problem = QStringLiteral("%1 is not a staging directory of this agent").arg(path);
        return false;
    }
    // Emptied as a whole or not at all: another file system mounted below
    // (a share, a bind of a system tree) is never the agent's.
    return checkNoMountPointBelow(cleaned, problem);
}

bool CGlobal::markStagingDirectory(const QString &path)
{
    const int fd = openDirectoryNoFollow(path);
    if (fd < 0)
        return false;
    bool ok = holdsMarker(fd);
    if (!ok) {
        const int marker =
            openat(fd, kMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (marker >= 0) {
            static const char text[] = "staging directory of kiv\n";
            ok = fchmod(marker, 0600) == 0 &&
                 ::write(marker, text, sizeof text - 1) == ssize_t(sizeof text - 1);
            ok = ::close(marker) == 0 && ok;
        }
    }
    ::close(fd);
    return ok;
}

bool CGlobal::prepareStagingDirectory(const QString &path, QString &problem)
{
    if (!checkStagingDirectoryTree(path, problem))
        return false;
    struct stat st;
    const bool created = lstat(QFile::encodeName(path).constData(), &st) != 0;
    if (created && (!QDir().mkpath(path) || !checkStagingDirectoryTree(path, problem))) {
        if (problem.isEmpty())
            problem = QStringLiteral("%1 could not be created").arg(path);
        return false;
    }
    // What was made just now is the agent's; what it finds must be marked.
    if (!isOwnStagingDirectory(path, problem, created))
        return false;
    if (!markStagingDirectory(path)) {
        problem = QStringLiteral("%1 could not be marked as a staging directory").arg(path);
        return false;
    }
    // Root's alone from the moment it is made, also when what fills it
    // fails later.
    if (::chmod(QFile::encodeName(path).constData(), 0700) != 0) {
        problem = QStringLiteral("%1 could not be made private").arg(path);
        return false;
    }
    return true;
}
