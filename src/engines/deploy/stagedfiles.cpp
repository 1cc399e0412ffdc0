/*
 * Takes the SHA-512 digests of a staging directory's files, stores them in one text file, and
 * later tells whether the directory still holds the same files. Going in, collect opens the
 * directory and walk fills a map from relative path to digest, with hashDescriptor reading the
 * contents; readRecord and writeRecord carry such a map from and to the file at recordPath(). No
 * state stays in memory between calls, so that file is what the public methods share. check can
 * succeed only for a directory that record or extendTo has named in it. An entry that cannot be
 * judged fails the whole walk instead of being skipped.
 */
#include "stagedfiles.h"

#include "global.h"
#include "kivconstants.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QMap>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char *const kSource = "src/stagedfiles";
const QString kRecordName = QStringLiteral("StagedFiles.sha512");
// The stage keeps packages, configuration trees and the engine's x64 and
// rest directories: nothing deeper than this.
const int kMaxDepth = 16;
// Caps both the size accepted and the bytes read. With 80-character paths a line takes 128 + 2 +
// 80 + 1 = 211 bytes, so 16 MiB holds about 79,500 files.
const qint64 kMaxRecordBytes = 16 * 1024 * 1024;

#define STAGED_LOG(level, message) KIV_LOG_AS(kSource, level, message, 0)

using Digests = QMap<QString, QByteArray>;

// The SHA-512 of an open file as lower-case hex; empty on a read error.
QByteArray hashDescriptor(int fd)
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1)
        return QByteArray();
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return QByteArray();
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), size_t(n)) != 1)
            return QByteArray();
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &length) != 1)
        return QByteArray();
    // SHA-512 yields 64 bytes, so the text has 128 characters, the length readRecord demands. An
    // empty file has a digest too, which leaves an empty result free to mean failure.
    return QByteArray(reinterpret_cast<const char *>(md), int(length)).toHex();
}

// A record line names its file after two blanks, one file a line.
bool isRecordableName(const QString &name)
{
    // A line break in a name would split its record line in two when readRecord cuts the text into
    // lines.
    return !name.contains(QLatin1Char('\n')) && !name.contains(QLatin1Char('\r')) &&
           !name.contains(QLatin1Char('\\'));
}

// Every regular file under the open directory, by its path relative to the
// staging directory, with its digest. Links are never followed and no other
// file system is entered: either makes the tree one that cannot be checked.
bool walk(int directoryFd, const QString &relative, dev_t device, int depth, Digests &files,
          QString &problem, const QString &shownRoot)
{
    const auto shown = [&](const QString &name) {
        return shownRoot + QLatin1Char('/') + (relative.isEmpty() ? name : relative + '/' + name);
    };
    // The staging directory itself is depth 0, so 16 levels of subdirectories are accepted and the
    // 17th is refused. The limit also bounds the recursion and the directory descriptors it holds
    // open, one for each level.
    if (depth > kMaxDepth) {
        problem = QStringLiteral("%1 is nested too deep").arg(shown(QString()));
        return false;
    }
    // closedir closes the descriptor its stream was made from, and directoryFd is still needed for
    // fstatat and openat below, so the listing works on a duplicate.
    const int listFd = ::dup(directoryFd);
    DIR *dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0)
            ::close(listFd);
        problem = QStringLiteral("%1 cannot be listed").arg(shownRoot + '/' + relative);
        return false;
    }
    QStringList names;
    // readdir returns null both at the end and on an error. Clearing errno first tells them apart,
    // so a partial listing is not taken for a whole one.
    errno = 0;
    while (struct dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names << QFile::decodeName(entry->d_name);
    }
    const bool listed = errno == 0;
    ::closedir(dir);
    if (!listed) {
        problem = QStringLiteral("%1 cannot be listed").arg(shownRoot + '/' + relative);
        return false;
    }
    names.sort();
    for (const QString &name : qAsConst(names)) {
        const QString path = relative.isEmpty() ? name : relative + QLatin1Char('/') + name;
        if (!isRecordableName(name)) {
            problem = QStringLiteral("%1 has a name no record can hold").arg(shown(name));
            return false;
        }
        const QByteArray native = QFile::encodeName(name);
        struct stat st;
        // Without AT_SYMLINK_NOFOLLOW a link would be reported as its target; this way it fails
        // the regular-file test below.
        if (::fstatat(directoryFd, native.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            problem = QStringLiteral("%1 cannot be examined").arg(shown(name));
            return false;
        }
        if (st.st_dev != device) {
            problem = QStringLiteral("%1 is on another file system").arg(shown(name));
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            const int fd = ::openat(directoryFd, native.constData(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                problem = QStringLiteral("%1 cannot be opened").arg(shown(name));
                return false;
            }
            const bool ok = walk(fd, path, device, depth + 1, files, problem, shownRoot);
            ::close(fd);
            if (!ok)
                return false;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            problem = QStringLiteral("%1 is not a regular file").arg(shown(name));
            return false;
        }
        // The entry may have changed since fstatat: O_NOFOLLOW refuses a link, O_NONBLOCK keeps
        // the open from waiting on a FIFO, and fstat on the open descriptor tests the type again
        // before anything is read.
        const int fd = ::openat(directoryFd, native.constData(),
                                O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        struct stat opened;
        QByteArray digest;
        if (fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode))
            digest = hashDescriptor(fd);
        if (fd >= 0)
            ::close(fd);
        if (digest.isEmpty()) {
            problem = QStringLiteral("%1 cannot be read").arg(shown(name));
            return false;
        }
        files.insert(path, digest);
    }
    return true;
}

// The files of the staging directory with their digests.
bool collect(const QString &staging, Digests &files, QString &problem)
{
    const QByteArray native = QFile::encodeName(staging);
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0)
            ::close(fd);
        problem = QStringLiteral("%1 is not a directory").arg(staging);
        return false;
    }
    const bool ok = walk(fd, QString(), st.st_dev, 0, files, problem, staging);
    ::close(fd);
    // The self-update's one-line script is the agent's own, written afresh
    // before each run: no stage keeps it and no deploy runs it.
    files.remove(QString(KIVConst::SELF_UPDATE_SCRIPT));
    return ok;
}

