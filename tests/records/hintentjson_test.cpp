// The JSON form of records and the metadata documents.
#include "global.h"
#include "hintent.h"
#include "logger.h"
#include "metadataparses.h"
#include "testrecords.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <json/reader.h>
#include <json/value.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Constructed during static initialisation, before a test body runs. The tests below that expect a
// nested object under the key "CTestSchedule" to come back as a real CTestSchedule rely on this
// registration.
const CHIntentRegistrar<CTestSchedule> scheduleRegistrar(QStringLiteral("CTestSchedule"));

// Parses the text with JsonCpp directly, as a check on the writer that doesn't go through the
// record reader. A parse error is a non-fatal failure, so the caller still gets a value back and
// carries on.
Json::Value parsed(const QString &text)
{
    Json::CharReaderBuilder builder;
    builder["strictRoot"] = true;
    // Without this JsonCpp accepts a repeated name and keeps one of the values, so a member
    // written twice would go unnoticed.
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    // The bytes need a named variable: parse takes a begin and an end pointer, and both must point
    // into the same live buffer.
    const QByteArray utf8 = text.toUtf8();
    Json::Value root;
    std::string errors;
    EXPECT_TRUE(reader->parse(utf8.constData(), utf8.constData() + utf8.size(), &root, &errors))
        << errors << " in " << text.toStdString();
    return root;
}

// The trip goes through text alone, so whatever the JSON doesn't carry, such as the class name, is
// lost. The result is null for a record that writes as "{}", because the text reader takes that
// for nothing; callers assert the pointer before use.
HSharedPtr roundTrip(const CHIntent &record)
{
    return CHIntent::fromJsonText(record.toJson());
}

// Repeats open depth times, puts inner in the middle, then repeats close as often. nested(2,
// "{\"a\":", "}", "1") gives {"a":{"a":1}}; with depth 0 the result is inner alone.
QString nested(int depth, const char *open, const char *close, const char *inner)
{
    QString text;
    for (int i = 0; i < depth; ++i)
        text += QLatin1String(open);
    text += QLatin1String(inner);
    for (int i = 0; i < depth; ++i)
        text += QLatin1String(close);
    return text;
}

// Gives each test an empty directory of its own, since GoogleTest builds a new fixture object per
// test, and points the store at it. The store's directory is a static setting shared by the whole
// process, so tests that change it midway must set it back before they use path, put or get
// together with the store again.
class MetadataDir : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test works on a
        // directory that was never made.
        ASSERT_TRUE(m_dir.isValid());
        CHIntent::setMetadataDirectory(m_dir.path());
    }
    // The setting outlives the fixture while the directory is deleted with it; without the reset
    // it would go on naming a deleted directory.
    void TearDown() override { CHIntent::setMetadataDirectory(QString()); }

    // Has to build the same name as the store does, stem plus ".json", because the tests compare
    // files reached through here with those the store wrote.
    QString path(const QString &stem) const { return m_dir.filePath(stem + ".json"); }
    // Writes around the store, so the process's own bookkeeping hears nothing of it; the tests use
    // that to act as another process. An existing file is truncated and refilled in place, which
    // keeps its inode and follows a link. The file is closed on return, so the bytes are visible
    // to the next read.
    void put(const QString &stem, const QByteArray &bytes) const
    {
        QFile f(path(stem));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // A missing file and an empty one both give an empty array, so this can't tell them apart.
    QByteArray get(const QString &stem) const
    {
        QFile f(path(stem));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Deletes the directory and its contents when the fixture is destroyed, which happens after
    // TearDown.
    QTemporaryDir m_dir;
};

} // namespace

