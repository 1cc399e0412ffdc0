// "kiv -importkeys dir=..." end to end inside sim/sandbox (offline
// environment, no BMC), with the test set's keys against the sandbox's own
// rpm key store and key record; and the executor itself for what the
// command line cannot say.
#include "app/verify/importkeyscommandexecutor.h"
#include "engines/verify/securityutilitylinux.h"

#include "global.h"
#include "logcapture.h"
#include "verifytestsupport.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace verifytest;

namespace {

// Runs the installed kiv program as a child process and checks its exit status, its printed
// messages, rpm's key store and the record of imported keys. The fixture empties the store and the
// record before each test and builds three directories: one with a loose key, one without a key,
// one with that key in an archive. Control goes from a test through kiv() to the child, so what an
// import did can be seen just in the store, the record and the output. The last test skips the
// child and calls the executor with parameter records made by hand, because it needs empty values.
const QString kKiv = QStringLiteral("/opt/kiv/bin/kiv");
const QString kSettings = QStringLiteral("/opt/kiv/vital/kiv.conf");
const QString kSettingsDocument = QStringLiteral("/opt/kiv/6_7_0_0/CKIVSettingsData.json");
const QString kDone = QStringLiteral("The Import of the public keys has been successfully done.");
const QString kMalformed = QStringLiteral(
    "The Import of public keys has failed. The command was not structured correctly.");
const QString kInstalling =
    QStringLiteral("The Import of public keys has failed since the status is Installing.");
const QString kFailed =
    QStringLiteral("The Import of public keys has failed. Check Logs for more details.");

// The status stays -1 when the run did not finish or ended in a crash; the command table expects 0
// or 1, so -1 fails there as well.
struct KivRun {
    int status = -1;
    QString out;
};

// Gives the child 30 s to start and 300 s to finish. Past either bound it is killed, the test is
// marked as failed, and the caller gets status -1 with empty output instead of an abort.
KivRun kiv(const QStringList &arguments)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BRAMBLE"), QStringLiteral("1"));
    p.setProcessEnvironment(env);
    p.start(kKiv, arguments);
    KivRun r;
    if (!p.waitForStarted(30000) || !p.waitForFinished(300000)) {
        p.kill();
        // Reaps the killed child before p goes out of scope, since a QProcess destroyed while
        // running warns and blocks.
        p.waitForFinished(-1);
        ADD_FAILURE() << "kiv did not finish";
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    return r;
}

// With no key installed rpm prints a sentence instead of names, so lines without the package
// prefix are dropped and the list is empty. Sorting lets two results be compared as whole lists.
QStringList installedKeys()
{
    QStringList keys;
    const QString out = QString::fromLocal8Bit(
        run(QStringLiteral("rpm"), {QStringLiteral("-q"), QStringLiteral("gpg-pubkey")}).out);
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (line.startsWith(QLatin1String("gpg-pubkey-")))
            keys.append(line.trimmed());
    keys.sort();
    return keys;
}

// Hidden entries are included so that a leftover dot file shows up too. Names are compared and not
// contents; entryList sorts by name, so equal directories give equal lists.
QStringList listing(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

class ImportKeys : public ::testing::Test
{
protected:
    // Adds to the settings that are already there instead of replacing them. It runs once for the
    // suite, before the first SetUp.
    static void SetUpTestSuite()
    {
        // No BMC answers here: short probes of it.
        writeText(kSettings, readBytes(kSettings) +
                                 "\n[timeouts]\nvnic_probe_ms=200\nvnic_probe_pause_ms=10\n"
                                 "http_connect_ms=200\nhttp_io_ms=200\n");
    }

    void SetUp() override
    {
        (void)CGlobal::setWorkingDirectory();
        // The store and the record are cleared together, so that a key found after a run can have
        // come from that run alone and neither of the two speaks for a key the other lacks.
        for (const QString &key : installedKeys())
            run(QStringLiteral("rpm"), {QStringLiteral("-e"), key});
        QFile::remove(CSecurityUtilityLinux::importedKeyRecordPath());
        ASSERT_TRUE(m_keys.isValid() && m_empty.isValid() && m_collection.isValid());
        m_imported = looseId(QStringLiteral("imported")) + QStringLiteral(".pub");
        copyInto(testset(QStringLiteral("keys/") + m_imported), m_keys.path());
        writeText(m_empty.path() + QStringLiteral("/readme.txt"), "no keys here");
        // Needed until tar has read it; the directory goes away when SetUp returns.
        QTemporaryDir pack;
        copyInto(testset(QStringLiteral("keys/") + m_imported), pack.path());
        // With -C the archive holds the bare file name and not the path of the temporary
        // directory.
        ASSERT_EQ(run(QStringLiteral("tar"),
                      {QStringLiteral("-czf"), m_collection.path() + QStringLiteral("/keys.tar.gz"),
                       QStringLiteral("-C"), pack.path(), m_imported})
                      .exitCode,
                  0);
    }

    // Edits the JSON as text, so the other members stay as they are: "RequestStatus" : "Idle"
    // becomes "RequestStatus":"Installing". A failed ASSERT leaves this helper and not the calling
    // test.
    static void requestStatus(const QString &status)
    {
        // The first run writes the local documents.
        if (!QFileInfo::exists(kSettingsDocument))
            kiv({QStringLiteral("-importkeys"), QStringLiteral("dir=/tmp")});
        QString text = QString::fromUtf8(readBytes(kSettingsDocument));
        const QRegularExpression member(QStringLiteral("\"RequestStatus\"\\s*:\\s*\"[^\"]*\""));
        ASSERT_TRUE(text.contains(member)) << text.toStdString();
        text.replace(member, QStringLiteral("\"RequestStatus\":\"%1\"").arg(status));
        writeText(kSettingsDocument, text.toUtf8());
    }

    QString recordText() const
    {
        return QString::fromLatin1(readBytes(CSecurityUtilityLinux::importedKeyRecordPath()));
    }

    // m_keys holds the loose .pub file, m_empty a readme alone, and m_collection the same key
    // inside keys.tar.gz. All three are removed with the fixture.
    QTemporaryDir m_keys;
    QTemporaryDir m_empty;
    QTemporaryDir m_collection;
    QString m_imported;
};

// The same staged package is refused before the import and accepted after it, so the import makes
// the difference. The import runs in the child and the checks in this process; they meet through
// files on disk.
TEST_F(ImportKeys, TheImportedKeyCountsInLaterChecks)
{
    QTemporaryDir staging;
    package(staging.path(),
            {QStringLiteral("--sign"), QStringLiteral("imported"), QStringLiteral("rpm"),
             QStringLiteral("by-imported"), QStringLiteral("1.0")});
    EXPECT_NE(CSecurityUtilityLinux().verifyStagedComponents(staging.path()), 0)
        << "signed by a key not yet imported";

    const QStringList before = listing(m_keys.path());
    const KivRun r = kiv({QStringLiteral("-importkeys"), QStringLiteral("dir=") + m_keys.path()});
    EXPECT_EQ(r.status, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(kDone)) << r.out.toStdString();
    EXPECT_TRUE(installedKeys().contains(loosePackage(QStringLiteral("imported"))));
    // Entries end in a semicolon and new ones go last, so this holds whatever names stand before
    // the imported one.
    EXPECT_TRUE(recordText().endsWith(loosePackage(QStringLiteral("imported")) + QLatin1Char(';')))
        << recordText().toStdString();
    EXPECT_EQ(listing(m_keys.path()), before) << "a file was written into the key directory";

    // A new service object, so the result can't rest on anything the first one kept in memory.
    EXPECT_EQ(CSecurityUtilityLinux().verifyStagedComponents(staging.path()), 0);
}

// Of two directories the later one counts: {keys, empty} fails although the first has a key, and
// {empty, keys} imports it.
TEST_F(ImportKeys, CommandLines)
{
    const QString keys = QStringLiteral("dir=") + m_keys.path();
    const QString empty = QStringLiteral("dir=") + m_empty.path();
    const QString collection = QStringLiteral("dir=") + m_collection.path();
    const struct {
        const char *name;
        const char *status; // RequestStatus before the run
        QStringList line;
        int result;
        QStringList shown;
        bool imported;
        bool storeUntouched; // no rpm call was made
    } rows[] = {
        {"the later of two directories", "Idle", {keys, empty}, 1, {kFailed}, false, false},
        {"the later of two directories, the other way",
         "Idle",
         {empty, keys},
         0,
         {kDone},
         true,
         false},
        {"a directory without keys", "Idle", {empty}, 1, {kFailed}, false, false},
        {"while installing, in lower case",
         "installing",
         {keys},
         1,
         {kInstalling, kMalformed},
         false,
         true},
        {"while installing", "Installing", {keys}, 1, {kInstalling, kMalformed}, false, true},
        {"pending a reboot", "InstalledPendingReboot", {keys}, 0, {kDone}, true, false},
        {"a collection", "Idle", {collection}, 0, {kDone}, true, false},
        {"a directory that does not exist", "Idle", {"dir=/nonexistent/keys"}, 1, {}, false, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one fixture, so the reset of SetUp is repeated here; otherwise a key
        // imported by one row would satisfy or spoil the next.
        for (const QString &key : installedKeys())
            run(QStringLiteral("rpm"), {QStringLiteral("-e"), key});
        QFile::remove(CSecurityUtilityLinux::importedKeyRecordPath());
        requestStatus(QLatin1String(row.status));
        const QMap<QString, QStringList> before{
            {m_keys.path(), listing(m_keys.path())},
            {m_empty.path(), listing(m_empty.path())},
            {m_collection.path(), listing(m_collection.path())}};
        const KivRun r = kiv(QStringList{QStringLiteral("-importkeys")} + row.line);
        EXPECT_EQ(r.status, row.result) << r.out.toStdString();
        // A cursor that moves past each match, so the lines must appear in the row's order:
        // kInstalling first, then kMalformed behind it. A missing line leaves the cursor where it
        // was.
        int from = 0;
        for (const QString &line : row.shown) {
            const int at = r.out.indexOf(line, from);
            EXPECT_GE(at, 0) << line.toStdString() << "\n" << r.out.toStdString();
            from = at < 0 ? from : at + line.size();
        }
        // None of the four messages contains another, so the ones a row does not list can be
        // required to be absent. The row with an empty list therefore allows none of them.
        for (const QString &line : {kDone, kFailed, kInstalling, kMalformed})
            if (!row.shown.contains(line))
                EXPECT_FALSE(r.out.contains(line)) << line.toStdString();
        const QString key = loosePackage(QStringLiteral("imported"));
        EXPECT_EQ(installedKeys().contains(key), row.imported);
        // The store was emptied above, so untouched means still empty. This is stricter than
        // imported being false, which rules out just the test key.
        if (row.storeUntouched)
            EXPECT_EQ(installedKeys(), QStringList()) << "rpm's key store changed";
        for (auto it = before.begin(); it != before.end(); ++it)
            EXPECT_EQ(listing(it.key()), it.value()) << it.key().toStdString();
    }
    requestStatus(QStringLiteral("Idle"));
}

// Builds the record by hand, which lets the value be an empty string.
HSharedPtr parameter(const QString &value)
{
    HSharedPtr record(new CHIntent);
    record->setString(QStringLiteral("parameter_name"), QStringLiteral("IMPORTKEYS"));
    record->setString(QStringLiteral("parameter_value"), value);
    record->setInt(QStringLiteral("parameter_index"), -1);
    return record;
}

// An empty value alone counts as a malformed command, while one that follows a directory leaves
// that directory in force, unlike a later non-empty value, which replaces it.
TEST_F(ImportKeys, EmptyValuesAreIgnored)
{
    // One capture serves both blocks; kDone is looked for in the second, after the first has
    // logged kMalformed.
    LogCapture log;
    const QSharedPointer<CSecurityUtilityLinux> service(new CSecurityUtilityLinux);
    {
        SCOPED_TRACE("an empty value alone");
        CImportKeysCommandExecutor executor(true, true, nullptr, nullptr, service,
                                            {parameter(QString())});
        EXPECT_EQ(executor.execute(), 1);
        EXPECT_TRUE(flat(log.text()).contains(kMalformed)) << log.text().toStdString();
        EXPECT_EQ(installedKeys(), QStringList());
        EXPECT_TRUE(executor.keysDirectory().isEmpty());
    }
    {
        SCOPED_TRACE("an empty value after a directory; no readable state");
        CImportKeysCommandExecutor executor(true, true, nullptr, nullptr, service,
                                            {parameter(m_keys.path()), parameter(QString())});
        EXPECT_EQ(executor.execute(), 0);
        EXPECT_EQ(executor.keysDirectory(), m_keys.path());
        EXPECT_TRUE(flat(log.text()).contains(kDone));
        EXPECT_TRUE(installedKeys().contains(loosePackage(QStringLiteral("imported"))));
    }
}

} // namespace
