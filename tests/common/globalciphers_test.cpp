// The AES forms checked against the openssl command as an independent
// oracle, hex, strict Base64, the credential scrambler, UUIDs and the
// masking of credentials in URIs.
#include "global.h"
#include "globalciphers.h"
#include "logcapture.h"

#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

using namespace GlobalCiphers;

namespace {

const QString kKey256 =
    QStringLiteral("6b3c9f0e21d84a57b6e9c2f1083d5a7e4f1b2c3d9e8a7f6051423d6c7b8a9f0e");
const QString kKey128 = QStringLiteral("a1b2c3d4e5f60718293a4b5c6d7e8f90");

// What `openssl enc` makes of these bytes with a zero IV and no padding
// of its own: the oracle the forms are checked against.
QByteArray opensslEnc(const char *cipher, const QByteArray &keyHex, const QByteArray &input,
                      bool decrypt = false)
{
    QProcess p;
    QStringList args{QStringLiteral("enc"),        QString::fromLatin1(cipher),
                     QStringLiteral("-nopad"),     QStringLiteral("-K"),
                     QString::fromLatin1(keyHex),  QStringLiteral("-iv"),
                     QString(32, QLatin1Char('0'))};
    if (decrypt)
        args << QStringLiteral("-d");
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForStarted(10000))
        return "openssl did not start";
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(10000) || p.exitCode() != 0)
        return "openssl failed: " + p.readAllStandardError();
    return p.readAllStandardOutput();
}

// The plaintext layouts, built here from the forms' definitions.
QByteArray aes256Layout(const QByteArray &plain)
{
    return plain + QByteArray(32 - plain.size() % 32, '\0');
}

QByteArray aes128Layout(const QByteArray &plain)
{
    const int pad = plain.size() % 16 == 0 ? 0 : 16 - plain.size() % 16;
    return QByteArray(16, char(pad)) + plain + QByteArray(pad, char(pad));
}

// A key text as the oracle needs it: exactly the key's digits.
QByteArray fullKey(const QByteArray &text, int digits)
{
    QByteArray key = text.left(digits);
    for (char &c : key) {
        if (!isxdigit(uchar(c)))
            c = '0';
    }
    return key + QByteArray(digits - key.size(), '0');
}

class CipherTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_log.forbid(kKey256);
        m_log.forbid(kKey128);
    }
    void TearDown() override
    {
        EXPECT_TRUE(m_log.leaked().isEmpty())
            << "secrets in the log: " << m_log.leaked().join(", ").toStdString();
    }
    LogCapture m_log;
};

// ---------------------------------------------------------------- AES

TEST_F(CipherTest, Aes256FormMatchesOracle)
{
    const QByteArray texts[] = {
        "",
        "x",
        "hunter2-password",
        QByteArray(31, 'a'),
        QByteArray(32, 'b'),
        QByteArray(33, 'c'),
        QByteArray(64, 'd'),
        QByteArray(100, 'e'),
        QStringLiteral("Größe 5€ – 密码").toUtf8(),
    };
    for (const QByteArray &plain : texts) {
        m_log.forbid(QString::fromUtf8(plain.size() >= 8 ? plain : QByteArray()));
        QString out = QStringLiteral("untouched");
        ASSERT_TRUE(CGlobal::aes256EncryptToHex(QString::fromUtf8(plain), kKey256, out, false))
            << plain.size();
        const QByteArray expected =
            opensslEnc("-aes-256-cbc", kKey256.toLatin1(), aes256Layout(plain)).toHex();
        EXPECT_EQ(out.toLatin1(), expected) << "length " << plain.size();
        EXPECT_EQ(out.size() % 64, 0);
        EXPECT_GE(out.size(), 64);
    }
    QString empty, block;
    ASSERT_TRUE(CGlobal::aes256EncryptToHex(QString(), kKey256, empty, false));
    ASSERT_TRUE(CGlobal::aes256EncryptToHex(QString(32, 'q'), kKey256, block, false));
    EXPECT_EQ(empty.size(), 64) << "one zero block";
    EXPECT_EQ(block.size(), 128) << "a whole block of padding after 32 bytes";
}

