// The connection pool, its connections and their statements, on real
// database files.
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "sqlitetestsupport.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Drives the process-wide connection pool on SQLite files inside a temporary directory that lives
// as long as one test. A test points the pool at a path with setDatabasePath(), borrows
// connections, and in most cases prepares statements on them or hands them back with
// releaseConnection(). The pool is one shared object, so reset() runs before and after each test
// and keeps a path or a kept connection from reaching the next one. Errors go to standard output,
// so the tests capture it and compare the text, where SQLite result codes appear as plain numbers.
class PoolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() makes the framework skip the test body, so no test runs on a
        // path inside a directory that was never created.
        ASSERT_TRUE(m_dir.isValid());
        m_db = m_dir.filePath(QStringLiteral("pool.pdb"));
        pool()->reset();
    }
    // Runs before m_dir is destroyed, so the pool lets go of its kept connections while their
    // files still exist.
    void TearDown() override { pool()->reset(); }
    static CDBConnectionPool *pool() { return CDBConnectionPool::getInstance(); }

    QTemporaryDir m_dir;
    QString m_db;
};

// Reads the first column of the first row as text. A failed prepare or execute yields an empty
// string, so a caller must compare with a non-empty value to tell success from failure.
QString pragmaOf(CDBConnection &connection, const char *pragma)
{
    CDBStatement *s = connection.prepareStatement(QString::fromLatin1(pragma));
    bool ok = false;
    QString value;
    // execute() already steps to the first row, so the column is readable without next(). It has
    // to be read before the statement is finalized below.
    if (s && s->execute())
        value = s->columnText(0, ok);
    connection.finalizeStatement(s);
    return value;
}

} // namespace

TEST_F(PoolTest, ConfiguresWalOwnerOnlyAndCacheOnEveryConnection)
{
    CaptureStdout();
    pool()->setDatabasePath(m_db);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(pool()->isConfigured());
    EXPECT_EQ(pool()->freeConnectionCount(), 0) << "the configuring connection is not pooled";
    // WAL mode is stored in the database file itself, so a reader outside the pool sees it too.
    EXPECT_EQ(sqlite3Cli(m_db, "PRAGMA journal_mode;"), "wal");
    struct stat st;
    ASSERT_EQ(stat(m_db.toLocal8Bit().constData(), &st), 0);
    // The mask drops the file type bits that st_mode also carries: 0100600 & 0777 is 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const DBConnectionPtr a = pool()->getConnection();
    EXPECT_TRUE(a->isOpen());
    EXPECT_EQ(a->openResult(), 0);
    // cache_size belongs to one connection and is not saved in the file, so it must be asked on
    // the borrowed connection. A positive value counts pages, not bytes.
    EXPECT_EQ(pragmaOf(*a, "PRAGMA cache_size"), "10000");
    pool()->releaseConnection(a);
}