// Takes one record with a member of nearly each kind through writing, a strict parse and reading
// back, and pins down what the text loses on the way: the class name, the kind of an empty list
// and the case of a null text.
TEST(HIntentJson, WorkedExampleRoundTrips)
{
    CTestSchedule record; // persistable, with its bookkeeping members
    // Drops the members the class starts with (Enabled, Hour and Days); otherwise they would stand
    // in the text ahead of those set here.
    record.clear();
    // The record has a class name of its own, so the "anonymous" found after reading shows that
    // the text doesn't carry it.
    record.setClassName(QStringLiteral("CTestSchedule"));
    record.setString(QStringLiteral("Name"), QStringLiteral("a\"b\\c"));
    record.setLongLong(QStringLiteral("Count"), 3);
    record.setDouble(QStringLiteral("Ratio"), 0.25);
    record.setBool(QStringLiteral("Enabled"), true);
    record.setStringList(QStringLiteral("Tags"), {QStringLiteral("x"), QStringLiteral("y")});
    CTestSchedule child;
    child.clear();
    child.setString(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
    // The child is made persistable too, so the expected text also covers bookkeeping one level
    // down.
    child.enablePersistence();
    record.setHIntent(QStringLiteral("Child"), &child);
    record.setHIntentList(QStringLiteral("Items"), {});
    // A text that spells null in capitals is written as a JSON null and therefore comes back as
    // "null" in lower case.
    record.setString(QStringLiteral("Note"), QStringLiteral("NULL"));
    record.enablePersistence();

    // In these raw strings the backslashes belong to the JSON: the name is written as a\"b\\c,
    // which stands for the five characters a"b\c.
    const QString expected = QStringLiteral(
        R"({"Name":"a\"b\\c","Count":3,"Ratio":0.25,"Enabled":true,"Tags":["x","y"],)"
        R"("Child":{"Action":"IfNeeded"},"Items":[],"Note":null})");
    EXPECT_EQ(record.toJson(), expected) << "members in the order they were set";
    // JsonCpp objects compare without regard to member order, so the order rests on the check
    // above; this one shows that the strict parser accepts the text.
    EXPECT_EQ(parsed(record.toJson()), parsed(expected));

    const HSharedPtr back = CHIntent::fromJsonText(record.toJson());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->className(), QStringLiteral("anonymous"));
    bool ok = false;
    EXPECT_EQ(back->getString(QStringLiteral("Name"), ok), QStringLiteral("a\"b\\c"));
    EXPECT_EQ(back->memberKind(QStringLiteral("Count")), CHIntent::LongLongMember);
    EXPECT_EQ(back->getLongLong(QStringLiteral("Count"), ok), 3);
    EXPECT_EQ(back->memberKind(QStringLiteral("Ratio")), CHIntent::DoubleMember);
    EXPECT_EQ(back->getDouble(QStringLiteral("Ratio"), ok), 0.25);
    EXPECT_EQ(back->memberKind(QStringLiteral("Enabled")), CHIntent::BoolMember);
    EXPECT_TRUE(back->getBool(QStringLiteral("Enabled"), ok));
    EXPECT_EQ(back->getStringList(QStringLiteral("Tags"), ok),
              (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
    const HSharedPtr backChild = back->getHIntent(QStringLiteral("Child"), ok);
    ASSERT_TRUE(backChild);
    // A nested object takes its key as class name, even where no class of that name is registered.
    EXPECT_EQ(backChild->className(), QStringLiteral("Child"));
    EXPECT_EQ(backChild->getString(QStringLiteral("Action"), ok), QStringLiteral("IfNeeded"));
    EXPECT_EQ(backChild->parent(), back.data());
    // An empty array has no element to tell its kind from, so the list of records that was set
    // comes back as a list of texts.
    EXPECT_EQ(back->memberKind(QStringLiteral("Items")), CHIntent::StringListMember);
    EXPECT_EQ(back->listSize(QStringLiteral("Items")), 0);
    EXPECT_EQ(back->getString(QStringLiteral("Note"), ok), QStringLiteral("null"));
    EXPECT_FALSE(back->hasMember(QStringLiteral("h_id")));
    // Name, Count, Ratio, Enabled, Tags, Child, Items and Note make eight, so a bookkeeping member
    // other than h_id that slipped through would show here too.
    EXPECT_EQ(back->memberNames().size(), 8);
}

// Sends each text through the escape function alone and then through a whole document as a value,
// a list element and a member name, since all three places have to escape alike.
TEST(HIntentJson, EscapesEveryControlCharacterAndRoundTrips)
{
    const struct {
        QString text;
        const char *escaped;
    } cases[] = {
        {QStringLiteral("tab\there"), "tab\\there"},
        {QStringLiteral("cr\rlf\n"), "cr\\rlf\\n"},
        {QString::fromLatin1("bs\bff\f"), "bs\\bff\\f"},
        {QStringLiteral("back\\n"), "back\\\\n"},
        {QStringLiteral("q\"q"), "q\\\"q"},
        {QStringLiteral("a/b"), "a/b"},
        {QString::fromLatin1("\x01\x1f\x7f", 3), "\\u0001\\u001f\x7f"},
        {QString(QChar(0)) + QStringLiteral("nul"), "\\u0000nul"},
        {QString::fromUtf8("Grüße €😀"), "Grüße €😀"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.escaped);
        // The table holds UTF-8, so it has to be decoded as such for the euro sign and the emoji
        // to match.
        EXPECT_EQ(CHIntent::escapeJsonString(c.text), QString::fromUtf8(c.escaped));
        CHIntent r;
        r.setString(QStringLiteral("v"), c.text);
        r.setStringList(QStringLiteral("l"), {c.text});
        // The texts in the table all differ from "v" and "l", so this adds a third member and
        // never overwrites one of the other two.
        r.setString(c.text, QStringLiteral("name")); // names are escaped as values
        // The returned value isn't needed; the call is made for the expectation inside it, that
        // the text is strict JSON without duplicate names.
        parsed(r.toJson());
        const HSharedPtr back = roundTrip(r);
        ASSERT_TRUE(back);
        bool ok = false;
        EXPECT_EQ(back->getString(QStringLiteral("v"), ok), c.text);
        EXPECT_EQ(back->getStringList(QStringLiteral("l"), ok), QStringList{c.text});
        EXPECT_EQ(back->getString(c.text, ok), QStringLiteral("name"));
    }
}

// Shows which differences survive the text form. A whole text equal to null in any case becomes a
// JSON null, while "nullable" and a "null" inside a list stay quoted; lists of numbers or booleans
// come back as lists of texts.
TEST(HIntentJson, NullTextsAndEmptyAndTypedLists)
{
    CHIntent r;
    r.setString(QStringLiteral("a"), QStringLiteral("null"));
    r.setString(QStringLiteral("b"), QStringLiteral("NULL"));
    r.setString(QStringLiteral("c"), QStringLiteral("Null"));
    r.setString(QStringLiteral("d"), QStringLiteral("nullable"));
    r.setStringList(QStringLiteral("sl"), {QStringLiteral("null")});
    r.setHIntentList(QStringLiteral("eh"), {});
    r.setIntList(QStringLiteral("ei"), {});
    r.setStringList(QStringLiteral("es"), {});
    r.setDoubleList(QStringLiteral("ed"), {});
    r.setBoolList(QStringLiteral("eb"), {});
    r.setBoolList(QStringLiteral("bools"), {true, false});
    // 5000000000 doesn't fit in 32 bits, so the list has to hold and write 64-bit values.
    r.setIntList(QStringLiteral("ints"), {1, -2, 5000000000LL});
    r.setDoubleList(QStringLiteral("dbls"), {0.1, 2.5, 100.0});
    EXPECT_EQ(r.toJson(),
              QStringLiteral(R"({"a":null,"b":null,"c":null,"d":"nullable","sl":["null"],)"
                             R"("eh":[],"ei":[],"es":[],"ed":[],"eb":[],"bools":[true,false],)"
                             R"("ints":[1,-2,5000000000],"dbls":[0.1,2.5,100]})"));

    const HSharedPtr back = roundTrip(r);
    ASSERT_TRUE(back);
    bool ok = false;
    for (const char *name : {"a", "b", "c"})
        EXPECT_EQ(back->getString(QString::fromLatin1(name), ok), QStringLiteral("null"));
    EXPECT_EQ(back->getStringList(QStringLiteral("sl"), ok), QStringList{QStringLiteral("null")});
    // The five lists were set with four different element kinds besides records and texts mixed
    // in, yet "[]" looks the same for each, so they share one kind after reading.
    for (const char *name : {"eh", "ei", "es", "ed", "eb"}) {
        EXPECT_EQ(back->memberKind(QString::fromLatin1(name)), CHIntent::StringListMember);
        EXPECT_EQ(back->listSize(QString::fromLatin1(name)), 0);
    }
    EXPECT_EQ(back->getStringList(QStringLiteral("bools"), ok),
              (QStringList{QStringLiteral("true"), QStringLiteral("false")}));
    // Numbers in arrays come back as texts, never as an exception.
    EXPECT_EQ(
        back->getStringList(QStringLiteral("ints"), ok),
        (QStringList{QStringLiteral("1"), QStringLiteral("-2"), QStringLiteral("5000000000")}));
    // The text is the one the writer chose: 100.0 was written as 100 and so comes back as "100",
    // not "100.0".
    EXPECT_EQ(back->getStringList(QStringLiteral("dbls"), ok),
              (QStringList{QStringLiteral("0.1"), QStringLiteral("2.5"), QStringLiteral("100")}));
}

// A number written without fraction or exponent becomes an integer member if it lies between
// -2147483648 and 4294967295, the signed and unsigned 32-bit ranges together. One step outside,
// 4294967296 or -2147483649, it becomes a double. A fraction or exponent makes it a double
// whatever its value, as 100.0 and 1e2 show.
TEST(HIntentJson, NumbersByRange)
{
    const struct {
        const char *json;
        CHIntent::MemberKind kind;
        // Held as a double for both kinds, since getDouble also reads an integer member. For
        // 18446744073709551615 the literal here rounds just as the parsed number does, so the two
        // still compare equal.
        double value;
    } cases[] = {
        {"3", CHIntent::LongLongMember, 3},
        {"-0", CHIntent::LongLongMember, 0},
        {"2147483647", CHIntent::LongLongMember, 2147483647.0},
        {"-2147483648", CHIntent::LongLongMember, -2147483648.0},
        {"2147483648", CHIntent::LongLongMember, 2147483648.0},
        {"4294967295", CHIntent::LongLongMember, 4294967295.0},
        {"4294967296", CHIntent::DoubleMember, 4294967296.0},
        {"-2147483649", CHIntent::DoubleMember, -2147483649.0},
        {"18446744073709551615", CHIntent::DoubleMember, 18446744073709551615.0},
        {"100000000000000000000000", CHIntent::DoubleMember, 1e23},
        {"100.0", CHIntent::DoubleMember, 100},
        {"1e2", CHIntent::DoubleMember, 100},
        {"-1.5E-3", CHIntent::DoubleMember, -0.0015},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        const HSharedPtr r =
            CHIntent::fromJsonText(QStringLiteral("{\"n\":%1}").arg(QLatin1String(c.json)));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->memberKind(QStringLiteral("n")), c.kind);
        bool ok = false;
        EXPECT_EQ(r->getDouble(QStringLiteral("n"), ok), c.value);
    }
}

TEST(HIntentJson, DoublesWrittenShortestThatReadsBack)
{
    // 9007199254740993 is 2 to the power 53 plus 1, which a double can't hold; the literal is
    // already 9007199254740992 before the writer sees it. JSON has no NaN or infinity, so both are
    // written as null.
    const struct {
        double value;
        const char *text;
    } cases[] = {
        {0.25, "0.25"},
        {1e-07, "1e-07"},
        {1234570.0, "1.23457e+06"},
        {100.0, "100"},
        {-2.5, "-2.5"},
        {0.1, "0.1"},
        {123456.7, "123456.7"},
        {1.0 / 3.0, "0.33333333333333331"},
        {9007199254740993.0, "9007199254740992"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        CHIntent r;
        r.setDouble(QStringLiteral("d"), c.value);
        EXPECT_EQ(r.toJson(), QStringLiteral("{\"d\":%1}").arg(QLatin1String(c.text)));
        const HSharedPtr back = roundTrip(r);
        ASSERT_TRUE(back);
        bool ok = false;
        // For NaN and infinity the number is gone from the text, so there is no value to compare;
        // the record itself must still read back.
        if (std::isfinite(c.value))
            EXPECT_EQ(back->getDouble(QStringLiteral("d"), ok), c.value) << "exact value";
    }
    // An integral double comes back as an integer; a wide integer as a double.
    CHIntent r;
    r.setDouble(QStringLiteral("d"), 100.0);
    // Both wide values lie outside the range that reads as an integer: 5000000000 is above
    // 4294967295 and -3000000000 is below -2147483648.
    r.setLongLong(QStringLiteral("big"), 5000000000LL);
    r.setLongLong(QStringLiteral("neg"), -3000000000LL);
    const HSharedPtr back = roundTrip(r);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->memberKind(QStringLiteral("d")), CHIntent::LongLongMember);
    EXPECT_EQ(back->memberKind(QStringLiteral("big")), CHIntent::DoubleMember);
    EXPECT_EQ(back->memberKind(QStringLiteral("neg")), CHIntent::DoubleMember);
    bool ok = false;
    // The change of kind costs nothing here: below 2 to the power 53 a double holds each integer
    // exactly, so getLongLong gives back the number that was set. Larger integers could lose their
    // last digits this way.
    EXPECT_EQ(back->getLongLong(QStringLiteral("big"), ok), 5000000000LL);
    EXPECT_EQ(back->getLongLong(QStringLiteral("neg"), ok), -3000000000LL);
}

