// The engine files as verified at stage: their digests are recorded once,
// and every later engine run first checks that the tree is still root's
// alone and its files hash as recorded.
#include "vrruxadapter.h"

#include "global.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

const char *const kSource = "src/vrruxadapter";
const QString kManifestName = QStringLiteral("RUXEngineFiles.sha256");
// x64 and rest are flat in every engine release; a deeper tree is not one.
const int kMaxTreeDepth = 16;
// A manifest above 1 MiB is refused by readManifest; one of exactly 1048576 bytes still passes.
const int kMaxManifestBytes = 1024 * 1024;

#define ENGINE_LOG(level, message, auditKind) KIV_LOG_AS(kSource, level, message, auditKind)

// Root must own the file and neither group nor others may write it. Reading is not restricted:
// mode 0755 passes, 0775 fails on the group's write bit.
bool closedToOthers(const struct stat &st)
{
    return st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH));
}

// The SHA-256 of an open file as lower-case hex; empty on a read error.
QByteArray hashDescriptor(int fd)
{
    // The context is freed on every return path below, including the error returns inside the read
    // loop.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return QByteArray();
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        // A read interrupted by a signal has consumed nothing, so it is repeated; treating it as
        // an error would fail a good file.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return QByteArray();
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n)) != 1)
            return QByteArray();
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
        return QByteArray();
    // SHA-256 gives 32 bytes, so the result is 64 hex characters. A file of zero length also has a
    // digest, which leaves the empty result free to mean failure.
    return QByteArray(reinterpret_cast<const char *>(md), int(len)).toHex();
}

// Opens a file of the engine without following a link and checks it is a
// regular root-owned file no one else can change; its digest, or empty
// with the problem.
QByteArray hashEngineFile(const QString &path, QString &problem)
{
    const QByteArray native = QFile::encodeName(path);
    // O_NOFOLLOW guards just the last part of the path, so the directories above it need
    // checkTreeDirectory. O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file
    // test below then refuses.
    const int fd = open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // With O_NOFOLLOW, open reports ELOOP when the file itself is a link, which gives that
        // case its own message.
        problem = errno == ELOOP ? QStringLiteral("%1 is a symbolic link").arg(path)
                                 : QStringLiteral("%1 cannot be opened").arg(path);
        return QByteArray();
    }
    struct stat st;
    QByteArray digest;
    // The checks go through the open descriptor rather than the path, so the file examined is the
    // very one that is hashed. The digest is assigned only in the last branch and so stays empty
    // whenever an earlier check fails.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        problem = QStringLiteral("%1 is not a regular file").arg(path);
    else if (!closedToOthers(st))
        problem = QStringLiteral("%1 is not root's alone").arg(path);
    else if ((digest = hashDescriptor(fd)).isEmpty())
        problem = QStringLiteral("%1 cannot be read").arg(path);
    close(fd);
    return digest;
}

// A directory of the engine tree: a real directory, root's alone.
bool checkTreeDirectory(const QString &path, QString &problem)
{
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    // lstat describes a link itself instead of its target, so a link to a proper directory is
    // still refused below.
    if (lstat(native.constData(), &st) != 0) {
        problem = QStringLiteral("%1 cannot be examined").arg(path);
        return false;
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        problem = QStringLiteral("%1 is not a directory").arg(path);
        return false;
    }
    if (!closedToOthers(st)) {
        problem = QStringLiteral("%1 is not root's alone").arg(path);
        return false;
    }
    return true;
}

