// The utility's removal of stored records found by an id query, each with
// its children and the link rows to its children and from its parent, in
// one transaction that takes the write lock first.
#include "hintent.h"

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "hintentsqltext.h"

#include <QVector>

namespace {

// Deletes the records an id query finds, inside one transaction. The public removal calls check
// their arguments, let the class prototype build the query and pass both to removeByQuery, which
// borrows a connection and runs removeQueryRows on the prototype, whose class name decides the
// tables. That method first reads all ids, then deletes for each the children, the link rows and
// the record itself. Any failed deletion rolls back everything, and finding nothing also returns
// false.
const QString kHId = QStringLiteral("h_id");
// Records removed by one call at most; a further call removes the next.
const int kRemovalLimit = 9999;

// The defaults mean "no usable id" and "no parent", so a query that delivers only the id column
// simply skips the clean-up on the parent's side.
struct FoundRow {
    int id = 0;
    int parentId = -1;
    QString parentType;
};

} // namespace

bool CHIntent::removeQueryRows(const DBConnectionPtr &connection, const QString &idQuery)
{
    // Prepared before the transaction is opened, so a query that cannot be prepared leaves nothing
    // to roll back.
    CDBStatement *statement = connection->prepareStatement(idQuery);
    if (!statement)
        return false;
    // The flag selects the action: true begins the transaction, false commits it.
    if (!beginOrCommit(connection, true)) {
        connection->finalizeStatement(statement);
        return false;
    }
    if (!statement->execute()) {
        statement->printError(QString());
        // Finalized before the rollback, so no statement is still open on the connection when the
        // transaction ends.
        connection->finalizeStatement(statement);
        (void)rollback(connection); // the statement's failure is what is reported
        return false;
    }
    if (statement->columnCount() == 0) {
        connection->finalizeStatement(statement);
        // Nothing found and nothing changed: false whatever the commit gives.
        (void)beginOrCommit(connection, false);
        return false;
    }
    // All rows are read before the first deletion: a table must not
    // change under a statement that is still stepping through it.
    QVector<FoundRow> rows;
    for (bool row = true; row; row = statement->next()) {
        FoundRow found;
        for (int c = 0; c < statement->columnCount(); ++c) {
            const QString column = statement->columnName(c);
            bool ok = false;
            // Column names carry a type tag, as in h_id_h_LONGLONG, so they are searched for the
            // member name rather than compared with it.
            if (column.contains(QLatin1String("h_id")))
                found.id = statement->columnInt(c, ok);
            else if (column.contains(QLatin1String("attachable_id")))
                found.parentId = statement->columnInt(c, ok);
            else if (column.contains(QLatin1String("attachable_type")))
                found.parentType = statement->columnText(c, ok);
        }
        rows << found;
    }
    connection->finalizeStatement(statement);

    // Used once the query statement is gone. It undoes the deletions of earlier rows too, so a
    // call removes all the rows it found or none.
    const auto fail = [&]() {
        (void)rollback(connection); // the failed step is what is reported
        return false;
    };
    for (const FoundRow &found : rows) {
        if (found.id <= 0)
            continue;
        const QString rowId = QString::number(found.id);
        // The link rows are the only record here of which children belong to the row, so they are
        // followed before the DELETE below takes them away.
        for (const ChildLink &link : loadChildLinks(connection, m_className, found.id, QString())) {
            if (!deleteStoredRecord(connection, link.childId, link.childType, link.childName,
                                    found.id, m_className))
                return fail();
        }
        // The link lies in the parent's table: for a record 12 whose parent is number 7 of class
        // P, the row with parent 7 and child 12 goes from P_polymorphic. The type is compared as
        // well because ids are counted per table, and another class may have a child 12.
        if (!found.parentType.isEmpty() && found.parentId != -1 &&
            !executeBound(
                connection,
                QStringLiteral("DELETE FROM %1 WHERE parent_id=:parent AND "
                               "child_id=:child AND child_type=:type")
                    .arg(KIVSqlText::name(found.parentType + QLatin1String("_polymorphic"))),
                {QString::number(found.parentId), rowId, m_className}))
            return fail();
        if (!executeBound(connection,
                          QStringLiteral("DELETE FROM %1 WHERE parent_id=:parent")
                              .arg(KIVSqlText::name(m_className + QLatin1String("_polymorphic"))),
                          {rowId}) ||
            !executeBound(connection,
                          QStringLiteral("DELETE FROM %1 WHERE h_id_h_LONGLONG=:id")
                              .arg(KIVSqlText::name(m_className)),
                          {rowId}))
            return fail();
    }
    // A failed commit is rolled back as well, so the connection does not return to the pool with
    // the transaction still open.
    if (!beginOrCommit(connection, false))
        return fail();
    return true;
}

