#include "dbstatement.h"

#include "dbconnection.h"
#include "dbprint.h"
#include "global.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>

namespace {

// Pauses below 250 ms between retries of a busy step.
int randomPauseMs()
{
    thread_local std::minstd_rand generator{std::random_device{}()};
    return int(generator() % 250u);
}

// Worth waiting for. A stale WAL snapshot (SQLITE_BUSY_SNAPSHOT) is not:
// the transaction can never go on, however long it waits.
bool isBusy(int code)
{
    if (code == SQLITE_BUSY_SNAPSHOT)
        return false;
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

#if defined(KIV_VARIANT_UTILITY)
// When the utility's run first met a busy database; -1 before. Every busy
// wait of the run counts against the one deadline from there, so a
// database held for longer fails the run after the bound, not after the
// bound once per statement.
std::atomic<qint64> g_runBusySinceMs{-1};
#endif

} // namespace

void CDBStatement::restartRunBusyDeadline()
{
#if defined(KIV_VARIANT_UTILITY)
    g_runBusySinceMs.store(-1);
#endif
}

CDBStatement::CDBStatement(const QString &sql, CDBConnection *connection, qint32 id)
    : CDBStatement(sql.toUtf8(), connection, id)
{
}

CDBStatement::CDBStatement(const QByteArray &utf8Sql, CDBConnection *connection, qint32 id)
    : m_sql(utf8Sql), mp_connection(connection), m_id(id)
{
}

CDBStatement::~CDBStatement()
{
    if (mp_statement)
        sqlite3_finalize(mp_statement);
}

void CDBStatement::prepare()
{
    sqlite3 *db = mp_connection ? mp_connection->handle() : nullptr;
    if (!db) {
        setResult(SQLITE_MISUSE);
        return;
    }
    // The length counts the terminating NUL, as SQLite allows. Reading
    // the schema can meet a database another process holds: that is
    // waited out like a busy step, within the same bound.
    do {
        setResult(
            sqlite3_prepare_v2(db, m_sql.constData(), m_sql.size() + 1, &mp_statement, nullptr));
    } while (isBusy(m_extendedResult) && pauseWhileBusy());
}

bool CDBStatement::recycle()
{
    if (!mp_statement)
        return false;
    const bool healthy =
        m_lastResult == SQLITE_OK || m_lastResult == SQLITE_ROW || m_lastResult == SQLITE_DONE;
    // The reset ends the read or write the statement still holds, so a
    // kept statement never pins a snapshot of the database.
    const int reset = sqlite3_reset(mp_statement);
    sqlite3_clear_bindings(mp_statement);
    if (!healthy || reset != SQLITE_OK)
        return false;
    setResult(SQLITE_OK);
    m_columnCount = 0;
    m_staleMessage.clear();
#if !defined(KIV_VARIANT_UTILITY)
    m_busySinceMs = -1;
#endif
    return true;
}

void CDBStatement::reissue(qint32 id)
{
    m_id = id;
}

void CDBStatement::setResult(int code)
{
    // Callers and messages see the primary code; the extended one decides
    // what is worth waiting for.
    m_extendedResult = code;
    m_lastResult = code & 0xff;
}

bool CDBStatement::pauseWhileBusy()
{
    const qint64 now = CGlobal::monotonicMs();
#if defined(KIV_VARIANT_UTILITY)
    qint64 unset = -1;
    g_runBusySinceMs.compare_exchange_strong(unset, now);
    const qint64 since = g_runBusySinceMs.load();
#else
    if (m_busySinceMs < 0)
        m_busySinceMs = now;
    const qint64 since = m_busySinceMs;
#endif
    const qint64 left = since + CGlobal::scaledTimeout(BUSY_WAIT_LIMIT_MS) - now;
    if (left <= 0)
        return false;
    // The last pause ends at the deadline, not up to a pause past it.
    CGlobal::msleep(int(std::min<qint64>(randomPauseMs(), left)));
    return true;
}

const char *CDBStatement::errorText() const
{
    if (!m_staleMessage.isEmpty())
        return m_staleMessage.constData();
    sqlite3 *db = mp_connection ? mp_connection->handle() : nullptr;
    return db ? sqlite3_errmsg(db) : sqlite3_errstr(m_lastResult);
}

bool CDBStatement::execute()
{
    if (m_lastResult == SQLITE_OK && mp_statement) {
        // Another connection or process holds the database: wait it out,
        // but not for ever.
        do {
            setResult(sqlite3_step(mp_statement));
        } while (isBusy(m_extendedResult) && pauseWhileBusy());
        if (m_extendedResult == SQLITE_BUSY_SNAPSHOT)
            abandonStaleTransaction();
        if (m_lastResult == SQLITE_ROW) {
            m_columnCount = sqlite3_data_count(mp_statement);
            return true;
        }
        if (m_lastResult == SQLITE_DONE || m_lastResult == SQLITE_OK) {
            m_columnCount = 0;
            return true;
        }
    }
    m_columnCount = 0;
    kivDbPrint("Error while executing the statement  %d :: %s\n", m_lastResult, errorText());
    return false;
}

void CDBStatement::abandonStaleTransaction()
{
    // Another connection wrote after this transaction began reading: it
    // cannot commit, so it is rolled back now rather than left open on a
    // pooled connection.
    sqlite3 *db = mp_connection ? mp_connection->handle() : nullptr;
    if (!db || sqlite3_get_autocommit(db))
        return;
    const QByteArray message = sqlite3_errmsg(db);
    sqlite3_reset(mp_statement);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    m_staleMessage = message;
}

bool CDBStatement::next()
{
    if ((m_lastResult != SQLITE_OK && m_lastResult != SQLITE_ROW) || !mp_statement)
        return false;
    setResult(sqlite3_step(mp_statement));
    if (m_lastResult == SQLITE_ROW) {
        m_columnCount = sqlite3_data_count(mp_statement);
        return true;
    }
    m_columnCount = 0;
    if (m_lastResult != SQLITE_DONE)
        kivDbPrint("Failed getting the next row %d :: %s\n", m_lastResult, errorText());
    return false;
}

bool CDBStatement::onRow(int index) const
{
    return mp_statement && m_lastResult == SQLITE_ROW && index >= 0 && index < m_columnCount;
}

QString CDBStatement::columnName(int index) const
{
    if (!onRow(index))
        return QString();
    return QString::fromUtf8(sqlite3_column_name(mp_statement, index));
}

qint32 CDBStatement::columnInt(int index, bool &ok) const
{
    ok = onRow(index);
    return ok ? sqlite3_column_int(mp_statement, index) : 0;
}

qint64 CDBStatement::columnInt64(int index, bool &ok) const
{
    ok = onRow(index);
    return ok ? sqlite3_column_int64(mp_statement, index) : 0;
}

double CDBStatement::columnDouble(int index, bool &ok) const
{
    ok = onRow(index);
    return ok ? sqlite3_column_double(mp_statement, index) : 0.0;
}

QString CDBStatement::columnText(int index, bool &ok) const
{
    ok = onRow(index);
    if (!ok)
        return QString();
    const unsigned char *text = sqlite3_column_text(mp_statement, index);
    const int bytes = sqlite3_column_bytes(mp_statement, index);
    if (!text)
        return QString();
    return QString::fromUtf8(reinterpret_cast<const char *>(text), bytes);
}

bool CDBStatement::columnIsNull(int index) const
{
    return onRow(index) && sqlite3_column_type(mp_statement, index) == SQLITE_NULL;
}

int CDBStatement::parameterIndex(const QString &name) const
{
    if (m_lastResult != SQLITE_OK || !mp_statement)
        return 0;
    return sqlite3_bind_parameter_index(mp_statement, name.toUtf8().constData());
}

int CDBStatement::parameterIndex(const char *name, int likely) const
{
    if (m_lastResult != SQLITE_OK || !mp_statement || !name)
        return 0;
    if (likely > 0 && likely <= sqlite3_bind_parameter_count(mp_statement)) {
        const char *at = sqlite3_bind_parameter_name(mp_statement, likely);
        if (at && strcmp(at, name) == 0)
            return likely;
    }
    return sqlite3_bind_parameter_index(mp_statement, name);
}

bool CDBStatement::bindInt64(int index, qint64 value)
{
    if (m_lastResult != SQLITE_OK || !mp_statement)
        return false;
    setResult(sqlite3_bind_int64(mp_statement, index, value));
    return m_lastResult == SQLITE_OK;
}

bool CDBStatement::bindDouble(int index, double value)
{
    if (m_lastResult != SQLITE_OK || !mp_statement)
        return false;
    setResult(sqlite3_bind_double(mp_statement, index, value));
    return m_lastResult == SQLITE_OK;
}

bool CDBStatement::bindText(int index, const char *utf8, int byteCount)
{
    if (m_lastResult != SQLITE_OK || !mp_statement)
        return false;
    // An empty text is bound as '' (a null pointer would bind NULL).
    setResult(sqlite3_bind_text(mp_statement, index, utf8 ? utf8 : "", utf8 ? byteCount : 0,
                                SQLITE_TRANSIENT));
    return m_lastResult == SQLITE_OK;
}

bool CDBStatement::bindText(int index, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    return bindText(index, bytes.constData(), bytes.size());
}

void CDBStatement::printError(const QString &prefix) const
{
    kivDbPrint("%s Error %d :: %s\n", prefix.toUtf8().constData(), m_lastResult, errorText());
}