// Bookkeeping members must leave no trace in the text, neither a name nor a stray comma, in the
// record itself, in a nested record and in the records of a list.
TEST(HIntentJson, BookkeepingLeftOutAtEveryDepth)
{
    CHIntent r;
    r.setString(QStringLiteral("a"), QStringLiteral("x"));
    // Left as constructed, so that its defaults appear in the text (Enabled false, Hour 2, Days
    // with "Mon") while its bookkeeping doesn't.
    CTestSchedule child;
    r.setHIntent(QStringLiteral("c"), &child);
    r.setHIntentList(QStringLiteral("l"), {HSharedPtr(new CTestSchedule)});
    r.addBookkeepingMembers();                                   // the last members in table order
    // Set after the bookkeeping members, so the writer has to skip a run of members in the middle
    // and still put exactly one comma before this one.
    r.setString(QStringLiteral("H_ID"), QStringLiteral("kept")); // names are exact
    const QString json = r.toJson();
    EXPECT_EQ(json,
              QStringLiteral(R"({"a":"x","c":{"Enabled":false,"Hour":2,"Days":["Mon"]},)"
                             R"("l":[{"Enabled":false,"Hour":2,"Days":["Mon"]}],"H_ID":"kept"})"));
    // With nothing but bookkeeping members the writer has to end up with an empty object.
    CHIntent only;
    only.addBookkeepingMembers();
    EXPECT_EQ(only.toJson(), QStringLiteral("{}"));
    // Here the skipped members come last: a comma written after x in the expectation of more would
    // leave invalid JSON.
    CHIntent tail;
    tail.setInt(QStringLiteral("x"), 1);
    tail.addBookkeepingMembers();
    EXPECT_EQ(tail.toJson(), QStringLiteral("{\"x\":1}"));
}

// An array becomes one list of one kind: objects are counted against scalars, the larger group is
// kept and the other dropped. Two objects and one text give a list of two records without the
// text. With one of each the objects have no majority, so the result is a list of texts with one
// entry.
TEST(HIntentJson, ArraysChooseTheLongerKind)
{
    const struct {
        const char *json;
        CHIntent::MemberKind kind;
        // The size after reading, which counts the kept group alone: [null,{"a":1},null] has three
        // elements but gives a list of one.
        int size;
    } cases[] = {
        {R"([{"a":1},{"b":2}])", CHIntent::HIntentListMember, 2},
        {R"([{"a":1},"x"])", CHIntent::StringListMember, 1}, // a tie
        {R"([{"a":1},{"b":2},"x"])", CHIntent::HIntentListMember, 2},
        {R"([null,{"a":1},null])", CHIntent::HIntentListMember, 1}, // null counts for neither
        {R"([[1,2],"x",[3]])", CHIntent::StringListMember, 1},      // nested arrays neither
        {R"([1,2.5,true,"s"])", CHIntent::StringListMember, 4},
        {R"([])", CHIntent::StringListMember, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        const HSharedPtr r =
            CHIntent::fromJsonText(QStringLiteral("{\"Items\":%1}").arg(QLatin1String(c.json)));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->memberKind(QStringLiteral("Items")), c.kind);
        EXPECT_EQ(r->listSize(QStringLiteral("Items")), c.size);
    }
    const HSharedPtr r = CHIntent::fromJsonText(QStringLiteral(R"({"Items":[{"a":1}]})"));
    bool ok = false;
    const HSharedPtr item = r->getHIntentListItem(QStringLiteral("Items"), 0, ok);
    ASSERT_TRUE(item);
    // The records of a list take the member's name as class name and point to the record that
    // holds the list, just as a single nested object does.
    EXPECT_EQ(item->className(), QStringLiteral("Items"));
    EXPECT_EQ(item->parent(), r.data());
}

// An object under a registered name is built as that class first, and the JSON is then laid over
// its defaults: a value of matching type replaces the default, an unknown name is added, and a
// value of the wrong type is ignored.
TEST(HIntentJson, RegisteredNestedClassTakesItsDefaults)
{
    const HSharedPtr r = CHIntent::fromJsonText(
        QStringLiteral(R"({"CTestSchedule":{"Hour":5,"Extra":"e","Enabled":"not a bool"},)"
                       R"("List":[{"x":1}],"CTestSchedule2":{"Hour":5}})"));
    ASSERT_TRUE(r);
    bool ok = false;
    const HSharedPtr s = r->getHIntent(QStringLiteral("CTestSchedule"), ok);
    // Checks the C++ type of the object. The class name alone would prove nothing, since an
    // unregistered key sets it as well.
    ASSERT_NE(dynamic_cast<CTestSchedule *>(s.data()), nullptr);
    EXPECT_EQ(s->getInt(QStringLiteral("Hour"), ok), 5);
    EXPECT_EQ(s->getString(QStringLiteral("Extra"), ok), QStringLiteral("e"));
    EXPECT_EQ(s->memberKind(QStringLiteral("Enabled")), CHIntent::BoolMember)
        << "a value of another type leaves the declared member";
    EXPECT_FALSE(s->getBool(QStringLiteral("Enabled"), ok));
    // Days isn't in the JSON, so the default from the constructor is still there.
    EXPECT_EQ(s->getStringList(QStringLiteral("Days"), ok), QStringList{QStringLiteral("Mon")});
    // h_id isn't in the JSON either; it comes from building the class, which also makes the record
    // persistable.
    EXPECT_EQ(s->getInt(QStringLiteral("h_id"), ok), -1);
    EXPECT_TRUE(s->isPersistable());
    // The key has to match in full: with the registered name as a mere prefix the result is a
    // plain record.
    EXPECT_TRUE(isPlainRecord(*r->getHIntent(QStringLiteral("CTestSchedule2"), ok)));

    // fromJsonValue with a class name builds that class at the top.
    Json::Value v(Json::objectValue);
    v["Hour"] = 7;
    const HSharedPtr top = CHIntent::fromJsonValue(v, QStringLiteral("CTestSchedule"));
    ASSERT_NE(dynamic_cast<CTestSchedule *>(top.data()), nullptr);
    EXPECT_EQ(top->getInt(QStringLiteral("Hour"), ok), 7);
    // Only a JSON object can become a record; an array, a number and null give a null pointer.
    EXPECT_TRUE(CHIntent::fromJsonValue(Json::Value(Json::arrayValue)).isNull());
    EXPECT_TRUE(CHIntent::fromJsonValue(Json::Value(3)).isNull());
    EXPECT_TRUE(CHIntent::fromJsonValue(Json::Value()).isNull());
    // An empty object passed as a value does give a record, while the text "{}" gives null, so the
    // two entry points differ on this input.
    EXPECT_EQ(CHIntent::fromJsonValue(Json::Value(Json::objectValue))->className(),
              QStringLiteral("anonymous"));
}

