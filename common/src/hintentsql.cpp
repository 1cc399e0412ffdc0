// The SQLite side of records: one table per record class, one column per
// member, children in their own classes' tables tied to their parent by
// rows of the parent table's "_polymorphic" link table.
#include "hintent.h"

#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbprint.h"
#include "dbstatement.h"
#include "dbvariant.h"
#include "global.h"
#include "timesource.h"

#include <QLocale>
#include <QPair>
#include <QSet>

#include <sqlite3.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <typeinfo>

namespace {

// These five names are the bookkeeping members that saveBookkeeping() copies and SqlWalk::revert()
// puts back. Both functions list them in the same order, because a copied value is known by its
// position alone.
const QString kHId = QStringLiteral("h_id");
const QString kAttachableId = QStringLiteral("attachable_id");
const QString kAttachableType = QStringLiteral("attachable_type");
const QString kCreatedAt = QStringLiteral("created_at");
const QString kUpdateAt = QStringLiteral("update_at");
// Stands between name and type tag in a column name, and between child class and member name in a
// link key. "h_id_h_LONGLONG" is thus the member h_id with the tag LONGLONG.
const QLatin1String kTagSeparator("_h_");
const QLatin1String kListSeparator("|$|");

QByteArray utf8(const QString &text)
{
    // The returned array lives to the end of the full expression, so its constData() may be passed
    // straight to a print call but must not be kept beyond that statement.
    return text.toUtf8();
}

// Both branches give the same layout: 14:05:09.007 on 3 March 2024 reads "Mar-03-2024 02:05:09:007
// pm".
QString nowText()
{
    // The direct clock read is right only while the system clock is the time source. With another
    // source in place the text has to come from CGlobal::currentDateTime().
    if (CTimeSource::current().isSystemClock()) {
        // QDateTime's local time looks at the zone file several times per
        // read; localtime_r takes the zone the process already has. Every
        // row written gets two stamps, so this is on the path of each save.
        static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        struct timespec ts;
        struct tm local;
        if (clock_gettime(CLOCK_REALTIME, &ts) == 0 && localtime_r(&ts.tv_sec, &local)) {
            // A twelve-hour clock has no hour zero: 0 and 12 both show as 12, and 13 shows as 01.
            const int hour12 = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
            char text[48];
            // tm_mon counts from 0 and so indexes months directly, while tm_year counts from 1900.
            // tm_sec may be 60 in a leap second, which is held at 59 to keep the text a valid
            // time.
            const int length = snprintf(
                text, sizeof text, "%s-%02d-%04d %02d:%02d:%02d:%03d %s", months[local.tm_mon],
                local.tm_mday, local.tm_year + 1900, hour12, local.tm_min, qMin(local.tm_sec, 59),
                int(ts.tv_nsec / 1000000), local.tm_hour < 12 ? "am" : "pm");
            // snprintf returns the length the text needed, not what it wrote, so a cut text fails
            // this test and the Qt branch below makes the stamp instead.
            if (length > 0 && length < int(sizeof text))
                return QString::fromLatin1(text, length);
        }
    }
    // English month names whatever the locale.
    return QLocale::c().toString(CGlobal::currentDateTime(),
                                 QStringLiteral("MMM-dd-yyyy hh:mm:ss:zzz ap"));
}

QString linkTableOf(const QString &table)
{
    // The suffix goes on before quoting, so that the whole is one identifier: table Door gives
    // "Door_polymorphic" inside a single pair of quotes.
    return CHIntent::quoteIdentifier(table + QLatin1String("_polymorphic"));
}

// The number is the member's index in m_members, not its rank among the columns. bindMembers()
// builds the same names by itself, so the two formats must change together.
QString memberParameter(int position)
{
    return QStringLiteral(":m%1").arg(position);
}

QStringList splitStored(const QString &text)
{
    // split() would turn an empty text into one empty item; here it has to mean an empty list.
    if (text.isEmpty())
        return QStringList();
    // Empty pieces are kept so that positions survive: "a|$||$|b" gives three items, the middle
    // one empty.
    return text.split(kListSeparator, Qt::KeepEmptyParts);
}

QString typeName(const CHIntent &record)
{
    const char *mangled = typeid(record).name();
    // A leading '*' is a marker and not part of the mangled name; the demangler would reject the
    // text with it.
    if (*mangled == '*')
        ++mangled;
    int status = 0;
    char *demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // When demangling fails the mangled name is returned, so the message that uses it still tells
    // two types apart.
    const QString name = QString::fromLatin1(status == 0 && demangled ? demangled : mangled);
    // __cxa_demangle allocates its result with malloc, so it is released with free, which accepts
    // the null pointer of a failed call.
    free(demangled);
    return name;
}

// The two parts of a link key, split at the first "_h_".
QPair<QString, QString> splitLinkKey(const QString &key)
{
    // Column names are split here too. A text without the separator comes back whole as the first
    // part, with an empty second part.
    const int at = key.indexOf(kTagSeparator);
    if (at < 0)
        return qMakePair(key, QString());
    return qMakePair(key.left(at), key.mid(at + kTagSeparator.size()));
}

// Builds what splitLinkKey() takes apart: child class Door held in member front gives
// "Door_h_front". Stored links and held children are matched by comparing these keys.
QString linkKeyOf(const QString &childType, const QString &memberName)
{
    return (childType + kTagSeparator + memberName).trimmed();
}

// One read transaction around a load's several queries: the rows come
// from one snapshot, and the database's read lock is taken once instead
// of once per query. Nothing when the connection is in a transaction.
class ReadSnapshot
{
public:
    explicit ReadSnapshot(const DBConnectionPtr &connection)
    {
        // SQLite reports autocommit as off while a transaction is open. A second BEGIN would fail
        // there, and the open transaction already gives one snapshot.
        if (!connection || !connection->handle() || !sqlite3_get_autocommit(connection->handle()))
            return;
        // The connection is kept only if BEGIN succeeded, so the destructor ends only a
        // transaction that this object opened. A plain BEGIN is deferred: the snapshot is taken by
        // the first read after it, not here.
        if (run(connection, QStringLiteral("BEGIN")))
            m_connection = connection;
    }
    // Autocommit is asked again because SQLite can end a transaction by itself on some errors, and
    // a ROLLBACK would then fail.
    ~ReadSnapshot()
    {
        // Only reads ran: nothing to commit, and a rollback cannot be busy.
        if (m_connection && !sqlite3_get_autocommit(m_connection->handle()))
            (void)run(m_connection, QStringLiteral("ROLLBACK"));
    }
    // Copies would each try to end the same transaction.
    ReadSnapshot(const ReadSnapshot &) = delete;
    ReadSnapshot &operator=(const ReadSnapshot &) = delete;

private:
    static bool run(const DBConnectionPtr &connection, const QString &sql)
    {
        CDBStatement *statement = connection->prepareStatement(sql);
        if (!statement)
            return false;
        const bool ok = statement->execute();
        // The statement is given back on success and failure alike, before the result is returned.
        connection->finalizeStatement(statement);
        return ok;
    }

