#pragma once

#include <QByteArray>
#include <QString>

struct sqlite3_stmt;
class CDBConnection;

// One prepared statement, owned by the connection that prepared it.
class CDBStatement
{
public:
    // A step that stays busy or locked is retried this long in total: per
    // statement in the agent, for the whole run in the utility.
    static constexpr int BUSY_WAIT_LIMIT_MS = 30000;

    // The utility's run starts afresh (the pool was pointed at a file):
    // its one busy deadline is set again by the next busy wait. Nothing
    // in the agent's build.
    static void restartRunBusyDeadline();

    CDBStatement(const QString &sql, CDBConnection *connection, qint32 id);
    CDBStatement(const QByteArray &utf8Sql, CDBConnection *connection, qint32 id);
    ~CDBStatement();
    CDBStatement(const CDBStatement &) = delete;
    CDBStatement &operator=(const CDBStatement &) = delete;

    // Called once by the connection; the result becomes the last result.
    void prepare();

    [[nodiscard]] bool execute();
    bool next();
    int columnCount() const { return m_columnCount; }
    QString columnName(int index) const;
    qint32 columnInt(int index, bool &ok) const;
    qint64 columnInt64(int index, bool &ok) const;
    double columnDouble(int index, bool &ok) const;
    QString columnText(int index, bool &ok) const;
    // True when the current row's column holds SQL NULL.
    bool columnIsNull(int index) const;

    // The name includes its leading colon; 0 when the text has no such
    // parameter.
    int parameterIndex(const QString &name) const;
    // The same for a UTF-8 name, trying the number likely first.
    int parameterIndex(const char *name, int likely) const;
    [[nodiscard]] bool bindInt64(int index, qint64 value);
    [[nodiscard]] bool bindDouble(int index, double value);
    [[nodiscard]] bool bindText(int index, const char *utf8, int byteCount);
    [[nodiscard]] bool bindText(int index, const QString &text);

    void printError(const QString &prefix) const;

    qint32 id() const { return m_id; }
    // The primary result code of the last call; the extended one beside it.
    int lastResult() const { return m_lastResult; }
    int extendedResult() const { return m_extendedResult; }
    QByteArray sql() const { return m_sql; }
    sqlite3_stmt *handle() const { return mp_statement; }

private:
    friend class CDBConnection;

    // Back to the state of a fresh prepare, for the connection's cache:
    // false when the statement is not worth keeping (it failed, or was
    // never prepared), and it is then finalized instead.
    bool recycle();
    // Handed out again under a new id.
    void reissue(qint32 id);

    bool onRow(int index) const;
    // One random pause before a busy or locked database is tried again;
    // false once the wait is used up (the statement's, or the run's in the
    // utility).
    bool pauseWhileBusy();
    const char *errorText() const;
    void setResult(int code);
    void abandonStaleTransaction();

    QByteArray m_sql;
    sqlite3_stmt *mp_statement = nullptr;
    CDBConnection *mp_connection;
    qint32 m_id;
    int m_lastResult = 0;
    int m_extendedResult = 0;
    // The database's message for a stale snapshot, kept across the rollback.
    QByteArray m_staleMessage;
    int m_columnCount = 0;
    // What the connection's cache makes of the text; -1 until it looked.
    int m_kind = -1;
#if !defined(KIV_VARIANT_UTILITY)
    // When the statement first met a busy database; -1 before.
    qint64 m_busySinceMs = -1;
#endif
};