// A database path from an image may be a link to a host file: nothing but
// a regular file is opened, and only the file itself gets 0600.
TEST_F(PoolTest, OnlyARegularFileIsOpenedAndGetsTheOwnerOnlyMode)
{
    const QString host = m_dir.filePath(QStringLiteral("host.conf"));
    QFile file(host);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep me\n");
    file.close();
    // The mode at creation depends on the umask; setting it explicitly gives the later comparison
    // with 0644 a known start.
    ASSERT_EQ(chmod(QFile::encodeName(host).constData(), 0644), 0);
    // lstat() looks at the link itself and not at its target, so a changed target cannot be
    // mistaken for a changed link. A path that cannot be examined gives 0.
    const auto modeOf = [](const QString &path) {
        struct stat st;
        return lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode : mode_t(0);
    };

    // plant creates the object at a path and returns that path; it runs inside the loop, so each
    // object appears just before its own check.
    struct Case {
        const char *name;
        std::function<QString()> plant;
    };
    const Case refused[] = {
        {"link to a host file",
         [&] {
             const QString link = m_dir.filePath(QStringLiteral("link.pdb"));
             QFile::link(host, link);
             return link;
         }},
        {"link to a missing file",
         [&] {
             // The target does not exist. An open that followed the link with permission to create
             // would make nowhere.pdb, which the loop looks for.
             const QString link = m_dir.filePath(QStringLiteral("dangling.pdb"));
             QFile::link(m_dir.filePath(QStringLiteral("nowhere.pdb")), link);
             return link;
         }},
        {"directory",
         [&] {
             const QString dir = m_dir.filePath(QStringLiteral("dir.pdb"));
             QDir().mkpath(dir);
             return dir;
         }},
        {"fifo",
         [&] {
             // Opening a fifo for reading normally blocks until a writer appears, so a pool that
             // opened this path the plain way could hang the test.
             const QString fifo = m_dir.filePath(QStringLiteral("fifo.pdb"));
             mkfifo(QFile::encodeName(fifo).constData(), 0644);
             return fifo;
         }},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.name);
        const QString path = c.plant();
        const mode_t before = modeOf(path);
        CaptureStdout();
        pool()->setDatabasePath(path);
        // A refused path still yields a connection object, but one whose handle is null.
        const DBConnectionPtr connection = pool()->getConnection();
        const QString out = QString::fromStdString(GetCapturedStdout());
        // 14 is SQLITE_CANTOPEN. Just the start of the output is compared, since the message after
        // it is not the point here.
        EXPECT_TRUE(out.startsWith("ERROR 14 :: ")) << out.toStdString();
        EXPECT_FALSE(pool()->isConfigured());
        EXPECT_EQ(connection->handle(), nullptr);
        EXPECT_EQ(modeOf(path), before);
        // 07777 also covers the set-id and sticky bits, so a change to those would show as well.
        EXPECT_EQ(modeOf(host) & 07777, 0644u);
        EXPECT_FALSE(QFile::exists(m_dir.filePath(QStringLiteral("nowhere.pdb"))));
    }
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("keep me\n"));

    // A regular file of another mode is the database and gets 0600.
    sqlite3Cli(m_db, "CREATE TABLE t (v);");
    // Starts from 0644 so that the 0600 checked below must come from setDatabasePath().
    ASSERT_EQ(chmod(QFile::encodeName(m_db).constData(), 0644), 0);
    CaptureStdout();
    pool()->setDatabasePath(m_db);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(pool()->isConfigured());
    EXPECT_EQ(modeOf(m_db) & 07777, 0600u);
}

// An in-memory database cannot use WAL, so the switch fails although the open succeeds. The path
// is kept and connections work, but isConfigured() stays false: it reports more than whether a
// path is set.
TEST_F(PoolTest, FileThatCannotBecomeWalStillWorks)
{
    CaptureStdout();
    pool()->setDatabasePath(QStringLiteral(":memory:"));
    const QString out = QString::fromStdString(GetCapturedStdout());
    EXPECT_NE(out.indexOf("Failed to enable WAL journal mode\n"), -1) << out.toStdString();
    EXPECT_FALSE(pool()->isConfigured());
    EXPECT_EQ(pool()->databasePath(), ":memory:");
    const DBConnectionPtr c = pool()->getConnection();
    CDBStatement *s = c->prepareStatement(QStringLiteral("SELECT 41 + 1"));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->execute());
    bool ok = false;
    EXPECT_EQ(s->columnInt(0, ok), 42);
    EXPECT_TRUE(ok);
    c->finalizeStatement(s);
}

