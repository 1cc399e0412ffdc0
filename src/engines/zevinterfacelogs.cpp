// The offline log upload: the agent's and the engine's logs gathered into
// one archive and stored in the BMC's blob namespace "tmp", cut into
// numbered chunks with a separate chunk count, for fetching later through
// the BMC. It runs the log script, so it is built with the engines.
#include "rest/zevinterface.h"

#include "engines/engine/vrruxadapter.h"
#include "global.h"
#include "kivconstants.h"
#include "logger.h"
#include "rest/kivmetadatainterface.h"
#include "rest/zevadapter.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

#define ZIF_LOG(level, message, auditKind)                                                         \
    KIV_LOG_AS(CRestInterface::LOG_SOURCE, level, message, auditKind)

const QString kNamespace = QString::fromLatin1(CRestInterface::LOG_NAMESPACE);
const QString kCountKey = QString::fromLatin1(CRestInterface::LOG_COUNT_KEY);

// Numbers start at 0 and carry no padding: 12 chunks get the suffixes 0 to 11, so they must be
// ordered by number and not as text.
QString chunkKey(qint32 number)
{
    return QString::fromLatin1(CRestInterface::LOG_CHUNK_KEY) + QString::number(number);
}

// An entry matches only as a whole, ignoring case, so the key ending in 1 is not mistaken for the
// one ending in 10.
bool holdsKey(const QStringList &keys, const QString &key)
{
    return keys.contains(key, Qt::CaseInsensitive);
}

// The blob route splits its command line at blanks and takes option texts
// wherever they stand: a value must be one plain word.
bool isPlainValue(const QString &value)
{
    if (value.isEmpty())
        return false;
    for (const QChar c : value)
        if (c.isSpace())
            return false;
    // The match is made anywhere in the value and ignores case, so a path such as
    // "/data/my-files/x" is refused too, because it contains "-f".
    for (const char *option : {"-key", "-namespace", "-f"})
        if (value.contains(QLatin1String(option), Qt::CaseInsensitive))
            return false;
    return true;
}

// The agent's own log directory, only when no one else can plant a file
// or a link in it; empty otherwise.
QString privateWorkDirectory()
{
    const QString path = CGlobal::m_logDir.absolutePath();
    // Opening first and checking the descriptor ties the answer to the directory that was really
    // opened. O_NOFOLLOW makes the open fail when the last path component is a link.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return QString();
    struct stat st;
    // The owner must be the effective user and neither group nor others may write: mode 0755
    // passes, while 0775 and 1777 fail.
    const bool owned =
        fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    ::close(fd);
    return owned ? path : QString();
}

// Repeats short writes until every byte is out and retries after a signal. A length of 0 succeeds
// without a write, which an empty chunk relies on.
bool writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 counts as a failure too; otherwise the loop could spin without
        // progress.
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// A work file of one upload, made with mkstemp in the private log
// directory (never an existing file, never through a link) and removed
// when it goes out of scope.
class WorkFile
{
public:
    // Failure is not reported here: without a private directory or a new file, m_fd stays -1 and
    // m_path stays empty, and ok() and writeAndClose() return false.
    explicit WorkFile(const char *stem)
    {
        const QString directory = privateWorkDirectory();
        if (directory.isEmpty())
            return;
        QByteArray name =
            QFile::encodeName(directory + QLatin1Char('/') + QLatin1String(stem) + ".XXXXXX");
        // The call replaces the X's inside the buffer, so the real name is known only afterwards
        // and m_path is taken from it on success alone.
        m_fd = mkostemp(name.data(), O_CLOEXEC);
        if (m_fd >= 0)
            m_path = QFile::decodeName(name);
    }
    ~WorkFile()
    {
        closeFile();
        if (!m_path.isEmpty())
            (void)::unlink(QFile::encodeName(m_path).constData()); // gone either way
    }
    // A copy would close the same descriptor and unlink the same file a second time.
    WorkFile(const WorkFile &) = delete;
    WorkFile &operator=(const WorkFile &) = delete;

    // Tells whether the file is open, not whether it exists: it turns false after writeAndClose(),
    // while path() stays valid until destruction.
    bool ok() const { return m_fd >= 0; }
    const QString &path() const { return m_path; }
    // The whole content, then closed; false when a byte did not land.
    bool writeAndClose(const char *data, size_t length)
    {
        if (m_fd < 0)
            return false;
        const bool written = writeAll(m_fd, data, length);
        // closeFile() stands first so that it runs even after a failed write; a failing close also
        // makes the result false.
        return closeFile() && written;
    }

private:
    bool closeFile()
    {
        if (m_fd < 0)
            return true;
        const bool closed = ::close(m_fd) == 0;
        m_fd = -1;
        return closed;
    }

