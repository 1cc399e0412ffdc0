// The utility's schema side: tables of record classes with their unique
// index and "_polymorphic" link table, and the migration of a table that
// exists already (added columns, a rebuilt unique index).
#include "hintent.h"

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbprint.h"
#include "dbstatement.h"
#include "hintentsqltext.h"

namespace {

// Keeps the database tables in step with the registered record classes. createTables walks the
// registry and calls createTable on each persistable prototype, which opens a transaction and
// first lets migrateTable look at the existing table. Its answer steers the rest: 0 for no table
// leads to a full creation, 1 for a failure to a rollback, 2 for a finished migration straight to
// the commit. Columns are named member, "_h_", type tag, so typeFromName can compare a stored
// column with its member, and sqlColumnType supplies the declaration for both paths.
QByteArray utf8(const QString &text)
{
    return text.toUtf8();
}

} // namespace

// Matches the whole word after trimming and upper-casing, so HINTENT and HINTENTLIST cannot be
// confused. An unknown tag gives UnknownType, and the query's row loop then leaves that column out
// of the record.
int CHIntent::typeFromName(const QString &tag)
{
    // The list and child types have ids kept in variables, which must be set before they are
    // returned below.
    ensureMetaTypes();
    const QString word = tag.trimmed().toUpper();
    if (word == QLatin1String("LONGLONG"))
        return QMetaType::LongLong;
    if (word == QLatin1String("BOOL"))
        return QMetaType::Bool;
    if (word == QLatin1String("DOUBLE"))
        return QMetaType::Double;
    if (word == QLatin1String("STRING"))
        return QMetaType::QString;
    if (word == QLatin1String("STRINGLIST"))
        return QMetaType::QStringList;
    if (word == QLatin1String("INTLIST"))
        return m_intlist_id;
    if (word == QLatin1String("DOUBLELIST"))
        return m_doublelist_id;
    if (word == QLatin1String("BOOLLIST"))
        return m_boollist_id;
    if (word == QLatin1String("HINTENT"))
        return m_hsharedptr_id;
    if (word == QLatin1String("HINTENTLIST"))
        return m_hintentlist_id;
    return QMetaType::UnknownType;
}

QString CHIntent::sqlColumnType(const QString &memberName, const QVariant &value) const
{
    QString type;
    switch (kindOf(value)) {
    case LongLongMember:
        // AUTOINCREMENT keeps SQLite from giving the id of a deleted row to a new one, so a link
        // row left behind by a removal cannot point at an unrelated later record.
        type = memberName == QLatin1String("h_id")
                   ? QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT")
                   : QStringLiteral("INTEGER");
        break;
    case BoolMember:
        // Bools are kept as words; the query side compares the text with TRUE.
        type = QStringLiteral("VARCHAR(6)");
        break;
    case DoubleMember:
        type = QStringLiteral("DOUBLE");
        break;
    case StringMember:
    case StringListMember:
    case IntListMember:
    case DoubleListMember:
    case BoolListMember:
    case HIntentMember:
    case HIntentListMember:
        // Lists are stored as one joined text. A child member's column holds the child's class
        // name, while the child itself is found through the link table.
        type = QStringLiteral("TEXT");
        break;
    default:
        break;
    }
    // SQLite treats NULLs in a unique index as different from each other, so without NOT NULL two
    // records lacking the member would both be accepted. migrateTable also relies on this mark to
    // tell which columns are already unique.
    if (m_uniqueMembers.contains(memberName))
        type += QStringLiteral(" NOT NULL");
    return type;
}

// Works through the whole tree below the record. Children are visited even if this record is not
// persistable itself; only its own members depend on that.
void CHIntent::resetBookkeepingMembers()
{
    for (const QString &name : memberNames()) {
        bool ok = false;
        const MemberKind kind = memberKind(name);
        if (kind == HIntentMember) {
            const HSharedPtr child = getHIntent(name, ok);
            if (child && ok)
                child->resetBookkeepingMembers();
        } else if (kind == HIntentListMember) {
            for (const HSharedPtr &child : getHIntentList(name, ok))
                if (child)
                    child->resetBookkeepingMembers();
        }
    }
    if (m_persistable)
        addBookkeepingMembers();
}

