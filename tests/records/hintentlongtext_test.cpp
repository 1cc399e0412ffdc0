// Long text members read from JSON: the reader keeps them as their UTF-8
// bytes and takes long string values out of the text before the parser
// sees it. Every reader and writer of the record must see what it sees of
// the same text held as a QString, and every text must read as the
// parser itself decodes it.
#include "hintent.h"
#include "sqlitetestsupport.h"
#include "sqltestrecords.h"
#include "testrecords.h"

#include <QTemporaryDir>
#include <QVariant>

#include <json/reader.h>
#include <json/value.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const CHIntentRegistrar<CTestSchedule> scheduleRegistrar(QStringLiteral("CTestSchedule"));
const CHIntentRegistrar<CTestNamespace> namespaceRegistrar(QStringLiteral("CTestNamespace"));

// Held as an int because some tests below do QString length arithmetic with it. Sizes built from
// it lie at the bound, just past it, or well above it, so the tests follow the constant if it
// changes.
const int kLong = CHIntent::kLongTextBytes;

// UNIT repeated up to at least BYTES bytes.
std::string repeated(const std::string &unit, size_t bytes)
{
    // Appends whole units, so no UTF-8 sequence or escape inside a unit is cut in two. The length
    // is tested before an append, so the result can overshoot by less than one unit: "abcdefgh"
    // with 20 bytes asked for gives 24. The reserve covers that overshoot. An empty unit would
    // loop forever.
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes)
        out += unit;
    return out;
}

// The document parsed by the parser alone, with the reader's settings;
// null unless it gives a record (an object with members).
Json::Value parsedAlone(const std::string &text)
{
    // These settings have to match the reader's, as this parse decides both which documents must
    // give a record and what their texts are. Settings not named here keep the library's defaults;
    // failIfExtra is off among them, so text after the root object does not refuse the document.
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = true;
    builder["strictRoot"] = false;
    builder["allowTrailingCommas"] = false;
    builder["stackLimit"] = 1000;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // With strictRoot off the parser takes a bare string or number as a root, so the object test
    // is made here. An empty object counts as no record too, and gives the same null value as a
    // failed parse.
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) ||
        !root.isObject() || root.empty())
        return Json::Value();
    return root;
}

QString decoded(const Json::Value &value)
{
    const char *begin = nullptr;
    const char *end = nullptr;
    value.getString(&begin, &end);
    return QString::fromUtf8(begin, int(end - begin));
}

// Every text of VALUE (members, string arrays, nested objects) against
// the record's.
void expectTextsOf(const Json::Value &value, const CHIntent &record, const std::string &where)
{
    // Recurses into nested objects, with the path in WHERE naming the failing member. Numbers and
    // arrays of objects fall through without a check here; the toJson comparison in
    // expectReadAsTheParserReads covers those.
    for (const std::string &name : value.getMemberNames()) {
        const Json::Value &item = value[name];
        const QString member = QString::fromStdString(name);
        bool ok = false;
        if (item.isString()) {
            EXPECT_EQ(record.memberKind(member), CHIntent::StringMember) << where << "." << name;
            EXPECT_EQ(record.memberType(member), int(QMetaType::QString)) << where << "." << name;
            // The texts are compared inside EXPECT_TRUE, so a failure reports the path and byte
            // count and does not print thousands of characters. ok stands to the right of && and
            // is therefore read after getString has set it.
            EXPECT_TRUE(record.getString(member, ok) == decoded(item) && ok)
                << where << "." << name << " (" << item.asString().size() << " bytes)";
        } else if (item.isObject()) {
            const HSharedPtr child = record.getHIntent(member, ok);
            // A failed ASSERT leaves just this call of the function. The caller goes on with its
            // next member, so one missing child does not hide failures in its siblings.
            ASSERT_TRUE(child) << where << "." << name;
            expectTextsOf(item, *child, where + "." + name);
        } else if (item.isArray() && item.size() > 0 && item[0].isString()) {
            QStringList texts;
            for (const Json::Value &element : item)
                texts << decoded(element);
            EXPECT_TRUE(record.getStringList(member, ok) == texts && ok) << where << "." << name;
        }
    }
}

