#pragma once

#include "dbvariant.h"

#include <QByteArray>
#include <QString>

#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

struct sqlite3;
class CDBStatement;

// One SQLite connection; it owns the statements prepared on it. A
// finalized query or data change is kept, reset, for the next prepare of
// the same text, so a record written or read again is not parsed again.
class CDBConnection
{
public:
    // A connection handed back to the pool with more page cache than this
    // gives its spare memory back to SQLite; below it the pages stay, so
    // the next user does not read them from the file again.
    static constexpr int KEPT_CACHE_LIMIT_BYTES = 1 << 20;

    // Finished statements kept at most; the least recently finished goes.
    static constexpr int STATEMENT_CACHE_LIMIT = 64;

    explicit CDBConnection(const QString &path);
#if defined(KIV_VARIANT_UTILITY)
    // No path: never opened, statement ids counted from 0.
    CDBConnection();
    // Copies this open database into the file at the path; the database
    // result code (0 on success).
    [[nodiscard]] int backup(const QString &targetPath);
    // The database engine's process-wide figures, and this connection's.
    static void printUsageStatistics();
    void printDatabaseStatistics();
#endif
    virtual ~CDBConnection();
    CDBConnection(const CDBConnection &) = delete;
    CDBConnection &operator=(const CDBConnection &) = delete;

    [[nodiscard]] bool open();
    [[nodiscard]] bool close();
    // Once an open was attempted and no close followed (also after a
    // failed open).
    bool isOpen() const
    {
        return m_openResult != -1;
    }

    CDBStatement *prepareStatement(const QString &sql);
    // False only for a statement this connection does not hold; either way
    // the caller's pointer is done with, so callers need not look.
    bool finalizeStatement(CDBStatement *&statement);
    void finalizeAllStatements();
    void shrinkMemory();

    sqlite3 *handle() const
    {
        return mp_handle;
    }
    QString databasePath() const
    {
        return m_path;
    }
    int openResult() const
    {
        return m_openResult;
    }
    // Statements handed out and not finalized yet.
    int statementCount() const;
    // Finished statements kept for reuse.
    int cachedStatementCount() const;
    // Bytes the connection's page caches hold; -1 unless it opened.
    qint64 cacheBytes() const;
    // The row id of the last successful INSERT on this connection; 0 when none.
    qint64 lastInsertRowId() const;
    // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
    int changes() const;

private:
    struct SqlHash {
        size_t operator()(const QByteArray &sql) const;
    };
    using StatementList = std::list<std::unique_ptr<CDBStatement>>;

    // Under the mutex.
    std::unique_ptr<CDBStatement> takeCached(const QByteArray &sql);
    void keep(std::unique_ptr<CDBStatement> statement);
    void clearCache();

    QString m_path;
    sqlite3 *mp_handle = nullptr;
    std::unordered_map<qint32, std::unique_ptr<CDBStatement>> m_statements;
    // Only statements nobody holds: one still being stepped (a load walks
    // into children while its parent's query is open) is never handed out
    // twice. Most recently finished first.
    StatementList m_cache;
    std::unordered_multimap<QByteArray, StatementList::iterator, SqlHash> m_cacheIndex;
    qint32 m_lastStatementId = 0;
    int m_openResult = -1;
    mutable std::mutex m_mutex;
};