TEST_F(CipherTest, Aes256HexInputEncryptsTheBytes)
{
    const QByteArray bytes = QByteArray::fromHex("00ff10203040506070");
    QString out;
    ASSERT_TRUE(
        CGlobal::aes256EncryptToHex(QString::fromLatin1(bytes.toHex()), kKey256, out, true));
    EXPECT_EQ(out.toLatin1(),
              opensslEnc("-aes-256-cbc", kKey256.toLatin1(), aes256Layout(bytes)).toHex());
}

TEST_F(CipherTest, ShortOrForeignKeyDigitsReadAsZero)
{
    struct Case {
        const char *key;
        const char *cipher;
        int digits;
    };
    const Case cases[] = {
        {"0123", "-aes-256-cbc", 64},
        {"", "-aes-256-cbc", 64},
        {"zz12yy34", "-aes-256-cbc", 64},
        // Only the first 64 digits count (an imported key carries padding).
        {"6b3c9f0e21d84a57b6e9c2f1083d5a7e4f1b2c3d9e8a7f6051423d6c7b8a9f0e00000000ffff",
         "-aes-256-cbc", 64},
        {"a1b2", "-aes-128-cbc", 32},
        {"a1b2c3d4e5f60718293a4b5c6d7e8f90ffffffff", "-aes-128-cbc", 32},
    };
    const QByteArray plain = "staging-input";
    for (const Case &c : cases) {
        QString out;
        const bool is256 = c.digits == 64;
        if (is256) {
            ASSERT_TRUE(CGlobal::aes256EncryptToHex(QString::fromLatin1(plain), c.key, out, false));
        } else {
            ASSERT_FALSE(CGlobal::aes128EncryptToHex(QString::fromLatin1(plain), out, c.key));
        }
        const QByteArray layout = is256 ? aes256Layout(plain) : aes128Layout(plain);
        EXPECT_EQ(out.toLatin1(), opensslEnc(c.cipher, fullKey(c.key, c.digits), layout).toHex())
            << c.key;
    }
}

TEST_F(CipherTest, Aes256DecryptRoundTripAndHexOutput)
{
    const QString text = QStringLiteral("Pa55-wörd!");
    m_log.forbid(text);
    QString form;
    ASSERT_TRUE(CGlobal::aes256EncryptToHex(text, kKey256, form, false));
    QString plain;
    ASSERT_TRUE(CGlobal::aes256DecryptFromHex(form, kKey256, plain, false));
    EXPECT_EQ(plain, text);
    QString hex;
    ASSERT_TRUE(CGlobal::aes256DecryptFromHex(form, kKey256, hex, true));
    EXPECT_EQ(hex.toLatin1(), aes256Layout(text.toUtf8()).toHex()) << "padding kept in hex form";
    // Upper-case digits read the same.
    QString upper;
    ASSERT_TRUE(CGlobal::aes256DecryptFromHex(form.toUpper(), kKey256, upper, false));
    EXPECT_EQ(upper, text);
}

TEST_F(CipherTest, Aes256DecryptStripsACountOfOneTo31)
{
    struct Case {
        QByteArray plain;
        QByteArray text; // null: not valid UTF-8, only the hex form is compared
        QByteArray hex;
    };
    const QByteArray body(29, 'k');
    const Case cases[] = {
        {body + QByteArray(3, '\x03'), body, body.toHex()},
        {QByteArray(31, 'm') + '\x1f', QByteArray(1, 'm'), QByteArray(1, 'm').toHex()},
        {QByteArray(31, 'n') + '\x01', QByteArray(31, 'n'), QByteArray(31, 'n').toHex()},
        // 32 and above, and bytes above 127, are no count: all kept.
        {QByteArray(31, 'p') + ' ', QByteArray(31, 'p') + ' ', (QByteArray(31, 'p') + ' ').toHex()},
        {QByteArray(31, 'r') + '\x80', QByteArray(), (QByteArray(31, 'r') + '\x80').toHex()},
        {QByteArray("ab\0cd", 5) + QByteArray(27, '\0'), "ab",
         (QByteArray("ab\0cd", 5) + QByteArray(27, '\0')).toHex()},
    };
    for (const Case &c : cases) {
        const QString form =
            QString::fromLatin1(opensslEnc("-aes-256-cbc", kKey256.toLatin1(), c.plain).toHex());
        QString text, hex;
        ASSERT_TRUE(CGlobal::aes256DecryptFromHex(form, kKey256, text, false));
        ASSERT_TRUE(CGlobal::aes256DecryptFromHex(form, kKey256, hex, true));
        EXPECT_EQ(hex.toLatin1(), c.hex) << c.plain.toHex().constData();
        if (!c.text.isNull())
            EXPECT_EQ(text.toUtf8(), c.text) << c.plain.toHex().constData();
    }
}

