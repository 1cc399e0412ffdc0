// The utility's XML forms of records: the typed form (every member with
// its type), the plain form (members as elements, "__attr" members as
// attributes, a "__value" member as the element's own text) and a reader
// of the plain form into registered classes; and the member copy.
#include "hintent.h"

#include "dbprint.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace {

// Deeper nesting is refused as malformed input.
constexpr int kMaxXmlDepth = 256;

// Both markers are looked for with contains, so they count anywhere in a member name and not only
// at its end. Members carrying "__attr" are left out by copyMembersTo as well as by the element
// loop of writeXml, while "__value" members are copied like others.
const QLatin1String kAttr("__attr");
const QLatin1String kValue("__value");

// Used by both written forms, so 1234567.0 goes out as "1.23457e+06" and a reader gets 1234570
// back, not the stored value.
QString doubleText(double value)
{
    // As "%g": six significant digits, always with a '.'.
    return QString::number(value, 'g', 6);
}

// These exact names are left out of the plain form and of member copies. The typed form does not
// ask here and writes them like other members.
bool isFiveBookkeeping(const QString &name)
{
    return name == QLatin1String("h_id") || name == QLatin1String("attachable_id") ||
           name == QLatin1String("attachable_type") || name == QLatin1String("created_at") ||
           name == QLatin1String("update_at");
}

// The boolean of an element's text: a decimal of 1 or more, or "true".
bool textToBool(const QString &text)
{
    bool number = false;
    const qlonglong value = text.toLongLong(&number);
    // A number decides alone: "2" is true, "0" and "-1" are false. Text that is not a whole number
    // in the 64-bit range, such as "1.5", falls through to the word test and gives false.
    if (number)
        return value >= 1;
    return text.toLower() == QLatin1String("true");
}

// Characters XML 1.0 can carry; others would make the text unreadable.
bool isXmlChar(uint c)
{
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Two passes are needed: the first checks whole code points, the second checks that the UTF-16
// units pair up.
bool isXmlText(const QString &text)
{
    for (uint c : text.toUcs4())
        if (!isXmlChar(c))
            return false;
    // A lone surrogate does not survive toUcs4 as itself.
    for (int i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        if (ch.isHighSurrogate()) {
            // A high surrogate is good only with a low one right behind it. The index then steps
            // over that partner, which would otherwise be taken for a lone low surrogate below.
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())
                return false;
            ++i;
        } else if (ch.isLowSurrogate()) {
            return false;
        }
    }
    return true;
}

// An element or attribute name: a letter or "_" first, then letters,
// digits, "_", "-" or "."; no colon, so no namespace prefix is implied.
bool isXmlName(const QString &name)
{
    // The empty test has to come first, because at(0) below needs at least one character.
    if (name.isEmpty() || !isXmlText(name))
        return false;
    const QChar first = name.at(0);
    if (!first.isLetter() && first != QLatin1Char('_'))
        return false;
    bool ascii = true;
    // The loop goes by UTF-16 unit, and half of a surrogate pair is neither letter nor number. A
    // name with a character beyond U+FFFF is therefore refused here and never reaches the reader
    // test.
    for (const QChar c : name) {
        if (!c.isLetterOrNumber() && c != QLatin1Char('_') && c != QLatin1Char('-') &&
            c != QLatin1Char('.'))
            return false;
        ascii = ascii && c.unicode() < 0x80;
    }
    if (ascii)
        return true;
    // Qt's reader takes its name characters from older Unicode tables than
    // QChar's: a letter assigned since then would make the whole text
    // unreadable, so a name beyond ASCII is only what that reader accepts.
    QXmlStreamReader reader(QLatin1Char('<') + name + QStringLiteral("/>"));
    // The name is tried as the single element of a tiny document. The reader has to run to its
    // end, since an error is known only after the tokens have been read.
    while (!reader.atEnd())
        reader.readNext();
    return !reader.hasError();
}