// The document through both byte roads, against the parser's own reading.
void expectReadAsTheParserReads(const std::string &text, const std::string &label)
{
    // The expected outcome comes from the parser and not from the caller, so a malformed document
    // can be passed like a good one: the test then demands that both readers refuse it.
    const Json::Value alone = parsedAlone(text);
    // The bytes road gets its own copy because the callback overwrites it. TEXT itself must stay
    // intact for the second reader.
    std::string held = text;
    int released = 0;
    // The callback refills the string at its present length, so the buffer stays where it is and
    // the pointers already handed over remain valid. A read after the release then yields \x01
    // characters, which shows up as a wrong text or a failed parse.
    const HSharedPtr fromBytes =
        CHIntent::fromJsonBytes(held.data(), held.data() + held.size(), [&] {
            ++released;
            held.assign(held.size(), '\x01'); // a late read sees other bytes
        });
    const HSharedPtr fromText =
        CHIntent::fromJsonText(QString::fromUtf8(text.data(), int(text.size())));
    // Checked ahead of the early return below, so the one release is demanded for refused
    // documents as well.
    EXPECT_EQ(released, 1) << label;
    ASSERT_EQ(bool(fromBytes), !alone.isNull()) << label;
    ASSERT_EQ(bool(fromText), !alone.isNull()) << label;
    if (alone.isNull())
        return;
    expectTextsOf(alone, *fromBytes, label);
    expectTextsOf(alone, *fromText, label);
    // The record of the parsed value (no string taken out) is the same.
    const HSharedPtr fromValue = CHIntent::fromJsonValue(alone);
    ASSERT_TRUE(fromValue) << label;
    // The JSON covers what expectTextsOf passes over, such as the objects in the Items array of
    // the nested case. fromValue is built from the parsed tree, so its strings came from the
    // parser itself.
    EXPECT_TRUE(fromBytes->toJson() == fromValue->toJson()) << label;
    EXPECT_TRUE(fromBytes->memberNames() == fromValue->memberNames()) << label;
}

std::string quoted(const std::string &content)
{
    // Nothing is escaped here: the content must already be in JSON form. That is what lets callers
    // pass broken escapes on purpose.
    return "\"" + content + "\"";
}

} // namespace

TEST(HIntentLongText, EveryStringReadsAsTheParserDecodesIt)
{
    const std::string ascii = repeated("abcdefgh", kLong + 100);
    // One unit is 11 bytes (2 + 3 + 4 and two ASCII characters) but 6 UTF-16 units in a QString,
    // so a length counted in the wrong one of the two shows.
    const std::string utf8 = repeated("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 x", kLong + 100);
    // Every escape, surrogate pairs, a lone low half, a high half with a
    // unit that is no low half (the parser pairs them anyway), NUL.
    const std::string escapes = repeated(
        R"(\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00\udc00\ud800\u0041\u0000 z)", kLong + 100);
    // The one-byte unit makes these lengths exact, kLong here and kLong + 1 in the next, so the
    // two strings sit on neighbouring lengths where the treatment may change.
    const std::string atBound = repeated("y", size_t(kLong));
    const std::string pastBound = repeated("y", size_t(kLong) + 1);
    // Escapes that decode to fewer bytes than the bound.
    const std::string shrinks = repeated(R"(\n)", size_t(kLong) + 2);
    // The table holds no expected results, since parsedAlone supplies them. For a repeated key the
    // parser keeps the last value, so "s" must win over a long text taken out earlier. A long
    // string in a comment must not turn up as a member, and one used as a key must still name its
    // member.
    const struct {
        const char *label;
        std::string text;
    } cases[] = {
        {"ascii", "{\"Id\":\"1\",\"Pad\":" + quoted(ascii) + "}"},
        {"utf8", "{\"Pad\":" + quoted(utf8) + ",\"Id\":\"2\"}"},
        {"escapes", "{\"Pad\" : " + quoted(escapes) + " \n}"},
        {"at the bound", "{\"Pad\":" + quoted(atBound) + "}"},
        {"past the bound", "{\"Pad\":" + quoted(pastBound) + "}"},
        {"shrinks below the bound", "{\"Pad\":" + quoted(shrinks) + "}"},
        {"short, empty and long together",
         "{\"a\":\"\",\"b\":\"short\",\"c\":" + quoted(ascii) + ",\"d\":" + quoted(utf8) + "}"},
        {"in an array", "{\"List\":[" + quoted(ascii) + ",\"x\"," + quoted(escapes) + "]}"},
        {"nested", "{\"Outer\":{\"Inner\":{\"Pad\":" + quoted(utf8) +
                       "}},\"Items\":[{\"T\":" + quoted(ascii) + "},{\"T\":\"\"}]}"},
        {"a key", "{" + quoted(ascii) + ":\"v\",\"w\":1}"},
        {"a key after spaces", "{" + quoted(ascii) + " \t\r\n: \"v\"}"},
        {"before a comment", "{\"Pad\":" + quoted(ascii) + " /* } */ , \"b\":\"c\"}"},
        {"inside a comment", "{/* " + quoted(ascii) + ", */ \"b\":\"c\"}"},
        {"inside a line comment", "{// \"" + ascii + "\",\n\"b\":\"c\"}"},
        {"a quote in a comment", "{/* \" */ \"Pad\":" + quoted(ascii) + "}"},
        {"repeated key: the last", "{\"a\":" + quoted(ascii) + ",\"a\":" + quoted(utf8) + "}"},
        {"repeated key: a short last", "{\"a\":" + quoted(ascii) + ",\"a\":\"s\"}"},
        {"after the root", "{\"a\":\"b\"} " + quoted(ascii) + "]"},
        {"after the root, broken", "{\"a\":\"b\"} " + quoted(ascii + "\\x") + ","},
        {"a bad escape", "{\"Pad\":" + quoted(ascii + "\\x") + "}"},
        {"a lone high half at the end", "{\"Pad\":" + quoted(ascii + "\\ud800") + "}"},
        {"a short unit", "{\"Pad\":" + quoted(ascii + "\\u12") + "}"},
        {"unterminated", "{\"Pad\":\"" + ascii},
        {"a backslash last", "{\"Pad\":\"" + ascii + "\\"},
        {"a broken document around it", "{\"Pad\":" + quoted(ascii) + ",}"},
        {"a root that is a string", quoted(ascii) + ","},
        {"an error before it", "{\"a\":tru, \"Pad\":" + quoted(ascii) + "}"},
    };
    for (const auto &c : cases)
        expectReadAsTheParserReads(c.text, c.label);
}

