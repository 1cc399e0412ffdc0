#include "dbconnectionpool.h"

#include "dbconnection.h"
#include "dbprint.h"
#include "dbstatement.h"

#include <sqlite3.h>

CDBConnectionPool *CDBConnectionPool::getInstance()
{
    static CDBConnectionPool connpoolObj;
    return &connpoolObj;
}

CDBConnectionPool::~CDBConnectionPool() = default;

void CDBConnectionPool::setDatabasePath(const QString &path)
{
    QList<DBConnectionPtr> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_databasePath = path;
        // A kept connection to another file must not answer for this one.
        for (auto it = m_freeConnections.begin(); it != m_freeConnections.end();) {
            if ((*it)->databasePath() != path) {
                dropped.append(*it);
                it = m_freeConnections.erase(it);
            } else {
                ++it;
            }
        }
    }
    dropped.clear(); // closed outside the lock
    CDBStatement::restartRunBusyDeadline();
    const bool configured = configure();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_configured = configured;
    }
    if (!configured)
        kivDbPrint("Failed to enable WAL journal mode\n");
}

namespace {

// Runs one pragma; with an expected value, its first column must read so
// (compared without regard to case).
bool runPragma(CDBConnection &connection, const QString &text, const char *expected)
{
    CDBStatement *statement = connection.prepareStatement(text);
    if (!statement)
        return false;
    bool ok = statement->execute();
    if (ok && expected && statement->columnCount() > 0) {
        bool read = false;
        const QString value = statement->columnText(0, read).toLower();
        ok = read && value == QLatin1String(expected);
    }
    connection.finalizeStatement(statement);
    return ok;
}

} // namespace

bool CDBConnectionPool::configure()
{
    // Its own connection, dropped afterwards (never pooled).
    const DBConnectionPtr connection = getConnection();
    const QString cacheSize = QString::number(CACHE_SIZE_PAGES);
    return runPragma(*connection, QStringLiteral("PRAGMA journal_mode = WAL"), nullptr) &&
           runPragma(*connection, QStringLiteral("PRAGMA journal_mode"), "wal") &&
           runPragma(*connection, QStringLiteral("PRAGMA cache_size = ") + cacheSize, nullptr) &&
           runPragma(*connection, QStringLiteral("PRAGMA cache_size"),
                     cacheSize.toLatin1().constData());
}

DBConnectionPtr CDBConnectionPool::getConnection()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_freeConnections.isEmpty())
        return m_freeConnections.takeFirst();
    DBConnectionPtr connection(new CDBConnection(m_databasePath));
    // The page cache size belongs to each connection, not to the file.
    if (connection->open()) {
        const QByteArray pragma = "PRAGMA cache_size = " + QByteArray::number(CACHE_SIZE_PAGES);
        sqlite3_exec(connection->handle(), pragma.constData(), nullptr, nullptr, nullptr);
    }
    return connection;
}

void CDBConnectionPool::releaseConnection(const DBConnectionPtr &connection, bool skip)
{
    if (skip || !connection)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Borrowed before the path changed: not kept (dropped by the caller).
    if (connection->databasePath() != m_databasePath)
        return;
    // One that did not open still runs the step (and says what it meets).
    const qint64 cached = connection->cacheBytes();
    if (cached < 0 || cached > CDBConnection::KEPT_CACHE_LIMIT_BYTES)
        connection->shrinkMemory();
    connection->finalizeAllStatements();
    m_freeConnections.append(connection);
}

void CDBConnectionPool::reset()
{
    QList<DBConnectionPtr> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_databasePath.clear();
        m_configured = false;
        dropped.swap(m_freeConnections);
    }
}

QString CDBConnectionPool::databasePath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_databasePath;
}

bool CDBConnectionPool::isConfigured() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_configured;
}

int CDBConnectionPool::freeConnectionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_freeConnections.size();
}
