/*
 * Stores, finds, converts and copies the typed members of a record; it also builds SQL query texts
 * from them and the paths of document files. Access by name goes through findMember, and kindOf
 * then tells how the QVariant is to be treated: a setter creates an absent member but keeps the
 * kind of an existing one. m_members owns the members in order, while m_index, once built, holds
 * raw pointers to the same objects, so the two must change together. Child records carry a back
 * link to their holder, set when they are stored and cleared when the holder lets go of them.
 */
#include "hintent.h"

#include "global.h"
#include "kivconstants.h"

#include <cmath>
#include <limits>

// Constant-initialised: valid before any dynamic initialiser runs, so a
// record class constructed during static initialisation sees them.
int CHIntent::m_hsharedptr_id = 0;
int CHIntent::m_hintentlist_id = 0;
int CHIntent::m_intlist_id = 0;
int CHIntent::m_doublelist_id = 0;
int CHIntent::m_boollist_id = 0;
int CHIntent::m_utf8text_id = 0;

namespace {

// Fraction dropped; values outside the 64-bit range saturate and NaN is 0
// (a plain cast of those is undefined).
qint64 doubleToInt64(double value)
{
    // NaN compares false with everything, so it would slip past both range tests below and reach
    // the cast.
    if (std::isnan(value))
        return 0;
    // The literal has no exact double and rounds up to 2^63, which is one too large for qint64;
    // the test therefore has to be >= and not >. The next smaller double, 2^63 - 1024, still fits
    // and goes to the cast.
    if (value >= 9223372036854775807.0)
        return std::numeric_limits<qint64>::max();
    if (value <= -9223372036854775808.0)
        return std::numeric_limits<qint64>::min();
    return qint64(value);
}

// Makes a text fit for use between single quotes in SQL: "it's" becomes "it''s". The surrounding
// quotes are left to the caller.
QString doubledQuotes(const QString &text)
{
    QString out = text;
    out.replace(QLatin1Char('\''), QLatin1String("''"));
    return out;
}

} // namespace

// The constructors call this before they touch a member, because kindOf recognises records and
// typed lists by the ids stored here. The initialiser of a function's static variable runs once
// even when several threads arrive together, so later calls cost little.
void CHIntent::ensureMetaTypes()
{
    // Once per process, whatever constructs the first record.
    static const bool registered = [] {
        m_hsharedptr_id = qRegisterMetaType<HSharedPtr>("HSharedPtr");
        m_hintentlist_id = qRegisterMetaType<HIntentList>("HIntentList");
        m_intlist_id = qRegisterMetaType<IntList>("IntList");
        m_doublelist_id = qRegisterMetaType<DoubleList>("DoubleList");
        m_boollist_id = qRegisterMetaType<BoolList>("BoolList");
        m_utf8text_id = qRegisterMetaType<Utf8Text>("CHIntent::Utf8Text");
        // Readers of the raw value (member()) convert and compare a long
        // text as the QString it stands for.
        QMetaType::registerConverter<Utf8Text, QString>(&Utf8Text::text);
        QMetaType::registerEqualsComparator<Utf8Text>();
        return true;
    }();
    (void)registered;
}

// The built-in Qt types have constant ids and fit a switch; the registered ones get their ids at
// run time and must be compared one by one. The match is exact: a QVariant holding a plain int is
// OtherMember, not LongLongMember. Both storage forms of a text, QString and Utf8Text, come out as
// StringMember, so code that depends on the form has to look at userType instead.
CHIntent::MemberKind CHIntent::kindOf(const QVariant &value)
{
    const int type = value.userType();
    switch (type) {
    case QMetaType::LongLong:
        return LongLongMember;
    case QMetaType::Bool:
        return BoolMember;
    case QMetaType::Double:
        return DoubleMember;
    case QMetaType::QString:
        return StringMember;
    case QMetaType::QStringList:
        return StringListMember;
    default:
        break;
    }
    if (type == m_hsharedptr_id)
        return HIntentMember;
    if (type == m_hintentlist_id)
        return HIntentListMember;
    if (type == m_intlist_id)
        return IntListMember;
    if (type == m_doublelist_id)
        return DoubleListMember;
    if (type == m_boollist_id)
        return BoolListMember;
    if (type == m_utf8text_id)
        return StringMember;
    return OtherMember;
}

// The result refers either to the value passed in or to CONVERTED, so both must outlive its use.
// The scalar getters declare CONVERTED as a local next to the reference for this reason.
const QVariant &CHIntent::readable(const QVariant &value, QVariant &converted)
{
    if (value.userType() != m_utf8text_id)
        return value;
    // The cast is valid because the type id was compared just above; it reads the bytes in place
    // without copying them out of the variant first.
    converted = QVariant(static_cast<const Utf8Text *>(value.constData())->text());
    return converted;
}

