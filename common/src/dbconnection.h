#pragma once

#include "dbvariant.h"

#include <QString>

#include <memory>
#include <mutex>
#include <unordered_map>

struct sqlite3;
class CDBStatement;

// One SQLite connection; it owns the statements prepared on it.
class CDBConnection
{
public:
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
    int statementCount() const;
    // Rows changed by the last INSERT, UPDATE or DELETE on this connection.
    int changes() const;

private:
    QString m_path;
    sqlite3 *mp_handle = nullptr;
    std::unordered_map<qint32, std::unique_ptr<CDBStatement>> m_statements;
    qint32 m_lastStatementId = 0;
    int m_openResult = -1;
    mutable std::mutex m_mutex;
};