TEST_F(CipherTest, Aes256DecryptRefusesBadLengths)
{
    QString good;
    ASSERT_TRUE(CGlobal::aes256EncryptToHex(QStringLiteral("abc"), kKey256, good, false));
    const QString cases[] = {
        QString(), good.left(62), good + QStringLiteral("00"), good.left(32), QStringLiteral("zz"),
    };
    for (const QString &c : cases) {
        QString out = QStringLiteral("untouched");
        EXPECT_FALSE(CGlobal::aes256DecryptFromHex(c, kKey256, out, false)) << c.toStdString();
        EXPECT_EQ(out, "untouched");
    }
    EXPECT_EQ(m_log.text().count(QStringLiteral("Decryption failed.")), 5);
    // An odd last digit is ignored: 65 digits are the 64 before it.
    QString out;
    ASSERT_TRUE(CGlobal::aes256DecryptFromHex(good + QStringLiteral("7"), kKey256, out, false));
    EXPECT_EQ(out, "abc");
}

TEST_F(CipherTest, WrongKeyIsNotDetectedButGivesOtherText)
{
    QString form, out;
    ASSERT_TRUE(CGlobal::aes256EncryptToHex(QStringLiteral("correct horse"), kKey256, form, false));
    const bool ok = CGlobal::aes256DecryptFromHex(form, kKey128, out, false);
    EXPECT_TRUE(ok);
    EXPECT_NE(out, "correct horse");
}

TEST_F(CipherTest, Aes128FormMatchesOracle)
{
    struct Case {
        QByteArray plain;
        int digits;
    };
    const Case cases[] = {
        {"", 32},
        {"12345", 64},
        {QByteArray(15, 'f'), 64},
        {QByteArray(16, 'g'), 64},
        {QByteArray(17, 'h'), 96},
        {QByteArray(32, 'i'), 96},
        {QByteArray(1000, 'j'), 2 * (16 + 1000 + 8)},
    };
    for (const Case &c : cases) {
        QString out = QStringLiteral("untouched");
        ASSERT_FALSE(CGlobal::aes128EncryptToHex(QString::fromLatin1(c.plain), out, kKey128))
            << c.plain.size();
        EXPECT_EQ(out.size(), c.digits) << c.plain.size();
        EXPECT_EQ(out.toLatin1(),
                  opensslEnc("-aes-128-cbc", kKey128.toLatin1(), aes128Layout(c.plain)).toHex())
            << c.plain.size();
    }
    // Five bytes: a lead block of 11s, the bytes, eleven 11s.
    QString five;
    ASSERT_FALSE(CGlobal::aes128EncryptToHex(QStringLiteral("12345"), five, kKey128))
        << "false is success here";
    const QByteArray clear =
        opensslEnc("-aes-128-cbc", kKey128.toLatin1(), QByteArray::fromHex(five.toLatin1()), true);
    EXPECT_EQ(clear, QByteArray(16, '\x0b') + "12345" + QByteArray(11, '\x0b'));
    EXPECT_TRUE(
        m_log.text().contains(QStringLiteral("Data encryption success return buffer size is 32")));
}

TEST_F(CipherTest, Aes128TextIsLatin1AndRefusedWhenNotRepresentable)
{
    QString out;
    ASSERT_FALSE(CGlobal::aes128EncryptToHex(QStringLiteral("caf\u00e9"), out, kKey128));
    EXPECT_EQ(out.toLatin1(),
              opensslEnc("-aes-128-cbc", kKey128.toLatin1(), aes128Layout("caf\xe9")).toHex());

    // A character Latin-1 cannot hold would reach the engine as "?".
    out = QStringLiteral("untouched");
    EXPECT_TRUE(CGlobal::aes128EncryptToHex(QStringLiteral("/stage/\u5bc6"), out, kKey128));
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(m_log.text().contains(QStringLiteral("Data encryption failed")));
}

