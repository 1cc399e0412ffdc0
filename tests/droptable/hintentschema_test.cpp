// Schema creation and migration: the exact statements for a new table
// with its unique index and link table, migrations of an existing table
// (new column, new unique key and its rollback, a changed type, a removed
// member), and createTables stopping at the first class that fails.
#include "utilityrecords.h"

#include <functional>

namespace {

// A persistable record whose members a test chooses.
class CSchemaRecord : public CHIntentInheritor
{
public:
    CSchemaRecord() = default;
    // The class name is set first, then the callback declares the members, and enablePersistence()
    // comes last. The column order of a new table follows this: declared members first, then the
    // bookkeeping columns, as the expected CREATE TABLE below shows.
    CSchemaRecord(const QString &className, const std::function<void(CHIntent &)> &declare)
    {
        setClassName(className);
        declare(*this);
        enablePersistence();
    }
    // Both methods copy the current object. A default-constructed CSchemaRecord has no class name
    // and no declared members, so newInstance() could not start from an empty one. The price is
    // that a new instance carries over the values of the record it was made from.
    CHIntent *clone() const override { return new CSchemaRecord(*this); }
    CHIntent *newInstance() const override { return new CSchemaRecord(*this); }
};

// These texts are compared with the traced statements character by character, so the odd blanks
// and commas are part of the expectation.
const QString kCompanion = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS \"CSchema_polymorphic\" ( h_id INTEGER PRIMARY KEY "
    "AUTOINCREMENT,parent_id INTEGER NOT NULL,child_id INTEGER NOT NULL,child_type TEXT NOT "
    "NULL,child_name TEXT NOT NULL)");
// The list is in creation order: ONE, TWO, THREE. Queries that sort by name return THREE before
// TWO.
const QStringList kCompanionIndexes{
    "CREATE INDEX IF NOT EXISTS \"CSchema_index_ONE\" ON \"CSchema_polymorphic\" ( parent_id "
    ",child_name)",
    "CREATE INDEX IF NOT EXISTS \"CSchema_index_TWO\" ON \"CSchema_polymorphic\" ( parent_id )",
    "CREATE INDEX IF NOT EXISTS \"CSchema_index_THREE\" ON \"CSchema_polymorphic\" ( parent_id "
    ",child_id,child_type)"};
// A column name is the member name, the separator _h_ and a type tag, so the member h_id becomes
// h_id_h_LONGLONG. This text follows the declared columns in the expected CREATE TABLE.
const QString kBookkeepingColumns = QStringLiteral(
    "\"h_id_h_LONGLONG\" INTEGER PRIMARY KEY AUTOINCREMENT,\"attachable_id_h_LONGLONG\" "
    "INTEGER,\"attachable_type_h_STRING\" TEXT,\"created_at_h_STRING\" TEXT,"
    "\"update_at_h_STRING\" TEXT,\"skunumber_h_STRING\" TEXT");

// Builds the two-member record used for new tables. Making a the unique key changes two things in
// the schema: its column becomes NOT NULL and the table gets the index CSchema_index.
CSchemaRecord schemaRecord(bool uniqueA)
{
    CSchemaRecord record(QStringLiteral("CSchema"), [](CHIntent &r) {
        r.setString(QStringLiteral("a"), QString());
        r.setBool(QStringLiteral("b"), false);
    });
    if (uniqueA)
        EXPECT_TRUE(record.addUniqueMember(QStringLiteral("a")));
    return record;
}