int CHIntent::readableType(const QVariant &value)
{
    const int type = value.userType();
    return type == m_utf8text_id ? int(QMetaType::QString) : type;
}

CHIntent::CHIntent() : m_className(QStringLiteral("CHIntent"))
{
    ensureMetaTypes();
}

CHIntent::CHIntent(const QString &className) : m_className(className)
{
    ensureMetaTypes();
}

// The copy takes over the parent link of the source, although that parent does not hold the copy;
// code that stores the copy, such as makeChild, sets the link anew. The children are cloned and
// point to this record.
CHIntent::CHIntent(const CHIntent &other)
    : m_persistable(other.m_persistable),
#if defined(KIV_VARIANT_UTILITY)
      m_uniqueMembers(other.m_uniqueMembers),
#endif
      mp_parent(other.mp_parent), m_className(other.m_className)
{
    ensureMetaTypes();
    copyMembersFrom(other);
}

CHIntent &CHIntent::operator=(const CHIntent &other)
{
    if (&other == this)
        return *this;
    // Copy before clearing: the source may be one of our own children,
    // which clearing would destroy.
    CHIntent copy(other);
    // From here on OTHER may be gone, so everything below reads from the local copy.
    clear();
    mp_parent = copy.mp_parent;
    m_className = copy.m_className;
    m_persistable = copy.m_persistable;
#if defined(KIV_VARIANT_UTILITY)
    m_uniqueMembers = copy.m_uniqueMembers;
#endif
    // Swapping hands over the Member objects without moving them in memory, so the raw pointers in
    // the swapped index still match.
    m_members.swap(copy.m_members);
    m_index.swap(copy.m_index);
    // The children were linked to the local copy, which ends with this function. Its destructor no
    // longer sees them after the swap, so they must be pointed at this record here or they would
    // keep a link to a dead object.
    for (const auto &m : m_members) {
        const MemberKind kind = kindOf(m->value);
        if (kind == HIntentMember) {
            const HSharedPtr child = m->value.value<HSharedPtr>();
            if (child)
                child->mp_parent = this;
        } else if (kind == HIntentListMember) {
            // Bound const: a loop over the temporary detaches it, copying each item.
            const HIntentList children = m->value.value<HIntentList>();
            for (const HSharedPtr &child : children)
                if (child)
                    child->mp_parent = this;
        }
    }
    return *this;
}

CHIntent::~CHIntent()
{
    for (const auto &m : m_members)
        releaseChildren(m->value);
}

// Copies as a plain CHIntent. A derived class has to override this, or its records lose their own
// type whenever they are stored as children, since makeChild and copyMembersFrom both copy through
// clone.
CHIntent *CHIntent::clone() const
{
    return new CHIntent(*this);
}

// The result has the default class name "CHIntent", even when this record was given another name.
CHIntent *CHIntent::newInstance() const
{
    return new CHIntent();
}

// Resets the name, the parent link and the members, but leaves m_persistable and the unique member
// list as they were; operator= sets those itself.
void CHIntent::clear()
{
    m_className.clear();
    mp_parent = nullptr;
    // Children are unlinked while the variants still hold them; afterwards there would be no way
    // to reach one that somebody else keeps alive.
    for (const auto &m : m_members)
        releaseChildren(m->value);
    m_index.clear();
    m_members.clear();
}

// A child that outlives its holder (someone else keeps a pointer to it)
// must not keep a link to a record that is gone.
void CHIntent::releaseChildren(const QVariant &value)
{
    const MemberKind kind = kindOf(value);
    if (kind == HIntentMember) {
        const HSharedPtr child = value.value<HSharedPtr>();
        // The child may have been linked to another record since it was stored here. In that case
        // the link belongs to the other holder and stays.
        if (child && child->mp_parent == this)
            child->mp_parent = nullptr;
    } else if (kind == HIntentListMember) {
        // Bound const: a loop over the temporary detaches it, copying each item.
        const HIntentList children = value.value<HIntentList>();
        for (const HSharedPtr &child : children)
            if (child && child->mp_parent == this)
                child->mp_parent = nullptr;
    }
}

