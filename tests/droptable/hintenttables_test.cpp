// The utility's table and column operations in process: the statements
// they run (the catalogue's names, always quoted), what they print and
// that every connection goes back to the pool.
#include "droptablesupport.h"

#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "fixedtimesource.h"
#include "hintent.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

class HIntentTablesTest : public ::testing::Test
{
protected:
    // Each test gets its own database file, and the shared pool is pointed at it. An ASSERT here
    // ends the setup and keeps the test body from running against a missing file.
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_db = m_dir.filePath(QStringLiteral("engine.pdb"));
        ASSERT_TRUE(makeDropDb(m_db, m_dir.path()));
        CDBConnectionPool::getInstance()->setDatabasePath(m_db);
    }
    // The pool is a singleton that outlives the fixture. It is reset here, before m_dir is
    // destroyed, so that it does not hold connections to a file that is being deleted.
    void TearDown() override { CDBConnectionPool::getInstance()->reset(); }

    void capture() { ::testing::internal::CaptureStdout(); }
    QString captured()
    {
        // Each capture() must be followed by one captured(), because GoogleTest accepts one stdout
        // capture at a time. The flush moves text still waiting in the C buffer to where it is
        // read.
        fflush(stdout);
        return QString::fromStdString(::testing::internal::GetCapturedStdout());
    }

    QTemporaryDir m_dir;
    QString m_db;
};

// Compared literally with the traced statement, so the capital N in Name matters.
const QString kCatalogue = QStringLiteral("SELECT Name FROM sqlite_master WHERE type = 'table'");

TEST_F(HIntentTablesTest, TableNamesComeFromTheCatalogueInItsOrder)
{
    EXPECT_EQ(CHIntent::getTableNames(),
              cliRows(m_db, QStringLiteral("SELECT name FROM sqlite_master WHERE type='table';")));
}

TEST_F(HIntentTablesTest, DropsRunOnQuotedCatalogueNames)
{
    // The call gives false because of NoSuch, yet the name after it is still processed: a missing
    // table is reported and skipped.
    StatementTrace trace;
    capture();
    EXPECT_FALSE(CHIntent::dropTables({QStringLiteral("cinventoryitem"), QStringLiteral("NoSuch"),
                                       QStringLiteral("evil\"; DROP TABLE CResult; --")}));
    EXPECT_EQ(captured(), QStringLiteral("Unable to find the table NoSuch for dropping\n"));
    // The catalogue is read once for the whole list, and each table found is followed by its link
    // table. A quote inside a name is doubled, so evil" becomes "evil"" and the rest, semicolon
    // included, stays part of one identifier. That is why CResult is still there afterwards.
    EXPECT_EQ(trace.statements(),
              QStringList(
                  {kCatalogue, QStringLiteral("DROP TABLE \"cinventoryitem\""),
                   QStringLiteral("DROP TABLE \"cinventoryitem_polymorphic\""),
                   QStringLiteral("DROP TABLE \"evil\"\"; DROP TABLE CResult; --\""),
                   QStringLiteral("DROP TABLE \"evil\"\"; DROP TABLE CResult; --_polymorphic\"")}));
    EXPECT_EQ(tableNames(m_db), QStringList({"CAbc", "CComponent", "CComponent_polymorphic",
                                             "CResult", "it's", "semi;colon"}));
    // One free connection means that the one used for the drops was handed back.
    EXPECT_EQ(CDBConnectionPool::getInstance()->freeConnectionCount(), 1);
}

