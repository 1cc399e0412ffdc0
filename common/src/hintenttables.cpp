// The table-dropping utility's work on the database the pool points at:
// dropping whole tables with their link tables and emptying columns in
// every row. Every name is looked up in the database's own catalogue and
// reaches SQL only quoted, so no argument can change what a statement does.
#include "hintent.h"

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbprint.h"
#include "dbstatement.h"
#include "global.h"

#include <sqlite3.h>

namespace {

const QLatin1String kCompanionSuffix("_polymorphic");

QByteArray utf8(const QString &text)
{
    return text.toUtf8();
}

// The table list is searched without regard to case, as SQLite matches
// table names.
bool isKnownTable(const QStringList &tables, const QString &name)
{
    return tables.contains(name, Qt::CaseInsensitive);
}

} // namespace

namespace {

// The catalogue's table names. A database that another process keeps
// busy past the run's wait is not an empty one: busy then says so, and
// the drivers report a database error rather than a missing table.
QStringList readTableNames(bool &busy)
{
    busy = false;
    QStringList names;
    CPooledConnection connection;
    CDBStatement *statement = connection->prepareStatement(
        QStringLiteral("SELECT Name FROM sqlite_master WHERE type = '%1'")
            .arg(QStringLiteral("table")));
    if (!statement)
        return names;
    if (!statement->execute()) {
        statement->printError(QStringLiteral("sqlite_master"));
        busy = statement->lastResult() == SQLITE_BUSY || statement->lastResult() == SQLITE_LOCKED;
        connection->finalizeStatement(statement);
        return names;
    }
    // SQLite names the result column as the query spells it ("Name"), so
    // the catalogue's column is recognised without regard to case.
    for (bool row = statement->columnCount() > 0; row; row = statement->next()) {
        for (int column = 0; column < statement->columnCount(); ++column) {
            if (statement->columnName(column).compare(QLatin1String("name"), Qt::CaseInsensitive) !=
                0)
                continue;
            bool ok = false;
            const QString name = statement->columnText(column, ok);
            if (ok)
                names << name;
        }
    }
    connection->finalizeStatement(statement);
    return names;
}

void printBusyCatalogue()
{
    kivDbPrint("Unable to read the tables of the database: it is locked by another process\n");
}

} // namespace

QStringList CHIntent::getTableNames()
{
    bool busy = false;
    return readTableNames(busy);
}

bool CHIntent::dropTable(const QString &tableName)
{
    CPooledConnection connection;
    CDBStatement *statement =
        connection->prepareStatement(QStringLiteral("DROP TABLE ") + quoteIdentifier(tableName));
    if (!statement)
        return false;
    const bool dropped = statement->execute();
    if (!dropped)
        statement->printError(tableName);
    connection->finalizeStatement(statement);
    return dropped;
}

bool CHIntent::resetTableColumns(const QString &tableName, const QStringList &columns)
{
    CPooledConnection connection;
    if (!connection.get() || !connection->isOpen())
        return false;
    const QString table = quoteIdentifier(tableName);
    CDBStatement *statement =
        connection->prepareStatement(QStringLiteral("pragma table_info( %1 )").arg(table));
    if (!statement)
        return false;
    // No row: the database does not know the table.
    if (!statement->execute() || statement->columnCount() == 0) {
        connection->finalizeStatement(statement);
        return false;
    }
    // The table's own column order; each existing requested column once.
    QStringList assignments;
    for (bool row = true; row; row = statement->next()) {
        for (int column = 0; column < statement->columnCount(); ++column) {
            if (statement->columnName(column) != QLatin1String("name"))
                continue;
            bool ok = false;
            const QString name = statement->columnText(column, ok);
            if (ok && !name.isEmpty() && columns.contains(name))
                assignments << quoteIdentifier(name) + QLatin1String("=''");
        }
    }
    connection->finalizeStatement(statement);

    // Without a matching column the bare start is left, which SQLite
    // rejects.
    QString update = QStringLiteral("UPDATE %1 SET ").arg(table);
    if (!assignments.isEmpty())
        update += assignments.join(QLatin1String(", ")) + QLatin1String("; ");
    statement = connection->prepareStatement(update);
    if (!statement)
        return false;
    const bool updated = statement->execute();
    connection->finalizeStatement(statement);
    return updated;
}

bool CHIntent::dropTables(const QStringList &tableNames)
{
    bool busy = false;
    QStringList tables = readTableNames(busy);
    if (busy && !tableNames.isEmpty()) {
        printBusyCatalogue();
        return false;
    }
    bool result = true;
    for (const QString &name : tableNames) {
        if (!isKnownTable(tables, name)) {
            kivDbPrint("Unable to find the table %s for dropping\n", utf8(name).constData());
            result = false;
            continue;
        }
        if (!dropTable(name)) {
            kivDbPrint("Failed to drop the table : %s \n", utf8(name).constData());
            result = false;
            continue;
        }
        tables.removeOne(name);
        const QString companion = name + kCompanionSuffix;
        if (!isKnownTable(tables, companion))
            continue;
        if (dropTable(companion)) {
            tables.removeOne(companion);
        } else {
            kivDbPrint("Failed to drop the table : %s \n", utf8(companion).constData());
            result = false;
        }
    }
    return result;
}

bool CHIntent::resetColumns(const QStringList &arguments)
{
    bool busy = false;
    QStringList tables = readTableNames(busy);
    if (busy && !arguments.isEmpty()) {
        printBusyCatalogue();
        return false;
    }
    for (const QString &argument : arguments) {
        const QStringList parts = argument.split(QLatin1Char(':'), Qt::KeepEmptyParts);
        QString table;
        QStringList columns;
        if (parts.size() == 1) {
            table = parts.at(0);
        } else if (parts.size() == 2) {
            table = parts.at(0);
            if (!parts.at(1).isEmpty())
                columns = parts.at(1).split(QLatin1Char(','), Qt::SkipEmptyParts);
        }
        if (table.isEmpty()) {
            CGlobal::print(QStringLiteral("Table name is not provided in the commandline"));
            return false;
        }
        if (!isKnownTable(tables, table)) {
            CGlobal::print(QStringLiteral("%1 table is not present in the DB").arg(table));
            return false;
        }
        const bool done = columns.isEmpty() ? dropTable(table) : resetTableColumns(table, columns);
        if (!done) {
            kivDbPrint("Failed to reset column or drop the table : %s \n", utf8(table).constData());
            return false;
        }
        tables.removeOne(table);
    }
    return true;
}
