// The bounded wait of a statement on a database that another process
// holds with an exclusive transaction.
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "fixedtimesource.h"
#include "global.h"
#include "sqlitetestsupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// A frozen clock whose sleeps also run a hook, so a test can act while a
// statement waits.
class HookedTimeSource : public FixedTimeSource
{
public:
    HookedTimeSource() : FixedTimeSource(QDateTime(QDate(2024, 3, 7), QTime(14, 5, 9))) {}
    void sleep(const struct timespec &interval) override
    {
        FixedTimeSource::sleep(interval);
        if (m_onSleep)
            m_onSleep(int(m_sleeps.size()));
    }
    std::function<void(int)> m_onSleep;
};

class BusyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_db = m_dir.filePath(QStringLiteral("busy.pdb"));
        CDBConnectionPool::getInstance()->reset();
        CDBConnectionPool::getInstance()->setDatabasePath(m_db);
        sqlite3Cli(m_db, "CREATE TABLE t (v INTEGER);");
        m_holder.reset(new Sqlite3Shell(m_db));
        ASSERT_TRUE(m_holder->running());
        m_holder->send("BEGIN EXCLUSIVE;\nINSERT INTO t VALUES (1);\n.print locked\n");
        ASSERT_EQ(m_holder->readUntil("locked"), QByteArray());
    }
    void TearDown() override
    {
        m_holder.reset();
        CDBConnectionPool::getInstance()->reset();
    }
    void release()
    {
        m_holder->send("COMMIT;\n.print released\n");
        m_holder->readUntil("released");
    }
    // One write through a pooled connection.
    bool write(int value)
    {
        CDBConnectionPool *pool = CDBConnectionPool::getInstance();
        const DBConnectionPtr c = pool->getConnection();
        CDBStatement *s =
            c->prepareStatement(QStringLiteral("INSERT INTO t VALUES (%1)").arg(value));
        const bool ok = s && s->execute();
        c->finalizeStatement(s);
        pool->releaseConnection(c);
        return ok;
    }

    QTemporaryDir m_dir;
    QString m_db;
    std::unique_ptr<Sqlite3Shell> m_holder;
};

} // namespace

TEST_F(BusyTest, WriteFailsAfterTheBoundWhileAnotherProcessHoldsTheDatabase)
{
    HookedTimeSource clock;
    ScopedTimeSource scoped(&clock);
    CaptureStdout();
    EXPECT_FALSE(write(2));
    EXPECT_EQ(GetCapturedStdout(),
              "Error while executing the statement  5 :: database is locked\n");
    EXPECT_GE(clock.m_monotonic, CDBStatement::BUSY_WAIT_LIMIT_MS);
    EXPECT_LT(clock.m_monotonic, CDBStatement::BUSY_WAIT_LIMIT_MS + 250);
    ASSERT_FALSE(clock.m_sleeps.empty());
    for (const timespec &ts : clock.m_sleeps)
        EXPECT_LT(ts.tv_sec * 1000 + ts.tv_nsec / 1000000, 250) << "pauses below 250 ms";

    // Once the holder lets go the same write goes through at once.
    release();
    clock.m_sleeps.clear();
    EXPECT_TRUE(write(2));
    EXPECT_TRUE(clock.m_sleeps.empty());
    EXPECT_EQ(cliRows(m_db, "SELECT v FROM t ORDER BY v;"), (QStringList{"1", "2"}));
}

TEST_F(BusyTest, WaitingWriteSucceedsWhenTheHolderLetsGo)
{
    HookedTimeSource clock;
    ScopedTimeSource scoped(&clock);
    clock.m_onSleep = [this](int count) {
        if (count == 3)
            release();
    };
    CaptureStdout();
    EXPECT_TRUE(write(3));
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_GE(clock.m_sleeps.size(), 3u);
    EXPECT_LT(clock.m_monotonic, CDBStatement::BUSY_WAIT_LIMIT_MS);
    EXPECT_EQ(cliRows(m_db, "SELECT v FROM t ORDER BY v;"), (QStringList{"1", "3"}));
}

// A transaction that read before another process committed cannot write
// any more (a stale WAL snapshot): that fails at once, not after the busy
// bound, and the transaction is rolled back so the pooled connection is
// clean for the next caller.
TEST_F(BusyTest, StaleSnapshotFailsAtOnceAndIsRolledBack)
{
    release();
    HookedTimeSource clock;
    ScopedTimeSource scoped(&clock);
    CDBConnectionPool *pool = CDBConnectionPool::getInstance();
    const DBConnectionPtr c = pool->getConnection();
    const auto run = [&c](const char *sql) {
        CDBStatement *s = c->prepareStatement(QString::fromLatin1(sql));
        const bool ok = s && s->execute();
        c->finalizeStatement(s);
        return ok;
    };
    ASSERT_TRUE(run("BEGIN"));
    ASSERT_TRUE(run("SELECT count(*) FROM t"));
    m_holder->send("INSERT INTO t VALUES (5);\n.print written\n");
    ASSERT_EQ(m_holder->readUntil("written"), QByteArray());

    CaptureStdout();
    EXPECT_FALSE(run("DELETE FROM t"));
    EXPECT_EQ(GetCapturedStdout(),
              "Error while executing the statement  5 :: database is locked\n");
    EXPECT_TRUE(clock.m_sleeps.empty()) << "no wait on a snapshot that cannot recover";
    EXPECT_NE(sqlite3_get_autocommit(c->handle()), 0) << "the transaction was rolled back";

    EXPECT_TRUE(run("DELETE FROM t WHERE v = 5"));
    pool->releaseConnection(c);
    EXPECT_EQ(cliRows(m_db, "SELECT v FROM t ORDER BY v;"), (QStringList{"1"}));
}