    // Null unless this object opened the transaction.
    DBConnectionPtr m_connection;
};

} // namespace

QString CHIntent::ChildLink::key() const
{
    return linkKeyOf(childType, childName);
}

// SQL parameters can stand for values but not for table or column names, so names are quoted into
// the text. Inner quotes are doubled: a"b becomes "a""b".
QString CHIntent::quoteIdentifier(const QString &name)
{
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// ---- the state of one operation ----

struct CHIntent::SqlWalk {
    explicit SqlWalk(const char *operationName) : operation(operationName) {}

    // The word that starts a refusal message. Just the pointer is kept, so the text must outlive
    // the walk; the callers here pass literals.
    const char *operation;
    // Rows reached so far, as lower-cased table name and id.
    QSet<QPair<QString, int>> visited;
    // Levels open at the moment, counted up and down by SqlDepth.
    int depth = 0;
    // Once set it stays set for the walk. It separates the two meanings of a 0 from readRow():
    // with it clear there was simply no row, with it set the load failed.
    bool refused = false;
    // Answers of tableExists() by lower-cased name, so that a long list of children of one class
    // asks the database once.
    QHash<QString, bool> tables;

    // A record's bookkeeping values as they were before the operation. An invalid QVariant means
    // the record had no such member. The record is not owned and must stay alive until the walk
    // has ended or been reverted.
    struct Saved {
        CHIntent *record;
        QVariant values[5];
    };
    std::vector<Saved> saved;
    // Guards saved against a second copy of a record, which would hold values the operation had
    // already changed.
    QSet<const CHIntent *> savedRecords;

    void refuse(const QString &reason)
    {
        refused = true;
        kivDbPrint("%s refused : %s\n", operation, utf8(reason).constData());
    }

    // Each row is reached once per operation: a second visit means the
    // link tables hold a cycle or a shared child.
    bool visit(const QString &table, int id)
    {
        // SQLite ignores the case of ASCII letters in table names, so Door and door with the same
        // id have to count as one row.
        const QPair<QString, int> key(table.toLower(), id);
        if (visited.contains(key)) {
            refuse(QStringLiteral("row %1 of %2 is reached twice through the link tables")
                       .arg(id)
                       .arg(table));
            return false;
        }
        visited.insert(key);
        return true;
    }

    // Table names taken from the database are used only when the
    // database has such a table.
    bool tableExists(const DBConnectionPtr &connection, const QString &table)
    {
        const QString key = table.toLower();
        auto it = tables.constFind(key);
        if (it == tables.constEnd()) {
            bool exists = false;
            CDBStatement *statement = connection->prepareStatement(QStringLiteral(
                "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1 COLLATE NOCASE"));
            if (statement) {
                // After execute(), a column count above zero means a row was found; readRow() and
                // loadByIdBound() rely on the same convention.
                if (statement->bindText(1, table) && statement->execute())
                    exists = statement->columnCount() > 0;
                connection->finalizeStatement(statement);
            }
            // A negative answer is kept as well. A statement that could not be prepared or run
            // counts as "no such table", which refuses the walk instead of letting an unchecked
            // name into SQL.
            it = tables.insert(key, exists);
        }
        if (!it.value())
            refuse(QStringLiteral("the link table names %1, which is no table of the database")
                       .arg(quoteIdentifier(table)));
        return it.value();
    }

    // ROLLBACK undoes the rows but not the records in memory, and this does that half. A new
    // record that had been given h_id 57 before the commit failed is back at -1, so that a later
    // save inserts it instead of updating a row that does not exist.
    void revert()
    {
        static const QString *const names[5] = {&kHId, &kAttachableId, &kAttachableType,
                                                &kCreatedAt, &kUpdateAt};
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            CHIntent *record = it->record;
            for (int i = 0; i < 5; ++i) {
                Member *m = record->findMember(*names[i]);
                // A member that existed gets its old value back, or is added again if it has gone
                // meanwhile. A member that did not exist before the operation is removed.
                if (it->values[i].isValid()) {
                    if (m)
                        m->value = it->values[i];
                    else
                        record->addMember(*names[i], QVariant(it->values[i]));
                } else if (m) {
                    (void)record->removeMember(*names[i]); // found just above
                }
            }
        }
        saved.clear();
        savedRecords.clear();
    }
};

// One level further down the links; refuses past the bound.
class CHIntent::SqlDepth
{
public:
    explicit SqlDepth(SqlWalk &walk) : m_walk(walk)
    {
        // The count is raised before the test, so MAX_LINK_DEPTH levels are allowed and the next
        // one is refused.
        if (++m_walk.depth > MAX_LINK_DEPTH) {
            m_ok = false;
            m_walk.refuse(QStringLiteral("links nest deeper than %1 levels").arg(MAX_LINK_DEPTH));
        }
    }
    // Runs after a refused level too, which matches the increment made there and keeps the count
    // balanced.
    ~SqlDepth() { --m_walk.depth; }
    bool ok() const { return m_ok; }

private:
    SqlWalk &m_walk;
    bool m_ok = true;
};

// Must run before the operation's first change to any bookkeeping member of this record. Later
// calls for the same record do nothing, so the copy remains the state from before the operation
// however many steps touch the record.
void CHIntent::saveBookkeeping(SqlWalk &walk)
{
    if (walk.savedRecords.contains(this))
        return;
    walk.savedRecords.insert(this);
    SqlWalk::Saved s{this, {}};
    const QString *const names[5] = {&kHId, &kAttachableId, &kAttachableType, &kCreatedAt,
                                     &kUpdateAt};
    // A member the record lacks leaves its slot an invalid QVariant, which revert() reads as
    // "remove it".
    for (int i = 0; i < 5; ++i) {
        if (const Member *m = findMember(*names[i]))
            s.values[i] = m->value;
    }
    walk.saved.push_back(s);
}

// ---- statement primitives ----

bool CHIntent::executeSql(const DBConnectionPtr &connection, const QString &sql,
                          bool rollbackOnFailure)
{
    if (sql.isEmpty() || !connection)
        return false;
    CDBStatement *statement = connection->prepareStatement(sql);
    if (!statement)
        return false;
    const bool ok = statement->execute();
    if (!ok)
        statement->printError(m_className);
    // The statement is released before a ROLLBACK is sent, so it is no longer open on the
    // connection when the transaction ends.
    connection->finalizeStatement(statement);
    // rollback() comes back into this function with the flag off, so a failing ROLLBACK cannot
    // call itself again.
    if (!ok && rollbackOnFailure)
        (void)rollback(connection); // the statement's failure is what is reported
    return ok;
}

