// The id queries from condition texts and from member values, checked as
// text (the layout's texts with names quoted and values as literals with
// doubled quotes) and run on a real database; and caller statements that
// name members as "Class.member".
#include "utilityrecords.h"

#include "parserexception.h"

namespace {

// Checks the SQL text that a CUItem builds from condition texts and from member and value lists,
// and then runs such queries to see which rows they select. Expected texts are joined from a fixed
// head, the part under test and this ORDER BY tail, blanks included, so a change of spacing in the
// builders fails here too. The last test hands whole statements to executeClassQuery, which
// rewrites its argument in place, so the rewritten text, the returned flag and the effect on the
// table are each compared.
const QString kOrder = QStringLiteral(" ORDER BY \"h_id_h_LONGLONG\" ASC");

class HIntentConditionTest : public UtilityDbTest
{
};

// An empty query stands for a refusal: a member the class lacks on either side of an operator, or
// an empty text, gives no SQL at all. An unknown order member is milder, the query then sorts by
// id.
TEST_F(HIntentConditionTest, ConditionTextsBecomeIdQueries)
{
    const CUItem item;
    struct Case {
        const char *name;
        QString condition;
        int offset;
        int count;
        QString order;
        bool ascending;
        QString query;
    };
    const QString head = QStringLiteral("SELECT h_id_h_LONGLONG FROM \"CUItem\" WHERE ");
    // Braces mark a value, which comes out as a quoted literal even when it is a number: {3}
    // becomes '3'. A word without braces is looked up as a member, so Count=3 finds no member
    // named 3 and is refused. With offset 10 and count 5 the tail is "LIMIT 10 , 5", offset first;
    // with offset 0 only the count is written, and a count of -1 passes through, which SQLite
    // takes as no limit.
    const Case cases[] = {
        {"ValueInBracesWithBlanks", "Name like {bi os%}", 0, 5, "", true,
         head + "\"Name_h_STRING\" like 'bi os%'" + kOrder + " LIMIT 5 "},
        {"TwoMembersCompared", "Count>Price", 10, 5, "Name", false,
         head + "\"Count_h_LONGLONG\" > \"Price_h_DOUBLE\" ORDER BY \"Name_h_STRING\" DESC "
                "LIMIT 10 , 5"},
        {"NumberInBraces", "Count={3}", 0, 1, "h_id", true,
         head + "\"Count_h_LONGLONG\" = '3'" + kOrder + " LIMIT 1 "},
        {"GroupsAndLogicalOperators", "(Name={a} OR Name={b}) AND Active={TRUE}", 0, 9, "", true,
         head +
             " ( \"Name_h_STRING\" = 'a' OR \"Name_h_STRING\" = 'b' )  AND "
             "\"Active_h_BOOL\" = 'TRUE'" +
             kOrder + " LIMIT 9 "},
        {"QuoteInValueIsDoubled", "Name={it's'; DROP TABLE CUItem; --}", 0, 1, "", true,
         head + "\"Name_h_STRING\" = 'it''s''; DROP TABLE CUItem; --'" + kOrder + " LIMIT 1 "},
        {"UnknownOrderMemberOrdersById", "Name=Name", 0, -1, "Missing", true,
         head + "\"Name_h_STRING\" = \"Name_h_STRING\"" + kOrder + " LIMIT -1 "},
        {"MemberTheClassLacksOnTheLeft", "Missing={x} AND Name={y}", 0, 1, "", true, ""},
        {"MemberTheClassLacksOnTheRight", "Name={y} OR Name=Missing", 0, 1, "", true, ""},
        {"BareNumberIsAnIdentifier", "Count=3", 0, 1, "", true, ""},
        {"EmptyText", "", 0, 1, "", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(item.findIdsByCondition(c.condition, c.offset, c.count, c.order, c.ascending),
                  c.query);
    }
}

// A text of blanks throws, unlike the empty text above, which returns an empty query. Callers have
// to handle both outcomes.
TEST_F(HIntentConditionTest, GrammarErrorsPassOut)
{
    const CUItem item;
    try {
        item.findIdsByCondition(QStringLiteral("   "), 0, 1, QString(), true);
        // Reached only when the call returns normally; without it a missing exception would pass
        // unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const CParserException &e) {
        EXPECT_EQ(e.m_message, QStringLiteral("Error parsing ident at "));
    }
    // Two comparisons with no AND or OR between them.
    EXPECT_THROW(
        item.findIdsByCondition(QStringLiteral("Name={a} Name={b}"), 0, 1, QString(), true),
        CParserException);
}

TEST_F(HIntentConditionTest, MemberValuePairsBecomeIdQueries)
{
    const CUItem item;
    const QString plain = QStringLiteral("SELECT h_id_h_LONGLONG FROM \"CUItem\" WHERE ");
    // The same query with the two parent columns added to the id, as asked for by
    // attachableColumns.
    const QString attachable =
        QStringLiteral("SELECT h_id_h_LONGLONG,attachable_type_h_STRING,attachable_id_h_LONGLONG "
                       "FROM \"CUItem\" WHERE ");
    struct Case {
        const char *name;
        QStringList members;
        QStringList values;
        bool attachableColumns;
        QString query;
    };
    // Pairs are joined with AND and each value is quoted, so o'k becomes 'o''k'. Lists of unequal
    // length are refused because the pairs cannot be matched up.
    const Case cases[] = {
        {"OnePair",
         {"Name"},
         {"bios"},
         false,
         plain + " \"Name_h_STRING\"='bios' " + kOrder + " LIMIT 1 "},
        {"TwoPairsWithParentColumns",
         {"Name", "Count"},
         {"o'k", "2"},
         true,
         attachable + " \"Name_h_STRING\"='o''k'  AND  \"Count_h_LONGLONG\"='2' " + kOrder +
             " LIMIT 1 "},
        {"ListsOfDifferentLength", {"Name", "Count"}, {"x"}, false, ""},
        {"EmptyLists", {}, {}, false, ""},
        // A pair the class cannot use would widen the query: none is made.
        {"MemberTheClassLacks", {"Name", "Missing"}, {"x", "y"}, false, ""},
        {"EmptyValue", {"Name", "Count"}, {"x", ""}, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(item.buildMembersSelectQuery(c.members, c.values, 0, 1, QStringLiteral("h_id"),
                                               true, c.attachableColumns),
                  c.query);
    }
}

TEST_F(HIntentConditionTest, QueriesRunAndFindValuesAsPlainData)
{
    // Pasted in without doubled quotes, this value would turn the filter into Name = 'x' OR
    // '1'='1' and select every row. As plain data it matches only the second record.
    const QString hostile = QStringLiteral("x' OR '1'='1");
    ASSERT_GT(storeItem(QStringLiteral("bios"), 1), 0);
    ASSERT_GT(storeItem(hostile, 2), 0);
    ASSERT_GT(storeItem(QStringLiteral("nic card"), 3), 0);
    const CUItem item;
    struct Case {
        QString query;
        QStringList ids;
    };
    // Ids follow the storing order 1, 2, 3 and here equal Count. In the second case the LIKE finds
    // 3, the comparison finds 2 and 3, and descending Count gives 3, 2. In the third all three
    // rows match and offset 1 skips the first. "2||-1" is one row of id, empty parent type and
    // parent id -1.
    const Case cases[] = {
        {item.findIdsByCondition(QStringLiteral("Name={x' OR '1'='1}"), 0, 9, QString(), true),
         {"2"}},
        {item.findIdsByCondition(QStringLiteral("Name like {nic %} OR Count>={2}"), 0, 9,
                                 QStringLiteral("Count"), false),
         {"3", "2"}},
        {item.findIdsByCondition(QStringLiteral("Count<Price"), 1, 5, QString(), true), {"2", "3"}},
        {item.buildMembersSelectQuery({"Name", "Count"}, {hostile, "2"}, 0, 5, QString(), true,
                                      true),
         {"2||-1"}},
        {item.buildMembersSelectQuery({"Name"}, {"x' OR 'a'='a"}, 0, 5, QString(), true, false),
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        EXPECT_EQ(rows(c.query + ";"), c.ids);
    }
    EXPECT_EQ(rows(QStringLiteral("SELECT count(*) FROM CUItem;")), QStringList({"3"}));
}

TEST_F(HIntentConditionTest, ClassQueriesNameMembersByClass)
{
    ASSERT_GT(storeItem(QStringLiteral("bios"), 1), 0);
    const HIntentList records{HSharedPtr(new CUItem())};
    struct Case {
        const char *name;
        QString sql;
        QString rewritten;
        bool ran;
    };
    // The plain form keeps the class prefix, which SQLite does not accept for a column in SET, so
    // that statement is rewritten but fails. The |$| separator drops the prefix and the update
    // runs. In "CUItem.Name," the comma sticks to the word, so no member matches and the name
    // stays as it was.
    const Case cases[] = {
        {"MemberWordBecomesItsColumn", "UPDATE CUItem SET CUItem.Count = 7",
         "UPDATE CUItem SET CUItem.Count_h_LONGLONG = 7", false},
        {"BareColumnWithSeparator",
         "UPDATE CUItem SET CUItem.|$|Count = 7 WHERE CUItem.|$|Name = 'bios'",
         "UPDATE CUItem SET Count_h_LONGLONG = 7 WHERE Name_h_STRING = 'bios'", true},
        {"TrailingCommaIsNoMember", "SELECT CUItem.Name, CUItem.Count FROM CUItem",
         "SELECT CUItem.Name, CUItem.Count_h_LONGLONG FROM CUItem", false},
        {"FailingStatement", "SELECT nothing FROM CUItem", "SELECT nothing FROM CUItem", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the call writes the rewritten statement back into its argument.
        QString sql = c.sql;
        capture();
        EXPECT_EQ(CHIntent::executeClassQuery(sql, records), c.ran);
        const QString out = captured();
        EXPECT_EQ(sql, c.rewritten);
        if (!c.ran)
            EXPECT_TRUE(out.contains(QStringLiteral("\n Error 1 :: "))) << out.toStdString();
    }
    // Count was stored as 1, so 7 shows that the separator case reached the table.
    EXPECT_EQ(rows(QStringLiteral("SELECT Count_h_LONGLONG FROM CUItem;")), QStringList({"7"}));
}

} // namespace
