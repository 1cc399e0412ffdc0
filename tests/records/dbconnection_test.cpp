// A connection's cache of finished statements, on real database files:
// what is handed out again, what never is, and what a reused statement
// still carries.
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "hintent.h"
#include "sqlitetestsupport.h"
#include "sqltestrecords.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

const QString kSelect = QStringLiteral("SELECT v FROM t WHERE k = ?1");
const QString kInsert = QStringLiteral("INSERT INTO t (k, v) VALUES (?1, ?2)");

// How often the statement ran before: 0 for a fresh prepare.
int runsOf(const CDBStatement *statement)
{
    return sqlite3_stmt_status(statement->handle(), SQLITE_STMTSTATUS_RUN, 0);
}

class StatementCacheTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_db = m_dir.filePath(QStringLiteral("cache.pdb"));
        sqlite3Cli(m_db, "PRAGMA journal_mode = WAL; CREATE TABLE t (k INTEGER UNIQUE, v TEXT);"
                         "INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three');");
        m_connection.reset(new CDBConnection(m_db));
        ASSERT_TRUE(m_connection->open());
    }

    // The first column of the query's rows, the statement finalized.
    QStringList select(const QString &sql, const std::function<bool(CDBStatement *)> &bind)
    {
        CDBStatement *s = m_connection->prepareStatement(sql);
        QStringList values;
        bool ok = false;
        if (s && (!bind || bind(s)) && s->execute())
            for (bool row = s->columnCount() > 0; row; row = s->next())
                values << s->columnText(0, ok);
        m_connection->finalizeStatement(s);
        return values;
    }

    QTemporaryDir m_dir;
    QString m_db;
    std::unique_ptr<CDBConnection> m_connection;
};

} // namespace

TEST_F(StatementCacheTest, FinishedStatementIsReusedResetAndWithoutItsBindings)
{
    CDBStatement *s = m_connection->prepareStatement(kSelect);
    ASSERT_TRUE(s->bindInt64(1, 2));
    ASSERT_TRUE(s->execute());
    bool ok = false;
    EXPECT_EQ(s->columnText(0, ok), "two");
    // Finished while it still has a row open: the read must end with it.
    EXPECT_TRUE(m_connection->finalizeStatement(s));
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(m_connection->statementCount(), 0);
    EXPECT_EQ(m_connection->cachedStatementCount(), 1);
    EXPECT_EQ(
        sqlite3Cli(m_db, "INSERT INTO t VALUES (10, 'ten'); PRAGMA wal_checkpoint(TRUNCATE);"),
        "0|0|0")
        << "a kept statement holds no snapshot that keeps the log from being checkpointed";

    CDBStatement *again = m_connection->prepareStatement(kSelect);
    ASSERT_TRUE(again);
    EXPECT_EQ(runsOf(again), 1) << "the kept statement is handed out, not a fresh prepare";
    EXPECT_EQ(again->lastResult(), SQLITE_OK);
    EXPECT_EQ(again->columnCount(), 0);
    EXPECT_EQ(again->columnText(0, ok), QString()) << "no row before it runs again";
    EXPECT_EQ(m_connection->cachedStatementCount(), 0);
    // Unbound, the parameter is NULL again: no row matches.
    ASSERT_TRUE(again->execute());
    EXPECT_EQ(again->columnCount(), 0);
    m_connection->finalizeStatement(again);

    EXPECT_EQ(select(kSelect, [](CDBStatement *st) { return st->bindInt64(1, 3); }),
              QStringList{"three"});
}