// No automatic rollback is asked for: the callers roll back themselves on failure, because they
// also have to restore the records in memory.
bool CHIntent::beginOrCommit(const DBConnectionPtr &connection, bool begin)
{
    return executeSql(connection,
                      begin ? QString::fromLatin1(KIVDbVariant::BEGIN_STATEMENT)
                            : QStringLiteral("COMMIT"),
                      false);
}

bool CHIntent::rollback(const DBConnectionPtr &connection)
{
    return executeSql(connection, QStringLiteral("ROLLBACK"), false);
}

// Runs a statement whose parameters, in order of appearance, take the
// given texts.
bool CHIntent::executeBound(const DBConnectionPtr &connection, const QString &sql,
                            const QStringList &values)
{
    if (!connection)
        return false;
    CDBStatement *statement = connection->prepareStatement(sql);
    if (!statement)
        return false;
    bool ok = true;
    // SQLite numbers parameters from 1, the list from 0. The order of the values must therefore be
    // the order in which the parameters stand in the text.
    for (int i = 0; ok && i < values.size(); ++i)
        ok = statement->bindText(i + 1, values.at(i));
    ok = statement->execute() && ok;
    if (!ok)
        statement->printError(m_className);
    connection->finalizeStatement(statement);
    return ok;
}

// Binds the members to the ":m" parameters of an INSERT or UPDATE. The skip flags must name just
// the members that the text leaves out: h_id for insertRowIn(), id for writeRow(). Returns false
// at the first value that cannot be bound.
bool CHIntent::bindMembers(CDBStatement *statement, bool skipHId, bool skipId)
{
    int nextIndex = 1;
    for (size_t i = 0; i < m_members.size(); ++i) {
        const Member &m = *m_members[i];
        if ((skipHId && m.name == kHId) || (skipId && m.name == QLatin1String("id")))
            continue;
        // Parameters are numbered in the order they stand in the text, the
        // members' order: the next number is tried first, by its name.
        char parameter[24];
        snprintf(parameter, sizeof parameter, ":m%d", int(i));
        // Names and numbers drift apart when a member is skipped. With h_id first and title
        // second, the INSERT has no :m0, so :m1 is the statement's parameter 1; the hint starts at
        // 1 and finds it at once.
        const int index = statement->parameterIndex(parameter, nextIndex);
        // Zero is SQLite's answer for a parameter that the text does not have. nextIndex stays as
        // it is, since no number was used up.
        if (index == 0)
            continue;
        nextIndex = index + 1;
        // Starts false, so a kind that binds nothing below ends in failure.
        bool ok = false;
        switch (kindOf(m.value)) {
        case LongLongMember:
            ok = statement->bindInt64(index, m.value.toLongLong());
            break;
        case DoubleMember:
            ok = statement->bindDouble(index, m.value.toDouble());
            break;
        case BoolMember:
            // Single booleans are stored as words and compared with "TRUE" on loading, while the
            // items of a boolean list are stored as 1 and 0. The two forms must not be mixed up.
            ok = statement->bindText(index, m.value.toBool() ? QStringLiteral("TRUE")
                                                             : QStringLiteral("FALSE"));
            break;
        case StringMember:
            ok = statement->bindText(index, m.value.toString());
            break;
        case StringListMember:
            ok = statement->bindText(index, m.value.toStringList().join(kListSeparator));
            break;
        case IntListMember: {
            QStringList items;
            for (qint64 v : m.value.value<IntList>())
                items << QString::number(v);
            ok = statement->bindText(index, items.join(kListSeparator));
            break;
        }
        case DoubleListMember: {
            // Six significant digits, as "%g", in the C locale.
            QStringList items;
            for (double v : m.value.value<DoubleList>())
                items << QString::number(v, 'g', 6);
            ok = statement->bindText(index, items.join(kListSeparator));
            break;
        }
        case BoolListMember: {
            QStringList items;
            for (bool v : m.value.value<BoolList>())
                items << QLatin1String(v ? "1" : "0");
            ok = statement->bindText(index, items.join(kListSeparator));
            break;
        }
        case HIntentMember: {
            // The column holds only the child's class name, from which setFromColumn() makes an
            // instance on loading. The child's own values live in its row. A null child has no
            // class to store and fails the save.
            const HSharedPtr child = m.value.value<HSharedPtr>();
            if (!child)
                kivDbPrint("Save failed : member %s of class %s holds no record\n",
                           utf8(m.name).constData(), utf8(m_className).constData());
            else
                ok = statement->bindText(index, child->className());
            break;
        }
        case HIntentListMember: {
            // Loading does not use this text: a list column is read as an empty list and filled
            // from the link rows. An empty list, or one that starts with a null, stores an empty
            // text.
            const HIntentList list = m.value.value<HIntentList>();
            ok = statement->bindText(
                index, list.isEmpty() || !list.first() ? QString() : list.first()->className());
            break;
        }
        default:
            kivDbPrint("Save failed : member %s of class %s has a type that cannot be stored\n",
                       utf8(m.name).constData(), utf8(m_className).constData());
            break;
        }
        if (!ok)
            return false;
    }
    return true;
}

// ---- save check ----

bool CHIntent::validateForSave() const
{
    // The registered prototype is the pattern for the class. An absent registry is treated like an
    // unregistered class.
    const HSharedPtr prototype =
        mp_registeredClasses ? mp_registeredClasses->value(m_className) : HSharedPtr();
    if (!prototype) {
        kivDbPrint("Save failed : class %s is not registered with CHIntent\n",
                   utf8(m_className).constData());
        return false;
    }
    const QStringList expected = prototype->memberNames();
    QStringList remaining = memberNames();
    // The counts are compared first so that the message can show both lists in full, which a
    // message about one member could not.
    if (!expected.isEmpty() && expected.size() != remaining.size()) {
        const QString text =
            QStringLiteral("Save failed : Original registered members list:\n %1 "
                           "\n Current saveing members list: \n %2 \n")
                .arg(expected.join(QLatin1Char('\n')), remaining.join(QLatin1Char('\n')));
        kivDbPrint("%s", utf8(text).constData());
        return false;
    }
    for (const QString &name : expected) {
        const Member *m = findMember(name);
        // The type is compared as well as the name because it is part of the column name: a member
        // that changed from integer to text would look for a column the table does not have.
        if (!m || readableType(m->value) != prototype->memberType(name)) {
            kivDbPrint("Save failed : %s registered member %s type is different from the saving "
                       "member type\n",
                       utf8(m_className).constData(), utf8(name).constData());
            return false;
        }
        const MemberKind kind = kindOf(m->value);
        if (kind == HIntentMember) {
            const HSharedPtr child = m->value.value<HSharedPtr>();
            // Children are checked before a transaction begins. A null child passes here and is
            // stopped later by bindMembers().
            if (child && !child->validateForSave())
                return false;
        } else if (kind == HIntentListMember) {
            const HIntentList list = m->value.value<HIntentList>();
            for (int i = 0; i < list.size(); ++i) {
                const HSharedPtr &item = list.at(i);
                if (!item || item->validateForSave())
                    continue;
                const CHIntent &first = *list.first();
                const CHIntent &current = *item;
                if (typeid(current) != typeid(first)) {
                    kivDbPrint("Save failed : HIntent array %s has mismatched objects. Array start "
                               "with = %s got one %s at index %d\n",
                               utf8(name).constData(), utf8(typeName(*list.first())).constData(),
                               utf8(typeName(*item)).constData(), i);
                    return false;
                }
            }
        }
        remaining.removeOne(name);
    }
    // What is left over is a member that the prototype does not know.
    return remaining.isEmpty();
}

