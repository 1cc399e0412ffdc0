#include "dbconnection.h"

#include "dbprint.h"
#include "dbstatement.h"

#include <QFile>

#include <sqlite3.h>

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

} // namespace

bool CDBConnection::open()
{
    if (m_path.isEmpty() || m_openResult != -1)
        return false;
    const QByteArray path = QFile::encodeName(m_path);
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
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
    std::lock_guard<std::mutex> lock(m_mutex);
    const qint32 id = ++m_lastStatementId;
    std::unique_ptr<CDBStatement> statement(new CDBStatement(sql, this, id));
    CDBStatement *result = statement.get();
    m_statements[id] = std::move(statement);
    // A failed prepare stays registered; its code fails what follows.
    result->prepare();
    return result;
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
    m_statements.erase(it);
    statement = nullptr;
    return true;
}

void CDBConnection::finalizeAllStatements()
{
    if (m_openResult == -1)
        return;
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

int CDBConnection::changes() const
{
    return mp_handle ? sqlite3_changes(mp_handle) : 0;
}
