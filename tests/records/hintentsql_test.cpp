// Records in SQLite tables: the statements a save runs, the rows it leaves
// in a real database file, loading databases written by the sqlite3 tool,
// and crafted databases.
#include "agentrecordclasses.h"
#include "dbconnectionpool.h"
#include "hintent.h"
#include "sqlitetestsupport.h"
#include "sqltestrecords.h"

#include <QDateTime>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Member that holds a record's row id. The matching column is h_id_h_LONGLONG: the member name,
// then _h_ and the type tag. Tests read -1 from it for a record that has no row yet.
const QString kHId = QStringLiteral("h_id");

// Gives -99 for a null record, a value that differs from the -1 of an unsaved record and the 0 of
// a failed save, so a missing child shows up as a failed comparison rather than a crash.
int idOf(const HSharedPtr &r)
{
    bool ok = false;
    return r ? r->getInt(kHId, ok) : -99;
}

// Drops the ok flag, so a test that must know whether the member was readable has to ask the
// record itself. Takes a reference: callers dereference a pointer they have already checked.
QString text(const CHIntent &r, const char *name)
{
    bool ok = false;
    return r.getString(QString::fromLatin1(name), ok);
}

// Dereferences r without a null check, so a test asserts the loaded record first. Calls can be
// nested, as in child(child(root, "Child"), "Leaf"), to reach a grandchild.
HSharedPtr child(const HSharedPtr &r, const char *name)
{
    bool ok = false;
    return r->getHIntent(QString::fromLatin1(name), ok);
}

// The list comes back by value, but its entries are shared pointers. Appending to it changes only
// the copy until setHIntentList puts it back, while changing an entry changes the record the
// parent holds.
HIntentList list(const HSharedPtr &r, const char *name)
{
    bool ok = false;
    return r->getHIntentList(QString::fromLatin1(name), ok);
}

// Builds an unsaved item together with its leaf, so saving one item writes two rows and the link
// between them.
HSharedPtr item(const QString &label, const QString &leafName)
{
    HSharedPtr i(new CSqlItem);
    i->setString(QStringLiteral("Label"), label);
    bool ok = false;
    // A new CSqlItem already holds a Leaf record. It is filled in place through the returned
    // pointer and does not need to be set again.
    i->getHIntent(QStringLiteral("Leaf"), ok)->setString(QStringLiteral("Name"), leafName);
    return i;
}

// A root with a child (holding a leaf) and two list items (each with one).
HSharedPtr makeRoot()
{
    // Saved, this tree gives 1 CSqlRoot, 3 CSqlItem and 3 CSqlLeaf rows, plus 3 links in
    // CSqlRoot_polymorphic and 3 in CSqlItem_polymorphic. The counts expected in the tests below
    // rest on these numbers.
    HSharedPtr r(new CSqlRoot);
    r->setLongLong(QStringLiteral("Count"), 7);
    r->setString(QStringLiteral("Title"), QStringLiteral("root"));
    r->setHIntent(QStringLiteral("Child"), item(QStringLiteral("child"), QStringLiteral("leaf-c")));
    r->setHIntentList(QStringLiteral("Items"),
                      {item(QStringLiteral("i1"), QStringLiteral("leaf-1")),
                       item(QStringLiteral("i2"), QStringLiteral("leaf-2"))});
    return r;
}

// "INSERT INTO "X" ..." -> "INSERT X"; link inserts -> "LINK X".
QStringList summary(const QStringList &statements)
{
    // Captures the quoted table name right after INSERT INTO. A statement that does not match,
    // such as BEGIN IMMEDIATE or COMMIT, is passed on whole, so the summary keeps the order and
    // number of the traced statements.
    static const QRegularExpression insert(QStringLiteral("^INSERT INTO \"([^\"]+)\""));
    QStringList out;
    for (const QString &s : statements) {
        const QRegularExpressionMatch m = insert.match(s);
        if (!m.hasMatch()) {
            out << s;
            continue;
        }
        // The suffix "_polymorphic" is 12 characters long, so chopped(12) turns
        // CSqlRoot_polymorphic into CSqlRoot, the table of the parent side of the link.
        QString table = m.captured(1);
        if (table.endsWith(QLatin1String("_polymorphic")))
            out << QStringLiteral("LINK ") + table.chopped(12);
        else
            out << QStringLiteral("INSERT ") + table;
    }
    return out;
}

// Gives each test its own database file with the tables of the three test classes, and points the
// shared connection pool at it. Records write through the pool; the checks read the file through
// the sqlite3 tool, so they see what was committed and not what the writing connection believes.
class SqlRecordTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Classes have to be registered before a save or a findFirst by class name: both look the
        // class up and fail for an unknown one, as FindFirstCases and SaveCheckAgainstThePrototype
        // show.
        registerSqlTestRecords();
        registerAgentRecordClasses();
        ASSERT_TRUE(m_dir.isValid());
        m_db = m_dir.filePath(QStringLiteral("records.pdb"));
        // The tables exist before the pool learns the path, so the first pooled connection already
        // finds the schema.
        sqlite3Cli(m_db, createTableSql(CSqlRoot()) + createTableSql(CSqlItem()) +
                             createTableSql(CSqlLeaf()));
        // The pool outlives a single test. Resetting it before the new path is set keeps one
        // test's database from carrying over into the next.
        pool()->reset();
        pool()->setDatabasePath(m_db);
    }
    // Runs before the fixture's members are destroyed, so the pool is reset while the database
    // file still exists; m_dir deletes the directory only after that.
    void TearDown() override { pool()->reset(); }
    static CDBConnectionPool *pool() { return CDBConnectionPool::getInstance(); }
    // Counts from outside the pool, so rows of a transaction that was not committed do not appear
    // here.
    int count(const char *table) const
    {
        return sqlite3Cli(m_db, QStringLiteral("SELECT count(*) FROM \"%1\";").arg(table)).toInt();
    }
    // One string per row, with the columns joined by '|' in the tool's list form.
    QStringList rows(const QString &sql) const { return cliRows(m_db, sql); }

    QTemporaryDir m_dir;
    QString m_db;
};

} // namespace