// ---- insert ----

int CHIntent::insert(int attachableId, const QString &attachableType)
{
    if (!validateForSave())
        return 0;
    bool ok = false;
    // An h_id of -1 marks a record that is not stored yet; another value is the id of its row.
    // update() hands over in the opposite case, so the two do not call each other in a circle.
    const int id = getInt(kHId, ok);
    if (ok && id != -1) {
        // A saved record is rewritten; a failed rewrite is a failed insert.
        if (!update(true))
            return 0;
        return getInt(kHId, ok);
    }
    const CPooledConnection connection;
    // The pooled connection is taken only after the checks, so a record that fails them does not
    // occupy one.
    const int result = insertRow(connection, attachableId, attachableType);
    return result;
}

// Gives the insert a walk of its own; children are saved through insertRowIn() and share that
// walk.
int CHIntent::insertRow(const DBConnectionPtr &connection, int attachableId,
                        const QString &attachableType)
{
    SqlWalk walk("Save");
    return insertRowIn(connection, walk, attachableId, attachableType);
}

int CHIntent::insertRowIn(const DBConnectionPtr &connection, SqlWalk &walk, int attachableId,
                          const QString &attachableType)
{
    // An empty attachableType marks the outermost record, which owns the transaction. A record
    // inserted under a parent gets the parent's class here and runs inside the transaction of its
    // caller.
    const bool topLevel = attachableType.isEmpty();
    if (topLevel && !beginOrCommit(connection, true))
        return 0;

    // The INSERT text of this record's layout; empty (and printed) when a
    // member cannot be stored.
    const auto insertText = [this]() -> QString {
        // The text depends only on the class and its members' names, order
        // and kinds: it is built once per thread for each such layout, since
        // every row of a class is inserted with the same one.
        struct Layout {
            QStringList names;
            std::vector<int> kinds;
            QString sql;
        };
        // One cache per thread needs no lock.
        thread_local QHash<QString, Layout> layouts;
        // Names and kinds are compared position by position. The order matters because the
        // parameters carry member positions, and the kinds matter because they choose the columns.
        const auto matches = [this](const Layout &layout) {
            if (layout.names.size() != int(m_members.size()))
                return false;
            for (size_t i = 0; i < m_members.size(); ++i)
                if (layout.kinds[i] != kindOf(m_members[i]->value) ||
                    layout.names.at(int(i)) != m_members[i]->name)
                    return false;
            return true;
        };
        const auto found = layouts.constFind(m_className);
        if (found != layouts.constEnd() && matches(*found))
            return found->sql;

        Layout layout;
        QStringList columns;
        QStringList parameters;
        for (size_t i = 0; i < m_members.size(); ++i) {
            const QString &name = m_members[i]->name;
            layout.names << name;
            layout.kinds.push_back(kindOf(m_members[i]->value));
            // h_id is left out of the columns so that SQLite assigns the id, but it stays in the
            // layout's names, since its place shifts the numbers of the parameters after it.
            if (name == kHId)
                continue;
            const QString column = columnName(name);
            // Nothing is put in the cache on this way out, so the message is printed again at the
            // next attempt.
            if (column.isEmpty()) {
                kivDbPrint("Save failed : member %s of class %s has a type that cannot be "
                           "stored\n",
                           utf8(name).constData(), utf8(m_className).constData());
                return QString();
            }
            columns << quoteIdentifier(column);
            parameters << memberParameter(int(i));
        }
        // One arg() call fills all three places in a single pass, so a "%1" inside a member name
        // is not taken for a place marker.
        layout.sql = QStringLiteral("INSERT INTO %1 (%2) VALUES(%3);")
                         .arg(quoteIdentifier(m_className), columns.join(QLatin1Char(',')),
                              parameters.join(QLatin1Char(',')));
        // One layout per class is kept: a class saved with changing layouts
        // only builds its text each time, as without the cache.
        return layouts.insert(m_className, layout)->sql;
    };

    const auto body = [&]() -> int {
        // Comes before the set calls below; afterwards the original values would be gone.
        saveBookkeeping(walk);
        // All changes to the bookkeeping members come before the SQL text is built. Text and
        // binding both go by positions in m_members, so the member list must not change between
        // insertText() and bindMembers().
        setInt(kAttachableId, attachableId);
        setString(kAttachableType, attachableType);
        // One clock read: a new row's two stamps agree (and each read of the
        // local time costs the C library a look at the zone file).
        const QString now = nowText();
        setString(kCreatedAt, now);
        setString(kUpdateAt, now);

        const QString sql = insertText();
        if (sql.isEmpty())
            return 0;
        CDBStatement *statement = connection->prepareStatement(sql);
        if (!statement)
            return 0;
        if (!bindMembers(statement, true, false) || !statement->execute()) {
            statement->printError(m_className);
            connection->finalizeStatement(statement);
            return 0;
        }
        connection->finalizeStatement(statement);

        // The id the INSERT just made, asked of the connection directly: a
        // statement for it would cost a prepare-or-lookup and a step per row.
        // Ids are ints in records: a larger one is refused, never cut short.
        const qint64 rowId = connection->lastInsertRowId();
        if (rowId <= 0 || rowId > std::numeric_limits<int>::max())
            return 0;
        const int newId = int(rowId);
        // The id is set before the children are saved, because their rows and links name this row
        // as the parent.
        setInt(kHId, newId);
        if (!walk.visit(m_className, newId))
            return 0;

        // A child that fails ends the whole insert: the 0 passes up through the parents to the
        // outermost call, which rolls back the rows written so far.
        for (size_t i = 0; i < m_members.size(); ++i) {
            const Member &m = *m_members[i];
            const MemberKind kind = kindOf(m.value);
            if (kind == HIntentMember) {
                if (!saveChildAndLinkIn(connection, walk, m.value.value<HSharedPtr>(), m_className,
                                        newId, m.name))
                    return 0;
            } else if (kind == HIntentListMember) {
                const HIntentList list = m.value.value<HIntentList>();
                for (const HSharedPtr &child : list)
                    if (!saveChildAndLinkIn(connection, walk, child, m_className, newId, m.name))
                        return 0;
            }
        }
        return newId;
    };

    int result = body();
    if (topLevel) {
        // A failed COMMIT counts as a failed insert. The rollback below then closes the
        // transaction if it is still open, and the records lose the ids they were given.
        if (result && !beginOrCommit(connection, false))
            result = 0;
        if (!result) {
            // The failure reported is the step's, whatever the rollback gives.
            (void)rollback(connection);
            walk.revert();
        }
    }
    return result;
}

