#pragma once

#include <QList>
#include <QSharedPointer>
#include <QString>

#include <mutex>

class CDBConnection;
typedef QSharedPointer<CDBConnection> DBConnectionPtr;

// The process-wide pool of connections to one database file.
class CDBConnectionPool
{
public:
    static CDBConnectionPool *getInstance();

    virtual ~CDBConnectionPool();
    CDBConnectionPool(const CDBConnectionPool &) = delete;
    CDBConnectionPool &operator=(const CDBConnectionPool &) = delete;

    // Points the pool at a file and puts the file into WAL mode.
    void setDatabasePath(const QString &path);
    DBConnectionPtr getConnection();
    // With skip set the connection is not kept for reuse.
    void releaseConnection(const DBConnectionPtr &connection, bool skip = false);
    void reset();

    QString databasePath() const;
    bool isConfigured() const;
    int freeConnectionCount() const;

    static constexpr int CACHE_SIZE_PAGES = 10000;

private:
    CDBConnectionPool() = default;
    bool configure();

    QList<DBConnectionPtr> m_freeConnections;
    QString m_databasePath;
    bool m_configured = false;
    mutable std::mutex m_mutex;
};

// One pooled connection for the length of one operation, handed back on
// every path; an operation that may leave it mid-transaction turns the
// hand-back off until it is done.
class CPooledConnection
{
public:
    CPooledConnection()
        : mp_pool(CDBConnectionPool::getInstance()), m_connection(mp_pool->getConnection())
    {
    }
    ~CPooledConnection() { mp_pool->releaseConnection(m_connection, !m_handBack); }
    CPooledConnection(const CPooledConnection &) = delete;
    CPooledConnection &operator=(const CPooledConnection &) = delete;

    // False: dropped at the end instead of kept for reuse.
    void setHandBack(bool handBack) { m_handBack = handBack; }

    operator const DBConnectionPtr &() const { return m_connection; }
    CDBConnection *get() const { return m_connection.data(); }
    CDBConnection *operator->() const { return m_connection.data(); }
    explicit operator bool() const { return !m_connection.isNull(); }

private:
    CDBConnectionPool *mp_pool;
    DBConnectionPtr m_connection;
    bool m_handBack = true;
};
