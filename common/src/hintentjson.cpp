#include "hintent.h"

#include "global.h"
#include "logger.h"
#include "metadataparses.h"

#include <QFile>
#include <QHash>

#include <json/reader.h>
#include <json/value.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// Deeper documents are refused by the parser (an exception, caught) and
// by the record builder for values parsed elsewhere.
constexpr int kJsonStackLimit = 1000;

struct DepthExceeded {
};

const char kHexDigits[] = "0123456789abcdef";

void appendEscaped(QString &out, const QString &text)
{
    out.reserve(out.size() + text.size() + 2);
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u >= 0x20 && u != '"' && u != '\\') {
            out += c;
            continue;
        }
        switch (u) {
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '"':
            out += QLatin1String("\\\"");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        case '\b':
            out += QLatin1String("\\b");
            break;
        case '\f':
            out += QLatin1String("\\f");
            break;
        default:
            // Any other control character would make the text invalid JSON.
            out += QLatin1String("\\u00");
            out += QLatin1Char(kHexDigits[(u >> 4) & 0xf]);
            out += QLatin1Char(kHexDigits[u & 0xf]);
            break;
        }
    }
}

void appendQuoted(QString &out, const QString &text)
{
    out += QLatin1Char('"');
    appendEscaped(out, text);
    out += QLatin1Char('"');
}

// The shortest of "%g", "%.15g" and "%.17g" that reads back to the same
// value; locale-independent. NaN and infinities have no JSON number form.
void appendJsonDouble(QString &out, double value)
{
    if (!std::isfinite(value)) {
        out += QLatin1String("null");
        return;
    }
    char buf[64];
    for (const int precision : {6, 15, 17}) {
        const auto res =
            std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, precision);
        double back = 0;
        std::from_chars(buf, res.ptr, back);
        if (back == value || precision == 17) {
            out += QLatin1String(buf, int(res.ptr - buf));
            return;
        }
    }
}

void appendJsonInteger(QString &out, qint64 value)
{
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out += QLatin1String(buf, int(res.ptr - buf));
}

QString doubleText(double value)
{
    QString out;
    appendJsonDouble(out, value);
    return out;
}

QString utf8Text(const Json::Value &value)
{
    const char *begin = nullptr;
    const char *end = nullptr;
    if (!value.getString(&begin, &end) || !begin)
        return QString();
    return QString::fromUtf8(begin, int(end - begin));
}

QByteArray utf8Bytes(const Json::Value &value)
{
    const char *begin = nullptr;
    const char *end = nullptr;
    if (!value.getString(&begin, &end) || !begin)
        return QByteArray();
    return QByteArray(begin, int(end - begin));
}

// A text member's value: a long text stays in its UTF-8 bytes.
QVariant textValue(QByteArray &&utf8)
{
    if (utf8.size() > CHIntent::kLongTextBytes)
        return QVariant::fromValue(CHIntent::Utf8Text{std::move(utf8)});
    return QVariant(QString::fromUtf8(utf8.constData(), utf8.size()));
}

// ---- long string values taken out before the parse ----
// The parser holds a string it reads twice over beside the text it reads
// (its decoded copy and the value's own), and the record a third time:
// a long string value is decoded here instead, straight into the bytes
// the record keeps, and the parser reads the text with "" in its place.
// Each step mirrors the parser's (1.9 reader): where they might part, or
// a string would not decode, it is left in the text for the parser to
// judge.

// The closing quote of the string whose content starts at P, as the
// parser's tokenizer finds it (a backslash takes the next byte whatever
// it is); null when the text ends first.
const char *stringClose(const char *p, const char *end)
{
    // The next quote is looked for again only once an escape passed it.
    const char *quote = nullptr;
    while (p < end) {
        if (!quote || quote < p) {
            quote = static_cast<const char *>(std::memchr(p, '"', size_t(end - p)));
            if (!quote)
                return nullptr;
        }
        const void *escape = std::memchr(p, '\\', size_t(quote - p));
        if (!escape)
            return quote;
        p = static_cast<const char *>(escape);
        if (end - p < 2)
            return nullptr;
        p += 2;
    }
    return nullptr;
}

// The end of a comment starting at P ("/*" or "//"), as the parser skips
// it; null when it does not end (the parser fails or stops there).
const char *commentEnd(const char *p, const char *end)
{
    if (end - p < 2)
        return nullptr;
    if (p[1] == '*') {
        for (const char *q = p + 2; end - q >= 2; ++q)
            if (q[0] == '*' && q[1] == '/')
                return q + 2;
        return nullptr;
    }
    if (p[1] == '/') {
        const char *q = p + 2;
        while (q < end && *q != '\n' && *q != '\r')
            ++q;
        return q;
    }
    return nullptr;
}

// A string that ends a value: the next token after spaces closes or goes
// on with the object or array. A key (':' follows) or anything else
// (a comment between) stays for the parser.
bool endsValue(const char *p, const char *end)
{
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
        ++p;
    return p < end && (*p == ',' || *p == '}' || *p == ']');
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool hexUnit(const char *&p, const char *end, unsigned &unit)
{
    if (end - p < 4)
        return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexDigit(*p++);
        if (digit < 0)
            return false;
        unit = unit * 16 + unsigned(digit);
    }
    return true;
}

// Hands the pages of a string already decoded back to the system while
// the rest is decoded, so that the text and its decoded copy are never
// both whole: only for bytes the caller gave up (released after the read,
// and read by nobody meanwhile). Whole pages inside the string only.
class PageDrop
{
public:
    explicit PageDrop(const char *from)
        : m_page(uintptr_t(::sysconf(_SC_PAGESIZE))),
          m_next((uintptr_t(from) + m_page - 1) & ~(m_page - 1))
    {
    }
    void upTo(const char *p)
    {
        const uintptr_t until = uintptr_t(p) & ~(m_page - 1);
        if (until <= m_next)
            return;
        // A refusal leaves the pages where they are: only room is lost.
        (void)::madvise(reinterpret_cast<void *>(m_next), until - m_next, MADV_DONTNEED);
        m_next = until;
    }

private:
    uintptr_t m_page;
    uintptr_t m_next;
};