// Cleaning the path makes spellings equal: "/a/b/" and "/a/./b" both give "# /a/b". Links are not
// resolved, so two names of one directory remain two headers.
QString recordHeader(const QString &staging)
{
    return QStringLiteral("# ") + QDir::cleanPath(staging);
}

// The record's lines, read only from a regular file of root's that no one
// else can write. It opens with one header line for each staging directory
// it vouches for (a moved staging directory adds its new place).
bool readRecord(const QString &staging, Digests &files, QString &problem,
                QStringList *headers = nullptr)
{
    const QString path = CStagedFiles::recordPath();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        problem = QStringLiteral("no record of the files the stage verified (%1)").arg(path);
        return false;
    }
    struct stat st;
    QByteArray text;
    // Judged on the open descriptor, so the file tested is the file read. The fields of st are
    // looked at only after fstat has filled them.
    const bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= kMaxRecordBytes;
    if (usable) {
        QFile file;
        // QFile does not take over a descriptor passed to open this way, hence the explicit close
        // below.
        if (file.open(fd, QIODevice::ReadOnly))
            text = file.read(kMaxRecordBytes + 1);
    }
    ::close(fd);
    if (!usable) {
        problem = QStringLiteral("%1 is not a private file of the agent").arg(path);
        return false;
    }
    QList<QByteArray> lines = text.split('\n');
    QStringList named;
    // A file line starts with its hex digest, so it cannot be mistaken for a header.
    while (!lines.isEmpty() && lines.first().startsWith("# ")) {
        named << QFile::decodeName(lines.first());
        lines.removeFirst();
    }
    if (!named.contains(recordHeader(staging))) {
        problem = QStringLiteral("%1 records the files of another staging directory").arg(path);
        return false;
    }
    if (headers)
        *headers = named;
    for (const QByteArray &line : qAsConst(lines)) {
        if (line.isEmpty())
            continue;
        // The first double blank must sit right after the 128 digest characters. A later one
        // belongs to the name: a digest followed by "  x64/a  b" gives gap 128 and the name "x64/a
        // b". With no double blank gap is -1, and the line is refused like a repeated or empty
        // name.
        const int gap = line.indexOf("  ");
        const QString name = QFile::decodeName(line.mid(gap + 2));
        if (gap != 128 || name.isEmpty() || files.contains(name)) {
            problem = QStringLiteral("%1 holds a line that is not a staged file").arg(path);
            return false;
        }
        files.insert(name, line.left(gap));
    }
    return true;
}

bool writeRecord(const QStringList &headers, const Digests &files)
{
    QByteArray text;
    for (const QString &header : headers)
        text += QFile::encodeName(header) + '\n';
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        text += it.value() + "  " + QFile::encodeName(it.key()) + '\n';
    // Mode 0600 meets readRecord's rule: it rejects a record that group or others can write.
    return CGlobal::writeFileAtomic(text, CStagedFiles::recordPath(), 0600);
}

} // namespace

QString CStagedFiles::recordPath()
{
    return QDir::cleanPath(CGlobal::versionDirectoryPath()) + QLatin1Char('/') + kRecordName;
}

