#include "hintent.h"

#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

namespace {

// Elements nested deeper than this are refused as malformed input.
constexpr int kMaxXmlDepth = 256;

} // namespace

HSharedPtr CHIntent::fromXmlFile(const QString &path)
{
    if (path.isEmpty() || !QFileInfo::exists(path))
        return HSharedPtr();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return HSharedPtr();
    QXmlStreamReader reader(&file);
    HSharedPtr record = fromXmlStream(reader);
    file.close();
    return record;
}

HSharedPtr CHIntent::fromXmlStream(QXmlStreamReader &reader)
{
    while (!reader.atEnd() && !reader.hasError() && !reader.isStartDocument())
        reader.readNext();
    bool error = false;
    HSharedPtr record = readXmlElementAt(reader, QString(), nullptr, error, 1);
    if (error)
        return HSharedPtr();
    // What follows the root must be well-formed too (comments, processing
    // instructions, white space); anything else is a damaged document.
    while (!reader.atEnd())
        reader.readNext();
    if (reader.hasError())
        return HSharedPtr();
    return record;
}

HSharedPtr CHIntent::readXmlElement(QXmlStreamReader &reader, const QString &name, CHIntent *parent,
                                    bool &error)
{
    return readXmlElementAt(reader, name, parent, error, 1);
}

HSharedPtr CHIntent::readXmlElementAt(QXmlStreamReader &reader, const QString &name,
                                      CHIntent *parent, bool &error, int depth)
{
    if (depth > kMaxXmlDepth) {
        reader.raiseError(QStringLiteral("Elements nested deeper than %1").arg(kMaxXmlDepth));
        error = true;
        return HSharedPtr();
    }
    QString elementName = name;
    if (elementName.isEmpty()) {
        // The root: the first element start, past any comment, processing
        // instruction or document type declaration.
        while (!reader.isStartElement()) {
            reader.readNext();
            if (reader.hasError() || reader.atEnd()) {
                error = true;
                return HSharedPtr();
            }
        }
        elementName = reader.name().toString();
    }

    const QXmlStreamAttributes attributes = reader.attributes();
    QString text;
    HSharedPtr record;
    for (;;) {
        // Every child consumes its own end, so the next end element is
        // ours even when a child has our name.
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            if (!record)
                record = HSharedPtr(new CHIntent(elementName));
            readXmlElementAt(reader, reader.name().toString(), record.data(), error, depth + 1);
            if (error)
                return HSharedPtr();
            break;
        case QXmlStreamReader::Characters:
        case QXmlStreamReader::EntityReference:
            text += reader.text();
            break;
        case QXmlStreamReader::EndElement:
            if (!attributes.isEmpty()) {
                if (!record)
                    record = HSharedPtr(new CHIntent(elementName));
                for (const QXmlStreamAttribute &attribute : attributes)
                    record->setString(attribute.name() + QLatin1String("__attr"),
                                      attribute.value().toString());
                if (!text.isEmpty())
                    record->setString(elementName + QLatin1String("__value"), text);
            }
            if (parent) {
                enterXmlElement(parent, elementName, record, text);
            } else if (!record) {
                record = HSharedPtr(new CHIntent(QStringLiteral("anonymous")));
                record->setString(elementName, text);
            }
            return record;
        case QXmlStreamReader::Invalid:
        case QXmlStreamReader::EndDocument:
            error = true;
            return HSharedPtr();
        default:
            // Comments and processing instructions hold no text.
            break;
        }
        if (reader.hasError()) {
            error = true;
            return HSharedPtr();
        }
    }
}

// Enters a child element into its parent's record; a repeated name
// merges with what the parent already holds.
void CHIntent::enterXmlElement(CHIntent *parent, const QString &name, const HSharedPtr &record,
                               const QString &text)
{
    Member *m = parent->findMember(name);
    if (!m) {
        if (record)
            (void)parent->adoptHIntent(name, record); // a member of another kind stays
        else
            parent->setString(name, text);
        return;
    }
    switch (kindOf(m->value)) {
    case StringMember:
        parent->replaceValue(m, QVariant(QStringList{m->value.toString(), text}));
        break;
    case StringListMember:
        parent->appendString(name, text);
        break;
    case HIntentMember: {
        HIntentList list;
        if (const HSharedPtr held = m->value.value<HSharedPtr>())
            list.append(held);
        if (record)
            list.append(record);
        parent->replaceValue(m, QVariant::fromValue(list));
        // Set after the swap: releasing the old value unlinks the child.
        for (const HSharedPtr &child : list)
            child->mp_parent = parent;
        break;
    }
    case HIntentListMember:
        if (record)
            (void)parent->adoptAppendHIntent(name, record); // a member of another kind stays
        break;
    default:
        break;
    }
}
