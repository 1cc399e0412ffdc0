// vrrux_drop_table_x64 as a program: its command line, exit status and
// standard output, and what it leaves of a database the sqlite3 tool
// wrote. After every run the file must pass SQLite's integrity check and
// equal the fixture with exactly the expected statements applied.
#include "droptablesupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {

// Runs the built program as a child process on a copy of a fixture database and judges it from
// outside: exit status, both output streams and the file it leaves. The expected content is not
// written down as a dump; expectedDump() builds a second fixture, lets the sqlite3 tool apply the
// expected statements, and the two dumps are compared. Most behaviour sits in tables of RunCase
// rows that a single parameterized test runs. The tests after them cover usage errors, unsuitable
// files, file modes and a database locked by another process.
const QString kProgram = QStringLiteral(DROP_TABLE_PATH);
const QString kDone = QStringLiteral("All the tables are dropped successfully.\n\n");
const QString kFailed = QStringLiteral("Error during dropping one or more tables.\n\n");
// The name of a table in the fixture. Put between double quotes without doubling its own, it would
// close the identifier and drop CResult as well, which the comparison of the dumps would show.
const QString kEvil = QStringLiteral("evil\"; DROP TABLE CResult; --");

// arg() replaces both %1 in one pass and does not look at the inserted text again, so a program
// name that itself contains %1 comes out as it is.
QString usage(const QString &program)
{
    return QStringLiteral("\nThe number of arguments passed is not sufficient.\n\n"
                          "Usage1: %1 <DB_File> <TableName> [<TableName> ...]\n"
                          "Usage2: %1 <DB_File> <TableName>:<Column1>,<Column2>,<ColumnN> "
                          "[<TableName>:<Column1>,<Column2>,<ColumnN> ...]\n\n")
        .arg(program);
}

// The same SQLite message is expected twice, first alone and then with the table name in front.
// The 1 is SQLite's general error code.
QString noTable(const QString &name)
{
    return QStringLiteral("Error while executing the statement  1 :: no such table: %1\n"
                          "%1 Error 1 :: no such table: %1\n")
        .arg(name);
}

// SQLite's answer to an UPDATE that names no column.
const QString kNoColumn =
    QStringLiteral("Error while executing the statement  1 :: incomplete input\n");

class DropTableProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_db = m_dir.filePath(QStringLiteral("engine.pdb"));
        ASSERT_TRUE(makeDropDb(m_db, m_dir.path()));
    }

    // The program with the database path first, unless the arguments
    // place it themselves ("@DB").
    ChildResult run(QStringList args)
    {
        // A row that needs the database elsewhere writes @DB itself, as in --debuglogdir @DB;
        // otherwise the path becomes the first argument. The list is a copy, so the row of the
        // table stays as it was.
        if (!args.contains(QStringLiteral("@DB")))
            args.prepend(QStringLiteral("@DB"));
        for (QString &arg : args)
            if (arg == QLatin1String("@DB"))
                arg = m_db;
        // Added last so that it ends up in front of the database path as the program to start.
        args.prepend(kProgram);
        return runChild(args, m_dir.path());
    }

    // The fixture as the sqlite3 tool leaves it after the given statements.
    QString expectedDump(const QString &sql)
    {
        // A separate file in the same directory, so making the expected state leaves the database
        // under test alone.
        const QString reference = m_dir.filePath(QStringLiteral("expected.pdb"));
        if (!makeDropDb(reference, m_dir.path()))
            return QStringLiteral("fixture failed");
        if (!sql.isEmpty()) {
            // With .bail on the tool stops at the first failing statement. Any output counts as a
            // failure, and the returned text cannot equal a dump, so a mistake in a row's
            // statements shows up as a mismatch.
            const QString out = sqlite3Cli(reference, QStringLiteral(".bail on\n") + sql);
            if (!out.isEmpty())
                return QStringLiteral("reference failed: ") + out;
        }
        return cliDump(reference);
    }

    // An empty statement list makes the reference the untouched fixture.
    void expectUnchanged() { EXPECT_EQ(cliDump(m_db), expectedDump(QString())); }

    QTemporaryDir m_dir;
    QString m_db;
};