// Only text can hold characters XML cannot carry, so numbers and booleans pass as they are. Child
// records pass too, because their members are checked when the child itself is written. One bad
// item refuses the whole string list, not just that item.
bool isXmlValue(const QVariant &value)
{
    if (value.userType() == QMetaType::QString ||
        value.userType() == qMetaTypeId<CHIntent::Utf8Text>())
        return isXmlText(value.toString());
    if (value.userType() == QMetaType::QStringList) {
        for (const QString &item : value.toStringList())
            if (!isXmlText(item))
                return false;
    }
    return true;
}

void printSkipped(const QString &className, const QString &member)
{
    // Names come here because they may hold characters unfit for output, so they are
    // percent-encoded: a 0x01 byte prints as "%01", while blanks, "_", "-" and "." stay readable.
    // The temporary byte arrays live until the call ends, which keeps both constData pointers
    // valid.
    kivDbPrint("XML write : member %s of class %s cannot be written as XML and is left out\n",
               member.toUtf8().toPercentEncoding(" _-.").constData(),
               className.toUtf8().toPercentEncoding(" _-.").constData());
}

} // namespace

// The result is the bare root element without an XML declaration, as no start of document is
// written. In the plain form the empty element name makes writeXml fall back to the class name for
// the root.
QString CHIntent::toXml(bool plainForm) const
{
    QString text;
    QXmlStreamWriter writer(&text);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(2);
    if (plainForm)
        writeXml(writer, QString());
    else
        writeTypedXml(writer);
    return text;
}

// Writes one "CHIntent" element per record with a "Member" element for each member, and calls
// itself for child records. Member names travel as attribute values here, so they need only be
// legal text and not legal XML names, unlike in writeXml.
void CHIntent::writeTypedXml(QXmlStreamWriter &writer) const
{
    writer.writeStartElement(QStringLiteral("CHIntent"));
    writer.writeAttribute(QStringLiteral("CType"),
                          isXmlText(m_className) ? m_className : QString());
    for (const auto &m : m_members) {
        if (!m->value.isValid())
            continue;
        if (!isXmlText(m->name) || !isXmlValue(m->value)) {
            printSkipped(m_className, m->name);
            continue;
        }
        writer.writeStartElement(QStringLiteral("Member"));
        // Name and Type must both be written before any content, as the stream writer takes
        // attributes only directly after the start of an element.
        writer.writeAttribute(QStringLiteral("Name"), m->name);
        const QVariant &value = m->value;
        switch (kindOf(value)) {
        case LongLongMember:
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("LongLong"));
            writer.writeCharacters(QString::number(value.toLongLong()));
            break;
        case BoolMember:
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("Bool"));
            writer.writeCharacters(value.toBool() ? QStringLiteral("True")
                                                  : QStringLiteral("False"));
            break;
        case DoubleMember:
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("Double"));
            writer.writeCharacters(doubleText(value.toDouble()));
            break;
        case StringMember:
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("String"));
            // CDATA keeps markup characters in the text readable as they are; the writer itself
            // splits a "]]>" inside the value over two sections.
            writer.writeCDATA(value.toString());
            break;
        case StringListMember:
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("StringList"));
            for (const QString &item : value.toStringList()) {
                writer.writeStartElement(QStringLiteral("string"));
                writer.writeCDATA(item);
                writer.writeEndElement();
            }
            break;
        case IntListMember:
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("IntList"));
            for (qint64 item : value.value<IntList>())
                writer.writeTextElement(QStringLiteral("qlonglong"), QString::number(item));
            break;
        case DoubleListMember:
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("DoubleList"));
            for (double item : value.value<DoubleList>())
                writer.writeTextElement(QStringLiteral("double"), doubleText(item));
            break;
        case BoolListMember:
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("BoolList"));
            for (bool item : value.value<BoolList>())
                writer.writeTextElement(QStringLiteral("bool"),
                                        item ? QStringLiteral("true") : QStringLiteral("false"));
            break;
        case HIntentListMember:
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("HIntentList"));
            // Null entries are passed over, so the written list can be shorter than the held one.
            for (const HSharedPtr &child : value.value<HIntentList>())
                if (child)
                    child->writeTypedXml(writer);
            break;
        case HIntentMember: {
            writer.writeAttribute(QStringLiteral("Type"), QStringLiteral("CHIntent"));
            if (const HSharedPtr child = value.value<HSharedPtr>())
                child->writeTypedXml(writer);
            break;
        }
        default:
            break;
        }
        writer.writeEndElement();
    }
    writer.writeEndElement();
}