// Expects a record without members, as the copy constructor provides: addMember does not look for
// a name already in use. Plain values are copied as variants, while child records are cloned so
// that the two trees share none.
void CHIntent::copyMembersFrom(const CHIntent &other)
{
    m_members.reserve(other.m_members.size());
    for (const auto &m : other.m_members) {
        const MemberKind kind = kindOf(m->value);
        if (kind == HIntentMember) {
            const HSharedPtr child = m->value.value<HSharedPtr>();
            HSharedPtr copy;
            if (child) {
                copy = HSharedPtr(child->clone());
                copy->mp_parent = this;
            }
            // A null child is stored as a null pointer, so the copy keeps the member, its kind and
            // its place in the order.
            addMember(m->name, QVariant::fromValue(copy));
        } else if (kind == HIntentListMember) {
            HIntentList list;
            // Bound const: a loop over the temporary detaches it, copying each item.
            const HIntentList children = m->value.value<HIntentList>();
            for (const HSharedPtr &child : children) {
                // Null items are dropped, unlike a null single child: a list of A, null, B is
                // copied with two items, and B moves from index 2 to 1.
                if (!child)
                    continue;
                HSharedPtr copy(child->clone());
                copy->mp_parent = this;
                list.append(copy);
            }
            addMember(m->name, QVariant::fromValue(list));
        } else {
            addMember(m->name, QVariant(m->value));
        }
    }
}

// Returns the member itself, or null when there is none. The pointer stays good while other
// members are added, but not after this one is removed or the record is cleared. An empty name
// finds nothing, which is why the append methods and convertMemberToList need no check of their
// own for it.
CHIntent::Member *CHIntent::findMember(const QString &name) const
{
    if (name.isEmpty())
        return nullptr;
    // Small records are scanned: a hash per record costs more to build
    // than the scan saves. Once built, the index holds every member.
    if (m_index.isEmpty()) {
        for (const auto &m : m_members)
            if (m->name == name)
                return m.get();
        return nullptr;
    }
    // A built index is kept even if the record shrinks below the limit again. It runs empty only
    // together with m_members, so an empty index cannot hide a member from the scan above.
    return m_index.value(name, nullptr);
}

// The caller must have made sure that the name is neither empty nor in use. With two members of
// one name the scan would find the first and the index the last.
void CHIntent::addMember(const QString &name, QVariant &&value)
{
    // Each member has its own allocation, so its address survives when the vector grows. The index
    // and the pointers returned by member() depend on that.
    std::unique_ptr<Member> m(new Member{name, std::move(value)});
    if (!m_index.isEmpty()) {
        // With 16 members present and no index yet, the 17th enters the other branch: the 16 known
        // ones and the new one are indexed together. From the 18th on, this single insert is
        // enough.
        m_index.insert(name, m.get());
    } else if (m_members.size() >= kScannedMembers) {
        m_index.reserve(int(m_members.size()) + 1);
        for (const auto &known : m_members)
            m_index.insert(known->name, known.get());
        m_index.insert(name, m.get());
    }
    m_members.push_back(std::move(m));
}

void CHIntent::replaceValue(Member *m, QVariant &&value)
{
    // The old value is moved out and kept until its children are unlinked; it is destroyed on
    // return, together with children nobody else holds.
    QVariant old = std::move(m->value);
    m->value = std::move(value);
    releaseChildren(old);
}

// ---- reading ----

QVariant *CHIntent::member(const QString &name)
{
    // Gives direct access to the stored variant, so a write through the pointer bypasses the kind
    // checks of the setters and the parent links of child records. A long text shows up here as
    // Utf8Text, not as QString.
    Member *m = findMember(name);
    return m ? &m->value : nullptr;
}

const QVariant *CHIntent::member(const QString &name) const
{
    const Member *m = findMember(name);
    return m ? &m->value : nullptr;
}

qint64 CHIntent::getLongLong(const QString &name, bool &ok) const
{
    const Member *m = findMember(name);
    QVariant converted;
    const QVariant &value = m ? readable(m->value, converted) : converted;
    // This asks whether the type can be converted, not whether the content makes sense as a
    // number: a text "12" gives 12, while "abc" gives 0 with ok still true. Without a member,
    // VALUE refers to the empty variant and is not consulted.
    ok = m && value.canConvert<qlonglong>();
    return ok ? value.toLongLong() : MISSING_INTEGER;
}

qint32 CHIntent::getInt(const QString &name, bool &ok) const
{
    // Keeps the low 32 bits instead of saturating: 4294967297 reads as 1 and 4294967295 as -1.
    // MISSING_INTEGER fits into 32 bits and so passes through unchanged.
    return qint32(quint32(quint64(getLongLong(name, ok)) & 0xffffffffu));
}

bool CHIntent::getBool(const QString &name, bool &ok) const
{
    const Member *m = findMember(name);
    QVariant converted;
    const QVariant &value = m ? readable(m->value, converted) : converted;
    ok = m && value.canConvert<bool>();
    // An absent member and a stored false both return false; only ok tells them apart.
    return ok ? value.toBool() : false;
}

double CHIntent::getDouble(const QString &name, bool &ok) const
{
    const Member *m = findMember(name);
    QVariant converted;
    const QVariant &value = m ? readable(m->value, converted) : converted;
    ok = m && value.canConvert<double>();
    return ok ? value.toDouble() : MISSING_DOUBLE;
}