// Returns 0 if no table was found, 1 if a change failed and 2 if the table now fits. The caller
// must hold a transaction, because a failure can come after some columns were already added.
int CHIntent::migrateTable(const DBConnectionPtr &connection)
{
    CDBStatement *pragma = connection->prepareStatement(
        QStringLiteral("pragma table_info( %1 )").arg(KIVSqlText::name(m_className)));
    if (!pragma)
        return 0;
    if (!pragma->execute()) {
        connection->finalizeStatement(pragma);
        return 0;
    }
    if (pragma->columnCount() == 0) {
        connection->finalizeStatement(pragma);
        return 0;
    }
    // Both lists start full and shrink as columns are met: what is left in remaining needs a new
    // column, and what is left in newUnique is not yet covered by the unique index.
    QStringList remaining = memberNames();
    QStringList newUnique = m_uniqueMembers;
    QStringList notNullColumns;
    for (bool row = true; row; row = pragma->next()) {
        QString column;
        bool notNull = false;
        for (int c = 0; c < pragma->columnCount(); ++c) {
            bool ok = false;
            const QString name = pragma->columnName(c);
            if (name == QLatin1String("name"))
                column = pragma->columnText(c, ok);
            else if (name == QLatin1String("notnull"))
                notNull = pragma->columnInt(c, ok) != 0;
        }
        // A column without a TAG belongs to no member.
        const QStringList parts = column.split(QLatin1String("_h_"), Qt::KeepEmptyParts);
        if (parts.size() < 2)
            continue;
        const QString &memberPart = parts.at(0);
        // A type mismatch is only printed. The column counts as present and keeps its stored type.
        if (remaining.removeOne(memberPart) && typeFromName(parts.at(1)) != memberType(memberPart))
            kivDbPrint("Error %s data mismatch for variable %s got %s type from table\n",
                       utf8(m_className).constData(), utf8(memberPart).constData(),
                       utf8(parts.at(1)).constData());
        if (notNull) {
            newUnique.removeOne(memberPart);
            notNullColumns << column;
        }
    }
    // Closed before the ALTER TABLE statements, which change the very table it describes.
    connection->finalizeStatement(pragma);

    for (const QString &name : remaining) {
        const QVariant *value = member(name);
        if (!value)
            continue;
        // SQLite adds a NOT NULL column only with a default that is not NULL, so one is given for
        // every column; existing rows then read 0 there.
        const QString sql = QStringLiteral("ALTER TABLE ") + KIVSqlText::name(m_className) +
                            QStringLiteral(" ADD COLUMN ") + KIVSqlText::name(columnName(name)) +
                            QLatin1Char(' ') + sqlColumnType(name, *value) +
                            QStringLiteral(" DEFAULT ") + QStringLiteral("0");
        if (!executeSql(connection, sql, false))
            return 1;
    }
    // No newly unique member, so the present index stays as it is.
    if (newUnique.isEmpty())
        return 2;

    const QString index = KIVSqlText::name(m_className + QLatin1String("_index"));
    // The old index must go first, because IF NOT EXISTS would otherwise keep it with its old
    // columns.
    if (!executeSql(connection, QStringLiteral("DROP INDEX IF EXISTS ") + index, false))
        return 1;
    QStringList columns;
    for (const QString &name : newUnique)
        if (hasMember(name))
            columns << KIVSqlText::name(columnName(name));
    // The columns unique so far are added back. If a was unique and b is new, newUnique holds b
    // and notNullColumns holds a's column, so the index is rebuilt over both.
    for (const QString &column : notNullColumns)
        columns << KIVSqlText::name(column);
    const QString create = QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ") + index +
                           QStringLiteral(" ON ") + KIVSqlText::name(m_className) +
                           QStringLiteral(" (") + columns.join(QLatin1Char(',')) + QLatin1Char(')');
    // Existing rows that already break the new uniqueness make this fail, and the caller then
    // rolls back the added columns too.
    return executeSql(connection, create, false) ? 2 : 1;
}