bool CHIntent::saveChildAndLink(const DBConnectionPtr &connection, const HSharedPtr &child,
                                const QString &parentTable, int parentId, const QString &memberName)
{
    // Starts a walk but no transaction; the rows written here belong to whatever transaction the
    // caller has open.
    SqlWalk walk("Save");
    return saveChildAndLinkIn(connection, walk, child, parentTable, parentId, memberName);
}

bool CHIntent::saveChildAndLinkIn(const DBConnectionPtr &connection, SqlWalk &walk,
                                  const HSharedPtr &child, const QString &parentTable, int parentId,
                                  const QString &memberName)
{
    if (!child)
        return false;
    bool ok = false;
    int childId = child->getInt(kHId, ok);
    // A child not stored yet is inserted, which also records its parent. One that already has a
    // row is rewritten in place.
    if (ok && childId == -1) {
        childId = child->insertRowIn(connection, walk, parentId, parentTable);
        if (!childId)
            return false;
    } else {
        // The new parent is set before the row is synced, so that the UPDATE writes it along with
        // the rest of the child.
        child->saveBookkeeping(walk);
        child->setInt(kAttachableId, parentId);
        child->setString(kAttachableType, parentTable);
        childId = child->syncRowIn(connection, walk, true, false);
    }
    if (childId <= 0)
        return false;
    // The link comes last because it needs the child's id. For child 8 of class Line in member
    // lines of Order 3, the row (3, 8, Line, lines) goes into Order's link table.
    return executeBound(
        connection,
        QStringLiteral("INSERT INTO %1 (parent_id,child_id,child_type,child_name) "
                       "VALUES(:parent,:child,:type,:name);")
            .arg(linkTableOf(parentTable)),
        {QString::number(parentId), QString::number(childId), child->className(), memberName});
}

// ---- update ----

int CHIntent::update(bool write)
{
    if (!validateForSave())
        return 0;
    bool ok = false;
    // A record that is not stored yet is inserted as a top-level record when writing. When reading
    // there is nothing to read, so the result is 0.
    if (getInt(kHId, ok) == -1 && ok)
        return write ? insert(-1, QString()) : 0;
    const CPooledConnection connection;
    const int result = syncRow(connection, write, true);
    return result;
}

int CHIntent::syncRow(const DBConnectionPtr &connection, bool write, bool ownTransaction)
{
    // The label only serves the messages: a refused reload reports itself as a load.
    SqlWalk walk(write ? "Save" : "Load");
    return syncRowIn(connection, walk, write, ownTransaction);
}

int CHIntent::syncRowIn(const DBConnectionPtr &connection, SqlWalk &walk, bool write,
                        bool ownTransaction)
{
    // Reading opens no transaction, whatever ownTransaction says.
    if (!write)
        return readRow(connection, walk);
    if (ownTransaction && !beginOrCommit(connection, true))
        return 0;
    int id = writeRow(connection, walk);
    if (ownTransaction) {
        // Commit comes after the children too, since writeRow() returns an id only when the whole
        // tree below this record was written.
        if (id && !beginOrCommit(connection, false))
            id = 0;
        if (!id) {
            // The failure reported is the step's, whatever the rollback gives.
            (void)rollback(connection);
            walk.revert();
        }
    }
    return id;
}

int CHIntent::writeRow(const DBConnectionPtr &connection, SqlWalk &walk)
{
    bool ok = false;
    const int id = getInt(kHId, ok);
    // Runs before anything is changed, so a row that comes up a second time is refused instead of
    // being written twice.
    if (!walk.visit(m_className, id))
        return 0;
    saveBookkeeping(walk);
    // Only the update stamp is renewed; created_at keeps the value it was inserted with.
    setString(kUpdateAt, nowText());

    QStringList assignments;
    for (size_t i = 0; i < m_members.size(); ++i) {
        const QString &name = m_members[i]->name;
        // Matches the skipId flag given to bindMembers() below. h_id stays in the SET list and is
        // written back with its own value.
        if (name == QLatin1String("id"))
            continue;
        const QString column = columnName(name);
        if (column.isEmpty()) {
            kivDbPrint("Save failed : member %s of class %s has a type that cannot be stored\n",
                       utf8(name).constData(), utf8(m_className).constData());
            return 0;
        }
        assignments << quoteIdentifier(column) + QLatin1Char('=') + memberParameter(int(i));
    }
    QString sql = QStringLiteral("UPDATE %1 SET <replace> WHERE h_id_h_LONGLONG=:rowid")
                      .arg(quoteIdentifier(m_className));
    // The assignments go in after arg() has run, so a percent sign in a column name is not read as
    // a place marker.
    sql.replace(QLatin1String("<replace>"), assignments.join(QLatin1Char(',')));
    CDBStatement *statement = connection->prepareStatement(sql);
    if (!statement)
        return 0;
    // The row id is bound by name, because its number depends on how many members come before it.
    if (!bindMembers(statement, false, true) ||
        !statement->bindText(statement->parameterIndex(QStringLiteral(":rowid")),
                             QString::number(id)) ||
        !statement->execute()) {
        statement->printError(m_className);
        connection->finalizeStatement(statement);
        return 0;
    }
    connection->finalizeStatement(statement);
    // A row that is gone (or doubled) is no save: the caller rolls back.
    const int changed = connection->changes();
    if (changed != 1) {
        kivDbPrint("Save failed : row %d of %s was not found (%d rows changed)\n", id,
                   utf8(m_className).constData(), changed);
        return 0;
    }

    // Children: rewrite those still held, insert the new ones, delete the
    // stored ones no longer held.
    for (size_t i = 0; i < m_members.size(); ++i) {
        const Member &m = *m_members[i];
        const MemberKind kind = kindOf(m.value);
        HIntentList children;
        if (kind == HIntentMember) {
            const HSharedPtr child = m.value.value<HSharedPtr>();
            if (child)
                children << child;
        } else if (kind == HIntentListMember) {
            children = m.value.value<HIntentList>();
        } else {
            continue;
        }
        // Starts as the stored children of this member, and each held child strikes out its own
        // link. With 4, 5 and 6 stored and 4, 6 and a new child held, 4 and 6 are rewritten, the
        // new one is inserted and 5 is left to be deleted.
        ChildLinkSet links = loadChildLinks(connection, m_className, id, m.name);
        for (const HSharedPtr &child : children) {
            if (!child)
                continue;
            bool childOk = false;
            const int childId = child->getInt(kHId, childOk);
            if (!childOk)
                continue;
            int found = -1;
            // Id and class must both match, as ids are unique within one table only. A stored
            // child that has no link here yet falls through to saveChildAndLinkIn(), which
            // rewrites it and adds the link.
            if (childId != -1) {
                const QString key = linkKeyOf(child->className(), m.name);
                for (int l = 0; l < links.size() && found < 0; ++l)
                    if (links.at(l).childId == childId && links.at(l).key() == key)
                        found = l;
            }
            if (found >= 0) {
                links.removeAt(found);
                // No transaction of its own: the child's row stands or falls with the parent's.
                if (!child->syncRowIn(connection, walk, true, false))
                    return 0;
            } else if (!saveChildAndLinkIn(connection, walk, child, m_className, id, m.name)) {
                return 0;
            }
        }
        for (const ChildLink &link : links) {
            const QPair<QString, QString> parts = splitLinkKey(link.key());
            // The first part of the key is the child's class name, which is also its table. The
            // deletion takes the children below that row along.
            if (!deleteStoredRecordIn(connection, walk, link.childId, parts.first, id, m_className))
                return 0;
        }
    }
    return id;
}