QString CHIntent::getString(const QString &name, bool &ok) const
{
    const Member *m = findMember(name);
    QVariant converted;
    const QVariant &value = m ? readable(m->value, converted) : converted;
    ok = m && value.canConvert<QString>();
    return ok ? value.toString() : QString();
}

QStringList CHIntent::getStringList(const QString &name, bool &ok) const
{
    const Member *m = findMember(name);
    // The list getters need the exact kind and convert nothing, unlike the scalar ones: asking for
    // a list where a single text is stored gives an empty list and ok false.
    ok = m && kindOf(m->value) == StringListMember;
    return ok ? m->value.toStringList() : QStringList();
}

IntList CHIntent::getIntList(const QString &name, bool &ok) const
{
    const Member *m = findMember(name);
    ok = m && kindOf(m->value) == IntListMember;
    return ok ? m->value.value<IntList>() : IntList();
}

DoubleList CHIntent::getDoubleList(const QString &name, bool &ok) const
{
    const Member *m = findMember(name);
    ok = m && kindOf(m->value) == DoubleListMember;
    return ok ? m->value.value<DoubleList>() : DoubleList();
}

BoolList CHIntent::getBoolList(const QString &name, bool &ok) const
{
    const Member *m = findMember(name);
    ok = m && kindOf(m->value) == BoolListMember;
    return ok ? m->value.value<BoolList>() : BoolList();
}

// Hands out the stored child itself, not a clone, so changes made through the pointer change this
// record's tree. The pointer can be null while ok is true, when the member exists but holds no
// child.
HSharedPtr CHIntent::getHIntent(const QString &name, bool &ok) const
{
    const Member *m = findMember(name);
    ok = m && kindOf(m->value) == HIntentMember;
    return ok ? m->value.value<HSharedPtr>() : HSharedPtr();
}

// The returned list is separate but its items are shared: adding to it does not affect the record,
// changing one of its records does.
HIntentList CHIntent::getHIntentList(const QString &name, bool &ok) const
{
    const Member *m = findMember(name);
    ok = m && kindOf(m->value) == HIntentListMember;
    return ok ? m->value.value<HIntentList>() : HIntentList();
}

HSharedPtr CHIntent::getHIntentListItem(const QString &name, int index, bool &ok) const
{
    const Member *m = findMember(name);
    ok = false;
    if (!m || kindOf(m->value) != HIntentListMember)
        return HSharedPtr();
    const HIntentList list = m->value.value<HIntentList>();
    // With three items the valid indexes are 0 to 2. Anything else leaves ok false, the same as a
    // missing member or one that is not a list of records.
    if (index < 0 || index >= list.size())
        return HSharedPtr();
    ok = true;
    return list.at(index);
}

// ---- writing ----

bool CHIntent::setLongLong(const QString &name, qint64 value)
{
    if (name.isEmpty())
        return false;
    Member *m = findMember(name);
    if (!m) {
        addMember(name, QVariant(qlonglong(value)));
        return true;
    }
    switch (kindOf(m->value)) {
    case LongLongMember:
        m->value = QVariant(qlonglong(value));
        return true;
    case DoubleMember:
        // An integer written to a number member is stored as a number. The two setters call each
        // other, but the call ends there because setDouble stores directly into this kind. Beyond
        // 2^53 the value may be rounded: 9007199254740993 becomes 9007199254740992.
        return setDouble(name, double(value));
    default:
        return false;
    }
}

bool CHIntent::setInt(const QString &name, qint32 value)
{
    return setLongLong(name, qint64(value));
}

bool CHIntent::setBool(const QString &name, bool value)
{
    if (name.isEmpty())
        return false;
    Member *m = findMember(name);
    if (!m) {
        addMember(name, QVariant(value));
        return true;
    }
    // No conversion takes place: an integer member refuses a bool, and setLongLong likewise
    // refuses a boolean member.
    if (kindOf(m->value) != BoolMember)
        return false;
    m->value = QVariant(value);
    return true;
}

bool CHIntent::setDouble(const QString &name, double value)
{
    if (name.isEmpty())
        return false;
    Member *m = findMember(name);
    if (!m) {
        addMember(name, QVariant(value));
        return true;
    }
    switch (kindOf(m->value)) {
    case DoubleMember:
        m->value = QVariant(value);
        return true;
    case LongLongMember:
        // An integer member stays an integer: 3.9 is stored as 3, -3.9 as -3 and 1e19 as the
        // largest qint64.
        return setLongLong(name, doubleToInt64(value));
    default:
        return false;
    }
}

