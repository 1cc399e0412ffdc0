/*
 * Reads the condition one character at a time and writes the normalised text as it goes. parse
 * handles parentheses and the joining words and calls parseComparison for each comparison, which
 * in turn uses the identifier, operator and value readers. They share the read position, the depth
 * and the output, and nothing is taken back: once output is written, a failed reader leads to an
 * exception. An object therefore serves one parse; a second call starts at the end of the input
 * and throws.
 */
#include "conditionparser.h"

#include "parserexception.h"

namespace {

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

// ASCII only. A digit or dot may also come first, so a bare 1.2 passes as an operand.
bool isIdentifierChar(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
           u == '_';
}

} // namespace

CConditionParser::CConditionParser() = default;

CConditionParser::CConditionParser(const QString &condition) : m_input(condition.trimmed()) {}

CConditionParser::~CConditionParser() = default;

// m_position is the index of the last character read, -1 at the start, so k = 1 is the next one.
// Past the end this gives a null character, which matches no token, so callers need no bounds
// check.
QChar CConditionParser::lookAhead(int k) const
{
    const int at = m_position + k;
    return at >= 0 && at < m_input.size() ? m_input.at(at) : QChar();
}

QChar CConditionParser::read()
{
    if (m_position + 1 >= m_input.size())
        return QChar();
    ++m_position;
    return m_input.at(m_position);
}

bool CConditionParser::skipBlanks()
{
    bool any = false;
    while (isBlank(lookAhead(1))) {
        read();
        any = true;
    }
    return any;
}

void CConditionParser::fail(const char *text) const
{
    // The input up to the last character read, all of it when nothing was.
    const QString shown = m_position < 0 ? m_input : m_input.left(m_position);
    throw CParserException(QString::fromLatin1(text) + shown);
}

// Turns (Name = {a b}) and Type <> x into ( Name|$|=|$|"a%20b" ) AND Type|$|<>|$|x. Empty input
// throws, since at least one comparison is required.
QString CConditionParser::parse()
{
    for (;;) {
        for (;;) {
            if (lookAhead(1) == QLatin1Char('(')) {
                read();
                m_output += QLatin1String("( ");
                ++m_depth;
            } else if (!skipBlanks()) {
                break;
            }
        }
        parseComparison();

        bool blanksBefore = false;
        for (;;) {
            bool closed = false;
            if (lookAhead(1) == QLatin1Char(')')) {
                read();
                m_output += QLatin1String(" )");
                // A closing parenthesis without an open one fails at once, so the check at the end
                // can only meet parentheses left open.
                if (--m_depth < 0)
                    fail("Error parsing, additional parenthese  ");
                closed = true;
            }
            const bool blanks = skipBlanks();
            if (!closed && !blanks)
                break;
            // Keeps the answer of the latest round, so it tells whether a blank stands right
            // before what follows. In "a=b )and" the blank before the parenthesis does not count.
            blanksBefore = blanks;
        }
        if (blanksBefore)
            m_output += QLatin1Char(' ');

        // The end is a position: a NUL inside the text is no end.
        if (m_position + 1 >= m_input.size())
            break;
        const QChar c = lookAhead(1);
        if (c == QLatin1Char('A') || c == QLatin1Char('a')) {
            read();
            m_output += QLatin1Char('A');
            if (lookAhead(1).toLower() != QLatin1Char('n'))
                fail("Error parsing string operator at ");
            read();
            m_output += QLatin1Char('N');
            if (lookAhead(1).toLower() != QLatin1Char('d'))
                fail("Error parsing string operator at ");
            read();
            m_output += QLatin1Char('D');
        } else if (c == QLatin1Char('O') || c == QLatin1Char('o')) {
            read();
            m_output += QLatin1Char('O');
            if (lookAhead(1).toLower() != QLatin1Char('r'))
                fail("Error parsing string operator at ");
            read();
            m_output += QLatin1Char('R');
        } else {
            fail("Error parsing string operator at ");
        }
        // The joining word needs a blank on both sides. This also rejects AND( and a condition
        // that ends with AND, as the text was trimmed.
        if (!blanksBefore || !isBlank(lookAhead(1)))
            fail("Error parsing, expecting a space at ");
        skipBlanks();
        m_output += QLatin1Char(' ');
    }
    if (m_depth != 0)
        fail("Error parsing, expecting a ) at ");
    return m_output;
}

void CConditionParser::parseComparison()
{
    skipBlanks();
    if (!parseIdentifier())
        fail("Error parsing ident at ");
    skipBlanks();
    m_output += QLatin1String("|$|");
    if (!parseOperator())
        fail("Error parsing operator at ");
    m_output += QLatin1String("|$|");
    skipBlanks();
    // When parseValue fails after its opening brace, the next character is a brace or the end.
    // Neither can start an identifier, so a half-read value ends in the exception.
    if (!parseValue() && !parseIdentifier())
        fail("Error parsing ident/value at ");
}

bool CConditionParser::parseIdentifier()
{
    bool any = false;
    while (isIdentifierChar(lookAhead(1))) {
        m_output += read();
        any = true;
    }
    return any;
}

bool CConditionParser::parseOperator()
{
    const QChar first = lookAhead(1);
    const QChar second = lookAhead(2);
    const auto take = [this](int count) {
        for (int i = 0; i < count; ++i)
            m_output += read();
        return true;
    };
    // Single < and > are taken only when the next character does not make a longer operator; <=,
    // >=, != and <> fall through to the checks below.
    if (first == QLatin1Char('<') && second != QLatin1Char('=') && second != QLatin1Char('>'))
        return take(1);
    if (first == QLatin1Char('>') && second != QLatin1Char('='))
        return take(1);
    if (first == QLatin1Char('='))
        return take(second == QLatin1Char('=') ? 2 : 1);
    if ((first == QLatin1Char('<') || first == QLatin1Char('>') || first == QLatin1Char('!')) &&
        second == QLatin1Char('='))
        return take(2);
    if (first == QLatin1Char('<') && second == QLatin1Char('>'))
        return take(2);
    // An identifier takes letters greedily, so like needs a blank before it: Namelike is read as
    // one name.
    return readWord("like");
}

// Letter by letter, each letter kept as typed; a word that breaks off
// keeps what it read.
bool CConditionParser::readWord(const char *lowerWord)
{
    for (const char *p = lowerWord; *p; ++p) {
        if (lookAhead(1).toLower() != QLatin1Char(*p))
            return false;
        m_output += read();
    }
    return true;
}

bool CConditionParser::parseValue()
{
    if (lookAhead(1) != QLatin1Char('{'))
        return false;
    read();
    m_output += QLatin1Char('"');
    int count = 0;
    while (m_position + 1 < m_input.size()) {
        const QChar c = lookAhead(1);
        if (c == QLatin1Char('{') || c == QLatin1Char('}'))
            break;
        read();
        if (c == QLatin1Char(' '))
            m_output += QLatin1String("%20");
        else
            m_output += c;
        ++count;
    }
    // Empty braces, a nested opening brace and a missing closing one are refused.
    if (count == 0 || lookAhead(1) != QLatin1Char('}'))
        return false;
    read();
    m_output += QLatin1Char('"');
    return true;
}
