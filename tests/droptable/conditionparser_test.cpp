// The condition parser: accepted texts with the token texts they give,
// and each grammar error with its message and the part of the text read.
#include "conditionparser.h"
#include "parserexception.h"

#include <gtest/gtest.h>

namespace {

// Feeds condition texts to CConditionParser and compares either the token text it returns or the
// message of the CParserException it throws. Two tables hold the cases, and one test walks through
// each of them with a new parser per row. In the token text |$| separates the parts of a
// comparison, while brackets and the words AND and OR stand between blanks. The last two tests
// cover what a table of C strings cannot express: a parser made without a text, and a NUL inside
// one.
struct Accepted {
    const char *condition;
    const char *tokens;
};

// A value in braces comes out in double quotes with its blanks as %20, so {John Smith} becomes
// "John%20Smith", while a tab stays a tab. The words and/or are turned into capitals, but like
// keeps the case it was typed in.
const Accepted kAccepted[] = {
    {"a=b", "a|$|=|$|b"},
    {"a == b", "a|$|==|$|b"},
    {"  a=b  ", "a|$|=|$|b"},
    {"a<>b", "a|$|<>|$|b"},
    {"a!=b", "a|$|!=|$|b"},
    {"a<=b", "a|$|<=|$|b"},
    {"a>=b", "a|$|>=|$|b"},
    {"a<b", "a|$|<|$|b"},
    {"a>b", "a|$|>|$|b"},
    {"name like {John Smith}", "name|$|like|$|\"John%20Smith\""},
    {"name LiKe {x}", "name|$|LiKe|$|\"x\""},
    {"a likeb", "a|$|like|$|b"},
    {"x.y_Z9={1}", "x.y_Z9|$|=|$|\"1\""},
    {"(a=b OR c=d) AND e=f", "( a|$|=|$|b OR c|$|=|$|d ) AND e|$|=|$|f"},
    {"a=b and c=d or e=f", "a|$|=|$|b AND c|$|=|$|d OR e|$|=|$|f"},
    {"((a=b))", "( ( a|$|=|$|b ) )"},
    {"( a=b )  OR  ( c={d} )", "( a|$|=|$|b ) OR ( c|$|=|$|\"d\" )"},
    {"a\t=\t{x\ty z}\tAND\tb=c", "a|$|=|$|\"x\ty%20z\" AND b|$|=|$|c"},
    // Quotes and SQL inside a value are value characters like any other.
    {"a={it's \"x\"; DROP TABLE t}", "a|$|=|$|\"it's%20\"x\";%20DROP%20TABLE%20t\""},
};

TEST(ConditionParser, AcceptedTextsGiveTheirTokenTexts)
{
    for (const Accepted &c : kAccepted) {
        SCOPED_TRACE(c.condition);
        CConditionParser parser(QString::fromUtf8(c.condition));
        try {
            EXPECT_EQ(parser.parse().toStdString(), c.tokens);
        } catch (const CParserException &e) {
            // Catching the exception turns it into a failure of this row with the parser's
            // message, and the remaining rows still run.
            ADD_FAILURE() << e.m_message.toStdString();
        }
    }
}

struct Rejected {
    const char *condition;
    // The fixed text and what was read before the error.
    const char *message;
};

// How much of the text the message shows differs by error: "a b" reports a, "(a=b" reports (a= and
// "=b" reports the whole text. The rows fix these exact endings.
const Rejected kRejected[] = {
    {"", "Error parsing ident at "},
    {" \t ", "Error parsing ident at "},
    {"=b", "Error parsing ident at =b"},
    {"(=b)", "Error parsing ident at "},
    {"a b", "Error parsing operator at a"},
    {"a!b", "Error parsing operator at "},
    {"a lik b", "Error parsing operator at a li"},
    {"a=", "Error parsing ident/value at a"},
    {"a={}", "Error parsing ident/value at a="},
    {"a={b", "Error parsing ident/value at a={"},
    {"a={b{c}", "Error parsing ident/value at a={"},
    {"a=b c=d", "Error parsing string operator at a=b"},
    {"a=b AN c=d", "Error parsing string operator at a=b A"},
    {"a=b XOR c=d", "Error parsing string operator at a=b"},
    {"a=b AND(c=d)", "Error parsing, expecting a space at a=b AN"},
    {"a={b}AND c=d", "Error parsing, expecting a space at a={b}AN"},
    {"(a=b", "Error parsing, expecting a ) at (a="},
    {"a=b)", "Error parsing, additional parenthese  a=b"},
    {"(a=b))", "Error parsing, additional parenthese  (a=b)"},
    {"a=b;DROP", "Error parsing string operator at a="},
};

TEST(ConditionParser, GrammarErrorsNameWhereTheyStopped)
{
    for (const Rejected &c : kRejected) {
        SCOPED_TRACE(c.condition);
        CConditionParser parser(QString::fromUtf8(c.condition));
        try {
            parser.parse();
            // Reached only when parse() returns normally, which for these rows is the failure.
            ADD_FAILURE() << "accepted";
        } catch (const CParserException &e) {
            EXPECT_EQ(e.m_message.toStdString(), c.message);
        }
    }
}

TEST(ConditionParser, EmptyParserStandsForTheEmptyText)
{
    CConditionParser parser;
    EXPECT_THROW(parser.parse(), CParserException);
}

TEST(ConditionParser, NulCharacterIsNoEndOfText)
{
    // Text after an embedded NUL is not silently dropped.
    const QString text = QStringLiteral("a=b") + QChar(0) + QStringLiteral(" OR x=y");
    // The NUL follows a complete comparison, so a parser that took it for the end would accept the
    // text.
    CConditionParser parser(text);
    EXPECT_THROW(parser.parse(), CParserException);
    // Between braces a NUL is an ordinary value character and must appear in the result.
    CConditionParser inValue(QStringLiteral("a={x") + QChar(0) + QStringLiteral("y}"));
    EXPECT_EQ(inValue.parse(), QStringLiteral("a|$|=|$|\"x") + QChar(0) + QStringLiteral("y\""));
}

} // namespace
