// vrrux_drop_table_x64 on a 1 GiB database in the record-table layout:
// dropping 200 tables with their link tables, and emptying one column of
// a table of one million rows, against the sqlite3 tool running the same
// statements. Every run works on a fresh copy of the same file, made
// while the clock is stopped.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Times an external utility and the sqlite3 tool as they drop many tables or clear one column. The
// Fixture singleton generates the source database on first use, and timedOnCopy() puts a new copy
// in the work path before each iteration, then runs a body that starts one process on it. The
// utility receives its orders as arguments, sqlite3 as SQL on standard input. A missing source, a
// failed copy or a body that returns false turns the result into an error.
const int kTables = 200;
// 200 tables of 1280 rows of 4 KiB: 1 GiB.
const int kRowsPerTable = 1280;
const int kPayloadBytes = 4096;
const int kBigRows = 1000000;

// The generating script, the utility's arguments and the DROP statements all take their names from
// here, so they stay in step.
QString tableName(int i)
{
    return QStringLiteral("CEngineTable%1").arg(i);
}

// With -bail the tool stops at the first failing statement and exits non-zero, so the exit code
// speaks for the whole script.
bool runSqlite(const QString &db, const QByteArray &script)
{
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"), {QStringLiteral("-bail"), db});
    if (!sqlite.waitForStarted())
        return false;
    sqlite.write(script);
    // sqlite3 reads until end of input; without this it would wait for more and the unlimited wait
    // below would not end.
    sqlite.closeWriteChannel();
    // No time limit, since writing the source can outlast the default of 30 seconds.
    sqlite.waitForFinished(-1);
    return sqlite.exitStatus() == QProcess::NormalExit && sqlite.exitCode() == 0;
}

// The source database, written once per process by the sqlite3 tool.
class Fixture
{
public:
    static Fixture &instance()
    {
        static Fixture fixture;
        return fixture;
    }
    bool ok() const { return m_ok; }
    QString source() const { return m_dir.filePath(QStringLiteral("source.pdb")); }
    QString work() const { return m_dir.filePath(QStringLiteral("work.pdb")); }

    // A fresh copy of the source for one run.
    bool copy() const
    {
        // The empty suffix removes the database itself, because QFile::copy does not overwrite.
        // The others are SQLite's side files: a journal or WAL left by the previous run could be
        // applied to the new copy.
        for (const char *suffix : {"", "-wal", "-shm", "-journal"})
            QFile::remove(work() + QLatin1String(suffix));
        return QFile::copy(source(), work());
    }

private:
    // The directory holds the source and the work copy together, so the temporary file system
    // needs room for more than 2 GB. It is removed when the static fixture is destroyed at exit.
    Fixture() : m_dir(QDir::temp().filePath(QStringLiteral("kiv-droptable-bench-XXXXXX")))
    {
        // Generation needs no crash protection, so journal and syncs are off and a single
        // transaction spans the script. Neither setting is stored in the file, so the timed runs
        // do not inherit them.
        QByteArray script = "PRAGMA journal_mode=OFF;\nPRAGMA synchronous=OFF;\nBEGIN;\n";
        const QByteArray bookkeeping =
            "h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, attachable_id_h_LONGLONG "
            "INTEGER, attachable_type_h_STRING TEXT, created_at_h_STRING TEXT, update_at_h_STRING "
            "TEXT, skunumber_h_STRING TEXT";
        // Each table gets a link table with an index on parent_id and one link row per record. The
        // recursive query starts at 1 and adds i + 1 while i < 1280, so it yields 1 to 1280, used
        // as the record ids.
        for (int i = 0; i < kTables; ++i) {
            const QByteArray t = tableName(i).toLatin1();
            script += "CREATE TABLE " + t + " (" + bookkeeping +
                      ", Name_h_STRING TEXT, Payload_h_STRING BLOB);\n"
                      "CREATE TABLE " +
                      t +
                      "_polymorphic (h_id INTEGER PRIMARY KEY "
                      "AUTOINCREMENT, parent_id INTEGER NOT NULL, child_id INTEGER NOT NULL, "
                      "child_type TEXT NOT NULL, child_name TEXT NOT NULL);\n"
                      "CREATE INDEX " +
                      t + "_index_TWO ON " + t +
                      "_polymorphic (parent_id);\n"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                      QByteArray::number(kRowsPerTable) + ") INSERT INTO " + t +
                      " SELECT i, -1, '', 'c', '', '', 'row' || i, randomblob(" +
                      QByteArray::number(kPayloadBytes) +
                      ") FROM n;\n"
                      "INSERT INTO " +
                      t +
                      "_polymorphic (parent_id, child_id, child_type, "
                      "child_name) SELECT h_id_h_LONGLONG, h_id_h_LONGLONG, 'CChild', 'Child' "
                      "FROM " +
                      t + ";\n";
        }
        // No link table here; column a holds a1 to a1000000, so each row has text to clear.
        script += "CREATE TABLE CBigTable (" + bookkeeping +
                  ", a TEXT, b TEXT, c TEXT);\n"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  QByteArray::number(kBigRows) +
                  ") INSERT INTO CBigTable SELECT i, -1, '', 'c', '', '', 'a' || i, 'b' || i, "
                  "'c' || i FROM n;\nCOMMIT;\n";
        m_ok = m_dir.isValid() && runSqlite(source(), script);
        if (!m_ok)
            fprintf(stderr, "droptable_bench: cannot write the source database\n");
    }

