#pragma once

#include <QChar>
#include <QString>

// Checks a condition text (members compared with identifiers or with
// values in braces, joined by AND, OR and parentheses) and turns it into
// the normalised token text the query builders read: each comparison as
// identifier "|$|" operator "|$|" operand, values in double quotes with
// blanks as "%20", tokens set off by single blanks. One pass, left to
// right, without backtracking; the first error throws CParserException.
class CConditionParser
{
public:
    CConditionParser();
    explicit CConditionParser(const QString &condition);
    virtual ~CConditionParser();

    QString parse();

private:
    QChar lookAhead(int k) const;
    QChar read();
    bool skipBlanks();
    void parseComparison();
    bool parseIdentifier();
    bool parseOperator();
    bool parseValue();
    bool readWord(const char *lowerWord);
    [[noreturn]] void fail(const char *text) const;

    int m_position = -1;
    int m_depth = 0;
    QString m_output;
    QString m_input;
};