// ---- loading ----

void CHIntent::setFromColumn(const QString &memberName, const QString &tag, const CDBStatement &row,
                             int column)
{
    bool ok = false;
    // The tag from the column name decides how the text or number is read, and each branch undoes
    // the form bindMembers() wrote. An unknown tag leaves the member untouched.
    if (tag == QLatin1String("LONGLONG")) {
        setLongLong(memberName, row.columnInt64(column, ok));
    } else if (tag == QLatin1String("DOUBLE")) {
        setDouble(memberName, row.columnDouble(column, ok));
    } else if (tag == QLatin1String("BOOL")) {
        setBool(memberName, row.columnText(column, ok) == QLatin1String("TRUE"));
    } else if (tag == QLatin1String("STRING")) {
        setString(memberName, row.columnText(column, ok));
    } else if (tag == QLatin1String("STRINGLIST")) {
        setStringList(memberName, splitStored(row.columnText(column, ok)));
    } else if (tag == QLatin1String("INTLIST")) {
        IntList list;
        for (const QString &piece : splitStored(row.columnText(column, ok)))
            list << piece.toLongLong();
        setIntList(memberName, list);
    } else if (tag == QLatin1String("DOUBLELIST")) {
        DoubleList list;
        for (const QString &piece : splitStored(row.columnText(column, ok)))
            list << piece.toDouble();
        setDoubleList(memberName, list);
    } else if (tag == QLatin1String("BOOLLIST")) {
        BoolList list;
        for (const QString &piece : splitStored(row.columnText(column, ok)))
            list << (piece.toInt() != 0);
        setBoolList(memberName, list);
    } else if (tag == QLatin1String("HINTENT")) {
        // The member's kind in the class comes before the column's tag: if the class now holds
        // something else under this name, the column is skipped.
        if (memberKind(memberName) != HIntentMember)
            return;
        // Just an instance with default values; readRow() fills it later, when it comes to the
        // link row of this child.
        CHIntent *child = createInstance(row.columnText(column, ok), false);
        if (child)
            (void)adoptHIntent(memberName, HSharedPtr(child)); // a record member, checked above
    } else if (tag == QLatin1String("HINTENTLIST")) {
        // Emptied first, so that reloading a record replaces its list instead of appending the
        // same children again.
        setHIntentList(memberName, HIntentList(), false);
    }
}

// Loads the record named by h_id and then its children, recursively. Returns 0 both for a missing
// row and for a failure; walk.refused tells the two apart.
int CHIntent::readRow(const DBConnectionPtr &connection, SqlWalk &walk)
{
    bool ok = false;
    const int id = getInt(kHId, ok);
    if (!walk.visit(m_className, id))
        return 0;
    CDBStatement *statement =
        connection->prepareStatement(QStringLiteral("SELECT * FROM %1 WHERE h_id_h_LONGLONG  = :id")
                                         .arg(quoteIdentifier(m_className)));
    if (!statement)
        return 0;
    if (!statement->bindText(1, QString::number(id)) || !statement->execute()) {
        statement->printError(QString());
        connection->finalizeStatement(statement);
        // Printed already; a load that could not read a row is no load.
        walk.refused = true;
        return 0;
    }
    // No such row: 0 with refused left clear, which callers treat as "not found".
    if (statement->columnCount() == 0) {
        connection->finalizeStatement(statement);
        return 0;
    }
    // execute() has already moved to the first row, so the columns are read before next() is
    // called.
    do {
        for (int c = 0; c < statement->columnCount(); ++c) {
            const QString column = statement->columnName(c);
            const QPair<QString, QString> parts = splitLinkKey(column);
            // Skips columns without a type tag and columns whose member the class no longer has,
            // so a table may have more columns than the class has members.
            if (!column.contains(kTagSeparator) || !hasMember(parts.first))
                continue;
            setFromColumn(parts.first, parts.second, *statement, c);
        }
    } while (statement->next());
    // Released before the children are read, so a deep tree does not keep one open statement per
    // level.
    connection->finalizeStatement(statement);

    // An empty member name asks for the children of all members at once. They arrive sorted by id,
    // so a loaded list is in id order, not in the order it had when saved.
    const ChildLinkSet links = loadChildLinks(connection, m_className, id, QString());
    for (const ChildLink &link : links) {
        const QPair<QString, QString> parts = splitLinkKey(link.key());
        const QString &table = parts.first;
        const QString &name = parts.second;
        const MemberKind kind = memberKind(name);
        if (kind == HIntentMember) {
            bool childOk = false;
            const HSharedPtr child = getHIntent(name, childOk);
            // The instance was made from the class name in the parent's column; without one there
            // is nothing to fill.
            if (!child)
                continue;
            SqlDepth depth(walk);
            if (!depth.ok())
                return 0;
            child->setInt(kHId, link.childId);
            // A child whose row is gone keeps its defaults as a new child, so
            // a later save inserts it instead of rewriting a missing row.
            if (!child->readRow(connection, walk) && !walk.refused)
                child->setInt(kHId, -1);
        } else if (kind == HIntentListMember) {
            // The table name comes from a link row, so it is checked before it is used as a class
            // and in SQL.
            if (!walk.tableExists(connection, table))
                return 0;
            SqlDepth depth(walk);
            if (!depth.ok())
                return 0;
            HSharedPtr child(createInstance(table, false));
            if (!child)
                return 0;
            child->setInt(kHId, link.childId);
            const int childId = child->readRow(connection, walk);
            // Refused is looked at before childId, because a 0 with refused set is a failure of
            // the whole load and not a missing child.
            if (walk.refused)
                return 0;
            // A link whose child row is gone adds nothing, as in the
            // selections across classes.
            if (childId && !adoptAppendHIntent(name, child))
                return 0;
        }
        // Catches a refusal from the single-record branch, which does not return by itself.
        if (walk.refused)
            return 0;
    }
    return id;
}

