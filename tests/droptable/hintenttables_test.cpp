// The utility's table and column operations in process: the statements
// they run (the catalogue's names, always quoted), what they print and
// that every connection goes back to the pool.
#include "droptablesupport.h"

#include "dbconnectionpool.h"
#include "hintent.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

class HIntentTablesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_db = m_dir.filePath(QStringLiteral("engine.pdb"));
        ASSERT_TRUE(makeDropDb(m_db, m_dir.path()));
        CDBConnectionPool::getInstance()->setDatabasePath(m_db);
    }
    void TearDown() override { CDBConnectionPool::getInstance()->reset(); }

    void capture() { ::testing::internal::CaptureStdout(); }
    QString captured()
    {
        fflush(stdout);
        return QString::fromStdString(::testing::internal::GetCapturedStdout());
    }

    QTemporaryDir m_dir;
    QString m_db;
};

const QString kCatalogue = QStringLiteral("SELECT Name FROM sqlite_master WHERE type = 'table'");

TEST_F(HIntentTablesTest, TableNamesComeFromTheCatalogueInItsOrder)
{
    EXPECT_EQ(CHIntent::getTableNames(),
              cliRows(m_db, QStringLiteral("SELECT name FROM sqlite_master WHERE type='table';")));
}

TEST_F(HIntentTablesTest, DropsRunOnQuotedCatalogueNames)
{
    StatementTrace trace;
    capture();
    EXPECT_FALSE(CHIntent::dropTables({QStringLiteral("cinventoryitem"), QStringLiteral("NoSuch"),
                                       QStringLiteral("evil\"; DROP TABLE CResult; --")}));
    EXPECT_EQ(captured(), QStringLiteral("Unable to find the table NoSuch for dropping\n"));
    EXPECT_EQ(trace.statements(),
              QStringList(
                  {kCatalogue, QStringLiteral("DROP TABLE \"cinventoryitem\""),
                   QStringLiteral("DROP TABLE \"cinventoryitem_polymorphic\""),
                   QStringLiteral("DROP TABLE \"evil\"\"; DROP TABLE CResult; --\""),
                   QStringLiteral("DROP TABLE \"evil\"\"; DROP TABLE CResult; --_polymorphic\"")}));
    EXPECT_EQ(tableNames(m_db), QStringList({"CAbc", "CComponent", "CComponent_polymorphic",
                                             "CResult", "it's", "semi;colon"}));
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
    EXPECT_EQ(cliRows(m_db, QStringLiteral("SELECT quote(\"x\"\"y\"), \"p q\", quote(ok) FROM "
                                           "\"semi;colon\" ORDER BY id;")),
              QStringList({"''|pq1|''", "''|pq2|''"}));
    EXPECT_EQ(CDBConnectionPool::getInstance()->freeConnectionCount(), 1);
}

TEST_F(HIntentTablesTest, EmptiedColumnsHoldTheEmptyTextWhateverTheyHeld)
{
    capture();
    EXPECT_TRUE(CHIntent::resetColumns({QStringLiteral("CAbc:a,b")}));
    EXPECT_EQ(captured(), QString());
    EXPECT_EQ(cliRows(m_db, QStringLiteral("SELECT typeof(a), quote(a), typeof(b), quote(b), c "
                                           "FROM CAbc ORDER BY h_id_h_LONGLONG;")),
              QStringList({"text|''|text|''|c1", "text|''|text|''|c2", "text|''|text|''|c3"}));
}

TEST_F(HIntentTablesTest, EmptyArgumentListsSucceed)
{
    StatementTrace trace;
    EXPECT_TRUE(CHIntent::dropTables(QStringList()));
    EXPECT_TRUE(CHIntent::resetColumns(QStringList()));
    EXPECT_EQ(trace.statements(), QStringList({kCatalogue, kCatalogue}));
}

} // namespace
