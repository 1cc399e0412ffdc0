/*
 * Generates, holds and converts the session and master keys as hex text, and encrypts and decrypts
 * text with the session key. A session key leaves or enters either plain or wrapped with
 * wrappingKey, which takes the master key and falls back to a process-wide setting. The wrap key
 * and the random source are shared by all instances and guarded by one mutex, while the two keys
 * belong to the instance and have no lock. A key must be generated or imported before encrypt or
 * decrypt can use it.
 */
#include "cryptointerface.h"

#include "global.h"
#include "globalciphers.h"
#include "logger.h"

#include <QByteArray>
#include <QFile>

#include <openssl/crypto.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

// Guards both settings below. It is held only while a setting is copied or replaced, so no file
// access or encryption runs under it.
std::mutex g_settingsMutex;

// A function-local static is built on first use, so a setter called during another unit's static
// initialisation still finds a constructed string. Callers must hold g_settingsMutex, as the
// reference is to the shared object.
QString &wrapKeySetting()
{
    static QString key;
    return key;
}

QString &randomSourceSetting()
{
    static QString path = QStringLiteral("/dev/urandom");
    return path;
}

// Reads exactly length bytes; false on an open failure (opened stays
// false) or when the source gives fewer.
bool readRandom(QByteArray &bytes, int length, bool &opened)
{
    QString path;
    {
        // The path is copied under the lock, so a concurrent setRandomSource affects the next call
        // and not the open below.
        std::lock_guard<std::mutex> lock(g_settingsMutex);
        path = randomSourceSetting();
    }
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    opened = fd >= 0;
    if (!opened)
        return false;
    bytes.resize(length);
    int have = 0;
    // One read may return fewer bytes than asked. With length 32 and a first read of 20, the next
    // one asks for 12 at offset 20.
    while (have < length) {
        const ssize_t n = ::read(fd, bytes.data() + have, size_t(length - have));
        // A signal before any byte arrived is no failure, so the read is repeated. End of file or
        // another error ends the loop and leaves have short of length.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += int(n);
    }
    ::close(fd);
    return have == length;
}

} // namespace

CCryptoInterface::CCryptoInterface() : m_keyLength(32) {}

CCryptoInterface::CCryptoInterface(int keyLength) : m_keyLength(keyLength) {}

CCryptoInterface::~CCryptoInterface()
{
    // QString keeps its text in one block; overwrite it before release.
    for (QString *key : {&m_masterKey, &m_sessionKey}) {
        if (!key->isEmpty())
            OPENSSL_cleanse(key->data(), size_t(key->size()) * sizeof(QChar));
    }
}

void CCryptoInterface::setWrapKey(const QString &key)
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    wrapKeySetting() = key;
}

void CCryptoInterface::setRandomSource(const QString &path)
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    randomSourceSetting() = path;
}

// The caller gets a copy, so the setting may change while a key is being wrapped. An instance with
// a master key does not look at the setting at all.
QString CCryptoInterface::wrappingKey() const
{
    if (!m_masterKey.isEmpty())
        return m_masterKey;
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    return wrapKeySetting();
}