    QString m_path;
    int m_fd = -1;
};

// Up to length bytes from offset; the count read, -1 on a read error.
ssize_t readAt(int fd, char *buffer, size_t length, off_t offset)
{
    size_t total = 0;
    while (total < length) {
        // pread takes its own offset and leaves the file position alone. The loop goes on after
        // short reads, so a count below length means that the file ended there.
        const ssize_t n = ::pread(fd, buffer + total, length - total, offset + off_t(total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        total += size_t(n);
    }
    return ssize_t(total);
}

} // namespace

int CRestInterface::blobCommand(const QString &commandLine, QString &answer)
{
    QString etag;
    // Cleared first, so the caller never takes text from an earlier command for this one's answer.
    answer.clear();
    return mp_adapter->perform(QString(KIVConst::OP_VRGOOEY), commandLine, answer, etag,
                               CHIntent());
}

int CRestInterface::writeBlobFromFile(const QString &key, const QString &file)
{
    // Checked before the command line is put together, since a blank in either value would split
    // it into extra words. The work files lie in the log directory, so its path must be a plain
    // word as well.
    if (!isPlainValue(key) || !isPlainValue(file)) {
        ZIF_LOG(CLogger::ERROR,
                QStringLiteral("The blob write of %1 from %2 was refused: not a single word")
                    .arg(key, file),
                0);
        return 1;
    }
    QString answer;
    return blobCommand(
        QStringLiteral("--write --key %1 --namespace %2 -f %3").arg(key, kNamespace, file), answer);
}

int CRestInterface::deleteBlob(const QString &key)
{
    if (!isPlainValue(key))
        return 1;
    QString answer;
    return blobCommand(QStringLiteral("--delete --key %1 --namespace %2").arg(key, kNamespace),
                       answer);
}

// Returns 0 on success, 61 without a usable archive, 62 when the count file cannot be made, 63
// when the chunks fail, and 1 for the other failures. The count is stored before the chunks, so
// during the upload it already names the full number.
int CRestInterface::gatherOfflineLogs(const QString &directory, const QString &label)
{
    ZIF_LOG(CLogger::INFO,
            QStringLiteral("Started Generation of Gatherlogs for Offline : gatherOfflineLogs()\n"),
            0);
    QString archive;
    if (!CVRRUXAdapter::gatherlogs(label, false, false, directory, archive, true,
                                   CVRRUXAdapter::isRUXVersion8OrLater(directory))) {
        ZIF_LOG(CLogger::ERROR, QStringLiteral("Unable to gatherlogs"), 0);
        return 1;
    }

    struct stat st;
    const QByteArray nativeArchive = QFile::encodeName(archive);
    // A missing archive, one that is not a regular file and an empty one all give size 0 and end
    // in the same refusal below.
    const qint64 size =
        !archive.isEmpty() && ::stat(nativeArchive.constData(), &st) == 0 && S_ISREG(st.st_mode)
            ? qint64(st.st_size)
            : 0;
    if (size <= 0) {
        ZIF_LOG(CLogger::ERROR,
                QStringLiteral("The gatherlogs were not correctly zipped. There will not be any "
                               "logs in the blob."),
                0);
        return 61;
    }

    // The size must fit 32 bits; a larger archive is refused before the
    // BMC sees anything rather than cut to a small count.
    const qint32 count = size > INT32_MAX ? 0 : qint32(size / LOG_CHUNK_SIZE + 1);
    ZIF_LOG(CLogger::INFO, QStringLiteral("The Number of chunks to be written is %1").arg(count),
            0);
    // The count is the whole chunks in the archive plus one. An archive smaller than
    // LOG_CHUNK_SIZE gives 1; one of exactly twice that size gives 3, the last chunk being empty.
    // Zero arises only from the refused oversize.
    if (count <= 0) {
        ZIF_LOG(CLogger::ERROR,
                QStringLiteral(
                    "Number of chunks is Zero. Gatherlogs will not be written onto the blob"),
                0);
        return 1;
    }

    // Lives until this method returns, because the blob write and a later revert both read or
    // rewrite the file by its path.
    WorkFile countFile("chunknumber");
    const QByteArray countText = QByteArray::number(count);
    if (!countFile.writeAndClose(countText.constData(), size_t(countText.size()))) {
        ZIF_LOG(CLogger::ERROR,
                QStringLiteral("Unable to create %1 file. There will not be any logs in the blob.")
                    .arg(countFile.path().isEmpty()
                             ? CGlobal::m_logDir.absoluteFilePath(QStringLiteral("chunknumber"))
                             : countFile.path()),
                0);
        return 62;
    }
    m_chunkCountFile = countFile.path();
    // Clears the member on every return. Being declared after countFile it is destroyed first, so
    // m_chunkCountFile never names a file that is already removed.
    struct Forget {
        QString &path;
        ~Forget() { path.clear(); }
    } forget{m_chunkCountFile};

    QStringList present;
    QString listing;
    // One listing serves the count key and all chunk keys. If it fails, the list stays empty:
    // nothing is deleted and the writes are still tried.
    if (blobCommand(QStringLiteral("--list --namespace %1").arg(kNamespace), listing) == 0)
        present = listing.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    if (holdsKey(present, kCountKey)) {
        // The result is only logged; whether the upload goes on depends on the write that follows.
        const int deleted = deleteBlob(kCountKey);
        ZIF_LOG(CLogger::INFO,
                QStringLiteral("Deleted %1, return code=%2").arg(kCountKey).arg(deleted), 0);
    }

    if (writeBlobFromFile(kCountKey, m_chunkCountFile) != 0) {
        revertBlobChunkCount();
        return 1;
    }
    ZIF_LOG(CLogger::INFO,
            QStringLiteral("Written the number of chunks %1 to %2").arg(count).arg(kCountKey), 0);

    if (writeLogChunks(count, directory, archive, present) != 0) {
        ZIF_LOG(CLogger::ERROR,
                QStringLiteral("Writing of gatherlogs to Blob failed. Gatherlogs will not have "
                               "correct details."),
                0);
        return 63;
    }
    ZIF_LOG(CLogger::INFO,
            QStringLiteral(
                "The Logs have been correctly written onto the blob. Gatherlogs successful."),
            0);
    return 0;
}

int CRestInterface::writeLogChunks(qint32 count, const QString &directory,
                                   const QString &archivePath, const QStringList &presentKeys)
{
    // The chunk file lies in the private log directory, never in the
    // given one (a staging directory someone else may set).
    Q_UNUSED(directory)
    if (count == 1) {
        // A single chunk is the whole archive, so it is uploaded straight from its own path with
        // no copy. That path must then pass the plain word check itself.
        const QString key = chunkKey(0);
        if (holdsKey(presentKeys, key)) {
            const int deleted = deleteBlob(key);
            ZIF_LOG(CLogger::INFO,
                    QStringLiteral("Deleted %1, return code=%2").arg(key).arg(deleted), 0);
        }
        const int written = writeBlobFromFile(key, archivePath);
        if (written != 0) {
            ZIF_LOG(CLogger::ERROR,
                    QStringLiteral("The write operation has failed. Reverting changes, Gatherlogs "
                                   "operation failed"),
                    0);
            revertBlobChunkCount();
        }
        return written;
    }
    // gatherOfflineLogs() refuses such a count beforehand; this covers a direct call.
    if (count <= 0) {
        ZIF_LOG(CLogger::ERROR,
                QStringLiteral(
                    "Number of chunks is Zero. Gatherlogs will not be written onto the blob"),
                0);
        return 1;
    }

    // One buffer serves all chunks, so memory use stays at one chunk however large the archive is.
    std::vector<char> buffer(static_cast<size_t>(LOG_CHUNK_SIZE));
    const int archive =
        ::open(QFile::encodeName(archivePath).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (archive < 0)
        return 1;
    struct CloseArchive {
        int fd;
        ~CloseArchive() { ::close(fd); }
    } closeArchive{archive};

    // Shared end of the failures inside the loop: the count in the blob goes back to "0", so a
    // reader does not expect the full set, and the caller gets 1.
    auto fail = [this](const QString &line) {
        ZIF_LOG(CLogger::ERROR, line, 0);
        revertBlobChunkCount();
        return 1;
    };
    int result = 1;
    for (qint32 i = 0; i < count; ++i) {
        // Made anew in each round and removed at its end, so at most one chunk copy lies on the
        // disk at a time.
        WorkFile chunk("logchunk");
        if (!chunk.ok())
            return fail(QStringLiteral("Unable to create the chunk file numbered %1. Reverting "
                                       "changes, Gatherlogs operation failed")
                            .arg(i));
        // Both factors are widened before multiplying, so the offset is computed in off_t. Chunk 2
        // starts at twice LOG_CHUNK_SIZE.
        const ssize_t read =
            readAt(archive, buffer.data(), buffer.size(), off_t(i) * off_t(LOG_CHUNK_SIZE));
        if (read < 0)
            return fail(QStringLiteral("Reading from original file failed at chunk %1. Reverting "
                                       "changes, Gatherlogs operation failed")
                            .arg(i));
        // Reading nothing is no error here: it happens for the last chunk when the size is an
        // exact multiple of LOG_CHUNK_SIZE. The empty chunk is still uploaded, so the keys written
        // match the count.
        if (read == 0)
            ZIF_LOG(CLogger::INFO, QStringLiteral("Reading from original file failed"), 0);
        else
            ZIF_LOG(CLogger::INFO, QStringLiteral("Read %1 bytes from original file").arg(read), 0);
        // The file must be complete and closed before the blob command below opens it by its path.
        if (!chunk.writeAndClose(buffer.data(), size_t(read)))
            return fail(QStringLiteral("Unable to write the chunk file numbered %1. Reverting "
                                       "changes, Gatherlogs operation failed")
                            .arg(i));

        const QString key = chunkKey(i);
        if (holdsKey(presentKeys, key)) {
            const int deleted = deleteBlob(key);
            ZIF_LOG(CLogger::INFO,
                    QStringLiteral("Deleted %1, return code=%2").arg(key).arg(deleted), 0);
        }
        if (writeBlobFromFile(key, chunk.path()) != 0)
            return fail(QStringLiteral("The write operation numbered %1 has failed. Reverting "
                                       "changes, Gatherlogs operation failed")
                            .arg(i));
        ZIF_LOG(CLogger::INFO,
                QStringLiteral("The Write operation numbered %1 is successful to blob").arg(i), 0);
        result = 0;
    }
    return result;
}

// Sets the stored count to "0" after a failed upload; chunks already written stay in the blob. It
// returns nothing, so callers keep their own failure code.
void CRestInterface::revertBlobChunkCount()
{
    // Outside a run (a direct chunk write) the revert makes its own file.
    std::unique_ptr<WorkFile> own;
    QString path = m_chunkCountFile;
    bool written = false;
    if (!path.isEmpty()) {
        // Truncating matters: writing "0" over an existing "12" would otherwise leave "02".
        // Without O_CREAT, a file that has gone is not made again.
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            written = writeAll(fd, "0", 1);
            written = ::close(fd) == 0 && written;
        }
    } else {
        // Held by the pointer declared at the top, so the file still exists when the blob write
        // below reads it.
        own = std::make_unique<WorkFile>("chunknumber");
        path = own->path();
        written = own->writeAndClose("0", 1);
    }
    if (!written)
        return;
    ZIF_LOG(CLogger::INFO,
            QStringLiteral("The absolute file path for the chunk size file is %1").arg(path), 0);
    if (writeBlobFromFile(kCountKey, path) != 0)
        ZIF_LOG(
            CLogger::ERROR,
            QStringLiteral(
                "Blob Write Error : Unable to revert changes back. Blob has stale/incorrect data"),
            0);
    else
        ZIF_LOG(CLogger::INFO, QStringLiteral("Successfully reverted the content from Blob data."),
                0);
}

void CRestInterface::registerOfflineLogGatherer()
{
    // The callback captures nothing, so it can run at any later time without depending on an
    // object of the registering caller.
    CGlobal::setOfflineLogGatherer([](const QString &programDir, const QString &stagingDir,
                                      const QString &label, bool redfish, bool miniIso) {
        // Objects of this call only: the process's own adapter and cache
        // stay as they are.
        CRestAdapter adapter(programDir, true, redfish);
        (void)adapter.refreshStoredCredentials(); // none stored: the route's own login
        // Holds a pointer to the adapter and is declared after it, so it is destroyed before the
        // adapter is.
        CRestInterface rest(&adapter, true, miniIso);
        (void)rest.gatherOfflineLogs(stagingDir, label); // at exit no one is left to tell
    });
}

// Passes the result codes through unchanged. mp_restInterface is used without a check and must be
// set before the call.
int CKIVMetaDataInterface::gatherLogsOffline(const QString &directory, const QString &label)
{
    return mp_restInterface->gatherOfflineLogs(directory, label);
}
