// The migration on the real install tree "/opt/kiv"; runs only inside
// sim/sandbox, from "/opt/kiv/bin/", where the agent itself would run.
#include "global.h"
#include "hintent.h"
#include "logger.h"
#include "migrationsequence.h"
#include "recordingauditsink.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace {

const QString kRoot = QStringLiteral("/opt/kiv");
const QString kCurrent = QStringLiteral("/opt/kiv/6_7_0_0");
const QString kDocument = QStringLiteral("/opt/kiv/6_7_0_0/CKIVOxaDetails.json");

// Builds kiv.pdb in dir by running the script; parts chooses its content. With "oxadetails" the
// scenarios expect the username enc-user'1, with "emptyoxa" they expect no localoxa row. The
// command goes through the shell unquoted, so dir must contain no spaces. A failed assertion
// leaves only this helper, not the calling test.
void makeDb(const QString &dir, const char *parts)
{
    QDir().mkpath(dir);
    ASSERT_EQ(
        system(QStringLiteral("%1 %2/kiv.pdb %3").arg(RECORD_DB_SCRIPT, dir, parts).toLocal8Bit()),
        0);
}

void writeText(const QString &path, const QByteArray &text)
{
    // Opening a file for writing does not create its directory, and the version directories are
    // gone after clearTree.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

// A missing file and an empty one both read as empty, which lets run compare a document that
// exists neither before nor after.
QByteArray readText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

const QByteArray kEarlierDocument =
    R"({"oxaname":"localoxa","passphrase":"pp-27","username":"u-27","password":"p-27",)"
    R"("certificatepath":"","privatekeypath":"","privatekeypassword":"","providertype":4,)"
    R"("kivversionDB":"2.10.0.0","isread":true})";
// What kEarlierDocument holds that must never reach a log.
const QStringList kSecrets{QStringLiteral("pp-27"), QStringLiteral("p-27")};
// Its own username shows whether this document survived or was replaced by an earlier one.
const QByteArray kCurrentDocument =
    R"({"oxaname":"localoxa","username":"u-current","kivversionDB":"6.7.0.0"})";

struct Scenario {
    const char *name;
    // Called by run after the tree is cleared and the version file is written, but before the
    // starting state is recorded.
    std::function<void()> setup;
    const char *versionFile; // null: none
    QStringList messages;    // in the log, in this order
    QStringList audited;     // among them, those with audit kind 7
    // Null makes run compare the document's bytes before and after, so it also covers an existing
    // document that must stay untouched. An empty string is different: a document must exist and
    // its username must be empty, as with default values.
    const char *username;    // of the current document; null: no document
    QStringList present;     // directories under /opt/kiv afterwards
    QStringList absent;
};

class MigrationSandboxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The guards come first because a fatal failure in SetUp keeps the test body from running,
        // and with it clearTree, which deletes directories under /opt/kiv.
        ASSERT_TRUE(qEnvironmentVariableIsSet("KIV_SIM_RECORD"))
            << "this test changes /opt/kiv and must run inside sim/sandbox";
        ASSERT_EQ(CGlobal::applicationDirPath(), "/opt/kiv/bin")
            << "install the test binary into /opt/kiv/bin";
        // The recorder is installed before logging starts and removed after the logger is closed,
        // so it is in place for as long as the logger runs.
        m_audit = RecordingAuditSink::install();
        CGlobal::initLogging("kiv");
        ASSERT_TRUE(CGlobal::mp_logger);
        ASSERT_TRUE(m_work.isValid());
        m_saved = QDir::currentPath();
        // Makes the temporary directory current, so the relative kivversion.txt that run removes
        // is the same file it writes through m_work.
        QDir::setCurrent(m_work.path());
    }
    void TearDown() override
    {
        // Has to happen before m_work is destroyed, since that deletes the directory the process
        // is standing in.
        QDir::setCurrent(m_saved);
        CGlobal::closeLogger();
        RecordingAuditSink::uninstall();
    }
    static void clearTree()
    {
        // SetUp requires the test itself to run from bin, so that directory must survive. Plain
        // files directly under the root are not listed and stay too.
        const QStringList keep{"bin", "vital"};
        for (const QString &entry : QDir(kRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (!keep.contains(entry))
                QDir(kRoot + "/" + entry).removeRecursively();
    }
    // Prepares one scenario, runs the migration and checks the log, audit calls, document and
    // directories. Pass false for fromEmptyTree to continue on the tree an earlier migration left.
    void run(const Scenario &s, bool fromEmptyTree = true)
    {
        SCOPED_TRACE(s.name);
        if (fromEmptyTree)
            clearTree();
        // Scenarios in one test share the working directory, so a version file from the previous
        // one would otherwise steer this one.
        QFile::remove("kivversion.txt");
        if (s.versionFile)
            writeText(m_work.filePath("kivversion.txt"), s.versionFile);
        s.setup();
        // Read after setup, so a document that setup itself wrote counts as the starting state.
        const QByteArray documentBefore = readText(kDocument);
        // The log file keeps growing across scenarios; remembering its size, and clearing the
        // recorded calls below, keeps earlier messages from satisfying this scenario.
        const qint64 logStart = QFileInfo(CGlobal::m_logFilePath).size();
        m_audit->logs.clear();

        CMigrationSequence sequence;
        // Zero is expected even where the migration is refused or the earlier data cannot be read;
        // the scenarios tell outcomes apart by messages and files.
        EXPECT_EQ(sequence.migrate(), 0);
        // Pending audit calls must be delivered before the recorded list is read below.
        CGlobal::mp_logger->flushAudit();

        QFile log(CGlobal::m_logFilePath);
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        log.seek(logStart);
        const QString written = QString::fromUtf8(log.readAll());
        int at = 0;
        for (const QString &m : s.messages) {
            // Each search starts where the last match was found: after a hit at 120 the next
            // message must lie at 120 or later. A message that occurs only earlier counts as
            // missing, and a miss leaves the start where it was, so later messages are still
            // checked. The " :: " ties the match to the beginning of a message.
            const int found = written.indexOf(" :: " + m, at);
            EXPECT_GE(found, 0) << "missing or out of order: " << m.toStdString() << "\n"
                                << written.toStdString();
            at = found < 0 ? at : found;
        }
        // Only texts of kind 7 are joined, and the test is for containment, so the order of
        // audited messages is not checked.
        QString audited;
        for (const auto &call : m_audit->logs)
            if (call.kind == 7)
                audited += call.text;
        for (const QString &m : s.audited)
            EXPECT_TRUE(audited.contains(m)) << "not audited: " << m.toStdString();
        // The earlier document's secrets are carried over, never logged.
        const QString wholeLog = QString::fromUtf8(readText(CGlobal::m_logFilePath));
        QString everyAudit;
        for (const auto &call : m_audit->logs)
            everyAudit += call.text;
        // Since "p-27" is also part of "pp-27", a logged passphrase reports both entries.
        for (const QString &secret : kSecrets) {
            EXPECT_FALSE(wholeLog.contains(secret)) << "logged: " << secret.toStdString();
            EXPECT_FALSE(everyAudit.contains(secret)) << "audited: " << secret.toStdString();
        }

        if (!s.username) {
            EXPECT_EQ(readText(kDocument), documentBefore) << "the document is unchanged";
        } else {
            bool ok = false;
            // Loads the document through the program's own reader, so the migrated file must also
            // be usable, not merely present.
            const HSharedPtr doc = CHIntent::readMetadataFile("CKIVOxaDetails", ok);
            ASSERT_TRUE(doc);
            EXPECT_EQ(doc->getString("username", ok), s.username);
            EXPECT_EQ(doc->getString("kivversionDB", ok), "6.7.0.0");
            struct stat st;
            ASSERT_EQ(stat(kDocument.toLocal8Bit().constData(), &st), 0);
            // The mask strips the file type bits; what remains must be read and write for the
            // owner and nothing for others.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds credentials";
        }
        for (const QString &d : s.present)
            EXPECT_TRUE(QFileInfo(kRoot + "/" + d).isDir()) << d.toStdString() << " should stay";
        for (const QString &d : s.absent)
            EXPECT_FALSE(QFileInfo::exists(kRoot + "/" + d))
                << d.toStdString() << " should be gone";
        // A path left over from this run would point into a directory that the next clearTree
        // deletes.
        EXPECT_EQ(CDBConnectionPoolPath(), QString()) << "the pool is left reset";
    }
    // Defined further down, once dbconnectionpool.h has been included.
    static QString CDBConnectionPoolPath();

    std::shared_ptr<RecordingAuditSink::State> m_audit;
    QTemporaryDir m_work;
    QString m_saved;
};

} // namespace

