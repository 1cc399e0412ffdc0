#include "install.h"
#include "installdetail.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QVector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#define INSTALL_LOG(level, message) KIV_LOG_AS(CInstall::LOG_SOURCE, (level), (message), 0)

using KivInstallDetail::Fd;

namespace {

// The component log is never rotated, so it is read from its end.
constexpr qint64 kReadChunk = 1 << 20;
// An entry longer than this is given by its end: the text must fit one
// string, and it goes on into the audit log.
constexpr qint64 kMaxEntryBytes = qint64(256) << 20;

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// The directory opened without following a link at it.
int openDirectory(const QString &path)
{
    return ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A regular file in the directory, never through a link; -1 otherwise.
// Non-blocking while opening, so a FIFO planted at the name cannot stall.
int openRegularAt(int directoryFd, const QString &name, int flags, mode_t mode)
{
    Fd fd(::openat(directoryFd, native(name).constData(),
                   flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode));
    if (fd.get() < 0)
        return -1;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return -1;
    return fd.release();
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= n;
    }
    return true;
}

bool readAt(int fd, qint64 offset, qint64 length, QByteArray &bytes)
{
    bytes.resize(int(length));
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd, bytes.data() + done, size_t(length - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// The bytes after the last occurrence of the marker, or the whole file
// when it holds none (at most its last kMaxEntryBytes); read backwards, so
// only the newest entry is read.
bool readAfterLast(int fd, const QByteArray &marker, QByteArray &tail)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    QVector<QByteArray> later; // read chunks, the newest first
    QByteArray carry;          // the first marker-1 bytes after the chunk
    qint64 end = st.st_size;
    while (end > 0 && st.st_size - end < kMaxEntryBytes) {
        const qint64 begin = qMax<qint64>(0, end - kReadChunk);
        QByteArray chunk;
        if (!readAt(fd, begin, end - begin, chunk))
            return false;
        const QByteArray window = chunk + carry;
        const int at = window.lastIndexOf(marker);
        if (at >= 0) {
            // The window is a prefix of the chunk and everything after it.
            QByteArray all = chunk;
            for (int i = later.size() - 1; i >= 0; --i)
                all += later[i];
            tail = all.mid(at + marker.size());
            return true;
        }
        carry = window.left(marker.size() - 1);
        later.append(chunk);
        end = begin;
    }
    tail.clear();
    qint64 total = 0;
    for (const QByteArray &c : later)
        total += c.size();
    tail.reserve(int(total));
    for (int i = later.size() - 1; i >= 0; --i)
        tail += later[i];
    return true;
}

} // namespace

namespace KivInstallDetail {

int prepareComponentLogAt(const QString &logPath, const QString &fileName)
{
    int result = 0;
    const QFileInfo info(logPath);
    const QString directory = info.absolutePath();
    struct stat st;
    if (::lstat(native(directory).constData(), &st) != 0) {
        if (QDir().mkpath(directory) && ::chmod(native(directory).constData(), 0755) == 0) {
            INSTALL_LOG(CLogger::INFO,
                        QStringLiteral("Directory %1 created successfully.").arg(directory));
        } else {
            INSTALL_LOG(CLogger::ERROR,
                        QStringLiteral("Unable to create directory path %1.").arg(directory));
            result = 1;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        // A link here could send root's writes anywhere.
        INSTALL_LOG(CLogger::ERROR,
                    QStringLiteral("Unable to create directory path %1.").arg(directory));
        result = 1;
    }

    const Fd directoryFd(openDirectory(directory));
    const Fd fd(directoryFd.get() < 0 ? -1
                                      : openRegularAt(directoryFd.get(), info.fileName(),
                                                      O_WRONLY | O_APPEND | O_CREAT, 0644));
    if (fd.get() < 0) {
        INSTALL_LOG(CLogger::ERROR, QStringLiteral("Unable to open/create file %1.").arg(logPath));
        return 1;
    }
    QString entry = KIVConst::COMPONENT_LOG_HEADING;
    if (fileName.endsWith(QStringLiteral(".rpm"), Qt::CaseInsensitive)) {
        entry += QStringLiteral("\n\nSource:   %1\nLog Date: %2\n\n")
                     .arg(fileName, QLocale::system().toString(CGlobal::currentDateTime(),
                                                               QLocale::ShortFormat));
    }
    if (!writeAll(fd.get(), entry.toUtf8())) {
        INSTALL_LOG(CLogger::ERROR, QStringLiteral("Unable to write file %1.").arg(logPath));
        return 1;
    }
    return result;
}

QString readComponentLogAt(const QString &logPath, int returnCode, bool addReturnCodeLine)
{
    QString text = KIVConst::COMPONENT_LOG_MISSING;
    const QFileInfo info(logPath);
    const Fd directoryFd(openDirectory(info.absolutePath()));
    const Fd fd(directoryFd.get() < 0
                    ? -1
                    : openRegularAt(directoryFd.get(), info.fileName(), O_RDONLY, 0));
    QByteArray tail;
    const QByteArray banner = QString(KIVConst::COMPONENT_LOG_HEADING).toUtf8();
    if (fd.get() >= 0 && readAfterLast(fd.get(), banner, tail)) {
        // The return-code line never holds the banner, so it can follow
        // the cut.
        text = KIVConst::COMPONENT_LOG_HEADING + QString::fromUtf8(tail.constData(), tail.size());
        if (addReturnCodeLine)
            text += QStringLiteral("Return Code:\t%1\n").arg(returnCode);
    }
    return removeControlCharacters(text);
}

QString removeControlCharacters(const QString &text)
{
    QString clean;
    clean.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if ((u < 32 && u != 8 && u != 9 && u != 10 && u != 11 && u != 13) || u == 127)
            continue;
        clean.append(c);
    }
    return clean;
}

} // namespace KivInstallDetail

int CInstall::prepareComponentLog(const QString &fileName)
{
    return KivInstallDetail::prepareComponentLogAt(KIVConst::COMPONENT_LOG, fileName);
}

QString CInstall::readComponentLog(int returnCode, bool addReturnCodeLine)
{
    return KivInstallDetail::readComponentLogAt(KIVConst::COMPONENT_LOG, returnCode,
                                                addReturnCodeLine);
}

bool CInstall::writeComponentLog(const QString &fileName, const QString &text)
{
    QString name = fileName;
    const int rpm = name.indexOf(QStringLiteral(".rpm"));
    if (rpm >= 0)
        name.truncate(rpm);
    name += QStringLiteral(".log");
    // The name may come from the BMC's task queue: it never leaves the
    // log directory.
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);

    const QString logDir = CGlobal::m_logDir.absolutePath();
    QString directory = logDir + QStringLiteral("/localhost");
    struct stat st;
    if (::lstat(native(directory).constData(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            directory = logDir;
    } else if (::mkdir(native(directory).constData(), 0755) != 0) {
        directory = logDir;
    }
    const QString path = directory + QLatin1Char('/') + name;
    const Fd directoryFd(openDirectory(directory));
    const Fd fd(directoryFd.get() < 0
                    ? -1
                    : openRegularAt(directoryFd.get(), name, O_WRONLY | O_CREAT, 0644));
    // Truncated only once it is known to be a regular file of ours.
    if (fd.get() < 0 || ::ftruncate(fd.get(), 0) != 0 || !writeAll(fd.get(), text.toUtf8())) {
        INSTALL_LOG(
            CLogger::WARN,
            QStringLiteral("Not able to open component log file [%1] to write the log").arg(path));
        return true;
    }
    return false;
}