// An empty query is refused here, so the callers can pass on what a query builder returns without
// testing it.
bool CHIntent::removeByQuery(const HSharedPtr &prototype, const QString &idQuery)
{
    if (!prototype || idQuery.isEmpty())
        return false;
    const CPooledConnection connection;
    if (!connection || !connection->isOpen())
        return false;
    const bool removed = prototype->removeQueryRows(connection, idQuery);
    return removed;
}

// This query has no limit, unlike the other removals: all ids of the table are read into memory
// and deleted in one transaction.
bool CHIntent::removeAll(const QString &className)
{
    if (!isRegistered(className))
        return false;
    const HSharedPtr prototype = registeredPrototype(className);
    if (!prototype)
        return false;
    // No parent columns: links from parents to these records stay.
    return removeByQuery(prototype, QStringLiteral("SELECT h_id_h_LONGLONG FROM ") +
                                        KIVSqlText::name(className));
}

// An empty value is refused, so this cannot be used to remove the records whose member is empty.
bool CHIntent::removeByMember(const QString &className, const QString &memberName,
                              const QString &value)
{
    if (!isRegistered(className) || memberName.isEmpty() || value.isEmpty())
        return false;
    const HSharedPtr prototype = registeredPrototype(className);
    if (!prototype)
        return false;
    return removeByQuery(prototype, prototype->buildSelectQuery(memberName, value, 0, kRemovalLimit,
                                                                kHId, true, true));
}

bool CHIntent::removeByMemberValues(const QString &className, const QString &memberName,
                                    const QStringList &values)
{
    if (!isRegistered(className) || memberName.isEmpty() || values.isEmpty())
        return false;
    const HSharedPtr prototype = registeredPrototype(className);
    if (!prototype)
        return false;
    // All values go into one query as a single list text, so they share one transaction and one
    // removal limit.
    return removeByQuery(prototype,
                         prototype->buildSelectQuery(memberName, sqlValueList(values), 0,
                                                     kRemovalLimit, kHId, true, true, true));
}

bool CHIntent::removeByConditions(const QString &className, const QStringList &memberNames,
                                  const QStringList &values)
{
    if (!isRegistered(className) || memberNames.isEmpty() || values.isEmpty())
        return false;
    const HSharedPtr prototype = registeredPrototype(className);
    if (!prototype)
        return false;
    return removeByQuery(prototype, prototype->buildMembersSelectQuery(
                                        memberNames, values, 0, kRemovalLimit, kHId, true, true));
}

// The answer counts only when ok is true: refused arguments return false with ok false, which must
// not be read as "no such record".
bool CHIntent::existsByMember(const QString &className, bool &ok, const QString &memberName,
                              const QString &value)
{
    ok = false;
    if (!isRegistered(className) || memberName.isEmpty() || value.isEmpty())
        return false;
    const HSharedPtr prototype = registeredPrototype(className);
    if (!prototype)
        return false;
    // One row settles the question, hence the limit of 1.
    const QString query = prototype->buildSelectQuery(memberName, value, 0, 1, kHId, true, false);
    if (query.isEmpty())
        return false;
    return queryHasRow(query, ok);
}