// Must run right after the element's start and before any text or child, the only place where
// attributes can be added. A member "id__attr" holding "7" becomes id="7".
void CHIntent::writeXmlAttributes(QXmlStreamWriter &writer) const
{
    for (const auto &m : m_members) {
        if (!m->name.contains(kAttr))
            continue;
        QString name = m->name;
        name.remove(kAttr);
        const QString value = m->value.toString();
        if (!isXmlName(name) || !isXmlText(value)) {
            printSkipped(m_className, m->name);
            continue;
        }
        writer.writeAttribute(name, value);
    }
}

// Child records are written under the name of the member that holds them, so their own class name
// does not appear in this form. Only the root, called with an empty elementName, shows its class.
void CHIntent::writeXml(QXmlStreamWriter &writer, const QString &elementName) const
{
    const QString element = elementName.isEmpty() ? m_className : elementName;
    // The root's name is its class name; one that is no XML name is
    // written as the class-less "anonymous" the reader gives a nameless root.
    writer.writeStartElement(isXmlName(element) ? element : QStringLiteral("anonymous"));
    writeXmlAttributes(writer);
    for (const auto &m : m_members) {
        const QString &name = m->name;
        const QVariant &value = m->value;
        if (isFiveBookkeeping(name) || name.contains(kAttr) || !value.isValid())
            continue;
        // Member names may come from JSON keys: only XML names become
        // elements, so no name can add markup of its own.
        if ((!name.contains(kValue) && !isXmlName(name)) || !isXmlValue(value)) {
            // Only this member is dropped, with a message; the rest of the record is still
            // written.
            printSkipped(m_className, name);
            continue;
        }
        switch (kindOf(value)) {
        case LongLongMember:
            writer.writeTextElement(name, QString::number(value.toLongLong()));
            break;
        case BoolMember:
            writer.writeTextElement(name, value.toBool() ? QStringLiteral("true")
                                                         : QStringLiteral("false"));
            break;
        case DoubleMember:
            writer.writeTextElement(name, doubleText(value.toDouble()));
            break;
        case StringMember:
            // This text belongs to the enclosing element, so the member name is not written. A
            // record "p" with id__attr "7" and p__value "hi" comes out as <p id="7">hi</p>.
            if (name.contains(kValue))
                writer.writeCharacters(value.toString());
            else
                writer.writeTextElement(name, value.toString());
            break;
        case StringListMember:
            // A list has no element of its own: "tag" with a and b gives two "tag" elements side
            // by side, and an empty list leaves no trace. A reader can tell a list only by the
            // repeated name.
            for (const QString &item : value.toStringList()) {
                writer.writeStartElement(name);
                writer.writeCDATA(item);
                writer.writeEndElement();
            }
            break;
        case IntListMember:
            for (qint64 item : value.value<IntList>())
                writer.writeTextElement(name, QString::number(item));
            break;
        case DoubleListMember:
            for (double item : value.value<DoubleList>())
                writer.writeTextElement(name, doubleText(item));
            break;
        case BoolListMember:
            for (bool item : value.value<BoolList>())
                writer.writeTextElement(name,
                                        item ? QStringLiteral("true") : QStringLiteral("false"));
            break;
        case HIntentListMember:
            for (const HSharedPtr &child : value.value<HIntentList>())
                if (child)
                    child->writeXml(writer, name);
            break;
        case HIntentMember:
            if (const HSharedPtr child = value.value<HSharedPtr>())
                child->writeXml(writer, name);
            break;
        default:
            break;
        }
    }
    writer.writeEndElement();
}