// ---- one run per row: arguments, status, output, the changes made ----

struct RunCase {
    const char *name;
    QStringList args;
    int exitCode;
    QString out;
    // What the run must have done, as statements for the sqlite3 tool.
    QString changes;
};

// gtest finds this function by its argument type and uses it in messages; without it a failing row
// would be shown as raw bytes.
void PrintTo(const RunCase &c, std::ostream *os)
{
    *os << c.name;
}

class DropTableRun : public DropTableProgram, public ::testing::WithParamInterface<RunCase>
{
};

TEST_P(DropTableRun, LeavesExactlyTheExpectedDatabase)
{
    const RunCase &c = GetParam();
    const ChildResult result = run(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.out, c.out);
    // Errors are expected on standard output as well, so this stream stays empty for failing runs
    // too.
    EXPECT_EQ(result.err, QString());
    // Checked beside the dump because a dump shows tables and rows, not damage in the file's
    // structure.
    EXPECT_EQ(integrityCheck(m_db), QStringLiteral("ok"));
    EXPECT_EQ(cliDump(m_db), expectedDump(c.changes));
}

// Without a colon in the arguments the run drops tables, each together with its <name>_polymorphic
// companion where there is one. A failing name does not stop the run: NoSuch, CResult, Missing
// reports two names, still drops CResult and ends with status 1. For sqlite_sequence the refusal
// comes from SQLite, whereas sqlite_master is not in the table list at all.
const RunCase kDropModeCases[] = {
    {"TablesWithAndWithoutCompanion",
     {"CInventoryItem", "CResult"},
     0,
     kDone,
     "DROP TABLE CInventoryItem; DROP TABLE CInventoryItem_polymorphic; DROP TABLE CResult;"},
    {"CompanionNamedItselfHasNoCompanion",
     {"CInventoryItem_polymorphic"},
     0,
     kDone,
     "DROP TABLE CInventoryItem_polymorphic;"},
    {"ChildTableKeepsItsEmptyCompanionOnlyWhenNotNamed",
     {"CComponent"},
     0,
     kDone,
     "DROP TABLE CComponent; DROP TABLE CComponent_polymorphic;"},
    {"OtherCaseFindsTableAndCompanion",
     {"cinventoryitem"},
     0,
     kDone,
     "DROP TABLE CInventoryItem; DROP TABLE CInventoryItem_polymorphic;"},
    // The table list keeps an entry removed only by its exact case.
    {"OtherCaseTwiceFailsTheSecondDrop",
     {"cinventoryitem", "CINVENTORYITEM"},
     1,
     noTable("CINVENTORYITEM") + "Failed to drop the table : CINVENTORYITEM \n" + kFailed,
     "DROP TABLE CInventoryItem; DROP TABLE CInventoryItem_polymorphic;"},
    {"SameNameTwiceIsNotFoundTheSecondTime",
     {"CResult", "CResult"},
     1,
     "Unable to find the table CResult for dropping\n" + kFailed,
     "DROP TABLE CResult;"},
    {"UnknownNameDoesNotStopTheRun",
     {"NoSuch", "CResult", "Missing"},
     1,
     "Unable to find the table NoSuch for dropping\n"
     "Unable to find the table Missing for dropping\n" +
         kFailed,
     "DROP TABLE CResult;"},
    {"DebugLogDirInAnyCaseMovesTheDatabasePath",
     {"--DebugLogDir", "@DB", "CResult"},
     0,
     kDone,
     "DROP TABLE CResult;"},
    {"DebugLogDirWithDatabaseOnlyIsAnEmptyRun", {"--debuglogdir", "@DB"}, 0, kDone, ""},
    {"DebugLogDirLaterIsATableName",
     {"CResult", "--debuglogdir"},
     1,
     "Unable to find the table --debuglogdir for dropping\n" + kFailed,
     "DROP TABLE CResult;"},
    {"InternalTablesCannotBeDropped",
     {"sqlite_sequence", "sqlite_master"},
     1,
     "Error while executing the statement  1 :: table sqlite_sequence may not be dropped\n"
     "sqlite_sequence Error 1 :: table sqlite_sequence may not be dropped\n"
     "Failed to drop the table : sqlite_sequence \n"
     "Unable to find the table sqlite_master for dropping\n" +
         kFailed,
     ""},
};