// For callers that hold no walk: a 0 with refused false means there is no such row, with refused
// true that the load failed.
int CHIntent::readRowChecked(const DBConnectionPtr &connection, bool &refused)
{
    SqlWalk walk("Load");
    const int id = readRow(connection, walk);
    refused = walk.refused;
    return id;
}

CHIntent::ChildLinkSet CHIntent::loadChildLinks(const DBConnectionPtr &connection,
                                                const QString &table, int parentId,
                                                const QString &memberName)
{
    ChildLinkSet links;
    // Ids start at 1, so a record not stored yet (-1) has no links and no query is run.
    if (table.isEmpty() || parentId < 1 || !connection)
        return links;
    QStringList values{QString::number(parentId)};
    QString sql;
    if (!memberName.isEmpty()) {
        sql = QStringLiteral("SELECT child_id , child_type , child_name FROM  %1 WHERE "
                             "parent_id=:parent AND child_name=:name")
                  .arg(linkTableOf(table));
        values << memberName;
    } else {
        sql = QStringLiteral(
                  "SELECT child_id , child_type, child_name FROM  %1 WHERE parent_id=:parent")
                  .arg(linkTableOf(table));
    }
    CDBStatement *statement = connection->prepareStatement(sql);
    if (!statement)
        return links;
    bool ok = true;
    for (int i = 0; ok && i < values.size(); ++i)
        ok = statement->bindText(i + 1, values.at(i));
    if (!statement->execute() || !ok) {
        statement->printError(m_className);
        connection->finalizeStatement(statement);
        return links;
    }
    // The columns are found by name, so the order in the SELECT text may change.
    int idColumn = -1;
    int typeColumn = -1;
    int nameColumn = -1;
    for (int c = 0; c < statement->columnCount(); ++c) {
        const QString column = statement->columnName(c);
        if (column == QLatin1String("child_id"))
            idColumn = c;
        else if (column == QLatin1String("child_type"))
            typeColumn = c;
        else if (column == QLatin1String("child_name"))
            nameColumn = c;
    }
    // The first row is already there after execute(); a column count of zero means there was none.
    for (bool row = statement->columnCount() > 0; row; row = statement->next()) {
        bool read = false;
        ChildLink link{statement->columnInt(idColumn, read),
                       statement->columnText(typeColumn, read),
                       statement->columnText(nameColumn, read)};
        // A link without id, class or member name leads to no child and is dropped.
        if (link.childId != 0 && !link.childType.isEmpty() && !link.childName.isEmpty())
            links << link;
    }
    connection->finalizeStatement(statement);
    // Children of different classes can share an id. The stable sort keeps those in the order the
    // query gave them: ids 7, 3, 7 become 3, 7, 7 with the two 7s in their old order.
    std::stable_sort(links.begin(), links.end(),
                     [](const ChildLink &a, const ChildLink &b) { return a.childId < b.childId; });
    return links;
}

HSharedPtr CHIntent::loadById(HSharedPtr record, const QString &query, bool &ok)
{
    return loadByIdBound(record, query, QStringList(), ok);
}

HSharedPtr CHIntent::loadByIdBound(HSharedPtr record, const QString &query,
                                   const QStringList &values, bool &ok)
{
    // On return, ok true with a null result means nothing was found, and ok false means the query
    // or the load failed.
    ok = false;
    if (!record)
        return HSharedPtr();
    const CPooledConnection connection;
    // Declared after the connection and so destroyed before it, while the connection is still
    // there to take the ROLLBACK. The snapshot covers both the query and the reads of the
    // children.
    const ReadSnapshot snapshot(connection);
    HSharedPtr result;
    CDBStatement *statement = connection->prepareStatement(query);
    if (statement) {
        bool bound = true;
        for (int i = 0; bound && i < values.size(); ++i)
            bound = statement->bindText(i + 1, values.at(i));
        if (!statement->execute() || !bound) {
            statement->printError(QString());
        } else if (statement->columnCount() == 0) {
            ok = true;
        } else {
            bool read = false;
            // The query must give the id as its first column; of its rows only the first is used.
            const int id = statement->columnText(0, read).toInt(&ok);
            ok = ok && read;
            // The query is finished with here, before readRow() runs statements of its own on the
            // connection.
            connection->finalizeStatement(statement);
            if (ok) {
                record->setInt(kHId, id);
                SqlWalk walk("Load");
                const int read = record->readRow(connection, walk);
                if (walk.refused)
                    ok = false;
                else if (read)
                    result = record; // a row gone since the query is none found
            }
        }
        if (statement)
            connection->finalizeStatement(statement);
    }
    return result;
}

HSharedPtr CHIntent::findFirst(const QString &className, bool &ok, const QString &memberName,
                               const QString &value)
{
    ok = false;
    // The class name becomes a table name in the query, so only registered names pass. On bad
    // arguments ok stays false, unlike a search that finds nothing.
    if (!isRegistered(className) || memberName.isEmpty() || value.isEmpty())
        return HSharedPtr();
    HSharedPtr record(createInstance(className, false));
    if (!record)
        return HSharedPtr();
    // The fresh instance serves twice: it gives the column name with its type tag, and it receives
    // the row that is found.
    const QString column = record->columnName(memberName);
    if (column.isEmpty())
        return HSharedPtr();
    // The value is bound, never part of the text.
    const QString query = QStringLiteral("SELECT h_id_h_LONGLONG FROM %1 WHERE %2=:value")
                              .arg(quoteIdentifier(className), quoteIdentifier(column)) +
                          record->orderClause(kHId, true) + QStringLiteral(" LIMIT 1 ");
    return loadByIdBound(record, query, QStringList{value}, ok);
}

