// Removal of stored records by query with their children and link rows,
// in one transaction that is rolled back on failure; the removal limit;
// existence by one member; and the small list and unique-key operations.
#include "utilityrecords.h"

namespace {

class HIntentRemovalTest : public UtilityDbTest
{
protected:
    // The whole database as text, for comparing its state before and after a call.
    QString dump() const { return cliDump(m_db); }
};

TEST_F(HIntentRemovalTest, RemoveAllTakesChildrenAndLinksInOneTransaction)
{
    // Each item brings its Main part, so with a.rpm and b.rpm there are five parts.
    ASSERT_GT(storeItem(QStringLiteral("bios"), 1, {"a.rpm", "b.rpm"}), 0);
    ASSERT_GT(storeItem(QStringLiteral("nic"), 2), 0);
    ASSERT_GT(storeItem(QStringLiteral("raid"), 3), 0);
    EXPECT_EQ(rows(QStringLiteral("SELECT count(*) FROM CUPart;")), QStringList({"5"}));
    StatementTrace trace;
    EXPECT_TRUE(CHIntent::removeAll(QStringLiteral("CUItem")));
    const QStringList statements = trace.statements();
    ASSERT_GE(statements.size(), 3);
    // IMMEDIATE takes SQLite's write lock at once, so no other connection can change the records
    // between reading their ids and deleting them.
    EXPECT_EQ(statements.first(), QStringLiteral("BEGIN IMMEDIATE"));
    EXPECT_EQ(statements.at(1), QStringLiteral("SELECT h_id_h_LONGLONG FROM \"CUItem\""));
    EXPECT_EQ(statements.last(), QStringLiteral("COMMIT"));
    // The children have to go inside the same transaction. SQLite refuses a BEGIN within an open
    // one, and a separate COMMIT would make part of the removal final too early.
    EXPECT_EQ(statements.count(QStringLiteral("BEGIN IMMEDIATE")), 1);
    // Deleting by parent takes all link rows of an item in one go, whatever class the children
    // have.
    EXPECT_TRUE(statements.contains(
        QStringLiteral("DELETE FROM \"CUItem_polymorphic\" WHERE parent_id=:parent")));
    EXPECT_TRUE(
        statements.contains(QStringLiteral("DELETE FROM \"CUItem\" WHERE h_id_h_LONGLONG=:id")));
    // Counting CUItem alone would miss parts or link rows left behind.
    for (const char *table : {"CUItem", "CUPart", "CUItem_polymorphic", "CUPart_polymorphic"})
        EXPECT_EQ(rows(QStringLiteral("SELECT count(*) FROM %1;").arg(table)), QStringList({"0"}))
            << table;
    EXPECT_EQ(sqlite3Cli(m_db, QStringLiteral("PRAGMA integrity_check;")), QStringLiteral("ok"));
}

TEST_F(HIntentRemovalTest, NothingFoundCommitsAndGivesFalse)
{
    StatementTrace trace;
    EXPECT_FALSE(CHIntent::removeAll(QStringLiteral("CUItem")));
    // The search already runs inside the transaction, so an empty result has to close it as well.
    // Left open, it would make the next BEGIN fail.
    EXPECT_EQ(trace.statements(),
              QStringList({"BEGIN IMMEDIATE", "SELECT h_id_h_LONGLONG FROM \"CUItem\"", "COMMIT"}));
    // Drops the three statements just checked, so that the trace covers the refused calls alone.
    trace.clear();
    // The braced list is evaluated in full before the loop starts, so all six calls have run when
    // the first result is checked. Refused are an empty value, an unknown class or member, an
    // empty list of values, and a pair of conditions with one unknown member.
    for (const auto &refused :
         {CHIntent::removeByMember(QStringLiteral("CUItem"), QStringLiteral("Name"), QString()),
          CHIntent::removeByMember(QStringLiteral("CNoSuch"), QStringLiteral("Name"), "x"),
          CHIntent::removeByMember(QStringLiteral("CUItem"), QStringLiteral("Missing"), "x"),
          CHIntent::removeByMemberValues(QStringLiteral("CUItem"), QStringLiteral("Name"), {}),
          CHIntent::removeByConditions(QStringLiteral("CUItem"), {"Name", "Missing"}, {"x", "y"}),
          CHIntent::removeAll(QStringLiteral("CNoSuch"))})
        EXPECT_FALSE(refused);
    EXPECT_EQ(trace.statements(), QStringList()) << "refused before any statement";
}

TEST_F(HIntentRemovalTest, ChildRemovedByMemberLeavesNoLinkFromItsParent)
{
    ASSERT_GT(storeItem(QStringLiteral("bios"), 1, {"a.rpm", "b.rpm"}), 0);
    // Ids follow the order of storing: bios.main is 1, a.rpm 2 and b.rpm 3. Removing a.rpm
    // therefore has to take link 2 and keep links 1 and 3.
    EXPECT_TRUE(CHIntent::removeByMember(QStringLiteral("CUPart"), QStringLiteral("FileName"),
                                         QStringLiteral("a.rpm")));
    EXPECT_EQ(rows(QStringLiteral("SELECT FileName_h_STRING FROM CUPart ORDER BY 1;")),
              QStringList({"b.rpm", "bios.main"}));
    EXPECT_EQ(rows(QStringLiteral("SELECT child_id FROM CUItem_polymorphic ORDER BY 1;")),
              QStringList({"1", "3"}));
    bool ok = false;
    const HSharedPtr item =
        CHIntent::loadOneByMembers(QStringLiteral("CUItem"), ok, {"Name"}, {"bios"});
    ASSERT_TRUE(item);
    // The item is loaded afresh after the removal, so the one part left comes from the remaining
    // links and not from an old copy in memory.
    EXPECT_EQ(item->listSize(QStringLiteral("Parts")), 1);

    // Removing them all does not touch the links from their parents.
    EXPECT_TRUE(CHIntent::removeAll(QStringLiteral("CUPart")));
    EXPECT_EQ(rows(QStringLiteral("SELECT child_id FROM CUItem_polymorphic ORDER BY 1;")),
              QStringList({"1", "3"}));
}

TEST_F(HIntentRemovalTest, ValuesAreMatchedAsPlainData)
{
    const QString hostile = QStringLiteral("x' OR '1'='1");
    ASSERT_GT(storeItem(hostile, 1), 0);
    ASSERT_GT(storeItem(QStringLiteral("bios"), 2), 0);
    ASSERT_GT(storeItem(QStringLiteral("nic"), 3), 0);
    ASSERT_GT(storeItem(QStringLiteral("raid"), 3), 0);
    // Pasted into the statement, this text would make the condition true for all four items.
    // Matched as data it equals no name, so nothing is removed.
    EXPECT_FALSE(CHIntent::removeByMember(QStringLiteral("CUItem"), QStringLiteral("Name"),
                                          QStringLiteral("y' OR '1'='1")));
    EXPECT_EQ(CHIntent::count(QStringLiteral("CUItem")), 4);
    // One match is enough for true. The name bios with a quote at its end fits no item, while the
    // other two values remove one item each.
    EXPECT_TRUE(CHIntent::removeByMemberValues(QStringLiteral("CUItem"), QStringLiteral("Name"),
                                               {hostile, "bios\"", "nic"}));
    EXPECT_EQ(rows(QStringLiteral("SELECT Name_h_STRING FROM CUItem ORDER BY 1;")),
              QStringList({"bios", "raid"}));
    // All conditions have to hold for the same record. raid has Count 3 and goes; bios has Count
    // 2, so bios with 3 finds nothing although the name alone would.
    EXPECT_TRUE(
        CHIntent::removeByConditions(QStringLiteral("CUItem"), {"Name", "Count"}, {"raid", "3"}));
    EXPECT_FALSE(
        CHIntent::removeByConditions(QStringLiteral("CUItem"), {"Name", "Count"}, {"bios", "3"}));
    EXPECT_EQ(rows(QStringLiteral("SELECT Name_h_STRING FROM CUItem;")), QStringList({"bios"}));

    bool ok = false;
    // The result and ok answer different questions. False with ok true means that no such record
    // exists; false with ok false means that the search could not be made, as for the unknown
    // member below.
    EXPECT_TRUE(CHIntent::existsByMember(QStringLiteral("CUItem"), ok, QStringLiteral("Name"),
                                         QStringLiteral("bios")));
    EXPECT_TRUE(ok);
    EXPECT_FALSE(
        CHIntent::existsByMember(QStringLiteral("CUItem"), ok, QStringLiteral("Name"), hostile));
    EXPECT_TRUE(ok);
    StatementTrace trace;
    EXPECT_FALSE(CHIntent::existsByMember(QStringLiteral("CUItem"), ok, QStringLiteral("Missing"),
                                          QStringLiteral("bios")));
    EXPECT_FALSE(ok);
    EXPECT_EQ(trace.statements(), QStringList());
}

TEST_F(HIntentRemovalTest, FailedChildRemovalRollsEverythingBack)
{
    ASSERT_GT(storeItem(QStringLiteral("bios"), 1, {"a.rpm"}), 0);
    ASSERT_GT(storeItem(QStringLiteral("nic"), 2, {"b.rpm"}), 0);
    // The second item links a child of a class the database has no table for.
    ASSERT_EQ(
        sqlite3Cli(m_db, QStringLiteral("INSERT INTO CUItem_polymorphic (parent_id, child_id, "
                                        "child_type, child_name) VALUES (2, 9, 'CGone', "
                                        "'Parts');")),
        QString());
    // Taken after the bad link was added, so the link belongs to the state that has to come back.
    const QString before = dump();
    capture();
    // Item 1 has no bad link, yet it has to survive too: whatever was deleted before the failure
    // at item 2 is undone with it.
    EXPECT_FALSE(CHIntent::removeAll(QStringLiteral("CUItem")));
    const QString out = captured();
    EXPECT_TRUE(out.contains(QStringLiteral("CGone"))) << out.toStdString();
    EXPECT_EQ(dump(), before);
    // The connection is usable again: no transaction was left open.
    EXPECT_TRUE(CHIntent::removeByMember(QStringLiteral("CUItem"), QStringLiteral("Name"),
                                         QStringLiteral("bios")));
    EXPECT_EQ(rows(QStringLiteral("SELECT Name_h_STRING FROM CUItem;")), QStringList({"nic"}));
}

TEST_F(HIntentRemovalTest, OneCallRemovesAtMost9999Records)
{
    // One recursive statement writes 10000 parts with ids 1 to 10000, which avoids as many single
    // stores. They share one name, so a single value matches them all.
    ASSERT_EQ(
        sqlite3Cli(m_db,
                   QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                  "WHERE i < 10000) INSERT INTO CUPart (h_id_h_LONGLONG, "
                                  "FileName_h_STRING, Size_h_LONGLONG, attachable_id_h_LONGLONG, "
                                  "attachable_type_h_STRING) SELECT i, 'same', i, -1, '' FROM n;")),
        QString());
    // True says that something was removed, not that nothing is left: here part 10000 stays. A
    // caller who wants all matches gone has to repeat the call until it gives false.
    EXPECT_TRUE(CHIntent::removeByMember(QStringLiteral("CUPart"), QStringLiteral("FileName"),
                                         QStringLiteral("same")));
    EXPECT_EQ(rows(QStringLiteral("SELECT h_id_h_LONGLONG FROM CUPart;")), QStringList({"10000"}));
    EXPECT_TRUE(CHIntent::removeByMember(QStringLiteral("CUPart"), QStringLiteral("FileName"),
                                         QStringLiteral("same")));
    EXPECT_EQ(CHIntent::count(QStringLiteral("CUPart")), 0);
}