TEST_F(PoolTest, ConnectionWithoutPathIsUnusableAndSaysSo)
{
    CaptureStdout();
    DBConnectionPtr c = pool()->getConnection();
    EXPECT_EQ(GetCapturedStdout(), "") << "the failed open prints nothing";
    EXPECT_FALSE(c->isOpen());
    CaptureStdout();
    EXPECT_EQ(c->prepareStatement(QStringLiteral("SELECT 1")), nullptr);
    CDBStatement *none = nullptr;
    EXPECT_FALSE(c->finalizeStatement(none));
    // Two calls give two messages. They carry no newline, so they run together in the captured
    // text.
    EXPECT_EQ(GetCapturedStdout(),
              "ERROR :: Database not yet initializedERROR :: Database not yet initialized");
    CaptureStdout();
    // Drops the last reference, so the connection is destroyed here and not returned to the pool.
    // The path is set only afterwards, and the next connection is a new one.
    c.reset();
    EXPECT_EQ(GetCapturedStdout(), "ERROR :: Database not yet initialized")
        << "dropped: the shrink step finds no database";

    pool()->setDatabasePath(m_db);
    CaptureStdout();
    c = pool()->getConnection();
    c.reset();
    EXPECT_EQ(GetCapturedStdout(), "") << "dropping an open connection prints nothing";
}

// The parent directories are missing, so SQLite cannot create the file. Unlike a refused file
// type, this leaves a connection that counts as open and still hands out statements; the failure
// shows in openResult() and when a statement executes.
TEST_F(PoolTest, OpenFailureIsReportedAndTheConnectionStillHandedOut)
{
    CaptureStdout();
    pool()->setDatabasePath(m_dir.filePath(QStringLiteral("missing/dir/x.pdb")));
    DBConnectionPtr c = pool()->getConnection();
    const QString out = QString::fromStdString(GetCapturedStdout());
    EXPECT_NE(out.indexOf("ERROR 14 :: unable to open database file\n"), -1) << out.toStdString();
    EXPECT_NE(out.indexOf("Failed to enable WAL journal mode\n"), -1);
    // isOpen() says that an open was tried, not that it succeeded. Check openResult() for 0 to
    // learn that.
    EXPECT_TRUE(c->isOpen()) << "an open was attempted";
    EXPECT_EQ(c->openResult(), 14);
    EXPECT_FALSE(c->open()) << "never reopened";
    CaptureStdout();
    CDBStatement *s = c->prepareStatement(QStringLiteral("SELECT 1"));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->execute());
    // 21 is SQLITE_MISUSE, the result of using a database handle whose open failed.
    EXPECT_NE(GetCapturedStdout().find("Error while executing the statement  21 :: "),
              std::string::npos);
    pool()->releaseConnection(c);
    EXPECT_EQ(pool()->freeConnectionCount(), 1);
}

TEST_F(PoolTest, ReusesReleasedConnectionsAndDropsThoseOfAnotherFile)
{
    pool()->setDatabasePath(m_db);
    const DBConnectionPtr a = pool()->getConnection();
    const DBConnectionPtr b = pool()->getConnection();
    // The first connection is still borrowed, so the second request must get another one. Once
    // released, the first is handed out again.
    EXPECT_NE(a, b);
    pool()->releaseConnection(a);
    const DBConnectionPtr again = pool()->getConnection();
    EXPECT_EQ(again, a);
    pool()->releaseConnection(again);
    EXPECT_EQ(pool()->freeConnectionCount(), 1);
    pool()->releaseConnection(b, true);
    EXPECT_EQ(pool()->freeConnectionCount(), 1) << "skip keeps it out";

    // Pointing the pool elsewhere drops the kept connection, and one
    // borrowed before the change is not taken back.
    const QString other = m_dir.filePath(QStringLiteral("other.pdb"));
    pool()->setDatabasePath(other);
    EXPECT_EQ(pool()->freeConnectionCount(), 0);
    // This connection belongs to the earlier path, so the pool compares paths on release and
    // leaves it out. Otherwise a later caller could write to the wrong file.
    pool()->releaseConnection(b);
    EXPECT_EQ(pool()->freeConnectionCount(), 0);
    const DBConnectionPtr c = pool()->getConnection();
    EXPECT_EQ(c->databasePath(), other);
    pool()->releaseConnection(c);
    pool()->reset();
    EXPECT_EQ(pool()->freeConnectionCount(), 0);
    EXPECT_EQ(pool()->databasePath(), QString());
}

