// Class lookups, counts, existence and loads: the id queries they run,
// paging and ordering, the ok flags, and values holding quotes and SQL
// stored and found as plain data.
#include "utilityrecords.h"

#include "parserexception.h"

namespace {

// Stores items with storeItem and reads them back through the static lookups of CHIntent,
// comparing names, ids, printed text and ok flags. The list loads start with an id query, whose
// text the statement trace exposes, and then bring in the records with their children. The ok flag
// is separate from the result: an empty result with ok true means nothing matched, with ok false
// that the lookup was refused or failed. Expected ids rely on items being stored in order into
// empty tables. Calls that print run between capture and captured, which also keeps their messages
// out of the test output.
class HIntentLookupTest : public UtilityDbTest
{
protected:
    // Names of loaded records, in order.
    static QStringList names(const HIntentList &records)
    {
        QStringList out;
        for (const HSharedPtr &r : records) {
            bool ok = false;
            // A null record shows up as a name of its own, so a load that leaves a gap fails the
            // comparison instead of crashing the test.
            out << (r ? r->getString(QStringLiteral("Name"), ok) : QStringLiteral("<null>"));
        }
        return out;
    }
};

TEST_F(HIntentLookupTest, RegistryLookups)
{
    // Both lookups have to hand out the same object, not a new one for each call.
    EXPECT_EQ(CHIntent::registeredPrototype(QStringLiteral("CUItem")),
              CHIntent::registeredPrototype(QStringLiteral("CUItem")));
    // Needed next to the comparison above, since two null results would be equal as well.
    EXPECT_TRUE(CHIntent::registeredPrototype(QStringLiteral("CUItem")));
    // Class names are case sensitive.
    EXPECT_FALSE(CHIntent::registeredPrototype(QStringLiteral("cuitem")));

    struct Case {
        QString name;
        QString column;
        QString printed;
    };
    // The type suffix is added to the member's name, while the star passes through as it is. A
    // missing member, an unregistered class and a class without persistence each print their own
    // message. A name with one part or with three is refused without any output.
    const Case cases[] = {
        {"CUItem.Name", "CUItem.Name_h_STRING", ""},
        {"CUItem.Parts", "CUItem.Parts_h_HINTENTLIST", ""},
        {"CUItem.*", "CUItem.*", ""},
        {"CUItem.Missing", "", "Variable Missing not found in class CUItem\n"},
        {"CNoSuch.Name", "", "Class CNoSuch not registered or doesn't exist\n"},
        {"CUView.Title", "", "Class CUView is not an active record enabled class\n"},
        {"CUItem", "", ""},
        {"CUItem.Main.FileName", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        capture();
        EXPECT_EQ(CHIntent::qualifiedColumnName(c.name), c.column);
        EXPECT_EQ(captured(), c.printed);
    }

    // The entry already in the list shows that memberPaths appends and does not clear. The class's
    // own members come first, then the columns that persistent records share.
    QStringList paths{QStringLiteral("kept")};
    EXPECT_TRUE(CHIntent::memberPaths(QStringLiteral("CUPart"), paths));
    EXPECT_EQ(paths, QStringList({"kept", "CUPart.FileName", "CUPart.Size", "CUPart.h_id",
                                  "CUPart.attachable_id", "CUPart.attachable_type",
                                  "CUPart.created_at", "CUPart.update_at", "CUPart.skunumber"}));
    capture();
    EXPECT_FALSE(CHIntent::memberPaths(QStringLiteral("CUView"), paths));
    EXPECT_EQ(captured(), QStringLiteral("Class CUView is not an active record enabled class\n"));
    // The refused call added nothing: "kept" and the eight CUPart paths remain.
    EXPECT_EQ(paths.size(), 9);
}

TEST_F(HIntentLookupTest, CountsAndExistence)
{
    ASSERT_GT(storeItem(QStringLiteral("bios"), 1, {"a.rpm", "b.rpm"}), 0);
    ASSERT_GT(storeItem(QStringLiteral("it's \"x\"; DROP TABLE CUItem"), 2), 0);
    ASSERT_GT(storeItem(QStringLiteral("nic"), 3), 0);
    EXPECT_EQ(CHIntent::count(QStringLiteral("CUItem")), 3);
    // Each of the three items stores a main part, and the first has two more in its list: 3 + 2 =
    // 5.
    EXPECT_EQ(CHIntent::count(QStringLiteral("CUPart")), 5);
    capture();
    // An unregistered or empty class name gives -1 in silence, whereas a registered class whose
    // table is missing, tested next, gives -1 with SQLite's message printed.
    EXPECT_EQ(CHIntent::count(QStringLiteral("CNoSuch")), -1);
    EXPECT_EQ(CHIntent::count(QString()), -1);
    EXPECT_EQ(captured(), QString());
    // Registered, but the database has no table for it.
    static const CHIntentRegistrar<CUView> view(QStringLiteral("CUNoTable"));
    capture();
    EXPECT_EQ(CHIntent::count(QStringLiteral("CUNoTable")), -1);
    EXPECT_EQ(captured(),
              QStringLiteral("Error while executing the statement  1 :: no such table: CUNoTable\n"
                             " Error 1 :: no such table: CUNoTable\n"));

    struct Case {
        const char *name;
        QStringList members;
        QStringList values;
        bool exists;
        bool ok;
    };
    // The two flags tell the outcomes apart: no such record is exists false with ok true, while
    // unequal lists or an unknown member leave ok false because there is no usable query.
    const Case cases[] = {
        {"OneValue", {"Name"}, {"nic"}, true, true},
        {"ValueWithQuotesAndSql",
         {"Name", "Count"},
         {"it's \"x\"; DROP TABLE CUItem", "2"},
         true,
         true},
        {"NoSuchRecord", {"Name", "Count"}, {"nic", "1"}, false, true},
        {"AlwaysTrueTextIsPlainData", {"Name"}, {"x' OR '1'='1"}, false, true},
        {"ListsOfDifferentLength", {"Name", "Count"}, {"nic"}, false, false},
        {"MemberTheClassLacks", {"Missing"}, {"nic"}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the opposite of the expected flag, so a call that forgets to set it fails
        // the check.
        bool ok = !c.ok;
        EXPECT_EQ(CHIntent::recordExists(QStringLiteral("CUItem"), ok, c.members, c.values),
                  c.exists);
        EXPECT_EQ(ok, c.ok);
    }
    bool ok = true;
    EXPECT_FALSE(CHIntent::recordExists(QStringLiteral("CNoSuch"), ok, {"Name"}, {"nic"}));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(CHIntent::queryHasRow(QStringLiteral("SELECT 1"), ok));
    EXPECT_TRUE(ok);
    capture();
    EXPECT_FALSE(CHIntent::queryHasRow(QStringLiteral("SELECT * FROM nothing"), ok));
    captured();
    EXPECT_FALSE(ok);
    // The stored name containing DROP TABLE was searched for above; the table and its three rows
    // are still there.
    EXPECT_EQ(CHIntent::count(QStringLiteral("CUItem")), 3);
}

TEST_F(HIntentLookupTest, ListLoadsPageOrderAndLoadChildren)
{
    const QString hostile = QStringLiteral("x' OR '1'='1");
    // The counts 4, 2, 3, 1 differ from the id order 1, 2, 3, 4, so that sorting by Count cannot
    // be mistaken for sorting by id.
    ASSERT_GT(storeItem(QStringLiteral("bios"), 4, {"a.rpm", "b.rpm"}), 0);
    ASSERT_GT(storeItem(hostile, 2), 0);
    ASSERT_GT(storeItem(QStringLiteral("nic"), 3, {"c.deb"}), 0);
    ASSERT_GT(storeItem(QStringLiteral("raid"), 1), 0);
    const QString item = QStringLiteral("CUItem");

    StatementTrace trace;
    bool ok = false;
    HIntentList all = CHIntent::loadAll(item, ok, 0, 10, QString(), true);
    EXPECT_TRUE(ok);
    EXPECT_EQ(names(all), QStringList({"bios", hostile, "nic", "raid"}));
    // Only the first statement is compared, as loading the records adds more to the trace.
    // value(0) yields an empty string when nothing was traced, which fails the comparison without
    // an out of range access.
    EXPECT_EQ(trace.statements().value(0),
              QStringLiteral("SELECT h_id_h_LONGLONG FROM \"CUItem\"  ORDER BY "
                             "\"h_id_h_LONGLONG\" ASC LIMIT 10"));
    // Stops the test here if records are missing, because the next lines index into the list.
    ASSERT_EQ(all.size(), 4);
    EXPECT_EQ(all.at(0)->listSize(QStringLiteral("Parts")), 2);
    bool childOk = false;
    EXPECT_EQ(all.at(0)
                  ->getHIntent(QStringLiteral("Main"), childOk)
                  ->getString(QStringLiteral("FileName"), childOk),
              QStringLiteral("bios.main"));

    // Without clearing, the first statement would still be the one from the load before.
    trace.clear();
    // By descending Count the order is bios 4, nic 3, the hostile name 2, raid 1; skipping one and
    // taking two leaves nic and the hostile name.
    EXPECT_EQ(names(CHIntent::loadAll(item, ok, 1, 2, QStringLiteral("Count"), false)),
              QStringList({"nic", hostile}));
    EXPECT_EQ(trace.statements().value(0),
              QStringLiteral("SELECT h_id_h_LONGLONG FROM \"CUItem\"  ORDER BY "
                             "\"Count_h_LONGLONG\" DESC LIMIT 1, 2"));
    // A count of -1 sets no limit, so everything after the first two ids is returned.
    EXPECT_EQ(names(CHIntent::loadAll(item, ok, 2, -1, QString(), true)),
              QStringList({"nic", "raid"}));

    trace.clear();
    // A value without a matching row is simply absent from the result and does not clear ok.
    // Quotes are doubled inside the IN list just as in single comparisons.
    EXPECT_EQ(names(CHIntent::loadByValues(item, ok, QStringLiteral("Name"),
                                           {hostile, "nic", "none"}, 0, 10, QString(), true)),
              QStringList({hostile, "nic"}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(trace.statements().value(0),
              QStringLiteral("SELECT h_id_h_LONGLONG FROM \"CUItem\" WHERE \"Name_h_STRING\" IN "
                             "('x'' OR ''1''=''1','nic','none') ORDER BY \"h_id_h_LONGLONG\" ASC "
                             "LIMIT 10 "));

    EXPECT_EQ(names(CHIntent::loadByMember(item, ok, QStringLiteral("Name"), hostile, 0, 10,
                                           QString(), true)),
              QStringList({hostile}));
    EXPECT_EQ(names(CHIntent::loadByMembers(item, ok, {"Active", "Count"}, {"TRUE", "3"}, 0, 10,
                                            QString(), true)),
              QStringList({"nic"}));
    // Both bounds are strict, so only counts 2 and 3 remain, and sorting by Name puts nic before
    // the name starting with x.
    EXPECT_EQ(names(CHIntent::loadByCondition(item, ok, QStringLiteral("Count>{1} AND Count<{4}"),
                                              0, 10, QStringLiteral("Name"), true)),
              QStringList({"nic", hostile}));
    EXPECT_TRUE(ok);
    // The operator has no right side. The parser's exception passes through the load to the caller
    // and is not turned into ok false.
    EXPECT_THROW(
        CHIntent::loadByCondition(item, ok, QStringLiteral("Count>"), 0, 10, QString(), true),
        CParserException);

    struct Refused {
        const char *name;
        HIntentList records;
    };
    // The loads run while this array is being filled and share one flag, so only their empty
    // results are checked in the loop.
    const Refused refused[] = {
        {"UnregisteredClass", CHIntent::loadAll(QStringLiteral("CNoSuch"), ok, 0, 10, "", true)},
        {"EmptyValue",
         CHIntent::loadByMember(item, ok, QStringLiteral("Name"), QString(), 0, 10, "", true)},
        {"MemberTheClassLacks", CHIntent::loadByMember(item, ok, QStringLiteral("Missing"),
                                                       QStringLiteral("x"), 0, 10, "", true)},
        {"NoValues", CHIntent::loadByValues(item, ok, QStringLiteral("Name"), {}, 0, 10, "", true)},
        {"EmptyCondition", CHIntent::loadByCondition(item, ok, QString(), 0, 10, "", true)},
        {"UnknownMemberInCondition",
         CHIntent::loadByCondition(item, ok, QStringLiteral("Missing={x}"), 0, 10, "", true)},
    };
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(r.records.isEmpty());
    }
    // Set to true first, so that the false below must come from this call: one member with two
    // values.
    ok = true;
    CHIntent::loadByMembers(item, ok, {"Name"}, {"a", "b"}, 0, 10, QString(), true);
    EXPECT_FALSE(ok);
}

TEST_F(HIntentLookupTest, SingleLoadsTakeTheFirstById)
{
    // Both records agree in Name and Count and differ only in their part, which shows below which
    // of the two was loaded.
    ASSERT_GT(storeItem(QStringLiteral("dup"), 5, {"first.rpm"}), 0);
    ASSERT_GT(storeItem(QStringLiteral("dup"), 5, {"second.rpm"}), 0);
    const QString item = QStringLiteral("CUItem");
    bool ok = false;
    const HSharedPtr byMembers =
        CHIntent::loadOneByMembers(item, ok, {"Name", "Count"}, {"dup", "5"});
    EXPECT_TRUE(ok);
    // The pointer is used right after, so a null result has to end the test here.
    ASSERT_TRUE(byMembers);
    bool read = false;
    EXPECT_EQ(byMembers->getInt(QStringLiteral("h_id"), read), 1);
    EXPECT_EQ(byMembers->getHIntentListItem(QStringLiteral("Parts"), 0, read)
                  ->getString(QStringLiteral("FileName"), read),
              QStringLiteral("first.rpm"));
    const HSharedPtr byCondition =
        CHIntent::loadOneByCondition(item, ok, QStringLiteral("Name={dup} AND Count={5}"));
    ASSERT_TRUE(byCondition);
    EXPECT_EQ(byCondition->getInt(QStringLiteral("h_id"), read), 1);

    // No match gives a null pointer while ok stays true; callers need the flag to tell this from a
    // failure.
    EXPECT_FALSE(CHIntent::loadOneByMembers(item, ok, {"Name"}, {"none"}));
    EXPECT_TRUE(ok) << "nothing matched, the query ran";
    EXPECT_FALSE(CHIntent::loadOneByCondition(item, ok, QStringLiteral("Name={none}")));
    EXPECT_TRUE(ok);

    // Registers the members of CUPart under a name that has no table, so the query is built and
    // then fails in SQLite. CNoSuch further down is refused earlier, since it is not registered at
    // all.
    static const CHIntentRegistrar<CUPart> noTable(QStringLiteral("CUMissingTable"));
    capture();
    EXPECT_FALSE(
        CHIntent::loadOneByMembers(QStringLiteral("CUMissingTable"), ok, {"FileName"}, {"x"}));
    captured();
    EXPECT_FALSE(ok) << "the table does not exist";
    ok = true;
    EXPECT_FALSE(CHIntent::loadOneByMembers(QStringLiteral("CNoSuch"), ok, {"Name"}, {"x"}));
    EXPECT_FALSE(ok);
}

TEST_F(HIntentLookupTest, LoadListLoadsTheRecordOfEveryRow)
{
    ASSERT_GT(storeItem(QStringLiteral("bios"), 1), 0);
    bool ok = false;
    // UNION ALL keeps duplicates, so the rows are 1 and 1. Each row's value is taken as an id and
    // loaded, which gives the same item twice.
    const HIntentList records =
        CHIntent::loadList(QStringLiteral("SELECT h_id_h_LONGLONG FROM CUItem UNION ALL SELECT 1"),
                           QStringLiteral("CUItem"), ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(names(records), QStringList({"bios", "bios"}));
    capture();
    EXPECT_TRUE(
        CHIntent::loadList(QStringLiteral("SELECT broken FROM"), QStringLiteral("CUItem"), ok)
            .isEmpty());
    captured();
    EXPECT_FALSE(ok);
}

// A link row that loops back to its parent or names no table refuses the
// load: list loads fail whole, as single loads do, instead of dropping the
// child.
TEST_F(HIntentLookupTest, BadLinkRowsFailListAndSingleLoadsAlike)
{
    // The first row makes item 1 a child of itself, the second points to a class CUGone that has
    // no table. Both name parent 1, so the stored item must get exactly that id.
    const char *const badLinks[] = {
        "INSERT INTO CUItem_polymorphic (parent_id, child_id, child_type, child_name) "
        "VALUES (1, 1, 'CUItem', 'Parts');",
        "INSERT INTO CUItem_polymorphic (parent_id, child_id, child_type, child_name) "
        "VALUES (1, 7, 'CUGone', 'Parts');",
    };
    const QString item = QStringLiteral("CUItem");
    for (const char *link : badLinks) {
        SCOPED_TRACE(link);
        // Clearing sqlite_sequence restarts the automatic ids at 1 for each kind of link;
        // otherwise the second round would store bios under a higher id and the link would miss
        // it.
        sqlite3Cli(m_db, "DELETE FROM CUItem; DELETE FROM CUPart; DELETE FROM CUItem_polymorphic; "
                         "DELETE FROM sqlite_sequence;");
        ASSERT_EQ(storeItem(QStringLiteral("bios"), 1, {"a.rpm"}), 1);
        ASSERT_EQ(storeItem(QStringLiteral("nic"), 2), 2);
        sqlite3Cli(m_db, QString::fromLatin1(link));
        capture();
        // The flag is set back to true before each refused load, so a false left by one call
        // cannot hide a missing report from the next.
        bool ok = true;
        // Item 2 has no bad link, yet the list is empty: one record that cannot be loaded refuses
        // the whole list.
        EXPECT_TRUE(CHIntent::loadAll(item, ok, 0, 10, QString(), true).isEmpty());
        EXPECT_FALSE(ok) << "loadAll";
        ok = true;
        EXPECT_TRUE(CHIntent::loadByMember(item, ok, QStringLiteral("Name"), QStringLiteral("bios"),
                                           0, 10, QString(), true)
                        .isEmpty());
        EXPECT_FALSE(ok) << "loadByMember";
        ok = true;
        // Matches both items, so nic is withheld here too.
        EXPECT_TRUE(
            CHIntent::loadByCondition(item, ok, QStringLiteral("Count>{0}"), 0, 10, QString(), true)
                .isEmpty());
        EXPECT_FALSE(ok) << "loadByCondition";
        ok = true;
        EXPECT_FALSE(CHIntent::loadOneByMembers(item, ok, {"Name"}, {"bios"}));
        EXPECT_FALSE(ok) << "loadOneByMembers";
        // The record without bad links still loads.
        EXPECT_EQ(names(CHIntent::loadByMember(item, ok, QStringLiteral("Name"),
                                               QStringLiteral("nic"), 0, 10, QString(), true)),
                  QStringList{"nic"});
        EXPECT_TRUE(ok);
        captured();
    }
}

TEST_F(HIntentLookupTest, RegisteredClassesAreListed)
{
    // Writes the bare message text to standard error, where the capture below can read it,
    // whatever handler or message pattern was active before. The lambda captures nothing, as it
    // must convert to a plain function pointer.
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            fprintf(stderr, "%s\n", qPrintable(text));
        });
    ::testing::internal::CaptureStderr();
    CHIntent::printRegisteredClasses();
    const QString printed = QString::fromStdString(::testing::internal::GetCapturedStderr());
    // Put back before the checks, so that later tests get the handler they had.
    qInstallMessageHandler(previous);
    // Searched for as a line within the output, because other classes are registered in this
    // program as well.
    EXPECT_TRUE(printed.contains(QStringLiteral("\"CUItem\" = \"CUItem\"\n")))
        << printed.toStdString();
    EXPECT_TRUE(printed.contains(QStringLiteral("\"CUPart\" = \"CUPart\"\n")));
}

} // namespace