// Every regular file under a directory, links neither entered nor listed
// (a link makes the tree unusable: its target is not what was verified).
bool walkTree(const QString &directory, int depth, QStringList &files, QString &problem)
{
    // The callers start x64 and rest at depth 0, so directories down to depth 16 are walked and
    // one at depth 17 fails the whole walk.
    if (depth > kMaxTreeDepth) {
        problem = QStringLiteral("%1 is nested too deep").arg(directory);
        return false;
    }
    if (!checkTreeDirectory(directory, problem))
        return false;
    const QByteArray native = QFile::encodeName(directory);
    const int fd = open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // After a successful fdopendir the descriptor belongs to the stream and closedir releases it;
    // it has to be closed by hand only when fdopendir fails.
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            close(fd);
        problem = QStringLiteral("%1 cannot be listed").arg(directory);
        return false;
    }
    QStringList names;
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names << QFile::decodeName(e->d_name);
    }
    // readdir returns names in no defined order; sorting makes the manifest's order, and the first
    // problem reported, the same for the same tree.
    std::sort(names.begin(), names.end());
    bool ok = true;
    for (const QString &name : qAsConst(names)) {
        const QString path = directory + QLatin1Char('/') + name;
        struct stat st;
        // The name is looked up relative to the open directory, and a link is reported as a link.
        // It then matches neither the directory nor the regular-file branch and ends the walk, as
        // a socket or device would.
        if (fstatat(fd, QFile::encodeName(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            problem = QStringLiteral("%1 cannot be examined").arg(path);
            ok = false;
        } else if (S_ISDIR(st.st_mode)) {
            ok = walkTree(path, depth + 1, files, problem);
        } else if (S_ISREG(st.st_mode)) {
            files << path;
        } else {
            problem = QStringLiteral("%1 is not a regular file").arg(path);
            ok = false;
        }
        if (!ok)
            break;
    }
    // This also closes fd, so fd must not be used or closed after it. The loop leaves by break
    // rather than return in order to reach this line.
    closedir(dir);
    return ok;
}

// A manifest line names its file after two blanks; names that would need
// sha256sum's escapes are not engine files.
bool isPlainManifestName(const QString &path)
{
    return !path.contains(QLatin1Char('\n')) && !path.contains(QLatin1Char('\r')) &&
           !path.contains(QLatin1Char('\\'));
}

// Resolves links and relative parts, and gives an empty string when the path does not exist.
// Manifest sections are keyed by this form, so two spellings of one directory find the same
// section.
QString canonicalDirectory(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

// The manifest's text, read only from a private file of root's.
QByteArray readManifest(const QString &manifestPath, QString &problem)
{
    const QByteArray nativeManifest = QFile::encodeName(manifestPath);
    const int fd = open(nativeManifest.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        problem = QStringLiteral("%1 cannot be opened").arg(manifestPath);
        return QByteArray();
    }
    struct stat st;
    QByteArray manifest;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && closedToOthers(st) &&
        st.st_size <= kMaxManifestBytes) {
        // A QFile opened on an existing descriptor does not close it by default, so the close
        // below remains this function's job on both branches.
        QFile file;
        if (file.open(fd, QIODevice::ReadOnly))
            manifest = file.read(kMaxManifestBytes + 1);
    } else {
        problem = QStringLiteral("%1 is not a private file of root").arg(manifestPath);
    }
    close(fd);
    // Covers an empty file as well as a failed read. An earlier problem text is kept, so callers
    // must pass in an empty one for this message to appear.
    if (manifest.isEmpty() && problem.isEmpty())
        problem = QStringLiteral("%1 is empty").arg(manifestPath);
    return manifest;
}

// The lines of the manifest's section for one engine directory: a section
// opens with "# <directory>" (a moved staging directory adds one for its
// new place). False when the manifest holds no section for it.
bool manifestSection(const QByteArray &manifest, const QString &root, QList<QByteArray> &section)
{
    section.clear();
    bool found = false;
    bool inside = false;
    // The header is compared as a whole line, so a section for /a/rux is not taken for /a/rux2.
    const QByteArray header = "# " + QFile::encodeName(root);
    const QList<QByteArray> lines = manifest.split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("# ")) {
            // Only the first matching section counts; a repeated header for the same directory
            // does not reopen it. Any other header ends the current section. The text's final
            // newline yields an empty last line, which callers have to skip.
            inside = !found && line == header;
            found = found || inside;
            continue;
        }
        if (inside)
            section << line;
    }
    return found;
}

} // namespace

// The manifest sits in the version directory, outside the per-engine state, so all adapters share
// one file whatever their engine directory.
QString CVRRUXAdapter::engineDigestsFilePath()
{
    return QDir::cleanPath(CGlobal::versionDirectoryPath()) + QLatin1Char('/') + kManifestName;
}

// The files the manifest lists: the required files where the file check
// finds them, the executable, and every regular file under x64 and rest.
bool CVRRUXAdapter::collectEngineFiles(QStringList &paths, QString &problem)
{
    const QString root = canonicalDirectory(m_engineDirectory);
    if (root.isEmpty()) {
        problem = QStringLiteral("%1 does not exist").arg(m_engineDirectory);
        return false;
    }
    // The staging check gets the path as the caller gave it, while the directory check gets the
    // resolved one that the manifest will name.
    if (!CGlobal::checkStagingDirectoryTree(m_engineDirectory, problem) ||
        !checkTreeDirectory(root, problem))
        return false;
    // The search order is the engine directory itself, then x64, then rest; the first directory
    // holding a required name wins.
    const QStringList subdirectories{QString(), QStringLiteral("/x64"), QStringLiteral("/rest")};
    for (const QString &required : qAsConst(m_requiredFiles)) {
        for (const QString &sub : subdirectories) {
            const QString dir = root + sub;
            // Hidden and system entries are included so that a broken link bearing a required name
            // is found too; hashEngineFile then refuses it rather than the name being passed over.
            const QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                          QDir::System | QDir::Hidden);
            const auto it = std::find_if(names.begin(), names.end(), [&](const QString &n) {
                return n.compare(required, Qt::CaseInsensitive) == 0;
            });
            if (it != names.end()) {
                // The name is recorded as spelled on disk, not as in the required list, because
                // the file is later opened by this exact path.
                paths << dir + QLatin1Char('/') + *it;
                break;
            }
        }
    }
    // The second required file is the executable, so the list must hold at least two names. It is
    // added without looking for it: if it is missing, hashing fails and no manifest is written.
    paths << root + QStringLiteral("/x64/") + m_requiredFiles.at(1);
    for (const QString &sub : {QStringLiteral("/x64"), QStringLiteral("/rest")}) {
        const QString dir = root + sub;
        struct stat st;
        // An absent subdirectory is skipped. Any other lstat error falls through to walkTree,
        // which reports it.
        if (lstat(QFile::encodeName(dir).constData(), &st) != 0 && errno == ENOENT)
            continue;
        if (!walkTree(dir, 0, paths, problem))
            return false;
    }
    // A required file inside x64 or rest is found by the name search and again by the walk, and
    // should be listed once.
    paths.removeDuplicates();
    for (const QString &path : qAsConst(paths)) {
        if (!isPlainManifestName(path)) {
            problem = QStringLiteral("%1 has a name no manifest can hold").arg(path);
            return false;
        }
    }
    return true;
}

