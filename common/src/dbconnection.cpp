#include "dbconnection.h"

#include "dbprint.h"
#include "dbstatement.h"

#include <QFile>

#include <sqlite3.h>

#include <sys/stat.h>

CDBConnection::CDBConnection(const QString &path) : m_path(path) {}

CDBConnection::~CDBConnection()
{
    shrinkMemory();
    close();
}

bool CDBConnection::open()
{
    if (m_path.isEmpty() || m_openResult != -1)
        return false;
    const QByteArray path = m_path.toUtf8();
    m_openResult = sqlite3_open_v2(
        path.constData(), &mp_handle,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (m_openResult != SQLITE_OK) {
        kivDbPrint("ERROR %d :: %s\n", m_openResult,
                   mp_handle ? sqlite3_errmsg(mp_handle) : sqlite3_errstr(m_openResult));
        return false;
    }
    const int rc = chmod(QFile::encodeName(m_path).constData(), S_IRUSR | S_IWUSR);
    if (rc != 0)
        kivDbPrint("Failed to change permissions on vrrux.pdb to read-only. error: %d", rc);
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