TEST_F(CipherTest, Aes128EmptyKeyFailsSilently)
{
    const QString before = m_log.text();
    QString out = QStringLiteral("untouched");
    EXPECT_TRUE(CGlobal::aes128EncryptToHex(QStringLiteral("data"), out, QString()));
    EXPECT_EQ(out, "untouched");
    EXPECT_EQ(m_log.text(), before) << "nothing logged";
}

TEST(CipherContextTest, UpdateRefusesMissingContextOrInput)
{
    QByteArray out = "x";
    const unsigned char key[32] = {};
    EXPECT_FALSE(initAes256Encrypt(key, nullptr));
    EXPECT_FALSE(cipherEncryptUpdate(nullptr, key, 16, out));
    EXPECT_TRUE(out.isEmpty());
    QByteArray plain;
    EXPECT_FALSE(aes256DecryptStripCount(nullptr, 32, "00", plain));
    EXPECT_FALSE(aes256EncryptZeroPadded(nullptr, 0, "00", plain));
}

// ---------------------------------------------------------------- hex

TEST(HexTest, EncodeDecodeTable)
{
    const unsigned char two[] = {0x0F, 0xA0};
    EXPECT_EQ(hexEncode(two, 2), "0fa0");
    EXPECT_EQ(hexDecode("0FA0", 4), QByteArray("\x0f\xa0", 2));
    EXPECT_EQ(hexDecode("0fa0", 4), QByteArray("\x0f\xa0", 2));
    EXPECT_EQ(hexDecode("zz", 2), QByteArray(1, '\0')) << "non-digits count as 0";
    EXPECT_EQ(hexDecode("abc", 3), QByteArray("\xab", 1)) << "odd last digit ignored";
    EXPECT_EQ(hexDecode("", 0), QByteArray());
    EXPECT_EQ(hexEncode(nullptr, 0), QByteArray());
    for (int v = 0; v < 16; ++v)
        EXPECT_EQ(hexDigitValue(hexDigitChar(v)), v);
    EXPECT_EQ(hexDigitValue('F'), 15);
    EXPECT_EQ(hexDigitValue('g'), 0);
}

// ---------------------------------------------------------------- Base64

std::string encodeText(const QByteArray &bytes)
{
    char *text = base64EncodeToString(reinterpret_cast<const unsigned char *>(bytes.constData()),
                                      size_t(bytes.size()));
    if (!text)
        return "<null>";
    std::string s(text);
    free(text);
    return s;
}

TEST(Base64Test, EncodeTable)
{
    EXPECT_EQ(encodeText(""), "<null>");
    EXPECT_EQ(encodeText("f"), "Zg==");
    EXPECT_EQ(encodeText("fo"), "Zm8=");
    EXPECT_EQ(encodeText("foo"), "Zm9v");
    EXPECT_EQ(encodeText("foobar"), "Zm9vYmFy");
    EXPECT_EQ(encodeText(QByteArray("\xff\xfe\x00", 3)), "//4A");
    EXPECT_EQ(encodeText(QByteArray(100, 'z')), QByteArray(100, 'z').toBase64().toStdString())
        << "no line breaks";

    char *prefixed =
        base64EncodeToString(reinterpret_cast<const unsigned char *>("fo"), 2, "Basic ");
    ASSERT_NE(prefixed, nullptr);
    EXPECT_STREQ(prefixed, "Basic Zm8=");
    free(prefixed);
}

TEST(Base64Test, EncodeBufferSizes)
{
    const unsigned char in[] = "abcd";
    size_t len = 0;
    EXPECT_EQ(base64Encode(nullptr, 0, &len, in, 4), -1);
    EXPECT_EQ(len, 9u) << "4 * ceil(4/3) + 1";
    unsigned char small[8];
    EXPECT_EQ(base64Encode(small, sizeof small, &len, in, 4), -1);
    EXPECT_EQ(len, 9u);
    unsigned char exact[9];
    EXPECT_EQ(base64Encode(exact, sizeof exact, &len, in, 4), 0);
    EXPECT_EQ(len, 8u);
    EXPECT_STREQ(reinterpret_cast<char *>(exact), "YWJjZA==");
    EXPECT_EQ(base64Encode(nullptr, 0, &len, in, 0), 0);
    EXPECT_EQ(len, 0u);
}

