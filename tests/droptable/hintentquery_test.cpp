// The query across record classes: the statement it builds (aliases, id
// columns, the FROM list, conditions across classes, grouping, ordering,
// paging), the flat records it returns and the child records it loads.
#include "utilityrecords.h"

#include "parserexception.h"

namespace {

// Active record whose class name, CUNoTable, has no table in the test database. Once registered,
// it passes the checks on classes, so a failure comes from the database itself. Queries and link
// rows use the name set in the constructor, not the C++ name.
class CUOrphan : public CHIntentInheritor
{
public:
    CUOrphan()
    {
        setClassName(QStringLiteral("CUNoTable"));
        // Declares the member, so that CUNoTable.FileName in a condition names a known one.
        // Otherwise the query would be refused before any statement runs.
        setString(QStringLiteral("FileName"), QString());
        enablePersistence();
    }
    CHIntent *clone() const override { return new CUOrphan(*this); }
    CHIntent *newInstance() const override { return new CUOrphan(); }
};

// Picks the query under test out of everything traced: its columns are quoted, so it starts with
// SELECT and a quote, or with SELECT DISTINCT. The first match wins, and an empty string means
// that no such statement ran.
QString statementOf(const QStringList &statements)
{
    for (const QString &s : statements)
        if (s.startsWith(QLatin1String("SELECT \"")) ||
            s.startsWith(QLatin1String("SELECT DISTINCT")))
            return s;
    return QString();
}

class HIntentQueryTest : public UtilityDbTest
{
protected:
    void SetUp() override
    {
        UtilityDbTest::SetUp();
        // storeItem also gives each item a Main part named after it, so the three items have six
        // parts: bios.main, a.rpm and b.rpm, then nic card.main, then it's.main and c.deb. The ids
        // are asserted because link rows written by hand below rely on them.
        ASSERT_EQ(storeItem(QStringLiteral("bios"), 1, {"a.rpm", "b.rpm"}), 1);
        ASSERT_EQ(storeItem(QStringLiteral("nic card"), 2), 2);
        ASSERT_EQ(storeItem(QStringLiteral("it's"), 2, {"c.deb"}), 3);
    }
    // Runs the selection under a trace that lives only for this call, so statements of the set-up
    // or of an earlier call are not picked up. By default there is no condition, grouping or
    // order, and the count of -1 means no LIMIT.
    HIntentList select(const QStringList &items, bool &ok, const QString &condition = QString(),
                       const QString &group = QString(), const QString &order = QString(),
                       bool distinct = false, int offset = 0, int count = -1)
    {
        StatementTrace trace;
        const HIntentList records = CHIntent::selectAcrossClasses(items, ok, condition, group,
                                                                  order, distinct, offset, count);
        m_statement = statementOf(trace.statements());
        return records;
    }
    // Drops the read flag, so a test that must tell a missing member from an empty one has to ask
    // the record itself.
    static QString text(const HSharedPtr &record, const QString &member)
    {
        bool ok = false;
        return record->getString(member, ok);
    }

