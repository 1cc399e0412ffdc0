#pragma once

// Pieces of SQL text shared by the utility's query builders: values as
// literals with their quotes doubled, names quoted, the paging clause.
#include "hintent.h"

#include <QString>

namespace KIVSqlText {

inline QString literal(const QString &value)
{
    QString text = value;
    text.replace(QLatin1Char('\''), QLatin1String("''"));
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

inline QString name(const QString &identifier)
{
    return CHIntent::quoteIdentifier(identifier);
}

// "Class.column" (or "Class.*") with both names quoted.
inline QString qualified(const QString &qualifiedColumn)
{
    const int dot = qualifiedColumn.indexOf(QLatin1Char('.'));
    if (dot < 0)
        return name(qualifiedColumn);
    const QString column = qualifiedColumn.mid(dot + 1);
    return name(qualifiedColumn.left(dot)) + QLatin1Char('.') +
           (column == QLatin1String("*") ? column : name(column));
}

// " LIMIT count " for offset 0, else " LIMIT offset , count".
inline QString paging(int offset, int count)
{
    if (offset != 0)
        return QStringLiteral(" LIMIT %1 , %2").arg(offset).arg(count);
    return QStringLiteral(" LIMIT %1 ").arg(count);
}

// A value token of the condition parser ("..." with blanks as "%20") as
// an SQL literal.
inline QString valueToken(const QString &token)
{
    QString value = token.mid(1, token.size() - 2);
    value.replace(QLatin1String("%20"), QLatin1String(" "));
    return literal(value);
}

} // namespace KIVSqlText