TEST(Base64Test, StrictDecodeTable)
{
    struct Case {
        QByteArray text;
        bool good;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"Zm9v", true, "foo"},
        {"Zm8=", true, "fo"},
        {"Zg==", true, "f"},
        {"", true, ""},
        {"Zm9v\nYmFy", true, "foobar"},
        {"Zm9v\r\nYmFy\r\n", true, "foobar"},
        {"\nZm9v\n\n", true, "foo"},
        {"Zm9v  \nYmFy", true, "foobar"},
        {"Zm9v \t", true, "foo"},
        {"Zm9v \r\nYmFy", true, "foobar"},
        {"Zm 9v", false, ""},
        {" Zm9v", false, ""},
        {"Zm9v\rYmFy", false, ""},
        {"Zm9v\r", false, ""},
        {"Zg===", false, ""},
        {"Zg=a", false, ""},
        {"Zm8=Zm8=", false, ""},
        {"Zm9v=", false, ""},
        {"Zg=", false, ""},
        {"Zg", false, ""},
        {"Zm8", false, ""},
        {"Z", false, ""},
        {"Zh==", false, ""},
        {"Zm9=", false, ""},
        {"Zm9v!", false, ""},
        {"Zm-v", false, ""},
        {"Zm_v", false, ""},
        {"Zm9v\xc3\xa9", false, ""},
        {QByteArray("Zm\0v", 4), false, ""},
    };
    for (const Case &c : cases) {
        size_t len = 12345;
        unsigned char *out = base64DecodeToBuffer(c.text.constData(), size_t(c.text.size()), &len);
        if (!c.good) {
            EXPECT_EQ(out, nullptr) << c.text.toStdString();
            EXPECT_EQ(len, 0u) << c.text.toStdString();
            free(out);
            continue;
        }
        ASSERT_NE(out, nullptr) << c.text.toStdString();
        EXPECT_EQ(QByteArray(reinterpret_cast<char *>(out), int(len)), c.bytes)
            << c.text.toStdString();
        EXPECT_EQ(out[len], 0);
        free(out);
    }
}

TEST(Base64Test, DecodeSizeQueryAndShortBuffer)
{
    const unsigned char text[] = "Zm9vYg==";
    size_t len = 0;
    EXPECT_EQ(base64Decode(nullptr, 0, &len, text, 8), -1);
    EXPECT_EQ(len, 4u);
    unsigned char small[3];
    EXPECT_EQ(base64Decode(small, sizeof small, &len, text, 8), -1);
    EXPECT_EQ(len, 4u);
    unsigned char exact[4];
    EXPECT_EQ(base64Decode(exact, sizeof exact, &len, text, 8), 0);
    EXPECT_EQ(QByteArray(reinterpret_cast<char *>(exact), 4), "foob");
    const unsigned char bad[] = "Zm 9";
    EXPECT_EQ(base64Decode(nullptr, 0, &len, bad, 4), -1);
    EXPECT_EQ(len, 0u) << "a bad text asks for nothing";
}

TEST(Base64Test, RoundTripEveryLength)
{
    QByteArray bytes;
    for (int n = 1; n < 70; ++n) {
        bytes.append(char(n * 37));
        char *text = base64EncodeToString(
            reinterpret_cast<const unsigned char *>(bytes.constData()), size_t(bytes.size()));
        ASSERT_NE(text, nullptr);
        size_t len = 0;
        unsigned char *back = base64DecodeToBuffer(text, strlen(text), &len);
        ASSERT_NE(back, nullptr) << text;
        EXPECT_EQ(QByteArray(reinterpret_cast<char *>(back), int(len)), bytes);
        free(text);
        free(back);
    }
}

// ---------------------------------------------------------------- scrambler