namespace {

// Stores element name with its record (or, without one, its text) into
// the parent, converting by the parent's declared member type.
void storeElement(CHIntent &parent, const QString &name, const HSharedPtr &record,
                  const QString &text)
{
    bool ok = false;
    // The kind the parent holds at this moment decides, so the same element name can take another
    // branch the second time it occurs. Three "tag" texts a, b, c on a record without that member
    // go through NoMember as a string, StringMember as the list a, b, and StringListMember, which
    // appends c.
    switch (parent.memberKind(name)) {
    case CHIntent::NoMember:
        if (record)
            parent.setHIntent(name, record, false);
        else
            parent.setString(name, text);
        break;
    case CHIntent::BoolMember:
        parent.setBool(name, textToBool(text));
        break;
    case CHIntent::DoubleMember: {
        const double value = text.toDouble(&ok);
        // Text that does not parse leaves the member as it was, without raising an error. The
        // integer and list cases below follow the same rule; booleans have no such case, as
        // textToBool gives an answer for every text.
        if (ok)
            parent.setDouble(name, value);
        break;
    }
    case CHIntent::LongLongMember: {
        const qlonglong value = text.toLongLong(&ok);
        if (ok)
            parent.setLongLong(name, value);
        break;
    }
    case CHIntent::IntListMember: {
        const qlonglong value = text.toLongLong(&ok);
        if (ok)
            parent.appendInt(name, value);
        break;
    }
    case CHIntent::BoolListMember:
        parent.appendBool(name, textToBool(text));
        break;
    case CHIntent::DoubleListMember: {
        const double value = text.toDouble(&ok);
        if (ok)
            parent.appendDouble(name, value);
        break;
    }
    case CHIntent::StringMember: {
        // A repeated element becomes a list.
        const QString old = parent.getString(name, ok);
        (void)parent.removeMember(name); // read just above
        parent.setStringList(name, QStringList{old, text});
        break;
    }
    case CHIntent::StringListMember:
        parent.appendString(name, text);
        break;
    case CHIntent::HIntentMember: {
        // The shared pointer keeps the first child alive while its member is removed and the list
        // that takes its place is built.
        const HSharedPtr old = parent.getHIntent(name, ok);
        HIntentList list;
        if (old)
            list << old;
        if (record)
            list << record;
        (void)parent.removeMember(name); // read just above
        parent.setHIntentList(name, list, false);
        break;
    }
    case CHIntent::HIntentListMember:
        if (record)
            parent.appendHIntent(name, record, false);
        break;
    default:
        break;
    }
}

// Reads one element up to and including its end tag and stores it into parent, if there is one. A
// null return is normal for an element without children, so only the error flag tells a failure.
// With a name given, the reader must already stand on that element's start; an empty name is
// filled with the root's.
HSharedPtr readElementAt(QXmlStreamReader &reader, QString &name, const HSharedPtr &parent,
                         bool &error, int depth)
{
    // The root counts as depth 1, so 256 levels are read and the 257th is refused. This bounds the
    // recursion whatever the input holds.
    if (depth > kMaxXmlDepth) {
        reader.raiseError(QStringLiteral("Elements nested deeper than %1").arg(kMaxXmlDepth));
        error = true;
        return HSharedPtr();
    }
    if (name.isEmpty()) {
        // The root: the first element, past comments and the like.
        while (!reader.isStartElement()) {
            reader.readNext();
            if (reader.hasError() || reader.atEnd()) {
                error = true;
                return HSharedPtr();
            }
        }
        name = reader.name().toString();
    }
    HSharedPtr record;
    QString text;
    bool inText = false;
    for (;;) {
        // Each child consumes its own end, so the next end is this
        // element's own, even when a child has the same name.
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (reader.hasError() || token == QXmlStreamReader::Invalid ||
            token == QXmlStreamReader::EndDocument) {
            error = true;
            return HSharedPtr();
        }
        if (token == QXmlStreamReader::StartElement) {
            // A record is made only at the first child, with the element name choosing the class.
            // It must exist before the child is read, because the child stores itself into it; the
            // value returned by the inner call is not needed.
            if (!record)
                record = HSharedPtr(CHIntent::createInstance(name, true));
            QString childName = reader.name().toString();
            readElementAt(reader, childName, record, error, depth + 1);
            if (error)
                return HSharedPtr();
            // Makes the next text start afresh: <a>x<b/>y</a> leaves "y". A comment does not touch
            // the flag, so x<!-- c -->y still gives "xy".
            inText = false;
        } else if (token == QXmlStreamReader::Characters) {
            // Adjacent pieces (text and CDATA) are one text; text after a
            // child replaces what came before it.
            if (!inText)
                text.clear();
            text += reader.text();
            inText = true;
        } else if (token == QXmlStreamReader::EndElement) {
            if (parent)
                storeElement(*parent, name, record, text);
            break;
        }
    }
    // A root without children has no record to return, so its text is put into a class-less one
    // under the root's name: <count>5</count> gives an "anonymous" record whose member count is
    // "5".
    if (!parent && !record) {
        record = HSharedPtr(new CHIntent(QStringLiteral("anonymous")));
        record->setString(name, text);
    }
    return record;
}

} // namespace

