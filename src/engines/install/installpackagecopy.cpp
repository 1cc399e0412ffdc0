/*
 * Copies a package file into a fresh 0700 directory and later takes such directories away again.
 * The constructor opens the source once, judges the open descriptor and streams it to a generated
 * name; m_path is set only after full success. The destructor removes the directory unless keep()
 * was called, and a kept one is left to removeKept(). removeKept() and leftovers() recognise
 * directories by the parents and name pattern that privateDirectory() uses, so the three must
 * change together.
 */
#include "installpackagecopy.h"

#include "global.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Numbers the copies across the whole process; the atomic add gives copies made at the same time
// different names.
std::atomic<int> g_copies{0};

// A parent in which no one else can move our directory away: this user's
// or root's, and not writable by others unless sticky.
bool isSafeParent(const QString &parent)
{
    const QByteArray path = QFile::encodeName(parent);
    struct stat st;
    // The result of mkdir is ignored because the lstat below judges whatever is there by then,
    // even a directory another process has just made.
    if (::lstat(path.constData(), &st) != 0 && errno == ENOENT)
        (void)::mkdir(path.constData(), 0700);
    // lstat does not follow a link, so a link to a directory fails here. Root's directory with
    // mode 1777 passes by its sticky bit, while 0775 fails by its group write bit.
    return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           (st.st_uid == ::geteuid() || st.st_uid == 0) &&
           ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// A fresh 0700 directory in the agent's working directory, or in the
// temporary directory where that cannot be used.
QString privateDirectory(QString &problem)
{
    for (const QString &parent : {CGlobal::m_workingDir.absolutePath(), QDir::tempPath()}) {
        if (!isSafeParent(parent))
            continue;
        QByteArray templ = QFile::encodeName(parent + QStringLiteral("/pkgcopy.XXXXXX"));
        // mkdtemp replaces the X characters inside templ, so the buffer itself holds the final
        // name.
        if (::mkdtemp(templ.data()))
            return QFile::decodeName(templ);
    }
    problem = QStringLiteral("no private directory for a package copy");
    return QString();
}

bool copyDescriptor(int in, int out)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        // write may take less than asked: after 40000 of 65536 bytes the next call starts at
        // buffer + 40000.
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(out, buffer + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
    }
}

} // namespace

bool CPackageCopy::isLiteralName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.startsWith(QLatin1Char('-')))
        return false;
    for (const QChar c : name) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f || c.isSpace())
            return false;
        switch (u) {
        case '/':
        case '*':
        case '?':
        case '[':
        case ']':
        case '{':
        case '}':
        case '~':
        case '\'':
        case '"':
        case '\\':
            return false;
        default:
            break;
        }
    }
    return true;
}

CPackageCopy::CPackageCopy(const QString &source)
{
    QString ending;
    if (source.endsWith(QLatin1String(".rpm"), Qt::CaseInsensitive))
        ending = QStringLiteral(".rpm");
    else if (source.endsWith(QLatin1String(".deb"), Qt::CaseInsensitive))
        ending = QStringLiteral(".deb");
    // Checking and copying through one descriptor keeps a file swapped in later out of the copy.
    // O_NONBLOCK keeps the open from hanging on a FIFO.
    const int in = ::open(QFile::encodeName(source).constData(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in >= 0)
            ::close(in);
        m_problem = QStringLiteral("%1 is not a regular file").arg(source);
        return;
    }
    m_directory = privateDirectory(m_problem);
    if (m_directory.isEmpty()) {
        ::close(in);
        return;
    }
    const QString target =
        m_directory + QStringLiteral("/pkg-") + QString::number(g_copies.fetch_add(1) + 1) + ending;
    const QByteArray t = QFile::encodeName(target);
    const int out =
        ::open(t.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool copied = out >= 0 && copyDescriptor(in, out);
    // close can report a late write error, so a copy counts only when this succeeds too.
    const bool closed = out >= 0 && ::close(out) == 0;
    ::close(in);
    if (!copied || !closed) {
        m_problem = QStringLiteral("%1 could not be copied to %2").arg(source, target);
        (void)::unlink(t.constData());
        (void)::rmdir(QFile::encodeName(m_directory).constData());
        // With the directory cleared, the destructor finds nothing to remove.
        m_directory.clear();
        return;
    }
    m_path = target;
}

bool CPackageCopy::removeKept(const QString &directory)
{
    // The prefix has 8 characters and mkdtemp fills in 6, hence the length of 14.
    const QString name = QFileInfo(directory).fileName();
    const QString parent = QFileInfo(directory).path();
    const bool ours =
        name.startsWith(QLatin1String("pkgcopy.")) && name.size() == 14 &&
        (parent == CGlobal::m_workingDir.absolutePath() || parent == QDir::tempPath());
    struct stat st;
    if (!ours)
        return false;
    // A directory that is already gone counts as removed.
    if (::lstat(QFile::encodeName(directory).constData(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    return CGlobal::removeDirectory(directory);
}

QStringList CPackageCopy::leftovers(const QString &spared)
{
    QStringList found;
    // Paths are compared as text below, so "/a//b/" must first become "/a/b".
    const QString kept = spared.isEmpty() ? QString() : QDir::cleanPath(spared);
    for (const QString &parent : {CGlobal::m_workingDir.absolutePath(), QDir::tempPath()}) {
        const QStringList names = QDir(parent).entryList(
            {QStringLiteral("pkgcopy.??????")}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
        for (const QString &name : names) {
            const QString path = QDir(parent).filePath(name);
            struct stat st;
            // Only what a copy made: a directory of this user, never a link.
            if (path != kept && ::lstat(QFile::encodeName(path).constData(), &st) == 0 &&
                S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && !found.contains(path))
                found << path;
        }
    }
    return found;
}

CPackageCopy::~CPackageCopy()
{
    if (m_keep || m_directory.isEmpty())
        return;
    if (!m_path.isEmpty())
        (void)::unlink(QFile::encodeName(m_path).constData());
    (void)CGlobal::removeDirectory(m_directory);
}