TEST(HIntentLongText, RandomEscapesReadAsTheParserDecodesThem)
{
    // Pieces of string content the parser takes; in some rounds one it
    // refuses, or a bare quote or backslash that ends or breaks the
    // string where the parser would.
    const char *const good[] = {
        "\xc3\xa9",
        "\xf0\x9f\x98\x80",
        "\\\"",
        "\\\\",
        "\\/",
        "\\b",
        "\\f",
        "\\n",
        "\\r",
        "\\t",
        "\\u0000",
        "\\u00e9",
        "\\uFFFF",
        "\\ud83d\\ude00",
        "\\udbff\\udfff",
        "\\udc00",
        "\\ud800\\u0041",
        "\t\n",
        "/*",
        "*/",
        "//",
        ",",
        "}",
        ":",
        "'",
    };
    const char *const bad[] = {"\\ud800", "\\ud800x", "\\ud800\\u", "\\u12G4", "\\x", "\"", "\\"};
    // The fixed seed gives the same texts on each run, so a round number in a failure message is
    // enough to reproduce it.
    unsigned seed = 12345;
    const auto next = [&seed] {
        // The unsigned product wraps by definition. The low bits of such a generator repeat
        // quickly, and the lowest simply alternates because multiplier and increment are both odd.
        // Without the shift, next() % 2 would go 0, 1, 0, 1 rather than vary.
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    int records = 0;
    for (int round = 0; round < 120; ++round) {
        std::string content;
        while (content.size() < size_t(kLong) + 64) {
            if (next() % 100 < 60)
                content += "abcdefghijklmnop"; // mostly plain: the string stays long
            else
                content += good[next() % (sizeof good / sizeof *good)];
        }
        if (round % 3 == 1) {
            size_t at = next() % content.size();
            // Continuation bytes have the form 10xxxxxx: for é (c3 a9) an index on a9 moves on by
            // one. Splitting a character would make invalid UTF-8, which the QString road would
            // replace before reading, so the two roads would no longer get the same text. At the
            // end of the string content[size()] is NUL, which stops the loop, and the insert then
            // appends.
            while ((static_cast<unsigned char>(content[at]) & 0xc0) == 0x80)
                ++at; // on a character's first byte
            content.insert(at, bad[next() % (sizeof bad / sizeof *bad)]);
        }
        // The string is followed either by another member or by the closing brace, so a wrongly
        // found end of the string upsets what comes next in both forms.
        const std::string after = next() % 2 ? ",\"b\":[\"x\"]}" : "}";
        const std::string text = "{\"a\":1,\"Pad\":\"" + content + "\"" + after;
        records += !parsedAlone(text).isNull();
        expectReadAsTheParserReads(text, "round " + std::to_string(round));
    }
    // One round in three gets a bad piece, 40 of the 120, which leaves 80 made of good pieces
    // alone. Bad rounds that still parse only raise the count. The bound keeps the test from
    // passing on refused documents alone.
    EXPECT_GE(records, 80) << "most rounds give a record";
}

TEST(HIntentLongText, ARegisteredClassTakesALongTextOnlyForATextMember)
{
    // The same long text goes to a text member, a number and a string list of registered classes.
    // Their declared kinds, not the JSON value, decide whether it is taken.
    const std::string ascii = repeated("q", size_t(kLong) * 2);
    const HSharedPtr record = CHIntent::fromJsonText(QString::fromStdString(
        "{\"CTestNamespace\":{\"Name\":" + quoted(ascii) +
        "},\"CTestSchedule\":{\"Hour\":" + quoted(ascii) + ",\"Days\":" + quoted(ascii) + "}}"));
    ASSERT_TRUE(record);
    bool ok = false;
    const HSharedPtr ns = record->getHIntent("CTestNamespace", ok);
    ASSERT_TRUE(ns);
    EXPECT_EQ(ns->getString("Name", ok), QString::fromStdString(ascii));
    EXPECT_EQ(ns->memberKind("Name"), CHIntent::StringMember);
    // Members of another kind keep their defaults, as for a short text.
    const HSharedPtr schedule = record->getHIntent("CTestSchedule", ok);
    ASSERT_TRUE(schedule);
    // 2 and "Mon" are the values CTestSchedule starts with.
    EXPECT_EQ(schedule->getInt("Hour", ok), 2);
    EXPECT_EQ(schedule->getStringList("Days", ok), QStringList{"Mon"});
}

namespace {

const QString kText = QStringLiteral("T");

// The record read from JSON holding TEXT in T, and the one built by the
// setters holding it as a QString, with the same members in the same order.
struct TwoRecords {
    HSharedPtr read;
    // The class name is given so that both records agree where a comparison depends on it. The
    // nested child in a later test needs setClassName for the same reason.
    CHIntent set{QStringLiteral("anonymous")};
};

TwoRecords twoRecords(const QString &text)
{
    TwoRecords two;
    // The text is escaped first, so quotes, backslashes and NUL survive the parse. For "12" the
    // document is {"A":1,"T":"12","Z":"end"}. Z stands behind T to show that members after a long
    // text are kept.
    QString json = QStringLiteral("{\"A\":1,\"T\":\"") + CHIntent::escapeJsonString(text) +
                   QStringLiteral("\",\"Z\":\"end\"}");
    two.read = CHIntent::fromJsonText(json);
    // Set in the order of the JSON above, because expectSameReads compares member names and output
    // in order.
    two.set.setInt("A", 1);
    two.set.setString(kText, text);
    two.set.setString("Z", QStringLiteral("end"));
    return two;
}

std::vector<std::pair<const char *, QString>> textCases()
{
    const QString ascii = QString::fromStdString(repeated("text ", size_t(kLong) + 10));
    const QString utf8 = QString::fromUtf8(
        repeated("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", size_t(kLong) + 10).c_str());
    QString controls = QString::fromStdString(repeated("a\tb\nc\"d\\e", size_t(kLong) + 10));
    // The NUL is appended as a QChar, and the words after it show whether some reader or writer
    // stops there.
    controls += QChar(0);
    controls += QStringLiteral("after NUL");
    // The digit cases give the numeric getters something to convert: the long one is past the
    // bound yet has the value 7, and the zeros have the value 0. The empty case is a null QString
    // on the setter side and "" in the JSON, which Qt compares as equal.
    return {
        {"long ascii", ascii},
        {"long utf8", utf8},
        {"long with controls and NUL", controls},
        {"long digits", QString(kLong + 10, QLatin1Char('0')) + QLatin1Char('7')},
        {"long zeros", QString(kLong + 10, QLatin1Char('0'))},
        {"short", QStringLiteral("short")},
        {"empty", QString()},
        {"short digits", QStringLiteral("12")},
    };
}

void expectSameReads(const CHIntent &a, const CHIntent &b, const char *label)
{
    // No expected value is written out: the record built by the setters is the reference. A getter
    // that cannot convert a text must therefore fail the same way for both, with the same fallback
    // value.
    bool okA = false;
    bool okB = false;
    EXPECT_TRUE(a.getString(kText, okA) == b.getString(kText, okB)) << label;
    EXPECT_EQ(okA, okB) << label;
    EXPECT_EQ(a.getLongLong(kText, okA), b.getLongLong(kText, okB)) << label;
    EXPECT_EQ(okA, okB) << label;
    EXPECT_EQ(a.getInt(kText, okA), b.getInt(kText, okB)) << label;
    EXPECT_EQ(a.getBool(kText, okA), b.getBool(kText, okB)) << label;
    EXPECT_EQ(okA, okB) << label;
    EXPECT_EQ(a.getDouble(kText, okA), b.getDouble(kText, okB)) << label;
    EXPECT_EQ(okA, okB) << label;
    EXPECT_EQ(a.getStringList(kText, okA), b.getStringList(kText, okB)) << label;
    EXPECT_EQ(okA, okB) << label;
    // Asked after the typed reads above, so a read that altered the stored member of just one
    // record would show here.
    EXPECT_EQ(a.memberKind(kText), b.memberKind(kText)) << label;
    EXPECT_EQ(a.memberType(kText), b.memberType(kText)) << label;
    EXPECT_EQ(a.listSize(kText), b.listSize(kText)) << label;
    EXPECT_EQ(a.columnName(kText), b.columnName(kText)) << label;
    EXPECT_EQ(a.memberNames(), b.memberNames()) << label;
    EXPECT_TRUE(a.toJson() == b.toJson()) << label;
    // The raw value, as readers of member() take it.
    const QVariant *rawA = a.member(kText);
    const QVariant *rawB = b.member(kText);
    // The pointers are dereferenced below, so a missing member has to end the function here.
    ASSERT_TRUE(rawA && rawB) << label;
    EXPECT_TRUE(rawA->toString() == rawB->toString()) << label;
    EXPECT_EQ(rawA->canConvert<QString>(), rawB->canConvert<QString>()) << label;
    // The two variants may hold different types, and then the result of == can depend on which one
    // stands on the left. Both orders are tried for that reason.
    EXPECT_TRUE(*rawA == *rawB) << label;
    EXPECT_TRUE(*rawB == *rawA) << label;
#if defined(KIV_VARIANT_UTILITY)
    EXPECT_TRUE(a.toXml(true) == b.toXml(true)) << label;
    EXPECT_TRUE(a.toXml(false) == b.toXml(false)) << label;
    EXPECT_EQ(a.sqlColumnType(kText, *rawA), b.sqlColumnType(kText, *rawB)) << label;
    EXPECT_EQ(a.stringListItem(kText, 0, okA), b.stringListItem(kText, 0, okB)) << label;
#endif
}

} // namespace

TEST(HIntentLongText, EveryReaderAndWriterSeesWhatItSeesOfAQString)
{
    for (const auto &c : textCases()) {
        const TwoRecords two = twoRecords(c.second);
        ASSERT_TRUE(two.read) << c.first;
        expectSameReads(*two.read, two.set, c.first);

        // Copies: constructor, assignment, clone, and a copy of a copy
        // after the source is gone.
        const CHIntent copied(*two.read);
        expectSameReads(copied, two.set, c.first);
        CHIntent assigned;
        assigned = *two.read;
        expectSameReads(assigned, two.set, c.first);
        // clone returns a bare pointer that the caller owns.
        std::unique_ptr<CHIntent> cloned(two.read->clone());
        expectSameReads(*cloned, two.set, c.first);
        CHIntent outlived;
        {
            // The source record is destroyed at the end of this block, so the copy must hold or
            // share its bytes and not point into the source.
            const TwoRecords gone = twoRecords(c.second);
            outlived = *gone.read;
        }
        expectSameReads(outlived, two.set, c.first);

        // Changes through the setters.
        CHIntent read(*two.read);
        CHIntent set(two.set);
        EXPECT_EQ(read.setLongLong(kText, 3), set.setLongLong(kText, 3)) << c.first;
        EXPECT_EQ(read.setBool(kText, true), set.setBool(kText, true)) << c.first;
        expectSameReads(read, set, c.first);
        ASSERT_TRUE(read.convertMemberToList(kText)) << c.first;
        ASSERT_TRUE(set.convertMemberToList(kText)) << c.first;
        expectSameReads(read, set, c.first);
        CHIntent replaced(*two.read);
        EXPECT_TRUE(replaced.setString(kText, QStringLiteral("new")));
        // The new text takes the old one's place between A and Z; it is not moved to the end.
        EXPECT_EQ(replaced.toJson(), QStringLiteral(R"({"A":1,"T":"new","Z":"end"})"));

        // A child: appended, set, and read through a parent's JSON.
        CHIntent parentA;
        CHIntent parentB;
        // The parents are given plain pointers to records that stay with the test. two.set is not
        // on the heap, so setHIntent must not take ownership of it.
        EXPECT_TRUE(parentA.setHIntent("Child", two.read.data()));
        EXPECT_TRUE(parentB.setHIntent("Child", &two.set));
        EXPECT_TRUE(parentA.toJson() == parentB.toJson()) << c.first;
        // A second round trip: the JSON written from the held bytes is read again, so an escaping
        // slip in the writer would change the child's text.
        const HSharedPtr back = CHIntent::fromJsonText(parentA.toJson());
        ASSERT_TRUE(back) << c.first;
        bool ok = false;
        const HSharedPtr child = back->getHIntent("Child", ok);
        ASSERT_TRUE(child) << c.first;
        // Renamed on a copy, so that two.set keeps its own class name.
        CHIntent expected(two.set);
        expected.setClassName(QStringLiteral("Child")); // a child read is named by its member
        expectSameReads(*child, expected, c.first);
    }
}

#if defined(KIV_VARIANT_UTILITY)
TEST(HIntentLongText, TypeConversionsAndUniqueKeysAsForAQString)
{
    const int targets[] = {QMetaType::Bool, QMetaType::LongLong, QMetaType::Double,
                           QMetaType::QString, QMetaType::QStringList};
    for (const auto &c : textCases()) {
        for (const int target : targets) {
            // Built anew for each target, since a conversion changes the member it is applied to.
            const TwoRecords two = twoRecords(c.second);
            ASSERT_TRUE(two.read) << c.first;
            CHIntent read(*two.read);
            CHIntent set(two.set);
            // Some pairs cannot convert sensibly, such as "short" to a number. The test asks for
            // the same answer from both records, and the comparison below for the same state
            // afterwards, whether or not the conversion took place.
            EXPECT_EQ(read.convertMemberType(kText, target), set.convertMemberType(kText, target))
                << c.first << " to " << target;
            expectSameReads(read, set, c.first);
        }
        const TwoRecords two = twoRecords(c.second);
        CHIntent read(*two.read);
        CHIntent set(two.set);
        EXPECT_EQ(read.addUniqueMember(kText), set.addUniqueMember(kText)) << c.first;
    }
}
#endif

namespace {

// Points the metadata directory and the connection pool, which are shared by the whole process, at
// a temporary directory. GoogleTest makes a new fixture object per test, so each starts with an
// empty directory.
class LongTextStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        CHIntent::setMetadataDirectory(m_dir.path());
    }
    void TearDown() override
    {
        // Both are put back before m_dir is destroyed with the fixture, so later tests do not
        // inherit a path to a removed directory. TearDown runs even when the ASSERT in SetUp has
        // failed.
        CHIntent::setMetadataDirectory(QString());
        CDBConnectionPool::getInstance()->reset();
    }
    QTemporaryDir m_dir;
};

} // namespace

