// One configuration task's program: fetched from the BMC's blob store in
// its chunks, joined, checked against the staged keys and run.
#include "configurecommandexecutor.h"

#include "rest/zevadapter.h"

#include "global.h"
#include "hintent.h"
#include "kivconstants.h"
#include "kivsettings.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#define CONFIGURE_LOG(level, message)                                                              \
    KIV_LOG_AS(CConfigureCommandExecutor::LOG_SOURCE, (level), (message), 0)

namespace {

const QString kPython = QStringLiteral("python");
const QString kGpg = QStringLiteral("gpg");
const QString kBiosName = QStringLiteral("biosActuatorZIP");
const QString kStorageName = QStringLiteral("localStorageActuatorZIP");
// gpg's bound for a key import or a check: the program's, so that a time
// scale shortens the whole run alike.
constexpr int kGpgTimeoutMs = CConfigureCommandExecutor::PROGRAM_TIMEOUT_MS;

bool same(const QString &a, const char *b)
{
    return a.compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

// A blob namespace or file name that stays one word in the blob route and
// one file inside the configure directory.
bool isPlainName(const QString &name)
{
    // The name is put unquoted into the blob client's option text, so blanks must not pass. An
    // empty name, as the last part of "a/b/", fails the minimum length of 1; "." and ".." consist
    // of allowed characters and are therefore excluded by name.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._-]{1,255}$"));
    return name != QLatin1String(".") && name != QLatin1String("..") &&
           plain.match(name).hasMatch();
}

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

// Removes what is at the path without following it; a missing entry is
// fine. False when something stays.
bool removeEntry(const QString &path)
{
    const QByteArray p = native(path);
    struct stat st;
    if (lstat(p.constData(), &st) != 0)
        return errno == ENOENT;
    // A directory is left in place and reported as staying, since callers need the path free for a
    // file.
    if (S_ISDIR(st.st_mode))
        return false;
    return unlink(p.constData()) == 0;
}

// write may take fewer bytes than offered, so the pointer moves on by what was accepted until
// nothing is left. An interrupted call is repeated; a return of 0 counts as failure, which keeps
// the loop from spinning.
bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// Appends the regular file at path (never through a link) to fd.
bool appendFile(int fd, const QString &path)
{
    const int in = ::open(native(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    // The open descriptor is examined, not the path, so the file checked is the file read.
    bool ok = fstat(in, &st) == 0 && S_ISREG(st.st_mode);
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    while (ok) {
        const ssize_t n = ::read(in, buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        ok = writeAll(fd, buffer.constData(), n);
    }
    ::close(in);
    return ok;
}

// Numbered keys in the order of their number: digits without leading
// zeros compared by length, then as text; equal numbers in text order.
bool chunkBefore(const QString &a, const QString &b, int baseLength)
{
    // For "biosActuatorZIP10" the base length is 15 and the digits are "10". The loop stops before
    // the last digit, so "00" becomes "0" and not an empty text.
    auto digits = [baseLength](const QString &key) {
        QString d = key.mid(baseLength);
        int zeros = 0;
        while (zeros < d.size() - 1 && d.at(zeros) == QLatin1Char('0'))
            ++zeros;
        return d.mid(zeros);
    };
    const QString da = digits(a), db = digits(b);
    // Comparing lengths first puts chunk 2 before chunk 10, which plain text order would reverse,
    // and since no number is converted, long digit runs cannot overflow. "02" and "2" are equal
    // here and fall to the text order, "02" first.
    if (da.size() != db.size())
        return da.size() < db.size();
    if (da != db)
        return da < db;
    return a < b;
}

// A private gpg home in the agent's own directory, removed with
// everything in it when the check is done.
class GpgHome
{
public:
    GpgHome()
    {
        // mkdtemp writes the chosen name over the X's, so it needs this modifiable buffer. It
        // creates the directory for the owner alone; on failure m_path stays empty and ok() is
        // false.
        QByteArray pattern =
            native(CGlobal::m_logDir.absolutePath() + QStringLiteral("/gpgXXXXXX"));
        if (mkdtemp(pattern.data()))
            m_path = QFile::decodeName(pattern);
    }
    ~GpgHome()
    {
        // Without this return QDir would take the empty path as the working directory and remove
        // that.
        if (m_path.isEmpty())
            return;
        // An agent gpg may have started for the home goes with it.
        if (QFile::exists(m_path + QStringLiteral("/S.gpg-agent"))) {
            // The agent is stopped while its home still exists, because gpgconf finds it through
            // that directory.
            QByteArray out;
            (void)CGlobal::runProcess(QString(), QStringLiteral("gpgconf"),
                                      {QStringLiteral("--homedir"), m_path,
                                       QStringLiteral("--kill"), QStringLiteral("all")},
                                      out, kGpgTimeoutMs); // best effort
        }
        QDir(m_path).removeRecursively();
    }
    GpgHome(const GpgHome &) = delete;
    GpgHome &operator=(const GpgHome &) = delete;

    bool ok() const { return !m_path.isEmpty(); }
    // Both gpg runs of the check have to go through here: the private home keeps the user's own
    // keyring out, so that the staged keys alone count, and batch mode keeps gpg from waiting for
    // an answer.
    QStringList arguments(const QStringList &rest) const
    {
        return QStringList{QStringLiteral("--homedir"), m_path, QStringLiteral("--batch"),
                           QStringLiteral("--no-tty")} +
               rest;
    }

private:
    QString m_path;
};

// The primary-key fingerprint of the first VALIDSIG status line, empty
// when there is none.
QString validSignatureFingerprint(const QByteArray &status)
{
    for (const QByteArray &line : status.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        // Field 0 is the prefix, 1 the keyword and 2 the signing key's fingerprint. With the full
        // 12 fields, index 11 holds the primary key's, which differs from field 2 when a subkey
        // signed.
        if (fields.size() < 3 || fields.at(0) != "[GNUPG:]" || fields.at(1) != "VALIDSIG")
            continue;
        // The primary key's fingerprint is the last field; without it the
        // signing key is the primary key.
        return QString::fromLatin1(fields.size() >= 12 ? fields.at(11) : fields.at(2));
    }
    return QString();
}

// The fingerprints a signer must have, separated by blanks, commas or
// semicolons; empty when any staged key will do. set tells whether the
// setting is present: one present without a fingerprint trusts no one (an
// unquoted comma list reads as no text at all).
QStringList trustedFingerprints(bool &set)
{
    const CKivSettings settings = CKivSettings::load();
    const QString key = QLatin1String(CConfigureCommandExecutor::TRUSTED_FINGERPRINTS_KEY);
    set = settings.isSet(key);
    // The text "ab12, cd34;" gives "AB12" and "CD34". Blanks separate entries, so a fingerprint
    // must be written without inner spaces. The upper case lets verifyProgramSignature compare in
    // any letter case.
    QStringList out;
    for (const QString &f :
         settings.text(key, QString())
             .split(QRegularExpression(QStringLiteral("[\\s,;]+")), Qt::SkipEmptyParts))
        out << f.toUpper();
    return out;
}

// A program's own tree below the configure directory is bounded by this.
constexpr int kMaxEmptyDepth = 64;

// Removes every entry below the open directory, hidden ones too. Entries
// go by name: a link is removed, never followed; a directory on another
// device (a mount point) is never entered and fails the whole.
bool emptyTree(int dirFd, dev_t device, int depth, QString &problem)
{
    // closedir closes the descriptor behind the listing, while dirFd is still needed in the loop
    // and belongs to the caller, so the listing gets a duplicate.
    const int listFd = ::dup(dirFd);
    DIR *dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!dir) {
        // fdopendir takes over the descriptor only on success.
        if (listFd >= 0)
            ::close(listFd);
        problem = QStringLiteral("it cannot be read");
        return false;
    }
    bool ok = true;
    while (ok) {
        // readdir returns null both at the end and on an error; errno, cleared beforehand, tells
        // them apart.
        errno = 0;
        const dirent *entry = readdir(dir);
        if (!entry) {
            if (errno != 0) {
                problem = QStringLiteral("it cannot be read");
                ok = false;
            }
            break;
        }
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;
            ok = false;
        } else if (!S_ISDIR(st.st_mode)) {
            ok = unlinkat(dirFd, name, 0) == 0 || errno == ENOENT;
        } else if (st.st_dev != device) {
            problem = QStringLiteral("%1 is a mount point").arg(QString::fromLocal8Bit(name));
            ok = false;
        } else if (depth >= kMaxEmptyDepth) {
            // The configure directory is depth 0, so a directory 64 levels below it is still
            // entered and one at level 65 is refused, even when empty. The limit also bounds the
            // recursion and the open descriptors, two for each level.
            problem = QStringLiteral("%1 lies too deep").arg(QString::fromLocal8Bit(name));
            ok = false;
        } else {
            const int child = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat opened;
            // What was opened must be what was examined: no swap for a
            // link or a mount in between.
            ok = child >= 0 && fstat(child, &opened) == 0 && opened.st_dev == st.st_dev &&
                 opened.st_ino == st.st_ino && emptyTree(child, device, depth + 1, problem);
            if (child >= 0)
                ::close(child);
            // AT_REMOVEDIR removes just an empty directory, so this waits until the recursion has
            // succeeded.
            ok = ok && unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
        }
        // A reason set deeper down is kept, so the message names the entry that failed and not its
        // parents.
        if (!ok && problem.isEmpty()) {
            const QString reason = QString::fromLocal8Bit(strerror(errno));
            problem = QStringLiteral("%1 cannot be removed: %2")
                          .arg(QString::fromLocal8Bit(name), reason);
        }
    }
    closedir(dir);
    return ok;
}

} // namespace

QString CConfigureCommandExecutor::defaultStagingPath()
{
    return CGlobal::m_logDir.absolutePath() + QStringLiteral("/stagingdirectory");
}

// An unlisted code gives one common id, and a type other than BIOS uses the storage table. Exit
// code 5, for instance, is "LssReinitializeControllerFailed" for storage and
// "IncorrectExitCodeForConfigure" for BIOS, whose table has no 5.
QString CConfigureCommandExecutor::getMessageIdForExitCode(int exitCode, const QString &type)
{
    static const std::map<int, const char *> bios = {
        {0, "Success"},
        {1, "BiosSettingFailLoadSettingsBlob"},
        {2, "BiosSettingFailLoadCurrentSettings"},
        {3, "BiosSettingFailApplySettings"},
        {4, "BiosSettingFailValidateSettings"},
        {101, "BiosSettingInternalError"},
        {201, "BiosWriteResultToBlobFailed"},
    };
    // Code 16 is a success here, and runConfiguration tests for it by number; the two must change
    // together.
    static const std::map<int, const char *> storage = {
        {0, "Success"},
        {1, "LssStorageSettingFailLoadSettingsBlob"},
        {2, "LssFailEstablishInitialState"},
        {3, "LssFailEstablishReadControllerNode"},
        {4, "LssMismatchConfigurationsNotSupportedEncryption"},
        {5, "LssReinitializeControllerFailed"},
        {6, "LssInternalError"},
        {7, "LssMultipleLogicalDrives"},
        {8, "LssMismatchGuid"},
        {9, "LssMismatchConfigurationsNotSupported"},
        {10, "LssLogicalDriveAddFailed"},
        {11, "LssSetPriorityNoneFailed"},
        {13, "LssInternalErrorDuringExecution"},
        {14, "LssWriteResultToBlobFailed"},
        {15, "LssMismatchConfigurationsNotSupportedOrvDrivetype"},
        {16, "Success"},
        {111, "LssSetPriorityPrimaryFailed"},
        {170, "LssNoLogicalDriveResent"},
        {171, "LssT318QMismatchGuid"},
        {173, "LssUnableDeleteLogicalDrive"},
    };
    const std::map<int, const char *> &table = same(type, "BIOS") ? bios : storage;
    const auto it = table.find(exitCode);
    return QLatin1String(it == table.end() ? "IncorrectExitCodeForConfigure" : it->second);
}

// Picks the type's chunks out of a blob listing with one key a line. A listing of
// biosActuatorZIP10, biosActuatorZIP2, biosActuatorZIP and biosActuatorZIPx gives the 2, then the
// 10: x is no number, and the bare name counts only when there is no numbered chunk. A listing
// without a match gives an empty list, which aggregateChunks treats as a failure.
QStringList CConfigureCommandExecutor::chunkKeys(const QString &listing, const QString &type)
{
    const QString base = same(type, "BIOS") ? kBiosName : kStorageName;
    const int nul = listing.indexOf(QChar(0));
    const QString text = nul >= 0 ? listing.left(nul) : listing;
    // A key listed twice is taken once, as joining its chunk twice would spoil the program.
    QStringList numbered;
    bool unnumbered = false;
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (!line.startsWith(base))
            continue;
        const QString rest = line.mid(base.size());
        bool digitsOnly = true;
        for (const QChar c : rest)
            digitsOnly = digitsOnly && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        if (!digitsOnly)
            continue;
        if (rest.isEmpty())
            unnumbered = true;
        else if (!numbered.contains(line))
            numbered << line;
    }
    if (numbered.isEmpty())
        return unnumbered ? QStringList{base} : QStringList();
    if (unnumbered)
        CONFIGURE_LOG(CLogger::WARN,
                      QStringLiteral("Chunk %1 ignored: numbered chunks are present").arg(base));
    const int baseLength = base.size();
    std::sort(numbered.begin(), numbered.end(), [baseLength](const QString &a, const QString &b) {
        return chunkBefore(a, b, baseLength);
    });
    return numbered;
}

bool CConfigureCommandExecutor::prepareConfigureDirectory(const QString &directory,
                                                          QString &problem)
{
    QString path = directory;
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (!CGlobal::checkStagingDirectoryTree(path, problem))
        return false;
    // Missing components are made root's own; one made by someone else
    // meanwhile is caught by the second check.
    QString walk;
    // For "/a/b/configure" this tries /a, /a/b and /a/b/configure in turn. Existing components
    // keep their mode, and new ones are open to the owner alone.
    for (const QString &part : path.mid(1).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        walk += QLatin1Char('/') + part;
        if (mkdir(native(walk).constData(), 0700) != 0 && errno != EEXIST)
            break; // shows later as missing files
    }
    return CGlobal::checkStagingDirectoryTree(path, problem);
}

bool CConfigureCommandExecutor::emptyConfigureDirectory(const QString &directory, QString &problem)
{
    // A bind mount of the same file system shows only in the kernel's list.
    if (!CGlobal::checkNoMountPointBelow(directory, problem))
        return false;
    // Opening without following a link ties emptyTree to the directory itself; the device number
    // read from the descriptor is the one each subdirectory must share to be entered.
    const int fd =
        ::open(native(directory).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        // The reason is composed before close, which may change errno.
        problem =
            QStringLiteral("it cannot be opened: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    const bool ok = emptyTree(fd, st.st_dev, 0, problem);
    ::close(fd);
    return ok;
}

// Returns the path even when the fetch failed. The caller's list thus keeps a place for the lost
// chunk, and joining fails on it instead of skipping it; a lone lost chunk is noticed when
// verifyProgramSignature looks for the program.
QString CConfigureCommandExecutor::copyFromBlob(const QString &key, const QString &directory)
{
    if (key.isEmpty()) {
        CONFIGURE_LOG(CLogger::ERROR,
                      QStringLiteral("Copying of file %1 from Blob failed").arg(key));
        return QString();
    }
    const QString path = directory + key;
    // The blob client writes to the path: nothing there may redirect it.
    if (!removeEntry(path)) {
        CONFIGURE_LOG(CLogger::ERROR,
                      QStringLiteral("Copying of file %1 from Blob failed").arg(key));
        return path;
    }
    QString response, etag;
    const int code =
        m_restAdapter ? m_restAdapter->perform(
                            QString(KIVConst::OP_VRGOOEY),
                            QStringLiteral("--read --key %1 --namespace tmp -f %2").arg(key, path),
                            response, etag, CHIntent())
                      : 1;
    // A cut read must not pass for the chunk.
    if (code != 0) {
        CONFIGURE_LOG(CLogger::ERROR,
                      QStringLiteral("Copying of file %1 from Blob failed").arg(key));
        (void)removeEntry(path);
    }
    return path;
}

// A lone chunk stays under its own key name; several are joined under the type's base name. The
// last part of ProgramName has to name a file this leaves in the directory, or the signature check
// finds no program.
bool CConfigureCommandExecutor::aggregateChunks(const QString &type, const QString &directory,
                                                const QStringList &paths)
{
    if (paths.isEmpty()) {
        CONFIGURE_LOG(
            CLogger::ERROR,
            QStringLiteral("Copy from Blob failed. No matching file found in staging path"));
        return true;
    }
    if (paths.size() == 1) {
        CONFIGURE_LOG(
            CLogger::INFO,
            QStringLiteral("Aggregation of files not needed. Only a single file present"));
        return false;
    }
    const QString joined = same(type, "BIOS") ? kBiosName : kStorageName;
    const QString target = directory + joined;
    // The temporary file lies in the target's directory, so the rename stays within one file
    // system, and the joined name appears only once all chunks are in.
    QByteArray temp = native(directory + QStringLiteral(".join-XXXXXX"));
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    bool ok = fd >= 0;
    if (ok) {
        for (const QString &path : paths) {
            ok = appendFile(fd, path);
            if (!ok)
                break;
        }
        // Both calls stand before ok in their expressions, so the descriptor is closed even after
        // a failed append, and a write error that surfaces this late still counts.
        ok = (fsync(fd) == 0) && ok;
        ok = (::close(fd) == 0) && ok;
        ok = ok && removeEntry(target) && rename(temp.constData(), native(target).constData()) == 0;
        if (!ok)
            (void)unlink(temp.constData());
    }
    if (!ok) {
        CONFIGURE_LOG(CLogger::ERROR,
                      QStringLiteral("Aggregation of chunks failed for %1. Command used is %2. "
                                     "Configure operation will fail")
                          .arg(joined, paths.join(QLatin1Char(' '))));
        return true;
    }
    CONFIGURE_LOG(CLogger::INFO,
                  QStringLiteral("Aggregation of files done. File created in staging directory"));
    return false;
}

// Imports the staged public keys into a fresh gpg home and checks the program against its detached
// signature, expected in the signature folder under the program's name plus ".sig". Doubt means
// refusal: no key, no home, a failed gpg run or a missing fingerprint each return true.
bool CConfigureCommandExecutor::verifyProgramSignature(const QString &directory,
                                                       const QString &name)
{
    const QString program = directory + name;
    struct stat st;
    if (lstat(native(program).constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
        CONFIGURE_LOG(CLogger::ERROR, QStringLiteral("The location does not have any public key "
                                                     "files or unable to read the location"));
        return true;
    }
    const QString folder = QLatin1String(SIGNATURE_FOLDER);
    QStringList keys;
    const QStringList names = QDir(folder).entryList(
        {QStringLiteral("*.pub")}, QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString &entry : names) {
        struct stat kst;
        if (lstat(native(folder + entry).constData(), &kst) == 0 && S_ISREG(kst.st_mode))
            keys << folder + entry;
    }
    // Lives to the end of the method, since the verification needs the keyring that the import
    // fills.
    GpgHome home;
    QByteArray out, err;
    int exitCode = -1;
    if (keys.isEmpty() || !home.ok() ||
        !CGlobal::runProcessWithExitCode(
            QString(), kGpg, home.arguments(QStringList{QStringLiteral("--import")} + keys), out,
            err, exitCode, kGpgTimeoutMs) ||
        exitCode != 0) {
        CONFIGURE_LOG(CLogger::ERROR, QStringLiteral("Unable to import any public key files or "
                                                     "unable to read the location"));
        return true;
    }
    // Status lines go to descriptor 1, so they arrive in out, where the fingerprint is looked for.
    // A clock that makes the signature seem older than its key gives a warning and no refusal.
    const QStringList verify{QStringLiteral("--status-fd"),
                             QStringLiteral("1"),
                             QStringLiteral("--ignore-time-conflict"),
                             QStringLiteral("--verify"),
                             folder + name + QStringLiteral(".sig"),
                             program};
    exitCode = -1;
    const bool ran = CGlobal::runProcessWithExitCode(QString(), kGpg, home.arguments(verify), out,
                                                     err, exitCode, kGpgTimeoutMs);
    const QString signer = ran && exitCode == 0 ? validSignatureFingerprint(out) : QString();
    bool restricted = false;
    const QStringList trusted = trustedFingerprints(restricted);
    if (restricted && trusted.isEmpty())
        CONFIGURE_LOG(CLogger::ERROR, QStringLiteral("Setting %1 lists no fingerprint: no signer "
                                                     "is trusted")
                                          .arg(QLatin1String(TRUSTED_FINGERPRINTS_KEY)));
    // Without the setting, a valid signature by a staged key is enough. With it the signer must
    // also be listed, and an empty list contains nobody, so it refuses them all.
    if (signer.isEmpty() || (restricted && !trusted.contains(signer.toUpper()))) {
        CONFIGURE_LOG(CLogger::ERROR,
                      QStringLiteral("The GPG verification of the file %1 failed").arg(name));
        return true;
    }
    CONFIGURE_LOG(CLogger::INFO, QStringLiteral("Verification of the file %1 completed "
                                                "successfully. Proceeding to configure the device.")
                                     .arg(name));
    return false;
}

// Takes one task from "Running" to its final state. Each way out records that state, through fail
// or at the end, and returns 0 or 1 to match. A new return must do the same, or the task stays
// "Running" and the next run declares it failed.
int CConfigureCommandExecutor::runConfiguration(const HSharedPtr &properties, int position)
{
    bool ok = false;
    const HSharedPtr baseline =
        properties ? properties->getHIntent(QStringLiteral("BaselineSettings"), ok) : HSharedPtr();
    const QString programName =
        baseline ? baseline->getString(QStringLiteral("ProgramName"), ok) : QString();
    const QString type = baseline ? baseline->getString(QStringLiteral("Type"), ok) : QString();
    // Marks the task failed with the given id and yields 1, so a step can end the run in one
    // return. With show false the id is recorded without being displayed here.
    auto fail = [this, position](const char *id, bool show) {
        if (show)
            displayMessage(QLatin1String(id), true, true, Information, 0);
        updateTaskState(position, QLatin1String(id), 2);
        return 1;
    };

    if (!programName.contains(QLatin1Char('/')))
        return fail("InvalidConfigureScript", true);
    // "/ns/file" splits into "", "ns" and "file": three parts, the last naming the program and the
    // one before it the blob namespace. "ns/file" has two parts and counts as having no namespace
    // to list, so it finds no chunks and ends in "ScriptReadFromBlobFailed".
    const QStringList parts = programName.split(QLatin1Char('/'));
    const QString fileName = parts.last();
    const bool listed = parts.size() >= 3;
    if (!isPlainName(fileName) || (listed && !isPlainName(parts.at(parts.size() - 2))))
        return fail("InvalidConfigureScript", true);

    // The trailing slash is needed, since the file paths are formed by appending a name to it.
    const QString directory = defaultStagingPath() + QStringLiteral("/configure/");
    QString problem;
    if (!prepareConfigureDirectory(directory, problem)) {
        CONFIGURE_LOG(
            CLogger::ERROR,
            QStringLiteral("Configure directory %1 cannot be used: %2").arg(directory, problem));
        return fail("ScriptReadFromBlobFailed", true);
    }

    // What an earlier task fetched must not be verified or run for this one.
    if (!emptyConfigureDirectory(directory, problem)) {
        CONFIGURE_LOG(
            CLogger::ERROR,
            QStringLiteral("Configure directory %1 cannot be used: %2").arg(directory, problem));
        return fail("ScriptReadFromBlobFailed", true);
    }

    // Stays empty without a namespace or an adapter; chunkKeys then finds nothing and
    // aggregateChunks reports the failure.
    QString listing;
    if (listed && m_restAdapter) {
        QString etag;
        (void)m_restAdapter->perform(
            QString(KIVConst::OP_VRGOOEY),
            QStringLiteral("--list --namespace %1").arg(parts.at(parts.size() - 2)), listing, etag,
            CHIntent()); // an unreadable listing finds no chunk
    }
    QStringList chunks;
    for (const QString &key : chunkKeys(listing, type))
        chunks << copyFromBlob(key, directory);

    if (aggregateChunks(type, directory, chunks))
        return fail("ScriptReadFromBlobFailed", true);
    if (verifyProgramSignature(directory, fileName))
        return fail("SignatureValidationFailed", true);

    // This is the path verifyProgramSignature checked, so no step that writes to the directory may
    // come between the check and the run.
    const QStringList arguments{directory + fileName};
    CONFIGURE_LOG(
        CLogger::INFO,
        QStringLiteral("Running command %1 %2").arg(kPython, arguments.join(QLatin1Char(' '))));
    QByteArray out, err;
    // The limit is 4500000 ms, 75 minutes before any scaling. When the call fails there is no exit
    // code to translate, so a fixed id is recorded.
    int exitCode = 0;
    // The program dies with the agent: a run found dead left no program
    // behind that still changes the server.
    if (!CGlobal::runProcessEndingWithAgent(directory, kPython, arguments, out, err, exitCode,
                                            PROGRAM_TIMEOUT_MS, {})) {
        CONFIGURE_LOG(CLogger::INFO, QStringLiteral("Unable to run configure script"));
        return fail("UnableToRunScript", false);
    }
    CONFIGURE_LOG(CLogger::INFO,
                  QStringLiteral("The exitCode for the configure process is %1").arg(exitCode));
    // Code 16 counts as success for storage alone; from a BIOS task it goes on to the table and
    // becomes "IncorrectExitCodeForConfigure".
    if (exitCode == 0 || (exitCode == 16 && same(type, "STORAGE"))) {
        updateTaskState(position, QStringLiteral("Success"), 0);
        return 0;
    }
    updateTaskState(position, getMessageIdForExitCode(exitCode, type), 2);
    return 1;
}