int CCryptoInterface::generateKey(int keyType)
{
    if (keyType != SessionKey && keyType != MasterKey) {
        KIV_LOG(CLogger::ERROR,
                QStringLiteral("Key generation of an unknown type [%1] is requested").arg(keyType),
                0);
        KIV_LOG(CLogger::ERROR, QStringLiteral("Failed to generate key"), 0);
        return 1;
    }
    // The length counts random bytes, not hex characters: 32 bytes become 64 characters.
    // Generation accepts 1 to 1024, but encrypt takes only 16 and 32.
    if (m_keyLength <= 0 || m_keyLength > 1024) {
        KIV_LOG(CLogger::ERROR, QStringLiteral("Key Size [%1] is not supported").arg(m_keyLength),
                0);
        KIV_LOG(CLogger::ERROR, QStringLiteral("Failed to generate key"), 0);
        return 1;
    }
    QByteArray bytes;
    bool opened = false;
    const bool ok = readRandom(bytes, m_keyLength, opened);
    if (!ok) {
        KIV_LOG(CLogger::ERROR,
                opened ? QStringLiteral("Unable to read /dev/urandom")
                       : QStringLiteral("Unable to open /dev/urandom to generate the key"),
                0);
        KIV_LOG(CLogger::ERROR, QStringLiteral("Failed to generate key"), 0);
        // A short read can leave real random bytes in the buffer, so they are wiped here too. The
        // array is still empty when the open failed.
        if (!bytes.isEmpty())
            OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
        return 1;
    }
    QByteArray hex = GlobalCiphers::hexEncode(
        reinterpret_cast<const unsigned char *>(bytes.constData()), size_t(bytes.size()));
    // The raw bytes and the hex buffer are each wiped once the next form exists. The member is
    // assigned only after a complete read, so a failed generation keeps the previous key.
    OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    (keyType == SessionKey ? m_sessionKey : m_masterKey) = QString::fromLatin1(hex);
    OPENSSL_cleanse(hex.data(), size_t(hex.size()));
    return 0;
}

int CCryptoInterface::exportKey(int keyType, QString &out, bool wrap)
{
    // The master key is handed out as it is, because wrap applies to the session key only.
    if (keyType == MasterKey) {
        out = m_masterKey;
        return 0;
    }
    if (keyType != SessionKey) {
        KIV_LOG(
            CLogger::ERROR,
            QStringLiteral("Export operation of an unknown type [%1] is requested").arg(keyType),
            0);
        return 1;
    }
    if (!wrap) {
        out = m_sessionKey;
        return 0;
    }
    // The result goes through a local, so out keeps its old value when the encryption fails.
    QString wrapped;
    if (!CGlobal::aes256EncryptToHex(m_sessionKey, wrappingKey(), wrapped, true)) {
        KIV_LOG(CLogger::ERROR, QStringLiteral("Failed to encrypt the session key"), 0);
        return 1;
    }
    out = wrapped;
    return 0;
}

int CCryptoInterface::importKey(int keyType, const QString &in, bool wrap)
{
    if (keyType == MasterKey) {
        m_masterKey = in;
        return 0;
    }
    if (keyType != SessionKey) {
        KIV_LOG(
            CLogger::ERROR,
            QStringLiteral("Import operation of an unknown type [%1] is requested").arg(keyType),
            0);
        return 1;
    }
    if (!wrap) {
        m_sessionKey = in;
        return 0;
    }
    QString unwrapped;
    // The wrapping key must be the one used at export. A session key wrapped under a master key
    // therefore needs that master key imported first, or the fallback setting is tried instead.
    if (!CGlobal::aes256DecryptFromHex(in, wrappingKey(), unwrapped, true)) {
        KIV_LOG(CLogger::ERROR, QStringLiteral("Failed to decrypt the session key"), 0);
        return 1;
    }
    m_sessionKey = unwrapped;
    return 0;
}

int CCryptoInterface::encrypt(const QString &plainText, QString &out)
{
    QString cipher;
    // The two helpers report differently: the 128-bit one returns non-zero on failure, the 256-bit
    // one returns false. Their key and output arguments are also in a different order.
    if (m_keyLength == 16) {
        if (CGlobal::aes128EncryptToHex(plainText, cipher, m_sessionKey))
            return 1;
    } else if (m_keyLength == 32) {
        if (!CGlobal::aes256EncryptToHex(plainText, m_sessionKey, cipher, false))
            return 1;
    } else {
        KIV_LOG(CLogger::ERROR, QStringLiteral("Key Size [%1] is not supported").arg(m_keyLength),
                0);
        return 1;
    }
    out = cipher;
    return 0;
}

// Needs the session key the text was encrypted with. On failure out is left untouched.
int CCryptoInterface::decrypt(const QString &cipherText, QString &out)
{
    QString plain;
    if (!CGlobal::aes256DecryptFromHex(cipherText, m_sessionKey, plain, false))
        return 1;
    out = plain;
    return 0;
}