TEST_F(HIntentTablesTest, UpdateNamesExistingColumnsInTableOrder)
{
    struct Case {
        const char *name;
        QString table;
        QStringList columns;
        bool result;
        QStringList statements;
    };
    const Case cases[] = {
        {"QuotedColumnsInTableOrder",
         "semi;colon",
         {"ok", "zz", "x\"y", "ok"},
         true,
         {"pragma table_info( \"semi;colon\" )",
          "UPDATE \"semi;colon\" SET \"x\"\"y\"='', \"ok\"=''; "}},
        // The bare "UPDATE ... SET " start does not even compile.
        {"NoMatchingColumnRunsNoUpdate",
         "CAbc",
         {"zz", " a"},
         false,
         {"pragma table_info( \"CAbc\" )"}},
        {"UnknownTableRunsNoUpdate", "NoSuch", {"a"}, false, {"pragma table_info( \"NoSuch\" )"}},
        {"HostileTableNameIsOneIdentifier",
         "CAbc\" SET a=1; --",
         {"a"},
         false,
         {"pragma table_info( \"CAbc\"\" SET a=1; --\" )"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StatementTrace trace;
        capture();
        EXPECT_EQ(CHIntent::resetTableColumns(c.table, c.columns), c.result);
        // The printed text is not checked here, but the capture has to be closed before the next
        // case opens another.
        captured();
        QStringList statements = trace.statements();
        // SQLite reports the statement without its trailing blank.
        for (QString &s : statements)
            s = s.trimmed();
        QStringList expected = c.statements;
        for (QString &s : expected)
            s = s.trimmed();
        EXPECT_EQ(statements, expected);
    }
    // quote() shows an emptied column as '' and would show NULL for a null one. The column that
    // was not named keeps pq1 and pq2.
    EXPECT_EQ(cliRows(m_db, QStringLiteral("SELECT quote(\"x\"\"y\"), \"p q\", quote(ok) FROM "
                                           "\"semi;colon\" ORDER BY id;")),
              QStringList({"''|pq1|''", "''|pq2|''"}));
    EXPECT_EQ(CDBConnectionPool::getInstance()->freeConnectionCount(), 1);
}

TEST_F(HIntentTablesTest, EmptiedColumnsHoldTheEmptyTextWhateverTheyHeld)
{
    capture();
    // The argument is a table name, a colon and a comma-separated column list.
    EXPECT_TRUE(CHIntent::resetColumns({QStringLiteral("CAbc:a,b")}));
    EXPECT_EQ(captured(), QString());
    // typeof() shows that the columns now hold text whatever type was stored before, while c is
    // unchanged in all three rows.
    EXPECT_EQ(cliRows(m_db, QStringLiteral("SELECT typeof(a), quote(a), typeof(b), quote(b), c "
                                           "FROM CAbc ORDER BY h_id_h_LONGLONG;")),
              QStringList({"text|''|text|''|c1", "text|''|text|''|c2", "text|''|text|''|c3"}));
}

TEST_F(HIntentTablesTest, EmptyArgumentListsSucceed)
{
    StatementTrace trace;
    EXPECT_TRUE(CHIntent::dropTables(QStringList()));
    EXPECT_TRUE(CHIntent::resetColumns(QStringList()));
    // An empty list is a success with nothing to do, though each call still reads the catalogue
    // once.
    EXPECT_EQ(trace.statements(), QStringList({kCatalogue, kCatalogue}));
}

// Another process keeps the database (rollback journal, as the engine
// writes it) locked for longer than a run may wait. All the run's busy
// waits, from pointing the pool at the file to the last operation, share
// one deadline, and the locked catalogue is a database error, not a list
// of missing tables. The next run gets its own deadline.
TEST_F(HIntentTablesTest, DatabaseLockedPastTheRunsDeadlineIsADatabaseError)
{
    CDBConnectionPool::getInstance()->reset();
    const QString db = m_dir.filePath(QStringLiteral("held.pdb"));
    ASSERT_TRUE(makeDropDb(db, m_dir.path()));
    // The dump has to be taken now, since the lock below keeps other processes from reading the
    // file.
    const QString before = cliDump(db);
    Sqlite3Shell holder(db);
    ASSERT_TRUE(holder.running());
    // With a rollback journal, BEGIN EXCLUSIVE shuts out readers as well as writers. The marker is
    // printed after the INSERT, so once it has been read the lock is known to be held.
    holder.send(
        QStringLiteral("BEGIN EXCLUSIVE;\n"
                       "INSERT INTO CAbc VALUES (9, -1, '', 'c', '', '', 'a9', 'b9', 'c9');\n"
                       ".print locked\n"));
    ASSERT_EQ(holder.readUntil("locked"), QByteArray());

    // The waits run on this clock, so the test does not spend the real time. Its m_monotonic shows
    // how long the run has waited.
    FixedTimeSource clock(QDateTime(QDate(2026, 1, 1), QTime(0, 0)));
    {
        ScopedTimeSource installed(&clock);
        capture();
        CDBConnectionPool::getInstance()->setDatabasePath(db);
        // The first operation uses up the whole bound. The second then fails without waiting, so
        // the clock shows one limit and not two, while the message appears once for each
        // operation.
        const bool dropped =
            CHIntent::dropTables({QStringLiteral("CAbc"), QStringLiteral("CResult")});
        const bool reset = CHIntent::resetColumns({QStringLiteral("CAbc:a")});
        const QString out = captured();
        EXPECT_FALSE(dropped);
        EXPECT_FALSE(reset);
        // One deadline for the run, and no pause past it.
        EXPECT_EQ(clock.m_monotonic, CDBStatement::BUSY_WAIT_LIMIT_MS);
        EXPECT_EQ(out.count(QStringLiteral("Unable to read the tables of the database: it is "
                                           "locked by another process\n")),
                  2)
            << out.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("database is locked"))) << out.toStdString();
        EXPECT_FALSE(out.contains(QStringLiteral("Unable to find the table"))) << out.toStdString();
        EXPECT_FALSE(out.contains(QStringLiteral("not present in the DB"))) << out.toStdString();

        // A run that begins while the lock is still held waits its own
        // full bound again.
        clock.m_monotonic = 0;
        capture();
        // Setting the path again starts a new run with a new deadline, even though the file is the
        // same.
        CDBConnectionPool::getInstance()->setDatabasePath(db);
        EXPECT_FALSE(CHIntent::dropTables({QStringLiteral("CResult")}));
        captured();
        EXPECT_EQ(clock.m_monotonic, CDBStatement::BUSY_WAIT_LIMIT_MS);
    }
    // The rollback discards the inserted row, so the dump must equal the one taken before the
    // lock.
    holder.send(QStringLiteral("ROLLBACK;\n"));
    holder.finish();
    EXPECT_EQ(cliDump(db), before);

    capture();
    // The same drop succeeds once the lock is gone, so the earlier failures left nothing behind in
    // the pool.
    CDBConnectionPool::getInstance()->setDatabasePath(db);
    EXPECT_TRUE(CHIntent::dropTables({QStringLiteral("CResult")}));
    EXPECT_EQ(captured(), QString());
    EXPECT_FALSE(tableNames(db).contains(QStringLiteral("CResult")));
}

} // namespace
