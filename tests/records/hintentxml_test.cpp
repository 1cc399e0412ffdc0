// The XML reader: element trees to records, merging of repeated names,
// bounds on bad input.
#include "hintent.h"

#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

namespace {

// A compact picture of a record tree: Class{name=S"text",name=L[..],
// name=H<Class{..}>,name=HL[..]}, members in their order.
QString describe(const HSharedPtr &record)
{
    // A failed read thus shows up as "null" in the comparison instead of a crash, and a null
    // nested member would appear as H<null>.
    if (!record)
        return QStringLiteral("null");
    QStringList parts;
    bool ok = false;
    for (const QString &name : record->memberNames()) {
        QString value;
        // The kind picks both the getter and the letter, so a lone text S"a" and a one-item list
        // L[a] give different pictures. The getters' ok flag is not checked here; a wrong value
        // shows in the compared text instead.
        switch (record->memberKind(name)) {
        case CHIntent::StringMember:
            value = QLatin1String("S\"") + record->getString(name, ok) + QLatin1Char('"');
            break;
        case CHIntent::StringListMember:
            value = QLatin1String("L[") + record->getStringList(name, ok).join(QLatin1Char(',')) +
                    QLatin1Char(']');
            break;
        case CHIntent::HIntentMember:
            value = QLatin1String("H<") + describe(record->getHIntent(name, ok)) + QLatin1Char('>');
            break;
        case CHIntent::HIntentListMember: {
            QStringList items;
            for (const HSharedPtr &item : record->getHIntentList(name, ok)) {
                // An extra check beyond the picture: items of a record list must point back to the
                // record that holds them. The back pointer of a single H member is not checked
                // here.
                EXPECT_EQ(item->parent(), record.data());
                items << describe(item);
            }
            value = QLatin1String("HL[") + items.join(QLatin1Char(',')) + QLatin1Char(']');
            break;
        }
        default:
            // No expected picture contains a question mark, so a member of another kind fails the
            // comparison.
            value = QStringLiteral("?");
        }
        parts << name + QLatin1Char('=') + value;
    }
    return record->className() + QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

HSharedPtr readText(const QByteArray &xml)
{
    QXmlStreamReader reader(xml);
    return CHIntent::fromXmlStream(reader);
}

// Builds one chain of elements around a single text: depth 2 gives <e><e>x</e></e>, where the
// outer e is the root and counts as level 1.
QByteArray nestedElements(int depth)
{
    QByteArray xml;
    for (int i = 0; i < depth; ++i)
        xml += "<e>";
    xml += "x";
    for (int i = 0; i < depth; ++i)
        xml += "</e>";
    return xml;
}

} // namespace

// An element with neither attributes nor child elements becomes a plain text in its parent; as a
// root it has no parent, so a record of class "anonymous" holds it. Other elements become records:
// child elements first, then attributes with the suffix __attr, then the element's own text under
// its name plus __value. That text is kept untrimmed when there are attributes, so <a k="v"> with
// an indented child holds "\n  \n", while the same element without attributes has no a__value.
TEST(HIntentXml, Trees)
{
    // The first element of a name decides how later ones merge. After a text, the member stays
    // textual: a, then <i k="1">b</i>, then <i><c/></i> give L[a,b,], the last item empty because
    // that element has no text of its own. After a structured element the member holds records,
    // and a later plain text is dropped.
    const struct {
        const char *label;
        const char *xml;
        const char *expected;
    } cases[] = {
        {"the example",
         "<report><version value=\"1.0\" revision=\"7\"/><item>a</item><item>b</item>"
         "<note lang=\"en\">x</note></report>",
         "report{version=H<version{value__attr=S\"1.0\",revision__attr=S\"7\"}>,item=L[a,b],"
         "note=H<note{lang__attr=S\"en\",note__value=S\"x\"}>}"},
        {"leaf root", "<?xml version=\"1.0\"?><root>text</root>", "anonymous{root=S\"text\"}"},
        {"empty leaf root", "<root/>", "anonymous{root=S\"\"}"},
        {"attributes and children keep the indentation", "<a k=\"v\">\n  <b>1</b>\n</a>",
         "a{b=S\"1\",k__attr=S\"v\",a__value=S\"\n  \n\"}"},
        {"no attributes, no text of its own", "<a>\n  <b>1</b>\n</a>", "a{b=S\"1\"}"},
        {"one of a name stays a text", "<r><i>a</i></r>", "r{i=S\"a\"}"},
        {"three of a name", "<r><i>a</i><i>b</i><i/></r>", "r{i=L[a,b,]}"},
        {"structured after a leaf gives its text", "<r><i>a</i><i k=\"1\">b</i><i><c/></i></r>",
         "r{i=L[a,b,]}"},
        {"leaf after a structured one is dropped", "<r><i k=\"1\"/><i>t</i></r>",
         "r{i=HL[i{k__attr=S\"1\"}]}"},
        {"structured ones make a list", "<r><i k=\"1\"/><i k=\"2\"/><i>t</i><i k=\"3\"/></r>",
         "r{i=HL[i{k__attr=S\"1\"},i{k__attr=S\"2\"},i{k__attr=S\"3\"}]}"},
        {"a child of the element's own name", "<a><a>inner</a><b>after</b></a>",
         "a{a=S\"inner\",b=S\"after\"}"},
        {"same-name nesting three deep", "<a><a><a>x</a><z/></a><b>y</b></a>",
         "a{a=H<a{a=S\"x\",z=S\"\"}>,b=S\"y\"}"},
        {"namespace prefixes do not reach names",
         "<r xmlns:p=\"urn:p\" xmlns:q=\"urn:q\"><p:item>1</p:item><q:item "
         "p:k=\"v\">2</q:item></r>",
         "r{item=L[1,2]}"},
        {"default namespace", "<r xmlns=\"urn:x\"><i>1</i></r>", "r{i=S\"1\"}"},
        {"CDATA and entities are text", "<a k=\"1\">x<![CDATA[<y>]]>&amp;&#65;&lt;</a>",
         "a{k__attr=S\"1\",a__value=S\"x<y>&A<\"}"},
        {"comments and processing instructions are not",
         "<!-- head --><?pi x?><r>a<!--c-->b<?p q?>c</r><!-- tail -->", "anonymous{r=S\"abc\"}"},
        {"document type declaration before the root",
         "<!DOCTYPE r [<!ENTITY e \"ent\">]><r>&e;</r>", "anonymous{r=S\"ent\"}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(describe(readText(c.xml)), QString::fromUtf8(c.expected));
    }
}

TEST(HIntentXml, MalformedGivesNull)
{
    // A record may only be returned once the whole input has been read: <a/><b/> and <a/>junk
    // start with a complete root and still must give null. In the entity case each level
    // multiplies by ten, from 10 characters in a to 1,000,000 in f, so the ten references in r
    // stand for 10,000,000 characters.
    const QByteArray cases[] = {
        "",
        "   ",
        "<a>",
        "<a></b>",
        "<a><b></a>",
        "<a>text",
        "plain text",
        "<p:a/>",
        "<r><p:i/></r>",
        "<a x='1' x='2'/>",
        "<a>&undefined;</a>",
        "<a/><b/>",
        "<a/>junk",
        "<a>\x01</a>",
        "<!-- only a comment -->",
        // Entity expansion beyond the reader's bound.
        "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
        "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d "
        "\"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
        "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f "
        "\"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">]>"
        "<r>&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;</r>",
    };
    for (const QByteArray &xml : cases) {
        // Cut to 60 bytes so that the long entity case does not flood the failure output.
        SCOPED_TRACE(xml.left(60).constData());
        EXPECT_TRUE(readText(xml).isNull());
    }
}

TEST(HIntentXml, DepthBound)
{
    // The limit is inclusive: 256 nested elements are read and the 257th makes the whole result
    // null. The input of 100000 levels checks that the descent stops at the limit, since recursion
    // that deep could exhaust the stack.
    const HSharedPtr at256 = readText(nestedElements(256));
    ASSERT_TRUE(at256);
    EXPECT_EQ(at256->className(), QStringLiteral("e"));
    EXPECT_TRUE(readText(nestedElements(257)).isNull());
    EXPECT_TRUE(readText(nestedElements(100000)).isNull());
}

TEST(HIntentXml, ReadElementIntoAGivenParent)
{
    QXmlStreamReader reader(QByteArray("<list><i k=\"1\"/><i>t</i></list>"));
    // Skips the start of the document and stops on <list>; the next token is then the first i, the
    // position from which readXmlElement is called.
    while (!reader.isStartElement())
        reader.readNext();
    reader.readNext(); // <i k="1">
    CHIntent parent(QStringLiteral("P"));
    // The parent already holds a text under the same name, so the element read next has to merge
    // with it rather than become a new member.
    parent.setString(QStringLiteral("i"), QStringLiteral("before"));
    bool error = false;
    // The two results differ on purpose: the returned record keeps the attribute k, while the
    // parent, already textual for i, takes only the element's text, which is empty here.
    const HSharedPtr r = CHIntent::readXmlElement(reader, QStringLiteral("i"), &parent, error);
    // Checked before the getters below, which reuse the same variable as their own flag.
    EXPECT_FALSE(error);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getString(QStringLiteral("k__attr"), error), QStringLiteral("1"));
    EXPECT_EQ(parent.getStringList(QStringLiteral("i"), error),
              (QStringList{QStringLiteral("before"), QString()}))
        << "merged into the parent's text";
}