// A colon in one argument changes the whole run: the columns listed after it are set to the empty
// string, and a bare name beside it is dropped without its companion. Here a missing or unknown
// table ends the run at once, so in NoSuch:a, CAbc:b the second table keeps its values. Column
// names must match exactly; "CAbc: b" asks for a column that begins with a blank, finds none, and
// the UPDATE has nothing to set.
const RunCase kColumnModeCases[] = {
    {"EmptiesNamedColumnsInEveryRow", {"CAbc:a,b"}, 0, kDone, "UPDATE CAbc SET a='', b='';"},
    {"ColumnOrderOfTheArgumentDoesNotMatter",
     {"CAbc:b,a"},
     0,
     kDone,
     "UPDATE CAbc SET a='', b='';"},
    {"RepeatedAndEmptyColumnNamesCountOnce", {"CAbc:,a,,a,"}, 0, kDone, "UPDATE CAbc SET a='';"},
    {"TableNameInOtherCase", {"cabc:c"}, 0, kDone, "UPDATE CAbc SET c='';"},
    {"BlankAfterCommaKeepsOnlyTheFirstColumn", {"CAbc:a, b"}, 0, kDone, "UPDATE CAbc SET a='';"},
    {"NoMatchingColumnFails",
     {"CAbc: b"},
     1,
     kNoColumn + "Failed to reset column or drop the table : CAbc \n" + kFailed,
     ""},
    {"ColumnNamesKeepTheirCase",
     {"CAbc:A"},
     1,
     kNoColumn + "Failed to reset column or drop the table : CAbc \n" + kFailed,
     ""},
    {"BareTableOrEmptyListDropsWithoutCompanion",
     {"CInventoryItem", "CResult:", "CAbc:c"},
     0,
     kDone,
     "DROP TABLE CInventoryItem; DROP TABLE CResult; UPDATE CAbc SET c='';"},
    {"MissingTableNameStopsTheRun",
     {":a", "CAbc:b"},
     1,
     "Table name is not provided in the commandline\n" + kFailed,
     ""},
    {"TwoSeparatorsGiveNoTableName",
     {"CAbc:a:b"},
     1,
     "Table name is not provided in the commandline\n" + kFailed,
     ""},
    {"SameTableTwiceStopsAtTheSecond",
     {"CAbc:a", "CAbc:b", "CResult"},
     1,
     "CAbc table is not present in the DB\n" + kFailed,
     "UPDATE CAbc SET a='';"},
    {"UnknownTableStopsTheRun",
     {"NoSuch:a", "CAbc:b"},
     1,
     "NoSuch table is not present in the DB\n" + kFailed,
     ""},
};

