// The stored BMC credentials on the real files inside sim/sandbox
// --bmc-https-ca --pci DIR: "/opt/kiv/6_7_0_0/CKIVOxaDetails.json" and
// "/opt/kiv/bin//kiv_aes", saved, loaded, refreshed and removed by
// adapters of this process and by kiv-rest processes; files that anyone
// but root could have changed are not read; concurrent changes of the
// record by two processes lose nothing; no secret reaches a log.
#include "core/cryptointerface.h"
#include "rest/zevadapter.h"
#include "testsupport.h"
#include "zevadapter_testsupport.h"

#include "global.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

namespace {

// The BMC login pair is also what the emulator is set up with, so a stored pair can really log in.
// All the secrets are distinctive strings because TearDown looks for them as plain substrings.
const char kUser[] = "credadmin";
const char kPassword[] = "Cred-Pw-19c4-secret";
const char kKeyPassphrase[] = "Key-Pp-7e21-secret";
const char kUriPassword[] = "Uri-Pw-44d0-secret";
const char kCertificate[] = "/opt/kiv/vital/client.pem";
const char kPrivateKey[] = "/opt/kiv/vital/client.key";
const char kBase[] = "/opt/kiv/bin";
// POSIX treats the doubled slash as one, so this names the same file as "/opt/kiv/bin/kiv_aes".
const char kKeyFile[] = "/opt/kiv/bin//kiv_aes";
const char kRecord[] = "/opt/kiv/6_7_0_0/CKIVOxaDetails.json";
const char kRoot[] = "/redfish/v1/Managers/1";

// A file that cannot be opened reads as "<missing>", which keeps it apart from an empty file:
// isEmpty() does not hold for an absent one.
QByteArray bytesOf(const char *path)
{
    QFile f(QString::fromLatin1(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The mask drops the file type and keeps the permission bits: 0100600 for a regular file becomes
// 0600. A failed stat gives 0, which no expected mode here equals.
mode_t modeOf(const char *path)
{
    struct stat st;
    return ::stat(path, &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Fixture that starts each test with no key file, no record and a program directory of mode 0755,
// and ends it by searching the logs for every secret the test knew.
class CredentialsTest : public resttest::EmulatorTest
{
protected:
    CredentialsTest() : EmulatorTest({resttest::Road::Https, kUser, kPassword}) {}

    void SetUp() override
    {
        EmulatorTest::SetUp();
        ::unlink(kKeyFile);
        ::unlink(kRecord);
        ::chmod(kBase, 0755);
        // These two are known from the start. The generated passphrase and AES key exist only
        // after a save, so TearDown adds them.
        m_log.forbid(QLatin1String(kKeyPassphrase));
        m_log.forbid(QLatin1String(kUriPassword));
    }
    void TearDown() override
    {
        // Neither the values nor the keys: not in this log, not in any
        // file of the log directory (kiv-rest's logs, the library's).
        const HSharedPtr record = storedRecord();
        // A test may end without a record, for example after unlinking it; then there is no stored
        // passphrase to look for.
        if (record) {
            bool ok = false;
            m_log.forbid(record->getString(QStringLiteral("passphrase"), ok));
        }
        m_log.forbid(m_aesKey);
        QStringList secrets{QLatin1String(kPassword), QLatin1String(kKeyPassphrase),
                            QLatin1String(kUriPassword), m_aesKey};
        if (record) {
            bool ok = false;
            secrets << record->getString(QStringLiteral("passphrase"), ok);
        }
        QDirIterator it(QStringLiteral("/var/tmp/kiv"), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            // An unreadable file counts as a failure, since skipping it would leave its content
            // unchecked. The loop goes on so that the other files are still searched.
            if (!f.open(QIODevice::ReadOnly)) {
                ADD_FAILURE() << qPrintable(f.fileName());
                continue;
            }
            const QByteArray text = f.readAll();
            // Empty entries must be passed over: contains() is true for an empty string, so they
            // would fail every file. The AES key is empty when the test remembered none.
            for (const QString &s : secrets)
                if (!s.isEmpty())
                    EXPECT_FALSE(text.contains(s.toUtf8())) << qPrintable(f.fileName());
        }
        ::chmod(kBase, 0755);
        EmulatorTest::TearDown();
    }

    static HSharedPtr storedRecord()
    {
        bool ok = false;
        return CHIntent::readMetadataFile(QStringLiteral("CKIVOxaDetails"), ok);
    }
    static QString stored(const char *member)
    {
        const HSharedPtr record = storedRecord();
        bool ok = false;
        return record ? record->getString(QLatin1String(member), ok) : QStringLiteral("<none>");
    }
    // Each call builds an adapter that shares no members with earlier ones, so what it knows after
    // loading must have come from the files. That makes it the way to check what was really
    // stored.
    std::unique_ptr<CRestAdapter> adapter()
    {
        return std::make_unique<CRestAdapter>(QLatin1String(kBase), false, true);
    }
    // The AES key the adapter holds, remembered for the log checks.
    void rememberKey(CRestAdapter &a)
    {
        if (a.crypto())
            a.crypto()->exportKey(CCryptoInterface::SessionKey, m_aesKey, false);
    }
    // The key is remembered even when the save fails, because keys may have been set up before the
    // failure; the code of the save is what the caller gets.
    int saveCredentials(CRestAdapter &a)
    {
        const int code = a.saveCredentials(QLatin1String(kUser), QLatin1String(kPassword));
        rememberKey(a);
        return code;
    }
    int saveCertificate(CRestAdapter &a)
    {
        const int code = a.saveCertificate(QLatin1String(kCertificate), QLatin1String(kPrivateKey),
                                           QLatin1String(kKeyPassphrase));
        rememberKey(a);
        return code;
    }
    // Runs a command in a separate process and gives back its exit code; the output is dropped.
    // Secrets travel in the environment, not among the arguments, and both are passed whatever the
    // command is.
    int driver(const std::vector<std::string> &args)
    {
        std::string out;
        return resttest::runDriver(
            args, out,
            {{"KIV_REST_PASSWORD", kPassword}, {"KIV_REST_KEY_PASSPHRASE", kKeyPassphrase}});
    }
    // Counts over the whole log of the test so far, so expected numbers are totals and not the
    // count of the last call.
    int logCount(const QString &text) const { return m_log.text().count(text); }

    QString m_aesKey;
};

TEST_F(CredentialsTest, FirstSaveSetsUpKeysAndStoresThePasswordEncrypted)
{
    auto a = adapter();
    ASSERT_EQ(saveCredentials(*a), 0);
    const QString log = m_log.text();
    for (const char *line : {"Initializing keys", "Store AES key in file", "Store passphrase in DB",
                             "DB does not contain Oxa credentials, creating a new entry",
                             "DB contain Oxa credentials, updating the entry"})
        EXPECT_TRUE(log.contains(QLatin1String(line))) << line;
    // Creation has to come before the update. indexOf() gives -1 for an absent line, which would
    // pass this comparison, so it relies on the loop above having found both.
    EXPECT_LT(log.indexOf(QLatin1String("creating a new entry")),
              log.indexOf(QLatin1String("updating the entry")));
    EXPECT_EQ(modeOf(kKeyFile), 0600u);
    EXPECT_EQ(modeOf(kRecord), 0600u);
    EXPECT_EQ(stored("username"), QLatin1String(kUser));
    const QString password = stored("password");
    // Checked separately because an empty value would also differ from the plain password below.
    EXPECT_FALSE(password.isEmpty());
    EXPECT_NE(password, QLatin1String(kPassword));
    EXPECT_FALSE(stored("passphrase").isEmpty());
    EXPECT_EQ(stored("oxaname"), QLatin1String("localoxa"));
    const HSharedPtr record = storedRecord();
    bool ok = false;
    EXPECT_FALSE(record->getBool(QStringLiteral("isread"), ok));
    EXPECT_FALSE(bytesOf(kKeyFile).isEmpty());
    QString user, plain;
    a->getCredentials(user, plain);
    EXPECT_EQ(user, QLatin1String(kUser));
    EXPECT_EQ(plain, QLatin1String(kPassword));
    EXPECT_TRUE(a->isLibraryReady());
}

TEST_F(CredentialsTest, ASaveInAnotherProcessReusesTheStoredKeys)
{
    {
        // The block ends the life of this adapter before the other process runs, leaving the files
        // as the only source of the keys.
        auto a = adapter();
        ASSERT_EQ(saveCertificate(*a), 0);
    }
    // The key file and passphrase must come through the other process's save unchanged. New keys
    // there would make the private key password stored just before undecryptable.
    const QByteArray key = bytesOf(kKeyFile);
    const QString passphrase = stored("passphrase");
    ASSERT_EQ(driver({"--user", kUser, "credentials", "save"}), 0);
    EXPECT_EQ(bytesOf(kKeyFile), key);
    EXPECT_EQ(stored("passphrase"), passphrase);
    EXPECT_EQ(stored("username"), QLatin1String(kUser));

    // Both entries decrypt with the one key set.
    auto loaded = adapter();
    ASSERT_EQ(loaded->loadStoredCredentials(true), 0);
    rememberKey(*loaded);
    QString user, password;
    loaded->getCredentials(user, password);
    EXPECT_EQ(password, QLatin1String(kPassword));
    EXPECT_EQ(loaded->m_privateKeyPassword, QLatin1String(kKeyPassphrase));
    EXPECT_EQ(loaded->m_certificatePath, QLatin1String(kCertificate));
    EXPECT_EQ(logCount(QStringLiteral("Unable to decrypt")), 0);

    // A second save in this process, keys held: the certificate still
    // decrypts afterwards.
    ASSERT_EQ(saveCredentials(*loaded), 0);
    // A new adapter is needed here: the one that saved already holds the private key password in
    // memory, so asking it would say nothing about the record.
    auto again = adapter();
    ASSERT_EQ(again->loadStoredCredentials(true), 0);
    EXPECT_EQ(again->m_privateKeyPassword, QLatin1String(kKeyPassphrase));
}

TEST_F(CredentialsTest, EmptyKeyFileGetsNewKeys)
{
    auto a = adapter();
    ASSERT_EQ(saveCertificate(*a), 0);
    // Written with mode 0600 so that emptiness is the only thing wrong with the file; a wider mode
    // would be refused for another reason.
    ASSERT_TRUE(CGlobal::writeFileAtomic(QByteArray(), QLatin1String(kKeyFile), 0600));
    auto b = adapter();
    ASSERT_EQ(saveCredentials(*b), 0);
    EXPECT_EQ(logCount(QStringLiteral("File content is empty")), 1);
    // One initialization comes from the first save on an empty store, the second from the save
    // that met the empty key file.
    EXPECT_EQ(logCount(QStringLiteral("Initializing keys")), 2);
    EXPECT_FALSE(bytesOf(kKeyFile).isEmpty());
    auto loaded = adapter();
    ASSERT_EQ(loaded->loadStoredCredentials(true), 0);
    QString user, password;
    loaded->getCredentials(user, password);
    EXPECT_EQ(password, QLatin1String(kPassword));
}

TEST_F(CredentialsTest, RemovalKeepsTheKeyFileWhileTheOtherKindIsStored)
{
    auto a = adapter();
    // With nothing stored, a removal returns 1 and logs that it did nothing; a removal that takes
    // something away returns 0.
    EXPECT_EQ(a->removeCredentials(), 1);
    EXPECT_EQ(a->removeCertificate(), 1);
    EXPECT_EQ(logCount(QStringLiteral("DB does not contain Oxa credentials, doing nothing")), 1);
    EXPECT_EQ(logCount(QStringLiteral("DB does not contain Oxa certificate, doing nothing")), 1);

    ASSERT_EQ(saveCredentials(*a), 0);
    ASSERT_EQ(saveCertificate(*a), 0);
    EXPECT_EQ(a->removeCredentials(), 0);
    // The private key password is still encrypted with this key, so the file has to outlive the
    // credentials. It goes only with the last kind stored, as the check after removeCertificate()
    // shows.
    EXPECT_TRUE(QFile::exists(QLatin1String(kKeyFile)));
    EXPECT_EQ(stored("username"), QString());
    EXPECT_EQ(stored("password"), QString());
    EXPECT_EQ(stored("certificatepath"), QLatin1String(kCertificate));
    EXPECT_EQ(a->removeCertificate(), 0);
    EXPECT_FALSE(QFile::exists(QLatin1String(kKeyFile)));
    EXPECT_EQ(stored("privatekeypassword"), QString());
    EXPECT_EQ(logCount(QStringLiteral("In success")), 2);
}

// The baseline URI's credentials: kept encrypted beside the masked URI,
// given back whole to another adapter, carried over to new keys, kept (with
// the key file) when the BMC credentials go, put back when the document
// write fails, and dropped for a URI without credentials.
TEST_F(CredentialsTest, BaselineUriCredentialsLiveBesideTheBmcCredentials)
{
    const QString uri = QStringLiteral("https://fleet:%1@images.example/b.iso").arg(kUriPassword);
    // The mask replaces everything between "//" and the host, the "@" included, so neither user
    // nor password remains in the text.
    const QString masked = QStringLiteral("https://<********>images.example/b.iso");
    auto a = adapter();
    ASSERT_EQ(saveCredentials(*a), 0);
    QString written;
    // Plays the part of the document writer: it notes the text handed over and reports success
    // with 0.
    const auto write = [&](const QString &text) {
        written = text;
        return 0;
    };
    ASSERT_EQ(a->keepBaselineUri(uri, write), 0);
    EXPECT_EQ(written, masked);
    EXPECT_EQ(stored("baselineuri"), masked);
    EXPECT_FALSE(stored("baselinecredentials").isEmpty());
    EXPECT_FALSE(bytesOf(kRecord).contains(kUriPassword));
    // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both URIs, password
    // included. The temporary adapter has to decrypt the credentials from the files.
    EXPECT_TRUE(adapter()->wholeBaselineUri(masked) == uri);

    // Changes the keys while URI credentials are stored. They must be encrypted again with the new
    // key, or the next adapter could not restore the URI.
    ASSERT_EQ(a->initKeys(), 0);
    rememberKey(*a);
    EXPECT_TRUE(adapter()->wholeBaselineUri(masked) == uri);

    ASSERT_EQ(a->removeCredentials(), 0);
    EXPECT_TRUE(QFile::exists(QLatin1String(kKeyFile)));
    EXPECT_TRUE(adapter()->wholeBaselineUri(masked) == uri);

    const QString other = QStringLiteral("https://x:%1@elsewhere.example/c.iso").arg(kUriPassword);
    // The writer reports failure with 1, which keepBaselineUri() hands back. The record must then
    // still describe the earlier URI, in step with the document that was not rewritten.
    EXPECT_EQ(a->keepBaselineUri(other, [](const QString &) { return 1; }), 1);
    EXPECT_EQ(stored("baselineuri"), masked);
    EXPECT_TRUE(adapter()->wholeBaselineUri(masked) == uri);

    const QString plain = QStringLiteral("https://images.example/plain.iso");
    ASSERT_EQ(a->keepBaselineUri(plain, write), 0);
    EXPECT_EQ(written, plain);
    EXPECT_EQ(stored("baselineuri"), QString());
    EXPECT_EQ(stored("baselinecredentials"), QString());
    // With no credentials left to fill in, a masked URI comes back as it was given.
    EXPECT_EQ(adapter()->wholeBaselineUri(masked), masked);
    EXPECT_EQ(adapter()->wholeBaselineUri(plain), plain);
}

TEST_F(CredentialsTest, PasswordThatDoesNotDecryptStillAppliesTheCertificate)
{
    auto a = adapter();
    ASSERT_EQ(saveCredentials(*a), 0);
    ASSERT_EQ(saveCertificate(*a), 0);
    HSharedPtr record = storedRecord();
    // Replaces only the password with a value this key did not produce; the user name and the
    // certificate entries stay valid.
    record->setString(QStringLiteral("password"),
                      QStringLiteral("00112233445566778899aabbccddeeff"));
    bool ok = false;
    CHIntent::writeMetadataFile(record, QStringLiteral("CKIVOxaDetails"), ok);
    ASSERT_TRUE(ok);

    auto loaded = adapter();
    // One entry that does not decrypt does not fail the load: the user name is kept, the password
    // stays empty and the certificate is applied in full.
    EXPECT_EQ(loaded->loadStoredCredentials(true), 0);
    EXPECT_EQ(logCount(QStringLiteral("Unable to decrypt oxa credentials")), 1);
    QString user, password;
    loaded->getCredentials(user, password);
    EXPECT_EQ(user, QLatin1String(kUser));
    EXPECT_EQ(password, QString());
    EXPECT_EQ(loaded->m_certificatePath, QLatin1String(kCertificate));
    EXPECT_EQ(loaded->m_privateKeyPath, QLatin1String(kPrivateKey));
    EXPECT_EQ(loaded->m_privateKeyPassword, QLatin1String(kKeyPassphrase));
}

TEST_F(CredentialsTest, RefreshLoadsOnceAndForgetsWhenTheKeysAreGone)
{
    {
        auto a = adapter();
        ASSERT_EQ(saveCredentials(*a), 0);
    }
    auto a = adapter();
    // The first refresh loads and returns 0, and a repeat with unchanged files returns 1.
    EXPECT_EQ(a->refreshStoredCredentials(), 0);
    ASSERT_TRUE(a->isLibraryReady());
    // The session built from the loaded pair logs in.
    QString out, etag;
    EXPECT_EQ(a->perform(QStringLiteral("rawget"), QLatin1String(kRoot), out, etag, CHIntent()), 0);
    const Json::Value sessions = m_bmc.command("https-sessions")["sessions"];
    // Stops the test if the count is wrong, since the next line reads element 0. The one session
    // must belong to the stored user, which shows that the loaded pair reached the BMC.
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["user"].asString(), kUser);

    CRedfishLib *session = a->redfishLib();
    EXPECT_EQ(a->refreshStoredCredentials(), 1);
    // The same pointer means the working session was kept and not rebuilt by the second refresh.
    EXPECT_EQ(a->redfishLib(), session);

    // The record stays, but without the key file it cannot be decrypted, so the adapter must drop
    // the pair, the session and the crypto object it already holds.
    ASSERT_EQ(::unlink(kKeyFile), 0);
    EXPECT_EQ(a->refreshStoredCredentials(), 0);
    QString user, password;
    a->getCredentials(user, password);
    EXPECT_TRUE(user.isEmpty());
    EXPECT_TRUE(password.isEmpty());
    EXPECT_FALSE(a->isLibraryReady());
    EXPECT_EQ(a->redfishLib(), nullptr);
    EXPECT_EQ(a->crypto(), nullptr);

    // Nothing stored at all: nothing to refresh.
    ::unlink(kRecord);
    auto fresh = adapter();
    // 0 here does not mean that credentials were loaded; isLibraryReady() tells the two apart.
    EXPECT_EQ(fresh->refreshStoredCredentials(), 0);
    EXPECT_FALSE(fresh->isLibraryReady());
}

TEST_F(CredentialsTest, FilesOthersCouldHaveChangedAreNotRead)
{
    // Each case spoils one property after a good save, so a refusal can be traced to that property
    // alone.
    const struct {
        const char *what;
        std::function<void()> spoil;
    } cases[] = {
        {"key file of mode 0644", [] { ::chmod(kKeyFile, 0644); }},
        {"record owned by another user", [] { ASSERT_EQ(::chown(kRecord, 1000, 1000), 0); }},
        {"group-writable program directory", [] { ::chmod(kBase, 0775); }},
    };
    // Every round starts from fresh files and mode 0755, or the damage of the previous case would
    // carry over.
    for (const auto &c : cases) {
        ::unlink(kKeyFile);
        ::unlink(kRecord);
        ::chmod(kBase, 0755);
        {
            auto a = adapter();
            ASSERT_EQ(saveCredentials(*a), 0) << c.what;
        }
        c.spoil();
        const QByteArray key = bytesOf(kKeyFile), record = bytesOf(kRecord);
        // The log keeps the refusals of earlier cases, so the check below compares with this count
        // instead of a fixed number.
        const int refusals = logCount(QStringLiteral("Refusing to read"));
        auto a = adapter();
        EXPECT_EQ(a->loadStoredCredentials(true), 1) << c.what;
        QString user, password;
        a->getCredentials(user, password);
        EXPECT_TRUE(user.isEmpty()) << c.what;
        // Saving must be refused as well: it would otherwise build on files that were not
        // accepted, or replace them. The byte comparisons below confirm that neither file was
        // touched.
        EXPECT_EQ(a->saveCredentials(QStringLiteral("intruder"), QStringLiteral("x")), 1) << c.what;
        EXPECT_EQ(a->saveCertificate(QStringLiteral("/tmp/c"), QStringLiteral("/tmp/k"),
                                     QStringLiteral("p")),
                  1)
            << c.what;
        EXPECT_EQ(bytesOf(kKeyFile), key) << c.what;
        EXPECT_EQ(bytesOf(kRecord), record) << c.what;
        EXPECT_GT(logCount(QStringLiteral("Refusing to read")), refusals) << c.what;
        ::chown(kRecord, 0, 0);
    }
}

TEST_F(CredentialsTest, LinkAtTheKeyFileIsNotFollowed)
{
    {
        auto a = adapter();
        ASSERT_EQ(saveCredentials(*a), 0);
    }
    // Renaming keeps the key's content, owner and mode, so the link at the expected path is the
    // only thing left to object to.
    ASSERT_TRUE(QFile::rename(QLatin1String(kKeyFile), QStringLiteral("/opt/kiv/bin/real_aes")));
    ASSERT_EQ(::symlink("/opt/kiv/bin/real_aes", kKeyFile), 0);
    auto a = adapter();
    EXPECT_EQ(a->loadStoredCredentials(true), 1);
    EXPECT_EQ(logCount(QStringLiteral("Failed to read from AES file")), 1);
    ::unlink(kKeyFile);
    ::unlink("/opt/kiv/bin/real_aes");
}

TEST_F(CredentialsTest, SaveAndRemovalInTwoProcessesLoseNothing)
{
    // Whether the two processes overlap at the critical moment depends on timing, hence many
    // rounds.
    for (int round = 0; round < 50; ++round) {
        {
            auto a = adapter();
            // The result is ignored because the first round has nothing to remove. Each round then
            // begins with only a certificate stored.
            a->removeCredentials();
            ASSERT_EQ(saveCertificate(*a), 0) << round;
        }
        const std::map<std::string, std::string> env{{"KIV_REST_PASSWORD", kPassword}};
        // Both children are created before either is waited for, so that their changes can
        // overlap.
        resttest::Child save({resttest::restDriver(), "--user", kUser, "credentials", "save"}, env);
        resttest::Child remove({resttest::restDriver(), "certificate", "remove"}, env);
        EXPECT_EQ(save.finish(), 0) << round << save.output();
        EXPECT_EQ(remove.finish(), 0) << round << remove.output();

        // The outcome must be the same in either order. A removal writing back an old copy of the
        // record would lose the user; a save doing so would bring the certificate back.
        EXPECT_EQ(stored("username"), QLatin1String(kUser)) << round;
        EXPECT_EQ(stored("certificatepath"), QString()) << round;
        EXPECT_EQ(stored("privatekeypath"), QString()) << round;
        EXPECT_EQ(stored("privatekeypassword"), QString()) << round;
        // The removal may delete the key file only if no credentials are stored, and the
        // concurrent save needs that file for its password.
        ASSERT_TRUE(QFile::exists(QLatin1String(kKeyFile))) << round;
        auto loaded = adapter();
        ASSERT_EQ(loaded->loadStoredCredentials(false), 0) << round;
        QString plain;
        // Decrypts the stored value directly, proving that the password in the record and the key
        // in the file belong together after the race.
        ASSERT_EQ(loaded->crypto()->decrypt(stored("password"), plain), 0) << round;
        EXPECT_EQ(plain, QLatin1String(kPassword)) << round;
        rememberKey(*loaded);
        // The EXPECT checks do not end the test by themselves, so this stops at the first failing
        // round and keeps its state for TearDown.
        if (HasFailure())
            break;
    }
}

} // namespace
