// Where a staging directory may lie. The directory is filled with
// downloaded packages and later emptied recursively as root, so a value
// from outside must never name a system directory or the agent's own
// tree, and nothing on the way to it may be redirected or replaced by
// another user.
#include "global.h"

#include <QFile>
#include <QStringList>

#include <sys/stat.h>

#include <cerrno>

namespace {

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