bool CHIntent::setString(const QString &name, const QString &value)
{
    if (name.isEmpty())
        return false;
    Member *m = findMember(name);
    if (!m) {
        addMember(name, QVariant(value));
        return true;
    }
    // This also accepts a long text kept as bytes, which the assignment below then replaces with a
    // QString.
    if (kindOf(m->value) != StringMember)
        return false;
    m->value = QVariant(value);
    return true;
}

bool CHIntent::setString(const QString &name, const char *utf8)
{
    return setString(name, QString::fromUtf8(utf8));
}

bool CHIntent::setUtf8(const QString &name, QByteArray &&utf8)
{
    // The limit itself still counts as short: 65536 bytes are stored as a QString, 65537 stay as
    // bytes. Passing the size keeps the text whole if it contains a NUL.
    if (utf8.size() <= kLongTextBytes)
        return setString(name, QString::fromUtf8(utf8.constData(), utf8.size()));
    if (name.isEmpty())
        return false;
    Member *m = findMember(name);
    if (m && kindOf(m->value) != StringMember)
        return false;
    // The bytes are moved only after all checks have passed, so a refused call leaves them with
    // the caller.
    QVariant value = QVariant::fromValue(Utf8Text{std::move(utf8)});
    if (m)
        m->value = std::move(value);
    else
        addMember(name, std::move(value));
    return true;
}

namespace {

// One setter for the list types that hold plain values.
template <typename T>
bool setListValue(CHIntent::MemberKind found, CHIntent::MemberKind wanted, QVariant *current,
                  const T &value)
{
    // The caller passes in both kinds because kindOf is private to the class and out of reach for
    // a free function. A list of another type is refused and the stored value stays untouched.
    if (found != wanted)
        return false;
    *current = QVariant::fromValue(value);
    return true;
}

} // namespace

bool CHIntent::setStringList(const QString &name, const QStringList &value)
{
    if (name.isEmpty())
        return false;
    Member *m = findMember(name);
    if (!m) {
        addMember(name, QVariant(value));
        return true;
    }
    return setListValue(kindOf(m->value), StringListMember, &m->value, value);
}

bool CHIntent::setIntList(const QString &name, const IntList &value)
{
    if (name.isEmpty())
        return false;
    Member *m = findMember(name);
    if (!m) {
        // An empty list creates the member too and fixes its type. That matters because appendInt
        // and the other append methods need a list that already exists.
        addMember(name, QVariant::fromValue(value));
        return true;
    }
    return setListValue(kindOf(m->value), IntListMember, &m->value, value);
}

bool CHIntent::setDoubleList(const QString &name, const DoubleList &value)
{
    if (name.isEmpty())
        return false;
    Member *m = findMember(name);
    if (!m) {
        addMember(name, QVariant::fromValue(value));
        return true;
    }
    return setListValue(kindOf(m->value), DoubleListMember, &m->value, value);
}

bool CHIntent::setBoolList(const QString &name, const BoolList &value)
{
    if (name.isEmpty())
        return false;
    Member *m = findMember(name);
    if (!m) {
        addMember(name, QVariant::fromValue(value));
        return true;
    }
    return setListValue(kindOf(m->value), BoolListMember, &m->value, value);
}

// Produces the record that is really stored, leaving the caller's one untouched. The clone still
// carries the parent link of its source, so the link is overwritten at the end. resetBookkeeping
// has no effect on a record that is not persistable.
HSharedPtr CHIntent::makeChild(const CHIntent &record, bool resetBookkeeping)
{
    HSharedPtr child(record.clone());
    if (child->isPersistable() && resetBookkeeping)
        child->addBookkeepingMembers();
    child->mp_parent = this;
    return child;
}

bool CHIntent::setHIntent(const QString &name, const HSharedPtr &record, bool resetBookkeeping)
{
    // A null shared pointer becomes a null raw pointer here, which the other overload refuses.
    return setHIntent(name, record.data(), resetBookkeeping);
}

bool CHIntent::setHIntent(const QString &name, const CHIntent *record, bool resetBookkeeping)
{
    if (name.isEmpty() || !record)
        return false;
    Member *m = findMember(name);
    if (m && kindOf(m->value) != HIntentMember)
        return false;
    const HSharedPtr child = makeChild(*record, resetBookkeeping);
    // The clone is made before anything is replaced, so passing our own
    // child (or ourselves) is safe.
    m = findMember(name);
    if (m)
        replaceValue(m, QVariant::fromValue(child));
    else
        addMember(name, QVariant::fromValue(child));
    return true;
}

