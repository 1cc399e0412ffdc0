// 10,000 records with one child each, inserted and loaded through the
// record layer, against the same rows written and read with raw prepared
// sqlite3 statements: with one transaction per record, as the layer
// commits each record (the fair baseline), and with all rows in one
// transaction (the physical limit, without a commit's wait per record).
#include "dbconnectionpool.h"
#include "hintentinheritor.h"

#include <QByteArray>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <benchmark/benchmark.h>

namespace {

// Times inserting parent and child records and then loading them back, once through the record
// classes and once through sqlite3 directly. A timed pass begins with a new database file from
// freshDatabase(), whose schema both routes share. Inserts collect the parent ids, and the load
// phase starts after the last insert and looks the rows up by those ids. The raw route takes a
// flag that selects one transaction per record or one for the whole batch; the record route has no
// such switch.
const int kRecords = 10000;

// The member Value, set as a string, corresponds to the column Value_h_STRING in kSchema, and the
// class name to the table. Renaming either here means changing the schema and the raw SQL too.
class CBenchChild : public CHIntentInheritor
{
public:
    CBenchChild()
    {
        setClassName(QStringLiteral("CBenchChild"));
        setString(QStringLiteral("Value"), QString());
        enablePersistence();
    }
    // clone() copies the current member values, while newInstance() runs the default constructor
    // and starts with an empty Value.
    CHIntent *clone() const override { return new CBenchChild(*this); }
    CHIntent *newInstance() const override { return new CBenchChild(); }
};

class CBenchParent : public CHIntentInheritor
{
public:
    CBenchParent()
    {
        setClassName(QStringLiteral("CBenchParent"));
        setString(QStringLiteral("Name"), QString());
        setLongLong(QStringLiteral("Count"), 0);
        const CBenchChild child;
        // Puts a child in place at construction, so the insert loop can fetch it with getHIntent()
        // and fill it in.
        setHIntent(QStringLiteral("Child"), &child);
        enablePersistence();
    }
    CHIntent *clone() const override { return new CBenchParent(*this); }
    CHIntent *newInstance() const override { return new CBenchParent(); }
};

// Column order matters: the raw loader uses SELECT * and reads Count as column 2 and the child's
// Value as column 1, counting from 0. The raw route adds no rows to CBenchChild_polymorphic,
// because a child has no child of its own.
const char *const kSchema =
    "CREATE TABLE CBenchParent (h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT,"
    " Name_h_STRING TEXT, Count_h_LONGLONG INTEGER, Child_h_HINTENT TEXT,"
    " attachable_id_h_LONGLONG INTEGER, attachable_type_h_STRING TEXT,"
    " created_at_h_STRING TEXT, update_at_h_STRING TEXT);"
    "CREATE TABLE CBenchChild (h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT,"
    " Value_h_STRING TEXT, attachable_id_h_LONGLONG INTEGER, attachable_type_h_STRING TEXT,"
    " created_at_h_STRING TEXT, update_at_h_STRING TEXT);"
    "CREATE TABLE CBenchParent_polymorphic (h_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent_id INTEGER, child_id INTEGER, child_type TEXT, child_name TEXT);"
    "CREATE TABLE CBenchChild_polymorphic (h_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent_id INTEGER, child_id INTEGER, child_type TEXT, child_name TEXT);"
    // Link tables are searched by parent, as the utility's schema indexes them.
    "CREATE INDEX CBenchParent_parent ON CBenchParent_polymorphic (parent_id);"
    "CREATE INDEX CBenchChild_parent ON CBenchChild_polymorphic (parent_id);";

// A fresh database with the tables, in WAL mode as the pool sets it.
QString freshDatabase(QTemporaryDir &dir, int round)
{
    // The round number gives each pass its own file, such as bench1.pdb and then bench2.pdb. The
    // CREATE TABLE statements have no IF NOT EXISTS, so they would fail on a file already used.
    const QString path = dir.filePath(QStringLiteral("bench%1.pdb").arg(round));
    sqlite3 *db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    // WAL mode is stored in the database file, so it still applies when another connection opens
    // the path later.
    sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return path;
}

void insertLoadThroughRecords(benchmark::State &state)
{
    // Static, so registration happens once even though two benchmarks share this function and the
    // framework may call it repeatedly.
    static const CHIntentRegistrar<CBenchChild> child(QStringLiteral("CBenchChild"));
    static const CHIntentRegistrar<CBenchParent> parent(QStringLiteral("CBenchParent"));
    QTemporaryDir dir;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The pool is reset before it gets the new path, so that this pass does not continue on
        // the previous file. Creating the database is excluded from the time.
        CDBConnectionPool::getInstance()->reset();
        CDBConnectionPool::getInstance()->setDatabasePath(freshDatabase(dir, ++round));
        state.ResumeTiming();
        QList<int> ids;
        ids.reserve(kRecords);
        for (int i = 0; i < kRecords; ++i) {
            CBenchParent record;
            record.setString(QStringLiteral("Name"), QStringLiteral("record %1").arg(i));
            record.setLongLong(QStringLiteral("Count"), i);
            bool ok = false;
            // The child must be filled in before insert(), which is called on the parent alone.
            record.getHIntent(QStringLiteral("Child"), ok)
                ->setString(QStringLiteral("Value"), QStringLiteral("child %1").arg(i));
            ids << record.insert();
        }
        qint64 sum = 0;
        for (int id : ids) {
            // A newly built parent is passed to loadById(), and the handle is then replaced by the
            // result.
            HSharedPtr record(new CBenchParent());
            bool ok = false;
            record = CHIntent::loadById(
                record,
                QStringLiteral(
                    "SELECT h_id_h_LONGLONG FROM CBenchParent WHERE h_id_h_LONGLONG = %1")
                    .arg(id),
                ok);
            // Using a member of the loaded record gives the load a visible result; with all
            // records present the sum is 49,995,000.
            sum += record->getLongLong(QStringLiteral("Count"), ok);
            benchmark::DoNotOptimize(record->getHIntent(QStringLiteral("Child"), ok));
        }
        benchmark::DoNotOptimize(sum);
    }
    // Done while dir still exists, because its destructor deletes the database files when the
    // function returns.
    CDBConnectionPool::getInstance()->reset();
}

