// The stored BMC credentials: the connection record "CKIVOxaDetails" and
// the key file beside the program.
#include "zevadapter.h"

#include "core/cryptointerface.h"
#include "filelock.h"
#include "kivconstants.h"
#include "kivoxadetails.h"
#include "redfishlib.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps the BMC login, the client certificate and the baseline URI's credentials encrypted on disk
// and brings them back when needed. The secret is split: the record holds the passphrase and the
// encrypted texts, the key file holds the session key exported under that passphrase, so
// decrypting needs both. A save takes OxaDetailsLock, settles the keys with keysForSave, encrypts
// and then writes the record; only after that does the adapter take over the new login or
// certificate. A load reads both files under the same lock and imports the passphrase before the
// session key. Both files must pass checkCredentialFile before they are read.
const QString kRecord = QStringLiteral("CKIVOxaDetails");
const QString kPassphrase = QStringLiteral("passphrase");
const QString kUser = QStringLiteral("username");
const QString kPassword = QStringLiteral("password");
const QString kCertificate = QStringLiteral("certificatepath");
const QString kPrivateKey = QStringLiteral("privatekeypath");
const QString kPrivateKeyPassword = QStringLiteral("privatekeypassword");
const QString kProviderType = QStringLiteral("providertype");
const QString kIsRead = QStringLiteral("isread");
const QString kBaselineUri = QStringLiteral("baselineuri");
const QString kBaselineCredentials = QStringLiteral("baselinecredentials");

// Used for the adapter's key set and for the temporary one in wholeBaselineUri. Both import the
// same stored keys, so the two must be built with the same length.
constexpr int KEY_LENGTH = 32;
// How long a change of the record waits for another process's hold.
constexpr qint64 RECORD_LOCK_WAIT_MS = 60000;

// ---- what may be read -------------------------------------------------------

enum class FileState { Absent, Trusted, Refused };