// The content between the quotes decoded as the parser decodes it, into
// OUT when given (else only checked); false where the parser fails. A
// high surrogate takes the next escaped unit, whatever it is, as its low
// half. DROP, when given, is told how far the text was read.
bool decodeJsonString(const char *p, const char *end, char *out, size_t &length,
                      PageDrop *drop = nullptr)
{
    constexpr size_t kSlice = 1 << 20;
    length = 0;
    const auto put = [&](char c) {
        if (out)
            out[length] = c;
        ++length;
    };
    while (p < end) {
        const void *found = std::memchr(p, '\\', size_t(end - p));
        const char *escape = found ? static_cast<const char *>(found) : end;
        while (p < escape) {
            const size_t n = std::min(size_t(escape - p), kSlice);
            if (out)
                std::memcpy(out + length, p, n);
            length += n;
            p += n;
            if (drop)
                drop->upTo(p);
        }
        if (p == end)
            break;
        if (++p == end)
            return false;
        const char c = *p++;
        switch (c) {
        case '"':
        case '/':
        case '\\':
            put(c);
            break;
        case 'b':
            put('\b');
            break;
        case 'f':
            put('\f');
            break;
        case 'n':
            put('\n');
            break;
        case 'r':
            put('\r');
            break;
        case 't':
            put('\t');
            break;
        case 'u': {
            unsigned code = 0;
            if (!hexUnit(p, end, code))
                return false;
            if (code >= 0xd800 && code <= 0xdbff) {
                if (end - p < 6 || p[0] != '\\' || p[1] != 'u')
                    return false;
                p += 2;
                unsigned low = 0;
                if (!hexUnit(p, end, low))
                    return false;
                code = 0x10000 + ((code & 0x3ff) << 10) + (low & 0x3ff);
            }
            if (code <= 0x7f) {
                put(char(code));
            } else if (code <= 0x7ff) {
                put(char(0xc0 | (code >> 6)));
                put(char(0x80 | (code & 0x3f)));
            } else if (code <= 0xffff) {
                put(char(0xe0 | (code >> 12)));
                put(char(0x80 | ((code >> 6) & 0x3f)));
                put(char(0x80 | (code & 0x3f)));
            } else {
                put(char(0xf0 | (code >> 18)));
                put(char(0x80 | ((code >> 12) & 0x3f)));
                put(char(0x80 | ((code >> 6) & 0x3f)));
                put(char(0x80 | (code & 0x3f)));
            }
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

struct LongString {
    const char *open;  // its opening quote
    const char *close; // its closing quote
    size_t length;     // decoded
};

// The long string values of the text, in order.
std::vector<LongString> longStrings(const char *p, const char *end)
{
    std::vector<LongString> found;
    while (p < end) {
        const char c = *p;
        if (c == '"') {
            const char *close = stringClose(p + 1, end);
            if (!close)
                break;
            LongString text{p, close, 0};
            const ptrdiff_t size = close - p - 1;
            if (size > CHIntent::kLongTextBytes && size < std::numeric_limits<int>::max() &&
                endsValue(close + 1, end) && decodeJsonString(p + 1, close, nullptr, text.length))
                found.push_back(text);
            p = close + 1;
        } else if (c == '/') {
            p = commentEnd(p, end);
            if (!p)
                break;
        } else {
            ++p;
        }
    }
    return found;
}

// Text form of a JSON array item for a text list; false when it has none.
bool itemText(const Json::Value &item, QString &text)
{
    switch (item.type()) {
    case Json::stringValue:
        text = utf8Text(item);
        return true;
    case Json::booleanValue:
        text = item.asBool() ? QStringLiteral("true") : QStringLiteral("false");
        return true;
    case Json::intValue:
        text = QString::number(qint64(item.asLargestInt()));
        return true;
    case Json::uintValue:
        text = QString::number(quint64(item.asLargestUInt()));
        return true;
    case Json::realValue:
        text = doubleText(item.asDouble());
        return true;
    default:
        return false;
    }
}

Json::CharReader &jsonReader()
{
    // One reader per thread: a CharReader keeps parse state.
    thread_local std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        builder["allowComments"] = true;
        builder["strictRoot"] = false;
        builder["allowTrailingCommas"] = false;
        builder["stackLimit"] = kJsonStackLimit;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    return *reader;
}

// Parses; returns the parser's verdict. An exception (depth limit, bad
// input) sets threw and leaves no usable value.
bool parseJson(const char *begin, const char *end, Json::Value &root, bool &threw)
{
    threw = false;
    try {
        std::string errors;
        return jsonReader().parse(begin, end, &root, &errors);
    } catch (const std::exception &) {
        threw = true;
        root = Json::Value();
        return false;
    }
}

// True when Qt's decoder would take the bytes as they are: well-formed
// UTF-8 without a byte order mark ahead and without noncharacters (which
// older decoders replace). Anything else is decoded as text first.
bool isPlainUtf8(const unsigned char *p, const unsigned char *end)
{
    if (end - p >= 3 && p[0] == 0xef && p[1] == 0xbb && p[2] == 0xbf)
        return false;
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        int more;
        char32_t code;
        if (lead >= 0xc2 && lead <= 0xdf) {
            more = 1;
            code = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            more = 2;
            code = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            more = 3;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (end - p <= more)
            return false;
        for (int i = 1; i <= more; ++i) {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (p[i] & 0x3f);
        }
        const char32_t least = more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ||
            (code >= 0xfdd0 && code <= 0xfdef) || (code & 0xfffe) == 0xfffe)
            return false;
        p += more + 1;
    }
    return true;
}

void logInfo(int line, const QString &message)
{
    if (CGlobal::mp_logger)
        CGlobal::mp_logger->logMessage(CGlobal::m_logFilePath, CLogger::INFO,
                                       "../common/src/hintent", line, message, 0);
}

} // namespace

// ---- writer ----

QString CHIntent::escapeJsonString(const QString &text)
{
    QString out;
    appendEscaped(out, text);
    return out;
}

QString CHIntent::toJson() const
{
    QString out;
    appendJson(out, *this);
    return out;
}

void CHIntent::appendJson(QString &out, const CHIntent &record)
{
    out += QLatin1Char('{');
    bool first = true;
    for (const auto &m : record.m_members) {
        if (isBookkeepingName(m->name))
            continue;
        if (!first)
            out += QLatin1Char(',');
        first = false;
        appendQuoted(out, m->name);
        out += QLatin1Char(':');
        const QVariant &v = m->value;
        switch (kindOf(v)) {
        case LongLongMember:
            appendJsonInteger(out, v.toLongLong());
            break;
        case DoubleMember:
            appendJsonDouble(out, v.toDouble());
            break;
        case BoolMember:
            out += v.toBool() ? QLatin1String("true") : QLatin1String("false");
            break;
        case StringMember: {
            const QString text = v.toString();
            if (text.compare(QLatin1String("null"), Qt::CaseInsensitive) == 0)
                out += QLatin1String("null");
            else
                appendQuoted(out, text);
            break;
        }
        case StringListMember: {
            out += QLatin1Char('[');
            const QStringList list = v.toStringList();
            for (int i = 0; i < list.size(); ++i) {
                if (i)
                    out += QLatin1Char(',');
                appendQuoted(out, list.at(i));
            }
            out += QLatin1Char(']');
            break;
        }
        case IntListMember: {
            out += QLatin1Char('[');
            const IntList list = v.value<IntList>();
            for (int i = 0; i < list.size(); ++i) {
                if (i)
                    out += QLatin1Char(',');
                appendJsonInteger(out, list.at(i));
            }
            out += QLatin1Char(']');
            break;
        }
        case DoubleListMember: {
            out += QLatin1Char('[');
            const DoubleList list = v.value<DoubleList>();
            for (int i = 0; i < list.size(); ++i) {
                if (i)
                    out += QLatin1Char(',');
                appendJsonDouble(out, list.at(i));
            }
            out += QLatin1Char(']');
            break;
        }
        case BoolListMember: {
            out += QLatin1Char('[');
            const BoolList list = v.value<BoolList>();
            for (int i = 0; i < list.size(); ++i) {
                if (i)
                    out += QLatin1Char(',');
                out += list.at(i) ? QLatin1String("true") : QLatin1String("false");
            }
            out += QLatin1Char(']');
            break;
        }
        case HIntentMember: {
            const HSharedPtr child = v.value<HSharedPtr>();
            if (child)
                appendJson(out, *child);
            else
                out += QLatin1String("{}");
            break;
        }
        case HIntentListMember: {
            out += QLatin1Char('[');
            bool firstItem = true;
            // Bound const: a loop over the temporary detaches it, copying each item.
            const HIntentList children = v.value<HIntentList>();
            for (const HSharedPtr &child : children) {
                if (!child)
                    continue;
                if (!firstItem)
                    out += QLatin1Char(',');
                firstItem = false;
                appendJson(out, *child);
            }
            out += QLatin1Char(']');
            break;
        }
        default:
            // A value of a foreign type (put in through member()) has no
            // form here; null keeps the text valid.
            out += QLatin1String("null");
            break;
        }
    }
    out += QLatin1Char('}');
}

// ---- reader ----

namespace {

// A scalar JSON value as a fresh record's member holds it; false for an
// object or an array.
bool scalarValue(const Json::Value &item, QVariant &value)
{
    switch (item.type()) {
    case Json::nullValue:
        value = QVariant(QStringLiteral("null"));
        return true;
    case Json::intValue: {
        const Json::LargestInt n = item.asLargestInt();
        if (n >= std::numeric_limits<qint32>::min() &&
            n <= Json::LargestInt(std::numeric_limits<quint32>::max()))
            value = QVariant(qlonglong(n));
        else
            value = QVariant(double(n));
        return true;
    }
    case Json::uintValue: {
        const Json::LargestUInt n = item.asLargestUInt();
        if (n <= quint64(std::numeric_limits<quint32>::max()))
            value = QVariant(qlonglong(n));
        else
            value = QVariant(double(n));
        return true;
    }
    case Json::realValue:
        value = QVariant(item.asDouble());
        return true;
    case Json::stringValue:
        value = QVariant(utf8Text(item));
        return true;
    case Json::booleanValue:
        value = QVariant(item.asBool());
        return true;
    default:
        return false;
    }
}

} // namespace

// Member names repeat across the records of a list: one decoded copy per
// name and parse, shared by every record. The keys point into the parsed
// value, which outlives the walk.
struct CHIntent::JsonNames {
    std::unordered_map<std::string_view, QString> decoded;
    // Set once a name that is not plain UTF-8 was decoded: two such names
    // may decode to the same text.
    bool mayRepeat = false;
    // The long strings taken out of the parsed text, by the offset of the
    // "" standing for each; each is moved out as its member takes it.
    std::unordered_map<ptrdiff_t, QByteArray> lifted;

    // The bytes of ITEM when it stands for a long string taken out.
    bool takeLifted(const Json::Value &item, QByteArray &bytes)
    {
        if (lifted.empty() || !item.isString())
            return false;
        const auto it = lifted.find(item.getOffsetStart());
        if (it == lifted.end())
            return false;
        bytes = std::move(it->second);
        lifted.erase(it);
        return true;
    }

    const QString &get(const char *begin, const char *end)
    {
        const std::string_view key(begin, size_t(end - begin));
        auto it = decoded.find(key);
        if (it == decoded.end()) {
            if (!isPlainUtf8(reinterpret_cast<const unsigned char *>(begin),
                             reinterpret_cast<const unsigned char *>(end)))
                mayRepeat = true;
            it = decoded.emplace(key, QString::fromUtf8(begin, int(key.size()))).first;
        }
        return it->second;
    }
};

HSharedPtr CHIntent::fromJsonValue(const Json::Value &value, const QString &className)
{
    try {
        JsonNames names;
        return fromJsonValueAt(value, className, 1, names);
    } catch (const DepthExceeded &) {
        return HSharedPtr();
    } catch (const std::exception &) {
        return HSharedPtr();
    }
}

HSharedPtr CHIntent::fromJsonValueAt(const Json::Value &value, const QString &className, int depth,
                                     JsonNames &names)
{
    if (!value.isObject())
        return HSharedPtr();
    if (depth > kJsonStackLimit)
        throw DepthExceeded();
    // A scalar JSON value as a new member, stored as the setters of
    // setJsonMember store it; false for another kind.
    const auto addScalar = [&names](CHIntent &record, const QString &name,
                                    const Json::Value &item) {
        QVariant scalar;
        QByteArray lifted;
        if (name.isEmpty())
            return false;
        if (names.takeLifted(item, lifted))
            scalar = textValue(std::move(lifted));
        else if (item.isString())
            scalar = textValue(utf8Bytes(item));
        else if (!scalarValue(item, scalar))
            return false;
        record.addMember(name, std::move(scalar));
        return true;
    };
    // A plain record shares one allocation with its count.
    HSharedPtr record = isRegistered(className) ? HSharedPtr(createInstance(className, true))
                                                : HSharedPtr::create(className);
    // A record without declared members gets each name of the object once.
    const bool fresh = record->m_members.empty();
    record->m_members.reserve(record->m_members.size() + value.size());
    // Object members come in ascending byte order of their names.
    const auto end = value.end();
    for (auto it = value.begin(); it != end; ++it) {
        const char *nameEnd = nullptr;
        const char *nameBegin = it.memberName(&nameEnd);
        const QString &name = names.get(nameBegin, nameEnd);
        if (!fresh || names.mayRepeat || !addScalar(*record, name, *it))
            setJsonMember(*record, name, *it, depth, names);
    }
    return record;
}

void CHIntent::setJsonMember(CHIntent &record, const QString &name, const Json::Value &item,
                             int depth, JsonNames &names)
{
    switch (item.type()) {
    case Json::nullValue:
        record.setString(name, QStringLiteral("null"));
        break;
    case Json::intValue: {
        const Json::LargestInt n = item.asLargestInt();
        if (n >= std::numeric_limits<qint32>::min() && n <= std::numeric_limits<qint32>::max())
            record.setInt(name, qint32(n));
        else if (n > 0 && n <= Json::LargestInt(std::numeric_limits<quint32>::max()))
            record.setLongLong(name, qint64(n));
        else
            record.setDouble(name, double(n));
        break;
    }
    case Json::uintValue: {
        const Json::LargestUInt n = item.asLargestUInt();
        if (n <= quint64(std::numeric_limits<qint32>::max()))
            record.setInt(name, qint32(n));
        else if (n <= quint64(std::numeric_limits<quint32>::max()))
            record.setLongLong(name, qint64(n));
        else
            record.setDouble(name, double(n));
        break;
    }
    case Json::realValue:
        record.setDouble(name, item.asDouble());
        break;
    case Json::stringValue: {
        QByteArray bytes;
        if (!names.takeLifted(item, bytes))
            bytes = utf8Bytes(item);
        record.setUtf8(name, std::move(bytes));
        break;
    }
    case Json::booleanValue:
        record.setBool(name, item.asBool());
        break;
    case Json::objectValue: {
        const HSharedPtr child = fromJsonValueAt(item, name, depth + 1, names);
        // A repeated key of another kind keeps its first value, as the
        // setters do.
        if (child)
            (void)record.adoptHIntent(name, child);
        break;
    }
    case Json::arrayValue: {
        HIntentList records;
        QStringList texts;
        if (item.size() > 0 && item[0].isObject())
            records.reserve(int(item.size()));
        for (const Json::Value &element : item) {
            if (element.isObject()) {
                const HSharedPtr child = fromJsonValueAt(element, name, depth + 1, names);
                if (child)
                    records.append(child);
                continue;
            }
            QString text;
            QByteArray lifted;
            if (names.takeLifted(element, lifted))
                texts.append(QString::fromUtf8(lifted.constData(), lifted.size()));
            else if (itemText(element, text))
                texts.append(text);
        }
        if (texts.size() < records.size())
            (void)record.adoptHIntentList(name, records); // as adoptHIntent above
        else
            record.setStringList(name, texts);
        break;
    }
    }
}

// The record of a UTF-8 text, up to its first NUL as a C string would end.
HSharedPtr CHIntent::fromUtf8Json(const char *begin, const char *end,
                                  const std::function<void()> &release)
{
    if (const void *nul = std::memchr(begin, 0, size_t(end - begin)))
        end = static_cast<const char *>(nul);
    JsonNames names;
    // With long strings taken out the parser reads the rest, copied.
    std::string rest;
    const std::vector<LongString> found = longStrings(begin, end);
    if (!found.empty()) {
        size_t taken = 0;
        for (const LongString &text : found)
            taken += size_t(text.close - text.open - 1);
        rest.reserve(size_t(end - begin) - taken);
        const char *copied = begin;
        for (const LongString &text : found) {
            rest.append(copied, size_t(text.open - copied));
            QByteArray bytes(int(text.length), Qt::Uninitialized);
            size_t length = 0;
            PageDrop drop(text.open + 1);
            (void)decodeJsonString(text.open + 1, text.close, bytes.data(), length,
                                   release ? &drop : nullptr);
            names.lifted.emplace(ptrdiff_t(rest.size()), std::move(bytes));
            rest.append("\"\"", 2);
            copied = text.close + 1;
        }
        rest.append(copied, size_t(end - copied));
        begin = rest.data();
        end = begin + rest.size();
        if (release)
            release();
    }
    Json::Value root;
    bool threw = false;
    const bool parsed = begin != end && parseJson(begin, end, root, threw);
    // The bytes are not needed beside the parsed value and the record.
    if (release && found.empty())
        release();
    if (!parsed || !root.isObject() || root.empty())
        return HSharedPtr();
    try {
        return fromJsonValueAt(root, QStringLiteral("anonymous"), 1, names);
    } catch (const DepthExceeded &) {
        return HSharedPtr();
    } catch (const std::exception &) {
        return HSharedPtr();
    }
}

HSharedPtr CHIntent::fromJsonText(const QString &text)
{
    if (text.isEmpty())
        return HSharedPtr();
    const QByteArray utf8 = text.toUtf8();
    return fromUtf8Json(utf8.constData(), utf8.constData() + utf8.size(), {});
}

HSharedPtr CHIntent::fromJsonBytes(const char *begin, const char *end,
                                   const std::function<void()> &release)
{
    const void *nul = std::memchr(begin, 0, size_t(end - begin));
    const char *textEnd = nul ? static_cast<const char *>(nul) : end;
    if (isPlainUtf8(reinterpret_cast<const unsigned char *>(begin),
                    reinterpret_cast<const unsigned char *>(textEnd)))
        return fromUtf8Json(begin, textEnd, release);
    // Rare: read as the text it decodes to, replacements and all.
    const QString text = QString::fromUtf8(begin, int(end - begin));
    if (release)
        release();
    return fromJsonText(text);
}

// ---- documents ----

namespace {

// ---- the parsed documents ----
// A document is parsed once and served from memory while its file stays
// the same. A file whose times are older than kSettledNs when a read
// began is trusted by its identity: device, inode, size, modification
// and change times (any later change gets later times). A younger file
// could change again within one coarse clock tick without a trace in its
// times: its parse is reused only while its bytes are the same. Writes
// through this process drop the parse of the file they replace.
constexpr qint64 kSettledNs = 50 * 1000 * 1000;

struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;
    bool operator==(const FileKey &o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs &&
               ctimeNs == o.ctimeNs;
    }
};

qint64 nanoseconds(const struct timespec &t)
{
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

qint64 realNowNs()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

FileKey fileKey(const struct stat &st)
{
    FileKey key;
    key.dev = st.st_dev;
    key.ino = st.st_ino;
    key.size = st.st_size;
    key.mtimeNs = nanoseconds(st.st_mtim);
    key.ctimeNs = nanoseconds(st.st_ctim);
    return key;
}

bool settled(const FileKey &key, qint64 readStartNs)
{
    return key.mtimeNs < readStartNs - kSettledNs && key.ctimeNs < readStartNs - kSettledNs;
}

struct ParsedDocument {
    FileKey key;
    std::shared_ptr<const Json::Value> root;
    QByteArray bytes; // kept until the file is trusted by its identity
    bool trusted = false;
};

std::mutex g_parsedMutex;
std::atomic<qint64> g_documentParses{0};

std::unordered_map<std::string, ParsedDocument> &parsedDocuments()
{
    static std::unordered_map<std::string, ParsedDocument> parsed;
    return parsed;
}

void forgetParsed(const std::string &name)
{
    const std::lock_guard<std::mutex> guard(g_parsedMutex);
    parsedDocuments().erase(name);
}

// The whole file and the identity of what was read; false when it cannot
// be opened or read.
bool readWhole(const std::string &name, QByteArray &bytes, FileKey &key)
{
    // Only a regular file is a document: nothing else may hold the read.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        key = fileKey(st);
        // One byte more than its size shows a file that grew meanwhile.
        qint64 used = 0;
        bytes.resize(int(std::min<qint64>(st.st_size + 1, std::numeric_limits<int>::max() / 2)));
        for (;;) {
            if (used == bytes.size())
                bytes.resize(int(std::min<qint64>(qint64(bytes.size()) * 2,
                                                  std::numeric_limits<int>::max() - 1)));
            const ssize_t n = ::read(fd, bytes.data() + used, size_t(bytes.size() - used));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = n == 0;
                break;
            }
            used += n;
        }
        bytes.resize(int(used));
    }
    ::close(fd);
    return ok;
}

// Writes and removals of metadata documents by this process: a read
// scope drops what it found when the count moves.
std::atomic<qint64> g_documentChanges{0};

// What a read scope found of one document: the file's check, then its
// root once a read needed it.
struct ScopedDocument {
    std::string name;
    bool exists = false;
    // Anything at the path, a dangling link included.
    bool present = false;
    // Every change to it shows in its directory's watch: nothing there,
    // or a regular file of one link (a link's target, or a file also
    // linked from elsewhere, can change without an event here).
    bool watchable = false;
    struct stat st;
    bool rootRead = false;
    std::shared_ptr<const Json::Value> root;
};

struct ReadScopeState {
    int depth = 0;
    int freshDepth = 0;
    qint64 changes = 0;
    QString directory;
    // The watch's generation the documents below were checked in; -1:
    // none, they end with their scope.
    qint64 watchGeneration = -1;
    // By the document's stem, in the directory above.
    QHash<QString, ScopedDocument> documents;
};

thread_local ReadScopeState t_readScope;

// ---- the directory watch ----
// While a CMetadataWatch is alive, the metadata directory is watched
// through inotify. Every event, a lost queue or a watch that ended moves
// the generation; what read scopes found in one generation holds for the
// next scopes of that generation, so a loop that reads the same
// documents every cycle reads one descriptor instead of checking each.
constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR;

struct DirectoryWatch {
    std::mutex mutex;
    int users = 0;
    int fd = -1;
    int wd = -1;
    QString directory;
    // A directory reached through a link, never watched: the link could
    // be pointed elsewhere without an event.
    QString refused;
    // The watched directory's identity when the watch was added: the path
    // can come to name another directory without an event in this one (a
    // parent swapped for a copy, a mount over it).
    dev_t dev = 0;
    ino_t ino = 0;
    qint64 generation = 0;

    void drop()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        wd = -1;
        ++generation;
    }
};