// A connection handed back keeps a small page cache for its next user
// (so a record saved after another is not read from the file again) and
// gives SQLite back a cache past the bound.
TEST_F(PoolTest, ReleaseKeepsASmallPageCacheAndShrinksALargeOne)
{
    // About 3 MiB of rows, past the bound; one small table beside them.
    sqlite3Cli(m_db,
               "CREATE TABLE small (v TEXT); INSERT INTO small VALUES ('x');"
               "CREATE TABLE big (v BLOB);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
               " INSERT INTO big SELECT randomblob(1000) FROM n;");
    pool()->setDatabasePath(m_db);
    // count(v) has to look at v in each row, which brings the table's pages into the connection's
    // cache. The ASSERT macros leave just the lambda, not the test.
    const auto readAll = [](const DBConnectionPtr &c, const char *table) {
        CDBStatement *s = c->prepareStatement(QStringLiteral("SELECT count(v) FROM %1").arg(table));
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->execute());
        c->finalizeStatement(s);
    };
    const DBConnectionPtr c = pool()->getConnection();
    readAll(c, "small");
    const qint64 small = c->cacheBytes();
    EXPECT_GT(small, 0);
    EXPECT_LE(small, CDBConnection::KEPT_CACHE_LIMIT_BYTES);
    pool()->releaseConnection(c);
    EXPECT_EQ(c->cacheBytes(), small) << "kept for the next user";

    const DBConnectionPtr again = pool()->getConnection();
    // The page cache belongs to a connection, so the sizes can be compared only if the same one
    // comes back.
    ASSERT_EQ(again, c);
    readAll(again, "big");
    EXPECT_GT(again->cacheBytes(), CDBConnection::KEPT_CACHE_LIMIT_BYTES);
    pool()->releaseConnection(again);
    // For whole bytes, less than small + 1 means at most small: the large cache is gone and not
    // merely trimmed to the bound.
    EXPECT_LT(again->cacheBytes(), small + 1) << "given back to SQLite";

    CDBConnection closed(m_db);
    EXPECT_EQ(closed.cacheBytes(), -1) << "never opened";
}

TEST_F(PoolTest, StatementIdsCountUpAndReleaseFinalizesThem)
{
    pool()->setDatabasePath(m_db);
    const DBConnectionPtr c = pool()->getConnection();
    QList<qint32> ids;
    for (int i = 0; i < 3; ++i) {
        CDBStatement *s = c->prepareStatement(QStringLiteral("SELECT %1").arg(i));
        ASSERT_TRUE(s);
        ids << s->id();
        // Finalizes the statement with id 2 while the loop goes on, so a freed id lies between
        // used ones and could be taken again if ids were recycled.
        if (i == 1)
            EXPECT_TRUE(c->finalizeStatement(s));
    }
    EXPECT_EQ(ids, (QList<qint32>{1, 2, 3}));
    CDBStatement *fourth = c->prepareStatement(QStringLiteral("SELECT 4"));
    EXPECT_EQ(fourth->id(), 4) << "ids are not reused";
    // Four were prepared and one was finalized, which leaves three.
    EXPECT_EQ(c->statementCount(), 3);

    CDBStatement *foreign = nullptr;
    // Opened on the same file, to show that a statement belongs to its connection and not to the
    // database path.
    CDBConnection other(m_db);
    ASSERT_TRUE(other.open());
    foreign = other.prepareStatement(QStringLiteral("SELECT 1"));
    CDBStatement *copy = foreign;
    EXPECT_FALSE(c->finalizeStatement(copy)) << "not this connection's statement";
    EXPECT_EQ(copy, foreign);

    // Finalizes the three statements still open, so fourth must not be used after this line.
    pool()->releaseConnection(c);
    EXPECT_EQ(c->statementCount(), 0);
    EXPECT_TRUE(other.close());
    EXPECT_FALSE(other.isOpen());
}