TEST(HIntentXml, Files)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    EXPECT_TRUE(CHIntent::fromXmlFile(QString()).isNull());
    EXPECT_TRUE(CHIntent::fromXmlFile(dir.filePath(QStringLiteral("missing.xml"))).isNull());
    EXPECT_TRUE(CHIntent::fromXmlFile(dir.path()).isNull()) << "a directory";

    const QString latin1 = dir.filePath(QStringLiteral("latin1.xml"));
    QFile f(latin1);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The bytes e9 and fc are é and ü only in the declared ISO-8859-1 and are not valid UTF-8
    // here, so the declaration has to be honoured.
    f.write(
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<r n=\"caf\xe9\">\r\n<i>\xfc</i></r>");
    // Closing flushes the buffered text, so the reader below sees the complete file.
    f.close();
    const HSharedPtr r = CHIntent::fromXmlFile(latin1);
    ASSERT_TRUE(r);
    bool ok = false;
    EXPECT_EQ(r->getString(QStringLiteral("n__attr"), ok), QString::fromUtf8("café"));
    EXPECT_EQ(r->getString(QStringLiteral("i"), ok), QString::fromUtf8("ü"));
    // XML turns the \r\n after the root's start tag into a single \n. The text is kept at all
    // because r has an attribute.
    EXPECT_EQ(r->getString(QStringLiteral("r__value"), ok), QStringLiteral("\n"));
}

// Many repeated elements: each merge appends in place (a copy per
// append would make this run for minutes).
TEST(HIntentXml, ManyRepeatedElements)
{
    QByteArray xml("<r>");
    // The attribute makes i a list of records, while t becomes a list of texts, so both kinds of
    // append are exercised. Copying the list each time would mean about 1.25 billion item copies
    // per name.
    for (int i = 0; i < 50000; ++i)
        xml += "<i k=\"1\"/><t>x</t>";
    xml += "</r>";
    const HSharedPtr r = readText(xml);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->listSize(QStringLiteral("i")), 50000);
    EXPECT_EQ(r->listSize(QStringLiteral("t")), 50000);
}
