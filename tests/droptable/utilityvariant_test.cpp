// Where the utility's build of the record framework, database layer and
// console differs from the agent's: six bookkeeping members, transactions
// that take the write lock at once, the IN-list form of the id query, a
// print that always ends the line; and its extras: the database copy and
// usage figures, member type conversion, the timed print.
#include "sqlitetestsupport.h"

#include "dbconnectionpool.h"
#include "global.h"
#include "hintentinheritor.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "fixedtimesource.h"

#include <QFile>

#include <cstdio>
#include <type_traits>

namespace {

// Checks the record class, the database connection and the console print against exact expected
// texts, using a small record type with one text and one number member. The database tests share a
// fixture that creates the table in a temporary file, points the process-wide connection pool at
// that file and resets the pool afterwards. Rows go in through the record's own insert and are
// read back through separate helpers, so both directions are not judged by the same code. The
// remaining tests need no database: they work on captured standard output or on records in memory.
class CVariantItem : public CHIntentInheritor
{
public:
    CVariantItem()
    {
        // The class name doubles as the table name: the queries below select from "CVariantItem".
        setClassName(QStringLiteral("CVariantItem"));
        // The setter decides the column's suffix as well as the type: Name set as a string is the
        // column Name_h_STRING in the SQL below.
        setString(QStringLiteral("Name"), QString());
        setLongLong(QStringLiteral("Count"), 0);
        enablePersistence();
    }
    // Both return a raw heap object that the caller has to own. A clone keeps the current member
    // values, a new instance starts from the constructor's defaults.
    CHIntent *clone() const override { return new CVariantItem(*this); }
    CHIntent *newInstance() const override { return new CVariantItem(); }
};

// Built during static initialisation, under the same text the constructor sets as class name; the
// two have to stay equal.
const CHIntentRegistrar<CVariantItem> kRegistrar(QStringLiteral("CVariantItem"));

TEST(UtilityVariant, RecordsCarrySixBookkeepingMembers)
{
    const CVariantItem item;
    // List equality also compares the order: the record's own members come first, in the order
    // they were set, then the six added ones.
    EXPECT_EQ(item.memberNames(),
              QStringList({"Name", "Count", "h_id", "attachable_id", "attachable_type",
                           "created_at", "update_at", "skunumber"}));
    bool ok = false;
    EXPECT_EQ(item.getString(QStringLiteral("skunumber"), ok), QString());
    EXPECT_TRUE(ok);
    EXPECT_EQ(item.memberKind(QStringLiteral("skunumber")), CHIntent::StringMember);

    // The member exists with a value before the bookkeeping members are added. Adding them puts
    // the empty default in its place, so "SKU-1" is gone afterwards.
    CHIntent plain(QStringLiteral("CPlain"));
    plain.setString(QStringLiteral("skunumber"), QStringLiteral("SKU-1"));
    plain.addBookkeepingMembers();
    EXPECT_EQ(plain.getString(QStringLiteral("skunumber"), ok), QString());
}

TEST(UtilityVariant, PrintAlwaysEndsTheLine)
{
    ::testing::internal::CaptureStdout();
    // One newline is added without looking at the text: "abc" gives one line, "line\n" gives a
    // line and a blank one, and a null string gives a bare newline.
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
        // A fatal failure here keeps the test body from running, so no test works on a directory
        // that could not be made.
        ASSERT_TRUE(m_dir.isValid());
        m_db = m_dir.filePath(QStringLiteral("variant.pdb"));
        // The table is made from a default-built record before the pool learns the path, so the
        // first pooled connection already finds it. An empty result means success.
        ASSERT_EQ(sqlite3Cli(m_db, createTableSql(CVariantItem())), QString());
        CDBConnectionPool::getInstance()->setDatabasePath(m_db);
    }
    // The pool outlives the fixture, and m_dir deletes its files once the fixture is destroyed.
    // The reset comes first, so the next test does not inherit this path.
    void TearDown() override { CDBConnectionPool::getInstance()->reset(); }

    QTemporaryDir m_dir;
    QString m_db;
};