// A load walks into children while the query of the level above is still
// being stepped: a statement in use is never handed out a second time.
TEST_F(StatementCacheTest, StatementBeingSteppedIsNeverHandedOutAgain)
{
    CDBStatement *outer =
        m_connection->prepareStatement(QStringLiteral("SELECT k FROM t ORDER BY k"));
    ASSERT_TRUE(outer->execute());
    QStringList seen;
    bool ok = false;
    for (bool row = outer->columnCount() > 0; row; row = outer->next()) {
        const qint64 k = outer->columnInt64(0, ok);
        // The same text as the outer query, once per row: each a statement
        // of its own while the outer one stays on its row.
        CDBStatement *inner =
            m_connection->prepareStatement(QStringLiteral("SELECT k FROM t ORDER BY k"));
        ASSERT_NE(inner, outer);
        ASSERT_TRUE(inner->execute());
        EXPECT_EQ(inner->columnInt64(0, ok), 1);
        m_connection->finalizeStatement(inner);
        seen << QString::number(k) + ":" + select(kSelect, [k](CDBStatement *st) {
                                               return st->bindInt64(1, k);
                                           }).join(QLatin1Char(','));
    }
    EXPECT_EQ(seen, (QStringList{"1:one", "2:two", "3:three"}));
    EXPECT_EQ(outer->lastResult(), SQLITE_DONE);
    m_connection->finalizeStatement(outer);
    EXPECT_EQ(m_connection->cachedStatementCount(), 3)
        << "the outer and one inner statement of the same text, and the value query";

    CDBStatement *a = m_connection->prepareStatement(QStringLiteral("SELECT k FROM t ORDER BY k"));
    CDBStatement *b = m_connection->prepareStatement(QStringLiteral("SELECT k FROM t ORDER BY k"));
    CDBStatement *c = m_connection->prepareStatement(QStringLiteral("SELECT k FROM t ORDER BY k"));
    EXPECT_NE(a->handle(), b->handle());
    EXPECT_GT(runsOf(a), 0);
    EXPECT_GT(runsOf(b), 0);
    EXPECT_EQ(runsOf(c), 0) << "both kept ones are in use: the third is prepared afresh";
    for (CDBStatement *s : {a, b, c})
        EXPECT_TRUE(m_connection->finalizeStatement(s));
}

TEST_F(StatementCacheTest, FailedStatementIsNotKeptAndTheNextPrepareStartsClean)
{
    // Kept after a good insert, then reused for one that breaks the
    // unique key.
    CDBStatement *s = m_connection->prepareStatement(kInsert);
    ASSERT_TRUE(s->bindInt64(1, 4) && s->bindText(2, QStringLiteral("four")) && s->execute());
    m_connection->finalizeStatement(s);
    s = m_connection->prepareStatement(kInsert);
    ASSERT_EQ(runsOf(s), 1);
    ASSERT_TRUE(s->bindInt64(1, 1) && s->bindText(2, QStringLiteral("again")));
    CaptureStdout();
    EXPECT_FALSE(s->execute());
    EXPECT_EQ(GetCapturedStdout(),
              "Error while executing the statement  19 :: UNIQUE constraint failed: t.k\n");
    EXPECT_EQ(s->lastResult(), SQLITE_CONSTRAINT);
    m_connection->finalizeStatement(s);
    EXPECT_EQ(m_connection->cachedStatementCount(), 0) << "a failed statement is finalized";

    // The next one neither fails nor carries the failed one's values.
    s = m_connection->prepareStatement(kInsert);
    EXPECT_EQ(runsOf(s), 0);
    EXPECT_EQ(s->lastResult(), SQLITE_OK);
    ASSERT_TRUE(s->bindInt64(1, 5));
    EXPECT_TRUE(s->execute());
    m_connection->finalizeStatement(s);
    EXPECT_EQ(cliRows(m_db, "SELECT k, quote(v) FROM t WHERE k > 3 ORDER BY k;"),
              (QStringList{"4|'four'", "5|NULL"}));

    // A failed prepare is not kept either.
    CaptureStdout();
    EXPECT_TRUE(select(QStringLiteral("SELECT v FROM nowhere"), nullptr).isEmpty());
    EXPECT_EQ(GetCapturedStdout(),
              "Error while executing the statement  1 :: no such table: nowhere\n");
    EXPECT_EQ(m_connection->cachedStatementCount(), 1) << "only the good insert";
}