bool CHIntent::createTable()
{
    CPooledConnection connection;
    if (!connection)
        return false;
    // On every failure the connection is dropped, not handed back.
    connection.setHandBack(false);
    if (!beginOrCommit(connection, true))
        return false;
    // Runs inside the transaction, so a table is never left half migrated.
    const int state = migrateTable(connection);
    if (state == 1) {
        (void)rollback(connection); // the migration's failure is what is reported
        return false;
    }
    if (state == 0) {
        const QString table = KIVSqlText::name(m_className);
        QStringList declarations;
        QStringList uniqueColumns;
        for (const QString &name : memberNames()) {
            const QString column = columnName(name);
            declarations << KIVSqlText::name(column) + QLatin1Char(' ') +
                                sqlColumnType(name, *member(name));
            if (m_uniqueMembers.contains(name))
                uniqueColumns << KIVSqlText::name(column);
        }
        // This and the later creation steps return without a rollback: the connection is not
        // handed back, and the open transaction goes with it.
        if (!executeSql(connection,
                        QStringLiteral("CREATE TABLE IF NOT EXISTS ") + table +
                            QStringLiteral(" (") + declarations.join(QLatin1Char(',')) +
                            QLatin1Char(')'),
                        true))
            return false;
        // One index spans all unique members, so their combination must be unique, not each member
        // alone: (1,2) and (1,3) can both be stored.
        if (!uniqueColumns.isEmpty() &&
            !executeSql(connection,
                        QStringLiteral("CREATE UNIQUE INDEX ") +
                            KIVSqlText::name(m_className + QLatin1String("_index")) +
                            QStringLiteral(" ON ") + table + QStringLiteral(" (") +
                            uniqueColumns.join(QLatin1Char(',')) + QLatin1Char(')'),
                        true))
            return false;
        // One row per child: child_name is the parent's member, child_type the class whose table
        // holds child_id. These column names carry no type tag, and the removal code uses them
        // literally.
        const QString links = KIVSqlText::name(m_className + QLatin1String("_polymorphic"));
        if (!executeSql(connection,
                        QStringLiteral("CREATE TABLE IF NOT EXISTS ") + links +
                            QStringLiteral(" ( h_id INTEGER PRIMARY KEY AUTOINCREMENT,parent_id "
                                           "INTEGER NOT NULL,child_id INTEGER NOT NULL,"
                                           "child_type TEXT NOT NULL,child_name TEXT NOT NULL)"),
                        true))
            return false;
        // Each index serves one kind of lookup: the children of one member, all links of a parent,
        // and the single link that a removed child deletes from its parent's table.
        const struct {
            const char *suffix;
            const char *columns;
        } indexes[] = {{"_index_ONE", " ( parent_id ,child_name)"},
                       {"_index_TWO", " ( parent_id )"},
                       {"_index_THREE", " ( parent_id ,child_id,child_type)"}};
        for (const auto &index : indexes) {
            if (!executeSql(connection,
                            QStringLiteral("CREATE INDEX IF NOT EXISTS ") +
                                KIVSqlText::name(m_className + QLatin1String(index.suffix)) +
                                QStringLiteral(" ON ") + links + QLatin1String(index.columns),
                            true))
                return false;
        }
    }
    if (!beginOrCommit(connection, false))
        return false;
    // Only a committed connection is fit for reuse, so this comes after the last step that can
    // fail.
    connection.setHandBack(true);
    return true;
}

// Each class commits on its own, so when one fails the tables handled before it stay and the rest
// are not tried. The hash has no fixed order, so no table may depend on another being created
// first.
bool CHIntent::createTables()
{
    if (!mp_registeredClasses)
        return true;
    for (auto it = mp_registeredClasses->constBegin(); it != mp_registeredClasses->constEnd();
         ++it) {
        const HSharedPtr &prototype = it.value();
        if (!prototype || !prototype->isPersistable())
            continue;
        if (!prototype->createTable()) {
            kivDbPrint("Error creating table for class %s\n",
                       utf8(prototype->className()).constData());
            return false;
        }
    }
    return true;
}