bool CHIntent::setHIntentList(const QString &name, const HIntentList &records,
                              bool resetBookkeeping)
{
    if (name.isEmpty())
        return false;
    Member *m = findMember(name);
    if (m && kindOf(m->value) != HIntentListMember)
        return false;
    HIntentList list;
    list.reserve(records.size());
    // Null entries are skipped, so the stored list can be shorter than the one passed in. All
    // clones exist before the old list is replaced, which allows passing records that this record
    // already holds.
    for (const HSharedPtr &record : records)
        if (record)
            list.append(makeChild(*record, resetBookkeeping));
    m = findMember(name);
    if (m)
        replaceValue(m, QVariant::fromValue(list));
    else
        addMember(name, QVariant::fromValue(list));
    return true;
}

bool CHIntent::adoptHIntent(const QString &name, const HSharedPtr &record)
{
    if (name.isEmpty() || !record)
        return false;
    Member *m = findMember(name);
    if (m && kindOf(m->value) != HIntentMember)
        return false;
    // Set after the checks, so a refused record keeps its former parent. The record is stored as
    // it is, without a clone, and has room for one parent link, so it must not be adopted by two
    // holders.
    record->mp_parent = this;
    if (m)
        replaceValue(m, QVariant::fromValue(record));
    else
        addMember(name, QVariant::fromValue(record));
    return true;
}

bool CHIntent::adoptHIntentList(const QString &name, const HIntentList &records)
{
    if (name.isEmpty())
        return false;
    Member *m = findMember(name);
    if (m && kindOf(m->value) != HIntentListMember)
        return false;
    HIntentList list;
    list.reserve(records.size());
    for (const HSharedPtr &record : records) {
        if (!record)
            continue;
        record->mp_parent = this;
        list.append(record);
    }
    if (m)
        replaceValue(m, QVariant::fromValue(list));
    else
        addMember(name, QVariant::fromValue(list));
    return true;
}

bool CHIntent::adoptAppendHIntent(const QString &name, const HSharedPtr &record)
{
    Member *m = findMember(name);
    if (!record || !m || kindOf(m->value) != HIntentListMember)
        return false;
    // The children already in the list need no unlinking while the member is briefly empty: they
    // all go back into it with their parent links intact.
    HIntentList list = m->value.value<HIntentList>();
    m->value = QVariant(); // sole owner of the list: the append does not copy it
    record->mp_parent = this;
    list.append(record);
    m->value = QVariant::fromValue(list);
    return true;
}

// ---- lists in place ----

bool CHIntent::appendString(const QString &name, const QString &value)
{
    // Appending does not create the member, unlike setting it: an absent name returns false.
    Member *m = findMember(name);
    if (!m || kindOf(m->value) != StringListMember)
        return false;
    QStringList list = m->value.toStringList();
    m->value = QVariant(); // sole owner of the list: the append does not copy it
    list.append(value);
    m->value = QVariant(list);
    return true;
}

namespace {

// The caller must have checked the kind first. If the variant held something else, value() would
// normally give an empty list and the old content would be overwritten. The variant is emptied
// before the append so that the list data has one owner and is not copied for each added item.
template <typename List, typename T> bool appendTo(QVariant *current, const T &value)
{
    List list = current->value<List>();
    *current = QVariant();
    list.append(value);
    *current = QVariant::fromValue(list);
    return true;
}

} // namespace

bool CHIntent::appendInt(const QString &name, qint64 value)
{
    Member *m = findMember(name);
    if (!m || kindOf(m->value) != IntListMember)
        return false;
    return appendTo<IntList>(&m->value, value);
}

bool CHIntent::appendDouble(const QString &name, double value)
{
    Member *m = findMember(name);
    if (!m || kindOf(m->value) != DoubleListMember)
        return false;
    return appendTo<DoubleList>(&m->value, value);
}

bool CHIntent::appendBool(const QString &name, bool value)
{
    Member *m = findMember(name);
    if (!m || kindOf(m->value) != BoolListMember)
        return false;
    return appendTo<BoolList>(&m->value, value);
}

bool CHIntent::appendHIntent(const QString &name, const HSharedPtr &record, bool resetBookkeeping)
{
    return appendHIntent(name, record.data(), resetBookkeeping);
}

bool CHIntent::appendHIntent(const QString &name, const CHIntent *record, bool resetBookkeeping)
{
    Member *m = findMember(name);
    if (!record || !m || kindOf(m->value) != HIntentListMember)
        return false;
    // Cloned before the list is taken out of the member, so RECORD may be this record or an item
    // of that same list. Cloning adds or removes none of this record's members, so the second
    // lookup finds the member again.
    const HSharedPtr child = makeChild(*record, resetBookkeeping);
    m = findMember(name);
    HIntentList list = m->value.value<HIntentList>();
    m->value = QVariant();
    list.append(child);
    m->value = QVariant::fromValue(list);
    return true;
}

