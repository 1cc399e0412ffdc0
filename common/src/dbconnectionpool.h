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