// Names an attacker could pass: only a table or column that the database
// itself lists under exactly that name is ever touched.
const RunCase kHostileNameCases[] = {
    {"TableNamedLikeAStatementIsDroppedItself",
     {kEvil},
     0,
     kDone,
     "DROP TABLE \"evil\"\"; DROP TABLE CResult; --\";"
     "DROP TABLE \"evil\"\"; DROP TABLE CResult; --_polymorphic\";"},
    {"StatementAfterAKnownName",
     {"CResult; DROP TABLE CAbc"},
     1,
     "Unable to find the table CResult; DROP TABLE CAbc for dropping\n" + kFailed,
     ""},
    {"QuoteClosingTheIdentifier",
     {"CResult\" ; DROP TABLE \"CAbc"},
     1,
     "Unable to find the table CResult\" ; DROP TABLE \"CAbc for dropping\n" + kFailed,
     ""},
    {"AlwaysTrueCondition",
     {"CAbc' OR '1'='1"},
     1,
     "Unable to find the table CAbc' OR '1'='1 for dropping\n" + kFailed,
     ""},
    {"QuoteAndSemicolonInRealNames",
     {"it's", "semi;colon"},
     0,
     kDone,
     "DROP TABLE \"it's\"; DROP TABLE \"semi;colon\";"},
    {"ColumnsWithQuoteAndBlankInTheirNames",
     {"semi;colon:x\"y,p q"},
     0,
     kDone,
     "UPDATE \"semi;colon\" SET \"x\"\"y\"='', \"p q\"='';"},
    {"AssignmentSmuggledIntoAColumnName",
     {"CAbc:a\"='x', \"b"},
     1,
     kNoColumn + "Failed to reset column or drop the table : CAbc \n" + kFailed,
     ""},
    {"ExpressionAsColumnName",
     {"CAbc:a=a||'x'"},
     1,
     kNoColumn + "Failed to reset column or drop the table : CAbc \n" + kFailed,
     ""},
    {"StatementAsColumnName",
     {"CAbc:c;DROP TABLE CResult"},
     1,
     kNoColumn + "Failed to reset column or drop the table : CAbc \n" + kFailed,
     ""},
    {"ColumnOfTheTableNamedLikeAStatement",
     {kEvil + ":v"},
     0,
     kDone,
     "UPDATE \"evil\"\"; DROP TABLE CResult; --\" SET v='';"},
};

