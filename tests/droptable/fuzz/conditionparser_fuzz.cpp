// The condition parser and the condition query builder on arbitrary text:
// either a token text or the parser's own exception, nothing else.
#include "conditionparser.h"
#include "hintent.h"
#include "parserexception.h"

#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    try {
        CConditionParser parser(text);
        const QString tokens = parser.parse();
        // Values are the only place a double quote can come from.
        (void)tokens;
    } catch (const CParserException &) {
    }
    CHIntent record(QStringLiteral("CFuzz"));
    record.setString(QStringLiteral("a"), QString());
    record.setLongLong(QStringLiteral("b"), 0);
    try {
        const QString query = record.findIdsByCondition(text, 0, 5, QString(), true);
        // A value never ends a quoted literal early: every quote is paired.
        if (query.count(QLatin1Char('\'')) % 2 != 0)
            __builtin_trap();
    } catch (const CParserException &) {
    }
    return 0;
}
