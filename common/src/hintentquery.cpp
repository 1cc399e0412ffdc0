// The utility's query across record classes: named members of one or
// more classes, a condition that may compare members of different
// classes, grouping, ordering and paging; every row becomes one flat
// record, and selected child members are loaded through the link tables.
#include "hintent.h"

#include "conditionparser.h"
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "hintentsqltext.h"

#include <QHash>

namespace {

// Builds one SELECT over several class tables, runs it on a pooled connection and turns each row
// into a plain record. The type and origin of a value travel inside its column alias: the select
// list writes class, result name and type tag there, and the row loop takes them apart again to
// choose the setter. The constants here join the parts of that alias and of stored lists, so
// writing and reading must agree on them. Row ids are collected while columns are read; child
// members are filled afterwards through the link tables.
const QLatin1String kSeparator("|$|");
const QLatin1String kTag("_h_");
const QLatin1String kClassSeparator("___");
const QLatin1String kOriginal("_orig_");

// Blanks go everywhere, not only at the ends, so "C . a ( b )" and "C.a(b)" become the same item.
QString withoutBlanks(QString text)
{
    text.remove(QLatin1Char(' '));
    text.remove(QLatin1Char('\t'));
    return text;
}

// The class of a star item ("C.*" or "C.*(...)"), or empty.
QString starClass(const QString &item)
{
    // Split whole, "C.*(x)" would give "*(x)" as its second part and miss the star, so the bracket
    // part is cut off first.
    if (item.contains(QLatin1Char('(')) && item.contains(QLatin1Char(')'))) {
        const QStringList parts = item.left(item.indexOf(QLatin1Char('('))).split(QLatin1Char('.'));
        if (parts.size() >= 2 && parts.at(1).trimmed() == QLatin1String("*"))
            return parts.at(0).trimmed();
    }
    const QStringList parts = item.split(QLatin1Char('.'));
    if (parts.size() >= 2 && parts.at(1).trimmed() == QLatin1String("*"))
        return parts.at(0).trimmed();
    return QString();
}

QString classOf(const QString &qualifiedColumn)
{
    return qualifiedColumn.left(qualifiedColumn.indexOf(QLatin1Char('.')));
}

// An empty text must give an empty list, since split() would return one empty element. Empty parts
// in the middle are kept so that positions hold: "1|$||$|3" gives three elements.
QStringList splitStored(const QString &text)
{
    return text.isEmpty() ? QStringList() : text.split(kSeparator, Qt::KeepEmptyParts);
}

// A child member met while the columns of a row are read. It has to wait because its lookup needs
// the row id of its class, and that column may stand further right.
struct PendingChild {
    QString resultName;
    QString className;
    QString memberName;
};

} // namespace

