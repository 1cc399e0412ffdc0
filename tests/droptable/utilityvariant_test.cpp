// Where the utility's build of the record framework, database layer and
// console differs from the agent's: six bookkeeping members, transactions
// that take the write lock at once, the IN-list form of the id query, and
// a print that always ends the line.
#include "sqlitetestsupport.h"

#include "dbconnectionpool.h"
#include "global.h"
#include "hintentinheritor.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

namespace {

class CVariantItem : public CHIntentInheritor
{
public:
    CVariantItem()
    {
        setClassName(QStringLiteral("CVariantItem"));
        setString(QStringLiteral("Name"), QString());
        setLongLong(QStringLiteral("Count"), 0);
        enablePersistence();
    }
    CHIntent *clone() const override { return new CVariantItem(*this); }
    CHIntent *newInstance() const override { return new CVariantItem(); }
};

const CHIntentRegistrar<CVariantItem> kRegistrar(QStringLiteral("CVariantItem"));

TEST(UtilityVariant, RecordsCarrySixBookkeepingMembers)
{
    const CVariantItem item;
    EXPECT_EQ(item.memberNames(),
              QStringList({"Name", "Count", "h_id", "attachable_id", "attachable_type",
                           "created_at", "update_at", "skunumber"}));
    bool ok = false;
    EXPECT_EQ(item.getString(QStringLiteral("skunumber"), ok), QString());
    EXPECT_TRUE(ok);
    EXPECT_EQ(item.memberKind(QStringLiteral("skunumber")), CHIntent::StringMember);

    CHIntent plain(QStringLiteral("CPlain"));
    plain.setString(QStringLiteral("skunumber"), QStringLiteral("SKU-1"));
    plain.addBookkeepingMembers();
    EXPECT_EQ(plain.getString(QStringLiteral("skunumber"), ok), QString());
}

TEST(UtilityVariant, PrintAlwaysEndsTheLine)
{
    ::testing::internal::CaptureStdout();
    CGlobal::print(QStringLiteral("abc"));
    CGlobal::print(QStringLiteral("line\n"));
    CGlobal::print(QString());
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "abc\nline\n\n\n");
}

class UtilityVariantDb : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_db = m_dir.filePath(QStringLiteral("variant.pdb"));
        ASSERT_EQ(sqlite3Cli(m_db, createTableSql(CVariantItem())), QString());
        CDBConnectionPool::getInstance()->setDatabasePath(m_db);
    }
    void TearDown() override { CDBConnectionPool::getInstance()->reset(); }

    QTemporaryDir m_dir;
    QString m_db;
};

TEST_F(UtilityVariantDb, TransactionsTakeTheWriteLockAtOnce)
{
    StatementTrace trace;
    CVariantItem item;
    item.setString(QStringLiteral("Name"), QStringLiteral("bios"));
    EXPECT_GT(item.insert(), 0);
    const QStringList statements = trace.statements();
    ASSERT_FALSE(statements.isEmpty());
    EXPECT_EQ(statements.first(), QStringLiteral("BEGIN IMMEDIATE"));
    EXPECT_EQ(statements.last(), QStringLiteral("COMMIT"));
    EXPECT_EQ(cliRows(m_db, QStringLiteral("SELECT Name_h_STRING FROM CVariantItem;")),
              QStringList({"bios"}));
}

TEST_F(UtilityVariantDb, ValueListQueryMatchesValuesAsPlainData)
{
    const QStringList names{QStringLiteral("bios"), QStringLiteral("it's"),
                            QStringLiteral("x') OR ('1'='1"), QStringLiteral("nic")};
    for (const QString &name : names) {
        CVariantItem item;
        item.setString(QStringLiteral("Name"), name);
        ASSERT_GT(item.insert(), 0);
    }
    const CVariantItem prototype;
    const QString list =
        CHIntent::sqlValueList({QStringLiteral("it's"), QStringLiteral("x') OR ('1'='1"),
                                QStringLiteral("Name_h_STRING")});
    EXPECT_EQ(list, QStringLiteral("'it''s','x'') OR (''1''=''1','Name_h_STRING'"));

    struct Case {
        bool attachable;
        int offset;
        QString text;
    };
    const Case cases[] = {
        {false, 0,
         "SELECT h_id_h_LONGLONG FROM CVariantItem WHERE Name_h_STRING IN (" + list +
             ") ORDER BY h_id_h_LONGLONG ASC LIMIT 9999 "},
        {true, 1,
         "SELECT h_id_h_LONGLONG,attachable_type_h_STRING,attachable_id_h_LONGLONG FROM "
         "CVariantItem WHERE Name_h_STRING IN (" +
             list + ") ORDER BY h_id_h_LONGLONG ASC LIMIT 1 , 9999"},
    };
    for (const Case &c : cases) {
        const QString query = prototype.buildSelectQuery(
            QStringLiteral("Name"), list, c.offset, 9999, QStringLiteral("h_id"), true,
            c.attachable, true);
        EXPECT_EQ(query, c.text);
    }
    // Only the two stored names that are in the list, however they read.
    EXPECT_EQ(cliRows(m_db, cases[0].text + ";"), QStringList({"2", "3"}));
    // Without the list flag the one-value form stays as the agent's.
    EXPECT_EQ(prototype.buildSelectQuery(QStringLiteral("Name"), QStringLiteral("it's"), 0, 1,
                                         QString(), false, false),
              QStringLiteral("SELECT h_id_h_LONGLONG FROM CVariantItem WHERE "
                             "Name_h_STRING='it''s' ORDER BY h_id_h_LONGLONG DESC LIMIT 1 "));
}

} // namespace