DirectoryWatch &directoryWatch()
{
    static DirectoryWatch watch;
    return watch;
}

// The generation in which DIRECTORY is watched, every event so far
// taken; -1 when it is not watched.
qint64 watchedGeneration(const QString &directory)
{
    DirectoryWatch &w = directoryWatch();
    const std::lock_guard<std::mutex> guard(w.mutex);
    if (w.users == 0)
        return -1;
    if (w.fd < 0) {
        w.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (w.fd < 0)
            return -1;
    }
    if (w.wd >= 0) {
        struct stat now;
        const bool same = w.directory == directory &&
                          ::stat(QFile::encodeName(directory).constData(), &now) == 0 &&
                          now.st_dev == w.dev && now.st_ino == w.ino;
        if (!same) {
            (void)::inotify_rm_watch(w.fd, w.wd);
            w.wd = -1;
            ++w.generation;
        }
    }
    if (w.wd < 0) {
        if (directory == w.refused)
            return -1;
        // Whatever happened before the watch is unknown.
        ++w.generation;
        const QByteArray name = QFile::encodeName(directory);
        char real[PATH_MAX];
        if (!::realpath(name.constData(), real))
            return -1;
        QByteArray plain = name;
        while (plain.size() > 1 && plain.endsWith('/'))
            plain.chop(1);
        if (plain != real) {
            w.refused = directory;
            return -1;
        }
        struct stat st;
        if (::stat(real, &st) != 0)
            return -1;
        w.wd = ::inotify_add_watch(w.fd, real, kWatchMask);
        if (w.wd < 0)
            return -1;
        w.directory = directory;
        w.dev = st.st_dev;
        w.ino = st.st_ino;
    }
    alignas(struct inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
        const ssize_t n = ::read(w.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        if (n <= 0) {
            w.drop();
            return -1;
        }
        changed = true;
        for (ssize_t at = 0; at + ssize_t(sizeof(struct inotify_event)) <= n;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
            // Events were lost or the directory went away: start again. A
            // watch given up for another directory ends with its own event.
            const bool selfGone =
                event->wd == w.wd &&
                (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT));
            if (selfGone || (event->mask & IN_Q_OVERFLOW)) {
                w.drop();
                return -1;
            }
            at += ssize_t(sizeof(struct inotify_event)) + ssize_t(event->len);
        }
    }
    if (changed)
        ++w.generation;
    return w.generation;
}