TEST_F(UtilityVariantDb, TransactionsTakeTheWriteLockAtOnce)
{
    // Tracing starts before the insert, otherwise the opening statement of the transaction would
    // be missed.
    StatementTrace trace;
    CVariantItem item;
    item.setString(QStringLiteral("Name"), QStringLiteral("bios"));
    EXPECT_GT(item.insert(), 0);
    const QStringList statements = trace.statements();
    ASSERT_FALSE(statements.isEmpty());
    // A plain BEGIN takes no write lock until the first write. BEGIN IMMEDIATE takes it here, so a
    // competing writer is met before any work is done, not halfway through.
    EXPECT_EQ(statements.first(), QStringLiteral("BEGIN IMMEDIATE"));
    EXPECT_EQ(statements.last(), QStringLiteral("COMMIT"));
    EXPECT_EQ(cliRows(m_db, QStringLiteral("SELECT Name_h_STRING FROM CVariantItem;")),
              QStringList({"bios"}));
}

TEST_F(UtilityVariantDb, ValueListQueryMatchesValuesAsPlainData)
{
    // The second and third names contain quotes. Spliced in raw, the third would close the string
    // and the bracket and make the condition true for every row.
    const QStringList names{QStringLiteral("bios"), QStringLiteral("it's"),
                            QStringLiteral("x') OR ('1'='1"), QStringLiteral("nic")};
    for (const QString &name : names) {
        CVariantItem item;
        item.setString(QStringLiteral("Name"), name);
        // The table is fresh, so the ids follow the order of insertion: "it's" gets 2 and the name
        // after it gets 3, the two ids the query has to return.
        ASSERT_GT(item.insert(), 0);
    }
    const CVariantItem prototype;
    // The last entry spells a column name. Quoted, it is plain text that matches no row; unquoted,
    // it would compare the column with itself and match every row.
    const QString list =
        CHIntent::sqlValueList({QStringLiteral("it's"), QStringLiteral("x') OR ('1'='1"),
                                QStringLiteral("Name_h_STRING")});
    // Each value is wrapped in single quotes and its inner quotes are doubled, so it's becomes
    // 'it''s'. Values are joined by a comma without a space.
    EXPECT_EQ(list, QStringLiteral("'it''s','x'') OR (''1''=''1','Name_h_STRING'"));

    struct Case {
        // Adds the two attachable columns to the selected ones.
        bool attachable;
        // Zero leaves the offset out and gives "LIMIT 9999 " with a trailing space; 1 gives "LIMIT
        // 1 , 9999" without one. The comparison is exact, spaces included.
        int offset;
        QString text;
    };
    const Case cases[] = {
        {false, 0,
         "SELECT h_id_h_LONGLONG FROM \"CVariantItem\" WHERE \"Name_h_STRING\" IN (" + list +
             ") ORDER BY \"h_id_h_LONGLONG\" ASC LIMIT 9999 "},
        {true, 1,
         "SELECT h_id_h_LONGLONG,attachable_type_h_STRING,attachable_id_h_LONGLONG FROM "
         "\"CVariantItem\" WHERE \"Name_h_STRING\" IN (" +
             list + ") ORDER BY \"h_id_h_LONGLONG\" ASC LIMIT 1 , 9999"},
    };
    for (const Case &c : cases) {
        // The last argument marks the value as a ready list, which goes between the IN brackets
        // unchanged, so it has to come from sqlValueList. Member names are passed without suffix;
        // the query adds it.
        const QString query =
            prototype.buildSelectQuery(QStringLiteral("Name"), list, c.offset, 9999,
                                       QStringLiteral("h_id"), true, c.attachable, true);
        EXPECT_EQ(query, c.text);
    }
    // Only the two stored names that are in the list, however they read.
    EXPECT_EQ(cliRows(m_db, cases[0].text + ";"), QStringList({"2", "3"}));
    // Without the list flag: one value, its quotes doubled.
    EXPECT_EQ(
        prototype.buildSelectQuery(QStringLiteral("Name"), QStringLiteral("it's"), 0, 1, QString(),
                                   false, false),
        QStringLiteral("SELECT h_id_h_LONGLONG FROM \"CVariantItem\" WHERE "
                       "\"Name_h_STRING\"='it''s' ORDER BY \"h_id_h_LONGLONG\" DESC LIMIT 1 "));
}