    QTemporaryDir m_dir;
    bool m_ok = false;
};

// The work file is the first argument. After it come either table names to drop or one
// table:column to empty.
bool runUtility(const QStringList &arguments)
{
    QProcess utility;
    utility.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    utility.start(QStringLiteral(DROP_TABLE_PATH),
                  QStringList{Fixture::instance().work()} + arguments);
    utility.waitForFinished(-1);
    // Output is read and dropped so that it does not mix with the benchmark report; errors are
    // forwarded.
    utility.readAllStandardOutput();
    return utility.exitStatus() == QProcess::NormalExit && utility.exitCode() == 0;
}

QStringList allTables()
{
    QStringList names;
    for (int i = 0; i < kTables; ++i)
        names << tableName(i);
    return names;
}

// Two statements per name, 400 in all, where the utility is given only the 200 record tables. The
// indexes need no statement of their own, as SQLite drops them with their table.
QByteArray dropStatements()
{
    QByteArray script;
    for (const QString &name : allTables()) {
        const QByteArray t = name.toLatin1();
        script += "DROP TABLE \"" + t + "\";\nDROP TABLE \"" + t + "_polymorphic\";\n";
    }
    return script;
}

// Runs body once per iteration on a fresh copy; the copy is not timed.
template <typename Body> void timedOnCopy(benchmark::State &state, Body body)
{
    // Fetched before the loop, so generating the database is never part of a timing.
    Fixture &fixture = Fixture::instance();
    if (!fixture.ok()) {
        state.SkipWithError("no source database");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const bool copied = fixture.copy();
        state.ResumeTiming();
        // The body is not run after a failed copy, when the work file may be absent or incomplete.
        if (!copied || !body()) {
            state.SkipWithError("run failed");
            break;
        }
    }
}

void BM_DropTables(benchmark::State &state)
{
    timedOnCopy(state, [] { return runUtility(allTables()); });
}

void BM_DropTables_Baseline(benchmark::State &state)
{
    timedOnCopy(state, [] { return runSqlite(Fixture::instance().work(), dropStatements()); });
}

void BM_EmptyColumn(benchmark::State &state)
{
    timedOnCopy(state, [] { return runUtility({QStringLiteral("CBigTable:a")}); });
}

void BM_EmptyColumn_Baseline(benchmark::State &state)
{
    timedOnCopy(state, [] {
        // Without a WHERE clause all 1,000,000 rows are rewritten, and the column becomes empty
        // text rather than NULL.
        return runSqlite(Fixture::instance().work(), "UPDATE \"CBigTable\" SET \"a\"='';\n");
    });
}

// One fixed iteration: the work uses up its input, and the library would otherwise repeat the run,
// with a new copy each time, to reach its minimum time. Real time is used because the work happens
// in a child process.
BENCHMARK(BM_DropTables)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DropTables_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_EmptyColumn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_EmptyColumn_Baseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