// With the flag true, a pass makes 10,000 transactions of three inserts; with it false, one
// transaction holds all 30,000. Opening the connection, preparing statements and closing are
// inside the timed part.
void insertLoadRaw(benchmark::State &state, bool transactionPerRecord)
{
    QTemporaryDir dir;
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QByteArray path = freshDatabase(dir, ++round).toUtf8();
        state.ResumeTiming();
        sqlite3 *db = nullptr;
        sqlite3_open_v2(path.constData(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr);
        sqlite3_stmt *insertParent = nullptr;
        sqlite3_stmt *insertChild = nullptr;
        sqlite3_stmt *insertLink = nullptr;
        // ?3 appears twice, so one bind fills both the created and the updated column. The -1 and
        // empty text stand in the attachable columns of a parent that belongs to no other record.
        sqlite3_prepare_v2(db,
                           "INSERT INTO CBenchParent (Name_h_STRING, Count_h_LONGLONG, "
                           "Child_h_HINTENT, attachable_id_h_LONGLONG, attachable_type_h_STRING, "
                           "created_at_h_STRING, update_at_h_STRING) VALUES (?1, ?2, "
                           "'CBenchChild', -1, '', ?3, ?3)",
                           -1, &insertParent, nullptr);
        sqlite3_prepare_v2(db,
                           "INSERT INTO CBenchChild (Value_h_STRING, attachable_id_h_LONGLONG, "
                           "attachable_type_h_STRING, created_at_h_STRING, update_at_h_STRING) "
                           "VALUES (?1, ?2, 'CBenchParent', ?3, ?3)",
                           -1, &insertChild, nullptr);
        sqlite3_prepare_v2(db,
                           "INSERT INTO CBenchParent_polymorphic (parent_id, child_id, child_type, "
                           "child_name) VALUES (?1, ?2, 'CBenchChild', 'Child')",
                           -1, &insertLink, nullptr);
        // One fixed literal serves all rows, so the baseline spends no time formatting dates.
        const char *stamp = "Mar-07-2024 02:05:09:042 pm";
        if (!transactionPerRecord)
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        QList<qint64> ids;
        for (int i = 0; i < kRecords; ++i) {
            // IMMEDIATE takes the write lock at the start instead of at the first insert.
            if (transactionPerRecord)
                sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            const QByteArray name = QStringLiteral("record %1").arg(i).toUtf8();
            const QByteArray value = QStringLiteral("child %1").arg(i).toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the text, since name dies with this iteration
            // while the statement lives on. The stamp is a literal, so SQLITE_STATIC suffices
            // there.
            sqlite3_bind_text(insertParent, 1, name.constData(), name.size(), SQLITE_TRANSIENT);
            sqlite3_bind_int64(insertParent, 2, i);
            sqlite3_bind_text(insertParent, 3, stamp, -1, SQLITE_STATIC);
            sqlite3_step(insertParent);
            // A stepped statement must be reset before it can be bound again for the next record.
            sqlite3_reset(insertParent);
            // Must be read before the child insert, which replaces the connection's last rowid.
            const qint64 parentId = sqlite3_last_insert_rowid(db);
            sqlite3_bind_text(insertChild, 1, value.constData(), value.size(), SQLITE_TRANSIENT);
            sqlite3_bind_int64(insertChild, 2, parentId);
            sqlite3_bind_text(insertChild, 3, stamp, -1, SQLITE_STATIC);
            sqlite3_step(insertChild);
            sqlite3_reset(insertChild);
            sqlite3_bind_int64(insertLink, 1, parentId);
            // By now the last rowid is the child's. In a new database the first record therefore
            // links parent 1 to child 1.
            sqlite3_bind_int64(insertLink, 2, sqlite3_last_insert_rowid(db));
            sqlite3_step(insertLink);
            sqlite3_reset(insertLink);
            if (transactionPerRecord)
                sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            ids << parentId;
        }
        // Committing before the load phase counts the batch's commit in the time and leaves the
        // reads outside any explicit transaction in both modes.
        if (!transactionPerRecord)
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

        sqlite3_stmt *readParent = nullptr;
        sqlite3_stmt *readLinks = nullptr;
        sqlite3_stmt *readChild = nullptr;
        sqlite3_prepare_v2(db, "SELECT * FROM CBenchParent WHERE h_id_h_LONGLONG = ?1", -1,
                           &readParent, nullptr);
        sqlite3_prepare_v2(db,
                           "SELECT child_id, child_type, child_name FROM CBenchParent_polymorphic "
                           "WHERE parent_id = ?1",
                           -1, &readLinks, nullptr);
        sqlite3_prepare_v2(db, "SELECT * FROM CBenchChild WHERE h_id_h_LONGLONG = ?1", -1,
                           &readChild, nullptr);
        qint64 sum = 0;
        for (qint64 id : ids) {
            sqlite3_bind_int64(readParent, 1, id);
            // The id is the primary key, so one step finds the only possible row; the reset then
            // ends the read.
            if (sqlite3_step(readParent) == SQLITE_ROW)
                sum += sqlite3_column_int64(readParent, 2);
            sqlite3_reset(readParent);
            sqlite3_bind_int64(readLinks, 1, id);
            // readLinks stays open while readChild is bound, stepped and reset for each link,
            // which works because they are separate statements. Here each parent has one link.
            while (sqlite3_step(readLinks) == SQLITE_ROW) {
                sqlite3_bind_int64(readChild, 1, sqlite3_column_int64(readLinks, 0));
                if (sqlite3_step(readChild) == SQLITE_ROW)
                    benchmark::DoNotOptimize(sqlite3_column_text(readChild, 1));
                sqlite3_reset(readChild);
            }
            sqlite3_reset(readLinks);
        }
        benchmark::DoNotOptimize(sum);
        // Statements are finalized first, because sqlite3_close() refuses with SQLITE_BUSY while
        // any remain.
        for (sqlite3_stmt *s :
             {insertParent, insertChild, insertLink, readParent, readLinks, readChild})
            sqlite3_finalize(s);
        sqlite3_close(db);
    }
}

void BM_InsertLoad10k(benchmark::State &state)
{
    insertLoadThroughRecords(state);
}

void BM_InsertLoad10k_Baseline(benchmark::State &state)
{
    insertLoadRaw(state, true);
}

// Runs the same record code as BM_InsertLoad10k, still committing per record; the pair differs
// only in its baseline, so its ratio shows the distance from a single batch.
void BM_InsertLoad10kOneTransactionLimit(benchmark::State &state)
{
    insertLoadThroughRecords(state);
}

void BM_InsertLoad10kOneTransactionLimit_Baseline(benchmark::State &state)
{
    insertLoadRaw(state, false);
}

} // namespace

BENCHMARK(BM_InsertLoad10k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertLoad10k_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertLoad10kOneTransactionLimit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertLoad10kOneTransactionLimit_Baseline)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
