// The typed and plain XML forms of records (writer goldens), the plain
// form read back into registered classes (conversions, repeated elements,
// text-only documents, malformed input) and the member copy.
#include "utilityrecords.h"

#include <QXmlStreamReader>

namespace {

class CXmlRecord : public CHIntentInheritor
{
public:
    CXmlRecord()
    {
        setClassName(QStringLiteral("CXmlRecord"));
        setLongLong(QStringLiteral("n"), 5);
        setBool(QStringLiteral("f"), true);
        // Called after the two members are declared, so the bookkeeping members follow them in the
        // written form.
        enablePersistence();
    }
    CHIntent *clone() const override { return new CXmlRecord(*this); }
    // clone() keeps the current values, whereas newInstance() gives the constructor's values
    // again.
    CHIntent *newInstance() const override { return new CXmlRecord(); }
};

// Declares one member of each type, for the reader's conversions.
class CXmlTyped : public CHIntentInheritor
{
public:
    // The starting values matter to the tests below. Text read for s is added after "default", an
    // unreadable number leaves d at 1.5, and the child in main counts as the first entry once more
    // are read.
    CXmlTyped()
    {
        setClassName(QStringLiteral("CXmlTyped"));
        setString(QStringLiteral("s"), QStringLiteral("default"));
        setLongLong(QStringLiteral("n"), 1);
        setDouble(QStringLiteral("d"), 1.5);
        setBool(QStringLiteral("f"), false);
        setIntList(QStringLiteral("il"), {});
        setDoubleList(QStringLiteral("dl"), {});
        setBoolList(QStringLiteral("bl"), {});
        setStringList(QStringLiteral("sl"), {});
        setHIntentList(QStringLiteral("parts"), {});
        const CUPart part;
        setHIntent(QStringLiteral("main"), &part);
    }
    CHIntent *clone() const override { return new CXmlTyped(*this); }
    CHIntent *newInstance() const override { return new CXmlTyped(); }
};

// The registrars are function-local statics, so calling this from several tests registers the
// classes once. It must run before text is read: for a class that is not registered the reader
// knows no declared types, and numbers stay text.
void registerXmlRecords()
{
    registerUtilityRecords();
    static const CHIntentRegistrar<CXmlRecord> record(QStringLiteral("CXmlRecord"));
    static const CHIntentRegistrar<CXmlTyped> typed(QStringLiteral("CXmlTyped"));
}

TEST(HIntentXmlForms, SmallRecordInBothForms)
{
    const CXmlRecord record;
    // The typed form writes each member with its type, bookkeeping included, puts strings in CDATA
    // and spells the boolean True.
    EXPECT_EQ(record.toXml(false).toStdString(),
              "\n<CHIntent CType=\"CXmlRecord\">\n"
              "  <Member Name=\"n\" Type=\"LongLong\">5</Member>\n"
              "  <Member Name=\"f\" Type=\"Bool\">True</Member>\n"
              "  <Member Name=\"h_id\" Type=\"LongLong\">-1</Member>\n"
              "  <Member Name=\"attachable_id\" Type=\"LongLong\">-1</Member>\n"
              "  <Member Name=\"attachable_type\" Type=\"String\"><![CDATA[]]></Member>\n"
              "  <Member Name=\"created_at\" Type=\"String\"><![CDATA[]]></Member>\n"
              "  <Member Name=\"update_at\" Type=\"String\"><![CDATA[]]></Member>\n"
              "  <Member Name=\"skunumber\" Type=\"String\"><![CDATA[]]></Member>\n"
              "</CHIntent>");
    // The plain form writes true in lower case and leaves out the ids, the attachable type and
    // both timestamps. Of the bookkeeping members it keeps skunumber, even when empty.
    EXPECT_EQ(record.toXml(true).toStdString(),
              "\n<CXmlRecord>\n  <n>5</n>\n  <f>true</f>\n  <skunumber></skunumber>\n"
              "</CXmlRecord>");
}

TEST(HIntentXmlForms, EveryTypeInBothForms)
{
    CHIntent record(QStringLiteral("Doc"));
    // In the plain form the ending __attr makes the member an attribute of the enclosing element,
    // with the ending removed. The typed form keeps it as an ordinary Member under its full name.
    record.setLongLong(QStringLiteral("id__attr"), 7);
    record.setString(QStringLiteral("lang__attr"), QStringLiteral("en \"x\" & <y>"));
    record.setDouble(QStringLiteral("small"), 0.1);
    // Doubles are written with six significant digits, so 1234567 becomes 1.23457e+06 and would
    // read back as 1234570.
    record.setDouble(QStringLiteral("big"), 1234567.0);
    record.setString(QStringLiteral("note"), QStringLiteral("a < b & c"));
    // The sequence ]]> would end a CDATA section early. The writer splits it over two sections,
    // the first ending after x]] and the second starting with >y, and a parser joins them again.
    record.setStringList(QStringLiteral("tags"), {QStringLiteral("a"), QStringLiteral("x]]>y")});
    // An empty list leaves no trace in the plain form, while the typed form writes an empty Member
    // element.
    record.setStringList(QStringLiteral("none"), {});
    record.setIntList(QStringLiteral("ints"), {1, -2});
    record.setDoubleList(QStringLiteral("doubles"), {2.5});
    record.setBoolList(QStringLiteral("flags"), {true, false});
    record.setHIntent(QStringLiteral("main"), makePart(QStringLiteral("m.rpm"), 3));
    record.setHIntentList(QStringLiteral("parts"), {makePart(QStringLiteral("p.rpm"), 4)});
    // The ending __value turns the member into bare text of the enclosing element, here abc right
    // before the closing tag.
    record.setString(QStringLiteral("text__value"), QStringLiteral("abc"));

    // Nested records take the member name as their tag, not their class name, and a list repeats
    // its tag for each entry with no element around them. The part class can therefore not be told
    // from the plain text itself.
    EXPECT_EQ(record.toXml(true).toStdString(),
              "\n<Doc id=\"7\" lang=\"en &quot;x&quot; &amp; &lt;y&gt;\">\n"
              "  <small>0.1</small>\n"
              "  <big>1.23457e+06</big>\n"
              "  <note>a &lt; b &amp; c</note>\n"
              "  <tags><![CDATA[a]]></tags>\n"
              "  <tags><![CDATA[x]]]]><![CDATA[>y]]></tags>\n"
              "  <ints>1</ints>\n"
              "  <ints>-2</ints>\n"
              "  <doubles>2.5</doubles>\n"
              "  <flags>true</flags>\n"
              "  <flags>false</flags>\n"
              "  <main>\n"
              "    <FileName>m.rpm</FileName>\n"
              "    <Size>3</Size>\n"
              "    <skunumber></skunumber>\n"
              "  </main>\n"
              "  <parts>\n"
              "    <FileName>p.rpm</FileName>\n"
              "    <Size>4</Size>\n"
              "    <skunumber></skunumber>\n"
              "  </parts>abc</Doc>");

    // The typed form is checked by pieces, so their order and whatever stands between them are not
    // covered here.
    const std::string typed = record.toXml(false).toStdString();
    for (const char *piece :
         {"<Member Name=\"id__attr\" Type=\"LongLong\">7</Member>",
          "<Member Name=\"small\" Type=\"Double\">0.1</Member>",
          "<Member Name=\"big\" Type=\"Double\">1.23457e+06</Member>",
          "<Member Name=\"tags\" Type=\"StringList\">\n    <string><![CDATA[a]]></string>",
          "<Member Name=\"none\" Type=\"StringList\"/>",
          "<Member Name=\"ints\" Type=\"IntList\">\n    <qlonglong>1</qlonglong>\n"
          "    <qlonglong>-2</qlonglong>\n  </Member>",
          "<Member Name=\"doubles\" Type=\"DoubleList\">\n    <double>2.5</double>",
          "<Member Name=\"flags\" Type=\"BoolList\">\n    <bool>true</bool>\n    "
          "<bool>false</bool>",
          "<Member Name=\"main\" Type=\"CHIntent\">\n    <CHIntent CType=\"CUPart\">\n"
          "      <Member Name=\"FileName\" Type=\"String\"><![CDATA[m.rpm]]></Member>",
          "<Member Name=\"parts\" Type=\"HIntentList\">\n    <CHIntent CType=\"CUPart\">",
          "<Member Name=\"text__value\" Type=\"String\"><![CDATA[abc]]></Member>"})
        EXPECT_NE(typed.find(piece), std::string::npos) << piece << "\nin\n" << typed;
}

TEST(HIntentXmlForms, ReaderConvertsByTheDeclaredTypes)
{
    registerXmlRecords();
    // The declaration and the comment before the root must be skipped. The elements then mix good
    // values, values of the wrong type, repeats and names that the class does not declare.
    const HSharedPtr record = CHIntent::fromXmlText(QStringLiteral(
        "<?xml version=\"1.0\"?><!-- engine --><CXmlTyped><n>12</n><d>x</d><f>TRUE</f>"
        "<il>3</il><il>x</il><il>-4</il><dl>0.5</dl><bl>true</bl><bl>0</bl><bl>5</bl>"
        "<sl>a</sl><sl><![CDATA[b]]>c</sl><s>7</s><s>8</s>"
        "<parts><FileName>p1</FileName></parts><parts><FileName>p2</FileName></parts>"
        "<main><FileName>m1</FileName></main><main><FileName>m2</FileName></main>"
        "<extra>e</extra><child><x>1</x></child></CXmlTyped>"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->className(), QStringLiteral("CXmlTyped"));
    bool ok = false;
    EXPECT_EQ(record->getLongLong(QStringLiteral("n"), ok), 12);
    EXPECT_EQ(record->getDouble(QStringLiteral("d"), ok), 1.5) << "no number: unchanged";
    EXPECT_TRUE(record->getBool(QStringLiteral("f"), ok));
    // The entry x is no number and is dropped without ending the list: 3, x, -4 gives 3 and -4.
    EXPECT_EQ(record->getIntList(QStringLiteral("il"), ok), IntList({3, -4}));
    EXPECT_EQ(record->getDoubleList(QStringLiteral("dl"), ok), DoubleList({0.5}));
    // The texts true, 0 and 5 give true, false and true, so a positive number counts as true.
    EXPECT_EQ(record->getBoolList(QStringLiteral("bl"), ok), BoolList({true, false, true}));
    // CDATA and ordinary text inside one element are joined, so b and c give the single entry bc.
    EXPECT_EQ(record->getStringList(QStringLiteral("sl"), ok), QStringList({"a", "bc"}));
    // A single string that already has a value becomes a list when elements for it are read, with
    // the old value first. The numbers 12 and TRUE above simply replaced their defaults.
    EXPECT_EQ(record->getStringList(QStringLiteral("s"), ok), QStringList({"default", "7", "8"}));
    ASSERT_EQ(record->listSize(QStringLiteral("parts")), 2);
    EXPECT_EQ(record->getHIntentListItem(QStringLiteral("parts"), 1, ok)
                  ->getString(QStringLiteral("FileName"), ok),
              QStringLiteral("p2"));
    // The single child behaves like the string: the member changes its kind to a list, with the
    // default child and the two that were read.
    ASSERT_EQ(record->memberKind(QStringLiteral("main")), CHIntent::HIntentListMember);
    EXPECT_EQ(record->listSize(QStringLiteral("main")), 3) << "the default child and both read";
    // An undeclared element holding just text becomes a string member. One that holds elements
    // becomes a nested record whose class name is its tag.
    EXPECT_EQ(record->getString(QStringLiteral("extra"), ok), QStringLiteral("e"));
    const HSharedPtr child = record->getHIntent(QStringLiteral("child"), ok);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->className(), QStringLiteral("child"));
    EXPECT_EQ(child->getString(QStringLiteral("x"), ok), QStringLiteral("1"));
}

TEST(HIntentXmlForms, BooleanTexts)
{
    registerXmlRecords();
    struct Case {
        const char *text;
        bool value;
    };
    // The word true is accepted in either case, and so are positive numbers. Zero, negative
    // numbers, other words and empty text give false. Unlike an unreadable double, such text is
    // not ignored, although the default of false hides the difference here.
    const Case cases[] = {{"1", true},   {"TRUE", true}, {"true", true}, {"0", false},
                          {"no", false}, {"7", true},    {"-1", false},  {"", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const HSharedPtr record = CHIntent::fromXmlText(
            QStringLiteral("<CXmlTyped><f>%1</f></CXmlTyped>").arg(QLatin1String(c.text)));
        ASSERT_TRUE(record);
        bool ok = false;
        EXPECT_EQ(record->getBool(QStringLiteral("f"), ok), c.value);
    }
}

TEST(HIntentXmlForms, UnregisteredAndTextOnlyDocuments)
{
    // The line breaks and blanks between the elements do not become text members. The repeated n
    // gives a list of strings, since no class declares it as a number.
    const HSharedPtr plain = CHIntent::fromXmlText(
        QStringLiteral("<CNotRegistered>\n  <n>7</n>\n  <n>8</n>\n</CNotRegistered>"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->className(), QStringLiteral("CNotRegistered"));
    bool ok = false;
    EXPECT_EQ(plain->getStringList(QStringLiteral("n"), ok), QStringList({"7", "8"}));

    // A root with nothing but text has no members to hold. It comes back as a record of class
    // anonymous with one member named after the tag.
    const HSharedPtr text = CHIntent::fromXmlText(QStringLiteral("<Text>hello</Text>"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->className(), QStringLiteral("anonymous"));
    EXPECT_EQ(text->getString(QStringLiteral("Text"), ok), QStringLiteral("hello"));

    // An element inside one of the same name ends at its own end tag.
    const HSharedPtr nested =
        CHIntent::fromXmlText(QStringLiteral("<a><a><b>1</b></a><c>2</c></a>"));
    ASSERT_TRUE(nested);
    // If the inner end tag closed the outer element, c would be lost or the document refused.
    EXPECT_EQ(nested->getString(QStringLiteral("c"), ok), QStringLiteral("2"));
    EXPECT_EQ(nested->getHIntent(QStringLiteral("a"), ok)->getString(QStringLiteral("b"), ok),
              QStringLiteral("1"));
}

TEST(HIntentXmlForms, MalformedInputGivesNull)
{
    // Both documents are well formed and differ mainly in depth, so the refusal of 300 levels and
    // the acceptance of 200 show a nesting limit somewhere between them.
    const QString deep = QString(QStringLiteral("<e>")).repeated(300) + "x" +
                         QString(QStringLiteral("</e>")).repeated(300);
    const QString fine = QString(QStringLiteral("<e>")).repeated(200) + "<v>x</v>" +
                         QString(QStringLiteral("</e>")).repeated(200);
    // Besides empty text, these cover an unclosed element, crossed end tags, a second root, text
    // after the root, text without markup and an attribute value without quotes.
    const QString cases[] = {"",
                             "   ",
                             "<a><b>1</b>",
                             "<a><b>1</a></b>",
                             "<a>1</a><b>2</b>",
                             "<a>1</a>junk",
                             "not xml",
                             "<a x=1></a>",
                             deep};
    for (const QString &text : cases) {
        SCOPED_TRACE(text.left(40).toStdString());
        EXPECT_FALSE(CHIntent::fromXmlText(text));
    }
    EXPECT_TRUE(CHIntent::fromXmlText(fine));
}

TEST(HIntentXmlForms, PlainFormReadsBack)
{
    registerXmlRecords();
    CXmlTyped record;
    record.setString(QStringLiteral("s"), QStringLiteral("it's <b> & \"c\""));
    record.setLongLong(QStringLiteral("n"), -42);
    record.setDouble(QStringLiteral("d"), 0.25);
    record.setBool(QStringLiteral("f"), true);
    record.setIntList(QStringLiteral("il"), {1, 2});
    record.setBoolList(QStringLiteral("bl"), {false, true});
    // Reading starts from a new CXmlTyped with its defaults, so the round trip is exact where the
    // value replaces the default or the list starts empty.
    const HSharedPtr back = CHIntent::fromXmlText(record.toXml(true));
    ASSERT_TRUE(back);
    bool ok = false;
    // The string is the exception: its text returns unchanged, quotes and ampersand included, but
    // behind the default, so the member is now a list of two.
    EXPECT_EQ(back->getStringList(QStringLiteral("s"), ok),
              QStringList({"default", "it's <b> & \"c\""}));
    EXPECT_EQ(back->getLongLong(QStringLiteral("n"), ok), -42);
    EXPECT_EQ(back->getDouble(QStringLiteral("d"), ok), 0.25);
    EXPECT_TRUE(back->getBool(QStringLiteral("f"), ok));
    EXPECT_EQ(back->getIntList(QStringLiteral("il"), ok), IntList({1, 2}));
    EXPECT_EQ(back->getBoolList(QStringLiteral("bl"), ok), BoolList({false, true}));
}

// Member names from JSON keys that are no XML names, and texts XML cannot
// carry, are left out with one line each; what is written parses and
// holds only the elements and attributes of the good members.
TEST(HIntentXmlForms, HostileNamesAndTextsAreLeftOut)
{
    const HSharedPtr record = CHIntent::fromJsonText(QStringLiteral(
        R"({"good": "1", "a><injected x=\"y\"": "2", "b c": "3", "x:y": "4", "": "5",
            "1st": "6", "ctl": "bell\u0007", "q\"__attr": "7", "ok__attr": "8",
            "child": {"k\"><evil/>": "9", "fine": "10"}, "list": ["a", "nul\u0000"],
            "\u0223new": "11", "\u00e9t\u00e9": "12"})"));
    ASSERT_TRUE(record);
    for (const bool plain : {true, false}) {
        SCOPED_TRACE(plain ? "plain" : "typed");
        ::testing::internal::CaptureStdout();
        const QString xml = record->toXml(plain);
        const QString out = QString::fromStdString(::testing::internal::GetCapturedStdout());
        // The output is read with Qt's own parser and not with fromXmlText(), so a fault shared by
        // the project's writer and reader could not hide.
        QXmlStreamReader reader(xml);
        QStringList elements;
        QStringList attributes;
        while (!reader.atEnd()) {
            if (reader.readNext() == QXmlStreamReader::StartElement) {
                elements << reader.name().toString();
                for (const QXmlStreamAttribute &a : reader.attributes())
                    attributes << a.name().toString();
            }
        }
        // atEnd() is also true after an error, so the loop can stop early. Without this check a
        // broken document might pass with just its first few elements.
        EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString() << "\n"
                                        << xml.toStdString();
        EXPECT_FALSE(elements.contains("injected"));
        EXPECT_FALSE(elements.contains("evil"));
        // XML 1.0 does not allow the character U+0007 even as a character reference, so escaping
        // it is no way out and the member has to go.
        EXPECT_FALSE(xml.contains(QChar(7)));
        EXPECT_TRUE(out.contains("member ctl of class anonymous cannot be written as XML"))
            << out.toStdString();
        // The exact lists are checked for the plain form alone, where member names become tags.
        // The typed form carries them in Name attributes of fixed elements.
        if (plain) {
            elements.sort();
            // A letter newer than Qt's reader's tables is left out; an old
            // one is kept.
            EXPECT_EQ(elements, (QStringList{"anonymous", "child", "fine", "good",
                                             QStringLiteral("\u00e9t\u00e9")}));
            // The ending __attr is removed before writing, which leaves ok. The other attribute
            // member has a quote in its name and is left out.
            EXPECT_EQ(attributes, QStringList{"ok"});
            EXPECT_EQ(out.count("cannot be written as XML"), 9) << out.toStdString();
        }
    }
}

TEST(HIntentXmlForms, MemberCopyLeavesOutBookkeepingAttributesAndExclusions)
{
    CUItem source;
    source.setString(QStringLiteral("Name"), QStringLiteral("bios"));
    source.setLongLong(QStringLiteral("Count"), 3);
    source.setInt(QStringLiteral("h_id"), 12);
    source.setString(QStringLiteral("skunumber"), QStringLiteral("SKU-9"));
    // Members for XML attributes are not copied, so this one must be missing from the target.
    source.setString(QStringLiteral("id__attr"), QStringLiteral("x"));
    HSharedPtr part = makePart(QStringLiteral("a.rpm"), 1);
    part->setInt(QStringLiteral("h_id"), 44);
    source.setHIntentList(QStringLiteral("Parts"), {part}, false);

    HSharedPtr target(new CHIntent(QStringLiteral("Target")));
    // The target's own id must survive the copy; taking over 12 from the source would make it
    // stand for another stored row.
    target->setInt(QStringLiteral("h_id"), 99);
    EXPECT_TRUE(source.copyMembersTo(target, {QStringLiteral("Count")}));
    // The target's own h_id comes first, then the copied members in the source's order. Count is
    // missing because it was excluded, and id__attr because of its ending. Of the bookkeeping
    // members skunumber is the one carried over.
    EXPECT_EQ(target->memberNames(), QStringList({"h_id", "Name", "Price", "Active", "Tags", "Main",
                                                  "Parts", "skunumber"}));
    bool ok = false;
    EXPECT_EQ(target->getInt(QStringLiteral("h_id"), ok), 99);
    EXPECT_EQ(target->getString(QStringLiteral("skunumber"), ok), QStringLiteral("SKU-9"));
    const HSharedPtr copied = target->getHIntentListItem(QStringLiteral("Parts"), 0, ok);
    ASSERT_TRUE(copied);
    // The target gets its own child object, so a later change to it does not reach the source's
    // part. With h_id reset from 44 to -1, it no longer claims the row of the original.
    EXPECT_NE(copied.data(), part.data());
    EXPECT_EQ(copied->getInt(QStringLiteral("h_id"), ok), -1) << "a new, unsaved child";
    EXPECT_EQ(copied->getString(QStringLiteral("FileName"), ok), QStringLiteral("a.rpm"));

    const HSharedPtr onlyBookkeeping(new CHIntent(QStringLiteral("B")));
    onlyBookkeeping->setInt(QStringLiteral("h_id"), 1);
    // A false result also covers the case where nothing was left to copy: the one member here is
    // h_id, which is never carried over. A null source or a null target gives false as well.
    EXPECT_FALSE(CHIntent::copyMembers(onlyBookkeeping, target, {}));
    EXPECT_FALSE(CHIntent::copyMembers(HSharedPtr(), target, {}));
    EXPECT_FALSE(CHIntent::copyMembers(onlyBookkeeping, HSharedPtr(), {}));
}

} // namespace