#include "dbconnectionpool.h"

QString MigrationSandboxTest::CDBConnectionPoolPath()
{
    return CDBConnectionPool::getInstance()->databasePath();
}

TEST_F(MigrationSandboxTest, ScenarioTable)
{
    // The two candidates carry different data, so the username reveals the source: enc-user'1
    // comes from the 2.6 database, u-27 from the 2.10 document. The empty 2_5_0_0 has no database
    // and must be left alone.
    const auto both = [] {
        makeDb("/opt/kiv/2_6_0_0", "oxadetails");
        makeDb("/opt/kiv/2_10_0_0", "emptyoxa");
        writeText("/opt/kiv/2_10_0_0/CKIVOxaDetails.json", kEarlierDocument);
        QDir().mkpath("/opt/kiv/2_5_0_0");
    };
    // Versions below 2.7 take their values from the database; from 2.7 on the document is copied,
    // which is the route docMigration stands for.
    const QStringList dbMigration{"Migration will be done from 2.6.0.0 to 6.7.0.0",
                                  "Updated the version in the JSON file"};
    const QStringList docMigration{"Version is greater than or equal to 270"};
    // Versions compare by number: 2_10_0_0 beats 2_6_0_0, although it sorts first as text. A
    // version file overrides that choice only on an exact match; with a trailing line end, 2.10 is
    // used again. A successful migration removes both candidates, not just its source, while
    // defaults written for lack of a row, or a damaged document, leave the earlier directory in
    // place.
    const Scenario scenarios[] = {
        {"no earlier version",
         [] {
             // Neither name has the four numeric components of a version, so both must be ignored
             // and still exist afterwards.
             QDir().mkpath("/opt/kiv/notaversion");
             QDir().mkpath("/opt/kiv/1_2_3");
         },
         nullptr,
         {"No previous version of KIV detected to migrate, migration is not needed.",
          "Created JSON file with default values."},
         {"No previous version of KIV detected to migrate, migration is not needed.",
          "Created JSON file with default values."},
         "",
         {"notaversion", "1_2_3"},
         {}},
        {"highest of 2_6_0_0 and 2_10_0_0",
         both,
         nullptr,
         {"Found a DB file in 2_10_0_0 directory.", "Found a DB file in 2_6_0_0 directory.",
          "1. Version 2_10_0_0 exists.", "2. Version 2_6_0_0 exists.", "major = 2 minor=10",
          "Version is greater than or equal to 270",
          "Paths are /opt/kiv/2_10_0_0/CKIVOxaDetails.json /opt/kiv/6_7_0_0/CKIVOxaDetails.json",
          "File copied successfully"},
         docMigration,
         "u-27",
         {"2_5_0_0"},
         {"2_6_0_0", "2_10_0_0"}},
        {"version file names 2.6.0.0",
         both,
         "2.6.0.0",
         dbMigration,
         dbMigration,
         "enc-user'1",
         {"2_5_0_0"},
         {"2_6_0_0", "2_10_0_0"}},
        {"version file with a line end",
         both,
         "2.6.0.0\n",
         docMigration,
         docMigration,
         "u-27",
         {},
         {"2_6_0_0", "2_10_0_0"}},
        {"same first three components",
         [] { writeText("/opt/kiv/6_7_0_5/CKIVOxaDetails.json", kEarlierDocument); },
         nullptr,
         {"Migration not allowed from 6.7.0.5 to 6.7.0.0."},
         {"Migration not allowed from 6.7.0.5 to 6.7.0.0."},
         nullptr,
         {"6_7_0_5"},
         {"6_7_0_0"}},
        {"1_9_0_0 database",
         [] { makeDb("/opt/kiv/1_9_0_0", "oxadetails"); },
         nullptr,
         {"major = 1 minor=9", "Migration will be done from 1.9.0.0 to 6.7.0.0"},
         {"Migration will be done from 1.9.0.0 to 6.7.0.0"},
         "enc-user'1",
         {},
         {"1_9_0_0"}},
        {"2_7_0_0 found through its database",
         [] {
             // The lowest version on the document route, holding both sources: u-27 in the result
             // shows that the document wins over the database row.
             makeDb("/opt/kiv/2_7_0_0", "oxadetails");
             writeText("/opt/kiv/2_7_0_0/CKIVOxaDetails.json", kEarlierDocument);
         },
         nullptr,
         docMigration,
         docMigration,
         "u-27",
         {},
         {"2_7_0_0"}},
        {"no localoxa row, no current document",
         [] { makeDb("/opt/kiv/2_6_0_0", "emptyoxa"); },
         nullptr,
         {"No entry in the DB..adding default values", "updated the JSON file",
          "Earlier version directories are kept"},
         {"No entry in the DB..adding default values", "updated the JSON file"},
         "",
         {"2_6_0_0"},
         {}},
        {"no localoxa row, current document exists",
         [] {
             makeDb("/opt/kiv/2_6_0_0", "emptyoxa");
             // With a current document present, the missing row must not lead to defaults being
             // written over it, and the earlier directory is removed this time.
             writeText(kDocument, kCurrentDocument);
         },
         nullptr,
         {"No entry in the DB..adding default values", "KIV DB already initialised"},
         {"KIV DB already initialised"},
         nullptr,
         {},
         {"2_6_0_0"}},
        {"unreadable database",
         [] { writeText("/opt/kiv/2_6_0_0/kiv.pdb", QByteArray("not a database\n").repeated(50)); },
         nullptr,
         {"No entry in the DB..adding default values", "updated the JSON file"},
         {},
         "",
         {"2_6_0_0"},
         {}},
        {"damaged earlier document",
         [] { writeText("/opt/kiv/3_0_0_0/CKIVOxaDetails.json", "{\"oxaname\": \"loc"); },
         nullptr,
         {"Version is greater than or equal to 270", "Earlier version directories are kept"},
         {},
         nullptr,
         {"3_0_0_0"},
         {}},
        {"current document is kept over an earlier one",
         [] {
             writeText("/opt/kiv/3_0_0_0/CKIVOxaDetails.json", kEarlierDocument);
             // Both documents are valid, so u-current in the result proves that the earlier one
             // was not copied over the current one.
             writeText("/opt/kiv/6_7_0_0/CKIVOxaDetails.json", kCurrentDocument);
         },
         "3.0.0.0",
         docMigration,
         docMigration,
         "u-current",
         {"6_7_0_0"},
         {"3_0_0_0"}},
    };
    for (const Scenario &s : scenarios)
        run(s);
}

TEST_F(MigrationSandboxTest, SecondRunFindsNothingToDo)
{
    // The first migration is called directly rather than through run, so the tree has to be
    // cleared by hand.
    clearTree();
    makeDb("/opt/kiv/2_6_0_0", "oxadetails");
    CMigrationSequence first;
    first.migrate();
    const QByteArray afterFirst = readText(kDocument);
    // Without this, two missing documents would compare equal at the end and the test would prove
    // nothing.
    ASSERT_FALSE(afterFirst.isEmpty());
    // The tree is kept, so the migration finds the 6_7_0_0 directory made by the first run and
    // refuses to migrate a version to itself.
    run({"second run",
         [] {},
         nullptr,
         {"Migration not allowed from 6.7.0.0 to 6.7.0.0."},
         {},
         nullptr,
         {"6_7_0_0"},
         {"2_6_0_0"}},
        false);
    EXPECT_EQ(readText(kDocument), afterFirst);
}