// Turns a single value into a list of one: an integer 5 becomes the list [5]. A member that is
// already a list is refused and left as it is, so a second call returns false.
bool CHIntent::convertMemberToList(const QString &name)
{
    Member *m = findMember(name);
    if (!m)
        return false;
    // The list takes the member's place, so the member order stays.
    switch (kindOf(m->value)) {
    case HIntentMember: {
        const HSharedPtr child = m->value.value<HSharedPtr>();
        HIntentList list;
        if (child)
            list.append(makeChild(*child, false));
        replaceValue(m, QVariant::fromValue(list));
        return true;
    }
    case DoubleMember:
        m->value = QVariant::fromValue(DoubleList{m->value.toDouble()});
        return true;
    case StringMember:
        // A long text kept as bytes is decoded by toString through the converter that
        // ensureMetaTypes registers.
        m->value = QVariant(QStringList{m->value.toString()});
        return true;
    case LongLongMember:
        m->value = QVariant::fromValue(IntList{m->value.toLongLong()});
        return true;
    case BoolMember:
        m->value = QVariant::fromValue(BoolList{m->value.toBool()});
        return true;
    default:
        return false;
    }
}

// ---- enumeration ----

bool CHIntent::hasMember(const QString &name) const
{
    return findMember(name) != nullptr;
}

QStringList CHIntent::memberNames() const
{
    QStringList names;
    names.reserve(int(m_members.size()));
    for (const auto &m : m_members)
        names.append(m->name);
    return names;
}

int CHIntent::memberType(const QString &name) const
{
    const Member *m = findMember(name);
    // 0 stands for an absent member. A long text reports the QString type, so callers do not see
    // how it is stored.
    return m ? readableType(m->value) : 0;
}

CHIntent::MemberKind CHIntent::memberKind(const QString &name) const
{
    const Member *m = findMember(name);
    return m ? kindOf(m->value) : NoMember;
}

QString CHIntent::memberKindText(MemberKind kind)
{
    switch (kind) {
    case NoMember:
        return QStringLiteral("absent");
    case LongLongMember:
        return QStringLiteral("integer");
    case BoolMember:
        return QStringLiteral("boolean");
    case DoubleMember:
        return QStringLiteral("number");
    case StringMember:
        return QStringLiteral("text");
    case HIntentMember:
        return QStringLiteral("object");
    case HIntentListMember:
        return QStringLiteral("list of objects");
    case StringListMember:
    case IntListMember:
    case DoubleListMember:
    case BoolListMember:
        return QStringLiteral("list");
    case OtherMember:
        break;
    }
    return QStringLiteral("other");
}

// Returns -1 both for an absent member and for one that is not a list, so 0 means a list that
// exists and is empty.
int CHIntent::listSize(const QString &name) const
{
    const Member *m = findMember(name);
    if (!m)
        return -1;
    switch (kindOf(m->value)) {
    case StringListMember:
        return m->value.toStringList().size();
    case IntListMember:
        return m->value.value<IntList>().size();
    case DoubleListMember:
        return m->value.value<DoubleList>().size();
    case BoolListMember:
        return m->value.value<BoolList>().size();
    case HIntentListMember:
        return m->value.value<HIntentList>().size();
    default:
        return -1;
    }
}

// The column name carries the member's kind: an integer member "size" gives "size_h_LONGLONG". The
// same member with another kind therefore means another column. The fixed column names in
// buildSelectQuery follow this pattern, so a change to the separator or the tags must be made
// there too. An absent member or one of no known kind gives an empty text.
QString CHIntent::columnName(const QString &name) const
{
    const Member *m = findMember(name);
    if (!m)
        return QString();
    QLatin1String tag;
    switch (kindOf(m->value)) {
    case LongLongMember:
        tag = QLatin1String("LONGLONG");
        break;
    case BoolMember:
        tag = QLatin1String("BOOL");
        break;
    case DoubleMember:
        tag = QLatin1String("DOUBLE");
        break;
    case StringMember:
        tag = QLatin1String("STRING");
        break;
    case StringListMember:
        tag = QLatin1String("STRINGLIST");
        break;
    case IntListMember:
        tag = QLatin1String("INTLIST");
        break;
    case DoubleListMember:
        tag = QLatin1String("DOUBLELIST");
        break;
    case BoolListMember:
        tag = QLatin1String("BOOLLIST");
        break;
    case HIntentMember:
        tag = QLatin1String("HINTENT");
        break;
    case HIntentListMember:
        tag = QLatin1String("HINTENTLIST");
        break;
    default:
        return QString();
    }
    return name + QLatin1String("_h_") + tag;
}

bool CHIntent::removeMember(const QString &name)
{
    Member *m = findMember(name);
    if (!m)
        return false;
    // Must come before the erase, which destroys the variant. The index entry also goes first, as
    // it would otherwise point to freed memory; without an index that removal does nothing.
    releaseChildren(m->value);
    m_index.remove(name);
    for (auto it = m_members.begin(); it != m_members.end(); ++it) {
        if (it->get() == m) {
            m_members.erase(it);
            break;
        }
    }
    return true;
}