TEST(HIntentListItems, RemoveOneItemOfAListMember)
{
    CHIntent record(QStringLiteral("C"));
    record.setIntList(QStringLiteral("ints"), {5, 6});
    record.setStringList(QStringLiteral("texts"), {"a", "b", "c"});
    record.setHIntentList(QStringLiteral("kids"), {makePart("x", 1), makePart("y", 2)});
    record.setString(QStringLiteral("name"), QStringLiteral("n"));
    struct Case {
        const char *member;
        int index;
        bool removed;
    };
    // The cases share one record and run in order. With ints at {5, 6}, indexes 2 and -1 lie
    // outside and change nothing, then index 1 takes the 6. A scalar member and an unknown name
    // give false as well.
    const Case cases[] = {{"ints", 2, false},   {"ints", -1, false}, {"ints", 1, true},
                          {"texts", 0, true},   {"kids", 0, true},   {"name", 0, false},
                          {"missing", 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + std::to_string(c.index));
        EXPECT_EQ(record.removeListItem(QString::fromLatin1(c.member), c.index), c.removed);
    }
    bool ok = false;
    EXPECT_EQ(record.getIntList(QStringLiteral("ints"), ok), IntList({5}));
    EXPECT_EQ(record.getStringList(QStringLiteral("texts"), ok), QStringList({"b", "c"}));
    // Asserted because the next check dereferences item 0.
    ASSERT_EQ(record.listSize(QStringLiteral("kids")), 1);
    EXPECT_EQ(record.getHIntentListItem(QStringLiteral("kids"), 0, ok)
                  ->getString(QStringLiteral("FileName"), ok),
              QStringLiteral("y"));
    EXPECT_EQ(record.stringListItem(QStringLiteral("texts"), 1, ok), QStringLiteral("c"));
    EXPECT_TRUE(ok);
    // After the removal texts holds b and c, so index 2 is past the end. Only ok tells this empty
    // result from a stored empty string.
    EXPECT_EQ(record.stringListItem(QStringLiteral("texts"), 2, ok), QString());
    EXPECT_FALSE(ok);
    EXPECT_EQ(record.stringListItem(QStringLiteral("name"), 0, ok), QString());
    EXPECT_FALSE(ok);
}

TEST(HIntentListItems, UniqueKeyTakesScalarMembersOnce)
{
    CUItem item;
    EXPECT_TRUE(item.addUniqueMember(QStringLiteral("Name")));
    EXPECT_FALSE(item.addUniqueMember(QStringLiteral("Name")));
    EXPECT_TRUE(item.addUniqueMember(QStringLiteral("Count")));
    // Main is a child record and Tags a list, so neither can be part of the key. A refused call
    // leaves the key as it was.
    EXPECT_FALSE(item.addUniqueMember(QStringLiteral("Main")));
    EXPECT_FALSE(item.addUniqueMember(QStringLiteral("Tags")));
    EXPECT_FALSE(item.addUniqueMember(QStringLiteral("Missing")));
    EXPECT_EQ(item.uniqueMembers(), QStringList({"Name", "Count"}));
    // Copies keep the key.
    const CUItem copy(item);
    EXPECT_EQ(copy.uniqueMembers(), QStringList({"Name", "Count"}));
    CHIntent assigned;
    // The target is a plain CHIntent, so the key has to travel with the base class and not with
    // CUItem.
    assigned = item;
    EXPECT_EQ(assigned.uniqueMembers(), QStringList({"Name", "Count"}));
}

} // namespace