// The root of the file NAME, which ST (null: nothing there) describes.
std::shared_ptr<const Json::Value> rootOfFile(const std::string &name, const struct stat *st)
{
    if (!st) {
        forgetParsed(name);
        return nullptr;
    }
    ParsedDocument known;
    {
        const std::lock_guard<std::mutex> guard(g_parsedMutex);
        const auto it = parsedDocuments().find(name);
        if (it != parsedDocuments().end()) {
            if (it->second.key == fileKey(*st) && it->second.trusted)
                return it->second.root;
            known = it->second;
        }
    }
    const qint64 readStart = realNowNs();
    // The bytes go to the parser as they are: the documents are UTF-8
    // whatever the locale's codec.
    QByteArray bytes;
    FileKey key;
    if (!readWhole(name, bytes, key) || bytes.isEmpty()) {
        forgetParsed(name);
        return nullptr;
    }
    ParsedDocument entry;
    entry.key = key;
    entry.trusted = settled(key, readStart);
    if (known.root && !known.bytes.isEmpty() && known.bytes == bytes) {
        entry.root = known.root;
    } else {
        auto root = std::make_shared<Json::Value>();
        bool threw = false;
        ++g_documentParses;
        // The parser's verdict is not consulted: a damaged document keeps
        // what was read before the damage.
        parseJson(bytes.constData(), bytes.constData() + bytes.size(), *root, threw);
        if (threw || !root->isObject()) {
            forgetParsed(name);
            return nullptr;
        }
        entry.root = root;
    }
    if (!entry.trusted)
        entry.bytes = bytes;
    const std::lock_guard<std::mutex> guard(g_parsedMutex);
    parsedDocuments()[name] = entry;
    return entry.root;
}

