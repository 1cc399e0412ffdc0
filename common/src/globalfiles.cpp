#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool CGlobal::writeFileAtomic(const QByteArray &bytes, const QString &path, int mode)
{
    // A temporary file beside the target, flushed to disk and renamed over
    // it: a crash leaves the old or the new document, never a torn one.
    const QFileInfo info(path);
    const QString dir = info.absolutePath();
    QByteArray tmpl =
        QFile::encodeName(dir + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));
    const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());

    mode_t fileMode;
    struct stat st;
    if (mode >= 0) {
        fileMode = mode_t(mode);
    } else if (stat(target.constData(), &st) == 0) {
        fileMode = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        fileMode = 0666 & ~mask;
    }

    bool ok = fchmod(fd, fileMode) == 0;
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
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(tmpl.constData(), target.constData()) == 0;
    if (!ok) {
        unlink(tmpl.constData());
        return false;
    }
    const int dirFd = open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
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

// Files first, then subdirectories; links are removed, never followed.
// Hidden entries are not listed, as the callers' contract says.
bool emptyDirectory(const QString &path)
{
    QDir dir(path);
    const QStringList files = dir.entryList(QDir::Files | QDir::System, QDir::Unsorted);
    for (const QString &name : files) {
        if (!QFile::remove(dir.filePath(name)))
            return false;
    }
    const QStringList dirs = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &name : dirs) {
        const QString child = path + QLatin1Char('/') + name;
        if (QFileInfo(child).isSymLink()) {
            if (!QFile::remove(child))
                return false;
        } else if (!CGlobal::removeDirectory(child)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool CGlobal::removeDirectory(const QString &path)
{
    QDir dir(path);
    if (!QFileInfo(path).isDir() || QFileInfo(path).isSymLink())
        return false;
    if (!emptyDirectory(path))
        return false;
    if (dir.entryList(QDir::Files | QDir::System).isEmpty())
        return QDir().rmdir(path);
    return true;
}

bool CGlobal::recreateDirectory(const QString &path)
{
    QDir dir(path);
    if (!dir.exists())
        return false;
    KIV_LOG(CLogger::INFO, QStringLiteral("Directory: %1 exists. Deleting it.").arg(path), 0);
    bool result = dir.removeRecursively();
    if (!result)
        result = emptyDirectory(path);
    if (!QDir(path).exists()) {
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

// One copy that never replaces an existing destination: the kernel moves
// the bytes (copy_file_range), with a plain read/write loop where it
// cannot. A partial copy is removed.
bool copyOnce(const QString &source, const QString &destination)
{
    const int in = open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return false;
    }
    const QByteArray target = QFile::encodeName(destination);
    const int out =
        open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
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
    fchmod(out, st.st_mode & 07777);
    ok = (close(out) == 0) && ok;
    close(in);
    if (!ok)
        unlink(target.constData());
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
        if (copyOnce(source, destination))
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

bool CGlobal::copyDirectoryFiles(const QString &source, const QString &destination,
                                 const QStringList &nameFilters, bool recursive,
                                 bool ownerExecutable, bool removeSource,
                                 const QStringList &exclusions, int timeoutMs)
{
    QDir sourceDir(source);
    sourceDir.setNameFilters(nameFilters);
    if (!sourceDir.exists())
        return false;
    QDir destinationDir(destination);
    if (!destinationDir.exists() && !QDir().mkdir(destination))
        return false;

    bool result = true;
    TimeoutCounter fileCounter{timeoutMs};
    const QStringList files = sourceDir.entryList(QDir::Files, QDir::Unsorted);
    for (const QString &name : files) {
        bool outcome = false;
        if (!exclusions.isEmpty() && exclusions.contains(name, Qt::CaseInsensitive)) {
            KIV_LOG(CLogger::INFO,
                    QStringLiteral("File %1 present in exclusion List. Not copying it").arg(name),
                    0);
            outcome = true;
        } else {
            const QString from = source + QLatin1Char('/') + name;
            const QString to = destination + QLatin1Char('/') + name;
            KIV_LOG(CLogger::INFO, QStringLiteral("copying file: %1").arg(from), 0);
            for (int attempt = 0; attempt < 3 && !outcome; ++attempt) {
                if (copyOnce(from, to)) {
                    outcome = true;
                    KIV_LOG(CLogger::INFO, QStringLiteral("file succesfully copied"), 0);
                    if (removeSource)
                        QFile::remove(from);
                    if (ownerExecutable)
                        QFile::setPermissions(to, QFile::permissions(to) | QFileDevice::ExeOwner);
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
    if (!recursive)
        return result;

    QDir subdirs(source);
    TimeoutCounter dirCounter{timeoutMs};
    const QStringList dirs = subdirs.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString &name : dirs) {
        result = copyDirectoryFiles(source + QLatin1Char('/') + name,
                                    destination + QLatin1Char('/') + name, nameFilters, true,
                                    ownerExecutable, removeSource, QStringList(), 0);
        if (dirCounter.expired())
            return result;
        if (!result)
            return false;
    }
    return result;
}

void CGlobal::getDirectorySize(const QString &path, const QStringList &nameFilters, qint64 &total)
{
    QDir dir(path);
    if (!dir.exists())
        return;
    const QFileInfoList matching =
        dir.entryInfoList(nameFilters, QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QFileInfo &info : matching)
        total += info.size();
    const QStringList dirs = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &name : dirs)
        getDirectorySize(dir.filePath(name), nameFilters, total);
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