std::string caseName(const ::testing::TestParamInfo<RunCase> &info)
{
    // The name becomes part of the test's name, so it must be unique within its table and use only
    // letters, digits and underscores.
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(DropMode, DropTableRun, ::testing::ValuesIn(kDropModeCases), caseName);
INSTANTIATE_TEST_SUITE_P(ColumnMode, DropTableRun, ::testing::ValuesIn(kColumnModeCases), caseName);
INSTANTIATE_TEST_SUITE_P(HostileNames, DropTableRun, ::testing::ValuesIn(kHostileNameCases),
                         caseName);

// ---- runs that never reach the database ----

TEST_F(DropTableProgram, TooFewArgumentsPrintUsageAndTouchNothing)
{
    const QString missing = m_dir.filePath(QStringLiteral("missing.pdb"));
    struct stat before {
    };
    ASSERT_EQ(stat(QFile::encodeName(m_db).constData(), &before), 0);
    // No argument at all, a database without a table name, and the same with a file that does not
    // exist: each is one argument short and must end in the usage text.
    const QStringList cases[] = {{kProgram}, {kProgram, m_db}, {kProgram, missing}};
    for (const QStringList &argv : cases) {
        SCOPED_TRACE(argv.join(QLatin1Char(' ')).toStdString());
        const ChildResult result = runChild(argv, m_dir.path());
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, usage(kProgram));
        EXPECT_EQ(result.err, QString());
    }
    // SQLite creates a missing file when it opens one for writing, so its absence shows that no
    // such open took place.
    EXPECT_FALSE(QFile::exists(missing));
    struct stat after {
    };
    ASSERT_EQ(stat(QFile::encodeName(m_db).constData(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // The modification time shows a write even where it left the same content behind.
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    expectUnchanged();
}

TEST_F(DropTableProgram, UsageNamesTheProgramAsInvoked)
{
    // A marker-like text in the invocation name is printed as it stands.
    const QString link = m_dir.filePath(QStringLiteral("drop%2%1"));
    // A symbolic link lets the same program start under another name, whose %2%1 would spoil the
    // output if it were treated as a pattern.
    ASSERT_TRUE(QFile::link(kProgram, link));
    const ChildResult result = runChild({link, m_db}, m_dir.path());
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, usage(link));
}

// ---- databases that are not what they should be ----

TEST_F(DropTableProgram, MissingDatabaseIsRefusedAndNothingIsMade)
{
    const QString typed = m_dir.filePath(QStringLiteral("nonexist.db"));
    // run() puts m_db in place of @DB, so this points the program at the missing file.
    m_db = typed;
    // One argument for each mode, because both must refuse the file before doing anything.
    for (const char *argument : {"foo", "CAbc:a"}) {
        SCOPED_TRACE(argument);
        const ChildResult result = run({argument});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out,
                  "Unable to open the database file " + typed + ": it does not exist\n");
        EXPECT_FALSE(QFile::exists(typed));
        EXPECT_FALSE(QFile::exists(typed + "-wal"));
        EXPECT_FALSE(QFile::exists(typed + "-journal"));
    }
}

TEST_F(DropTableProgram, FileThatIsNoDatabaseStaysAsItWas)
{
    const QString path = m_dir.filePath(QStringLiteral("notes.txt"));
    QByteArray text;
    // Makes the text much longer than SQLite's 100-byte header, so the content is what gets
    // judged; an empty file would pass as a new database.
    for (int i = 0; i < 200; ++i)
        text += "CResult is not a table of this file, line " + QByteArray::number(i) + "\n";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(text), text.size());
    file.close();
    m_db = path;
    const QString notADb =
        QStringLiteral("Error while executing the statement  26 :: file is not a database\n");
    // Failing to set the journal mode does not end the run. The program goes on to read the table
    // list, fails again with code 26, and then finds none of the names.
    const QString configure = notADb + "Failed to enable WAL journal mode\n";
    const QString catalogue = notADb + "sqlite_master Error 26 :: file is not a database\n";

    const ChildResult dropped = run({"CResult", "CAbc"});
    EXPECT_EQ(dropped.exitCode, 1);
    EXPECT_EQ(dropped.out, configure + catalogue +
                               "Unable to find the table CResult for dropping\n"
                               "Unable to find the table CAbc for dropping\n" +
                               kFailed);
    // Column mode stops at the first table it cannot find, so here one message follows the two
    // failures.
    const ChildResult emptied = run({"CAbc:a"});
    EXPECT_EQ(emptied.exitCode, 1);
    EXPECT_EQ(emptied.out,
              configure + catalogue + "CAbc table is not present in the DB\n" + kFailed);

    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Compared byte by byte, since neither dump nor integrity check can be used on a file that is
    // no database.
    EXPECT_EQ(file.readAll(), text);
    EXPECT_FALSE(QFile::exists(path + "-wal"));
    struct stat info {
    };
    ASSERT_EQ(stat(QFile::encodeName(path).constData(), &info), 0);
    // The file was made by QFile just above, so 0644 presumes that the tests run with a umask of
    // 022.
    EXPECT_EQ(info.st_mode & 07777, 0644u) << "the utility changes no file's mode";
}