// The path as the system takes it; a plain ASCII path is the same in
// every locale's encoding.
std::string fileName(const QString &path)
{
    for (const QChar c : path) {
        if (c.unicode() >= 0x80)
            return QFile::encodeName(path).toStdString();
    }
    return path.toLatin1().toStdString();
}

// The thread's scope entry of a document, its file checked; null outside
// a scope.
ScopedDocument *scopedDocument(const QString &stem)
{
    ReadScopeState &scope = t_readScope;
    if (scope.depth == 0 || scope.freshDepth > 0)
        return nullptr;
    const qint64 changes = g_documentChanges.load();
    const QString directory = CHIntent::metadataDirectory();
    if (changes != scope.changes || directory != scope.directory) {
        scope.documents.clear();
        scope.changes = changes;
        scope.directory = directory;
    }
    const auto found = scope.documents.find(stem);
    if (found != scope.documents.end())
        return &found.value();
    ScopedDocument &entry = scope.documents[stem];
    entry.name = fileName(CHIntent::metadataFilePath(stem));
    if (::lstat(entry.name.c_str(), &entry.st) != 0) {
        entry.watchable = errno == ENOENT;
    } else if (S_ISLNK(entry.st.st_mode)) {
        entry.present = true;
        entry.exists = ::stat(entry.name.c_str(), &entry.st) == 0;
    } else {
        entry.present = true;
        entry.exists = true;
        entry.watchable = S_ISREG(entry.st.st_mode) && entry.st.st_nlink == 1;
    }
    return &entry;
}