// Every way in which a text can fail ends in the same null pointer: valid JSON that isn't an
// object with members, broken syntax, and nesting that is too deep. Callers therefore need to test
// the pointer and no more.
TEST(HIntentJson, BadTextGivesNullNeverAnException)
{
    // The nested cases matter because JsonCpp reports too deep a nesting by throwing, and because
    // recursion without a limit could run out of stack at depths such as 200000.
    const QString cases[] = {
        QString(),
        QStringLiteral("{}"),
        QStringLiteral("[]"),
        QStringLiteral("[{\"a\":1}]"),
        QStringLiteral("3"),
        QStringLiteral("\"x\""),
        QStringLiteral("null"),
        QStringLiteral("{"),
        QStringLiteral("{\"a\":}"),
        QStringLiteral("{\"a\":1,}x"),
        QStringLiteral("{\"a\":\"\\uD800\"}x{"),
        QStringLiteral("garbage"),
        nested(1001, "{\"a\":", "}", "1"),
        QStringLiteral("{\"a\":") + nested(5000, "[", "]", "") + QStringLiteral("}"),
        nested(200000, "[", "]", ""),
    };
    for (const QString &text : cases) {
        // Cut to 40 characters, since the longest case is a text of 400,000 brackets.
        SCOPED_TRACE(text.left(40).toStdString());
        EXPECT_NO_THROW(EXPECT_TRUE(CHIntent::fromJsonText(text).isNull()));
    }
    // Within the parser's limit nesting is fine.
    const HSharedPtr deep = CHIntent::fromJsonText(nested(200, "{\"a\":", "}", "1"));
    ASSERT_TRUE(deep);
    // A value nested beyond the limit that was built elsewhere.
    Json::Value root(Json::objectValue);
    // Walks down the tree while building it: each round puts an empty object under "a" and moves
    // on to it. The pointer stays good because nothing above it is changed afterwards. No parser
    // takes part, so fromJsonValue has to limit the depth itself, and 1100 levels are past that
    // limit.
    Json::Value *at = &root;
    for (int i = 0; i < 1100; ++i)
        at = &((*at)["a"] = Json::Value(Json::objectValue));
    EXPECT_TRUE(CHIntent::fromJsonValue(root).isNull());
}