// Collects the paths, hashes each one and writes the manifest only when all succeeded, so a file
// that cannot be hashed leaves an earlier manifest untouched. The new text holds one section, for
// this engine directory; sections added by extendEngineDigests are not carried over.
int CVRRUXAdapter::recordEngineDigests()
{
    QStringList paths;
    QString problem;
    QByteArray manifest;
    bool ok = collectEngineFiles(paths, problem);
    if (ok) {
        manifest = "# " + QFile::encodeName(canonicalDirectory(m_engineDirectory)) + "\n";
        for (const QString &path : qAsConst(paths)) {
            const QByteArray digest = hashEngineFile(path, problem);
            if (digest.isEmpty()) {
                ok = false;
                break;
            }
            // Each line is 64 hex characters, two blanks and the absolute path. checkEngineFiles
            // relies on the blanks starting at offset 64.
            manifest += digest + "  " + QFile::encodeName(path) + "\n";
        }
    }
    if (ok) {
        const QString documents = QDir::cleanPath(CGlobal::versionDirectoryPath());
        const QByteArray native = QFile::encodeName(documents);
        // An existing directory is fine. mkdir creates just the last level, so a missing parent
        // makes the recording fail.
        if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            ok = false;
        ok = ok && CGlobal::writeFileAtomic(manifest, engineDigestsFilePath(), 0600);
        if (!ok)
            problem = QStringLiteral("%1 cannot be written").arg(engineDigestsFilePath());
    }
    if (!ok) {
        ENGINE_LOG(CLogger::ERROR,
                   QStringLiteral("Failed to record the engine files of %1: %2")
                       .arg(m_engineDirectory, problem),
                   0);
        return 1;
    }
    ENGINE_LOG(CLogger::INFO,
               QStringLiteral("Recorded %1 engine files of %2 in %3")
                   .arg(paths.size())
                   .arg(m_engineDirectory, engineDigestsFilePath()),
               0);
    return 0;
}