// The utility never changes a database's mode: not on a run that finds
// nothing to do, and not when root writes to a file marked read-only.
TEST_F(DropTableProgram, RunsKeepTheDatabaseMode)
{
    struct Case {
        const char *name;
        mode_t mode;
        QStringList args;
        bool needsRoot;
    };
    const Case cases[] = {
        {"nothing to drop", 0644, {"CMissing"}, false},
        {"a table dropped", 0640, {"CResult"}, false},
        {"read-only file written by root", 0444, {"CResult"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Write permission is not enforced for root, so root can write to a file of mode 0444; for
        // another user this row would test something else.
        if (c.needsRoot && geteuid() != 0)
            continue;
        // The companions go together with the old file, so that a log left from the row before
        // cannot be applied to the new database.
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(m_db + suffix);
        ASSERT_TRUE(makeDropDb(m_db, m_dir.path()));
        ASSERT_EQ(chmod(QFile::encodeName(m_db).constData(), c.mode), 0);
        // The result is not looked at: one row fails by design, and the mode has to be kept either
        // way.
        run(c.args);
        struct stat info {
        };
        ASSERT_EQ(stat(QFile::encodeName(m_db).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, c.mode);
    }
}

// A user who may read but not write the file: every change fails and the
// file keeps its content and mode.
TEST_F(DropTableProgram, ReadOnlyDatabaseIsLeftUnchanged)
{
    // Only root may switch to another user id, so the test is skipped otherwise.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program as another user";
    // QTemporaryDir makes its directory accessible to the owner alone. With 0755 the other user
    // can reach the database but still cannot create files beside it.
    ASSERT_EQ(chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
    ASSERT_EQ(chmod(QFile::encodeName(m_db).constData(), 0644), 0);
    // The list ends with the database path, so each run below only appends its table arguments.
    // The -- keeps setpriv from reading them as its own options.
    const QStringList asNobody{QStringLiteral("setpriv"),
                               QStringLiteral("--reuid=65534"),
                               QStringLiteral("--regid=65534"),
                               QStringLiteral("--clear-groups"),
                               QStringLiteral("--"),
                               kProgram,
                               m_db};
    const QString readOnly = QStringLiteral("attempt to write a readonly database");

    const ChildResult dropped = runChild(asNobody + QStringList{"CResult"}, m_dir.path());
    EXPECT_EQ(dropped.exitCode, 1);
    // Code 8 is SQLite's read-only error. The message and the closing lines are checked
    // separately, without fixing what is printed before them.
    EXPECT_TRUE(dropped.out.contains(QStringLiteral("Error 8 :: ") + readOnly))
        << dropped.out.toStdString();
    EXPECT_TRUE(dropped.out.endsWith("Failed to drop the table : CResult \n" + kFailed))
        << dropped.out.toStdString();

    const ChildResult emptied = runChild(asNobody + QStringList{"CAbc:a"}, m_dir.path());
    EXPECT_EQ(emptied.exitCode, 1);
    EXPECT_TRUE(emptied.out.contains(QStringLiteral("8 :: ") + readOnly))
        << emptied.out.toStdString();
    EXPECT_TRUE(
        emptied.out.endsWith("Failed to reset column or drop the table : CAbc \n" + kFailed))
        << emptied.out.toStdString();

    struct stat info {
    };
    ASSERT_EQ(stat(QFile::encodeName(m_db).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(integrityCheck(m_db), QStringLiteral("ok"));
    // Both runs have to be without effect, as the dump is taken once after the two of them.
    expectUnchanged();
}

// Another process holds the database: the program waits for it instead of
// failing, and then does its work on what the other process committed.
TEST_F(DropTableProgram, WaitsForAnotherProcessHoldingTheDatabase)
{
    Sqlite3Shell holder(m_db);
    ASSERT_TRUE(holder.running());
    // The exclusive transaction stays open after this input. The marker is printed after the
    // insert, so reading it proves that the lock is held.
    holder.send(
        QStringLiteral("BEGIN EXCLUSIVE;\n"
                       "INSERT INTO CAbc VALUES (9, -1, '', 'c', '', '', 'a9', 'b9', 'c9');\n"
                       ".print locked\n"));
    // readUntil() gives back what came before the marker; anything there would be an error from
    // the shell.
    ASSERT_EQ(holder.readUntil("locked"), QByteArray());

    // Started without waiting for its end, because the lock is released by this test while the
    // program runs.
    const pid_t pid = startChild(
        {kProgram, m_db, QStringLiteral("CAbc:a"), QStringLiteral("CResult")}, m_dir.path());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child is still running and does not collect it, so
    // finishChild() can still fetch the exit status afterwards.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "finished while the database was held";

    holder.send(QStringLiteral("COMMIT;\n.print released\n"));
    EXPECT_EQ(holder.readUntil("released"), QByteArray());
    holder.finish();
    const ChildResult result = finishChild(pid, m_dir.path());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, kDone);
    EXPECT_EQ(integrityCheck(m_db), QStringLiteral("ok"));
    // The row the other process inserted must be there with its column a emptied too: the program
    // worked on the committed state and not on one read before the wait.
    EXPECT_EQ(cliDump(m_db),
              expectedDump("INSERT INTO CAbc VALUES (9, -1, '', 'c', '', '', 'a9', 'b9', 'c9');"
                           "UPDATE CAbc SET a=''; DROP TABLE CResult;"));
}

} // namespace