// The document's JSON root; null when there is no object to read. A
// scoped read takes what the thread's read scope found.
std::shared_ptr<const Json::Value> readDocumentRoot(const QString &stem, bool scopedRead)
{
    if (ScopedDocument *scoped = scopedRead ? scopedDocument(stem) : nullptr) {
        if (!scoped->rootRead) {
            scoped->root = rootOfFile(scoped->name, scoped->exists ? &scoped->st : nullptr);
            scoped->rootRead = true;
        }
        return scoped->root;
    }
    const std::string name = fileName(CHIntent::metadataFilePath(stem));
    struct stat st;
    return rootOfFile(name, ::stat(name.c_str(), &st) == 0 ? &st : nullptr);
}

// The document's member NAME, found in its root without a conversion.
const Json::Value *rootMember(const Json::Value &root, const QString &name)
{
    if (name.isEmpty())
        return nullptr;
    char plain[64];
    const int size = name.size();
    if (size <= int(sizeof plain)) {
        int i = 0;
        for (; i < size && name.at(i).unicode() < 0x80; ++i)
            plain[i] = char(name.at(i).unicode());
        if (i == size)
            return root.find(plain, plain + size);
    }
    const QByteArray key = name.toUtf8();
    return root.find(key.constData(), key.constData() + key.size());
}