TEST_F(LongTextStore, ADocumentIsWrittenAsForAQStringAndReadBack)
{
    for (const auto &c : textCases()) {
        const TwoRecords two = twoRecords(c.second);
        ASSERT_TRUE(two.read) << c.first;
        bool ok = false;
        CHIntent::writeMetadataFile(two.read, QStringLiteral("Read"), ok);
        ASSERT_TRUE(ok) << c.first;
        // The shared pointer deletes what it holds, so it is given a clone and not the address of
        // two.set.
        CHIntent::writeMetadataFile(HSharedPtr(two.set.clone()), QStringLiteral("Set"), ok);
        ASSERT_TRUE(ok) << c.first;
        QFile read(CHIntent::metadataFilePath(QStringLiteral("Read")));
        QFile set(CHIntent::metadataFilePath(QStringLiteral("Set")));
        ASSERT_TRUE(read.open(QIODevice::ReadOnly) && set.open(QIODevice::ReadOnly));
        // Comparing raw file bytes is stricter than comparing the records read back, as it also
        // catches a different escaping of the same text.
        EXPECT_TRUE(read.readAll() == set.readAll()) << c.first;

        const HSharedPtr back = CHIntent::readMetadataFile(QStringLiteral("Read"), ok);
        ASSERT_TRUE(back && ok) << c.first;
        expectSameReads(*back, two.set, c.first);
        // Reads T by name from the stored document, apart from the full read above.
        const HSharedPtr one = CHIntent::readMetadataMember(QStringLiteral("Read"), kText, ok);
        ASSERT_TRUE(one && ok) << c.first;
        bool okOne = false;
        bool okSet = false;
        EXPECT_TRUE(one->getString(kText, okOne) == two.set.getString(kText, okSet)) << c.first;
    }
}