class HIntentSchemaTest : public UtilityDbTest
{
protected:
    QStringList columns(const QString &table) const
    {
        return rows(QStringLiteral("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || "
                                   "ifnull(dflt_value, '-') FROM pragma_table_info('%1');")
                        .arg(table));
    }
    // Works for indexes as well as tables, and gives an empty string when no such object exists.
    // SQLite keeps the CREATE text with its original quoting. The Migrations test relies on that:
    // an index made by the old script has bare names, one made by createTable() has quoted names.
    QString tableSql(const QString &table) const
    {
        return rows(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = '%1';").arg(table))
            .join(QLatin1Char('\n'));
    }
};

TEST_F(HIntentSchemaTest, NewTableWithUniqueIndexAndLinkTable)
{
    for (const bool unique : {true, false}) {
        SCOPED_TRACE(unique ? "unique key a" : "no unique key");
        // Both passes use the same database, so the second needs the tables of the first removed.
        // Dropping a table also drops its indexes, and IF EXISTS lets the first pass through.
        sqlite3Cli(m_db, QStringLiteral("DROP TABLE IF EXISTS CSchema; DROP TABLE IF EXISTS "
                                        "CSchema_polymorphic;"));
        CSchemaRecord record = schemaRecord(unique);
        // The trace starts after the drop and after the record is built, so it holds the
        // statements of createTable() alone.
        StatementTrace trace;
        capture();
        EXPECT_TRUE(record.createTable());
        EXPECT_EQ(captured(), QString());
        QStringList expected{"BEGIN IMMEDIATE", "pragma table_info( \"CSchema\" )",
                             "CREATE TABLE IF NOT EXISTS \"CSchema\" (\"a_h_STRING\" TEXT" +
                                 QString(unique ? " NOT NULL" : "") + ",\"b_h_BOOL\" VARCHAR(6)," +
                                 kBookkeepingColumns + ")"};
        if (unique)
            expected << "CREATE UNIQUE INDEX \"CSchema_index\" ON \"CSchema\" (\"a_h_STRING\")";
        // The link table and its indexes are made inside the same transaction as the main table,
        // so a failure on the way cannot leave half a schema behind.
        expected << kCompanion << kCompanionIndexes << "COMMIT";
        EXPECT_EQ(trace.statements(), expected);
        EXPECT_EQ(rows(QStringLiteral("SELECT name FROM sqlite_master WHERE name LIKE "
                                      "'CSchema%' ORDER BY name;")),
                  unique ? QStringList({"CSchema", "CSchema_index", "CSchema_index_ONE",
                                        "CSchema_index_THREE", "CSchema_index_TWO",
                                        "CSchema_polymorphic"})
                         : QStringList({"CSchema", "CSchema_index_ONE", "CSchema_index_THREE",
                                        "CSchema_index_TWO", "CSchema_polymorphic"}));
    }
    // The framework stores records in what it created.
    static const bool registered = [] {
        // The static initialiser registers the class once per process, and it stays registered for
        // tests that run later in the same process. Those have to allow for an extra class in
        // createTables().
        CHIntent::registerClass(QStringLiteral("CSchema"),
                                HSharedPtr(new CSchemaRecord(schemaRecord(false))));
        return true;
    }();
    (void)registered;
    // The last pass of the loop left the table without a unique key, so the record is built with
    // false to match it. The table was just recreated, so its AUTOINCREMENT numbering starts again
    // and the first insert gives 1.
    CSchemaRecord stored = schemaRecord(false);
    stored.setString(QStringLiteral("a"), QStringLiteral("x"));
    EXPECT_EQ(stored.insert(), 1);
}

TEST_F(HIntentSchemaTest, ExistingCurrentTableRunsOnlyThePragma)
{
    CSchemaRecord record = schemaRecord(true);
    ASSERT_TRUE(record.createTable());
    const QString before = cliDump(m_db);
    StatementTrace trace;
    EXPECT_TRUE(record.createTable());
    EXPECT_EQ(trace.statements(),
              QStringList({"BEGIN IMMEDIATE", "pragma table_info( \"CSchema\" )", "COMMIT"}));
    EXPECT_EQ(cliDump(m_db), before);
}

// Each case rebuilds the old table, declares a record that differs from it, runs createTable()
// once and then checks the result, the printed text, the columns and the index. The cases share
// one table name, so each starts by dropping what the previous one left.
TEST_F(HIntentSchemaTest, Migrations)
{
    struct Case {
        const char *name;
        // The table as an earlier version left it, with two rows.
        QString oldTable;
        std::function<void(CHIntent &)> declare;
        QStringList unique;
        bool result;
        // The exact standard output of createTable(), empty when the migration has nothing to
        // report.
        QString printed;
        QStringList columns;
        // The stored text of CSchema_index after the migration, empty when there is no such index.
        QString index;
    };
    // No case declares the member gone, so its column shows what happens to a removed member: it
    // stays in the table. The two rows matter where a new unique column gives them the same value.
    const QString oldTable = QStringLiteral(
        "CREATE TABLE CSchema (a_h_STRING TEXT NOT NULL, x_h_LONGLONG INTEGER, gone_h_STRING "
        "TEXT, h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, attachable_id_h_LONGLONG "
        "INTEGER, attachable_type_h_STRING TEXT, created_at_h_STRING TEXT, update_at_h_STRING "
        "TEXT, skunumber_h_STRING TEXT);"
        "CREATE UNIQUE INDEX CSchema_index ON CSchema (a_h_STRING);"
        "INSERT INTO CSchema (a_h_STRING, x_h_LONGLONG) VALUES ('one', 1), ('two', 2);");
    const QStringList oldColumns{"a_h_STRING TEXT 1 -",
                                 "x_h_LONGLONG INTEGER 0 -",
                                 "gone_h_STRING TEXT 0 -",
                                 "h_id_h_LONGLONG INTEGER 0 -",
                                 "attachable_id_h_LONGLONG INTEGER 0 -",
                                 "attachable_type_h_STRING TEXT 0 -",
                                 "created_at_h_STRING TEXT 0 -",
                                 "update_at_h_STRING TEXT 0 -",
                                 "skunumber_h_STRING TEXT 0 -"};
    // There is no closing semicolon because SQLite stores the statement without it. The bare names
    // tell this index apart from a rebuilt one.
    const QString oldIndex =
        QStringLiteral("CREATE UNIQUE INDEX CSchema_index ON CSchema (a_h_STRING)");
    const auto base = [](CHIntent &r) {
        r.setString(QStringLiteral("a"), QString());
        r.setLongLong(QStringLiteral("x"), 0);
    };
    // Without NOT NULL columns: a new key column is the whole index.
    QString nullableTable = oldTable;
    // QString::replace() changes nothing, and says nothing, when its pattern is absent. These
    // patterns must therefore be kept in step with the text of oldTable.
    nullableTable.replace(QStringLiteral("a_h_STRING TEXT NOT NULL"),
                          QStringLiteral("a_h_STRING TEXT"));
    nullableTable.replace(
        QStringLiteral("CREATE UNIQUE INDEX CSchema_index ON CSchema (a_h_STRING);"), QString());
    QStringList nullableColumns = oldColumns;
    nullableColumns[0] = QStringLiteral("a_h_STRING TEXT 0 -");
    QString taggedTable = oldTable;
    taggedTable.replace(QStringLiteral("gone_h_STRING TEXT,"),
                        QStringLiteral("gone_h_STRING TEXT, y_h_z_h_STRING TEXT,"));
    QStringList taggedColumns = oldColumns;
    // Position 3 is right after a, x and gone, the place where the replacement above put the extra
    // column.
    taggedColumns.insert(3, QStringLiteral("y_h_z_h_STRING TEXT 0 -"));
    const Case cases[] = {
        {"NewDoubleColumn",
         oldTable,
         [base](CHIntent &r) {
             base(r);
             // A plain new member is added at the end, nullable and with default 0, which gives
             // "c_h_DOUBLE DOUBLE 0 0". It is no part of the key, so the old index keeps its
             // bare-name text.
             r.setDouble(QStringLiteral("c"), 0);
         },
         {"a"},
         true,
         "",
         oldColumns + QStringList{"c_h_DOUBLE DOUBLE 0 0"},
         oldIndex},
        {"NewUniqueKeyRebuildsTheIndex",
         oldTable + "DELETE FROM CSchema WHERE x_h_LONGLONG = 2;",
         [base](CHIntent &r) {
             base(r);
             // A new key column is NOT NULL, and SQLite adds such a column to an existing table
             // only with a default that is not null, hence the 0 even for text. The index is
             // replaced by one with quoted names, and the added column k comes before a in it
             // although the case names a first.
             r.setString(QStringLiteral("k"), QString());
         },
         {"a", "k"},
         true,
         "",
         oldColumns + QStringList{"k_h_STRING TEXT 1 0"},
         "CREATE UNIQUE INDEX \"CSchema_index\" ON \"CSchema\" (\"k_h_STRING\",\"a_h_STRING\")"},
        {"NewUniqueKeyOnTwoRowsRollsBack",
         nullableTable,
         [base](CHIntent &r) {
             base(r);
             // Both old rows get k = 0, so a unique index on k alone meets a duplicate and fails
             // with SQLite's constraint error 19. The column had already been added by then. Its
             // absence from the expected columns shows that the rollback undid that too.
             r.setString(QStringLiteral("k"), QString());
         },
         {"k"},
         false,
         "Error while executing the statement  19 :: UNIQUE constraint failed: CSchema.k_h_STRING\n"
         "CSchema Error 19 :: UNIQUE constraint failed: CSchema.k_h_STRING\n",
         nullableColumns,
         ""},
        {"ChangedTypeKeepsTheOldColumn",
         oldTable,
         [](CHIntent &r) {
             r.setString(QStringLiteral("a"), QString());
             // The table holds x as LONGLONG, and the record now wants a string. The mismatch is
             // reported on one line, but the column is neither converted nor added a second time,
             // and createTable() still gives true.
             r.setString(QStringLiteral("x"), QString());
         },
         {"a"},
         true,
         "Error CSchema data mismatch for variable x got LONGLONG type from table\n",
         oldColumns,
         oldIndex},
        {"NameWithTagSeparatorFailsAndRollsBack",
         taggedTable,
         [base](CHIntent &r) {
             base(r);
             // The table already has the column y_h_z_h_STRING for this member, but the separator
             // inside the name keeps the two from being matched. The migration tries to add the
             // column again, SQLite refuses with its general error 1, and the transaction is
             // rolled back.
             r.setString(QStringLiteral("y_h_z"), QString());
         },
         {"a"},
         false,
         "Error while executing the statement  1 :: duplicate column name: y_h_z_h_STRING\n"
         "CSchema Error 1 :: duplicate column name: y_h_z_h_STRING\n",
         taggedColumns,
         oldIndex},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sqlite3Cli(m_db, QStringLiteral("DROP TABLE IF EXISTS CSchema;"));
        // Output from the shell here would mean that the old table was not built as intended, so
        // the case stops at once.
        ASSERT_EQ(sqlite3Cli(m_db, c.oldTable), QString());
        CSchemaRecord record(QStringLiteral("CSchema"), c.declare);
        for (const QString &u : c.unique)
            ASSERT_TRUE(record.addUniqueMember(u));
        // Capturing starts after the setup, so the text compared below comes from createTable()
        // alone.
        capture();
        EXPECT_EQ(record.createTable(), c.result);
        EXPECT_EQ(captured(), c.printed);
        EXPECT_EQ(columns(QStringLiteral("CSchema")), c.columns);
        EXPECT_EQ(tableSql(QStringLiteral("CSchema_index")), c.index);
        // A migration adds no link table; a table that existed had one or not.
        EXPECT_EQ(tableSql(QStringLiteral("CSchema_polymorphic")), QString());
        // The integrity check also compares indexes with their tables, so it would notice a
        // rebuilt index that misses rows. It answers with a single ok when nothing is wrong.
        EXPECT_EQ(sqlite3Cli(m_db, QStringLiteral("PRAGMA integrity_check;")),
                  QStringLiteral("ok"));
    }
    // After the loop the table is the one of the last case, whose migration was rolled back. Both
    // original rows must have survived that.
    EXPECT_EQ(rows(QStringLiteral("SELECT a_h_STRING, x_h_LONGLONG FROM CSchema ORDER BY 1;")),
              QStringList({"one|1", "two|2"}));
}

TEST_F(HIntentSchemaTest, ColumnTypesAndTags)
{
    // The order of these ten declarations matters, since the expected types below are matched by
    // position.
    CSchemaRecord record(QStringLiteral("CTypes"), [](CHIntent &r) {
        r.setLongLong(QStringLiteral("n"), 1);
        r.setBool(QStringLiteral("f"), true);
        r.setDouble(QStringLiteral("d"), 1.5);
        r.setString(QStringLiteral("s"), QString());
        r.setStringList(QStringLiteral("sl"), {});
        r.setIntList(QStringLiteral("il"), {});
        r.setDoubleList(QStringLiteral("dl"), {});
        r.setBoolList(QStringLiteral("bl"), {});
        r.setHIntent(QStringLiteral("h"), makePart("x", 1));
        r.setHIntentList(QStringLiteral("hl"), {});
    });
    // Being in the unique key is what turns the type of s into TEXT NOT NULL. The string list sl
    // is stored as plain TEXT.
    EXPECT_TRUE(record.addUniqueMember(QStringLiteral("s")));
    const QStringList expected{"INTEGER",
                               "VARCHAR(6)",
                               "DOUBLE",
                               "TEXT NOT NULL",
                               "TEXT",
                               "TEXT",
                               "TEXT",
                               "TEXT",
                               "TEXT",
                               "TEXT",
                               "INTEGER PRIMARY KEY AUTOINCREMENT"};
    QStringList types;
    // The first eleven names are the ten declared members and h_id, the primary key. The later
    // bookkeeping members are not compared here.
    for (const QString &name : record.memberNames().mid(0, 11))
        types << record.sqlColumnType(name, *record.member(name));
    EXPECT_EQ(types, expected);
    // A byte array is a value type with no column type, and the answer is an empty string rather
    // than a fallback to TEXT.
    EXPECT_EQ(record.sqlColumnType(QStringLiteral("other"), QVariant(QByteArray("x"))), QString());
    for (const QString &name : record.memberNames()) {
        const QString column = record.columnName(name);
        SCOPED_TRACE(column.toStdString());
        // Everything after the first separator is taken as the tag, so h_id_h_LONGLONG gives
        // LONGLONG, which must lead back to the member's type. This works because none of these
        // names contains _h_ itself; y_h_z would give z_h_STRING.
        EXPECT_EQ(CHIntent::typeFromName(column.section(QStringLiteral("_h_"), 1)),
                  record.memberType(name));
    }
    // The lookup ignores case and surrounding blanks. Unknown and empty tags give 0, not an error.
    EXPECT_EQ(CHIntent::typeFromName(QStringLiteral(" longlong ")), int(QMetaType::LongLong));
    EXPECT_EQ(CHIntent::typeFromName(QStringLiteral("LIST")), 0);
    EXPECT_EQ(CHIntent::typeFromName(QString()), 0);
}

TEST_F(HIntentSchemaTest, BookkeepingResetGoesDepthFirst)
{
    // The records form three levels with distinct ids: the holder has 3, the item 7, its listed
    // part 8 and its Main child 9. A level that the reset misses would still show its own number.
    CUItem item;
    item.setInt(QStringLiteral("h_id"), 7);
    item.setString(QStringLiteral("skunumber"), QStringLiteral("SKU"));
    HSharedPtr part = makePart("p", 1);
    part->setInt(QStringLiteral("h_id"), 8);
    item.setHIntentList(QStringLiteral("Parts"), {part}, false);
    bool ok = false;
    item.getHIntent(QStringLiteral("Main"), ok)->setInt(QStringLiteral("h_id"), 9);
    // The holder never calls enablePersistence(), so its h_id is an ordinary member. The reset
    // must leave it at 3 and still go down into the children.
    CHIntent holder(QStringLiteral("Plain"));
    holder.setInt(QStringLiteral("h_id"), 3);
    holder.setHIntent(QStringLiteral("item"), &item, false);

    holder.resetBookkeepingMembers();
    EXPECT_EQ(holder.getInt(QStringLiteral("h_id"), ok), 3) << "not persistable: kept";
    // The checks reach the item through the holder, since that is the tree the reset walked.
    const HSharedPtr held = holder.getHIntent(QStringLiteral("item"), ok);
    EXPECT_EQ(held->getInt(QStringLiteral("h_id"), ok), -1);
    EXPECT_EQ(held->getString(QStringLiteral("skunumber"), ok), QString());
    EXPECT_EQ(held->getHIntent(QStringLiteral("Main"), ok)->getInt(QStringLiteral("h_id"), ok), -1);
    EXPECT_EQ(held->getHIntentListItem(QStringLiteral("Parts"), 0, ok)
                  ->getInt(QStringLiteral("h_id"), ok),
              -1);
}

// In a fresh process, where no class was ever registered.
TEST(HIntentSchemaTables, NoRegistryGivesTrue)
{
    // The threadsafe style starts the test program again for the child process and runs just this
    // test in it. Classes registered by earlier tests are therefore absent there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code carries both conditions: it is 0 only when the registry is null and
    // createTables() still gives true. The null check comes first because the claim is about that
    // state.
    EXPECT_EXIT(exit(CHIntent::mp_registeredClasses == nullptr && CHIntent::createTables() ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(HIntentSchemaTest, CreateTablesMakesEveryPersistableClass)
{
    // These drops have no IF EXISTS, so both tables must exist at this point. The link tables are
    // not dropped, which does no harm because they are created with IF NOT EXISTS.
    sqlite3Cli(m_db, QStringLiteral("DROP TABLE CUItem; DROP TABLE CUPart;"));
    EXPECT_TRUE(CHIntent::createTables());
    // The name filter leaves out tables of other classes that earlier tests may have registered in
    // this process.
    EXPECT_EQ(rows(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' AND name "
                                  "LIKE 'CU%' ORDER BY name;")),
              QStringList({"CUItem", "CUItem_polymorphic", "CUPart", "CUPart_polymorphic"}));
    EXPECT_GT(storeItem(QStringLiteral("bios"), 1, {"a"}), 0);
}

TEST_F(HIntentSchemaTest, CreateTablesStopsAtTheFirstFailure)
{
    // Tables whose migration fails: the member y_h_z is never recognised.
    for (const char *bad : {"CBadOne", "CBadTwo"}) {
        // The one column has exactly the name that the member below would get, so the migration
        // ends in a duplicate column error as in the Migrations test.
        ASSERT_EQ(
            sqlite3Cli(m_db, QStringLiteral("CREATE TABLE %1 (y_h_z_h_STRING TEXT);").arg(bad)),
            QString());
        CHIntent::registerClass(
            QString::fromLatin1(bad),
            HSharedPtr(new CSchemaRecord(QString::fromLatin1(bad), [](CHIntent &r) {
                r.setString(QStringLiteral("y_h_z"), QString());
            })));
    }
    capture();
    EXPECT_FALSE(CHIntent::createTables());
    const QString out = captured();
    // The text stops at CBad, so it matches either class. With two failing classes the count must
    // be 1 whichever of them comes first, and a loop that went on after a failure would give 2.
    EXPECT_EQ(out.count(QStringLiteral("Error creating table for class CBad")), 1)
        << out.toStdString();
    EXPECT_EQ(out.count(QStringLiteral(" Error 1 :: duplicate column name")), 1)
        << "the second failing class was not tried";
    // Neither table has gained a column: one migration was rolled back and the other never began.
    for (const char *bad : {"CBadOne", "CBadTwo"})
        EXPECT_EQ(rows(QStringLiteral("SELECT name FROM pragma_table_info('%1');").arg(bad)),
                  QStringList({"y_h_z_h_STRING"}));
}

} // namespace