// True when NAME already is what the atomic write of BYTES with MODE would
// leave there: a regular file of this user, not linked elsewhere, with the
// mode asked for, holding exactly those bytes. Writing it again would cost
// two flushes to disk and change nothing a reader can see.
bool holdsAlready(const std::string &name, const QByteArray &bytes, int mode)
{
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st;
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                st.st_uid == ::geteuid() && st.st_size == off_t(bytes.size()) &&
                (mode < 0 || (st.st_mode & 07777) == mode_t(mode));
    if (same) {
        // One byte more than expected shows a file that grew meanwhile.
        QByteArray stored(bytes.size() + 1, Qt::Uninitialized);
        qint64 used = 0;
        for (;;) {
            const ssize_t n = ::read(fd, stored.data() + used, size_t(stored.size() - used));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                same = n == 0;
                break;
            }
            used += n;
            if (used == stored.size())
                break;
        }
        same = same && used == bytes.size() &&
               std::memcmp(stored.constData(), bytes.constData(), size_t(used)) == 0;
    }
    ::close(fd);
    return same;
}

} // namespace

void CHIntent::writeMetadataFile(const HSharedPtr &record, const QString &stem, bool &ok)
{
    ok = false;
    // No record is no document: an existing one is not wiped.
    if (!record)
        return;
    const QByteArray bytes = record->toJson().toUtf8();
    const QString path = metadataFilePath(stem);
    logInfo(__LINE__, QStringLiteral("Writing to Metadata in File: %1").arg(path));
    // Whole-file replacement (temporary file, fsync, rename). The BMC
    // connection record holds credentials: always owner-only.
    const int mode = stem == QLatin1String("CKIVOxaDetails") ? 0600 : -1;
    const std::string name = fileName(path);
    // A synchronisation mostly stores what the document already holds.
    if (holdsAlready(name, bytes, mode)) {
        ok = true;
    } else {
        ok = CGlobal::writeFileAtomic(bytes, path, mode);
        forgetParsed(name);
    }
    ++g_documentChanges;
}

bool CHIntent::removeMetadataFile(const QString &stem)
{
    const bool removed = CGlobal::removeFile(metadataFilePath(stem));
    ++g_documentChanges;
    return removed;
}

CMetadataReadScope::CMetadataReadScope()
{
    ReadScopeState &scope = t_readScope;
    if (scope.depth++ != 0)
        return;
    const qint64 generation = watchedGeneration(CHIntent::metadataDirectory());
    // Unwatched, or changed since: check afresh. Writes by this process
    // and another directory are caught at the first read.
    if (generation < 0 || generation != scope.watchGeneration) {
        scope.documents.clear();
        scope.changes = g_documentChanges.load();
    } else {
        // A link made to a kept document elsewhere (through another mount,
        // say) need not show in this directory: each is checked again for
        // being the same file of one link.
        for (auto it = scope.documents.begin(); it != scope.documents.end();) {
            const ScopedDocument &kept = it.value();
            struct stat now;
            const bool there = ::lstat(kept.name.c_str(), &now) == 0;
            const bool same = kept.exists ? there && now.st_dev == kept.st.st_dev &&
                                                now.st_ino == kept.st.st_ino && now.st_nlink == 1
                                          : !there && errno == ENOENT;
            if (same)
                ++it;
            else
                it = scope.documents.erase(it);
        }
    }
    scope.watchGeneration = generation;
}

CMetadataReadScope::~CMetadataReadScope()
{
    ReadScopeState &scope = t_readScope;
    if (--scope.depth != 0)
        return;
    if (scope.watchGeneration < 0) {
        scope.documents.clear();
        return;
    }
    for (auto it = scope.documents.begin(); it != scope.documents.end();) {
        if (it.value().watchable)
            ++it;
        else
            it = scope.documents.erase(it);
    }
}

CMetadataWatch::CMetadataWatch()
{
    DirectoryWatch &w = directoryWatch();
    const std::lock_guard<std::mutex> guard(w.mutex);
    ++w.users;
}

CMetadataWatch::~CMetadataWatch()
{
    DirectoryWatch &w = directoryWatch();
    const std::lock_guard<std::mutex> guard(w.mutex);
    if (--w.users == 0)
        w.drop();
}