TEST_F(LongTextStore, ASavedRecordKeepsItsLongText)
{
    registerSqlTestRecords();
    const QString db = m_dir.filePath(QStringLiteral("records.pdb"));
    sqlite3Cli(db, createTableSql(CSqlRoot()) + createTableSql(CSqlItem()) +
                       createTableSql(CSqlLeaf()));
    // The pool is reset before it gets the new path, so nothing from an earlier database carries
    // over.
    CDBConnectionPool::getInstance()->reset();
    CDBConnectionPool::getInstance()->setDatabasePath(db);

    // The apostrophe would end an SQL literal if it were not escaped or bound. The unit is 8 bytes
    // but 7 characters, which the length check at the end relies on.
    const std::string text = repeated("\xc3\xa9 it's ", size_t(kLong) + 10);
    const HSharedPtr read = CHIntent::fromJsonText(
        QString::fromStdString("{\"CSqlRoot\":{\"Title\":" + quoted(text) + "}}"));
    ASSERT_TRUE(read);
    bool ok = false;
    const HSharedPtr root = read->getHIntent("CSqlRoot", ok);
    ASSERT_TRUE(root);
    // Saved as a text column, checked against the class's own members.
    const int id = root->insert();
    ASSERT_GT(id, 0);
    HSharedPtr back(new CSqlRoot);
    // The new object knows nothing but its id, so the title compared below must come from the row
    // that update(false) loads.
    back->setInt(QStringLiteral("h_id"), id);
    ASSERT_EQ(back->update(false), id);
    EXPECT_TRUE(back->getString("Title", ok) == QString::fromStdString(text));
    EXPECT_EQ(root->update(true), id) << "a rewrite of the row";
    // SQLite's length() counts characters for a text and bytes for a blob. With n units a text
    // gives 7n, the same as the QString's size, while the bytes stored as a blob would give 8n.
    EXPECT_EQ(cliRows(db, QStringLiteral("SELECT length(Title_h_STRING) FROM CSqlRoot;")),
              QStringList{QString::number(QString::fromStdString(text).size())});
}

