#pragma once

// Helpers for the SQLite tests: the sqlite3 command-line tool as an
// independent reader and writer of the test databases, table creation for
// record classes, and a trace of the statements a pooled connection runs.
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "hintent.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sqlite3.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <ostream>

extern char **environ;

// Readable failure output for Qt values.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QStringList &l, std::ostream *os)
{
    *os << '[' << l.join(QStringLiteral("\", \"")).toStdString() << ']';
}
inline void PrintTo(const QVariant &v, std::ostream *os)
{
    *os << v.typeName() << ':' << v.toString().toStdString();
}

// A running "sqlite3 DB" with pipes to its standard input and output.
class Sqlite3Shell
{
public:
    explicit Sqlite3Shell(const QString &db)
    {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        const QByteArray path = db.toLocal8Bit();
        char *argv[] = {const_cast<char *>("sqlite3"), const_cast<char *>("-batch"),
                        const_cast<char *>(path.constData()), nullptr};
        if (posix_spawnp(&m_pid, "sqlite3", &actions, nullptr, argv, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Sqlite3Shell() { finish(); }
    bool running() const { return m_pid > 0; }

    void send(const QString &text)
    {
        const QByteArray bytes = text.toUtf8();
        const char *p = bytes.constData();
        size_t left = size_t(bytes.size());
        while (left > 0) {
            const ssize_t n = write(m_in, p, left);
            if (n <= 0)
                return;
            p += n;
            left -= size_t(n);
        }
    }
    // Reads output until a line equal to marker (printed with .print).
    QByteArray readUntil(const QByteArray &marker)
    {
        while (!m_buffer.contains(marker + '\n')) {
            char chunk[4096];
            const ssize_t n = read(m_out, chunk, sizeof chunk);
            if (n <= 0)
                break;
            m_buffer.append(chunk, int(n));
        }
        const int at = m_buffer.indexOf(marker + '\n');
        QByteArray head = at < 0 ? m_buffer : m_buffer.left(at);
        m_buffer = at < 0 ? QByteArray() : m_buffer.mid(at + marker.size() + 1);
        return head;
    }
    // Closes its input and returns the rest of its output.
    QByteArray finish()
    {
        if (m_pid <= 0)
            return QByteArray();
        close(m_in);
        QByteArray rest = m_buffer;
        m_buffer.clear();
        char chunk[4096];
        ssize_t n;
        while ((n = read(m_out, chunk, sizeof chunk)) > 0)
            rest.append(chunk, int(n));
        close(m_out);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return rest;
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    QByteArray m_buffer;
};

// Runs SQL with the command-line tool and returns what it printed.
inline QString sqlite3Cli(const QString &db, const QString &sql)
{
    Sqlite3Shell shell(db);
    shell.send(sql + QStringLiteral("\n"));
    return QString::fromUtf8(shell.finish()).trimmed();
}

// The rows a query gives, one "a|b|c" text per row, read by the tool.
inline QStringList cliRows(const QString &db, const QString &sql)
{
    const QString out = sqlite3Cli(db, sql);
    return out.isEmpty() ? QStringList() : out.split(QLatin1Char('\n'));
}

// The whole content of a database as the tool dumps it, without the
// AUTOINCREMENT counters (undoing test rows cannot reset them).
inline QString cliDump(const QString &db)
{
    QStringList lines = sqlite3Cli(db, QStringLiteral(".dump")).split(QLatin1Char('\n'));
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const QString &l) { return l.contains("sqlite_sequence"); }),
                lines.end());
    return lines.join(QLatin1Char('\n'));
}

// CREATE TABLE texts for a record class and its link table, as another
// program of this layout would declare them.
inline QString createTableSql(const CHIntent &prototype)
{
    QStringList columns;
    for (const QString &name : prototype.memberNames()) {
        const QString column = prototype.columnName(name);
        QString type = QStringLiteral("TEXT");
        if (column.endsWith(QLatin1String("_h_LONGLONG")))
            type = QStringLiteral("INTEGER");
        else if (column.endsWith(QLatin1String("_h_DOUBLE")))
            type = QStringLiteral("REAL");
        if (name == QLatin1String("h_id"))
            type = QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT");
        columns << CHIntent::quoteIdentifier(column) + QLatin1Char(' ') + type;
    }
    const QString table = CHIntent::quoteIdentifier(prototype.className());
    const QString links = CHIntent::quoteIdentifier(prototype.className() + "_polymorphic");
    return QStringLiteral("CREATE TABLE %1 (%2);\nCREATE TABLE %3 (h_id INTEGER PRIMARY KEY "
                          "AUTOINCREMENT, parent_id INTEGER, child_id INTEGER, child_type TEXT, "
                          "child_name TEXT);\n")
        .arg(table, columns.join(QStringLiteral(", ")), links);
}

// Records the SQL of every statement the next pooled connection runs.
class StatementTrace
{
public:
    StatementTrace()
    {
        CDBConnectionPool *pool = CDBConnectionPool::getInstance();
        m_connection = pool->getConnection();
        sqlite3_trace_v2(m_connection->handle(), SQLITE_TRACE_STMT, &StatementTrace::callback,
                         this);
        pool->releaseConnection(m_connection);
        m_statements.clear();
    }
    ~StatementTrace()
    {
        if (m_connection->handle())
            sqlite3_trace_v2(m_connection->handle(), 0, nullptr, nullptr);
    }
    // The statements so far, without the pool's own housekeeping.
    QStringList statements() const
    {
        QStringList out;
        for (const QString &s : m_statements)
            if (s != QLatin1String("PRAGMA shrink_memory"))
                out << s;
        return out;
    }
    void clear() { m_statements.clear(); }

private:
    static int callback(unsigned, void *context, void *statement, void *)
    {
        auto *self = static_cast<StatementTrace *>(context);
        const char *sql = sqlite3_sql(static_cast<sqlite3_stmt *>(statement));
        self->m_statements << QString::fromUtf8(sql ? sql : "");
        return 0;
    }

    DBConnectionPtr m_connection;
    QStringList m_statements;
};