int CStagedFiles::record(const QString &stagingDirectory)
{
    // The old record goes first. If the walk fails or the process ends midway, check finds no
    // record and refuses, instead of comparing with the digests of an earlier stage.
    forget();
    Digests files;
    QString problem;
    bool ok = collect(stagingDirectory, files, problem);
    if (ok) {
        QByteArray text = QFile::encodeName(recordHeader(stagingDirectory)) + '\n';
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            text += it.value() + "  " + QFile::encodeName(it.key()) + '\n';
        const QByteArray documents =
            QFile::encodeName(QDir::cleanPath(CGlobal::versionDirectoryPath()));
        // errno is consulted only when mkdir failed, and a directory already there is fine. mkdir
        // makes just the last component, so the parent has to exist.
        ok = (::mkdir(documents.constData(), 0700) == 0 || errno == EEXIST) &&
             CGlobal::writeFileAtomic(text, recordPath(), 0600);
        if (!ok)
            problem = QStringLiteral("%1 cannot be written").arg(recordPath());
    }
    if (!ok) {
        forget();
        STAGED_LOG(CLogger::ERROR, QStringLiteral("Failed to record the files staged in %1: %2")
                                       .arg(stagingDirectory, problem));
        return 1;
    }
    STAGED_LOG(CLogger::INFO, QStringLiteral("Recorded the %1 files staged in %2")
                                  .arg(files.size())
                                  .arg(stagingDirectory));
    return 0;
}

bool CStagedFiles::check(const QString &stagingDirectory, QString &problem)
{
    problem.clear();
    Digests recorded;
    if (!readRecord(stagingDirectory, recorded, problem))
        return false;
    Digests present;
    if (!collect(stagingDirectory, present, problem))
        return false;
    const QString root = QDir::cleanPath(stagingDirectory) + QLatin1Char('/');
    // This pass finds added and changed files, the next one missing files; neither is enough
    // alone. With a and b recorded but a and c present, c is reported here. With only a present,
    // this pass succeeds and the next one reports b.
    for (auto it = present.cbegin(); it != present.cend(); ++it) {
        const auto known = recorded.constFind(it.key());
        if (known == recorded.cend()) {
            problem = QStringLiteral("%1 was not verified by the stage").arg(root + it.key());
            return false;
        }
        if (known.value() != it.value()) {
            problem =
                QStringLiteral("%1 was changed after the stage verified it").arg(root + it.key());
            return false;
        }
    }
    for (auto it = recorded.cbegin(); it != recorded.cend(); ++it) {
        if (!present.contains(it.key())) {
            problem = QStringLiteral("%1 verified by the stage is missing").arg(root + it.key());
            return false;
        }
    }
    return true;
}

void CStagedFiles::forget()
{
    const QByteArray path = QFile::encodeName(recordPath());
    // A record that is already gone counts as removed, so the call can be repeated. Any other
    // failure is just logged, as callers get no result.
    if (::unlink(path.constData()) != 0 && errno != ENOENT)
        STAGED_LOG(CLogger::ERROR,
                   QStringLiteral("Failed to remove %1").arg(QString::fromLocal8Bit(path)));
}

int CStagedFiles::dropFile(const QString &stagingDirectory, const QString &fileName)
{
    Digests recorded;
    QString problem;
    QStringList headers;
    bool ok = readRecord(stagingDirectory, recorded, problem, &headers);
    // The file itself, or every file of the directory of that name.
    int dropped = 0;
    // Testing ok here skips the loop after a failed read. erase returns the following entry, so
    // ++it belongs to the other branch alone. The added slash keeps names apart: dropping "rest"
    // takes "rest" and "rest/a" but not "rest2/a".
    for (auto it = recorded.begin(); ok && it != recorded.end();) {
        if (it.key() == fileName || it.key().startsWith(fileName + QLatin1Char('/'))) {
            it = recorded.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    // When nothing matched, the record is not rewritten and the call still returns 0, so dropping
    // the same file twice succeeds both times.
    if (ok && dropped > 0) {
        ok = writeRecord(headers, recorded);
        if (!ok)
            problem = QStringLiteral("%1 cannot be written").arg(recordPath());
    }
    if (!ok) {
        STAGED_LOG(CLogger::ERROR, QStringLiteral("Failed to take %1 out of the record of %2: %3")
                                       .arg(fileName, stagingDirectory, problem));
        return 1;
    }
    return 0;
}

int CStagedFiles::extendTo(const QString &stagingDirectory, const QString &copy)
{
    Digests recorded;
    Digests present;
    QString problem;
    QStringList headers;
    bool ok = readRecord(stagingDirectory, recorded, problem, &headers) &&
              collect(copy, present, problem);
    // Map equality compares paths and digests together, so one extra, missing or altered file in
    // the copy is enough to refuse it.
    if (ok && present != recorded) {
        problem = QStringLiteral("%1 does not hold exactly the files the stage verified").arg(copy);
        ok = false;
    }
    // A copy already named needs no write, so the call can be repeated. The earlier headers stay
    // in place, which lets check accept the original directory as well as the copy.
    if (ok && !headers.contains(recordHeader(copy))) {
        headers << recordHeader(copy);
        ok = writeRecord(headers, recorded);
        if (!ok)
            problem = QStringLiteral("%1 cannot be written").arg(recordPath());
    }
    if (!ok) {
        STAGED_LOG(CLogger::ERROR,
                   QStringLiteral("Failed to record the files staged in %1 for %2: %3")
                       .arg(stagingDirectory, copy, problem));
        return 1;
    }
    return 0;
}
