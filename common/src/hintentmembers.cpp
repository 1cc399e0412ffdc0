// The utility's small member operations: the unique-key list, scalar type
// conversion and single list items.
#include "hintent.h"

// Adds a member to the unique-key list if it exists, is not yet listed and holds a single scalar
// value. Lists, child records and other kinds are refused, and a name already listed also returns
// false.
bool CHIntent::addUniqueMember(const QString &name)
{
    if (!hasMember(name) || m_uniqueMembers.contains(name))
        return false;
    switch (memberKind(name)) {
    case LongLongMember:
    case BoolMember:
    case DoubleMember:
    case StringMember:
        m_uniqueMembers << name;
        return true;
    default:
        return false;
    }
}

bool CHIntent::convertMemberType(const QString &name, int targetType)
{
    const QVariant *current = member(name);
    if (!current)
        return false;
    const int type = readableType(*current);
    // Equal types succeed before the scalar test, so even a non-scalar member "converts" to its
    // own type without being touched.
    if (type == targetType)
        return true;
    const bool scalarSource = type == QMetaType::Bool || type == QMetaType::LongLong ||
                              type == QMetaType::Double || type == QMetaType::QString;
    const bool scalarTarget = targetType == QMetaType::Bool || targetType == QMetaType::LongLong ||
                              targetType == QMetaType::Double || targetType == QMetaType::QString;
    if (!scalarSource || !scalarTarget)
        return false;
    QVariant converted;
    // The value is copied out before the member is removed, because current points at the stored
    // member and must not be used after that. The setters then create it again with the new type:
    // text "12" converted to LongLong is stored as the number 12.
    const QVariant value = readable(*current, converted);
    (void)removeMember(name); // found above
    switch (targetType) {
    case QMetaType::Bool:
        return setBool(name, value.toBool());
    case QMetaType::LongLong:
        return setLongLong(name, value.toLongLong());
    case QMetaType::Double:
        return setDouble(name, value.toDouble());
    default:
        return setString(name, value.toString());
    }
}

namespace {

// value<List>() yields a copy, so the shortened list has to be written back into the variant. Only
// the upper bound is tested here; removeListItem has already turned away negative indexes.
template <typename List> bool removeAt(QVariant *value, int index)
{
    List list = value->value<List>();
    if (index >= list.size())
        return false;
    list.removeAt(index);
    *value = QVariant::fromValue(list);
    return true;
}

} // namespace

bool CHIntent::removeListItem(const QString &name, int index)
{
    Member *m = findMember(name);
    if (!m || index < 0)
        return false;
    switch (kindOf(m->value)) {
    case IntListMember:
        return removeAt<IntList>(&m->value, index);
    case DoubleListMember:
        return removeAt<DoubleList>(&m->value, index);
    case BoolListMember:
        return removeAt<BoolList>(&m->value, index);
    case StringListMember:
        return removeAt<QStringList>(&m->value, index);
    case HIntentListMember: {
        HIntentList list = m->value.value<HIntentList>();
        if (index >= list.size())
            return false;
        // The local pointer keeps the child alive after the list lets go of it, so its parent can
        // still be examined and cleared.
        const HSharedPtr removed = list.takeAt(index);
        m->value = QVariant::fromValue(list);
        // The released child no longer belongs to this record.
        if (removed && removed->parent() == this)
            removed->setParent(nullptr);
        return true;
    }
    default:
        return false;
    }
}

QString CHIntent::stringListItem(const QString &name, int index, bool &ok) const
{
    const QStringList list = getStringList(name, ok);
    // Both the lookup and the index must succeed: with two items, index 1 is valid and index 2
    // sets ok to false. An empty string returned with ok true is a stored empty item.
    ok = ok && index >= 0 && index < list.size();
    return ok ? list.at(index) : QString();
}