// ---- query texts ----

namespace {

// The utility's build quotes every table and column name it places in SQL.
QString sqlName(const QString &name)
{
#if defined(KIV_VARIANT_UTILITY)
    return CHIntent::quoteIdentifier(name);
#else
    return name;
#endif
}

} // namespace

QString CHIntent::orderClause(const QString &memberName, bool ascending) const
{
    // An empty or unknown name falls back to h_id, so a text that names no member does not end up
    // in the SQL. With an integer h_id member and ascending false the clause is " ORDER BY
    // h_id_h_LONGLONG DESC", apart from any quoting.
    QString name = memberName.isEmpty() ? QStringLiteral("h_id") : memberName;
    if (!hasMember(name))
        name = QStringLiteral("h_id");
    return QLatin1String(" ORDER BY ") + sqlName(columnName(name)) + QLatin1Char(' ') +
           (ascending ? QLatin1String("ASC") : QLatin1String("DESC"));
}

#if defined(KIV_VARIANT_UTILITY)
// The values a and it's become 'a','it''s'. The result is meant for buildSelectQuery with
// valueList set, which puts it between parentheses unchanged. An empty list gives an empty text.
QString CHIntent::sqlValueList(const QStringList &values)
{
    QStringList literals;
    literals.reserve(values.size());
    for (const QString &value : values)
        literals << QLatin1Char('\'') + doubledQuotes(value) + QLatin1Char('\'');
    return literals.join(QLatin1Char(','));
}

QString CHIntent::buildSelectQuery(const QString &memberName, const QString &value, int offset,
                                   int count, const QString &orderMemberName, bool ascending,
                                   bool withAttachableColumns, bool valueList) const
#else
QString CHIntent::buildSelectQuery(const QString &memberName, const QString &value, int offset,
                                   int count, const QString &orderMemberName, bool ascending,
                                   bool withAttachableColumns) const
#endif
{
    // An unknown member gives an empty text instead of a query, so callers have to check for that
    // before running it.
    if (!hasMember(memberName))
        return QString();
    // Built by concatenation: a "%" in the value is never taken for a
    // placeholder.
    QString query = withAttachableColumns
                        ? QStringLiteral("SELECT h_id_h_LONGLONG,attachable_type_h_STRING,"
                                         "attachable_id_h_LONGLONG FROM ")
                        : QStringLiteral("SELECT h_id_h_LONGLONG FROM ");
    query += sqlName(m_className) + QLatin1String(" WHERE ") + sqlName(columnName(memberName));
#if defined(KIV_VARIANT_UTILITY)
    // The value is inserted as it stands, without quoting, so it has to be a finished list of
    // literals. In the other branch quotes are doubled here, and the value must arrive raw or they
    // would be doubled twice.
    if (valueList)
        query += QLatin1String(" IN (") + value + QLatin1Char(')');
    else
#endif
        query += QLatin1String("='") + doubledQuotes(value) + QLatin1Char('\'');
    query += orderClause(orderMemberName, ascending);
    // In the comma form the offset comes first: offset 20 and count 10 give "LIMIT 20 , 10", which
    // skips 20 rows and returns up to 10. The clause has to follow ORDER BY so that the rows are
    // cut from the sorted result.
    if (offset != 0)
        query += QStringLiteral(" LIMIT %1 , %2").arg(offset).arg(count);
    else
        query += QStringLiteral(" LIMIT %1 ").arg(count);
    return query;
}

// ---- document files ----

namespace {

// A static inside the function is created at the first call, so the override can be used whatever
// the order of static initialisation. Returning a reference lets setMetadataDirectory write
// through it.
QString &metadataDirectoryOverride()
{
    static QString directory;
    return directory;
}

} // namespace

QString CHIntent::metadataDirectory()
{
    const QString &custom = metadataDirectoryOverride();
    if (!custom.isEmpty())
        return custom;
    // Built at the first call that finds no override, then kept for the life of the process.
    static const QString standard =
        KIVConst::PROGRAM_DIR + KIVConst::VERSION_DIR + QLatin1Char('/');
    return standard;
}

void CHIntent::setMetadataDirectory(const QString &directory)
{
    QString dir = directory;
    // The slash is needed because metadataFilePath joins directory and stem directly: "/tmp/x" is
    // stored as "/tmp/x/", and the stem "a" then gives "/tmp/x/a.json". An empty path must stay
    // empty, since that is what selects the default.
    if (!dir.isEmpty() && !dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    metadataDirectoryOverride() = dir;
}

QString CHIntent::metadataFilePath(const QString &stem)
{
    return metadataDirectory() + stem + QLatin1String(".json");
}
