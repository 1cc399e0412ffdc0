#include "dbconnection.h"

#include "dbprint.h"
#include "dbstatement.h"

#include <QFile>
#include <QHash>

#include <sqlite3.h>

#include <cctype>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

CDBConnection::CDBConnection(const QString &path) : m_path(path) {}

CDBConnection::~CDBConnection()
{
    shrinkMemory();
    // A busy database is reported by close; a destructor can do no more.
    (void)close();
}

namespace {

#if !defined(KIV_VARIANT_UTILITY)
// The database file itself gets 0600, never what a link names; nothing
// changes on read-only media or when the mode is right already.
void restrictMode(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        kivDbPrint("Failed to change permissions on vrrux.pdb to read-only. error: %d", -1);
        return;
    }
    struct stat st;
    struct statvfs fs;
    int rc = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        rc = -1;
    else if (fstatvfs(fd, &fs) == 0 && (fs.f_flag & ST_RDONLY))
        rc = 0;
    else if ((st.st_mode & 07777) != (S_IRUSR | S_IWUSR))
        rc = fchmod(fd, S_IRUSR | S_IWUSR);
    if (rc != 0)
        kivDbPrint("Failed to change permissions on vrrux.pdb to read-only. error: %d", rc);
    ::close(fd);
}
#endif

enum class SqlKind { Reusable, SchemaChange, Other };

// Only queries, data changes and transaction control are kept: a pragma
// does its work while it is prepared (a kept "PRAGMA shrink_memory" would
// do nothing when run again), and a schema change runs once.
SqlKind sqlKind(const QByteArray &sql)
{
    int start = 0;
    while (start < sql.size() && std::isspace(static_cast<unsigned char>(sql.at(start))))
        ++start;
    int end = start;
    while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql.at(end))))
        ++end;
    const QByteArray word = sql.mid(start, end - start).toUpper();
    static const char *const reusable[] = {"SELECT", "INSERT", "UPDATE",  "DELETE",
                                           "BEGIN",  "COMMIT", "ROLLBACK"};
    for (const char *kind : reusable)
        if (word == kind)
            return SqlKind::Reusable;
    if (word == "CREATE" || word == "DROP" || word == "ALTER")
        return SqlKind::SchemaChange;
    return SqlKind::Other;
}

} // namespace

size_t CDBConnection::SqlHash::operator()(const QByteArray &sql) const
{
    return qHash(sql);
}

bool CDBConnection::open()
{
    if (m_path.isEmpty() || m_openResult != -1)
        return false;
    const QByteArray path = QFile::encodeName(m_path);
#if defined(KIV_VARIANT_UTILITY)
    // The utility works on a database that exists; it never makes one.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
#else
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
#endif
#if !defined(KIV_VARIANT_UTILITY)
    // The agent opens databases from images: a link there may name a host
    // file, and only a regular file is a database.
    struct stat st;
    if (lstat(path.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        m_openResult = SQLITE_CANTOPEN;
        kivDbPrint("ERROR %d :: %s is not a regular file\n", m_openResult, path.constData());
        return false;
    }
    flags |= SQLITE_OPEN_NOFOLLOW;
#endif
    m_openResult = sqlite3_open_v2(path.constData(), &mp_handle, flags, nullptr);
    if (m_openResult != SQLITE_OK) {
        m_openResult &= 0xff;
        kivDbPrint("ERROR %d :: %s\n", m_openResult,
                   mp_handle ? sqlite3_errmsg(mp_handle) : sqlite3_errstr(m_openResult));
        return false;
    }
    // Tells a stale WAL snapshot apart from a busy database.
    sqlite3_extended_result_codes(mp_handle, 1);
#if !defined(KIV_VARIANT_UTILITY)
    restrictMode(path);
#endif
    return true;
}

bool CDBConnection::close()
{
    if (m_openResult == -1)
        return true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_statements.clear();
        clearCache();
    }
    const int rc = sqlite3_close(mp_handle);
    if (rc == SQLITE_BUSY) {
        kivDbPrint("Warning :: Sqlite database at %s is busy. Please try again.\n",
                   m_path.toUtf8().constData());
        return false;
    }
    if (rc == SQLITE_OK) {
        mp_handle = nullptr;
        m_openResult = -1;
        return true;
    }
    kivDbPrint("ERROR %d :: %s\n", rc, sqlite3_errmsg(mp_handle));
    return false;
}