TEST(UtilityVariant, GlobalFunctionsOnlyAndTimedPrint)
{
    // Checked at compile time: no object of an abstract class can be created.
    static_assert(std::is_abstract<CGlobal>::value, "static functions only");
    FixedTimeSource clock(QDateTime(QDate(2024, 3, 7), QTime(14, 5, 9, 45)));
    // Declared after the clock, so it is destroyed first and the installed pointer does not
    // outlive the clock it points to.
    ScopedTimeSource scoped(&clock);
    ::testing::internal::CaptureStdout();
    // The milliseconds follow a colon and are padded to three digits: 45 is printed as 045.
    CGlobal::printWithTime(QStringLiteral("abc"));
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "14:05:09:045::abc\n");
}

TEST(UtilityVariant, MemberTypeConversions)
{
    struct Case {
        const char *name;
        // The type of this value also picks the setter below, so the member starts out with
        // exactly this type.
        QVariant value;
        // A plain int, as convertMemberType takes it; the numbers behind the names are pinned at
        // the end of the test.
        int target;
        // Tells whether the pair of types can be converted, not whether the text made sense: "abc"
        // to a number returns true and leaves 0. List types return false.
        bool result;
        // After a refusal this equals the starting value, since the member must stay untouched.
        QVariant after;
    };
    const Case cases[] = {
        {"TextToNumber", QVariant(QStringLiteral("42")), QMetaType::LongLong, true,
         QVariant(qlonglong(42))},
        {"TextThatIsNoNumber", QVariant(QStringLiteral("abc")), QMetaType::LongLong, true,
         QVariant(qlonglong(0))},
        {"TextToDouble", QVariant(QStringLiteral("2.5")), QMetaType::Double, true, QVariant(2.5)},
        {"NumberToText", QVariant(qlonglong(-7)), QMetaType::QString, true,
         QVariant(QStringLiteral("-7"))},
        {"BoolToText", QVariant(true), QMetaType::QString, true, QVariant(QStringLiteral("true"))},
        // The core library's conversion rounds.
        {"DoubleToNumber", QVariant(3.9), QMetaType::LongLong, true, QVariant(qlonglong(4))},
        {"NumberToBool", QVariant(qlonglong(2)), QMetaType::Bool, true, QVariant(true)},
        {"SameType", QVariant(qlonglong(5)), QMetaType::LongLong, true, QVariant(qlonglong(5))},
        {"ListSource", QVariant(QStringList{"1"}), QMetaType::LongLong, false,
         QVariant(QStringList{"1"})},
        {"ListTarget", QVariant(qlonglong(5)), QMetaType::QStringList, false,
         QVariant(qlonglong(5))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CHIntent record(QStringLiteral("C"));
        if (c.value.userType() == QMetaType::QStringList)
            record.setStringList(QStringLiteral("m"), c.value.toStringList());
        else if (c.value.userType() == QMetaType::QString)
            record.setString(QStringLiteral("m"), c.value.toString());
        else if (c.value.userType() == QMetaType::Bool)
            record.setBool(QStringLiteral("m"), c.value.toBool());
        else if (c.value.userType() == QMetaType::Double)
            record.setDouble(QStringLiteral("m"), c.value.toDouble());
        else
            record.setLongLong(QStringLiteral("m"), c.value.toLongLong());
        record.setString(QStringLiteral("z"), QString());
        EXPECT_EQ(record.convertMemberType(QStringLiteral("m"), c.target), c.result);
        // Fatal, because the next two lines dereference the pointer.
        ASSERT_TRUE(record.member(QStringLiteral("m")));
        EXPECT_EQ(*record.member(QStringLiteral("m")), c.after);
        // QVariant's equality can convert between types before it compares, so equal values do not
        // prove that the stored type changed. The type id is checked separately.
        EXPECT_EQ(record.member(QStringLiteral("m"))->userType(), c.after.userType());
    }
    CHIntent record(QStringLiteral("C"));
    // An unknown member name is refused in the same way as an unsupported type.
    EXPECT_FALSE(record.convertMemberType(QStringLiteral("missing"), QMetaType::QString));
    // The member type ids the conversion takes.
    EXPECT_EQ(int(QMetaType::Bool), 1);
    EXPECT_EQ(int(QMetaType::LongLong), 4);
    EXPECT_EQ(int(QMetaType::Double), 6);
    EXPECT_EQ(int(QMetaType::QString), 10);
}

TEST_F(UtilityVariantDb, BackupCopiesTheOpenDatabase)
{
    CVariantItem item;
    item.setString(QStringLiteral("Name"), QStringLiteral("bios"));
    ASSERT_GT(item.insert(), 0);
    const QString copy = m_dir.filePath(QStringLiteral("copy.pdb"));
    CDBConnectionPool *pool = CDBConnectionPool::getInstance();
    const DBConnectionPtr connection = pool->getConnection();
    // An empty target path has its own result, 1; the other failures below are only required to be
    // non-zero.
    EXPECT_EQ(connection->backup(QString()), 1);
    EXPECT_EQ(connection->backup(copy), 0);
    pool->releaseConnection(connection);
    // Equal dumps could still both lack the row, so the next check looks for it in the copy.
    EXPECT_EQ(cliDump(copy), cliDump(m_db));
    EXPECT_EQ(cliRows(copy, QStringLiteral("SELECT Name_h_STRING FROM CVariantItem;")),
              QStringList({"bios"}));

    // A connection that was never opened has to fail before it touches the target, or an empty
    // file would be left behind.
    CDBConnection unopened;
    const QString never = m_dir.filePath(QStringLiteral("never.pdb"));
    EXPECT_NE(unopened.backup(never), 0);
    EXPECT_FALSE(QFile::exists(never));
    EXPECT_NE(connection->backup(m_dir.filePath(QStringLiteral("missing/dir.pdb"))), 0);
}

TEST_F(UtilityVariantDb, UsageFigures)
{
    ::testing::internal::CaptureStdout();
    CDBConnection::printUsageStatistics();
    // The message for an unopened connection ends without a newline, so the header printed by the
    // next connection continues on the same line.
    CDBConnection unopened;
    unopened.printDatabaseStatistics();
    CDBConnectionPool *pool = CDBConnectionPool::getInstance();
    const DBConnectionPtr connection = pool->getConnection();
    connection->printDatabaseStatistics();
    pool->releaseConnection(connection);
    fflush(stdout);
    const QStringList lines =
        QString::fromStdString(::testing::internal::GetCapturedStdout()).split('\n');
    // Two header lines and ten figures fill 0 to 11, the joined line is 12, a line not compared is
    // 13, ten more figures fill 14 to 23, and the final newline leaves an empty 24.
    ASSERT_EQ(lines.size(), 25);
    EXPECT_EQ(lines.at(0), QStringLiteral("SQLlite usage statistics"));
    EXPECT_EQ(lines.at(1), QStringLiteral("---------------------------"));
    const char *process[] = {
        "Memory used", "Pagecache used", "Pagecache overflow", "Scratch used", "Scratch overflow",
        "Malloc size", "Parser stack",   "Pagecache size",     "Scratch size", "Malloc count"};
    // The figures depend on the process, so only their form is matched. The captured group is the
    // label, which must come in the listed order.
    const QRegularExpression figures(
        QStringLiteral("^(.*) :: pCurrent=-?\\d+ , Max reached = -?\\d+$"));
    for (int i = 0; i < 10; ++i) {
        const QRegularExpressionMatch m = figures.match(lines.at(2 + i));
        ASSERT_TRUE(m.hasMatch()) << lines.at(2 + i).toStdString();
        EXPECT_EQ(m.captured(1), QLatin1String(process[i]));
    }
    EXPECT_EQ(lines.at(12), QStringLiteral("Database not yet initializedDatabase usage statistics "
                                           "for file ") +
                                m_db);
    const char *connectionFigures[] = {
        "Lookaside used", "Cache used",          "Schema overflow",     "Statements used",
        "Lookaside hit",  "Lookaside miss size", "Lookaside miss full", "Cache hit",
        "Cache miss",     "Cache write"};
    for (int i = 0; i < 10; ++i) {
        const QRegularExpressionMatch m = figures.match(lines.at(14 + i));
        ASSERT_TRUE(m.hasMatch()) << lines.at(14 + i).toStdString();
        EXPECT_EQ(m.captured(1), QLatin1String(connectionFigures[i]));
    }
    EXPECT_EQ(lines.last(), QString());
}

} // namespace