CMetadataFreshReads::CMetadataFreshReads()
{
    ++t_readScope.freshDepth;
}

CMetadataFreshReads::~CMetadataFreshReads()
{
    --t_readScope.freshDepth;
}

bool metadataFileExists(const QString &stem)
{
    struct stat st;
    if (const ScopedDocument *scoped = scopedDocument(stem))
        return scoped->present;
    const std::string name = fileName(CHIntent::metadataFilePath(stem));
    return ::stat(name.c_str(), &st) == 0 || ::lstat(name.c_str(), &st) == 0;
}

bool metadataHasMember(const QString &stem, const QString &name)
{
    // Every JSON value converts to a member, and the parser's depth limit
    // keeps a member within the converter's: present is found.
    const std::shared_ptr<const Json::Value> root = readDocumentRoot(stem, true);
    return root && rootMember(*root, name);
}

qint64 metadataParseCount()
{
    return g_documentParses.load();
}

HSharedPtr CHIntent::readMetadataFile(const QString &stem, bool &ok)
{
    ok = false;
    // The whole record is what a writer reads before it writes: never
    // from a read scope.
    const std::shared_ptr<const Json::Value> root = readDocumentRoot(stem, false);
    if (!root)
        return HSharedPtr();
    HSharedPtr record = fromJsonValue(*root, QStringLiteral("anonymous"));
    ok = !record.isNull();
    return record;
}

HSharedPtr CHIntent::readMetadataMember(const QString &stem, const QString &name, bool &ok)
{
    ok = false;
    const std::shared_ptr<const Json::Value> root = readDocumentRoot(stem, true);
    if (!root)
        return HSharedPtr();
    // A typed read needs one member: the rest of the document stays JSON.
    try {
        HSharedPtr record(createInstance(QStringLiteral("anonymous"), true));
        if (const Json::Value *item = rootMember(*root, name)) {
            JsonNames names;
            setJsonMember(*record, name, *item, 1, names);
        }
        ok = true;
        return record;
    } catch (const DepthExceeded &) {
        return HSharedPtr();
    } catch (const std::exception &) {
        return HSharedPtr();
    }
}

CMetadataListView CMetadataListView::read(const QString &stem, const QString &name,
                                          const std::vector<std::string> &members)
{
    CMetadataListView view;
    std::shared_ptr<const Json::Value> root = readDocumentRoot(stem, true);
    const Json::Value *list = root ? rootMember(*root, name) : nullptr;
    // Records are made of a list of objects; a registered class of the
    // list's name would add its declared members. A name that is not
    // plain UTF-8 changes how every later record is built.
    if (!list || !list->isArray() || list->empty() || CHIntent::isRegistered(name))
        return view;
    const size_t width = members.size();
    view.m_width = int(width);
    view.m_members.assign(size_t(list->size()) * width, nullptr);
    // The records of a list mostly repeat one set of names: a name equal
    // to the one at its place in the record before is known already.
    struct Known {
        std::string_view name;
        int wanted;
    };
    std::vector<Known> previous, current;
    size_t at = 0;
    for (const Json::Value &record : *list) {
        if (!record.isObject())
            return CMetadataListView();
        current.clear();
        const auto end = record.end();
        for (auto it = record.begin(); it != end; ++it) {
            const char *nameEnd = nullptr;
            const char *nameBegin = it.memberName(&nameEnd);
            const Json::Value &item = *it;
            if (!nameBegin || item.isObject() || item.isArray())
                return CMetadataListView();
            const std::string_view name(nameBegin, size_t(nameEnd - nameBegin));
            const size_t place = current.size();
            int wanted = -1;
            if (place < previous.size() && previous[place].name == name) {
                wanted = previous[place].wanted;
            } else {
                if (!isPlainUtf8(reinterpret_cast<const unsigned char *>(nameBegin),
                                 reinterpret_cast<const unsigned char *>(nameEnd)))
                    return CMetadataListView();
                for (size_t i = 0; i < width && wanted < 0; ++i) {
                    if (members[i] == name)
                        wanted = int(i);
                }
            }
            if (wanted >= 0)
                view.m_members[at + size_t(wanted)] = &item;
            current.push_back(Known{name, wanted});
        }
        previous.swap(current);
        at += width;
        ++view.m_size;
    }
    view.m_root = std::move(root);
    return view;
}

bool CMetadataListView::text(int index, int member, Text &value) const
{
    value.begin = value.end = nullptr;
    if (index < 0 || index >= m_size || member < 0 || member >= m_width)
        return false;
    const Json::Value *item = m_members[size_t(index) * size_t(m_width) + size_t(member)];
    if (!item)
        return false;
    const char *begin = nullptr;
    const char *end = nullptr;
    if (item->isString() && item->getString(&begin, &end) && begin) {
        unsigned char seen = 0;
        for (const char *p = begin; p < end; ++p)
            seen |= static_cast<unsigned char>(*p);
        if (seen < 0x80) {
            value.begin = begin;
            value.end = end;
            value.length = int(end - begin);
            return true;
        }
        if (isPlainUtf8(reinterpret_cast<const unsigned char *>(begin),
                        reinterpret_cast<const unsigned char *>(end))) {
            // Plain UTF-8 decodes and encodes back to the same bytes: one
            // UTF-16 unit a character, two beyond the BMP.
            int length = 0;
            for (const char *p = begin; p < end; ++p) {
                const unsigned char c = static_cast<unsigned char>(*p);
                length += (c & 0xc0) != 0x80;
                length += c >= 0xf0;
            }
            value.begin = begin;
            value.end = end;
            value.length = length;
            return true;
        }
    }
    QVariant scalar;
    (void)scalarValue(*item, scalar); // a scalar: read checked every member
    value.text = scalar.canConvert<QString>() ? scalar.toString() : QString();
    return true;
}
