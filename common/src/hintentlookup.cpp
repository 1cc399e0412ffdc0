// The utility's read side over record tables: registry lookups, counts,
// existence tests and loads of records found by id queries.
#include "hintent.h"

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbprint.h"
#include "dbstatement.h"
#include "hintentsqltext.h"

#include <QDebug>

#include <functional>

namespace {

const QString kHId = QStringLiteral("h_id");

QByteArray utf8(const QString &text)
{
    return text.toUtf8();
}

} // namespace

// Returns null both when no class map exists yet and when the map lacks the name, since value()
// then yields a default-constructed pointer. Callers therefore need only one null test.
HSharedPtr CHIntent::registeredPrototype(const QString &className)
{
    return mp_registeredClasses ? mp_registeredClasses->value(className) : HSharedPtr();
}

// Appends one "Class.member" entry per member name of the prototype. The list is not cleared
// first, so a caller can gather several classes in one list, and a false return leaves it
// untouched.
bool CHIntent::memberPaths(const QString &className, QStringList &paths)
{
    const HSharedPtr prototype = registeredPrototype(className);
    if (!prototype) {
        kivDbPrint("Class %s not registered or doesn't exist\n", utf8(className).constData());
        return false;
    }
    if (!prototype->isPersistable()) {
        kivDbPrint("Class %s is not an active record enabled class\n", utf8(className).constData());
        return false;
    }
    for (const QString &name : prototype->memberNames())
        paths << className + QLatin1Char('.') + name;
    return true;
}

// Turns "Class.member" into class name, dot and column name, taking both from the registered
// prototype. Every failure returns an empty string. A wrong number of parts does so silently,
// while an unknown class, a class that is not persistable and an unknown member also print a
// message.
QString CHIntent::qualifiedColumnName(const QString &qualifiedName)
{
    // Empty parts are kept so that the size test counts dots exactly: "A.b" gives two parts and
    // passes, "A" gives one and "A.b.c" gives three, and both are rejected. "A." still gives two
    // parts, the second one empty.
    const QStringList parts = qualifiedName.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 2)
        return QString();
    const HSharedPtr prototype = registeredPrototype(parts.at(0));
    if (!prototype) {
        kivDbPrint("Class %s not registered or doesn't exist\n", utf8(parts.at(0)).constData());
        return QString();
    }
    if (!prototype->isPersistable()) {
        kivDbPrint("Class %s is not an active record enabled class\n",
                   utf8(parts.at(0)).constData());
        return QString();
    }
    // The star is passed through without a column lookup, so "A.*" stays usable as a select-all
    // term for the class.
    const QString column =
        parts.at(1) == QLatin1String("*") ? parts.at(1) : prototype->columnName(parts.at(1));
    if (column.isEmpty()) {
        kivDbPrint("Variable %s not found in class %s\n", utf8(parts.at(1)).constData(),
                   utf8(parts.at(0)).constData());
        return QString();
    }
    return prototype->className() + QLatin1Char('.') + column;
}

void CHIntent::printRegisteredClasses()
{
    if (!mp_registeredClasses)
        return;
    // The key is printed beside the class name its prototype reports, so a mismatch between the
    // two shows up. A null prototype prints as an empty string.
    for (auto it = mp_registeredClasses->constBegin(); it != mp_registeredClasses->constEnd(); ++it)
        qDebug() << it.key() << "=" << (it.value() ? it.value()->className() : QString());
}

// Returns the number of rows in the class's table, or -1 when the class is unknown or the query
// cannot be prepared, run or read. An empty table gives 0, so callers must test for a negative
// result and not for zero.
int CHIntent::count(const QString &className)
{
    if (className.isEmpty() || !registeredPrototype(className))
        return -1;
    const CPooledConnection connection;
    int result = -1;
    CDBStatement *statement = connection->prepareStatement(QStringLiteral("SELECT Count(*) FROM ") +
                                                           KIVSqlText::name(className));
    if (statement) {
        if (!statement->execute()) {
            statement->printError(QString());
        } else if (statement->columnCount() == 1) {
            bool ok = false;
            // columnInt reports through its own flag, and whatever it returned is replaced by -1
            // when that flag is false.
            result = statement->columnInt(0, ok);
            if (!ok)
                result = -1;
        }
        connection->finalizeStatement(statement);
    }
    return result;
}