// Checks from the outside in: the path as given, the resolved directory, the manifest, then each
// listed file with the directories leading to it. It stops at the first difference, and each
// refusal comes with a text in problem.
bool CVRRUXAdapter::checkEngineFiles(QString &problem)
{
    // readManifest sets its own message for an empty manifest only while this is empty, so text
    // left by the caller would hide it.
    problem.clear();
    struct stat st;
    const QByteArray given = QFile::encodeName(m_engineDirectory);
    if (lstat(given.constData(), &st) != 0) {
        problem = QStringLiteral("%1 does not exist").arg(m_engineDirectory);
        return false;
    }
    // The path as given, links and all: a link anywhere on it is refused.
    if (!CGlobal::checkStagingDirectoryTree(m_engineDirectory, problem))
        return false;
    const QString root = canonicalDirectory(m_engineDirectory);
    if (root.isEmpty() || !checkTreeDirectory(root, problem))
        return false;

    const QString manifestPath = engineDigestsFilePath();
    const QByteArray manifest = readManifest(manifestPath, problem);
    if (manifest.isEmpty())
        return false;

    QList<QByteArray> lines;
    if (!manifestSection(manifest, root, lines)) {
        problem = QStringLiteral("%1 was recorded for another engine directory").arg(manifestPath);
        return false;
    }
    // The engine directory has just been checked, so it seeds the set. A directory enters the set
    // only after its parents, which lets the climb below stop at the first known one.
    QSet<QString> checkedDirectories{root};
    int files = 0;
    for (const QByteArray &line : qAsConst(lines)) {
        if (line.isEmpty())
            continue;
        const int gap = line.indexOf("  ");
        const QByteArray digest = line.left(gap);
        const QString path = QFile::decodeName(line.mid(gap + 2));
        // Without a double blank gap is -1 and the line is refused here. The slash after root
        // keeps /a/rux2/f out of /a/rux, and the dot tests stop a path such as /a/rux/../f, which
        // has the right prefix but leads elsewhere.
        if (gap != 64 || !path.startsWith(root + QLatin1Char('/')) ||
            path.contains(QStringLiteral("/../")) || path.contains(QStringLiteral("/./"))) {
            problem =
                QStringLiteral("%1 holds a line that is not an engine file").arg(manifestPath);
            return false;
        }
        // Every directory from the engine directory down to the file.
        QString dir = QFileInfo(path).path();
        QStringList chain;
        // Climbs from the file and prepends, so that parents are checked before children. For root
        // /r and file /r/x64/a/f the chain becomes /r/x64, /r/x64/a; a second file in /r/x64/a
        // gives an empty chain.
        while (dir != root && dir.startsWith(root + QLatin1Char('/')) &&
               !checkedDirectories.contains(dir)) {
            chain.prepend(dir);
            dir = QFileInfo(dir).path();
        }
        for (const QString &d : qAsConst(chain)) {
            if (!checkTreeDirectory(d, problem))
                return false;
            checkedDirectories.insert(d);
        }
        const QByteArray actual = hashEngineFile(path, problem);
        if (actual.isEmpty())
            return false;
        // The comparison is exact, which works because hashDescriptor writes lower-case hex both
        // when recording and when checking.
        if (actual != digest) {
            problem = QStringLiteral("%1 does not hash as recorded").arg(path);
            return false;
        }
        ++files;
    }
    // A section with a header but no file lines would otherwise pass with nothing verified.
    if (files == 0) {
        problem = QStringLiteral("%1 lists no files").arg(manifestPath);
        return false;
    }
    return true;
}

// Rehashes the copy's files against the digests of the original's section and appends a section
// for the copy's directory. The original's files are not read again, and its section stays in
// place.
int CVRRUXAdapter::extendEngineDigests(const QString &engineDirectory, const QString &copy)
{
    const QString manifestPath = engineDigestsFilePath();
    const QString root = canonicalDirectory(engineDirectory);
    const QString copyRoot = canonicalDirectory(copy);
    QString problem;
    QByteArray manifest = readManifest(manifestPath, problem);
    QList<QByteArray> lines;
    // No engine recorded there: nothing to vouch for.
    if (manifest.isEmpty() || root.isEmpty() || !manifestSection(manifest, root, lines))
        return 0;
    bool ok = !copyRoot.isEmpty();
    if (!ok)
        problem = QStringLiteral("%1 does not exist").arg(copy);
    QList<QByteArray> copied;
    // A section already present for the copy is left as it is and counts as success, so a repeated
    // call adds no duplicate.
    if (ok && !manifestSection(manifest, copyRoot, copied)) {
        QByteArray section = "# " + QFile::encodeName(copyRoot) + "\n";
        for (const QByteArray &line : qAsConst(lines)) {
            if (line.isEmpty())
                continue;
            const int gap = line.indexOf("  ");
            const QString path = QFile::decodeName(line.mid(gap + 2));
            if (gap != 64 || !path.startsWith(root + QLatin1Char('/'))) {
                problem =
                    QStringLiteral("%1 holds a line that is not an engine file").arg(manifestPath);
                ok = false;
                break;
            }
            // The copy of each recorded file hashes as the original did.
            const QString moved = copyRoot + path.mid(root.size());
            // A failed hash is empty and so never equals the 64 recorded characters;
            // hashEngineFile has then filled in the problem. An empty problem therefore means the
            // file was readable but differs.
            if (hashEngineFile(moved, problem) != line.left(gap)) {
                if (problem.isEmpty())
                    problem = QStringLiteral("%1 does not hash as recorded").arg(moved);
                ok = false;
                break;
            }
            section += line.left(gap) + "  " + QFile::encodeName(moved) + "\n";
        }
        // Without a final newline the new header would be glued to the last file line, and
        // manifestSection would not recognise it.
        if (!manifest.endsWith('\n'))
            manifest += '\n';
        // The whole text is written again with the new section at the end; after any failed file
        // nothing is written and the manifest still covers the original alone.
        ok = ok && CGlobal::writeFileAtomic(manifest + section, manifestPath, 0600);
    }
    if (!ok) {
        ENGINE_LOG(CLogger::ERROR,
                   QStringLiteral("Failed to record the engine files of %1 for %2: %3")
                       .arg(engineDirectory, copy, problem),
                   0);
        return 1;
    }
    return 0;
}