HSharedPtr CHIntent::readXmlElement(QXmlStreamReader &reader, QString &elementName,
                                    const HSharedPtr &parent, bool &error)
{
    return readElementAt(reader, elementName, parent, error, 1);
}

HSharedPtr CHIntent::fromXmlText(const QString &text)
{
    if (text.isEmpty())
        return HSharedPtr();
    QXmlStreamReader reader(text);
    while (!reader.atEnd() && !reader.hasError() && !reader.isStartDocument())
        reader.readNext();
    QString name;
    bool error = false;
    // The empty name asks for the search for the root, and the null parent means the record is
    // only returned, not stored anywhere.
    const HSharedPtr record = readXmlElement(reader, name, HSharedPtr(), error);
    if (error)
        return HSharedPtr();
    // What follows the root must be well-formed too.
    while (!reader.atEnd())
        reader.readNext();
    // A second root, as in <a/><b/>, shows up only as a reader error in the loop above, so the
    // record already built is given up here.
    return reader.hasError() ? HSharedPtr() : record;
}

// Members go over one by one through the getter and setter of their kind. The result tells whether
// a member passed the name filter; a null target or a record with only filtered names gives false.
bool CHIntent::copyMembersTo(const HSharedPtr &target, const QStringList &excluded) const
{
    if (!target)
        return false;
    bool copied = false;
    for (const auto &m : m_members) {
        const QString &name = m->name;
        if (isFiveBookkeeping(name) || name.contains(kAttr) || excluded.contains(name))
            continue;
        copied = true;
        bool ok = false;
        switch (kindOf(m->value)) {
        case LongLongMember:
            target->setLongLong(name, getLongLong(name, ok));
            break;
        case BoolMember:
            target->setBool(name, getBool(name, ok));
            break;
        case DoubleMember:
            target->setDouble(name, getDouble(name, ok));
            break;
        case StringMember:
            target->setString(name, getString(name, ok));
            break;
        case StringListMember:
            target->setStringList(name, getStringList(name, ok));
            break;
        case IntListMember:
            target->setIntList(name, getIntList(name, ok));
            break;
        case DoubleListMember:
            target->setDoubleList(name, getDoubleList(name, ok));
            break;
        case BoolListMember:
            target->setBoolList(name, getBoolList(name, ok));
            break;
        case HIntentListMember:
            target->setHIntentList(name, getHIntentList(name, ok), true);
            break;
        case HIntentMember:
            // A null child is not handed on, so the target's member of that name is left alone.
            if (const HSharedPtr child = getHIntent(name, ok))
                target->setHIntent(name, child, true);
            break;
        default:
            break;
        }
    }
    return copied;
}

bool CHIntent::copyMembers(const HSharedPtr &source, const HSharedPtr &target,
                           const QStringList &excluded)
{
    // The source has to be tested here, since copyMembersTo runs on it and checks only the target.
    if (!source || !target)
        return false;
    return source->copyMembersTo(target, excluded);
}