// Lists the liberties the text reader allows: comments are skipped, and a raw NUL ends the text,
// whereas an escaped one is an ordinary character of its string.
TEST(HIntentJson, LenientParsing)
{
    bool ok = false;
    // Comments, and the text up to its first NUL.
    HSharedPtr r = CHIntent::fromJsonText(QStringLiteral("{/* c */\"a\":1 // x\n}"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getInt(QStringLiteral("a"), ok), 1);
    // The NUL is added as a QChar, because it has to be a real character within the QString and
    // not the end of a literal.
    r = CHIntent::fromJsonText(QStringLiteral("{\"a\":2}") + QChar(0) + QStringLiteral("junk"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getInt(QStringLiteral("a"), ok), 2);
    // An escaped NUL inside a string survives.
    r = CHIntent::fromJsonText(QStringLiteral("{\"a\":\"x\\u0000y\"}"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getString(QStringLiteral("a"), ok), QStringLiteral("x") + QChar(0) + "y");
}

TEST_F(MetadataDir, WriteAndReadADocument)
{
    HSharedPtr record(new CTestSettings);
    // The umlaut shows that the document is stored and read as UTF-8.
    record->setString(QStringLiteral("Mode"), QString::fromUtf8("autostage ü"));
    bool ok = false;
    CHIntent::writeMetadataFile(record, QStringLiteral("CTestSettings"), ok);
    ASSERT_TRUE(ok);
    const QByteArray bytes = get(QStringLiteral("CTestSettings"));
    EXPECT_EQ(bytes, record->toJson().toUtf8()) << "one line, no line end";
    EXPECT_FALSE(bytes.endsWith('\n'));
    // Hidden files are listed too, so a leftover temporary file with a leading dot would also be
    // found.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("CTestSettings.json")})
        << "no temporary file left behind";

    const HSharedPtr back = CHIntent::readMetadataFile(QStringLiteral("CTestSettings"), ok);
    ASSERT_TRUE(back);
    EXPECT_TRUE(ok);
    EXPECT_EQ(back->className(), QStringLiteral("anonymous"));
    // The class isn't part of the document, and a read without a class name builds a plain record
    // even though a CTestSettings was written.
    EXPECT_TRUE(isPlainRecord(*back));
    EXPECT_EQ(back->getString(QStringLiteral("Mode"), ok), QString::fromUtf8("autostage ü"));
    EXPECT_FALSE(back->hasMember(QStringLiteral("h_id")));
    // The nested Schedule went into the document with its default hour and is read from there.
    EXPECT_EQ(back->getHIntent(QStringLiteral("Schedule"), ok)->getInt(QStringLiteral("Hour"), ok),
              2);

    // Rewriting replaces the whole document.
    ASSERT_TRUE(record->removeMember(QStringLiteral("Schedule")));
    CHIntent::writeMetadataFile(record, QStringLiteral("CTestSettings"), ok);
    EXPECT_TRUE(ok);
    // The new document is shorter than the old one, so remains of the old end would show up here.
    EXPECT_EQ(get(QStringLiteral("CTestSettings")), record->toJson().toUtf8());
}

TEST_F(MetadataDir, WriteFailuresAndModes)
{
    // Starts as true, so the first failing write has to clear it itself.
    bool ok = true;
    HSharedPtr record(new CHIntent);
    record->setInt(QStringLiteral("a"), 1);
    CHIntent::setMetadataDirectory(m_dir.filePath(QStringLiteral("missing")));
    CHIntent::writeMetadataFile(record, QStringLiteral("CKIVData"), ok);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(QFileInfo::exists(m_dir.filePath(QStringLiteral("missing"))))
        << "the directory is not created here";
    // The rest of the test needs the existing directory again, since path, put and get work on it.
    CHIntent::setMetadataDirectory(m_dir.path());

    // No record is no document: the existing one stays.
    put(QStringLiteral("CKIVData"), "{\"kept\":1}");
    CHIntent::writeMetadataFile(HSharedPtr(), QStringLiteral("CKIVData"), ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(get(QStringLiteral("CKIVData")), QByteArray("{\"kept\":1}"));

    // The credential record is owner-only; other documents keep their mode.
    chmod(QFile::encodeName(path(QStringLiteral("CKIVData"))).constData(), 0640);
    // The file now has the mode 0640 set by hand. Finding it again below shows that a rewrite
    // carries the old mode over to the new content.
    CHIntent::writeMetadataFile(record, QStringLiteral("CKIVData"), ok);
    EXPECT_TRUE(ok);
    // This document doesn't exist yet, so the mode checked below is the one it was created with.
    CHIntent::writeMetadataFile(record, QStringLiteral("CKIVOxaDetails"), ok);
    EXPECT_TRUE(ok);
    struct stat st;
    ASSERT_EQ(stat(QFile::encodeName(path(QStringLiteral("CKIVData"))).constData(), &st), 0);
    // The mask drops the file type bits, which st_mode holds beside the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(stat(QFile::encodeName(path(QStringLiteral("CKIVOxaDetails"))).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A read succeeds if the root is an object, even an empty one, and fails on a missing or empty
// file, another root or too deep a nesting. A document that breaks off still counts:
// {"a":1,"b":2,"c": gives three members, c among them although its value never came.
TEST_F(MetadataDir, ReadCases)
{
    const struct {
        const char *label;
        QByteArray bytes; // empty with write false: no file at all
        bool write;
        bool ok;
        // Compared only where a record comes back; in the failing rows the 0 has no effect.
        int members;
    } cases[] = {
        {"no file", QByteArray(), false, false, 0},
        {"empty file", QByteArray(), true, false, 0},
        {"{} as a file", "{}", true, true, 0},
        {"array root", "[{\"a\":1}]", true, false, 0},
        {"scalar root", "42", true, false, 0},
        {"damaged keeps what came before", "{\"a\":1,\"b\":2,\"c\":", true, true, 3},
        {"nothing readable", "}{", true, false, 0},
        {"nested beyond the limit", nested(1500, "{\"a\":", "}", "1").toUtf8(), true, false, 0},
        {"objects nested 100,000 deep", nested(100000, "{\"a\":", "}", "1").toUtf8(), true, false,
         0},
        {"arrays nested 100,000 deep, never closed", "{\"a\":" + QByteArray(100000, '['), true,
         false, 0},
        {"UTF-8 whatever the locale", "{\"t\":\"\xc3\xbc\"}", true, true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // Clears away the document of the previous row, so that a row without a file really has
        // none.
        QFile::remove(path(QStringLiteral("Doc")));
        if (c.write)
            put(QStringLiteral("Doc"), c.bytes);
        // Starts as the opposite of what is expected, so a read that leaves ok untouched fails the
        // check.
        bool ok = !c.ok;
        HSharedPtr r;
        EXPECT_NO_THROW(r = CHIntent::readMetadataFile(QStringLiteral("Doc"), ok));
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(!r.isNull(), c.ok);
        if (r)
            EXPECT_EQ(r->memberNames().size(), c.members);
    }
    bool ok = false;
    put(QStringLiteral("Doc"), "{\"t\":\"\xc3\xbc\"}");
    EXPECT_EQ(
        CHIntent::readMetadataFile(QStringLiteral("Doc"), ok)->getString(QStringLiteral("t"), ok),
        QString::fromUtf8("ü"));
    EXPECT_TRUE(CHIntent::fromJsonText(QStringLiteral("{}")).isNull()) << "as text, {} is nothing";
}

TEST_F(MetadataDir, WriteIsLogged)
{
    // A directory apart from the metadata, so the log doesn't lie among the documents.
    QTemporaryDir logDir;
    ASSERT_TRUE(logDir.isValid());
    const QString logPath = logDir.filePath(QStringLiteral("kiv_1.log"));
    CLogger logger(QStringLiteral("Global"), true, CLogger::LineFormat);
    ASSERT_TRUE(logger.init());
    ASSERT_TRUE(logger.addLog(logPath, QStringLiteral("KIV Log")));
    // The global pointer refers to a local object and has to be cleared before that object goes
    // away. No ASSERT stands between here and the reset, because a fatal failure returns at once
    // and would leave the pointer dangling.
    CGlobal::mp_logger = &logger;
    CGlobal::m_logFilePath = logPath;
    HSharedPtr record(new CHIntent);
    record->setString(QStringLiteral("secret"), QStringLiteral("value"));
    bool ok = false;
    CHIntent::writeMetadataFile(record, QStringLiteral("CKIVData"), ok);
    CGlobal::mp_logger = nullptr;
    CGlobal::m_logFilePath.clear();
    EXPECT_TRUE(ok);
    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("[INFO]"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("hintent:"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Writing to Metadata in File: ") + path("CKIVData")))
        << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("value"))) << "the document is not logged";
}

// A list read in place gives, for each record getHIntentList hands out,
// the members and texts that record's getString gives; a list whose
// records the reader would build otherwise is not read in place.
TEST_F(MetadataDir, AListReadInPlaceGivesTheRecordsTexts)
{
    // The first three lists hold flat records and can be read in place. Each later one breaks a
    // condition: a nested object, a nested array, a scalar among the records, no records at all, a
    // single object instead of a list, a registered class that would add its defaults, and a
    // member name that isn't valid UTF-8. Invalid bytes in a value, as in "texts", don't rule a
    // list out.
    put(QStringLiteral("Doc"),
        "{\"plain\":[{\"a\":\"x\",\"b\":\"y\"},{\"a\":\"z\"},{}],"
        "\"scalars\":[{\"a\":5,\"b\":2.5,\"c\":true,\"d\":null,\"e\":4294967296,"
        "\"f\":-3000000000,\"g\":1e300,\"h\":0.1},{\"a\":false,\"b\":-0.0,\"c\":3000000000}],"
        "\"texts\":[{\"a\":\"t\xc3\xbc\",\"b\":\"\xf0\x9d\x84\x9e\",\"c\":\"\\ufeffx\","
        "\"d\":\"\\uffff\",\"e\":\"nul\\u0000\",\"f\":\"\xff\",\"g\":\"\",\"h\":\"\xed\xa0\x80\"}],"
        "\"nested\":[{\"a\":\"x\"},{\"a\":{\"x\":1}}],\"listed\":[{\"a\":[\"x\"]}],"
        "\"mixed\":[{\"a\":1},\"q\"],\"words\":[\"p\",\"q\"],\"empty\":[],\"object\":{\"a\":1},"
        "\"CTestSchedule\":[{\"Hour\":3}],\"badname\":[{\"a\":\"y\"},{\"\xff\":\"x\",\"a\":\"y\"}]"
        "}");
    // The view is asked by position in this vector and not by name, so index n below has to refer
    // to the same order that was passed to read.
    const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g", "h", "Hour"};
    const struct {
        const char *key;
        bool inPlace;
    } cases[] = {{"plain", true},          {"scalars", true},  {"texts", true},
                 {"nested", false},        {"listed", false},  {"mixed", false},
                 {"words", false},         {"empty", false},   {"object", false},
                 {"CTestSchedule", false}, {"badname", false}, {"absent", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        const QString key = QLatin1String(c.key);
        const CMetadataListView view = CMetadataListView::read(QStringLiteral("Doc"), key, names);
        EXPECT_EQ(!view.isNull(), c.inPlace);
        if (view.isNull())
            continue;
        bool ok = false;
        // The ordinary read of the same member is the yardstick for the view.
        const HSharedPtr document = CHIntent::readMetadataMember(QStringLiteral("Doc"), key, ok);
        ASSERT_TRUE(ok && document);
        const HIntentList records = document->getHIntentList(key, ok);
        // Empty records count as well: "plain" has three entries, the last without members.
        ASSERT_EQ(view.size(), records.size());
        for (int i = 0; i < records.size(); ++i) {
            for (int n = 0; n < int(names.size()); ++n) {
                SCOPED_TRACE(std::to_string(i) + " " + names[size_t(n)]);
                const QString name = QString::fromStdString(names[size_t(n)]);
                CMetadataListView::Text text;
                // The return value tells whether the member exists, so a missing one differs from
                // an empty text. In "plain" the second record has no b, and both sides must say
                // so.
                ASSERT_EQ(view.text(i, n, text), records[i]->hasMember(name));
                if (!records[i]->hasMember(name))
                    continue;
                const QString expected = records[i]->getString(name, ok);
                // A text comes in one of two forms: a range of UTF-8 bytes between begin and end,
                // or, with begin null, a finished QString in text.
                if (text.begin) {
                    const QByteArray bytes(text.begin, int(text.end - text.begin));
                    EXPECT_EQ(bytes, expected.toUtf8());
                    // The length counts UTF-16 units, as QString does, and not bytes: the sign
                    // written as f0 9d 84 9e has four bytes and a length of 2.
                    EXPECT_EQ(text.length, expected.size());
                } else {
                    EXPECT_EQ(text.text, expected);
                }
            }
        }
    }
}

// A one-member read gives what the whole document's record holds for that
// member, for every kind the reader makes, and fails where the whole read
// fails.
TEST_F(MetadataDir, OneMemberReadAgreesWithTheWholeRead)
{
    // Holds one member for each kind the reader can make, among them both sides of the integer
    // range: 4000000000 still reads as an integer, -9000000000 as a double. "mixed" has one object
    // against two texts and so becomes a list of texts.
    put(QStringLiteral("Doc"),
        "{\"n\":null,\"i\":-7,\"u\":4000000000,\"big\":-9000000000,\"d\":2.5,\"s\":\"t\xc3\xbc\","
        "\"b\":true,\"o\":{\"x\":1,\"y\":{\"z\":\"deep\"}},\"lo\":[{\"a\":1},{\"a\":2}],"
        "\"lt\":[\"p\",1,true],\"mixed\":[{\"a\":1},\"q\",\"r\"],\"\":\"empty\","
        "\"CTestSchedule\":{\"Recurrence\":3}}");
    bool ok = false;
    const HSharedPtr whole = CHIntent::readMetadataFile(QStringLiteral("Doc"), ok);
    ASSERT_TRUE(ok && whole);
    QStringList keys = whole->memberNames();
    // Adds names that the whole record may not hold, to cover the answer for an absent member.
    keys << QStringLiteral("absent") << QString();
    for (const QString &key : keys) {
        SCOPED_TRACE(key.toStdString());
        bool oneOk = false;
        const HSharedPtr one = CHIntent::readMetadataMember(QStringLiteral("Doc"), key, oneOk);
        ASSERT_TRUE(oneOk && one);
        // Asking for an absent member isn't a failure: the read succeeds and gives a record
        // without members.
        EXPECT_EQ(one->memberNames(), whole->hasMember(key) ? QStringList{key} : QStringList());
        EXPECT_EQ(one->memberKind(key), whole->memberKind(key));
        bool a = false;
        bool b = false;
        // The getters are called whatever kind the member has, so the conversions between kinds
        // have to agree as well, including those that yield nothing.
        EXPECT_EQ(one->getString(key, a), whole->getString(key, b));
        EXPECT_EQ(one->getLongLong(key, a), whole->getLongLong(key, b));
        EXPECT_EQ(one->getBool(key, a), whole->getBool(key, b));
        const HSharedPtr oneChild = one->getHIntent(key, a);
        const HSharedPtr wholeChild = whole->getHIntent(key, b);
        // At this point a and b hold the outcome of the two getHIntent calls just made.
        EXPECT_EQ(a, b);
        if (oneChild && wholeChild) {
            EXPECT_EQ(oneChild->className(), wholeChild->className());
            // Comparing the text covers the child at every depth, apart from bookkeeping members,
            // which toJson leaves out.
            EXPECT_EQ(oneChild->toJson(), wholeChild->toJson());
        }
        EXPECT_EQ(one->getHIntentList(key, a).size(), whole->getHIntentList(key, b).size());
        EXPECT_EQ(one->getStringList(key, a), whole->getStringList(key, b));
    }

    // In the last row the wanted member a is a plain 1 at the front and the deep nesting sits in
    // b. The read has to fail all the same, so it can't stop once it has found its member.
    const struct {
        const char *label;
        QByteArray bytes;
    } failing[] = {
        {"array root", "[{\"a\":1}]"},
        {"nothing readable", "}{"},
        {"nested beyond the limit", nested(1500, "{\"a\":", "}", "1").toUtf8()},
        {"deep elsewhere in the document",
         "{\"a\":1,\"b\":" + nested(1500, "[", "]", "1").toUtf8() + "}"},
    };
    for (const auto &c : failing) {
        SCOPED_TRACE(c.label);
        put(QStringLiteral("Doc"), c.bytes);
        bool oneOk = true;
        EXPECT_TRUE(CHIntent::readMetadataMember(QStringLiteral("Doc"), QStringLiteral("a"), oneOk)
                        .isNull());
        EXPECT_FALSE(oneOk);
        bool wholeOk = true;
        EXPECT_TRUE(CHIntent::readMetadataFile(QStringLiteral("Doc"), wholeOk).isNull());
        EXPECT_FALSE(wholeOk);
    }
}

namespace {

// Past the window in which a file just written is not trusted to show its
// next change.
void letSettle()
{
    ::usleep(120 * 1000);
}

// Gives a file the access and modification times of another down to the nanosecond. The change
// time can't be set this way; the kernel moves it on with this very call, so it remains as a trace
// of the change.
void setTimes(const QString &file, const struct stat &from)
{
    // utimensat expects the access time first and the modification time second.
    const struct timespec times[2] = {from.st_atim, from.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0), 0);
}

// Does what put does, but for a full path and without the fixture, so that lambdas that capture
// nothing can call it. It rewrites in place: the inode stays, and a link is followed to its
// target.
void putFile(const QString &file, const QByteArray &bytes)
{
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

QString memberA(bool &ok)
{
    const HSharedPtr r =
        CHIntent::readMetadataMember(QStringLiteral("Doc"), QStringLiteral("a"), ok);
    bool got = false;
    return r ? r->getString(QStringLiteral("a"), got) : QStringLiteral("<none>");
}

} // namespace

// A write of what the document already holds leaves its file alone (no
// flush to disk for nothing); anything the atomic write would change, the
// bytes, the credential record's mode, a link in the file's place or a
// second name of it, is still written.
TEST_F(MetadataDir, AWriteOfTheSameBytesLeavesTheFileAlone)
{
    // Inode and modification time in nanoseconds together identify one written state of the file:
    // a replacement changes the first, a rewrite in place the second. lstat looks at a link itself
    // and not at its target, which the link case below depends on.
    const auto identity = [this](const QString &stem) {
        struct stat st = {};
        EXPECT_EQ(::lstat(QFile::encodeName(path(stem)).constData(), &st), 0);
        return std::make_pair(st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000LL);
    };
    HSharedPtr record(new CHIntent);
    record->setString(QStringLiteral("a"), QStringLiteral("one"));
    bool ok = false;
    CHIntent::writeMetadataFile(record, QStringLiteral("Doc"), ok);
    ASSERT_TRUE(ok);
    const auto first = identity(QStringLiteral("Doc"));
    // Lets the clock move on, so that a second write would carry a different time and be noticed.
    letSettle();
    // Cleared so that the skipped write has to report success itself.
    ok = false;
    CHIntent::writeMetadataFile(record, QStringLiteral("Doc"), ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(identity(QStringLiteral("Doc")), first) << "the same bytes: not written again";
    EXPECT_EQ(memberA(ok), "one");

    // Same size, other bytes.
    record->setString(QStringLiteral("a"), QStringLiteral("two"));
    CHIntent::writeMetadataFile(record, QStringLiteral("Doc"), ok);
    EXPECT_TRUE(ok);
    EXPECT_NE(identity(QStringLiteral("Doc")), first);
    EXPECT_EQ(get(QStringLiteral("Doc")), record->toJson().toUtf8());
    EXPECT_EQ(memberA(ok), "two") << "the read after the write sees it";

    // The lambdas below capture this by reference and use it for files that already hold what the
    // record would write.
    const QByteArray bytes = record->toJson().toUtf8();
    // Each row prepares a file that has to be written despite the equal content, or nearly equal
    // in the last row. Afterwards the path must be a regular file with a single name and exactly
    // these bytes.
    const struct {
        const char *label;
        const char *stem;
        std::function<void()> prepare;
    } written[] = {
        {"credential record readable by others", "CKIVOxaDetails",
         [&] {
             put(QStringLiteral("CKIVOxaDetails"), bytes);
             ::chmod(QFile::encodeName(path(QStringLiteral("CKIVOxaDetails"))).constData(), 0644);
         }},
        {"a link in the document's place", "Linked",
         [&] {
             putFile(m_dir.filePath(QStringLiteral("target")), bytes);
             ASSERT_TRUE(QFile::link(m_dir.filePath(QStringLiteral("target")),
                                     path(QStringLiteral("Linked"))));
         }},
        {"a second name of the file", "Twice",
         [&] {
             put(QStringLiteral("Twice"), bytes);
             ASSERT_EQ(
                 ::link(QFile::encodeName(path(QStringLiteral("Twice"))).constData(),
                        QFile::encodeName(m_dir.filePath(QStringLiteral("other"))).constData()),
                 0);
         }},
        {"one byte more", "Longer", [&] { put(QStringLiteral("Longer"), bytes + " "); }},
    };
    for (const auto &c : written) {
        SCOPED_TRACE(c.label);
        c.prepare();
        const QString stem = QLatin1String(c.stem);
        // Taken after prepare, so that a difference below can come from the store's write alone.
        const auto before = identity(stem);
        CHIntent::writeMetadataFile(record, stem, ok);
        EXPECT_TRUE(ok);
        EXPECT_NE(identity(stem), before);
        struct stat st = {};
        ASSERT_EQ(::lstat(QFile::encodeName(path(stem)).constData(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The write puts a new file under this name, so the second name made in "Twice" stays with
        // the old one and no longer counts here.
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(get(stem), bytes);
    }
    struct stat st = {};
    ASSERT_EQ(::stat(QFile::encodeName(path(QStringLiteral("CKIVOxaDetails"))).constData(), &st),
              0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QFile target(m_dir.filePath(QStringLiteral("target")));
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll(), bytes) << "the link's target is not written through";
}

// Reads of an unchanged document share one parse and hand out records of
// their own; every way the file can change under the reader is seen by
// the next read, however alike the new file looks.
TEST_F(MetadataDir, ReadsShareOneParseUntilTheFileChanges)
{
    const QString doc = QStringLiteral("Doc");
    // Each change starts from {"a":"one"}, and several replace it by {"a":"two"}, which is also 11
    // bytes long, so the size gives nothing away. The changes get the directory as an argument
    // because the lambdas capture nothing.
    const struct {
        const char *label;
        std::function<void(const QDir &)> change;
        const char *expected;
    } cases[] = {
        {"rewritten in place, same size",
         [](const QDir &d) { putFile(d.filePath("Doc.json"), "{\"a\":\"two\"}"); }, "two"},
        {"same size, modification time put back",
         [](const QDir &d) {
             // The times are saved before the rewrite and put back after it, which leaves the
             // change time as the sign that something happened.
             struct stat before;
             ASSERT_EQ(::stat(QFile::encodeName(d.filePath("Doc.json")).constData(), &before), 0);
             putFile(d.filePath("Doc.json"), "{\"a\":\"two\"}");
             setTimes(d.filePath("Doc.json"), before);
         },
         "two"},
        {"replaced by a same-size file with the same times",
         [](const QDir &d) {
             struct stat before;
             ASSERT_EQ(::stat(QFile::encodeName(d.filePath("Doc.json")).constData(), &before), 0);
             // Both files exist side by side until the rename, so they have different inodes; with
             // size and modification time alike, the inode helps to tell them apart.
             putFile(d.filePath("Other.json"), "{\"a\":\"two\"}");
             setTimes(d.filePath("Other.json"), before);
             ASSERT_EQ(::rename(QFile::encodeName(d.filePath("Other.json")).constData(),
                                QFile::encodeName(d.filePath("Doc.json")).constData()),
                       0);
         },
         "two"},
        {"written through the store",
         [](const QDir &) {
             HSharedPtr r(new CHIntent);
             r->setString(QStringLiteral("a"), QStringLiteral("two"));
             bool ok = false;
             CHIntent::writeMetadataFile(r, QStringLiteral("Doc"), ok);
             ASSERT_TRUE(ok);
         },
         "two"},
        {"removed", [](const QDir &d) { ASSERT_TRUE(QFile::remove(d.filePath("Doc.json"))); },
         "<none>"},
        {"replaced by a document nested 100,000 deep",
         [](const QDir &d) {
             // The reader refuses this document, and the parse of the earlier one must not be
             // served in its place.
             putFile(d.filePath("Doc.json"),
                     "{\"a\":" + nested(100000, "{\"a\":", "}", "1").toUtf8() + "}");
         },
         "<none>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        put(doc, "{\"a\":\"one\"}");
        // Waits until the file is old enough for its times to be relied on. Without this the reads
        // below would test the case of the freshly written file, which the loop at the end covers.
        letSettle();
        bool ok = false;
        ASSERT_EQ(memberA(ok), "one");
        // Taken after the first read, so the parse that read needed is already counted and further
        // reads must add none, whether of one member or of the whole document.
        const qint64 parses = metadataParseCount();
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(memberA(ok), "one");
        const HSharedPtr whole = CHIntent::readMetadataFile(doc, ok);
        ASSERT_TRUE(ok && whole);
        // The caller's record is its own: a change to it is not read back.
        whole->setString(QStringLiteral("a"), QStringLiteral("changed"));
        EXPECT_EQ(memberA(ok), "one");
        EXPECT_EQ(metadataParseCount(), parses) << "an unchanged file is parsed again";

        c.change(QDir(m_dir.path()));
        EXPECT_EQ(memberA(ok), c.expected);
        // ok has just been set by the memberA call in the line above, so the order of these two
        // checks matters.
        EXPECT_EQ(ok, std::string(c.expected) != "<none>");
    }

    // A file read in the clock tick in which it was written may change
    // again without a visible trace in its times: its parse serves only
    // while the bytes are the same.
    for (int i = 0; i < 20; ++i) {
        // There is no letSettle in this loop, so both writes can fall into one tick of the file
        // clock. Twenty rounds give that a fair chance of happening.
        put(doc, "{\"a\":\"one\"}");
        bool ok = false;
        ASSERT_EQ(memberA(ok), "one");
        const qint64 parses = metadataParseCount();
        ASSERT_EQ(memberA(ok), "one");
        EXPECT_EQ(metadataParseCount(), parses) << "the same bytes are parsed again";
        put(doc, "{\"a\":\"two\"}");
        ASSERT_EQ(memberA(ok), "two") << "round " << i;
    }
}

// In a read scope a document is checked once: a change another process
// makes is seen after the scope, a write or removal by this process at
// once, and the presence checks answer as the full reads would.
TEST_F(MetadataDir, AReadScopeChecksEachDocumentOnceUntilThisProcessChangesOne)
{
    const QString doc = QStringLiteral("Doc");
    // Hides the function of the same name above and reads the same member of the same document.
    const auto memberA = [&doc](bool &ok) {
        const HSharedPtr r = CHIntent::readMetadataMember(doc, QStringLiteral("a"), ok);
        bool got = false;
        return r ? r->getString(QStringLiteral("a"), got) : QStringLiteral("<none>");
    };
    bool ok = false;
    put(doc, "{\"a\":\"one\"}");
    {
        const CMetadataReadScope reads;
        EXPECT_EQ(memberA(ok), "one");
        // Written around the store, so the open scope isn't told and goes on answering with what
        // it found.
        put(doc, "{\"a\":\"two\"}"); // as another process would
        EXPECT_EQ(memberA(ok), "one");
        ASSERT_TRUE(QFile::remove(path(doc)));
        EXPECT_EQ(memberA(ok), "one");
        // The file is gone by now; within the scope the presence check answers from the same
        // finding as the reads, so the two can't contradict each other.
        EXPECT_TRUE(metadataFileExists(doc));
        {
            const CMetadataReadScope nested;
            EXPECT_EQ(memberA(ok), "one");
        }
        EXPECT_EQ(memberA(ok), "one") << "the inner scope ended the outer one's reads";
        // What a writer reads is the file's.
        EXPECT_FALSE(CHIntent::readMetadataFile(doc, ok));
        // From here to the end of the block reads go to the file although the scope is still open.
        // Being declared later, this object is destroyed before the scope.
        const CMetadataFreshReads fresh;
        EXPECT_EQ(memberA(ok), "<none>");
        EXPECT_FALSE(metadataFileExists(doc));
    }
    // Nothing the scope found outlives it.
    EXPECT_EQ(memberA(ok), "<none>");
    EXPECT_FALSE(metadataFileExists(doc));

    put(doc, "{\"a\":\"one\"}");
    {
        const CMetadataReadScope reads;
        EXPECT_EQ(memberA(ok), "one");
        HSharedPtr r(new CHIntent);
        r->setString(QStringLiteral("a"), QStringLiteral("three"));
        // The write goes to another document, yet the next read of Doc sees its change: a write by
        // this process drops the scope's findings for the other documents as well.
        CHIntent::writeMetadataFile(r, QStringLiteral("Other"), ok);
        ASSERT_TRUE(ok);
        put(doc, "{\"a\":\"two\"}");
        EXPECT_EQ(memberA(ok), "two") << "a write by this process drops what the scope found";
        ASSERT_TRUE(CHIntent::removeMetadataFile(doc));
        EXPECT_EQ(memberA(ok), "<none>");
        EXPECT_FALSE(metadataFileExists(doc));
    }

    // Nothing there, a dangling link, a directory: presence is the path's.
    ASSERT_TRUE(QFile::link(m_dir.filePath("nowhere.json"), path(QStringLiteral("Dangling"))));
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("Dir.json")));
    // The same answers are expected with and without a scope. The pointer lets the scope be opened
    // on condition and still last until the end of the round.
    for (const bool scoped : {false, true}) {
        SCOPED_TRACE(scoped);
        std::unique_ptr<CMetadataReadScope> reads;
        if (scoped)
            reads = std::make_unique<CMetadataReadScope>();
        EXPECT_FALSE(metadataFileExists(QStringLiteral("Missing")));
        // A link to nothing counts as present, since the question is whether the path is taken and
        // not whether it can be read.
        EXPECT_TRUE(metadataFileExists(QStringLiteral("Dangling")));
        EXPECT_TRUE(metadataFileExists(QStringLiteral("Dir")));
        EXPECT_TRUE(metadataFileExists(QStringLiteral("Other")));
    }

    // A member is present exactly when its conversion gives one, whatever
    // its kind; an empty name, a damaged or missing document have none.
    put(doc, "{\"n\":null,\"s\":\"x\",\"i\":5,\"b\":false,\"l\":[],\"o\":{},"
             "\"r\":[{\"a\":1}],\"\":1}");
    // An array at the root is valid JSON but no document, so no member can be present in it.
    put(QStringLiteral("Damaged"), "[1,2]");
    for (const bool scoped : {false, true}) {
        std::unique_ptr<CMetadataReadScope> reads;
        if (scoped)
            reads = std::make_unique<CMetadataReadScope>();
        for (const char *stem : {"Doc", "Damaged", "Missing"}) {
            for (const char *name : {"n", "s", "i", "b", "l", "o", "r", "", "absent"}) {
                SCOPED_TRACE(std::string(stem) + "." + name + (scoped ? " scoped" : ""));
                const HSharedPtr r =
                    CHIntent::readMetadataMember(QLatin1String(stem), QLatin1String(name), ok);
                // The record can be null, for the damaged and the missing document, so it is
                // tested before hasMember is called on it.
                EXPECT_EQ(metadataHasMember(QLatin1String(stem), QLatin1String(name)),
                          r && r->hasMember(QLatin1String(name)));
            }
        }
    }
}

// Under a directory watch what one scope found holds for the next scopes
// until the directory reports a change: whatever another process changes
// is what the next scope reads, a change the directory cannot report (a
// document that is a link, a file also linked from elsewhere, a directory
// reached through a link) included.
TEST_F(MetadataDir, UnderAWatchTheNextScopeSeesEveryChange)
{
    const QString doc = QStringLiteral("Doc");
    // Opens a scope for this one call and closes it again, so anything carried from one call to
    // the next is owed to the watch and not to a scope.
    const auto scopedA = [&doc]() {
        const CMetadataReadScope reads;
        bool ok = false;
        const HSharedPtr r = CHIntent::readMetadataMember(doc, QStringLiteral("a"), ok);
        bool got = false;
        const QString a = r ? r->getString(QStringLiteral("a"), got) : QStringLiteral("<none>");
        // The presence check answers from the same entry.
        EXPECT_EQ(metadataFileExists(doc), r != nullptr);
        return a;
    };
    const auto write = [](const QString &file, const QByteArray &bytes) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    };
    const QByteArray one("{\"a\":\"one\"}");
    const QByteArray two("{\"a\":\"two\"}");
    // Lies outside the metadata directory, so a write in here raises no event in the watched one.
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString target = outside.filePath(QStringLiteral("target.json"));
    const QString other = outside.filePath(QStringLiteral("other.json"));

    // setUp brings the document into its first state, before is what a scope then reads, change
    // acts around the store, and after is what the next scope has to read.
    struct Case {
        const char *name;
        std::function<void()> setUp; // the document "one", or none
        const char *before;
        std::function<void()> change; // as another process would
        const char *after;
    };
    const std::vector<Case> cases = {
        {"rewritten in place, same size", [&] { put(doc, one); }, "one", [&] { put(doc, two); },
         "two"},
        {"replaced by a rename", [&] { put(doc, one); }, "one",
         [&] {
             // Prepared under another name and moved over the document, the way an atomic write by
             // another process would do it.
             write(m_dir.filePath(QStringLiteral(".tmp")), two);
             ASSERT_EQ(::rename(QFile::encodeName(m_dir.filePath(QStringLiteral(".tmp"))),
                                QFile::encodeName(path(doc))),
                       0);
         },
         "two"},
        {"removed", [&] { put(doc, one); }, "one", [&] { QFile::remove(path(doc)); }, "<none>"},
        {"created", [&] { QFile::remove(path(doc)); }, "<none>", [&] { put(doc, two); }, "two"},
        {"a link whose target changes",
         [&] {
             // The target has to exist with its first content before the link is read, and the old
             // document has to go, since QFile::link doesn't replace an existing name.
             write(target, one);
             QFile::remove(path(doc));
             ASSERT_TRUE(QFile::link(target, path(doc)));
         },
         "one", [&] { write(target, two); }, "two"},
        {"a file also linked from elsewhere",
         [&] {
             // The previous case leaves a link here. Without the removal put would write through
             // it into the target instead of making a file of its own.
             QFile::remove(path(doc));
             put(doc, one);
             // link fails if the new name already exists.
             QFile::remove(other);
             ASSERT_EQ(::link(QFile::encodeName(path(doc)), QFile::encodeName(other)), 0);
         },
         "one", [&] { write(other, two); }, "two"},
        {"a hard link made after the first read",
         [&] {
             // Takes away the second name left by the previous case, so the document has a single
             // name at the first read and gets the other one only during the change.
             QFile::remove(other);
             put(doc, one);
         },
         "one",
         [&] {
             ASSERT_EQ(::link(QFile::encodeName(path(doc)), QFile::encodeName(other)), 0);
             write(other, two);
         },
         "two"},
        {"the directory made again", [&] { put(doc, one); }, "one",
         [&] {
             // A watch on the old directory can report nothing about the new one, even though both
             // have the same path.
             ASSERT_TRUE(QDir(m_dir.path()).removeRecursively());
             ASSERT_TRUE(QDir().mkpath(m_dir.path()));
             put(doc, two);
         },
         "two"},
    };
    // Stays in force to the end of the test, through the changes of metadata directory below as
    // well.
    const CMetadataWatch watch;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        EXPECT_EQ(scopedA(), c.before);
        // The first call reads the document and the second may answer from what that one found;
        // both have to agree, here and again after the change.
        EXPECT_EQ(scopedA(), c.before);
        c.change();
        EXPECT_EQ(scopedA(), c.after);
        EXPECT_EQ(scopedA(), c.after);
    }

    // A directory reached through a link: the link pointed elsewhere.
    QTemporaryDir first;
    QTemporaryDir second;
    ASSERT_TRUE(first.isValid() && second.isValid());
    const QString via = outside.filePath(QStringLiteral("via"));
    ASSERT_TRUE(QFile::link(first.path(), via));
    CHIntent::setMetadataDirectory(via);
    write(first.filePath(QStringLiteral("Doc.json")), one);
    write(second.filePath(QStringLiteral("Doc.json")), two);
    EXPECT_EQ(scopedA(), "one");
    // Neither of the two directories changes when the link is pointed elsewhere, so the change has
    // to be noticed at the path.
    ASSERT_TRUE(QFile::remove(via));
    ASSERT_TRUE(QFile::link(second.path(), via));
    EXPECT_EQ(scopedA(), "two");
    // Another directory is read as its own.
    CHIntent::setMetadataDirectory(first.path());
    EXPECT_EQ(scopedA(), "one");
    CHIntent::setMetadataDirectory(m_dir.path());
    // The last case above left "two" in the fixture's own directory.
    EXPECT_EQ(scopedA(), "two");

    // A parent swapped for a copy: the watched directory itself sees
    // nothing, the path names another one.
    QTemporaryDir top;
    ASSERT_TRUE(top.isValid());
    const QString meta = top.filePath(QStringLiteral("kiv/meta"));
    ASSERT_TRUE(QDir().mkpath(meta));
    CHIntent::setMetadataDirectory(meta);
    write(meta + QStringLiteral("/Doc.json"), one);
    EXPECT_EQ(scopedA(), "one");
    EXPECT_EQ(scopedA(), "one");
    // The watched directory moves along with its parent and keeps its inode and its content; only
    // the way to it has changed.
    ASSERT_EQ(::rename(QFile::encodeName(top.filePath(QStringLiteral("kiv"))),
                       QFile::encodeName(top.filePath(QStringLiteral("kiv.old")))),
              0);
    ASSERT_TRUE(QDir().mkpath(meta));
    write(meta + QStringLiteral("/Doc.json"), two);
    EXPECT_EQ(scopedA(), "two");
    // Leaves the setting on the fixture's directory before the temporary directories of this test
    // are deleted at the end of the body.
    CHIntent::setMetadataDirectory(m_dir.path());
}

// Only a regular file is a document: a FIFO or a directory at the path
// reads as none, at once.
TEST_F(MetadataDir, AnythingButARegularFileReadsAsNoDocument)
{
    // Opening a FIFO for reading normally blocks until a writer turns up, so a reader that didn't
    // guard against it would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path(QStringLiteral("Fifo"))).constData(), 0600), 0);
    ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("Dir.json")));
    for (const char *stem : {"Fifo", "Dir"}) {
        SCOPED_TRACE(stem);
        bool ok = true;
        EXPECT_FALSE(CHIntent::readMetadataMember(QLatin1String(stem), QStringLiteral("a"), ok));
        EXPECT_FALSE(ok);
        EXPECT_FALSE(CHIntent::readMetadataFile(QLatin1String(stem), ok));
        EXPECT_FALSE(ok);
        // Presence and readability are separate questions: something stands at the path, although
        // no document can be read from it.
        EXPECT_TRUE(metadataFileExists(QLatin1String(stem)));
    }
}