    // Overwritten by each select call, so check it before the next one.
    QString m_statement;
};

TEST_F(HIntentQueryTest, TwoClassesWithoutConditionAddTheirIdColumns)
{
    bool ok = false;
    const HIntentList records = select({"CUItem.Name", " CUPart . FileName "}, ok);
    EXPECT_TRUE(ok);
    // The class at the front of each alias keeps equal member names apart, as with the two h_id
    // columns. Those follow the chosen members, one for each class.
    EXPECT_EQ(m_statement,
              QStringLiteral("SELECT \"CUItem\".\"Name_h_STRING\" AS \"CUItem___Name_h_STRING\","
                             "\"CUPart\".\"FileName_h_STRING\" AS \"CUPart___FileName_h_STRING\","
                             "\"CUItem\".\"h_id_h_LONGLONG\" AS \"CUItem___h_id_h_LONGLONG\","
                             "\"CUPart\".\"h_id_h_LONGLONG\" AS \"CUPart___h_id_h_LONGLONG\" FROM "
                             "\"CUItem\",\"CUPart\""));
    // Every item with every part: 3 items, 6 parts.
    ASSERT_EQ(records.size(), 18);
    EXPECT_EQ(records.first()->className(), QStringLiteral("CHIntent"));
    // The added id columns do not become members of the records.
    EXPECT_EQ(records.first()->memberNames(), QStringList({"Name", "FileName"}));
}

TEST_F(HIntentQueryTest, StarItemsResultNamesAndAConditionAcrossClasses)
{
    bool ok = false;
    // Braces mark a value, while a dotted name outside them is a column. So the first condition
    // joins the classes and the others compare with literals. Only a.rpm and b.rpm fit the
    // pattern, and their item, bios, has Count 1, which leaves two rows.
    const HIntentList records =
        select({"CUPart.*", "CUItem.Name(item)"}, ok,
               "CUPart.attachable_id=CUItem.h_id AND CUItem.Count={1} AND CUPart.FileName like "
               "{%.rpm}",
               QString(), "CUPart.FileName");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(m_statement.contains(
        QStringLiteral("\"CUPart\".\"h_id_h_LONGLONG\" AS \"CUPart___h_id_h_LONGLONG\",")));
    EXPECT_TRUE(m_statement.contains(
        QStringLiteral("\"CUItem\".\"Name_h_STRING\" AS \"CUItem___item_h_STRING\",")));
    // CUItem leads the FROM list although the items name CUPart first.
    EXPECT_TRUE(m_statement.endsWith(QStringLiteral(
        " FROM \"CUItem\",\"CUPart\" WHERE \"CUPart\".\"attachable_id_h_LONGLONG\" = "
        "\"CUItem\".\"h_id_h_LONGLONG\" AND \"CUItem\".\"Count_h_LONGLONG\" = '1' "
        "AND \"CUPart\".\"FileName_h_STRING\" like '%.rpm' ORDER BY "
        "\"CUPart\".\"FileName_h_STRING\"")))
        << m_statement.toStdString();
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(text(records.at(0), "FileName"), QStringLiteral("a.rpm"));
    EXPECT_EQ(text(records.at(1), "FileName"), QStringLiteral("b.rpm"));
    EXPECT_EQ(text(records.at(0), "item"), QStringLiteral("bios"));
    bool read = false;
    // Id 1 went to bios.main, which was stored before the listed parts, so a.rpm has 2.
    EXPECT_EQ(records.at(0)->getInt(QStringLiteral("h_id"), read), 2) << "selected, so delivered";
    EXPECT_TRUE(records.at(0)->hasMember(QStringLiteral("skunumber")));
    // The name in parentheses replaces the member's own name and is not added beside it.
    EXPECT_FALSE(records.at(0)->hasMember(QStringLiteral("Name")));
}

TEST_F(HIntentQueryTest, ClassOnlyTheConditionNamesJoinsTheFromList)
{
    bool ok = false;
    // CUPart gives the records no member, but its column in the condition needs the table in the
    // FROM list. Only item 3 has c.deb, so one row remains.
    const HIntentList records =
        select({"CUItem.Name"}, ok, "CUItem.h_id=CUPart.attachable_id AND CUPart.FileName={c.deb}");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(m_statement.contains(QStringLiteral(" FROM \"CUItem\",\"CUPart\" WHERE ")));
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(text(records.first(), "Name"), QStringLiteral("it's"));
    EXPECT_EQ(records.first()->memberNames(), QStringList({"Name"}));
}

TEST_F(HIntentQueryTest, ValuesArePlainDataWithTheirBlanks)
{
    bool ok = false;
    // The value runs to the closing brace. Cut at the blank it would be nic, which no item is
    // called.
    HIntentList records = select({"CUItem.Count"}, ok, "CUItem.Name={nic card}");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(m_statement.contains(QStringLiteral("= 'nic card'")));
    ASSERT_EQ(records.size(), 1);
    // SQL needs a quote inside a literal doubled, or the literal would end there.
    records = select({"CUItem.Count"}, ok, "CUItem.Name={it's}");
    EXPECT_TRUE(m_statement.contains(QStringLiteral("= 'it''s'")));
    EXPECT_EQ(records.size(), 1);
    // Pasted in unchanged, the quote would close the literal and the OR part would hold for all
    // three items.
    records = select({"CUItem.Count"}, ok, "CUItem.Name={x' OR '1'='1}");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(records.isEmpty()) << "matches nothing, ok all the same";
}

TEST_F(HIntentQueryTest, PagingGroupingAndDistinct)
{
    struct Case {
        const char *name;
        int offset;
        int count;
        QString tail;
        int rows;
    };
    // SQLite reads the first of two LIMIT numbers as the offset: LIMIT 2 , 20 skips two of the
    // three items and leaves one row, though there is room for twenty. An offset of 0 is left out
    // of the statement.
    const Case cases[] = {
        {"NoLimit", 0, -1, " ORDER BY \"CUItem\".\"h_id_h_LONGLONG\"", 3},
        {"FirstPage", 0, 2, " ORDER BY \"CUItem\".\"h_id_h_LONGLONG\" LIMIT 2", 2},
        {"LaterPage", 2, 20, " ORDER BY \"CUItem\".\"h_id_h_LONGLONG\" LIMIT 2 , 20", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        const HIntentList records = select({"CUItem.Name"}, ok, QString(), QString(), "CUItem.h_id",
                                           false, c.offset, c.count);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(m_statement.endsWith(c.tail)) << m_statement.toStdString();
        EXPECT_EQ(records.size(), c.rows);
    }
    bool ok = false;
    // The counts are 1, 2 and 2, so grouping folds the last two items into one row.
    HIntentList records = select({"CUItem.Count"}, ok, QString(), "CUItem.Count");
    EXPECT_TRUE(m_statement.endsWith(QStringLiteral(" GROUP BY \"CUItem\".\"Count_h_LONGLONG\"")));
    EXPECT_EQ(records.size(), 2);
    // Each count is above 0, so the condition drops nothing and the number of rows depends on
    // DISTINCT alone.
    records = select({"CUItem.Count(c)"}, ok, "CUItem.Count>{0}", QString(), QString(), true);
    EXPECT_TRUE(m_statement.startsWith(QStringLiteral("SELECT DISTINCT ")));
    // The id column keeps the rows of equal counts apart.
    EXPECT_EQ(records.size(), 3);
}

TEST_F(HIntentQueryTest, ChildMembersAreLoadedThroughTheLinks)
{
    bool ok = false;
    // The order by id puts item i + 1 at index i, which expectedParts relies on.
    const HIntentList records = select({"CUItem.Name", "CUItem.Parts", "CUItem.Main(first)"}, ok,
                                       QString(), QString(), "CUItem.h_id");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(m_statement.contains(QStringLiteral(
        "\"CUItem\".\"Parts_h_HINTENTLIST\" AS \"CUItem___Parts_h_HINTENTLIST_orig_Parts\"")));
    // Link rows carry the member's name in child_name. The alias therefore keeps the stored name
    // Main after the result name first.
    EXPECT_TRUE(m_statement.contains(
        QStringLiteral("\"CUItem\".\"Main_h_HINTENT\" AS \"CUItem___first_h_HINTENT_orig_Main\"")));
    ASSERT_EQ(records.size(), 3);
    const QStringList expectedParts[] = {{"a.rpm", "b.rpm"}, {}, {"c.deb"}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        bool read = false;
        QStringList parts;
        for (const HSharedPtr &p : records.at(i)->getHIntentList(QStringLiteral("Parts"), read))
            parts << text(p, "FileName");
        // The order clause covers the items, not their children.
        std::sort(parts.begin(), parts.end());
        // Also holds for item 2, which has no parts: an empty list is a successful read.
        EXPECT_TRUE(read);
        EXPECT_EQ(parts, expectedParts[i]);
        const HSharedPtr first = records.at(i)->getHIntent(QStringLiteral("first"), read);
        // Stops on a null child, which text would dereference.
        ASSERT_TRUE(first);
        EXPECT_EQ(text(first, "FileName"), text(records.at(i), "Name") + ".main");
        EXPECT_FALSE(records.at(i)->hasMember(QStringLiteral("h_id")));
    }
}

TEST_F(HIntentQueryTest, BadLinkRowsFailTheSelection)
{
    // Registered here so that the test also works when run alone. Without it CUNoTable would be an
    // unknown class, not a known one lacking its table.
    static const CHIntentRegistrar<CUOrphan> orphan(QStringLiteral("CUNoTable"));
    // Both rows add a child to Parts of item 1. The first points at item 1 itself, a stored record
    // but not a part; the second names the class without a table.
    const char *const badLinks[] = {
        "INSERT INTO CUItem_polymorphic (parent_id, child_id, child_type, child_name) "
        "VALUES (1, 1, 'CUItem', 'Parts');",
        "INSERT INTO CUItem_polymorphic (parent_id, child_id, child_type, child_name) "
        "VALUES (1, 7, 'CUNoTable', 'Parts');",
    };
    for (const char *link : badLinks) {
        SCOPED_TRACE(link);
        // Taken before the link goes in. The compare at the end then shows that the failed
        // selection wrote nothing and that the DELETE took just the added row.
        const QString before = cliDump(m_db);
        sqlite3Cli(m_db, QString::fromLatin1(link));
        capture();
        bool ok = true;
        // One bad child voids the whole result: items 2 and 3 have no such link and are not
        // returned either.
        EXPECT_TRUE(select({"CUItem.Name", "CUItem.Parts"}, ok).isEmpty());
        EXPECT_FALSE(ok);
        captured();
        sqlite3Cli(m_db, "DELETE FROM CUItem_polymorphic WHERE child_type IN ('CUItem', "
                         "'CUNoTable');");
        EXPECT_EQ(cliDump(m_db), before);
    }
}

TEST_F(HIntentQueryTest, RefusedSelections)
{
    struct Case {
        const char *name;
        QStringList items;
        QString condition;
        QString order;
        // Empty where the refusal is silent and only the cleared flag reports it.
        QString printed;
    };
    const Case cases[] = {
        {"NoItems", {}, "", "", ""},
        {"ItemWithoutDot", {"CUItem.Name", "Name"}, "", "", ""},
        {"UnregisteredClass",
         {"CNoSuch.Name"},
         "",
         "",
         "Class CNoSuch not registered or doesn't exist\n"},
        {"NotPersistable",
         {"CUView.*"},
         "",
         "",
         "Class CUView is not an active record enabled class\n"},
        {"UnknownMember",
         {"CUItem.Missing"},
         "",
         "",
         "Variable Missing not found in class CUItem\n"},
        {"UnknownOrderMember",
         {"CUItem.Name"},
         "",
         "CUItem.Nope",
         "Variable Nope not found in class CUItem\n"},
        {"UnknownConditionMember",
         {"CUItem.Name"},
         "CUItem.Nope={x}",
         "",
         "Variable Nope not found in class CUItem\n"},
        {"ConditionWithoutClass", {"CUItem.Name"}, "Name={x}", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool ok = true;
        capture();
        StatementTrace trace;
        // Called directly, not through select, because the whole trace has to be empty and not
        // merely lack the main query.
        EXPECT_TRUE(CHIntent::selectAcrossClasses(c.items, ok, c.condition, QString(), c.order,
                                                  false, 0, -1)
                        .isEmpty());
        EXPECT_EQ(trace.statements(), QStringList()) << "nothing run";
        EXPECT_EQ(captured(), c.printed);
        EXPECT_FALSE(ok);
    }
    bool ok = true;
    // The value after the equals sign is missing. A condition that cannot be parsed throws, so
    // checking ok alone is not enough for a caller.
    EXPECT_THROW(CHIntent::selectAcrossClasses({"CUItem.Name"}, ok, "CUItem.Name=", QString(),
                                               QString(), false, 0, -1),
                 CParserException);
    // A registered class without a table: only the database finds that.
    static const CHIntentRegistrar<CUOrphan> noTable(QStringLiteral("CUNoTable"));
    capture();
    // Without braces the right side is a column, so CUNoTable joins the FROM list and SQLite's own
    // error is printed.
    EXPECT_TRUE(CHIntent::selectAcrossClasses({"CUItem.Name"}, ok,
                                              "CUItem.Name = CUNoTable.FileName", QString(),
                                              QString(), false, 0, -1)
                    .isEmpty());
    EXPECT_EQ(captured(),
              QStringLiteral("Error while executing the statement  1 :: no such table: CUNoTable\n"
                             " Error 1 :: no such table: CUNoTable\n"));
    EXPECT_FALSE(ok);
}

} // namespace