TEST(HIntentLongText, TheBytesGivenUpAreNotReadAfterTheirLongStrings)
{
    // A body much like a BMC's: a few members and one long text, with
    // more members after it that must still be read.
    const std::string pad = repeated("0123456789abcdef", size_t(8) << 20);
    const std::string text = "{\"Id\":\"1\",\"Pad\":" + quoted(pad) + ",\"Zed\":[\"after\"]}";
    std::vector<char> held(text.begin(), text.end());
    int released = 0;
    const HSharedPtr record = CHIntent::fromJsonBytes(held.data(), held.data() + held.size(), [&] {
        ++released;
        // Swapping with an empty vector frees the memory, where clear() would keep it allocated. A
        // later read would touch freed memory, which a memory checker reports, and Zed must still
        // be read although its bytes lay in the same buffer.
        std::vector<char>().swap(held);
    });
    EXPECT_EQ(released, 1);
    ASSERT_TRUE(record);
    bool ok = false;
    EXPECT_TRUE(record->getString("Pad", ok) == QString::fromStdString(pad));
    EXPECT_EQ(record->getString("Id", ok), QStringLiteral("1"));
    EXPECT_EQ(record->getStringList("Zed", ok), QStringList{"after"});
    EXPECT_EQ(record->memberNames(), (QStringList{"Id", "Pad", "Zed"}));
}