struct Freed {
    void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, Freed>;

TEST_F(CipherTest, ScrambleIsRandomAndUnscrambles)
{
    const char *secret = "Adm1n-Pa55word:@/";
    m_log.forbid(QString::fromLatin1(secret));
    Text a(CGlobal::scrambleText(secret));
    Text b(CGlobal::scrambleText(secret));
    ASSERT_TRUE(a && b);
    EXPECT_STRNE(a.get(), b.get()) << "four random mixing bytes per call";
    EXPECT_EQ(strstr(a.get(), secret), nullptr);
    size_t len = 0;
    unsigned char *raw = base64DecodeToBuffer(a.get(), strlen(a.get()), &len);
    EXPECT_EQ(len, strlen(secret) + 8);
    free(raw);
    Text back(CGlobal::unscrambleText(a.get()));
    ASSERT_TRUE(back);
    EXPECT_STREQ(back.get(), secret);
    Text backB(CGlobal::unscrambleText(b.get()));
    ASSERT_TRUE(backB);
    EXPECT_STREQ(backB.get(), secret);
}

TEST(ScramblerTest, EveryAlteredCharacterGivesNull)
{
    for (const char *secret : {"p", "root", "a much longer password of forty characters!!"}) {
        Text scrambled(CGlobal::scrambleText(secret));
        ASSERT_TRUE(scrambled);
        const std::string text(scrambled.get());
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '=')
                continue;
            for (char replacement : {'A', 'B', 'Q', 'g', 'w', '0', '9', '+', '/'}) {
                if (replacement == text[i])
                    continue;
                std::string altered = text;
                altered[i] = replacement;
                Text back(CGlobal::unscrambleText(altered.c_str()));
                EXPECT_FALSE(back) << secret << " position " << i << " -> " << replacement;
            }
        }
    }
}

TEST(ScramblerTest, RefusalsTable)
{
    EXPECT_EQ(CGlobal::scrambleText(nullptr), nullptr);
    EXPECT_EQ(CGlobal::scrambleText(""), nullptr);
    Text scrambled(CGlobal::scrambleText("secret-value"));
    ASSERT_TRUE(scrambled);
    const std::string text(scrambled.get());
    const std::string cases[] = {
        "",
        "AAAAAAA=",     // 5 bytes: fewer than 8
        "AAAAAAAAAAA=", // 8 zero bytes: check fails
        text.substr(0, text.size() - 4),
        text + "AAAA",
        "not base64!",
    };
    for (const std::string &c : cases) {
        Text back(CGlobal::unscrambleText(c.c_str()));
        EXPECT_FALSE(back) << c;
    }
    EXPECT_EQ(CGlobal::unscrambleText(nullptr), nullptr);
}

TEST(ScramblerTest, MixingBytesAreNeverZero)
{
    for (int i = 0; i < 1000; ++i)
        ASSERT_NE(randomNonZeroByte() & 0xFF, 0);
}

// ---------------------------------------------------------------- text helpers