// Reports two separate things: ok tells whether the statement ran, the return value whether it
// produced a row. A false result means "no such row" only when ok is true; a failed prepare or
// execute gives false for both.
bool CHIntent::queryHasRow(const QString &sql, bool &ok)
{
    ok = false;
    const CPooledConnection connection;
    bool found = false;
    CDBStatement *statement = connection->prepareStatement(sql);
    if (statement) {
        if (!statement->execute()) {
            statement->printError(QString());
        } else {
            ok = true;
            found = statement->columnCount() > 0;
        }
        // Reached after success and failure of execute alike, so a prepared statement is finalized
        // on each path while the pooled connection is still in scope.
        connection->finalizeStatement(statement);
    }
    return found;
}

// Builds an id query limited to one row, since a single match settles the question, and hands it
// to queryHasRow. Rejected arguments or an empty query return false with ok still false, which
// keeps them apart from a genuine "not found".
bool CHIntent::recordExists(const QString &className, bool &ok, const QStringList &memberNames,
                            const QStringList &values)
{
    ok = false;
    if (!isRegistered(className) || memberNames.isEmpty() || values.isEmpty())
        return false;
    const HSharedPtr prototype = registeredPrototype(className);
    if (!prototype)
        return false;
    const QString query =
        prototype->buildMembersSelectQuery(memberNames, values, 0, 1, kHId, true, false);
    if (query.isEmpty())
        return false;
    return queryHasRow(query, ok);
}

// Runs a query whose first column is a record id and loads one full record per id, keeping the
// order of the query. An empty list with ok true means nothing was loaded without an error; with
// ok false the query failed or a record was refused.
HIntentList CHIntent::loadList(const QString &sql, const QString &className, bool &ok)
{
    ok = false;
    HIntentList records;
    const CPooledConnection connection;
    CDBStatement *statement = connection->prepareStatement(sql);
    if (!statement)
        return records;
    if (!statement->execute()) {
        statement->printError(QString());
        connection->finalizeStatement(statement);
        return records;
    }
    ok = true;
    // execute() already stands on the first row, so next() is called only after the body has
    // handled the current one. A column count of zero means there is no row and the loop is
    // skipped. The continue below still advances through next().
    for (bool row = statement->columnCount() > 0; row; row = statement->next()) {
        bool read = false;
        const int id = statement->columnInt(0, read);
        HSharedPtr record(createInstance(className, false));
        if (!read || !record)
            continue;
        // The id has to be set before readRowChecked, because a new instance holds nothing else
        // that ties it to this row.
        record->setInt(kHId, id);
        // Children are read on the same connection while the ids stay open.
        bool refused = false;
        const int loaded = record->readRowChecked(connection, refused);
        if (refused) {
            // As a single load: a refused record fails the whole list.
            ok = false;
            // Records loaded before the refusal are dropped too, so callers never receive a
            // partial list. Leaving by break, not return, still reaches finalizeStatement.
            records.clear();
            break;
        }
        // A row deleted since the id query is not in the list.
        if (loaded)
            records << record;
    }
    connection->finalizeStatement(statement);
    return records;
}

namespace {

// The prototype for a list or single load; null when the class cannot be.
HSharedPtr loadablePrototype(const QString &className)
{
    return CHIntent::isRegistered(className) ? CHIntent::registeredPrototype(className)
                                             : HSharedPtr();
}

// An empty query is how the builders signal that they could not produce one. ok is left alone in
// that case, so callers must have set it to false beforehand.
HIntentList loadWith(const QString &query, const QString &className, bool &ok)
{
    if (query.isEmpty())
        return HIntentList();
    return CHIntent::loadList(query, className, ok);
}

// The first record by h_id of an id query built with offset 0, count 1.
HSharedPtr loadFirst(const QString &className, bool &ok,
                     const std::function<QString(const CHIntent &)> &build)
{
    // The new instance serves twice: it builds the query and is then passed to loadById as the
    // record to fill. As in loadWith, ok is not touched on the early returns and must already be
    // false.
    HSharedPtr record(CHIntent::createInstance(className, false));
    if (!record)
        return HSharedPtr();
    const QString query = build(*record);
    if (query.isEmpty())
        return HSharedPtr();
    return CHIntent::loadById(record, query, ok);
}

} // namespace