// Checks one save from four sides: the statements run, the members set in memory, the rows in the
// file and the tree read back. A parent's row goes first because its id is written into the
// child's row and into the link row.
TEST_F(SqlRecordTest, TopLevelInsertRunsThePartsSequenceAndLeavesLinkedRows)
{
    const HSharedPtr root = makeRoot();
    // Has to exist before the insert: the expected list starts with the BEGIN of that very call.
    StatementTrace trace;
    // Failed saves explain themselves on stdout, so empty output is part of a good save.
    // GoogleTest allows one capture at a time, so each CaptureStdout needs its GetCapturedStdout
    // before the next.
    CaptureStdout();
    const int id = root->insert();
    EXPECT_EQ(GetCapturedStdout(), "");
    ASSERT_GT(id, 0);
    // The new ids come from the connection, without a statement of their own.
    const QStringList childSteps = {"INSERT CSqlItem", "INSERT CSqlLeaf", "LINK CSqlItem",
                                    "LINK CSqlRoot"};
    QStringList expected{"BEGIN IMMEDIATE", "INSERT CSqlRoot"};
    // Three rounds, for Child and the two Items. With BEGIN, the root insert and COMMIT that makes
    // 2 + 3 * 4 + 1 = 15 statements in a single transaction; the children open none of their own.
    expected << childSteps << childSteps << childSteps << "COMMIT";
    EXPECT_EQ(summary(trace.statements()), expected);

    // Index 1, because index 0 is BEGIN IMMEDIATE.
    const QString rootInsert = trace.statements().at(1);
    EXPECT_TRUE(
        rootInsert.startsWith("INSERT INTO \"CSqlRoot\" (\"Count_h_LONGLONG\",\"Flag_h_BOOL\","))
        << rootInsert.toStdString();
    EXPECT_FALSE(rootInsert.contains("\"h_id_h_LONGLONG\"")) << "the database assigns the id";
    // The opening quote in the searched text matters: without it, id_h_LONGLONG would also be
    // found inside h_id_h_LONGLONG.
    EXPECT_TRUE(rootInsert.contains("\"id_h_LONGLONG\"")) << "a member named id is inserted";
    // Index 5 is the first link to the root: 0 BEGIN, 1 root, 2 item, 3 leaf, 4 link from the
    // item, 5 link from the root.
    EXPECT_EQ(trace.statements().at(5),
              "INSERT INTO \"CSqlRoot_polymorphic\" (parent_id,child_id,child_type,child_name) "
              "VALUES(:parent,:child,:type,:name);");

    // Bookkeeping in memory.
    EXPECT_EQ(idOf(root), id);
    // Matches a stamp such as "Jan-02-2019 11:00:00:000 am". Only the shape is checked here;
    // StampsNameTheLocalTimeOfTheWrite compares the time itself.
    const QRegularExpression stamp(
        QStringLiteral("^[A-Z][a-z]{2}-\\d\\d-\\d{4} \\d\\d:\\d\\d:\\d\\d:\\d{3} [ap]m$"));
    EXPECT_TRUE(stamp.match(text(*root, "created_at")).hasMatch())
        << text(*root, "created_at").toStdString();
    EXPECT_TRUE(stamp.match(text(*root, "update_at")).hasMatch());
    EXPECT_EQ(text(*root, "attachable_type"), QString());

    // The rows, as the command-line tool reads them.
    EXPECT_EQ(rows("SELECT h_id_h_LONGLONG, attachable_id_h_LONGLONG, attachable_type_h_STRING, "
                   "Title_h_STRING, Child_h_HINTENT, Items_h_HINTENTLIST FROM CSqlRoot;"),
              QStringList{QStringLiteral("%1|-1||root|CSqlItem|CSqlItem").arg(id)});
    EXPECT_EQ(count("CSqlItem"), 3);
    EXPECT_EQ(count("CSqlLeaf"), 3);
    // Ordering by the link's h_id gives the order in which links were written. The parent is
    // recorded twice, in the link row and in the child's attachable columns, and the join shows
    // that both agree.
    const QStringList links =
        rows("SELECT l.parent_id, l.child_type, l.child_name, i.Label_h_STRING, "
             "i.attachable_id_h_LONGLONG, "
             "i.attachable_type_h_STRING FROM CSqlRoot_polymorphic l JOIN CSqlItem i ON "
             "i.h_id_h_LONGLONG = l.child_id ORDER BY l.h_id;");
    const QString p = QString::number(id);
    EXPECT_EQ(links, (QStringList{p + "|CSqlItem|Child|child|" + p + "|CSqlRoot",
                                  p + "|CSqlItem|Items|i1|" + p + "|CSqlRoot",
                                  p + "|CSqlItem|Items|i2|" + p + "|CSqlRoot"}));
    // The same agreement one level down: a leaf counts only if its link and its own attachable_id
    // name the same item.
    EXPECT_EQ(rows("SELECT count(*) FROM CSqlItem_polymorphic l JOIN CSqlLeaf f ON "
                   "f.h_id_h_LONGLONG = l.child_id AND f.attachable_id_h_LONGLONG = l.parent_id "
                   "WHERE l.child_name = 'Leaf' AND l.child_type = 'CSqlLeaf';"),
              QStringList{"3"});

    // Read back whole.
    bool ok = false;
    // A search by one member brings back the whole tree, so the leaf two levels down can be read
    // without another call.
    const HSharedPtr back = CHIntent::findFirst("CSqlRoot", ok, "Title", "root");
    ASSERT_TRUE(back);
    EXPECT_TRUE(ok);
    EXPECT_EQ(text(*child(back, "Child"), "Label"), "child");
    EXPECT_EQ(text(*child(child(back, "Child"), "Leaf"), "Name"), "leaf-c");
    const HIntentList items = list(back, "Items");
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(text(*items.at(0), "Label"), "i1");
    EXPECT_EQ(text(*child(items.at(1), "Leaf"), "Name"), "leaf-2");
    // parent() is a plain pointer to the record that holds the item, so the load has to set it as
    // well as fill the list.
    EXPECT_EQ(items.at(0)->parent(), back.data());
}

