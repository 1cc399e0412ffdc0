// The session-key cipher: key generation from a random source, wrapped
// export and import between objects, and its refusals.
#include "core/cryptointerface.h"
#include "global.h"
#include "logcapture.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Points key generation at a file of known bytes in a temporary directory. The random source and
// the wrap key are static settings of CCryptoInterface, shared by its objects, so SetUp() sets
// both and TearDown() puts them back for the tests that follow. Tests hand key texts to
// m_log.forbid(), and TearDown() fails the test if the log shows one.
class CryptoInterfaceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_source = m_dir.filePath(QStringLiteral("random"));
        // Writes to m_source, so the path must be set first.
        refillSource();
        CCryptoInterface::setRandomSource(m_source);
        CCryptoInterface::setWrapKey(QString());
    }
    void TearDown() override
    {
        CCryptoInterface::setRandomSource(QStringLiteral("/dev/urandom"));
        CCryptoInterface::setWrapKey(QString());
        EXPECT_TRUE(m_log.leaked().isEmpty())
            << "secrets in the log: " << m_log.leaked().join(", ").toStdString();
    }

    // New random bytes for the next key (the source is read from its start).
    void refillSource(int size = 64)
    {
        // A size of 0 leaves an empty file and 20 one shorter than a 32-byte key; the generation
        // failure cases use both.
        QByteArray bytes(size, '\0');
        for (char &c : bytes)
            c = char(QRandomGenerator::global()->bounded(256));
        QFile f(m_source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    // Generates both keys and remembers every form of them as secrets.
    void makeKeys(CCryptoInterface &crypto)
    {
        ASSERT_EQ(crypto.generateKey(CCryptoInterface::MasterKey), 0);
        // Without new bytes here the session key would be read from the same 32 bytes and equal
        // the master key. The refill after it does the same for the caller's next key.
        refillSource();
        ASSERT_EQ(crypto.generateKey(CCryptoInterface::SessionKey), 0);
        refillSource();
        QString master, session, wrapped;
        crypto.exportKey(CCryptoInterface::MasterKey, master, false);
        crypto.exportKey(CCryptoInterface::SessionKey, session, false);
        crypto.exportKey(CCryptoInterface::SessionKey, wrapped, true);
        m_log.forbid(master);
        m_log.forbid(session);
        m_log.forbid(wrapped);
    }

    QTemporaryDir m_dir;
    QString m_source;
    LogCapture m_log;
};

TEST_F(CryptoInterfaceTest, GeneratedKeysAreHexOfTheKeyLength)
{
    for (int length : {16, 32}) {
        CCryptoInterface crypto(length);
        ASSERT_EQ(crypto.generateKey(CCryptoInterface::SessionKey), 0);
        QString first;
        crypto.exportKey(CCryptoInterface::SessionKey, first, false);
        EXPECT_EQ(first.size(), 2 * length);
        EXPECT_EQ(first, first.toLower());
        QFile f(m_source);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        // The file still holds what the key was made from, since the refill comes only afterwards.
        // For length 16 the first 16 bytes must give the 32 digits.
        EXPECT_EQ(first.toLatin1(), f.read(length).toHex()) << "the source's bytes, as hex";
        refillSource();
        ASSERT_EQ(crypto.generateKey(CCryptoInterface::SessionKey), 0);
        QString second;
        crypto.exportKey(CCryptoInterface::SessionKey, second, false);
        EXPECT_NE(first, second);
        m_log.forbid(first);
        m_log.forbid(second);
    }
    CCryptoInterface defaults;
    EXPECT_EQ(defaults.keyLength(), 32);
}

TEST_F(CryptoInterfaceTest, GenerationFailuresKeepTheKeys)
{
    CCryptoInterface crypto;
    // Both keys must exist before the failures, or there would be nothing to show as kept.
    makeKeys(crypto);
    QString master, session;
    crypto.exportKey(CCryptoInterface::MasterKey, master, false);
    crypto.exportKey(CCryptoInterface::SessionKey, session, false);

    struct Case {
        const char *name;
        std::function<void()> prepare;
        int type;
        const char *message;
    };
    // The order matters, as each prepare() leaves its source set for the next case. "missing
    // source" points at an absent file, "empty source" switches back to m_source, and "short
    // source" only refills that file. The expected messages name /dev/urandom although another
    // source is set.
    const Case cases[] = {
        {"unknown type", [] {}, 2, "Key generation of an unknown type [2] is requested"},
        {"missing source", [&] { CCryptoInterface::setRandomSource(m_dir.filePath("absent")); }, 0,
         "Unable to open /dev/urandom to generate the key"},
        {"empty source",
         [&] {
             refillSource(0);
             CCryptoInterface::setRandomSource(m_source);
         },
         1, "Unable to read /dev/urandom"},
        {"short source", [&] { refillSource(20); }, 0, "Unable to read /dev/urandom"},
    };
    for (const Case &c : cases) {
        c.prepare();
        // Only the text logged after this point is searched, so a message from an earlier case
        // cannot satisfy a later one.
        const QString before = m_log.text();
        EXPECT_EQ(crypto.generateKey(c.type), 1) << c.name;
        const QString added = m_log.text().mid(before.size());
        EXPECT_TRUE(added.contains(QString::fromLatin1(c.message))) << c.name;
        EXPECT_TRUE(added.contains(QStringLiteral("Failed to generate key"))) << c.name;
        EXPECT_TRUE(added.contains(QStringLiteral("[ERROR]"))) << c.name;
        QString m, s;
        crypto.exportKey(CCryptoInterface::MasterKey, m, false);
        crypto.exportKey(CCryptoInterface::SessionKey, s, false);
        EXPECT_EQ(m, master) << c.name;
        EXPECT_EQ(s, session) << c.name;
    }
}

TEST_F(CryptoInterfaceTest, WrappedSessionKeyMovesBetweenObjects)
{
    CCryptoInterface first;
    makeKeys(first);
    QString master, session, wrapped;
    first.exportKey(CCryptoInterface::MasterKey, master, false);
    first.exportKey(CCryptoInterface::SessionKey, session, false);
    ASSERT_EQ(first.exportKey(CCryptoInterface::SessionKey, wrapped, true), 0);
    // 32 key bytes and 32 zero bytes make 64 bytes, which are 128 hex digits.
    EXPECT_EQ(wrapped.size(), 128) << "the key and 32 zero bytes, encrypted";

    CCryptoInterface second;
    ASSERT_EQ(second.importKey(CCryptoInterface::MasterKey, master, false), 0);
    ASSERT_EQ(second.importKey(CCryptoInterface::SessionKey, wrapped, true), 0);
    QString imported;
    second.exportKey(CCryptoInterface::SessionKey, imported, false);
    // Unwrapping does not strip the padding: the stored text is 128 digits, the key in the first
    // 64 and zeros in the rest. Code that compares an imported key must cut it to the key's
    // length.
    EXPECT_EQ(imported.left(64), session);
    EXPECT_EQ(imported.mid(64), QString(64, QLatin1Char('0'))) << "the padding's digits";

    const QString secret = QStringLiteral("BMC-pa55wörd");
    m_log.forbid(secret);
    QString cipher, plain;
    ASSERT_EQ(first.encrypt(secret, cipher), 0);
    // Works although the second object holds the longer text, so only the digits of the key length
    // count. The non-ASCII letter in the secret also checks that the text's encoding survives the
    // round trip.
    ASSERT_EQ(second.decrypt(cipher, plain), 0);
    EXPECT_EQ(plain, secret);
    m_log.forbid(imported);

    // Another master key unwraps to another session key: no detection.
    CCryptoInterface stranger;
    stranger.importKey(CCryptoInterface::MasterKey, QString(64, QLatin1Char('1')), false);
    // The import succeeds because the wrapped text has a valid length; a 0 therefore says nothing
    // about whether the master key was the right one.
    ASSERT_EQ(stranger.importKey(CCryptoInterface::SessionKey, wrapped, true), 0);
    QString wrong;
    stranger.exportKey(CCryptoInterface::SessionKey, wrong, false);
    EXPECT_NE(wrong.left(64), session);
}

TEST_F(CryptoInterfaceTest, EngineKeyIsWrappedWithTheSettingWhenNoMasterKey)
{
    // The engine adapter: key length 16, no master key.
    CCryptoInterface engine(16);
    ASSERT_EQ(engine.generateKey(CCryptoInterface::SessionKey), 0);
    QString session, wrapped;
    engine.exportKey(CCryptoInterface::SessionKey, session, false);
    ASSERT_EQ(engine.exportKey(CCryptoInterface::SessionKey, wrapped, true), 0);
    // 16 key bytes and 16 zero bytes, as 64 hex digits. The padding grows with the key length: a
    // 32-byte key gets 32 zero bytes.
    EXPECT_EQ(wrapped.size(), 64);
    m_log.forbid(session);
    m_log.forbid(wrapped);

    // Default: the all-zero key, as the engine expects.
    QProcess p;
    // openssl checks the wrapping independently of the class under test. -nopad is needed because
    // the zero bytes are part of the data, and openssl would otherwise look for its own padding at
    // the end and fail.
    p.start("openssl", {"enc", "-aes-256-cbc", "-nopad", "-d", "-K", QString(64, '0'), "-iv",
                        QString(32, '0')});
    ASSERT_TRUE(p.waitForStarted(10000));
    p.write(QByteArray::fromHex(wrapped.toLatin1()));
    // openssl reads until the end of its input, so without this it would not finish and the wait
    // below would time out.
    p.closeWriteChannel();
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.readAllStandardOutput().toHex(), session.toLatin1() + QByteArray(32, '0'));

    // A configured wrap key is used instead, on both sides.
    const QString configured =
        QStringLiteral("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    // The setting is static, so it reaches the engine object that already exists as well as the
    // reader made below. TearDown() clears it.
    CCryptoInterface::setWrapKey(configured);
    QString rewrapped;
    ASSERT_EQ(engine.exportKey(CCryptoInterface::SessionKey, rewrapped, true), 0);
    EXPECT_NE(rewrapped, wrapped);
    CCryptoInterface reader(16);
    ASSERT_EQ(reader.importKey(CCryptoInterface::SessionKey, rewrapped, true), 0);
    QString back;
    reader.exportKey(CCryptoInterface::SessionKey, back, false);
    // A 16-byte key is 32 digits; the digits after them are the padding kept by the import.
    EXPECT_EQ(back.left(32), session);
    m_log.forbid(rewrapped);
    m_log.forbid(back);

    // The AES-128 form of the input file: lead block, text, padding.
    QString input;
    ASSERT_EQ(engine.encrypt(QStringLiteral("12345"), input), 0);
    // One lead block of 16 bytes and the 5 bytes of text padded to 16 make 32 bytes, or 64 hex
    // digits.
    EXPECT_EQ(input.size(), 64);
    ASSERT_EQ(reader.encrypt(QStringLiteral("12345"), back), 0);
    // The comparison works only because the same key and text give the same output each time; a
    // random lead block would break it.
    EXPECT_EQ(back, input) << "the imported key's padding digits are not read";
}

TEST_F(CryptoInterfaceTest, BadWrappedTextsAreRefusedAndKeepTheKey)
{
    CCryptoInterface crypto;
    makeKeys(crypto);
    QString session, wrapped;
    crypto.exportKey(CCryptoInterface::SessionKey, session, false);
    crypto.exportKey(CCryptoInterface::SessionKey, wrapped, true);
    // The good text has 128 digits. These have 0, 126, 130 and 62, that is 0, 63, 65 and 31 bytes:
    // either nothing at all or not a whole number of 16-byte AES blocks.
    for (const QString &bad :
         {QString(), wrapped.left(126), wrapped + QStringLiteral("00"), wrapped.left(62)}) {
        const QString before = m_log.text();
        EXPECT_EQ(crypto.importKey(CCryptoInterface::SessionKey, bad, true), 1) << bad.size();
        EXPECT_TRUE(m_log.text().mid(before.size()).contains("Failed to decrypt the session key"));
        QString now;
        crypto.exportKey(CCryptoInterface::SessionKey, now, false);
        EXPECT_EQ(now, session) << bad.size();
    }
}

TEST_F(CryptoInterfaceTest, PlainExportAndImportCopyTheText)
{
    CCryptoInterface crypto;
    // Neither text is a usable key: one is not hex and the other is only 4 bytes. An unwrapped
    // import checks neither form nor length.
    const QString master = QStringLiteral("not-even-hex-master");
    const QString session = QStringLiteral("0123abcd");
    EXPECT_EQ(crypto.importKey(CCryptoInterface::MasterKey, master, false), 0);
    EXPECT_EQ(crypto.importKey(CCryptoInterface::SessionKey, session, false), 0);
    QString out;
    EXPECT_EQ(crypto.exportKey(CCryptoInterface::MasterKey, out, false), 0);
    EXPECT_EQ(out, master);
    EXPECT_EQ(crypto.exportKey(CCryptoInterface::MasterKey, out, true), 0);
    EXPECT_EQ(out, master) << "the master key is never wrapped";
    EXPECT_EQ(crypto.exportKey(CCryptoInterface::SessionKey, out, false), 0);
    EXPECT_EQ(out, session);
    m_log.forbid(master);
}

TEST_F(CryptoInterfaceTest, UnknownTypesAndKeySizes)
{
    CCryptoInterface crypto;
    // A marker value: a refused call must leave the caller's string as it was.
    QString out = QStringLiteral("untouched");
    EXPECT_EQ(crypto.exportKey(7, out, false), 1);
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(crypto.importKey(-1, QStringLiteral("ab"), false), 1);
    const QString log = m_log.text();
    EXPECT_TRUE(log.contains("Export operation of an unknown type [7] is requested"));
    EXPECT_TRUE(log.contains("Import operation of an unknown type [-1] is requested"));

    CCryptoInterface odd(24);
    // 48 digits are exactly 24 bytes, so the key fits the length and only the unsupported size can
    // cause the refusal. The constructor and the import accept it; encrypt() is where it fails.
    odd.importKey(CCryptoInterface::SessionKey, QString(48, QLatin1Char('a')), false);
    EXPECT_EQ(odd.encrypt(QStringLiteral("data"), out), 1);
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(m_log.text().contains("[ERROR]"));
    EXPECT_TRUE(m_log.text().contains("Key Size [24] is not supported"));
}

TEST_F(CryptoInterfaceTest, DecryptFailuresLeaveOutUnchanged)
{
    CCryptoInterface crypto;
    // With keys in place, the failures below come from the cipher texts. "abcd" is 2 bytes, less
    // than one AES block.
    makeKeys(crypto);
    QString out = QStringLiteral("untouched");
    EXPECT_EQ(crypto.decrypt(QStringLiteral("abcd"), out), 1);
    EXPECT_EQ(crypto.decrypt(QString(), out), 1);
    EXPECT_EQ(out, "untouched");

    // Without a session key the AES-128 form cannot be made.
    CCryptoInterface empty(16);
    EXPECT_EQ(empty.encrypt(QStringLiteral("input"), out), 1);
    EXPECT_EQ(out, "untouched");
}

} // namespace