HIntentList CHIntent::loadAll(const QString &className, bool &ok, int offset, int count,
                              const QString &orderMemberName, bool ascending)
{
    ok = false;
    const HSharedPtr prototype = loadablePrototype(className);
    if (!prototype)
        return HIntentList();
    QString query = QStringLiteral("SELECT h_id_h_LONGLONG FROM ") + KIVSqlText::name(className) +
                    QLatin1Char(' ') + prototype->orderClause(orderMemberName, ascending);
    // Offset 0 with count 20 appends " LIMIT 20", while offset 40 with count 20 appends " LIMIT
    // 40, 20", where the offset comes first.
    if (offset == 0)
        query += QStringLiteral(" LIMIT %1").arg(count);
    else
        query += QStringLiteral(" LIMIT %1, %2").arg(offset).arg(count);
    return loadList(query, className, ok);
}

// An empty value is rejected with ok false and no query is run, so this call cannot be used to
// look for records whose member is empty.
HIntentList CHIntent::loadByMember(const QString &className, bool &ok, const QString &memberName,
                                   const QString &value, int offset, int count,
                                   const QString &orderMemberName, bool ascending)
{
    ok = false;
    const HSharedPtr prototype = loadablePrototype(className);
    if (!prototype || memberName.isEmpty() || value.isEmpty())
        return HIntentList();
    return loadWith(prototype->buildSelectQuery(memberName, value, offset, count, orderMemberName,
                                                ascending, false),
                    className, ok);
}

HIntentList CHIntent::loadByMembers(const QString &className, bool &ok,
                                    const QStringList &memberNames, const QStringList &values,
                                    int offset, int count, const QString &orderMemberName,
                                    bool ascending)
{
    ok = false;
    const HSharedPtr prototype = loadablePrototype(className);
    if (!prototype || memberNames.isEmpty() || values.isEmpty())
        return HIntentList();
    return loadWith(prototype->buildMembersSelectQuery(memberNames, values, offset, count,
                                                       orderMemberName, ascending, false),
                    className, ok);
}

HIntentList CHIntent::loadByValues(const QString &className, bool &ok, const QString &memberName,
                                   const QStringList &values, int offset, int count,
                                   const QString &orderMemberName, bool ascending)
{
    ok = false;
    const HSharedPtr prototype = loadablePrototype(className);
    if (!prototype || memberName.isEmpty() || values.isEmpty())
        return HIntentList();
    // The values are first joined into one SQL list by sqlValueList and take the place of the
    // single value. The extra true at the end marks this call off from the one in loadByMember.
    return loadWith(prototype->buildSelectQuery(memberName, sqlValueList(values), offset, count,
                                                orderMemberName, ascending, false, true),
                    className, ok);
}

HIntentList CHIntent::loadByCondition(const QString &className, bool &ok, const QString &condition,
                                      int offset, int count, const QString &orderMemberName,
                                      bool ascending)
{
    ok = false;
    const HSharedPtr prototype = loadablePrototype(className);
    if (!prototype || condition.isEmpty())
        return HIntentList();
    return loadWith(
        prototype->findIdsByCondition(condition, offset, count, orderMemberName, ascending),
        className, ok);
}

HSharedPtr CHIntent::loadOneByMembers(const QString &className, bool &ok,
                                      const QStringList &memberNames, const QStringList &values)
{
    ok = false;
    if (!loadablePrototype(className) || memberNames.isEmpty() || values.isEmpty())
        return HSharedPtr();
    // Offset 0, count 1 and ascending h_id make the lowest id win when several records match.
    // Capturing by reference is fine here because loadFirst calls the function before it returns.
    return loadFirst(className, ok, [&](const CHIntent &record) {
        return record.buildMembersSelectQuery(memberNames, values, 0, 1, kHId, true, false);
    });
}

HSharedPtr CHIntent::loadOneByCondition(const QString &className, bool &ok,
                                        const QString &condition)
{
    ok = false;
    if (!loadablePrototype(className) || condition.isEmpty())
        return HSharedPtr();
    return loadFirst(className, ok, [&](const CHIntent &record) {
        return record.findIdsByCondition(condition, 0, 1, kHId, true);
    });
}