// Follows values through insert, the stored text and a reload, then does the same for texts that a
// save would not write itself.
TEST_F(SqlRecordTest, ColumnValuesAreStoredAndReadBackByTheirTag)
{
    HSharedPtr r(new CSqlRoot);
    r->setBool("Flag", true);
    r->setDouble("Ratio", 0.1234567890123);
    r->setString("Title", QStringLiteral("quote ' and \"double\" ; DROP TABLE CSqlRoot; -- ü"));
    // The empty item in the middle must survive: the list is stored as a|$||$|b, with |$| between
    // items.
    r->setStringList("Tags", {"a", "", "b"});
    // 5000000000 does not fit into 32 bits, so the list has to carry 64-bit numbers the whole way.
    r->setIntList("Ints", {1, -2, 5000000000LL});
    // Items of a double list are stored with six significant digits: 0.1234567 becomes 0.123457,
    // which is why the value expected after the reload differs from the one set here. The single
    // DOUBLE member Ratio is not shortened.
    r->setDoubleList("Doubles", {0.1234567, 2.5, 1e20});
    r->setBoolList("Bools", {true, false});
    const int id = r->insert();
    ASSERT_GT(id, 0);
    // The tool's '|' between columns runs into the |$| between list items. Taken apart, the row is
    // TRUE, then a|$||$|b, then 1|$|-2|$|5000000000, then 0.123457|$|2.5|$|1e+20, then 1|$|0.
    EXPECT_EQ(rows(QStringLiteral("SELECT Flag_h_BOOL, Tags_h_STRINGLIST, Ints_h_INTLIST, "
                                  "Doubles_h_DOUBLELIST, Bools_h_BOOLLIST FROM CSqlRoot;")),
              QStringList{"TRUE|a|$||$|b|1|$|-2|$|5000000000|0.123457|$|2.5|$|1e+20|1|$|0"});

    HSharedPtr back(new CSqlRoot);
    // Giving a blank record an id and calling update(false) loads that row into it; the return
    // value is the id again.
    back->setInt(kHId, id);
    ASSERT_EQ(back->update(false), id);
    bool ok = false;
    EXPECT_TRUE(back->getBool("Flag", ok));
    EXPECT_EQ(back->getDouble("Ratio", ok), 0.1234567890123) << "a DOUBLE keeps full precision";
    EXPECT_EQ(text(*back, "Title"), text(*r, "Title"));
    EXPECT_EQ(back->getStringList("Tags", ok), (QStringList{"a", "", "b"}));
    EXPECT_EQ(back->getIntList("Ints", ok), (IntList{1, -2, 5000000000LL}));
    EXPECT_EQ(back->getDoubleList("Doubles", ok), (DoubleList{0.123457, 2.5, 1e20}));
    EXPECT_EQ(back->getBoolList("Bools", ok), (BoolList{true, false}));

    // Texts written by another program, case by case.
    const struct {
        const char *column;
        // Pasted into the UPDATE as it stands, so the text carries its own SQL quotes.
        const char *stored;
        const char *member;
        // In the form render produces: list items joined by commas, bools of a list as 0 or 1, a
        // single BOOL as true or false.
        const char *expected;
    } cases[] = {
        {"Flag_h_BOOL", "'true'", "Flag", "false"},
        {"Flag_h_BOOL", "'TRUE'", "Flag", "true"},
        {"Tags_h_STRINGLIST", "''", "Tags", ""},
        {"Tags_h_STRINGLIST", "'x|$|y'", "Tags", "x,y"},
        {"Ints_h_INTLIST", "'4|$|z|$|'", "Ints", "4,0,0"},
        {"Doubles_h_DOUBLELIST", "'1.5|$|q'", "Doubles", "1.5,0"},
        {"Bools_h_BOOLLIST", "'0|$|7'", "Bools", "0,1"},
        {"Count_h_LONGLONG", "'12'", "Count", "12"},
    };
    // Picks the getter by the member's kind, so one table of cases can cover lists and single
    // values. It holds back by reference and so shows the state after the latest reload.
    const auto render = [&back](const char *member) {
        bool ok = false;
        QStringList items;
        switch (back->memberKind(member)) {
        case CHIntent::IntListMember:
            for (qint64 v : back->getIntList(member, ok))
                items << QString::number(v);
            return items.join(',');
        case CHIntent::DoubleListMember:
            for (double v : back->getDoubleList(member, ok))
                items << QString::number(v);
            return items.join(',');
        case CHIntent::BoolListMember:
            for (bool v : back->getBoolList(member, ok))
                items << QString::number(int(v));
            return items.join(',');
        case CHIntent::StringListMember:
            return back->getStringList(member, ok).join(',');
        default:
            return back->getString(member, ok);
        }
    };
    for (const auto &c : cases) {
        // No WHERE is needed, as the table holds just the one row inserted above.
        sqlite3Cli(m_db, QStringLiteral("UPDATE CSqlRoot SET %1 = %2;").arg(c.column, c.stored));
        // The same record is reloaded for each case, so a value left over from the case before has
        // to be replaced by the load.
        ASSERT_EQ(back->update(false), id);
        EXPECT_EQ(render(c.member), c.expected) << c.column << " = " << c.stored;
    }
    // A list of one empty item is stored as an empty text.
    back->setStringList("Tags", {""});
    ASSERT_EQ(back->update(true), id);
    // quote() prints '' for an empty text and NULL for a null, which the plain output of the tool
    // would not tell apart.
    EXPECT_EQ(rows("SELECT quote(Tags_h_STRINGLIST) FROM CSqlRoot;"), QStringList{"''"});
    // A list with one empty item and a list with none share the same stored text, so the reload
    // gives the empty list.
    ASSERT_EQ(back->update(false), id);
    EXPECT_EQ(back->getStringList("Tags", ok), QStringList());
}

// Names that differ only by an underscore must not share a column or a bound value, neither in the
// insert nor in the rewrite. After the rewrite only ab has changed, and a_b still reads "first".
TEST_F(SqlRecordTest, MembersDifferingOnlyByUnderscoresKeepTheirOwnValues)
{
    HSharedPtr r(new CSqlRoot);
    r->setString("a_b", "first");
    r->setString("ab", "second");
    ASSERT_GT(r->insert(), 0);
    EXPECT_EQ(rows("SELECT a_b_h_STRING, ab_h_STRING FROM CSqlRoot;"), QStringList{"first|second"});
    r->setString("ab", "third");
    ASSERT_GT(r->update(true), 0);
    EXPECT_EQ(rows("SELECT a_b_h_STRING, ab_h_STRING FROM CSqlRoot;"), QStringList{"first|third"});
}

// Separates h_id, the row id, from an ordinary member that happens to be called id, and shows what
// insert(), update(true) and update(false) do for saved and for new records.
TEST_F(SqlRecordTest, IdMembersAndRewritesOfSavedRecords)
{
    HSharedPtr r(new CSqlRoot);
    r->setLongLong("id", 5);
    const int id = r->insert();
    ASSERT_GT(id, 0);
    r->setLongLong("id", 6);
    r->setLongLong("Count", 9);
    StatementTrace trace;
    EXPECT_EQ(r->insert(), id) << "an insert of a saved record rewrites its row";
    // value() returns an empty string when the index is past the end, so a shorter trace fails the
    // comparison instead of stopping the program.
    EXPECT_EQ(trace.statements().value(0), "BEGIN IMMEDIATE");
    EXPECT_TRUE(trace.statements().value(1).startsWith(
        "UPDATE \"CSqlRoot\" SET \"Count_h_LONGLONG\"=:m0,"));
    EXPECT_TRUE(trace.statements().value(1).contains("\"h_id_h_LONGLONG\"=:m"));
    // The member id is written by the insert but left out of rewrites, so setting it to 6 has no
    // effect on the row.
    EXPECT_FALSE(trace.statements().value(1).contains("\"id_h_LONGLONG\""));
    // id stays 5 from the insert although the record now says 6, while Count has moved to 9. There
    // is still one row, with the same h_id.
    EXPECT_EQ(rows("SELECT h_id_h_LONGLONG, id_h_LONGLONG, Count_h_LONGLONG FROM CSqlRoot;"),
              QStringList{QStringLiteral("%1|5|9").arg(id)});

    // update(true) of a new record inserts it as a top-level record.
    HSharedPtr fresh(new CSqlRoot);
    const int second = fresh->update(true);
    EXPECT_GT(second, id);
    bool attached = false;
    // -1 marks a record without a parent, the same value a plain insert() writes.
    EXPECT_EQ(fresh->getInt("attachable_id", attached), -1);
    EXPECT_EQ(count("CSqlRoot"), 2);

    // update(false): reload on a saved record, nothing on a new one.
    r->setLongLong("Count", 100);
    EXPECT_EQ(r->update(false), id);
    bool ok = false;
    // The reload replaces the unsaved 100 with the stored 9.
    EXPECT_EQ(r->getLongLong("Count", ok), 9);
    HSharedPtr never(new CSqlRoot);
    // Empties the trace so that the check below sees only what the new record runs.
    trace.clear();
    // Without an id there is no row to read, so the call returns 0 and does not even begin a
    // transaction.
    EXPECT_EQ(never->update(false), 0);
    EXPECT_TRUE(trace.statements().isEmpty());
}