// A credential file is read only when nobody but root can have written
// it or swapped it: root-owned, mode 0600, a plain file, in a root-owned
// directory that group and others cannot write.
FileState checkCredentialFile(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    // lstat looks at the name itself, so a symbolic link shows up as a link and fails the
    // regular-file test below instead of being judged by its target.
    if (::lstat(native.constData(), &st) != 0) {
        if (errno == ENOENT)
            return FileState::Absent;
        // Only ENOENT counts as absent. Another error, such as a denied search of the directory,
        // gives Refused, because a save that took it for absent would go on to create new keys or
        // a new record.
        ZEV_LOG(CLogger::ERROR,
                QStringLiteral("Unable to check %1: %2")
                    .arg(path, QString::fromLocal8Bit(strerror(errno))),
                0);
        return FileState::Refused;
    }
    QString problem;
    // The first failed test names the problem. The mask 07777 includes the setuid, setgid and
    // sticky bits, so the mode must be exactly 0600: 0640 is refused and logged as "0640", and
    // 0400 is refused too.
    if (!S_ISREG(st.st_mode))
        problem = QStringLiteral("not a regular file");
    else if (st.st_uid != 0)
        problem = QStringLiteral("not owned by root");
    else if ((st.st_mode & 07777) != 0600)
        problem =
            QStringLiteral("mode %1 is not 0600").arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    if (problem.isEmpty()) {
        // The directory matters as much as the file, since whoever can write it can rename another
        // file into place.
        const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
        struct stat dirStat;
        // stat follows links here, so the owner and mode tested are those of the real directory.
        // With mode 0755 the mask 022 leaves 0 and passes; with 0775 it leaves 020 and the file is
        // refused.
        if (::stat(dir.constData(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode))
            problem = QStringLiteral("its directory cannot be checked");
        else if (dirStat.st_uid != 0)
            problem = QStringLiteral("its directory is not owned by root");
        else if (dirStat.st_mode & 022)
            problem = QStringLiteral("its directory is writable by group or others");
    }
    if (problem.isEmpty())
        return FileState::Trusted;
    ZEV_LOG(CLogger::ERROR, QStringLiteral("Refusing to read %1: %2").arg(path, problem), 0);
    return FileState::Refused;
}

QString recordPath()
{
    return CHIntent::metadataFilePath(kRecord);
}

// The record when it is there and may be read; refused tells a file that
// exists but fails the check.
HSharedPtr readRecord(bool &refused)
{
    // Set on each path, so the caller's earlier value never leaks through. A null result with
    // refused still false means that the file is absent or that reading it failed.
    refused = false;
    const FileState state = checkCredentialFile(recordPath());
    if (state == FileState::Refused) {
        refused = true;
        return HSharedPtr();
    }
    if (state == FileState::Absent)
        return HSharedPtr();
    bool ok = false;
    HSharedPtr record = CHIntent::readMetadataFile(kRecord, ok);
    return ok ? record : HSharedPtr();
}

// For callers that treat a refused record like a missing one. Code that may create or overwrite
// the record needs the other overload, to keep its hands off a refused file.
HSharedPtr readRecord()
{
    bool refused = false;
    return readRecord(refused);
}

bool writeRecord(const HSharedPtr &record)
{
    bool ok = false;
    CHIntent::writeMetadataFile(record, kRecord, ok);
    return ok;
}

// A null record reads as empty text, so callers can ask for members without testing the record
// first; an empty result does not tell a missing record from an empty member.
QString recordText(const HSharedPtr &record, const QString &member)
{
    bool ok = false;
    return record ? record->getString(member, ok) : QString();
}

// One member of a stored record changed; the caller holds the record's lock.
bool rewriteMember(const QString &member, const QString &text)
{
    // Unlike storeRecordFields this never creates a record: without a readable one it returns
    // false and writes nothing. The record is read afresh, so members written a moment ago under
    // the same lock are kept.
    const HSharedPtr record = readRecord();
    return record && record->setString(member, text) && writeRecord(record);
}

// The key file's text; false when it is absent, refused or unreadable.
// Opened without following a link, so what was checked is what is read.
bool readKeyFile(const QString &path, QString &text, FileState &state)
{
    // state is filled in on success and failure alike, which lets keysForSave tell a refused file
    // from an absent one. text changes only when the whole file was read.
    state = checkCredentialFile(path);
    if (state != FileState::Trusted)
        return false;
    // O_NOFOLLOW makes the open fail if the last path component is a link, and O_CLOEXEC keeps the
    // descriptor out of programs this process starts.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read before any data arrived is no failure; the read is
        // simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        // The limit is tested after each append: 16 full buffers of 4096 bytes make exactly 65536
        // and still pass, one byte more ends the read with false. Memory use thus stays bounded
        // whatever the file's size.
        bytes.append(buffer, int(n));
        // A key file is one short hex text; anything larger is not ours.
        if (bytes.size() > 65536) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    text = QString::fromLocal8Bit(bytes);
    return true;
}

bool keyFileExists(const QString &path)
{
    // Tells only whether the name exists. A file that checkCredentialFile would refuse counts as
    // existing, and so does a link whose target is gone.
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// ---- the record's lock -------------------------------------------------------

std::recursive_mutex g_recordMutex;
// Descriptor and depth are shared by all OxaDetailsLock objects of the process and may be touched
// only while g_recordMutex is held. The descriptor is -1 while no file lock is held.
int g_recordLockFd = -1;
int g_recordLockDepth = 0;

int takeRecordLock()
{
    // The lock is a file of its own next to the record, named like it with ".lock" added. It is
    // left in place on release, so later holders open the same file.
    const QString path = recordPath() + QStringLiteral(".lock");
    const QByteArray native = QFile::encodeName(path);
    int fd = ::open(native.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {
        // The document directory of a fresh host: private from the start.
        const QByteArray dir = QFile::encodeName(QFileInfo(path).absolutePath());
        // EEXIST means another process made the directory between the failed open and this call,
        // which is as good as having made it here. mkdir creates one level only; if the parent is
        // missing too, fd stays negative and the error is logged.
        if (::mkdir(dir.constData(), 0700) == 0 || errno == EEXIST)
            fd = ::open(native.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        ZEV_LOG(CLogger::ERROR,
                QStringLiteral("Unable to open the lock file %1: %2")
                    .arg(path, QString::fromLocal8Bit(strerror(errno))),
                0);
        return -1;
    }
    // On success the descriptor passes to the caller, and the destructor of the outermost
    // OxaDetailsLock closes it. On a failed or timed-out wait it is closed here and -1 is
    // returned.
    if (lockFileWithin(fd, path, RECORD_LOCK_WAIT_MS))
        return fd;
    ::close(fd);
    return -1;
}

} // namespace

CRestAdapter::OxaDetailsLock::OxaDetailsLock() : m_fd(-1)
{
    // The mutex comes first, because it guards the depth and the descriptor and keeps other
    // threads out for the whole hold. It is recursive, so a method holding the lock can call
    // another that takes it.
    g_recordMutex.lock();
    // Only the outermost object takes the file lock. In a save with new keys, saveCredentials
    // raises the depth to 1, initKeys to 2 and storeRecordFields to 3, yet the file is locked
    // once.
    if (g_recordLockDepth++ == 0)
        g_recordLockFd = takeRecordLock();
    // Nested objects copy the outer result. If the outermost attempt failed they get -1 as well
    // and do not wait a second time, so callers must test ok() before touching the files.
    m_fd = g_recordLockFd;
}

CRestAdapter::OxaDetailsLock::~OxaDetailsLock()
{
    // The file lock goes only with the outermost object, and only if it was obtained. The mutex is
    // released last, since the lines before it still change the shared depth and descriptor.
    if (--g_recordLockDepth == 0 && g_recordLockFd >= 0) {
        ::flock(g_recordLockFd, LOCK_UN);
        ::close(g_recordLockFd);
        g_recordLockFd = -1;
    }
    g_recordMutex.unlock();
}

// ---- keys ------------------------------------------------------------------------

void CRestAdapter::replaceCrypto()
{
    // A new object is installed instead of clearing the old one. Code that copied the shared
    // pointer before, as initKeys and keysForSave do, can still use the former keys.
    m_crypto = std::make_shared<CCryptoInterface>(KEY_LENGTH);
}

// Makes a new passphrase and session key, re-encrypts what the record holds and stores all of it.
// Returns 0 or the first failing code; 1 stands for a failure of the lock, the files or the
// re-encryption.
int CRestAdapter::initKeys()
{
    OxaDetailsLock held;
    if (!held.ok())
        return 1;
    ZEV_LOG(CLogger::INFO, QStringLiteral("Initializing keys"), 0);
    // Entries stored under the keys held so far are carried over to the
    // new ones, so neither kind becomes unreadable.
    const std::shared_ptr<CCryptoInterface> previous = m_crypto;
    // previous must be copied before this call, which puts an empty key set into m_crypto. From
    // here on previous decrypts the old texts and m_crypto encrypts the new ones.
    replaceCrypto();
    ZEV_LOG(CLogger::DEBUG, QStringLiteral("Generate pass phrase using generateKey"), 0);
    // The passphrase is generated before the session key, because the export below wraps the
    // session key with it.
    int code = m_crypto->generateKey(CCryptoInterface::MasterKey);
    if (code != 0)
        return code;
    ZEV_LOG(CLogger::DEBUG, QStringLiteral("Generate AES key"), 0);
    code = m_crypto->generateKey(CCryptoInterface::SessionKey);
    if (code != 0)
        return code;
    ZEV_LOG(CLogger::INFO, QStringLiteral("Export the AES key using passphrase"), 0);
    QString wrapped;
    code = m_crypto->exportKey(CCryptoInterface::SessionKey, wrapped, true);
    if (code != 0)
        return code;

    // Re-encrypt before anything is written: a failure leaves the old
    // key file and record as they were.
    QString password, keyPassword, baseline;
    const HSharedPtr record = readRecord();
    // Without an earlier key set or a record there is nothing to carry over, and the three texts
    // stay empty.
    if (previous && record) {
        const QString oldPassword = recordText(record, kPassword);
        const QString oldKeyPassword = recordText(record, kPrivateKeyPassword);
        QString plain;
        // Only a failing encrypt stops the change of keys. A text that previous cannot decrypt is
        // passed over: its new text stays empty, and the writes below leave the stored member as
        // it is.
        if (!oldPassword.isEmpty() && previous->decrypt(oldPassword, plain) == 0 &&
            m_crypto->encrypt(plain, password) != 0)
            return 1;
        // Overwrites the clear text in place before the variable is used again for the next
        // secret.
        plain.fill(QLatin1Char('\0'));
        if (!oldKeyPassword.isEmpty() && previous->decrypt(oldKeyPassword, plain) == 0 &&
            m_crypto->encrypt(plain, keyPassword) != 0)
            return 1;
        plain.fill(QLatin1Char('\0'));
        const QString oldBaseline = recordText(record, kBaselineCredentials);
        if (!oldBaseline.isEmpty() && previous->decrypt(oldBaseline, plain) == 0 &&
            m_crypto->encrypt(plain, baseline) != 0)
            return 1;
        plain.fill(QLatin1Char('\0'));
    }

    ZEV_LOG(CLogger::INFO, QStringLiteral("Store AES key in file"), 0);
    // The file gets the wrapped session key only; the passphrase that opens it goes into the
    // record further down. Mode 0600 is what checkCredentialFile will demand at the next read.
    if (!CGlobal::writeFileAtomic(wrapped.toLocal8Bit(), m_keyFilePath, 0600)) {
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Failed to write AES key to file"), 0);
        return 1;
    }
    ZEV_LOG(CLogger::INFO, QStringLiteral("Export the passphrase"), 0);
    QString passphrase;
    code = m_crypto->exportKey(CCryptoInterface::MasterKey, passphrase, false);
    if (code != 0)
        return code;
    ZEV_LOG(CLogger::INFO, QStringLiteral("Store passphrase in DB"), 0);
    ZEV_LOG(CLogger::INFO, QStringLiteral("Store provider type %1 in DB").arg(0), 0);
    // The first call always runs, since it carries the new passphrase. The empty user name is
    // skipped by storeRecordFields and so stays as stored. The other two writes happen only if
    // there was a text to re-encrypt, and each nests in the lock already held.
    if (storeCredentialRecord(passphrase, QString(), password, 0) != 0 ||
        (!keyPassword.isEmpty() &&
         storeCertificateRecord(QString(), QString(), QString(), keyPassword, 0) != 0) ||
        (!baseline.isEmpty() && !rewriteMember(kBaselineCredentials, baseline))) {
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Failed to update Oxa credentials to DB"), 0);
        return 1;
    }
    return 0;
}

// Leaves m_crypto holding the keys that match the disk, creating them when there are none. The
// caller holds the record's lock across this call and its own write; otherwise another process
// could change the keys in between.
int CRestAdapter::keysForSave()
{
    bool recordRefused = false;
    // Only the flag is wanted here. The record is checked although the key file decides, because
    // initKeys would have to write to it.
    readRecord(recordRefused);
    QString content;
    FileState state = FileState::Absent;
    const bool read = readKeyFile(m_keyFilePath, content, state);
    // A file that fails the check is neither read nor replaced.
    if (recordRefused || state == FileState::Refused)
        return 1;
    // An absent key file and one that could not be read both lead to new keys; the refused case
    // has already returned.
    if (!read)
        return initKeys();
    if (content.isEmpty()) {
        ZEV_LOG(CLogger::INFO, QStringLiteral("File content is empty"), 0);
        return initKeys();
    }
    // The keys on disk are the ones every stored entry was encrypted
    // with: load them, also when this adapter already holds a set (it may
    // be older than what another process stored since).
    const std::shared_ptr<CCryptoInterface> held = m_crypto;
    // Passing false loads the keys alone and leaves the adapter's current login and certificate
    // untouched.
    const int code = loadStoredCredentials(false);
    if (code == 0)
        return 0;
    // Code 1, given among other cases for a missing record, leads to new keys. Other codes go back
    // to the caller, and the files stay as they are.
    if (code != 1)
        return code;
    // The failed load has already replaced m_crypto. The former set is put back because initKeys
    // takes it as the one to decrypt the stored entries with.
    m_crypto = held;
    return initKeys();
}

// ---- the record ------------------------------------------------------------------

namespace {

// One member of the record and its new text.
struct RecordField {
    // These are references, not copies. The texts passed in, temporaries such as QString()
    // included, live until the end of the full call expression, so a RecordField must not be kept
    // beyond that call.
    const QString &member;
    const QString &text;
};

// Writes the non-empty fields into the record (created when absent) under
// its lock; kind names the entry in the log ("credentials", "certificate").
int storeRecordFields(const QString &kind, std::initializer_list<RecordField> fields,
                      int providerType)
{
    CRestAdapter::OxaDetailsLock held;
    if (!held.ok())
        return 1;
    bool refused = false;
    // A refused record returns an error before anything is built, so a file that failed the check
    // is never replaced by a new entry.
    HSharedPtr record = readRecord(refused);
    if (refused)
        return 1;
    if (record) {
        ZEV_LOG(CLogger::INFO, QStringLiteral("DB contain Oxa %1, updating the entry").arg(kind),
                0);
    } else {
        ZEV_LOG(CLogger::INFO,
                QStringLiteral("DB does not contain Oxa %1, creating a new entry").arg(kind), 7);
        record = HSharedPtr(new CKIVOxaDetails());
    }
    bool ok = true;
    // An empty text means "leave this member alone". This is how saveCredentials keeps the stored
    // passphrase, and why emptying a member needs clearRecordFields instead.
    for (const RecordField &field : fields) {
        if (!field.text.isEmpty())
            ok = record->setString(field.member, field.text) && ok;
    }
    // Zero likewise means no change: the stored provider type stays.
    if (providerType != 0)
        ok = record->setInt(kProviderType, providerType) && ok;
    // The setter stands before "&& ok", so it runs even after an earlier failure. One failed
    // setter is enough to keep the record from being written.
    ok = record->setBool(kIsRead, false) && ok;
    return ok && writeRecord(record) ? 0 : 1;
}

// Empties the members of one kind in the stored record under its lock. The
// key file goes too once otherMember, of the other kind, and the baseline
// URI's credentials are empty: nothing left in the record needs the keys.
int clearRecordFields(const QString &kind, std::initializer_list<QString> members,
                      const QString &otherMember, const QString &keyFilePath)
{
    CRestAdapter::OxaDetailsLock held;
    if (!held.ok())
        return 1;
    bool refused = false;
    // Absent, unreadable and refused records all end in 1; only the first two get the "does not
    // contain" line, since the check has already logged a refusal.
    const HSharedPtr record = readRecord(refused);
    if (!record) {
        if (!refused)
            ZEV_LOG(CLogger::INFO,
                    QStringLiteral("DB does not contain Oxa %1, doing nothing").arg(kind), 0);
        return 1;
    }
    ZEV_LOG(CLogger::INFO, QStringLiteral("DB contain Oxa %1, removing it").arg(kind), 0);
    // The members are emptied in memory first. If one cannot be set, the function returns before
    // the write and the stored record is unchanged.
    for (const QString &member : members) {
        if (!record->setString(member, QString()))
            return 1;
    }
    if (!writeRecord(record))
        return 1;
    // The removal counts as done once the record is written, so a key file that cannot be deleted
    // gives a warning and the result stays 0.
    ZEV_LOG(CLogger::INFO, QStringLiteral("In success"), 0);
    // A key file left behind is only reused by the next save.
    if (recordText(record, otherMember).isEmpty() &&
        recordText(record, kBaselineCredentials).isEmpty() && !CGlobal::removeFile(keyFilePath))
        ZEV_LOG(CLogger::WARN, QStringLiteral("Unable to remove %1").arg(keyFilePath), 0);
    return 0;
}

const QString kCredentialsKind = QStringLiteral("credentials");
const QString kCertificateKind = QStringLiteral("certificate");

} // namespace

int CRestAdapter::storeCredentialRecord(const QString &passphrase, const QString &user,
                                        const QString &passwordText, int providerType)
{
    // The passphrase travels with either kind of entry, but there is one passphrase member in the
    // record, shared by the login and the certificate.
    return storeRecordFields(kCredentialsKind,
                             {{kPassphrase, passphrase}, {kUser, user}, {kPassword, passwordText}},
                             providerType);
}

int CRestAdapter::storeCertificateRecord(const QString &passphrase, const QString &certificate,
                                         const QString &privateKey,
                                         const QString &privateKeyPasswordText, int providerType)
{
    return storeRecordFields(kCertificateKind,
                             {{kPassphrase, passphrase},
                              {kCertificate, certificate},
                              {kPrivateKey, privateKey},
                              {kPrivateKeyPassword, privateKeyPasswordText}},
                             providerType);
}

// ---- saves -----------------------------------------------------------------------

int CRestAdapter::saveCredentials(const QString &user, const QString &password)
{
    {
        // The keys, the record and the key file change together: a
        // removal in another process never sees half of a save. The
        // login below is not part of it.
        OxaDetailsLock held;
        if (!held.ok())
            return 1;
        // Must come before encrypt, as it may replace m_crypto. Encrypting first could store a
        // text under keys that are not on disk.
        int code = keysForSave();
        if (code != 0)
            return code;
        QString encrypted;
        code = m_crypto->encrypt(password, encrypted);
        if (code != 0)
            return code;
        // The passphrase is passed empty because keysForSave has already made sure that the stored
        // one fits the key file.
        if (storeCredentialRecord(QString(), user, encrypted, 0) != 0) {
            ZEV_LOG(CLogger::ERROR, QStringLiteral("Failed to update Oxa credentials to DB"), 0);
            return 1;
        }
    }
    // Reached only after the record was written, so a failed save leaves the adapter with the
    // login it had.
    setCredentials(user, password);
    return 0;
}

// Same course as saveCredentials. Only the private key's password is encrypted; the certificate
// and the key are stored as plain texts, later used as file paths.
int CRestAdapter::saveCertificate(const QString &certificate, const QString &privateKey,
                                  const QString &privateKeyPassword)
{
    {
        OxaDetailsLock held;
        if (!held.ok())
            return 1;
        int code = keysForSave();
        if (code != 0)
            return code;
        QString encrypted;
        code = m_crypto->encrypt(privateKeyPassword, encrypted);
        if (code != 0)
            return code;
        if (storeCertificateRecord(QString(), certificate, privateKey, encrypted, 0) != 0) {
            ZEV_LOG(CLogger::ERROR, QStringLiteral("Failed to update Oxa certificate to DB"), 0);
            return 1;
        }
    }
    // Outside the block, so the record's lock is already released when the adapter takes the new
    // certificate.
    setCertificate(certificate, privateKey, privateKeyPassword);
    return 0;
}

// ---- loading ---------------------------------------------------------------------

int CRestAdapter::loadStoredCredentials(bool load)
{
    replaceCrypto();
    HSharedPtr record;
    QString wrapped;
    bool keyRead = false;
    {
        // The record and the key file as one pair, never halfway through
        // another process's save.
        OxaDetailsLock held;
        if (!held.ok())
            return 1;
        record = readRecord();
        FileState state = FileState::Absent;
        // The key file is read only if there is a record, because without the passphrase its
        // content cannot be imported. The lock ends with this block; the imports work on the
        // copies in memory.
        keyRead = record && readKeyFile(m_keyFilePath, wrapped, state);
    }
    if (!record)
        return 1;
    // The passphrase has to be imported first, since the session key below is unwrapped with it.
    int code =
        m_crypto->importKey(CCryptoInterface::MasterKey, recordText(record, kPassphrase), false);
    if (code != 0) {
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Failed to import passphrase key"), 0);
        return code;
    }
    if (!keyRead) {
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Failed to read from AES file"), 0);
        return 1;
    }
    code = m_crypto->importKey(CCryptoInterface::SessionKey, wrapped, true);
    if (code != 0) {
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Failed to import session key"), 0);
        return code;
    }
    // keysForSave stops here: it needs the keys, not the login.
    if (!load)
        return 0;

    ZEV_LOG(CLogger::INFO, QStringLiteral("Loading oxa credentials"), 0);
    const QString user = recordText(record, kUser);
    const QString passwordText = recordText(record, kPassword);
    QString password;
    // An empty stored text is no error and gives an empty password. A text that fails to decrypt
    // is logged and treated as empty, so the other entries still load and the result stays 0.
    if (!passwordText.isEmpty() && m_crypto->decrypt(passwordText, password) != 0) {
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Unable to decrypt oxa credentials"), 0);
        password.clear();
    }
    ZEV_LOG(CLogger::INFO, QStringLiteral("Loading oxa certificate"), 0);
    const QString certificate = recordText(record, kCertificate);
    const QString privateKey = recordText(record, kPrivateKey);
    const QString keyPasswordText = recordText(record, kPrivateKeyPassword);
    QString keyPassword;
    if (!keyPasswordText.isEmpty() && m_crypto->decrypt(keyPasswordText, keyPassword) != 0) {
        ZEV_LOG(CLogger::ERROR, QStringLiteral("Unable to decrypt oxa certificate"), 0);
        keyPassword.clear();
    }
    // Each kind is handed over only if its leading member is stored, so loading a certificate
    // alone does not overwrite the user name with an empty one.
    if (!certificate.isEmpty())
        setCertificate(certificate, privateKey, keyPassword);
    if (!user.isEmpty())
        setCredentials(user, password);
    password.fill(QLatin1Char('\0'));
    keyPassword.fill(QLatin1Char('\0'));
    return 0;
}

// Brings an adapter in line with what is on disk now. Returns 0 when the key file is gone or the
// load succeeded, and 1 when nothing was loaded because the record is incomplete or a full login
// is already held.
int CRestAdapter::refreshStoredCredentials()
{
    const HSharedPtr record = readRecord();
    const QString user = recordText(record, kUser);
    const QString passwordText = recordText(record, kPassword);
    const bool holdsAny = !m_scrambledUser.isEmpty() || !m_scrambledPassword.isEmpty();
    const bool holdsBoth = !m_scrambledUser.isEmpty() && !m_scrambledPassword.isEmpty();
    // Drops the login, the keys and the session together, so nothing opened with the old login
    // stays in use.
    auto forget = [this]() {
        m_scrambledUser.clear();
        m_scrambledPassword.clear();
        m_crypto.reset();
        dropSession();
    };
    // clearRecordFields deletes the key file once nothing needs it, so its absence is read as
    // "credentials removed", and a login still in memory is given up as well.
    if (!keyFileExists(m_keyFilePath)) {
        if (holdsAny)
            forget();
        return 0;
    }
    if (user.isEmpty() || passwordText.isEmpty())
        return 1;
    // No key set means that nothing has been loaded yet, or that forget dropped it.
    if (!m_crypto)
        return loadStoredCredentials(true);
    if (holdsBoth)
        return 1;
    // Reached with keys but with only one half of the login, or none; the rest is cleared so that
    // the load starts from an empty state.
    forget();
    return loadStoredCredentials(true);
}

// ---- removal ---------------------------------------------------------------------

int CRestAdapter::removeCredentials()
{
    // The certificate path stands for the other kind: while it is stored, the key file stays,
    // because the private key's password still needs it.
    return clearRecordFields(kCredentialsKind, {kUser, kPassword}, kCertificate, m_keyFilePath);
}

int CRestAdapter::removeCertificate()
{
    // Here the user name stands for the other kind. With a login still stored the key file
    // survives; with neither a login nor baseline credentials it is removed.
    return clearRecordFields(kCertificateKind, {kCertificate, kPrivateKey, kPrivateKeyPassword},
                             kUser, m_keyFilePath);
}

// ---- the baseline URI's credentials ------------------------------------------------

namespace {

// What follows the mask in a masked URI: the host and path.
QString afterMask(const QString &masked)
{
    // Searches for the first mask. A text without one gives an empty result, which sealBaselineUri
    // then compares with the real rest of the URI.
    const int at = masked.indexOf(KIVConst::MASKED_CREDENTIALS);
    return at < 0 ? QString() : masked.mid(at + KIVConst::MASKED_CREDENTIALS.size());
}

} // namespace

// Splits a URI into a masked form for the settings document and an encrypted part for the record.
// secret is reset at once and filled only on success, so a failure leaves it empty.
int CRestAdapter::sealBaselineUri(const QString &whole, BaselineSecret &secret)
{
    secret = BaselineSecret();
    if (!CBaselineCredentialStore::carriesCredentials(whole))
        return 1;
    QString masked = whole;
    CGlobal::maskUriCredentials(masked);
    // The mask keeps everything after the last "@": what comes before it
    // is what the document may not hold.
    const int lastAt = whole.lastIndexOf(QLatin1Char('@'));
    QString before = whole.left(lastAt + 1);
    // wholeBaselineUri later joins the sealed part with what follows the mask. If the mask had cut
    // at another place, that would yield a different URI, so such a URI is turned down now.
    if (afterMask(masked) != whole.mid(lastAt + 1))
        return 1;
    OxaDetailsLock held;
    if (!held.ok() || keysForSave() != 0 || !m_crypto)
        return 1;
    QString sealed;
    const int code = m_crypto->encrypt(before, sealed);
    before.fill(QLatin1Char('\0'));
    if (code != 0)
        return 1;
    secret.masked = masked;
    secret.sealed = sealed;
    return 0;
}

CRestAdapter::BaselineSecret CRestAdapter::storedBaselineSecret() const
{
    BaselineSecret secret;
    OxaDetailsLock held;
    if (!held.ok())
        return secret;
    const HSharedPtr record = readRecord();
    secret.masked = recordText(record, kBaselineUri);
    secret.sealed = recordText(record, kBaselineCredentials);
    // The two members are of use only as a pair, so one without the other is returned as no secret
    // at all.
    if (secret.masked.isEmpty() || secret.sealed.isEmpty())
        secret = BaselineSecret();
    return secret;
}

// Writes both members as given, empty ones included, so storing an empty BaselineSecret removes
// the kept credentials. storeRecordFields could not do that, as it skips empty texts.
int CRestAdapter::storeBaselineSecret(const BaselineSecret &secret)
{
    OxaDetailsLock held;
    if (!held.ok())
        return 1;
    bool refused = false;
    HSharedPtr record = readRecord(refused);
    if (refused)
        return 1;
    if (!record) {
        // Nothing to remove and no record: creating one just to hold empty members would serve no
        // purpose.
        if (secret.masked.isEmpty())
            return 0;
        record = HSharedPtr(new CKIVOxaDetails());
    }
    const bool ok = record->setString(kBaselineUri, secret.masked) &&
                    record->setString(kBaselineCredentials, secret.sealed);
    return ok && writeRecord(record) ? 0 : 1;
}

// Puts the credentials back into a masked URI. A URI without the mask comes back unchanged; on
// failure the masked form is returned and logged, so a caller that needs the real one has to look
// for the mask.
QString CRestAdapter::wholeBaselineUri(const QString &masked) const
{
    if (!masked.contains(KIVConst::MASKED_CREDENTIALS))
        return masked;
    HSharedPtr record;
    QString wrapped;
    bool read = false;
    {
        OxaDetailsLock held;
        FileState state = FileState::Absent;
        record = held.ok() ? readRecord() : HSharedPtr();
        // The stored URI must equal the masked one exactly. Otherwise the kept credentials belong
        // to another address and must not be joined to this one.
        read = record && recordText(record, kBaselineUri) == masked &&
               readKeyFile(m_keyFilePath, wrapped, state);
    }
    // Keys of its own: the adapter's set may be older than the files.
    CCryptoInterface crypto(KEY_LENGTH);
    QString before;
    // The order counts: the passphrase opens the session key, which opens the text, and the chain
    // stops at the first failure. The last test checks that the joined result is again a URI with
    // credentials.
    if (!read ||
        crypto.importKey(CCryptoInterface::MasterKey, recordText(record, kPassphrase), false) !=
            0 ||
        crypto.importKey(CCryptoInterface::SessionKey, wrapped, true) != 0 ||
        crypto.decrypt(recordText(record, kBaselineCredentials), before) != 0 ||
        !CBaselineCredentialStore::carriesCredentials(before + afterMask(masked))) {
        ZEV_LOG(
            CLogger::ERROR,
            QStringLiteral("The credentials of the baseline URI %1 could not be read").arg(masked),
            0);
        return masked;
    }
    const QString whole = before + afterMask(masked);
    before.fill(QLatin1Char('\0'));
    return whole;
}

// Calls write with the text that the settings document may hold and returns its code, or 1 without
// calling it when the lock or the record fails. Credentials are stored before write runs.
int CRestAdapter::keepBaselineUri(const QString &uri,
                                  const std::function<int(const QString &)> &write)
{
    // The record and the document change together: another process never
    // finds a masked URI whose credentials are not kept yet.
    OxaDetailsLock held;
    if (!held.ok()) {
        ZEV_LOG(CLogger::ERROR,
                QStringLiteral("The BMC connection record could not be locked; the settings "
                               "document is not written"),
                0);
        return 1;
    }
    const BaselineSecret kept = storedBaselineSecret();
    if (!CBaselineCredentialStore::carriesCredentials(uri)) {
        // write comes first here. If it fails, the document still holds its older URI, and the
        // credentials for that one must remain.
        const int code = write(uri);
        // Credentials of a URI the document no longer holds are not kept.
        if (code == 0 && !kept.masked.isEmpty() && uri != kept.masked &&
            storeBaselineSecret(BaselineSecret()) != 0)
            ZEV_LOG(CLogger::WARN,
                    QStringLiteral("The credentials of the previous baseline URI could not be "
                                   "removed"),
                    0);
        return code;
    }
    // sealBaselineUri and storeBaselineSecret take the lock again, nested in the one held here, so
    // no other process gets in between the two.
    BaselineSecret secret;
    if (sealBaselineUri(uri, secret) != 0 || storeBaselineSecret(secret) != 0) {
        ZEV_LOG(CLogger::ERROR,
                QStringLiteral("The credentials of the baseline URI could not be stored; the "
                               "settings document is not written"),
                0);
        return 1;
    }
    const int code = write(secret.masked);
    // The document kept its older URI: so does the record.
    if (code != 0 && storeBaselineSecret(kept) != 0)
        ZEV_LOG(CLogger::ERROR,
                QStringLiteral("The credentials of the stored baseline URI could not be put back"),
                0);
    return code;
}