// ok is false on every early return, so an empty list with ok true means that the query ran and
// found nothing.
HIntentList CHIntent::selectAcrossClasses(const QStringList &selectItems, bool &ok,
                                          const QString &condition, const QString &groupMember,
                                          const QString &orderMember, bool distinct, int offset,
                                          int count)
{
    ok = false;
    if (selectItems.isEmpty())
        return HIntentList();
    QString tokens;
    // An empty condition selects without WHERE, but a condition that parses to nothing is refused;
    // otherwise a mistyped one would return every row.
    if (!condition.isEmpty()) {
        CConditionParser parser(condition);
        tokens = parser.parse();
        if (tokens.isEmpty())
            return HIntentList();
    }
    QString sql = QStringLiteral("SELECT ");
    if (distinct)
        sql += QStringLiteral("DISTINCT ");

    // Star items become one item per member of their class.
    QStringList items;
    for (const QString &item : selectItems)
        items << withoutBlanks(item);
    for (int i = 0; i < items.size(); ++i) {
        if (!items.at(i).contains(QLatin1Char('.')))
            return HIntentList();
        const QString cls = starClass(items.at(i));
        if (cls.isEmpty())
            continue;
        // The step back makes the loop look at the item that slides into the freed place. With
        // "A.*" and "B.*", removing the first sets i to -1, and the next round starts at 0 again.
        items.removeAt(i--);
        if (!memberPaths(cls, items))
            return HIntentList();
    }

    QStringList selected;
    QHash<QString, int> rowIds;
    QStringList idColumns;
    QStringList selectTexts;
    for (const QString &item : items) {
        QString column;
        QString resultName;
        // "C.a(b)" selects member a under the result name b: without the closing bracket the text
        // is "C.a(b", cut at the opening one. Without brackets the first part after the class is
        // the result name.
        if (item.contains(QLatin1Char('(')) && item.contains(QLatin1Char(')'))) {
            QString text = item;
            text.remove(QLatin1Char(')'));
            const int open = text.indexOf(QLatin1Char('('));
            resultName = text.mid(open + 1).section(QLatin1Char('('), 0, 0);
            column = qualifiedColumnName(text.left(open));
        } else {
            column = qualifiedColumnName(item);
            resultName =
                item.mid(item.indexOf(QLatin1Char('.')) + 1).section(QLatin1Char('.'), 0, 0);
        }
        if (column.isEmpty() || resultName.isEmpty())
            return HIntentList();
        const QString classPart = classOf(column);
        const QString columnPart = column.mid(classPart.size() + 1);
        QString tag = columnPart.mid(columnPart.indexOf(kTag) + kTag.size()).section(kTag, 0, 0);
        // A renamed child member still has to be found in the link table under its stored name, so
        // that name is added to the tag. Member part of class C selected as p gets the alias
        // C___p_h_HINTENT_orig_part. The test also matches HINTENTLIST.
        if (tag.contains(QLatin1String("HINTENT")))
            tag += kOriginal + columnPart.left(columnPart.indexOf(kTag));
        selectTexts << KIVSqlText::qualified(column) + QStringLiteral(" AS ") +
                           KIVSqlText::name(classPart + kClassSeparator + resultName + kTag + tag);
        // The first member of a class also brings in the id column of that class, which the child
        // lookups need as parent id.
        if (!selected.contains(classPart)) {
            selected << classPart;
            rowIds.insert(classPart, 0);
            idColumns << classPart + QStringLiteral(".h_id_h_LONGLONG");
        }
        // The query selects this id itself, so the added one is dropped. What stays in idColumns
        // is exactly what the row loop must hold back from the record.
        if (columnPart.contains(QLatin1String("h_id_h_LONGLONG")))
            idColumns.removeOne(column);
    }
    for (const QString &idColumn : idColumns) {
        QString alias = idColumn;
        alias.replace(QLatin1Char('.'), kClassSeparator);
        selectTexts << KIVSqlText::qualified(idColumn) + QStringLiteral(" AS ") +
                           KIVSqlText::name(alias);
    }
    sql += selectTexts.join(QLatin1Char(','));

    QString where;
    QStringList otherClasses;
    const QStringList tokenList = tokens.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (!tokenList.isEmpty()) {
        where = QStringLiteral(" WHERE ");
        for (const QString &token : tokenList) {
            if (token == QLatin1String("AND") || token == QLatin1String("OR") ||
                token == QLatin1String("(") || token == QLatin1String(")")) {
                where += QLatin1Char(' ') + token + QLatin1Char(' ');
                continue;
            }
            // A comparison token is member, operator and operand joined by the separator. The
            // operand may contain the separator itself, so everything from the third part on is
            // joined again.
            const QStringList parts = token.split(kSeparator, Qt::KeepEmptyParts);
            if (parts.size() < 3)
                return HIntentList();
            const QString operand = parts.mid(2).join(kSeparator);
            const QString left = qualifiedColumnName(parts.at(0));
            if (left.isEmpty())
                return HIntentList();
            QString right;
            QStringList named{classOf(left)};
            // A leading quote marks a value; anything else must name a member, which is how
            // members of two classes are compared.
            if (operand.startsWith(QLatin1Char('"'))) {
                right = KIVSqlText::valueToken(operand);
            } else {
                const QString column = qualifiedColumnName(operand);
                if (column.isEmpty())
                    return HIntentList();
                right = KIVSqlText::qualified(column);
                named << classOf(column);
            }
            // A class only the condition names joins the FROM list.
            for (const QString &cls : named)
                if (!selected.contains(cls) && !otherClasses.contains(cls))
                    otherClasses << cls;
            where += KIVSqlText::qualified(left) + QLatin1Char(' ') + parts.at(1) +
                     QLatin1Char(' ') + right;
        }
    }
    // Tables joined by commas give every combination of their rows, so the condition has to relate
    // the classes: 3 rows of one and 4 of another give 12 records without it.
    QStringList fromList;
    for (const QString &cls : selected + otherClasses)
        fromList << KIVSqlText::name(cls);
    sql += QStringLiteral(" FROM ") + fromList.join(QLatin1Char(',')) + where;

    if (!groupMember.isEmpty()) {
        const QString column = qualifiedColumnName(groupMember);
        if (column.isEmpty())
            return HIntentList();
        sql += QStringLiteral(" GROUP BY ") + KIVSqlText::qualified(column);
    }
    if (!orderMember.isEmpty()) {
        const QString column = qualifiedColumnName(orderMember);
        if (column.isEmpty())
            return HIntentList();
        sql += QStringLiteral(" ORDER BY ") + KIVSqlText::qualified(column);
    }
    // A count of -1 means no limit, and the offset is then ignored. Otherwise the offset comes
    // first: "LIMIT 20 , 10" skips 20 rows and returns up to 10.
    if (count != -1) {
        if (offset == 0)
            sql += QStringLiteral(" LIMIT %1").arg(count);
        else
            sql += QStringLiteral(" LIMIT %1 , %2").arg(offset).arg(count);
    }

    const CPooledConnection connection;
    HIntentList records;
    CDBStatement *statement = connection->prepareStatement(sql);
    // Every exit from here on goes through this, so the statement is finalized while the
    // connection is still held, and a failure midway never hands out the records read so far.
    const auto finish = [&](bool success) {
        if (statement)
            connection->finalizeStatement(statement);
        ok = success;
        if (!success)
            records.clear();
        return records;
    };
    if (!statement)
        return finish(false);
    if (!statement->execute()) {
        statement->printError(QString());
        return finish(false);
    }
    // execute() already stands on the first row, so next() is called only after a row is used. No
    // columns means no rows, which is still a success.
    for (bool row = statement->columnCount() > 0; row; row = statement->next()) {
        HSharedPtr record(createInstance(QStringLiteral("CHIntent"), true));
        QList<PendingChild> pending;
        for (int c = 0; c < statement->columnCount(); ++c) {
            const QString name = statement->columnName(c);
            // Undoes the alias: C___p_h_HINTENT_orig_part gives class C, result name p and tag
            // HINTENT_orig_part, whose base HINTENT selects the type.
            const int split = name.indexOf(kClassSeparator);
            const QString classPart = split < 0 ? QString() : name.left(split);
            const QString rest = split < 0 ? name : name.mid(split + kClassSeparator.size());
            const int tagAt = rest.indexOf(kTag);
            const QString resultName = tagAt < 0 ? rest : rest.left(tagAt);
            const QString tag =
                tagAt < 0 ? QString() : rest.mid(tagAt + kTag.size()).section(kTag, 0, 0);
            const QString baseTag = tag.section(kOriginal, 0, 0);
            const int type = typeFromName(baseTag);
            bool read = false;
            if (type == QMetaType::LongLong) {
                const qint64 value = statement->columnInt64(c, read);
                if (resultName.contains(QLatin1String("h_id")) && selected.contains(classPart))
                    rowIds[classPart] = int(value);
                // An id column added for the child lookups is not
                // delivered, and leaves a selected member of the same
                // result name alone.
                if (!idColumns.contains(classPart + QLatin1Char('.') + resultName + kTag + tag))
                    record->setLongLong(resultName, value);
            } else if (type == QMetaType::Bool) {
                // A single bool is stored as text, and whatever is not exactly TRUE reads as
                // false. Bool lists differ: their elements are read as numbers, non-zero being
                // true.
                record->setBool(resultName,
                                statement->columnText(c, read) == QLatin1String("TRUE"));
            } else if (type == QMetaType::Double) {
                record->setDouble(resultName, statement->columnDouble(c, read));
            } else if (type == QMetaType::QString) {
                record->setString(resultName, statement->columnText(c, read));
            } else if (type == QMetaType::QStringList) {
                record->setStringList(resultName, splitStored(statement->columnText(c, read)));
            } else if (type == m_intlist_id) {
                IntList list;
                for (const QString &item : splitStored(statement->columnText(c, read)))
                    list << item.toLongLong();
                record->setIntList(resultName, list);
            } else if (type == m_doublelist_id) {
                DoubleList list;
                for (const QString &item : splitStored(statement->columnText(c, read)))
                    list << item.toDouble();
                record->setDoubleList(resultName, list);
            } else if (type == m_boollist_id) {
                BoolList list;
                for (const QString &item : splitStored(statement->columnText(c, read)))
                    list << (item.toLongLong() != 0);
                record->setBoolList(resultName, list);
            } else if (type == m_hsharedptr_id) {
                // The column holds only the child's class name. An empty instance of it stands in
                // until the links are followed, and remains if no child row is found.
                const HSharedPtr child(createInstance(statement->columnText(c, read), true));
                record->setHIntent(resultName, child, true);
                pending << PendingChild{resultName, classPart, tag.section(kOriginal, 1)};
            } else if (type == m_hintentlist_id) {
                record->setHIntentList(resultName, HIntentList(), true);
                pending << PendingChild{resultName, classPart, tag.section(kOriginal, 1)};
            }
        }
        // Runs after the column loop because added id columns stand at the end of the select list;
        // earlier, rowIds could still hold the previous row's id.
        for (const PendingChild &p : pending) {
            const HSharedPtr prototype = registeredPrototype(p.className);
            if (!prototype)
                return finish(false);
            const int parentId = rowIds.value(p.className, 0);
            for (const ChildLink &link :
                 prototype->loadChildLinks(connection, p.className, parentId, p.memberName)) {
                // Unlike the placeholder, a linked child must be of a registered class; an unknown
                // type fails the whole query.
                const HSharedPtr child(createInstance(link.childType, false));
                if (!child)
                    return finish(false);
                child->setInt(QStringLiteral("h_id"), link.childId);
                bool refused = false;
                // A refused read ends the query, while an id of 0 or less only leaves this child
                // out.
                const int childId = child->readRowChecked(connection, refused);
                if (refused)
                    return finish(false);
                if (childId <= 0)
                    continue;
                // The placeholder set above decides the kind. A single child is replaced by each
                // further link, so the last one stays; a list grows in link order.
                if (record->memberKind(p.resultName) == HIntentMember)
                    record->setHIntent(p.resultName, child, false);
                else
                    record->appendHIntent(p.resultName, child, false);
            }
        }
        records << record;
    }
    return finish(true);
}