// A rewrite brings the rows in line with the tree in memory: records no longer held are deleted
// with their own children, held ones are rewritten, new ones inserted.
TEST_F(SqlRecordTest, ReplacingAChildAndRemovingAListItem)
{
    const HSharedPtr root = makeRoot();
    const int id = root->insert();
    ASSERT_GT(id, 0);
    // The ids are noted before the change, because afterwards the replaced child and the dropped
    // item can no longer be reached through root.
    const int oldChild = idOf(child(root, "Child"));
    const int oldLeaf = idOf(child(child(root, "Child"), "Leaf"));
    const HIntentList items = list(root, "Items");
    const int keptItem = idOf(items.at(0));
    const int droppedItem = idOf(items.at(1));
    const int droppedLeaf = idOf(child(items.at(1), "Leaf"));

    root->setHIntent("Child", item("new child", "new leaf"));
    items.at(0)->setString("Label", "i1 renamed");
    // The kept item is the same shared record with its id still set, so the save rewrites its row
    // and does not insert a second one.
    root->setHIntentList("Items", {items.at(0)}, false);
    ASSERT_EQ(root->update(true), id);

    // Tells whether one row exists, by id. Counting a whole table would not show which row was
    // removed.
    const auto has = [this](const char *table, int rowId) {
        return sqlite3Cli(m_db, QStringLiteral("SELECT count(*) FROM %1 WHERE h_id_h_LONGLONG=%2;")
                                    .arg(table)
                                    .arg(rowId)) == "1";
    };
    EXPECT_FALSE(has("CSqlItem", oldChild));
    EXPECT_FALSE(has("CSqlLeaf", oldLeaf)) << "the old child's own children go too";
    EXPECT_FALSE(has("CSqlItem", droppedItem));
    EXPECT_FALSE(has("CSqlLeaf", droppedLeaf));
    EXPECT_TRUE(has("CSqlItem", keptItem));
    EXPECT_EQ(idOf(list(root, "Items").at(0)), keptItem) << "rewritten in place";
    EXPECT_EQ(rows(QStringLiteral("SELECT Label_h_STRING FROM CSqlItem WHERE h_id_h_LONGLONG=%1;")
                       .arg(keptItem)),
              QStringList{"i1 renamed"});
    // Two items, the new child and the kept one, each with its one leaf.
    EXPECT_EQ(count("CSqlItem"), 2);
    EXPECT_EQ(count("CSqlLeaf"), 2);
    EXPECT_EQ(
        rows("SELECT child_name, i.Label_h_STRING FROM CSqlRoot_polymorphic JOIN CSqlItem i ON "
             "i.h_id_h_LONGLONG = child_id ORDER BY child_name;"),
        (QStringList{"Child|new child", "Items|i1 renamed"}));
    EXPECT_EQ(count("CSqlItem_polymorphic"), 2) << "no link row is left without its child";
}