TEST(UuidTest, LowerCaseAndFresh)
{
    const QRegularExpression form(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
    const QString a = CGlobal::generateUuid();
    const QString b = CGlobal::generateUuid();
    EXPECT_TRUE(form.match(a).hasMatch()) << a.toStdString();
    EXPECT_TRUE(form.match(b).hasMatch()) << b.toStdString();
    EXPECT_NE(a, b);
}

TEST_F(CipherTest, MaskUriCredentialsTable)
{
    struct Case {
        const char *uri;
        const char *masked;
        const char *password;
    };
    const Case cases[] = {
        {"https://admin:S3cretPw@bundles.example.test/zpk/base.iso",
         "https://<********>bundles.example.test/zpk/base.iso", "S3cretPw"},
        {"http://admin:S3cretPw@10.0.0.5/base.iso", "http://<********>10.0.0.5/base.iso",
         "S3cretPw"},
        // A password holding "@": nothing of it is left.
        {"https://u:p@ssW0rdX@host/x", "https://<********>host/x", "ssW0rdX"},
        {"https://u:at@and@again@host.test/a/b.iso", "https://<********>host.test/a/b.iso",
         "again"},
        // ... nor of one holding "/".
        {"https://u:sl/ashPw@host/x.iso", "https://<********>host/x.iso", "ashPw"},
        {"https://user:pw12345@host", "https://<********>host", "pw12345"},
        {"https://user:pw12345@host:8443/x.iso", "https://<********>host:8443/x.iso", "pw12345"},
        // ... nor of one holding "@" and later "/": the mask runs to the
        // last "@", so an "@" in the path goes with it.
        {"https://u:pa@ss/wd@host/x", "https://<********>host/x", "ss/wd"},
        {"https://u:p@/s3cret@host/x.iso", "https://<********>host/x.iso", "s3cret"},
        {"https://user:pw12345@host/dir@v2/x.iso", "https://<********>v2/x.iso", "pw12345"},
        // The scheme in any case; written back in lower case.
        {"HTTPS://BUSER:Upper6-Secret@host:8443/b.iso", "https://<********>host:8443/b.iso",
         "Upper6-Secret"},
        {"Http://u:Mixed7-Secret@host/b.iso", "http://<********>host/b.iso", "Mixed7-Secret"},
        // A user part alone is how a token rides in a URI.
        {"https://token5-Secret@host/b.iso", "https://<********>host/b.iso", "token5-Secret"},
        {"https://:only8-Secret@host/b.iso", "https://<********>host/b.iso", "only8-Secret"},
        {"ftp://user:pw9-Secret@host/base.iso", "ftp://<********>host/base.iso", "pw9-Secret"},
        // No credentials: unchanged.
        {"https://bundles.example.test/zpk/base.iso", nullptr, nullptr},
        {"http://host:8080/base.iso", nullptr, nullptr},
        {"HTTPS://host/base.iso", nullptr, nullptr},
        {"https://host/dir@v2/x.iso", nullptr, nullptr},
        {"None", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"user@host", nullptr, nullptr},
        {"://user:pw@host", nullptr, nullptr},
        {"/opt/kiv/staging", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        if (c.password)
            m_log.forbid(QString::fromLatin1(c.password));
        QString text = QString::fromLatin1(c.uri);
        const QString before = m_log.text();
        CGlobal::maskUriCredentials(text);
        if (!c.masked) {
            EXPECT_EQ(text, QString::fromLatin1(c.uri));
            EXPECT_EQ(m_log.text(), before) << "nothing logged for " << c.uri;
            continue;
        }
        EXPECT_EQ(text, QString::fromLatin1(c.masked)) << c.uri;
        EXPECT_TRUE(m_log.text().contains(QStringLiteral("the masked uri is : ") + c.masked))
            << c.uri;
        // The split keeps what the mask hides, and nothing of it is left
        // in what follows.
        QString credentials, rest;
        ASSERT_TRUE(CGlobal::splitUriCredentials(QString::fromLatin1(c.uri), credentials, rest))
            << c.uri;
        EXPECT_EQ(credentials + rest, QString::fromLatin1(c.uri));
        EXPECT_TRUE(credentials.endsWith(QLatin1Char('@'))) << c.uri;
        EXPECT_TRUE(credentials.contains(QString::fromLatin1(c.password))) << c.uri;
        EXPECT_EQ(QStringLiteral("<********>") + rest,
                  QString::fromLatin1(c.masked).mid(QString::fromLatin1(c.masked).indexOf('<')))
            << c.uri;
    }
}

TEST(TextHelpersTest, LastPathComponentAndEnclosedText)
{
    EXPECT_EQ(CGlobal::getLastPathComponent("/opt/kiv/kiv.conf"), "kiv.conf");
    EXPECT_EQ(CGlobal::getLastPathComponent("kiv.conf"), "kiv.conf");
    EXPECT_EQ(CGlobal::getLastPathComponent("/opt/kiv/"), "");
    EXPECT_EQ(CGlobal::getLastPathComponent(""), "");

    struct Case {
        const char *text;
        const char *result;
    };
    const Case cases[] = {
        {"[<value>]", "value"},
        {"  [< spaced value >]  ", "spaced value"},
        {"[<a>]>]", "a>]"},
        {"no markers here ", "no markers here"},
        {"[<only opening", "only opening"},
        {"", ""},
    };
    for (const Case &c : cases) {
        QString text = QString::fromLatin1(c.text);
        EXPECT_EQ(CGlobal::takeEnclosedText(text, "[<", ">]"), QString::fromLatin1(c.result))
            << c.text;
        EXPECT_TRUE(text.isEmpty());
    }
}

} // namespace