TEST_F(PoolTest, StatementResultsRowsAndColumns)
{
    pool()->setDatabasePath(m_db);
    sqlite3Cli(m_db, "CREATE TABLE t (a INTEGER, b TEXT, c REAL); INSERT INTO t VALUES "
                     "(5000000000, 'x''y', 2.5), (2, 'zwei', NULL);");
    const DBConnectionPtr c = pool()->getConnection();

    CaptureStdout();
    CDBStatement *bad = c->prepareStatement(QStringLiteral("SELEKT 1"));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->lastResult(), SQLITE_ERROR);
    // Binding to a statement that failed to prepare returns false without printing; the single
    // message captured below comes from execute().
    EXPECT_FALSE(bad->bindInt64(1, 1));
    EXPECT_FALSE(bad->bindText(1, QStringLiteral("x")));
    EXPECT_FALSE(bad->execute());
    EXPECT_EQ(GetCapturedStdout(),
              "Error while executing the statement  1 :: near \"SELEKT\": syntax error\n");
    EXPECT_EQ(c->statementCount(), 1) << "a failed statement stays until finalized";

    CDBStatement *s = c->prepareStatement(
        QStringLiteral("SELECT a, b AS label, c FROM t WHERE a > :min ORDER BY a DESC"));
    // Parameters count from 1 and columns from 0, so 0 is free to mean an unknown parameter name.
    EXPECT_EQ(s->parameterIndex(QStringLiteral(":min")), 1);
    EXPECT_EQ(s->parameterIndex(QStringLiteral(":none")), 0);
    // Both rows have a above 0, and the descending order puts 5000000000 first. That value needs
    // more than 32 bits.
    ASSERT_TRUE(s->bindInt64(1, 0));
    bool ok = false;
    EXPECT_EQ(s->columnText(0, ok), QString()) << "no row before execute";
    EXPECT_FALSE(ok);
    CaptureStdout();
    ASSERT_TRUE(s->execute());
    EXPECT_EQ(s->columnCount(), 3);
    EXPECT_EQ(s->columnName(1), "label");
    EXPECT_EQ(s->columnInt64(0, ok), 5000000000LL);
    EXPECT_EQ(s->columnText(1, ok), "x'y");
    EXPECT_DOUBLE_EQ(s->columnDouble(2, ok), 2.5);
    EXPECT_EQ(s->columnText(3, ok), QString());
    EXPECT_FALSE(ok) << "index equal to the column count";
    EXPECT_FALSE(s->execute()) << "execute runs once";
    // 100 is SQLITE_ROW, the result left by the first execute(); the refused second call reports
    // it unchanged.
    EXPECT_NE(GetCapturedStdout().find("Error while executing the statement  100 :: "),
              std::string::npos);
    c->finalizeStatement(s);

    s = c->prepareStatement(QStringLiteral("SELECT a FROM t ORDER BY a"));
    ASSERT_TRUE(s->execute());
    EXPECT_EQ(s->columnInt(0, ok), 2);
    CaptureStdout();
    // The rows are 2 and 5000000000. The first call moves to the second row, the next one reaches
    // the end, and a further call stays there.
    EXPECT_TRUE(s->next());
    EXPECT_FALSE(s->next());
    EXPECT_FALSE(s->next());
    EXPECT_EQ(GetCapturedStdout(), "") << "the end of the rows is no error";
    EXPECT_EQ(s->columnCount(), 0);
    EXPECT_EQ(s->columnInt(0, ok), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(s->columnName(0), QString());

    CaptureStdout();
    s->printError(QStringLiteral("CTest"));
    // 101 is SQLITE_DONE. printError() prints the last result whatever it is, so even a normal end
    // of rows gets a line.
    EXPECT_EQ(GetCapturedStdout(), "CTest Error 101 :: no more rows available\n");
    c->finalizeStatement(s);
    pool()->releaseConnection(c);
}