CDBStatement *CDBConnection::prepareStatement(const QString &sql)
{
    if (m_openResult == -1) {
        kivDbPrint("ERROR :: Database not yet initialized");
        return nullptr;
    }
    const QByteArray text = sql.toUtf8();
    std::lock_guard<std::mutex> lock(m_mutex);
    const qint32 id = ++m_lastStatementId;
    std::unique_ptr<CDBStatement> statement = takeCached(text);
    const bool cached = statement != nullptr;
    if (cached)
        statement->reissue(id);
    else
        statement.reset(new CDBStatement(text, this, id));
    CDBStatement *result = statement.get();
    m_statements[id] = std::move(statement);
    // A failed prepare stays registered; its code fails what follows.
    if (!cached)
        result->prepare();
    return result;
}

std::unique_ptr<CDBStatement> CDBConnection::takeCached(const QByteArray &sql)
{
    const auto found = m_cacheIndex.find(sql);
    if (found == m_cacheIndex.end())
        return nullptr;
    const StatementList::iterator entry = found->second;
    m_cacheIndex.erase(found);
    std::unique_ptr<CDBStatement> statement = std::move(*entry);
    m_cache.erase(entry);
    return statement;
}

void CDBConnection::keep(std::unique_ptr<CDBStatement> statement)
{
    // Worked out once per statement: a kept one comes back here each time.
    if (statement->m_kind < 0)
        statement->m_kind = int(sqlKind(statement->sql()));
    const SqlKind kind = SqlKind(statement->m_kind);
    if (kind == SqlKind::SchemaChange) {
        // Kept statements would re-prepare themselves on their next step;
        // dropping them makes a statement on a dropped table fail where a
        // fresh one fails, at its prepare.
        clearCache();
        return;
    }
    if (kind != SqlKind::Reusable || !statement->recycle())
        return; // the unique pointer finalizes it
    const QByteArray sql = statement->sql();
    m_cache.push_front(std::move(statement));
    m_cacheIndex.emplace(sql, m_cache.begin());
    if (int(m_cache.size()) <= STATEMENT_CACHE_LIMIT)
        return;
    const StatementList::iterator oldest = std::prev(m_cache.end());
    auto range = m_cacheIndex.equal_range((*oldest)->sql());
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == oldest) {
            m_cacheIndex.erase(it);
            break;
        }
    }
    m_cache.erase(oldest);
}

void CDBConnection::clearCache()
{
    m_cacheIndex.clear();
    m_cache.clear();
}

bool CDBConnection::finalizeStatement(CDBStatement *&statement)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!statement || m_openResult == -1) {
        kivDbPrint("ERROR :: Database not yet initialized");
        return false;
    }
    const auto it = m_statements.find(statement->id());
    if (it == m_statements.end() || it->second.get() != statement)
        return false;
    std::unique_ptr<CDBStatement> finished = std::move(it->second);
    m_statements.erase(it);
    statement = nullptr;
    keep(std::move(finished));
    return true;
}

void CDBConnection::finalizeAllStatements()
{
    if (m_openResult == -1)
        return;
    // Statements still handed out go: a holder that did not finalize one
    // must not find it reused by someone else. The cache stays for the
    // connection's next user.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statements.clear();
}

void CDBConnection::shrinkMemory()
{
    CDBStatement *statement = prepareStatement(QStringLiteral("PRAGMA shrink_memory"));
    if (!statement)
        return;
    if (!statement->execute())
        kivDbPrint("Warning :: Failed to shrink memory");
    finalizeStatement(statement);
}

int CDBConnection::statementCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_statements.size());
}

int CDBConnection::cachedStatementCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_cache.size());
}

qint64 CDBConnection::cacheBytes() const
{
    if (!mp_handle || m_openResult != SQLITE_OK)
        return -1;
    int current = 0;
    int highest = 0;
    if (sqlite3_db_status(mp_handle, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0) !=
        SQLITE_OK)
        return -1;
    return current;
}

qint64 CDBConnection::lastInsertRowId() const
{
    return mp_handle ? sqlite3_last_insert_rowid(mp_handle) : 0;
}

int CDBConnection::changes() const
{
    return mp_handle ? sqlite3_changes(mp_handle) : 0;
}
