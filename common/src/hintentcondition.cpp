// The utility's id queries from condition texts and from member values,
// and caller statements that name members as "Class.member". Values reach
// SQL as literals with their quotes doubled; names only quoted.
#include "hintent.h"

#include "conditionparser.h"
#include "dbconnection.h"
#include "dbconnectionpool.h"
#include "dbstatement.h"
#include "hintentsqltext.h"

namespace {

// Divides a condition token into left member, operator and operand; in caller statements, a word
// holding it gets the column name alone, without the class.
const QLatin1String kSeparator("|$|");

bool isSpecialToken(const QString &token)
{
    return token == QLatin1String("AND") || token == QLatin1String("OR") ||
           token == QLatin1String("(") || token == QLatin1String(")");
}

} // namespace

// Returns the query text without running it. The parser's tokens are turned into SQL one by one,
// and an empty string means no query: an empty or unparsable condition, a malformed token or a
// name without a column.
QString CHIntent::findIdsByCondition(const QString &condition, int offset, int count,
                                     const QString &orderMemberName, bool ascending) const
{
    if (condition.isEmpty())
        return QString();
    CConditionParser parser(condition);
    const QString tokens = parser.parse();
    if (tokens.isEmpty())
        return QString();
    QString query = QStringLiteral("SELECT h_id_h_LONGLONG FROM ") + KIVSqlText::name(m_className) +
                    QStringLiteral(" WHERE ");
    // Tokens are divided at spaces, so AND, OR and the parentheses must arrive as tokens of their
    // own.
    for (const QString &token : tokens.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (isSpecialToken(token)) {
            query += QLatin1Char(' ') + token + QLatin1Char(' ');
            continue;
        }
        const QStringList parts = token.split(kSeparator, Qt::KeepEmptyParts);
        if (parts.size() < 3)
            return QString();
        // A value may itself hold the separator: the operand is the rest.
        const QString operand = parts.mid(2).join(kSeparator);
        const QString left = columnName(parts.at(0));
        QString right;
        // A leading quote marks a value; anything else must name a member, which lets two columns
        // be compared.
        if (operand.startsWith(QLatin1Char('"'))) {
            right = KIVSqlText::valueToken(operand);
        } else {
            const QString column = columnName(operand);
            if (!column.isEmpty())
                right = KIVSqlText::name(column);
        }
        // Skipping just this comparison would leave its AND or OR dangling or change which rows
        // match.
        if (left.isEmpty() || right.isEmpty())
            return QString();
        query += KIVSqlText::name(left) + QLatin1Char(' ') + parts.at(1) + QLatin1Char(' ') + right;
    }
    return query + orderClause(orderMemberName, ascending) + KIVSqlText::paging(offset, count);
}

// Pairs names and values by index and requires all of the equalities; lists that are empty or
// differ in length give an empty string.
QString CHIntent::buildMembersSelectQuery(const QStringList &memberNames, const QStringList &values,
                                          int offset, int count, const QString &orderMemberName,
                                          bool ascending, bool withAttachableColumns) const
{
    if (memberNames.isEmpty() || values.isEmpty() || memberNames.size() != values.size())
        return QString();
    QStringList comparisons;
    for (int i = 0; i < memberNames.size(); ++i) {
        const QString column = columnName(memberNames.at(i));
        // A pair left out would widen the query (and a removal with it):
        // nothing is queried instead.
        if (column.isEmpty() || values.at(i).isEmpty())
            return QString();
        comparisons << QLatin1Char(' ') + KIVSqlText::name(column) + QLatin1Char('=') +
                           KIVSqlText::literal(values.at(i)) + QLatin1Char(' ');
    }
    QString query = withAttachableColumns
                        ? QStringLiteral("SELECT h_id_h_LONGLONG,attachable_type_h_STRING,"
                                         "attachable_id_h_LONGLONG FROM ")
                        : QStringLiteral("SELECT h_id_h_LONGLONG FROM ");
    query += KIVSqlText::name(m_className) + QStringLiteral(" WHERE ") +
             comparisons.join(QStringLiteral(" AND "));
    return query + orderClause(orderMemberName, ascending) + KIVSqlText::paging(offset, count);
}

// Rewrites the caller's string in place, so it stays changed even when no connection is open.
// Returns whether the statement executed.
bool CHIntent::executeClassQuery(QString &sql, const HIntentList &records)
{
    // Split once, before any replacement: later records still look at the original words, while
    // the replacements add up in the statement.
    const QStringList words = sql.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    for (const HSharedPtr &record : records) {
        if (!record)
            continue;
        const QString className = record->className();
        QStringList handled;
        for (const QString &word : words) {
            if (!word.contains(className, Qt::CaseInsensitive))
                continue;
            // Without a dot lastIndexOf gives -1, so the whole word is taken.
            QString member = word.mid(word.lastIndexOf(QLatin1Char('.')) + 1);
            // One replacement covers all occurrences of a word, so a repeated word is passed over.
            if (member.isEmpty() || member.compare(className, Qt::CaseInsensitive) == 0 ||
                handled.contains(word))
                continue;
            handled << word;
            // For a class Car, "Car.name" becomes "Car." plus the column, while "|$|Car.name|$|"
            // becomes the column alone.
            const bool bare = word.contains(kSeparator);
            if (bare)
                member.remove(kSeparator);
            const QString column = record->columnName(member);
            // An unknown member stays in the statement as written.
            if (column.isEmpty())
                continue;
            sql.replace(word, bare ? column : className + QLatin1Char('.') + column,
                        Qt::CaseInsensitive);
        }
    }

    const CPooledConnection connection;
    if (!connection || !connection->isOpen())
        return false;
    bool ran = false;
    CDBStatement *statement = connection->prepareStatement(sql);
    if (statement) {
        ran = statement->execute();
        // The error is reported through the statement, so this comes before it is finalized.
        if (!ran)
            statement->printError(QString());
        connection->finalizeStatement(statement);
    }
    return ran;
}