// A rewrite that reaches a row that is not there, or a table that is not
// there, is a failed save: nothing changes and no link row is added.
TEST_F(SqlRecordTest, RewritesThatMissTheirRowFailAndChangeNothing)
{
    // sabotage runs after a good insert. It either changes the file behind the record's back or
    // changes the record so that it no longer fits the file; both leave the record believing that
    // it is saved.
    struct Case {
        const char *name;
        std::function<void(const HSharedPtr &root, const QString &db)> sabotage;
    };
    const Case cases[] = {
        {"row deleted",
         [](const HSharedPtr &, const QString &db) { sqlite3Cli(db, "DELETE FROM CSqlRoot;"); }},
        {"child row deleted",
         [](const HSharedPtr &root, const QString &db) {
             sqlite3Cli(db, QStringLiteral("DELETE FROM CSqlItem WHERE h_id_h_LONGLONG=%1;")
                                .arg(idOf(child(root, "Child"))));
         }},
        {"child held with the id of a row that never was",
         [](const HSharedPtr &root, const QString &) {
             HSharedPtr ghost(new CSqlItem);
             // An id makes the record count as saved, so the save takes the rewrite path and finds
             // no row 999 to change.
             ghost->setInt("h_id", 999);
             HIntentList items = list(root, "Items");
             items << ghost;
             root->setHIntentList("Items", items, false);
         }},
        {"child table dropped",
         [](const HSharedPtr &, const QString &db) { sqlite3Cli(db, "DROP TABLE CSqlLeaf;"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database file, so rows left by the case before are cleared here.
        sqlite3Cli(m_db, "DELETE FROM CSqlRoot; DELETE FROM CSqlItem; DELETE FROM CSqlLeaf; "
                         "DELETE FROM CSqlRoot_polymorphic; DELETE FROM CSqlItem_polymorphic;");
        const HSharedPtr root = makeRoot();
        const int id = root->insert();
        ASSERT_GT(id, 0);
        c.sabotage(root, m_db);
        // Taken after the sabotage, so the dump includes its damage and the later comparison shows
        // only what the save itself changed.
        const QString before = cliDump(m_db);
        root->setString("Title", "changed");
        CaptureStdout();
        EXPECT_EQ(root->update(true), 0);
        EXPECT_EQ(root->insert(), 0) << "insert() of a saved record rewrites it";
        GetCapturedStdout();
        EXPECT_EQ(cliDump(m_db), before) << "rolled back";
        // A failed rewrite leaves the id in place: the record still counts as saved, unlike after
        // a failed first insert, where the id goes back to -1.
        EXPECT_EQ(idOf(root), id);
        // Puts back CSqlLeaf for a case that dropped it. Only the first line of the SQL is used,
        // the statement for the table itself, and IF NOT EXISTS lets it pass when the table is
        // still there.
        sqlite3Cli(m_db, createTableSql(CSqlLeaf())
                             .section('\n', 0, 0)
                             .replace("CREATE TABLE", "CREATE TABLE IF NOT EXISTS"));
    }
}

// After a remove, both the rows and the marks of being saved are gone at each level, so the same
// records can be inserted again.
TEST_F(SqlRecordTest, RemoveDeletesTheTreeAndAllowsAFreshInsert)
{
    const HSharedPtr root = makeRoot();
    const int id = root->insert();
    ASSERT_GT(id, 0);
    EXPECT_TRUE(root->remove());
    for (const char *table :
         {"CSqlRoot", "CSqlItem", "CSqlLeaf", "CSqlRoot_polymorphic", "CSqlItem_polymorphic"})
        EXPECT_EQ(count(table), 0) << table;
    // If an old id stayed behind, the next insert() would be taken as a rewrite of a row that no
    // longer exists, and fail.
    EXPECT_EQ(idOf(root), -1);
    EXPECT_EQ(idOf(child(child(root, "Child"), "Leaf")), -1);
    EXPECT_EQ(text(*root, "created_at"), QString());
    const int again = root->insert();
    // Larger although the table was empty: the sequence that hands out ids goes on after a delete,
    // so an old id is not given out again.
    EXPECT_GT(again, id) << "a new id";

    // A never-saved record with saved children: the children's rows go.
    HSharedPtr holder(new CSqlRoot);
    // holder shares the two item records with root. It has no row itself, but the items do, and
    // its remove() deletes those with their leaves: 3 items less 2 leaves the root's Child.
    holder->setHIntentList("Items", list(root, "Items"), false);
    EXPECT_TRUE(holder->remove());
    EXPECT_EQ(count("CSqlItem"), 1) << "only the root's own Child remains";
    EXPECT_EQ(count("CSqlLeaf"), 1);
}

// The leaf is the deepest level, so the save has already written the root and an item when it
// fails. Those rows and the ids given to the records must both be taken back.
TEST_F(SqlRecordTest, FailureAtDepthRollsEverythingBack)
{
    sqlite3Cli(m_db, "DROP TABLE CSqlLeaf;");
    const HSharedPtr root = makeRoot();
    StatementTrace trace;
    CaptureStdout();
    EXPECT_EQ(root->insert(), 0);
    const QString out = QString::fromStdString(GetCapturedStdout());
    // Looks for the message anywhere in the output, so further lines around it do not matter.
    EXPECT_NE(out.indexOf("CSqlLeaf Error 1 :: no such table: CSqlLeaf"), -1) << out.toStdString();
    EXPECT_EQ(trace.statements().last(), "ROLLBACK");
    // Exactly one: the save as a whole is rolled back once, and the nested child saves do not each
    // add a rollback.
    EXPECT_EQ(trace.statements().count("ROLLBACK"), 1);
    EXPECT_EQ(count("CSqlRoot"), 0);
    EXPECT_EQ(count("CSqlItem"), 0);
    EXPECT_EQ(count("CSqlRoot_polymorphic"), 0);
    // The records in memory are as before, so a retry is a real insert.
    EXPECT_EQ(idOf(root), -1);
    EXPECT_EQ(idOf(child(root, "Child")), -1);
    EXPECT_EQ(text(*root, "created_at"), QString());
    // Only the first line is needed, since the DROP above removed just the CSqlLeaf table.
    sqlite3Cli(m_db, createTableSql(CSqlLeaf()).section('\n', 0, 0));
    const int id = root->insert();
    ASSERT_GT(id, 0);
    EXPECT_EQ(count("CSqlLeaf"), 3);

    // A failing update leaves every row as it was.
    const QString before = cliDump(m_db);
    // Renaming makes the table unreachable by its name but keeps its rows, so the dump can still
    // show whether one of them was touched.
    sqlite3Cli(m_db, "ALTER TABLE CSqlLeaf RENAME TO CSqlLeafAway;");
    const QString renamed = cliDump(m_db);
    root->setString("Title", "changed");
    root->setHIntentList("Items", {item("new", "leaf")}, true);
    CaptureStdout();
    EXPECT_EQ(root->update(true), 0);
    GetCapturedStdout();
    EXPECT_EQ(cliDump(m_db), renamed);
    // Proves that the rename took effect; otherwise the comparison above could hold without a
    // failing save.
    EXPECT_NE(before, renamed);
    // The new item's insert was part of the rolled-back save, so its record is unsaved again.
    EXPECT_EQ(idOf(list(root, "Items").at(0)), -1);
}

// The inserts get ids 1 for "b" and 2 and 3 for the two "a" rows, the database being new for the
// test.
TEST_F(SqlRecordTest, FindFirstCases)
{
    for (const char *title : {"b", "a", "a"}) {
        HSharedPtr r(new CSqlRoot);
        r->setString("Title", title);
        ASSERT_GT(r->insert(), 0);
    }
    // ok tells whether the search could be made, found whether it gave a row. "zzz" is a proper
    // search without a match: found is false, ok true. An empty value, an unknown class or an
    // unknown member gives ok false. "a" matches rows 2 and 3 and yields the lower id; Count "0"
    // matches all three and yields 1. The text with OR in it is compared as a plain value.
    const struct {
        const char *className;
        const char *member;
        const char *value;
        bool found;
        bool ok;
        int id;
    } cases[] = {
        {"CSqlRoot", "Title", "", false, false, 0},
        {"CNotRegistered", "Title", "a", false, false, 0},
        {"CSqlRoot", "NoSuchMember", "a", false, false, 0},
        {"CSqlRoot", "", "a", false, false, 0},
        {"CSqlRoot", "Title", "zzz", false, true, 0},
        {"CSqlRoot", "Title", "a", true, true, 2},
        {"CSqlRoot", "Title", "a' OR '1'='1", false, true, 0},
        {"CSqlRoot", "Count", "0", true, true, 1},
    };
    for (const auto &c : cases) {
        // Starts as the opposite of the expected value, so the check passes only if findFirst sets
        // it.
        bool ok = !c.ok;
        const HSharedPtr r = CHIntent::findFirst(c.className, ok, c.member, c.value);
        EXPECT_EQ(bool(r), c.found) << c.className << "." << c.member << "=" << c.value;
        EXPECT_EQ(ok, c.ok) << c.member << "=" << c.value;
        if (r)
            EXPECT_EQ(idOf(r), c.id) << c.value;
    }
}

// Before saving, a record is compared with the prototype registered under its class name. The
// exact messages are checked, line breaks and spelling included, so a change to the wording has to
// be made here too.
TEST_F(SqlRecordTest, SaveCheckAgainstThePrototype)
{
    // A small class with two members keeps the expected lists short. clone() copies the current
    // values, while newInstance() starts again from the constructor's defaults.
    struct CTwo : CHIntentInheritor {
        CTwo()
        {
            setClassName("CSqlTwo");
            setString("a", "");
            setString("b", "");
        }
        CHIntent *clone() const override { return new CTwo(*this); }
        CHIntent *newInstance() const override { return new CTwo(); }
    };
    // Registers the class that the records below name as theirs. Being static, the registrar is
    // built once, even if the test runs repeatedly in one process.
    static const CHIntentRegistrar<CTwo> two("CSqlTwo");

    // The same number of members as the prototype, but c in place of b, so the message names b,
    // the registered member that has no match.
    CHIntent wrong("CSqlTwo");
    wrong.setString("a", "");
    wrong.setString("c", "");
    StatementTrace trace;
    CaptureStdout();
    EXPECT_EQ(wrong.insert(), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "Save failed : CSqlTwo registered member b type is different from the saving member "
              "type\n");
    // The check comes before the transaction: not even a BEGIN reaches the database.
    EXPECT_TRUE(trace.statements().isEmpty());

    // One member too many. With a differing count the message lists both sets of members in full
    // instead of naming a single one.
    CHIntent more("CSqlTwo");
    more.setString("a", "");
    more.setString("b", "");
    more.setLongLong("c", 1);
    CaptureStdout();
    EXPECT_FALSE(more.validateForSave());
    EXPECT_EQ(GetCapturedStdout(), "Save failed : Original registered members list:\n a\nb \n "
                                   "Current saveing members list: \n a\nb\nc \n");

    CHIntent unknown("CSqlNobody");
    CaptureStdout();
    EXPECT_EQ(unknown.update(true), 0);
    EXPECT_EQ(GetCapturedStdout(),
              "Save failed : class CSqlNobody is not registered with CHIntent\n");

    // A list whose items are of different classes.
    HSharedPtr r(new CSqlRoot);
    // Carries the class name CSqlItem but has none of its members, so it fails twice: first on its
    // own members, then as a plain CHIntent in a list that starts with a CSqlItem.
    CHIntent plain("CSqlItem");
    r->setHIntentList("Items", {item("ok", "leaf"), HSharedPtr(new CHIntent(plain))});
    CaptureStdout();
    EXPECT_FALSE(r->validateForSave());
    // The item's own message first, then the list's.
    EXPECT_EQ(GetCapturedStdout(),
              "Save failed : Original registered members list:\n Label\nLeaf\nSubs\nh_id\n"
              "attachable_id\nattachable_type\ncreated_at\nupdate_at \n Current saveing members "
              "list: \n  \nSave failed : HIntent array Items has mismatched objects. Array start "
              "with = CSqlItem got one CHIntent at index 1\n");
}

// A path names one child member per step. An empty path, an unknown name and a member that is not
// a record, such as Title, each give null. The tree is never saved, so this works in memory alone.
TEST_F(SqlRecordTest, NavigatesChildPaths)
{
    const HSharedPtr root = makeRoot();
    EXPECT_EQ(text(*root->getHIntentByPath({"Child", "Leaf"}), "Name"), "leaf-c");
    EXPECT_FALSE(root->getHIntentByPath({}));
    EXPECT_FALSE(root->getHIntentByPath({"Child", "Nope"}));
    EXPECT_FALSE(root->getHIntentByPath({"Title"}));
}

// Ids are ints in records: the last id that fits is taken, the next one
// is refused and the whole save rolled back (never cut to a wrong id).
TEST_F(SqlRecordTest, NewIdsUpToTheLargestIntAndNoFurther)
{
    // sequence is the last id the table is said to have used, so the next row gets one more.
    // 2147483646 leads to 2147483647, the largest int; 2147483647 leads to 2147483648, which no
    // longer fits, and the save returns 0.
    const struct {
        qint64 sequence;
        int id;
    } cases[] = {
        {2147483646, 2147483647},
        {2147483647, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sequence);
        // The pool is reset before the tool rewrites the file and given the path again afterwards,
        // so the insert starts from the edited sequence.
        pool()->reset();
        // sqlite_sequence is where SQLite keeps the last id of each AUTOINCREMENT table. Writing a
        // row there moves the counter without inserting billions of records.
        sqlite3Cli(m_db, QStringLiteral("DELETE FROM CSqlRoot; DELETE FROM CSqlItem; DELETE FROM "
                                        "CSqlLeaf; DELETE FROM CSqlRoot_polymorphic; DELETE FROM "
                                        "CSqlItem_polymorphic; DELETE FROM sqlite_sequence; "
                                        "INSERT INTO sqlite_sequence VALUES('CSqlRoot', %1);")
                             .arg(c.sequence));
        pool()->setDatabasePath(m_db);
        const HSharedPtr root = makeRoot();
        CaptureStdout();
        EXPECT_EQ(root->insert(), c.id);
        GetCapturedStdout();
        EXPECT_EQ(count("CSqlRoot"), c.id ? 1 : 0);
        EXPECT_EQ(count("CSqlItem"), c.id ? 3 : 0) << "the children go with a refused root";
        EXPECT_EQ(count("CSqlRoot_polymorphic"), c.id ? 3 : 0);
        EXPECT_EQ(idOf(root), c.id ? c.id : -1) << "a refused save leaves the record new";
    }
}

// Rows of one class saved with their members in another order (a member
// taken out and put back goes to the end) still get each value in its own
// column, before and after a row in the usual order.
TEST_F(SqlRecordTest, MembersInAnotherOrderStillFillTheirOwnColumns)
{
    // With reordered set, Title and Count are taken out first, so the two setters below add them
    // again at the end. Otherwise the setters only change members that keep their usual place.
    const auto save = [](bool reordered, const char *title, qint64 count) {
        HSharedPtr r(new CSqlRoot);
        if (reordered) {
            EXPECT_TRUE(r->removeMember("Title"));
            EXPECT_TRUE(r->removeMember("Count"));
        }
        r->setString("Title", title);
        r->setLongLong("Count", count);
        return r->insert();
    };
    // Usual order, changed order, usual order: if anything from one save were reused for the next
    // with the wrong order, a title or count would land in another column in the second or third
    // row.
    const int a = save(false, "first", 1);
    const int b = save(true, "second", 2);
    const int c = save(false, "third", 3);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, a);
    ASSERT_GT(c, b);
    EXPECT_EQ(rows("SELECT Title_h_STRING, Count_h_LONGLONG FROM CSqlRoot ORDER BY "
                   "h_id_h_LONGLONG;"),
              (QStringList{"first|1", "second|2", "third|3"}));
}

// Every row written gets its stamps in the C locale's 12-hour form, read
// from the system clock: the text names the time it was written.
TEST_F(SqlRecordTest, StampsNameTheLocalTimeOfTheWrite)
{
    // Taken on both sides of the insert, so the stamps must fall between the two times.
    const QDateTime before = QDateTime::currentDateTime();
    const HSharedPtr root = makeRoot();
    ASSERT_GT(root->insert(), 0);
    const QDateTime after = QDateTime::currentDateTime();
    // With "ap" present, hh is the 12-hour form. The am or pm is therefore needed to tell 1
    // o'clock at night from 1 o'clock in the afternoon.
    const QString format = QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap");
    // Covers the three levels, since children are stamped when their own rows are written.
    for (const HSharedPtr &r : {root, child(root, "Child"), child(child(root, "Child"), "Leaf")}) {
        for (const char *member : {"created_at", "update_at"}) {
            const QString stamp = text(*r, member);
            SCOPED_TRACE(stamp.toStdString());
            // The C locale has fixed English month names, so parsing does not depend on the
            // language of the machine running the test.
            const QDateTime at = QLocale::c().toDateTime(stamp, format);
            ASSERT_TRUE(at.isValid());
            EXPECT_EQ(QLocale::c().toString(at, format), stamp) << "the form reads back as written";
            // Whole seconds either side: a wrong hour, half day or month is
            // far outside.
            EXPECT_GE(at.toMSecsSinceEpoch(), before.toMSecsSinceEpoch() - 1000);
            EXPECT_LE(at.toMSecsSinceEpoch(), after.toMSecsSinceEpoch() + 1000);
        }
    }
}

// A load runs its queries in one read transaction and leaves the pooled
// connection out of any transaction on every way out, so the next user
// of the connection can begin its own.
TEST_F(SqlRecordTest, LoadsLeaveTheConnectionOutsideATransaction)
{
    const HSharedPtr root = makeRoot();
    const int id = root->insert();
    ASSERT_GT(id, 0);
    // Three ways out of a load: a row found, no row and a query that fails. The root's id is 1,
    // and the extra inserts below add only a few more, so id + 100 stays without a row.
    const struct {
        const char *query;
        bool found;
        bool ok;
    } cases[] = {
        {"SELECT h_id_h_LONGLONG FROM CSqlRoot WHERE h_id_h_LONGLONG = %1", true, true},
        {"SELECT h_id_h_LONGLONG FROM CSqlRoot WHERE h_id_h_LONGLONG = %1 + 100", false, true},
        {"SELECT h_id_h_LONGLONG FROM NoSuchTable WHERE x = %1", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        StatementTrace trace;
        bool ok = !c.ok;
        CaptureStdout();
        const HSharedPtr loaded =
            CHIntent::loadById(HSharedPtr(new CSqlRoot), QString::fromLatin1(c.query).arg(id), ok);
        GetCapturedStdout();
        EXPECT_EQ(bool(loaded), c.found);
        EXPECT_EQ(ok, c.ok);
        // A plain BEGIN, not BEGIN IMMEDIATE as in a save: a load only reads and does not need the
        // write lock from the start. It ends in ROLLBACK even when it succeeds, since there is
        // nothing to commit.
        EXPECT_EQ(trace.statements().value(0), "BEGIN");
        EXPECT_EQ(trace.statements().value(trace.statements().size() - 1), "ROLLBACK");
        if (loaded) {
            EXPECT_EQ(list(loaded, "Items").size(), 2);
            EXPECT_EQ(text(*child(child(loaded, "Child"), "Leaf"), "Name"), "leaf-c");
        }
        const DBConnectionPtr next = pool()->getConnection();
        // SQLite's autocommit flag is non-zero exactly when the connection is outside a
        // transaction.
        EXPECT_NE(sqlite3_get_autocommit(next->handle()), 0);
        // The borrowed connection has to go back before the insert below asks the pool for one.
        pool()->releaseConnection(next);
        // A write right after: no read transaction is left to block it.
        HSharedPtr other(new CSqlRoot);
        EXPECT_GT(other->insert(), 0);
    }
}

// ---- databases written by the sqlite3 tool ----

class CliDatabaseTest : public ::testing::Test
{
protected:
    // Unlike the other fixture, this one creates no tables and sets no path; make() does both, so
    // a test must call it, or set the path itself, before it loads anything.
    void SetUp() override
    {
        registerAgentRecordClasses();
        ASSERT_TRUE(m_dir.isValid());
        m_db = m_dir.filePath(QStringLiteral("tool.pdb"));
        CDBConnectionPool::getInstance()->reset();
    }
    void TearDown() override { CDBConnectionPool::getInstance()->reset(); }
    // Runs the script with the database path and the parts to create. parts is a list separated by
    // spaces, which the shell splits into single arguments. The path goes to the pool only once
    // the file has been written.
    void make(const QString &parts)
    {
        ASSERT_EQ(
            system(QStringLiteral("%1 %2 %3").arg(RECORD_DB_SCRIPT, m_db, parts).toLocal8Bit()), 0);
        CDBConnectionPool::getInstance()->setDatabasePath(m_db);
    }
    QTemporaryDir m_dir;
    QString m_db;
};

// Reads rows that no save of this program has written, so columns may be missing, surplus or
// filled with unusual text. A missing column keeps the member's default, and a surplus one adds no
// member.
TEST_F(CliDatabaseTest, LoadsTheAgentsRecordsWithTheirChildren)
{
    make("oxadetails qydata settings");
    bool ok = false;
    const HSharedPtr oxa = CHIntent::findFirst("CKIVOxaDetails", ok, "oxaname", "localoxa");
    ASSERT_TRUE(oxa);
    EXPECT_TRUE(ok);
    EXPECT_EQ(idOf(oxa), 3) << "the lowest id of the two local rows";
    EXPECT_EQ(text(*oxa, "passphrase"), "pass'phrase");
    EXPECT_EQ(text(*oxa, "username"), "enc-user'1");
    // The quotes and the SQL inside the stored text must come back unchanged, as part of the
    // value.
    EXPECT_EQ(text(*oxa, "password"), "enc-pw\"; DROP TABLE CKIVOxaDetails; --");
    EXPECT_EQ(oxa->getLongLong("providertype", ok), 2);
    EXPECT_EQ(text(*oxa, "kivversionDB"), "6.7.0.0") << "no column: the default stays";
    EXPECT_FALSE(oxa->getBool("isread", ok));
    EXPECT_TRUE(ok);
    EXPECT_FALSE(oxa->hasMember("legacyflag")) << "columns the class lacks are not taken";
    EXPECT_EQ(text(*oxa, "update_at"), "Jan-02-2019 11:00:00:000 am");

    // The query only selects the row id; the members and children are then filled in by the load.
    const HSharedPtr qy = CHIntent::loadById(HSharedPtr(CHIntent::createInstance("CQYData", false)),
                                             "SELECT h_id_h_LONGLONG FROM CQYData", ok);
    ASSERT_TRUE(qy);
    EXPECT_FALSE(qy->getBool("EnableOxaQueuedUpdates", ok));
    EXPECT_TRUE(qy->getBool("ForceInstall", ok));
    EXPECT_FALSE(qy->getBool("isWriteSynced", ok)) << "only TRUE reads as true";
    EXPECT_EQ(text(*qy, "etag"), "W/\"7\"");
    const HSharedPtr state = child(qy, "InstallState");
    ASSERT_TRUE(state);
    EXPECT_EQ(idOf(state), 5);
    EXPECT_EQ(text(*state, "State"), "Activated");
    EXPECT_EQ(text(*state, "attachable_type"), "CQYData");
    EXPECT_EQ(list(state, "AdditionalMessageIDs").size(), 0);
    EXPECT_EQ(text(*child(qy, "InstallSchedule"), "DateTime"), "2024-03-08T01:00:00Z");

    // An unregistered child class is still read through the default child.
    const HSharedPtr settings =
        CHIntent::findFirst("CKIVSettingsData", ok, "RequestStatus", "Staged");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->getLongLong("StageRetryCount", ok), 7);
    EXPECT_EQ(text(*settings, "MessageID"), "None") << "no column: default";
    EXPECT_EQ(text(*child(settings, "RebootOptions"), "RebootMessage"), "It's time");
    EXPECT_EQ(child(settings, "RebootOptions")->getLongLong("DelaySeconds", ok), 300);
    EXPECT_EQ(text(*child(settings, "Schedule"), "ScheduleStatus"), "Pending");
    // With no link row the child is still there, as a default record. Its id of -1 marks it as
    // unsaved.
    EXPECT_EQ(text(*child(settings, "OptionalComponents"), "h_id"), "-1") << "no link: default";
}

// ok separates the two kinds of empty result: false when the database or table cannot be read,
// true when it can but has no such row.
TEST_F(CliDatabaseTest, UnreadableDatabasesGiveNoRecord)
{
    const struct {
        const char *name;
        QByteArray content;
        bool ok;
    } cases[] = {
        {"not a database",
         QByteArray("this is not an SQLite file at all, just text\n").repeated(20), false},
        {"empty file", QByteArray(), false},
    };
    for (const auto &c : cases) {
        QFile f(m_db);
        // Both cases write to the same path, so the old content has to be cut off; for the second
        // case that leaves a file of length zero.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.content);
        f.close();
        CDBConnectionPool::getInstance()->reset();
        // Capturing starts before the path is set, so the reason is caught whether it is printed
        // there or during the search.
        CaptureStdout();
        CDBConnectionPool::getInstance()->setDatabasePath(m_db);
        bool ok = true;
        EXPECT_FALSE(CHIntent::findFirst("CKIVOxaDetails", ok, "oxaname", "localoxa")) << c.name;
        EXPECT_EQ(ok, c.ok) << c.name;
        EXPECT_NE(GetCapturedStdout(), "") << c.name << ": the reason is printed";
    }
    make("emptyoxa");
    bool ok = false;
    EXPECT_FALSE(CHIntent::findFirst("CKIVOxaDetails", ok, "oxaname", "localoxa"));
    EXPECT_TRUE(ok) << "a readable table without the row";
}

// ---- crafted link tables ----

class CraftedDatabaseTest : public SqlRecordTest
{
protected:
    // Starts from one properly saved tree, so that each test can spoil a known good state. The
    // base SetUp has to come first, as it makes the tables and sets the path.
    void SetUp() override
    {
        SqlRecordTest::SetUp();
        m_root = makeRoot();
        m_rootId = m_root->insert();
        ASSERT_GT(m_rootId, 0);
        m_itemId = idOf(list(m_root, "Items").at(0));
    }
    HSharedPtr m_root;
    int m_rootId = 0;
    int m_itemId = 0;
};

// Each case adds link rows that a save would not write and expects both the load and the remove to
// be refused as a whole, with no partial tree returned and no row deleted.
TEST_F(CraftedDatabaseTest, BadLinksAreRefusedAndChangeNothing)
{
    const QString deep = [] {
        // A chain of 70 items, each the Subs child of the one before.
        QString sql;
        // Ids run from 1001 to 1070. For i = 0 the parent is 0, which is no item, so the chain
        // stays loose until the "too deep" case links it; for i = 1 item 1002 hangs on 1001, and
        // so on. The 70 levels pass the limit of 64.
        for (int i = 0; i < 70; ++i)
            sql += QStringLiteral("INSERT INTO CSqlItem (h_id_h_LONGLONG, Label_h_STRING, "
                                  "Leaf_h_HINTENT, Subs_h_HINTENTLIST) VALUES (%1, 'd', "
                                  "'CSqlLeaf', 'CSqlItem'); INSERT INTO CSqlItem_polymorphic "
                                  "(parent_id, child_id, child_type, child_name) VALUES (%2, %1, "
                                  "'CSqlItem', 'Subs');")
                       .arg(1000 + i + 1)
                       .arg(i == 0 ? 0 : 1000 + i);
        return sql;
    }();
    // In sql, %1 stands for the root's id and %2 for the first item's. The ids inside deep are
    // filled in already, so the later replacement does not touch them.
    const struct {
        const char *name;
        QString sql;
        const char *message;
    } cases[] = {
        {"missing table",
         "INSERT INTO CSqlRoot_polymorphic (parent_id, child_id, child_type, child_name) "
         "VALUES (%1, 77, 'NoSuchTable', 'Items');",
         "names \"NoSuchTable\", which is no table"},
        {"quotes and SQL in the type",
         "INSERT INTO CSqlRoot_polymorphic (parent_id, child_id, child_type, child_name) VALUES "
         "(%1, 77, 'CSqlLeaf\"; DROP TABLE CSqlLeaf; --', 'Items');",
         "which is no table"},
        {"linked to itself",
         "INSERT INTO CSqlRoot_polymorphic (parent_id, child_id, child_type, child_name) "
         "VALUES (%1, %1, 'CSqlRoot', 'Items');",
         "is reached twice"},
        {"linked to its parent",
         "INSERT INTO CSqlItem_polymorphic (parent_id, child_id, child_type, child_name) "
         "VALUES (%2, %1, 'CSqlRoot', 'Subs');",
         "is reached twice"},
        {"too deep",
         deep + "INSERT INTO CSqlItem_polymorphic (parent_id, child_id, child_type, child_name) "
                "VALUES (%2, 1001, 'CSqlItem', 'Subs');",
         "links nest deeper than 64 levels"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString before = cliDump(m_db);
        // Works on a copy, because replace() changes the string itself and the cases are const. It
        // also lets a case use only one of the two markers.
        sqlite3Cli(m_db, QString(c.sql)
                             .replace("%1", QString::number(m_rootId))
                             .replace("%2", QString::number(m_itemId)));
        const QString crafted = cliDump(m_db);
        // Makes sure the crafted rows went in; without them the refusals below would prove
        // nothing.
        ASSERT_NE(crafted, before);

        bool ok = true;
        CaptureStdout();
        // The root's own row matches and is sound, yet one bad link further down makes the whole
        // search fail with ok false.
        const HSharedPtr loaded = CHIntent::findFirst("CSqlRoot", ok, "Title", "root");
        QString out = QString::fromStdString(GetCapturedStdout());
        EXPECT_FALSE(loaded);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(out.startsWith("Load refused : ")) << out.toStdString();
        EXPECT_TRUE(out.contains(c.message)) << out.toStdString();

        // Removing through the same links is refused as a whole.
        HSharedPtr handle(new CSqlRoot);
        // The record holds only the id and no saved children in memory, so remove() has to follow
        // the links in the database and meets the same bad one.
        handle->setInt(kHId, m_rootId);
        CaptureStdout();
        EXPECT_FALSE(handle->remove());
        out = QString::fromStdString(GetCapturedStdout());
        EXPECT_TRUE(out.contains("Remove refused : ")) << out.toStdString();
        EXPECT_EQ(cliDump(m_db), crafted) << "nothing else changed";
        EXPECT_EQ(idOf(handle), m_rootId) << "the record in memory is as before";

        // Undo the crafted rows for the next case.
        sqlite3Cli(
            m_db,
            "DELETE FROM CSqlRoot_polymorphic WHERE child_type <> 'CSqlItem' OR "
            "child_id NOT IN (SELECT h_id_h_LONGLONG FROM CSqlItem WHERE h_id_h_LONGLONG < 1000);"
            "DELETE FROM CSqlItem_polymorphic WHERE child_name = 'Subs';"
            "DELETE FROM CSqlItem WHERE h_id_h_LONGLONG > 1000;");
        // The clean-up must restore the starting state exactly, or the next case would begin with
        // leftovers.
        ASSERT_EQ(cliDump(m_db), before);
    }
}

// Link rows whose child rows another program deleted: a list gets no
// empty stand-in for the missing item, and a lone child keeps its
// defaults as a new child, so saving the record again inserts it rather
// than rewriting a row that is not there.
TEST_F(CraftedDatabaseTest, ChildRowsGoneSinceTheyWereLinked)
{
    bool ok = false;
    const int childId = idOf(m_root->getHIntent("Child", ok));
    const int secondItemId = idOf(list(m_root, "Items").at(1));
    ASSERT_GT(childId, 0);
    // Deletes only the item rows. Their links stay, now pointing to ids that have no row.
    sqlite3Cli(m_db, QStringLiteral("DELETE FROM CSqlItem WHERE h_id_h_LONGLONG IN (%1, %2);")
                         .arg(childId)
                         .arg(secondItemId));

    ok = false;
    CaptureStdout();
    const HSharedPtr loaded = CHIntent::findFirst("CSqlRoot", ok, "Title", "root");
    GetCapturedStdout();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(ok);
    const HIntentList items = list(loaded, "Items");
    // The link of the second item leads nowhere, so the list has one entry rather than two.
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.at(0)->getString("Label", ok), "i1");
    const HSharedPtr child = loaded->getHIntent("Child", ok);
    ASSERT_TRUE(child);
    // -1 and not the id named in the link: with that id the save below would try to rewrite a row
    // that is gone, and fail as in RewritesThatMissTheirRowFailAndChangeNothing.
    EXPECT_EQ(idOf(child), -1);
    EXPECT_EQ(child->getString("Label", ok), "");

    ASSERT_TRUE(child->setString("Label", "again"));
    CaptureStdout();
    // The root is rewritten and keeps its id, while the child, being new, is inserted and gets one
    // of its own.
    EXPECT_EQ(loaded->update(true), m_rootId);
    GetCapturedStdout();
    EXPECT_GT(idOf(child), 0);
    EXPECT_EQ(cliRows(m_db, QStringLiteral("SELECT Label_h_STRING FROM CSqlItem WHERE "
                                           "h_id_h_LONGLONG = %1;")
                                .arg(idOf(child))),
              QStringList{"again"});
}

// Puts quotes and SQL into the places a load reads from: column names, stored values and the
// child_name of a link. They must be treated as names and text, never run.
TEST_F(CraftedDatabaseTest, QuotesAndSqlInNamesAndValuesAreData)
{
    const QString before = cliDump(m_db);
    // One added column ends in a proper type tag but names no member of the class; the other is
    // x"y, with the quote doubled for SQL. The Tags text is a double quote and a single quote with
    // |$| between them, so it reads back as two items.
    sqlite3Cli(m_db,
               "ALTER TABLE CSqlRoot ADD COLUMN \"Title'); DROP TABLE CSqlItem; --_h_STRING\" TEXT;"
               "ALTER TABLE CSqlRoot ADD COLUMN \"x\"\"y\" TEXT;"
               "UPDATE CSqlRoot SET Title_h_STRING = 'r''; DELETE FROM CSqlLeaf; --', "
               "Tags_h_STRINGLIST = '\"|$|''';"
               "INSERT INTO CSqlRoot_polymorphic (parent_id, child_id, child_type, child_name) "
               "VALUES (1, 5, 'CSqlItem', 'Items''); DROP TABLE CSqlLeaf; --');");
    const QString crafted = cliDump(m_db);
    bool ok = false;
    const HSharedPtr r =
        CHIntent::findFirst("CSqlRoot", ok, "Title", "r'; DELETE FROM CSqlLeaf; --");
    ASSERT_TRUE(r);
    EXPECT_TRUE(ok);
    EXPECT_EQ(r->getStringList("Tags", ok), (QStringList{"\"", "'"}));
    EXPECT_EQ(list(r, "Items").size(), 2) << "a link to a member the record lacks is skipped";
    // The dump is unchanged after the load, so none of the embedded DROP or DELETE texts was run.
    EXPECT_EQ(cliDump(m_db), crafted);
    EXPECT_NE(crafted, before);
}