// ---- removal ----

bool CHIntent::remove()
{
    const CPooledConnection connection;
    const bool result = removeFromDatabase(connection, true);
    return result;
}

bool CHIntent::removeFromDatabase(const DBConnectionPtr &connection, bool ownTransaction)
{
    // All rows removed in one call share this walk, so a row reached by two ways is refused.
    SqlWalk walk("Remove");
    return removeFromDatabaseIn(connection, walk, ownTransaction);
}

bool CHIntent::removeFromDatabaseIn(const DBConnectionPtr &connection, SqlWalk &walk,
                                    bool ownTransaction)
{
    if (ownTransaction && !beginOrCommit(connection, true))
        return false;
    bool ok = removeRows(connection, walk);
    if (ownTransaction) {
        // The records count as removed only once the COMMIT has gone through; otherwise their old
        // ids are restored, since the rows are still there.
        if (ok && !beginOrCommit(connection, false))
            ok = false;
        if (!ok) {
            // The failure reported is the step's, whatever the rollback gives.
            (void)rollback(connection);
            walk.revert();
        }
    }
    return ok;
}

bool CHIntent::removeRows(const DBConnectionPtr &connection, SqlWalk &walk)
{
    bool ok = false;
    const int id = getInt(kHId, ok);
    ChildLinkSet links;
    // A record not stored yet has no row or links of its own, but the children it holds may have
    // rows, so the loop below runs either way.
    if (id > 0) {
        if (!walk.visit(m_className, id))
            return false;
        links = loadChildLinks(connection, m_className, id, QString());
    }
    for (size_t i = 0; i < m_members.size(); ++i) {
        const Member &m = *m_members[i];
        const MemberKind kind = kindOf(m.value);
        HIntentList children;
        if (kind == HIntentMember)
            children << m.value.value<HSharedPtr>();
        else if (kind == HIntentListMember)
            children = m.value.value<HIntentList>();
        for (const HSharedPtr &child : children) {
            if (!child)
                continue;
            bool childOk = false;
            const int childId = child->getInt(kHId, childOk);
            if (childId <= 0)
                continue;
            // Held children go through their own removeRows(), so that their bookkeeping in memory
            // is updated along with their rows.
            if (!child->removeRows(connection, walk))
                return false;
            const QString key = linkKeyOf(child->className(), m.name);
            for (int l = 0; l < links.size(); ++l) {
                // The link is struck out because the child's row is already gone. Left in the set,
                // it would be visited again below and refuse the whole removal.
                if (links.at(l).childId == childId && links.at(l).key() == key) {
                    links.removeAt(l);
                    break;
                }
            }
        }
    }
    // What remains are stored children that this record does not hold in memory. They are deleted
    // by table and id, without making records for them.
    for (const ChildLink &link : links) {
        const QPair<QString, QString> parts = splitLinkKey(link.key());
        if (!deleteStoredRecordIn(connection, walk, link.childId, parts.first, id, m_className))
            return false;
    }
    if (id > 0) {
        const QString attachableType = getString(kAttachableType, ok);
        const int attachableId = getInt(kAttachableId, ok);
        const QString rowId = QString::number(id);
        // A record attached to a parent first removes the link that points to it. A top-level
        // record has an empty type and skips this.
        if (!attachableType.isEmpty() && attachableId != -1 &&
            !executeBound(connection,
                          QStringLiteral("DELETE FROM %1 WHERE parent_id=:parent AND "
                                         "child_id=:child AND child_type=:type")
                              .arg(linkTableOf(attachableType)),
                          {QString::number(attachableId), rowId, m_className}))
            return false;
        // Its own link rows go before its own row. They are removed by parent id alone, since the
        // children they named have been dealt with above.
        if (!executeBound(connection,
                          QStringLiteral("DELETE FROM %1 WHERE parent_id=:parent")
                              .arg(linkTableOf(m_className)),
                          {rowId}) ||
            !executeBound(connection,
                          QStringLiteral("DELETE FROM %1 WHERE h_id_h_LONGLONG=:id")
                              .arg(quoteIdentifier(m_className)),
                          {rowId}))
            return false;
    }
    // Copied before addBookkeepingMembers() works on the same members, so that a failed commit can
    // put them back.
    saveBookkeeping(walk);
    addBookkeepingMembers();
    return true;
}

bool CHIntent::deleteStoredRecord(const DBConnectionPtr &connection, int id, const QString &table,
                                  const QString &memberName, int parentId,
                                  const QString &parentTable)
{
    Q_UNUSED(memberName);
    // No transaction is opened here; the caller's covers the deletion.
    SqlWalk walk("Remove");
    return deleteStoredRecordIn(connection, walk, id, table, parentId, parentTable);
}

bool CHIntent::deleteStoredRecordIn(const DBConnectionPtr &connection, SqlWalk &walk, int id,
                                    const QString &table, int parentId, const QString &parentTable)
{
    SqlDepth depth(walk);
    // The order of the tests matters: the depth bound stops a runaway chain first, and the table
    // is known to exist before its name goes into any SQL.
    if (!depth.ok() || !walk.tableExists(connection, table) || !walk.visit(table, id))
        return false;
    const ChildLinkSet links = loadChildLinks(connection, table, id, QString());
    for (const ChildLink &link : links) {
        const QPair<QString, QString> parts = splitLinkKey(link.key());
        if (!deleteStoredRecordIn(connection, walk, link.childId, parts.first, id, table))
            return false;
    }
    const QString rowId = QString::number(id);
    if (!executeBound(
            connection,
            QStringLiteral("DELETE  FROM %1 WHERE h_id_h_LONGLONG=:id").arg(quoteIdentifier(table)),
            {rowId}))
        return false;
    // Each level removes the link from its own parent, so by the time a row is deleted the calls
    // for its children have cleared its links.
    return executeBound(connection,
                        QStringLiteral("DELETE FROM %1 WHERE parent_id=:parent AND child_id=:child")
                            .arg(linkTableOf(parentTable)),
                        {QString::number(parentId), rowId});
}

// ---- navigation ----

HSharedPtr CHIntent::getHIntentByPath(const QStringList &memberNames) const
{
    // An empty path gives null, not this record.
    if (memberNames.isEmpty())
        return HSharedPtr();
    const CHIntent *current = this;
    HSharedPtr found;
    // Each name is looked up in the record found by the one before: front, lock gives the lock of
    // the front member. The first step without a record ends the search with null.
    for (const QString &name : memberNames) {
        bool ok = false;
        found = current->getHIntent(name, ok);
        if (!found)
            return HSharedPtr();
        current = found.data();
    }
    return found;
}