// A pragma does its work while it is prepared and a schema change runs
// once: neither is kept. A schema change also drops what is kept, so a
// statement on a dropped table fails at its prepare as a fresh one does.
TEST_F(StatementCacheTest, PragmasAndSchemaChangesAreNotKeptAndLeaveNoStaleStatement)
{
    struct Case {
        const char *sql;
        int kept;
    };
    const Case cases[] = {
        {"SELECT 1", 1},
        {"  select 2", 1},
        {"UPDATE t SET v = v WHERE k = 1", 1},
        {"DELETE FROM t WHERE k = 99", 1},
        {"BEGIN IMMEDIATE", 1},
        {"COMMIT", 1},
        {"PRAGMA shrink_memory", 0},
        {"PRAGMA user_version = 3", 0},
        {"WITH x AS (SELECT 1) SELECT * FROM x", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        CDBStatement *s = m_connection->prepareStatement(QString::fromLatin1(c.sql));
        const int before = m_connection->cachedStatementCount();
        ASSERT_TRUE(s->execute());
        m_connection->finalizeStatement(s);
        EXPECT_EQ(m_connection->cachedStatementCount() - before, c.kept);
    }
    EXPECT_EQ(m_connection->cachedStatementCount(), 6);
    CDBStatement *create = m_connection->prepareStatement(QStringLiteral("CREATE TABLE u (a)"));
    ASSERT_TRUE(create->execute());
    m_connection->finalizeStatement(create);
    EXPECT_EQ(m_connection->cachedStatementCount(), 0) << "the CREATE dropped all kept ones";
    EXPECT_EQ(sqlite3Cli(m_db, "PRAGMA user_version;"), "3");

    // Dropped on this connection: the cache goes, the prepare fails.
    EXPECT_EQ(select(QStringLiteral("SELECT a FROM u"), nullptr), QStringList());
    EXPECT_EQ(m_connection->cachedStatementCount(), 1);
    CDBStatement *drop = m_connection->prepareStatement(QStringLiteral("DROP TABLE u"));
    ASSERT_TRUE(drop->execute());
    m_connection->finalizeStatement(drop);
    EXPECT_EQ(m_connection->cachedStatementCount(), 0);
    CaptureStdout();
    CDBStatement *stale = m_connection->prepareStatement(QStringLiteral("SELECT a FROM u"));
    EXPECT_EQ(stale->lastResult(), SQLITE_ERROR);
    EXPECT_FALSE(stale->execute());
    EXPECT_EQ(GetCapturedStdout(), "Error while executing the statement  1 :: no such table: u\n");
    m_connection->finalizeStatement(stale);

    // Changed by another process: a kept statement sees the new columns,
    // and one on a table dropped there fails cleanly and is not kept.
    EXPECT_EQ(select(QStringLiteral("SELECT * FROM t WHERE k = 1"), nullptr), QStringList{"1"});
    sqlite3Cli(m_db, "ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'x';");
    CDBStatement *wide =
        m_connection->prepareStatement(QStringLiteral("SELECT * FROM t WHERE k = 1"));
    EXPECT_GT(runsOf(wide), 0);
    ASSERT_TRUE(wide->execute());
    EXPECT_EQ(wide->columnCount(), 3);
    bool ok = false;
    EXPECT_EQ(wide->columnText(2, ok), "x");
    m_connection->finalizeStatement(wide);
    sqlite3Cli(m_db, "DROP TABLE t;");
    CaptureStdout();
    EXPECT_EQ(select(QStringLiteral("SELECT * FROM t WHERE k = 1"), nullptr), QStringList());
    EXPECT_EQ(GetCapturedStdout(), "Error while executing the statement  1 :: no such table: t\n");
    EXPECT_EQ(m_connection->cachedStatementCount(), 0);
}

TEST_F(StatementCacheTest, CacheIsBoundedAndKeepsTheMostRecentlyFinished)
{
    const int limit = CDBConnection::STATEMENT_CACHE_LIMIT;
    const auto text = [](int i) { return QStringLiteral("SELECT %1").arg(i); };
    for (int i = 0; i < limit + 10; ++i)
        select(text(i), nullptr);
    EXPECT_EQ(m_connection->cachedStatementCount(), limit);

    // The last one finished is kept, and the oldest still there; the ten
    // finished first went.
    for (int i : {limit + 9, 10}) {
        CDBStatement *s = m_connection->prepareStatement(text(i));
        EXPECT_EQ(runsOf(s), 1) << i;
        m_connection->finalizeStatement(s);
    }
    for (int i : {0, 9}) {
        CDBStatement *s = m_connection->prepareStatement(text(i));
        EXPECT_EQ(runsOf(s), 0) << i;
        m_connection->finalizeStatement(s);
    }
    EXPECT_EQ(m_connection->cachedStatementCount(), limit);
}

TEST_F(StatementCacheTest, CloseFinalizesKeptStatementsAndTheDatabaseIsLetGo)
{
    for (const QString &sql : {kSelect, kInsert, QStringLiteral("SELECT count(*) FROM t")}) {
        CDBStatement *s = m_connection->prepareStatement(sql);
        m_connection->finalizeStatement(s);
    }
    CDBStatement *held = m_connection->prepareStatement(kSelect);
    ASSERT_TRUE(held);
    EXPECT_EQ(m_connection->cachedStatementCount(), 2);
    // A close that left a statement unfinalized would be refused as busy.
    EXPECT_TRUE(m_connection->close());
    EXPECT_FALSE(m_connection->isOpen());
    EXPECT_EQ(m_connection->cachedStatementCount(), 0);
    EXPECT_EQ(m_connection->statementCount(), 0);
    // Opened again, it prepares afresh.
    ASSERT_TRUE(m_connection->open());
    CDBStatement *s = m_connection->prepareStatement(kSelect);
    EXPECT_EQ(runsOf(s), 0);
    m_connection->finalizeStatement(s);
}

namespace {

HSharedPtr item(const QString &label, const HIntentList &subs)
{
    HSharedPtr i(new CSqlItem);
    i->setString(QStringLiteral("Label"), label);
    bool ok = false;
    i->getHIntent(QStringLiteral("Leaf"), ok)->setString(QStringLiteral("Name"), label + "-leaf");
    i->setHIntentList(QStringLiteral("Subs"), subs);
    return i;
}

// "label(leaf)[sub, sub]", children in their stored order.
QString shape(const HSharedPtr &record)
{
    bool ok = false;
    QStringList subs;
    for (const HSharedPtr &sub : record->getHIntentList(QStringLiteral("Subs"), ok))
        subs << shape(sub);
    return record->getString(QStringLiteral("Label"), ok) + "(" +
           record->getHIntent(QStringLiteral("Leaf"), ok)->getString(QStringLiteral("Name"), ok) +
           ")[" + subs.join(QStringLiteral(", ")) + "]";
}

} // namespace

// Items whose children are items: every level runs the same texts on the
// one pooled connection, and later rounds run on the statements the first
// one left.
TEST(StatementCacheRecords, RecursiveLoadsOfOneClassReadTheSameTreeEveryRound)
{
    registerSqlTestRecords();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString db = dir.filePath(QStringLiteral("tree.pdb"));
    sqlite3Cli(db, createTableSql(CSqlItem()) + createTableSql(CSqlLeaf()));
    CDBConnectionPool *pool = CDBConnectionPool::getInstance();
    pool->reset();
    pool->setDatabasePath(db);

    const HSharedPtr tree =
        item("a", {item("b", {item("c", {}), item("d", {item("e", {})})}), item("f", {})});
    CaptureStdout();
    ASSERT_GT(tree->insert(), 0);
    const HSharedPtr second = item("g", {item("h", {})});
    ASSERT_GT(second->insert(), 0);
    EXPECT_EQ(GetCapturedStdout(), "");

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const QString e = QStringLiteral("e(e-leaf%1)[]").arg(round);
        const QString d = "d(d-leaf)[" + e + "]";
        const QString b = "b(b-leaf)[c(c-leaf)[], " + d + "]";
        // Written by another process between rounds: read back, never a
        // row left from a statement's earlier run.
        sqlite3Cli(db, QStringLiteral("UPDATE CSqlLeaf SET Name_h_STRING = 'e-leaf%1' WHERE "
                                      "Name_h_STRING LIKE 'e-leaf%';")
                           .arg(round));
        QStringList shapes;
        for (const char *label : {"a", "d", "g"}) {
            bool ok = false;
            const HSharedPtr loaded = CHIntent::loadById(
                HSharedPtr(new CSqlItem),
                QStringLiteral("SELECT h_id_h_LONGLONG FROM CSqlItem WHERE Label_h_STRING = '%1'")
                    .arg(label),
                ok);
            ASSERT_TRUE(ok && loaded) << label;
            shapes << shape(loaded);
        }
        EXPECT_EQ(shapes,
                  (QStringList{"a(a-leaf)[" + b + ", f(f-leaf)[]]", d, "g(g-leaf)[h(h-leaf)[]]"}));
    }
    EXPECT_EQ(pool->getConnection()->statementCount(), 0);
    pool->reset();
}
