// The stage's self discovery read on a "BaselineDB.pdb" of 20,000
// components and 60,000 keys, with a package directory holding a file for
// every tenth component, against the sqlite3 tool running the same two
// queries on the same file in the same run. The difference is the cost of
// the database layer around the queries and the directory comparison.
#include "app/staging/stagecommandexecutor.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

const int kComponents = 20000;
const int kKeysPerComponent = 3;

// Runs one script through the sqlite3 tool on its standard input. With -bail the tool stops at the
// first failing statement and exits nonzero, so true means that every statement ran. When out is
// given it receives the output even if the result is false.
bool runSqlite(const QString &db, const QByteArray &script, QByteArray *out = nullptr)
{
    QProcess sqlite;
    sqlite.start(QStringLiteral("sqlite3"), {QStringLiteral("-bail"), db});
    if (!sqlite.waitForStarted())
        return false;
    sqlite.write(script);
    // Closing the channel gives sqlite3 its end of input. Without it the tool would wait for more
    // statements, and the wait below, which has no time limit, would never return.
    sqlite.closeWriteChannel();
    sqlite.waitForFinished(-1);
    if (out)
        *out = sqlite.readAllStandardOutput();
    return sqlite.exitStatus() == QProcess::NormalExit && sqlite.exitCode() == 0;
}

class Fixture
{
public:
    static Fixture &instance()
    {
        // Built on the first call and kept until the process ends. Both rows call this before
        // their loops, so they query the same database and its creation is not timed.
        static Fixture fixture;
        return fixture;
    }
    bool ok() const { return m_ok; }
    QString database() const { return m_dir.filePath(QStringLiteral("db/BaselineDB.pdb")); }
    QString packages() const { return m_dir.filePath(QStringLiteral("packages")); }

private:
    Fixture() : m_dir(QDir::temp().filePath(QStringLiteral("kiv-selfdiscovery-bench-XXXXXX")))
    {
        // The index (i + k) % 5 moves on by one for each key, so the three keys of a component
        // have three different paths. Component 4 takes indexes 4, 0 and 1.
        static const char *const paths[] = {":sd:0", "/firmware/slot:NIC:1", "pci:0000:00:1f.0",
                                            "/firmware/other", "/x/firmware/y:sactrl:2"};
        // A single transaction holds all 80,000 inserts; otherwise SQLite would commit each one
        // separately.
        QByteArray script = "PRAGMA journal_mode=OFF;\nBEGIN;\n"
                            "CREATE TABLE CComponent (h_id_h_LONGLONG INTEGER PRIMARY KEY, "
                            "attachable_id_h_LONGLONG INTEGER, component_file_name_h_STRING "
                            "TEXT);\n"
                            "CREATE TABLE CSWKey (h_id_h_LONGLONG INTEGER PRIMARY KEY, "
                            "attachable_id_h_LONGLONG INTEGER, sw_key_expected_path_h_STRING "
                            "TEXT);\n";
        int key = 0;
        for (int i = 1; i <= kComponents; ++i) {
            // The test for 7 comes first, so component 77, divisible by both, ends in .nqexe and
            // not .zip.
            const char *ending = i % 7 == 0 ? ".nqexe" : (i % 11 == 0 ? ".zip" : ".rpm");
            script += "INSERT INTO CComponent VALUES (" + QByteArray::number(i) + ", -1, 'comp-" +
                      QByteArray::number(i) + ending + "');\n";
            for (int k = 0; k < kKeysPerComponent; ++k)
                script += "INSERT INTO CSWKey VALUES (" + QByteArray::number(++key) + ", " +
                          QByteArray::number(i) + ", '" + paths[(i + k) % 5] + "');\n";
        }
        script += "COMMIT;\n";
        // The order matters: sqlite3 creates the database file but not its parent directory.
        m_ok = m_dir.isValid() && QDir().mkpath(QFileInfo(database()).path()) &&
               QDir().mkpath(packages()) && runSqlite(database(), script);
        // Components 1, 11, 21 and so on up to 19,991 give 2,000 empty files.
        for (int i = 1; m_ok && i <= kComponents; i += 10) {
            QFile f(packages() + QStringLiteral("/comp-%1.rpm").arg(i));
            m_ok = f.open(QIODevice::WriteOnly);
        }
    }

    QTemporaryDir m_dir;
    bool m_ok = false;
};

void BM_SelfDiscovery(benchmark::State &state)
{
    Fixture &f = Fixture::instance();
    if (!f.ok()) {
        state.SkipWithError("fixture");
        return;
    }
    CStageCommandExecutor executor(true, true, nullptr, nullptr, CCommandExecutorSharedPtr(),
                                   QSharedPointer<CSecurityUtility>(), false, false);
    for (auto _ : state) {
        // A fresh list for each pass, so none starts with the results of the one before.
        QStringList list;
        if (executor.readSelfDiscoveryComponents(list, f.database(), f.packages()) != 0) {
            state.SkipWithError("read failed");
            return;
        }
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_SelfDiscovery)->Unit(benchmark::kMillisecond);

void BM_SelfDiscovery_Baseline(benchmark::State &state)
{
    Fixture &f = Fixture::instance();
    if (!f.ok()) {
        state.SkipWithError("fixture");
        return;
    }
    // The query texts come from the executor itself, so the baseline follows a change to them. The
    // tool needs the closing semicolons to run them.
    const QByteArray script = CStageCommandExecutor::selfDiscoveryQuery().toUtf8() + ";\n" +
                              CStageCommandExecutor::knownComponentsQuery().toUtf8() + ";\n";
    for (auto _ : state) {
        QByteArray out;
        if (!runSqlite(f.database(), script, &out)) {
            state.SkipWithError("sqlite3 failed");
            return;
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_SelfDiscovery_Baseline)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
