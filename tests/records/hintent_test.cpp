// The dynamic record: setter and getter rules, children, copies, lists,
// type queries and the query texts.
#include "hintent.h"
#include "testrecords.h"

#include <QFile>
#include <QSize>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

// Checks the dynamic record CHIntent, whose named members take their type from the setter that
// creates them and keep it until they are removed. withMember() builds a record with one member
// under this shared name, while allSetters() and kAllKinds give the two sides of the table that
// pairs setters with held types. Further tests follow child records through cloning, parent links,
// copying and release, and compare generated column names and query text. The class registry and
// the metadata directory are static, so tests share them: no class may be registered in this
// program, and the directory is set back after use.
const QString kName = QStringLiteral("m");

// Builds a record holding one member of the given type under kName.
CHIntent withMember(CHIntent::MemberKind kind)
{
    CHIntent r;
    // The values differ from those allSetters() writes, such as 7 against 1 or true against false,
    // so a write that should have been refused changes the JSON text.
    switch (kind) {
    case CHIntent::LongLongMember:
        r.setLongLong(kName, 7);
        break;
    case CHIntent::BoolMember:
        r.setBool(kName, true);
        break;
    case CHIntent::DoubleMember:
        r.setDouble(kName, 1.5);
        break;
    case CHIntent::StringMember:
        r.setString(kName, QStringLiteral("text"));
        break;
    case CHIntent::StringListMember:
        r.setStringList(kName, {QStringLiteral("a")});
        break;
    case CHIntent::IntListMember:
        r.setIntList(kName, {1, 2});
        break;
    case CHIntent::DoubleListMember:
        r.setDoubleList(kName, {0.5});
        break;
    case CHIntent::BoolListMember:
        r.setBoolList(kName, {true});
        break;
    case CHIntent::HIntentMember: {
        // A local object is enough, because setHIntent() stores a clone and does not keep the
        // pointer.
        CHIntent child(QStringLiteral("Child"));
        r.setHIntent(kName, &child);
        break;
    }
    case CHIntent::HIntentListMember:
        r.setHIntentList(kName, {HSharedPtr(new CHIntent)});
        break;
    // A kind without a case gives a record with no member, so kAllKinds may list only kinds
    // handled above.
    default:
        break;
    }
    return r;
}

using Setter = std::function<bool(CHIntent &, const QString &)>;

// creates is the type a setter gives to an absent member, and so also the type it may replace.
// Several setters can share one type.
struct NamedSetter {
    const char *label;
    CHIntent::MemberKind creates;
    Setter set;
};

// The table is built on the first call and then reused. It has twelve setters for ten member
// types, since setInt shares LONGLONG with setLongLong and setString comes in two forms. The list
// setters pass empty lists, which must still create a member.
const std::vector<NamedSetter> &allSetters()
{
    static const std::vector<NamedSetter> setters = {
        {"setLongLong", CHIntent::LongLongMember,
         [](CHIntent &r, const QString &n) { return r.setLongLong(n, 1); }},
        {"setInt", CHIntent::LongLongMember,
         [](CHIntent &r, const QString &n) { return r.setInt(n, 1); }},
        {"setBool", CHIntent::BoolMember,
         [](CHIntent &r, const QString &n) { return r.setBool(n, false); }},
        {"setDouble", CHIntent::DoubleMember,
         [](CHIntent &r, const QString &n) { return r.setDouble(n, 0.25); }},
        {"setString", CHIntent::StringMember,
         [](CHIntent &r, const QString &n) { return r.setString(n, QStringLiteral("v")); }},
        {"setString(utf8)", CHIntent::StringMember,
         [](CHIntent &r, const QString &n) { return r.setString(n, "v"); }},
        {"setStringList", CHIntent::StringListMember,
         [](CHIntent &r, const QString &n) { return r.setStringList(n, {}); }},
        {"setIntList", CHIntent::IntListMember,
         [](CHIntent &r, const QString &n) { return r.setIntList(n, {}); }},
        {"setDoubleList", CHIntent::DoubleListMember,
         [](CHIntent &r, const QString &n) { return r.setDoubleList(n, {}); }},
        {"setBoolList", CHIntent::BoolListMember,
         [](CHIntent &r, const QString &n) { return r.setBoolList(n, {}); }},
        {"setHIntent", CHIntent::HIntentMember,
         [](CHIntent &r, const QString &n) { return r.setHIntent(n, HSharedPtr(new CHIntent)); }},
        {"setHIntentList", CHIntent::HIntentListMember,
         [](CHIntent &r, const QString &n) { return r.setHIntentList(n, {}); }},
    };
    return setters;
}

// The held types that the setter and list size tests go through. A type missing here is left out
// of both without any failure.
const CHIntent::MemberKind kAllKinds[] = {CHIntent::LongLongMember,   CHIntent::BoolMember,
                                          CHIntent::DoubleMember,     CHIntent::StringMember,
                                          CHIntent::StringListMember, CHIntent::IntListMember,
                                          CHIntent::DoubleListMember, CHIntent::BoolListMember,
                                          CHIntent::HIntentMember,    CHIntent::HIntentListMember};

} // namespace

TEST(HIntentConstruction, PlainRecordHasNameOnly)
{
    CHIntent plain;
    EXPECT_EQ(plain.className(), QStringLiteral("CHIntent"));
    EXPECT_TRUE(plain.memberNames().isEmpty());
    EXPECT_EQ(plain.parent(), nullptr);
    EXPECT_FALSE(plain.isPersistable());
    // The bookkeeping member h_id is not part of a plain record; code that reads it must expect it
    // to be absent.
    EXPECT_FALSE(plain.hasMember(QStringLiteral("h_id")));

    CHIntent named(QStringLiteral("Report"));
    EXPECT_EQ(named.className(), QStringLiteral("Report"));
    EXPECT_TRUE(named.memberNames().isEmpty());
}

// The registry does not exist before the first registration; nothing in
// this test program registers a class.
TEST(HIntentConstruction, NoRegistryBeforeFirstRegistration)
{
    EXPECT_EQ(CHIntent::mp_registeredClasses, nullptr);
    EXPECT_FALSE(CHIntent::isRegistered(QStringLiteral("CKIVData")));
    // The second argument decides what happens for an unknown class: false gives null, true gives
    // a plain CHIntent that carries the requested name.
    EXPECT_EQ(CHIntent::createInstance(QStringLiteral("CKIVData"), false), nullptr);
    // The caller owns the returned record, hence the smart pointer.
    std::unique_ptr<CHIntent> plain(CHIntent::createInstance(QStringLiteral("CKIVData"), true));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->className(), QStringLiteral("CKIVData"));
    // The value types work without any registration of a class.
    CHIntent r;
    r.setHIntent(kName, plain.get());
    EXPECT_EQ(r.memberType(kName), CHIntent::m_hsharedptr_id);
    // The ids of the record's own value types are given out by Qt at run time. 0 would mean that
    // the type was not registered, and memberType() also uses 0 for an absent member.
    EXPECT_NE(CHIntent::m_hsharedptr_id, 0);
}

// Every setter: an empty name is refused, an absent member is created
// with the setter's type, a member of the same type is replaced, and a
// member of any other type is left as it was (the LONGLONG/DOUBLE pair
// aside).
TEST(HIntentSetters, TypeRulesForEverySetterAndMemberType)
{
    // Twelve setters against ten held types make 120 combinations, each on a fresh record so that
    // one result cannot affect the next.
    for (const NamedSetter &s : allSetters()) {
        SCOPED_TRACE(s.label);
        CHIntent empty;
        EXPECT_FALSE(s.set(empty, QString()));
        EXPECT_TRUE(empty.memberNames().isEmpty());

        CHIntent fresh;
        EXPECT_TRUE(s.set(fresh, kName));
        EXPECT_EQ(fresh.memberKind(kName), s.creates);

        for (CHIntent::MemberKind held : kAllKinds) {
            SCOPED_TRACE(int(held));
            CHIntent r = withMember(held);
            // The text form serves as a snapshot: after a refused call it must be the same, which
            // covers the value as well as the type.
            const QString before = r.toJson();
            // LONGLONG and DOUBLE accept each other's setters. The value is converted and the
            // member keeps its type, so a DOUBLE given setLongLong stays a DOUBLE.
            const bool numericPair =
                (s.creates == CHIntent::LongLongMember && held == CHIntent::DoubleMember) ||
                (s.creates == CHIntent::DoubleMember && held == CHIntent::LongLongMember);
            const bool accepted = s.creates == held || numericPair;
            EXPECT_EQ(s.set(r, kName), accepted);
            EXPECT_EQ(r.memberKind(kName), held) << "a member's type never changes by a setter";
            if (!accepted)
                EXPECT_EQ(r.toJson(), before);
        }
    }
}

TEST(HIntentSetters, LongLongAndDoubleConvertIntoTheHeldType)
{
    struct Case {
        const char *label;
        std::function<void(CHIntent &)> prepare;
        std::function<bool(CHIntent &)> set;
        CHIntent::MemberKind kind;
        // Integers are compared as doubles too. The largest qint64, 2^63 - 1, has no exact double
        // and becomes 2^63, but it does so on both sides of the comparison.
        double expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Conversion to LONGLONG cuts toward zero, so 2.75 gives 2 and -2.75 gives -2, not -3. NaN
    // becomes 0 and 1e300 stops at the largest qint64, where a plain C++ cast would be undefined.
    const Case cases[] = {
        {"setLongLong on DOUBLE", [](CHIntent &r) { r.setDouble(kName, 9.5); },
         [](CHIntent &r) { return r.setLongLong(kName, 3); }, CHIntent::DoubleMember, 3.0},
        {"setInt on DOUBLE", [](CHIntent &r) { r.setDouble(kName, 9.5); },
         [](CHIntent &r) { return r.setInt(kName, -4); }, CHIntent::DoubleMember, -4.0},
        {"setDouble on LONGLONG", [](CHIntent &r) { r.setLongLong(kName, 9); },
         [](CHIntent &r) { return r.setDouble(kName, 2.75); }, CHIntent::LongLongMember, 2},
        {"negative fraction dropped", [](CHIntent &r) { r.setLongLong(kName, 9); },
         [](CHIntent &r) { return r.setDouble(kName, -2.75); }, CHIntent::LongLongMember, -2},
        {"NaN on LONGLONG", [](CHIntent &r) { r.setLongLong(kName, 9); },
         [nan](CHIntent &r) { return r.setDouble(kName, nan); }, CHIntent::LongLongMember, 0},
        {"huge on LONGLONG saturates", [](CHIntent &r) { r.setLongLong(kName, 9); },
         [](CHIntent &r) { return r.setDouble(kName, 1e300); }, CHIntent::LongLongMember,
         double(std::numeric_limits<qint64>::max())},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        CHIntent r;
        c.prepare(r);
        EXPECT_TRUE(c.set(r));
        EXPECT_EQ(r.memberKind(kName), c.kind);
        bool ok = false;
        // The value is read with the getter of the held type, so a second conversion cannot hide a
        // wrong stored value.
        if (c.kind == CHIntent::DoubleMember)
            EXPECT_EQ(r.getDouble(kName, ok), c.expected);
        else
            EXPECT_EQ(double(r.getLongLong(kName, ok)), c.expected);
        EXPECT_TRUE(ok);
    }
}

TEST(HIntentSetters, IntIsSignExtendedAndUtf8TextDecoded)
{
    CHIntent r;
    // The int is widened to 64 bits with its sign. Without sign extension -5 would read back as
    // 4294967291.
    EXPECT_TRUE(r.setInt(kName, -5));
    EXPECT_EQ(r.memberType(kName), int(QMetaType::LongLong));
    bool ok = false;
    EXPECT_EQ(r.getLongLong(kName, ok), -5);
    // The literal is split before the e because a hex escape takes in as many hex digits as
    // follow: \x9fe would be read as one character code.
    EXPECT_TRUE(r.setString(QStringLiteral("t"), "Gr\xc3\xbc\xc3\x9f"
                                                 "e"));
    EXPECT_EQ(r.getString(QStringLiteral("t"), ok), QString::fromUtf8("Grüße"));
}

TEST(HIntentGetters, ValuesAndOkFlags)
{
    CHIntent r;
    // This is 2^32, whose low 32 bits are all zero, so getInt() returns 0 and still reports
    // success. Values that may exceed an int need getLongLong().
    r.setLongLong(QStringLiteral("big"), 4294967296LL);
    r.setLongLong(QStringLiteral("seven"), 7);
    r.setString(QStringLiteral("abc"), QStringLiteral("abc"));
    r.setString(QStringLiteral("num"), QStringLiteral("42"));
    r.setStringList(QStringLiteral("list"), {QStringLiteral("x")});
    r.setBool(QStringLiteral("flag"), true);
    r.setDouble(QStringLiteral("dbl"), 2.5);
    r.setHIntent(QStringLiteral("child"), HSharedPtr(new CHIntent));

    struct Case {
        const char *label;
        std::function<QVariant(bool &)> get;
        QVariant expected;
        bool ok;
    };
    // Each helper returns a getter bound to one member name. It captures r by reference, so it may
    // be called only while r exists.
    const auto ll = [&r](const char *n) {
        return [&r, n](bool &ok) { return QVariant(r.getLongLong(QString::fromLatin1(n), ok)); };
    };
    const auto in = [&r](const char *n) {
        return [&r, n](bool &ok) { return QVariant(r.getInt(QString::fromLatin1(n), ok)); };
    };
    const auto st = [&r](const char *n) {
        return [&r, n](bool &ok) { return QVariant(r.getString(QString::fromLatin1(n), ok)); };
    };
    // A failed getter returns a fixed value for its type: -3276890 for integers, -65335 for
    // doubles, false, or something empty. A member could hold the same value, so callers must look
    // at ok. Yet ok speaks of the member's presence and type, not of its text: reading "abc" as a
    // number gives 0 with ok true.
    const Case cases[] = {
        {"empty name", ll(""), QVariant(qlonglong(-3276890)), false},
        {"absent LongLong", ll("none"), QVariant(qlonglong(-3276890)), false},
        {"absent Int", in("none"), QVariant(-3276890), false},
        {"Int keeps the low 32 bits", in("big"), QVariant(0), true},
        {"LongLong of text 42", ll("num"), QVariant(qlonglong(42)), true},
        {"LongLong of text abc", ll("abc"), QVariant(qlonglong(0)), true},
        {"LongLong of a child", ll("child"), QVariant(qlonglong(-3276890)), false},
        {"LongLong of a list", ll("list"), QVariant(qlonglong(-3276890)), false},
        {"String of LONGLONG 7", st("seven"), QVariant(QStringLiteral("7")), true},
        {"String of BOOL", st("flag"), QVariant(QStringLiteral("true")), true},
        {"String of a child", st("child"), QVariant(QString()), false},
        {"absent String", st("none"), QVariant(QString()), false},
        {"absent Double",
         [&r](bool &ok) { return QVariant(r.getDouble(QStringLiteral("none"), ok)); },
         QVariant(-65335.0), false},
        {"Double of LONGLONG",
         [&r](bool &ok) { return QVariant(r.getDouble(QStringLiteral("seven"), ok)); },
         QVariant(7.0), true},
        {"absent Bool", [&r](bool &ok) { return QVariant(r.getBool(QStringLiteral("none"), ok)); },
         QVariant(false), false},
        {"StringList of a STRING",
         [&r](bool &ok) { return QVariant(r.getStringList(QStringLiteral("abc"), ok)); },
         QVariant(QStringList()), false},
        {"StringList",
         [&r](bool &ok) { return QVariant(r.getStringList(QStringLiteral("list"), ok)); },
         QVariant(QStringList{QStringLiteral("x")}), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Starts as the opposite of the expected flag, so a getter that forgets to write it fails
        // the check.
        bool ok = !c.ok;
        EXPECT_EQ(c.get(ok), c.expected);
        EXPECT_EQ(ok, c.ok);
    }
}

TEST(HIntentGetters, TypedListsAndChildLookups)
{
    CHIntent r;
    // The third value does not fit in 32 bits, so a list stored as plain ints would lose it.
    r.setIntList(QStringLiteral("ints"), {1, -2, 5000000000LL});
    r.setDoubleList(QStringLiteral("dbls"), {0.5, -1.25});
    r.setBoolList(QStringLiteral("bools"), {true, false});
    r.setHIntentList(QStringLiteral("items"), {HSharedPtr(new CHIntent(QStringLiteral("A"))),
                                               HSharedPtr(new CHIntent(QStringLiteral("B")))});
    bool ok = false;
    EXPECT_EQ(r.getIntList(QStringLiteral("ints"), ok), (IntList{1, -2, 5000000000LL}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.getDoubleList(QStringLiteral("dbls"), ok), (DoubleList{0.5, -1.25}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(r.getBoolList(QStringLiteral("bools"), ok), (BoolList{true, false}));
    EXPECT_TRUE(ok);
    // No conversions between the list types.
    EXPECT_TRUE(r.getIntList(QStringLiteral("dbls"), ok).isEmpty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(r.getBoolList(QStringLiteral("ints"), ok).isEmpty());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(r.getStringList(QStringLiteral("ints"), ok).isEmpty());
    EXPECT_FALSE(ok);

    EXPECT_EQ(r.getHIntentListItem(QStringLiteral("items"), 1, ok)->className(),
              QStringLiteral("B"));
    EXPECT_TRUE(ok);
    // The list has two items with indexes 0 and 1, so these are the nearest positions outside it
    // on either side.
    for (int index : {-1, 2}) {
        EXPECT_TRUE(r.getHIntentListItem(QStringLiteral("items"), index, ok).isNull());
        EXPECT_FALSE(ok);
    }
    // A list of records is not a single child: getHIntent() refuses it even though both types hold
    // records.
    EXPECT_TRUE(r.getHIntent(QStringLiteral("items"), ok).isNull());
    EXPECT_FALSE(ok);
    EXPECT_TRUE(r.getHIntentList(QStringLiteral("ints"), ok).isEmpty());
    EXPECT_FALSE(ok);
    // member() gives a pointer to the stored value, or null for an empty or absent name, so test
    // it before use.
    EXPECT_EQ(r.member(QString()), nullptr);
    EXPECT_EQ(r.member(QStringLiteral("none")), nullptr);
    ASSERT_NE(r.member(QStringLiteral("ints")), nullptr);
}

TEST(HIntentLists, AppendOnlyToAnExistingListOfThatType)
{
    CHIntent r;
    CHIntent item(QStringLiteral("Item"));
    // Appending needs an existing list. These five calls find none and must leave the record
    // without members.
    EXPECT_FALSE(r.appendString(QStringLiteral("s"), QStringLiteral("x")));
    EXPECT_FALSE(r.appendInt(QStringLiteral("i"), 1));
    EXPECT_FALSE(r.appendDouble(QStringLiteral("d"), 1));
    EXPECT_FALSE(r.appendBool(QStringLiteral("b"), true));
    EXPECT_FALSE(r.appendHIntent(QStringLiteral("h"), &item));
    EXPECT_TRUE(r.memberNames().isEmpty()) << "append never creates a member";

    r.setStringList(QStringLiteral("s"), {QStringLiteral("a")});
    // From here on the names hold lists, most of them empty, which is the state in which the same
    // calls succeed.
    r.setIntList(QStringLiteral("i"), {});
    r.setDoubleList(QStringLiteral("d"), {});
    r.setBoolList(QStringLiteral("b"), {});
    r.setHIntentList(QStringLiteral("h"), {});
    EXPECT_EQ(r.listSize(QStringLiteral("h")), 0) << "an empty list is still a member";
    EXPECT_TRUE(r.appendString(QStringLiteral("s"), QStringLiteral("b")));
    EXPECT_TRUE(r.appendInt(QStringLiteral("i"), 5000000000LL));
    EXPECT_TRUE(r.appendDouble(QStringLiteral("d"), 0.5));
    EXPECT_TRUE(r.appendBool(QStringLiteral("b"), false));
    EXPECT_TRUE(r.appendHIntent(QStringLiteral("h"), &item));
    // The cast selects the overload that takes a raw pointer; a bare nullptr would also match the
    // one taking a shared pointer.
    EXPECT_FALSE(r.appendHIntent(QStringLiteral("h"), static_cast<CHIntent *>(nullptr)));
    EXPECT_FALSE(r.appendInt(QStringLiteral("d"), 1)) << "wrong list type";
    EXPECT_FALSE(r.appendString(QStringLiteral("h"), QStringLiteral("x")));

    bool ok = false;
    EXPECT_EQ(r.getStringList(QStringLiteral("s"), ok),
              (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_EQ(r.getIntList(QStringLiteral("i"), ok), IntList{5000000000LL});
    EXPECT_EQ(r.getDoubleList(QStringLiteral("d"), ok), DoubleList{0.5});
    EXPECT_EQ(r.getBoolList(QStringLiteral("b"), ok), BoolList{false});
    const HSharedPtr appended = r.getHIntentListItem(QStringLiteral("h"), 0, ok);
    ASSERT_TRUE(appended);
    // The list holds a clone, so the local item can go away or change without touching it. The
    // clone's parent is the record that owns the list.
    EXPECT_NE(appended.data(), &item);
    EXPECT_EQ(appended->parent(), &r);
}

TEST(HIntentLists, ListSizeByType)
{
    for (CHIntent::MemberKind kind : kAllKinds) {
        const CHIntent r = withMember(kind);
        const bool isList = kind == CHIntent::StringListMember || kind == CHIntent::IntListMember ||
                            kind == CHIntent::DoubleListMember ||
                            kind == CHIntent::BoolListMember || kind == CHIntent::HIntentListMember;
        // listSize() gives -1 for a member that is not a list and for an absent one, and 0 for an
        // empty list. Comparing with 0 using >= therefore separates lists from the rest.
        EXPECT_EQ(r.listSize(kName) >= 0, isList) << int(kind);
    }
    CHIntent r;
    r.setStringList(kName, {});
    EXPECT_EQ(r.listSize(kName), 0);
    EXPECT_EQ(r.listSize(QStringLiteral("none")), -1);
}

TEST(HIntentLists, ConvertMemberToList)
{
    CHIntent r;
    // This member and the one named last stand around the converted ones, so a conversion that
    // removed and re-added a member would show up as a changed order.
    r.setString(QStringLiteral("first"), QStringLiteral("keep"));
    r.setString(QStringLiteral("s"), QStringLiteral("a"));
    r.setLongLong(QStringLiteral("i"), 5000000000LL);
    r.setDouble(QStringLiteral("d"), 0.5);
    r.setBool(QStringLiteral("b"), true);
    CTestSchedule schedule;
    schedule.setInt(QStringLiteral("h_id"), 12);
    // The false keeps h_id at 12 while storing. With the default it would already be -1 here, and
    // the check after the conversion could not show that the identity survived.
    r.setHIntent(QStringLiteral("h"), &schedule, false);
    r.setString(QStringLiteral("last"), QStringLiteral("keep"));
    const QStringList order = r.memberNames();

    for (const char *name : {"s", "i", "d", "b", "h"})
        EXPECT_TRUE(r.convertMemberToList(QString::fromLatin1(name))) << name;
    bool ok = false;
    EXPECT_EQ(r.getStringList(QStringLiteral("s"), ok), QStringList{QStringLiteral("a")});
    EXPECT_EQ(r.getIntList(QStringLiteral("i"), ok), IntList{5000000000LL});
    EXPECT_EQ(r.getDoubleList(QStringLiteral("d"), ok), DoubleList{0.5});
    EXPECT_EQ(r.getBoolList(QStringLiteral("b"), ok), BoolList{true});
    const HSharedPtr child = r.getHIntentListItem(QStringLiteral("h"), 0, ok);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->getInt(QStringLiteral("h_id"), ok), 12) << "identity kept";
    EXPECT_EQ(child->className(), QStringLiteral("CTestSchedule"));
    // Moving the child from a single member into a list must leave its parent link on the same
    // record.
    EXPECT_EQ(child->parent(), &r);
    EXPECT_EQ(r.memberNames(), order) << "members keep their place";

    // Lists and absent members stay as they are.
    for (const char *name : {"s", "i", "d", "b", "h", "none"})
        EXPECT_FALSE(r.convertMemberToList(QString::fromLatin1(name))) << name;
    // The refused second conversion did not wrap the list again or add an item.
    EXPECT_EQ(r.listSize(QStringLiteral("s")), 1);
}

TEST(HIntentChildren, StoredChildIsACloneTheGetterHandsOutTheHeldOne)
{
    CHIntent holder;
    HSharedPtr passed(new CHIntent(QStringLiteral("Child")));
    passed->setString(QStringLiteral("v"), QStringLiteral("before"));
    ASSERT_TRUE(holder.setHIntent(QStringLiteral("c"), passed));
    // Changes the record that was passed in after storing it; the held clone must still say
    // "before".
    passed->setString(QStringLiteral("v"), QStringLiteral("after"));

    bool ok = false;
    HSharedPtr held = holder.getHIntent(QStringLiteral("c"), ok);
    ASSERT_TRUE(ok);
    EXPECT_NE(held, passed);
    EXPECT_EQ(held->getString(QStringLiteral("v"), ok), QStringLiteral("before"));
    EXPECT_EQ(held->parent(), &holder);
    // Storing sets the parent on the clone and leaves the caller's record without one.
    EXPECT_EQ(passed->parent(), nullptr);

    // The getter shares the held record and does not copy it, so a change made here is visible to
    // whoever reads the member next. Clone the result first if it must be changed separately.
    held->setString(QStringLiteral("v"), QStringLiteral("through getter"));
    EXPECT_EQ(holder.getHIntent(QStringLiteral("c"), ok)->getString(QStringLiteral("v"), ok),
              QStringLiteral("through getter"));

    // Refusals: null record, member of another type.
    EXPECT_FALSE(holder.setHIntent(QStringLiteral("n"), HSharedPtr()));
    EXPECT_FALSE(holder.setHIntent(QString(), passed));
    holder.setString(QStringLiteral("s"), QStringLiteral("text"));
    EXPECT_FALSE(holder.setHIntent(QStringLiteral("s"), passed));
    EXPECT_FALSE(holder.setHIntentList(QStringLiteral("s"), {passed}));
    EXPECT_EQ(holder.getString(QStringLiteral("s"), ok), QStringLiteral("text"));
    EXPECT_FALSE(holder.hasMember(QStringLiteral("n")));
}

TEST(HIntentChildren, CloneKeepsTheClassAndBookkeepingIsResetOnRequest)
{
    // A persistable record with an identity, next to one that has an h_id but is not persistable.
    // The difference decides which of them is reset on storing.
    CTestSchedule schedule;
    schedule.setInt(QStringLiteral("h_id"), 12);
    schedule.setString(QStringLiteral("created_at"), QStringLiteral("then"));
    CTestNamespace ns;
    ns.setInt(QStringLiteral("h_id"), 12);

    CHIntent holder;
    bool ok = false;
    // Without a third argument, storing resets the clone's bookkeeping: h_id goes from 12 to -1
    // and created_at becomes empty. Passing false keeps both. The caller's schedule is unchanged,
    // which is why it can be stored again below.
    holder.setHIntent(QStringLiteral("reset"), &schedule);
    holder.setHIntent(QStringLiteral("kept"), &schedule, false);
    holder.setHIntent(QStringLiteral("plain"), &ns);
    // Three entries go in and two come out, because the null one in the middle is skipped. Indexes
    // in the stored list can therefore differ from those in the list passed in.
    holder.setHIntentList(QStringLiteral("list"),
                          {HSharedPtr(schedule.clone()), HSharedPtr(), HSharedPtr(ns.clone())});
    holder.setHIntentList(QStringLiteral("keptList"), {HSharedPtr(schedule.clone())}, false);

    const HSharedPtr reset = holder.getHIntent(QStringLiteral("reset"), ok);
    // The cast succeeds only if the clone has the real derived class; a copy cut down to CHIntent
    // would give null.
    EXPECT_NE(dynamic_cast<CTestSchedule *>(reset.data()), nullptr);
    EXPECT_EQ(reset->getInt(QStringLiteral("h_id"), ok), -1);
    EXPECT_EQ(reset->getString(QStringLiteral("created_at"), ok), QString());
    EXPECT_EQ(holder.getHIntent(QStringLiteral("kept"), ok)->getInt(QStringLiteral("h_id"), ok),
              12);
    // Only persistable records are reset.
    EXPECT_EQ(holder.getHIntent(QStringLiteral("plain"), ok)->getInt(QStringLiteral("h_id"), ok),
              12);

    const HIntentList list = holder.getHIntentList(QStringLiteral("list"), ok);
    ASSERT_EQ(list.size(), 2) << "items without a record are dropped";
    EXPECT_EQ(list.at(0)->getInt(QStringLiteral("h_id"), ok), -1);
    EXPECT_EQ(list.at(1)->getInt(QStringLiteral("h_id"), ok), 12);
    for (const HSharedPtr &item : list)
        EXPECT_EQ(item->parent(), &holder);
    EXPECT_EQ(holder.getHIntentListItem(QStringLiteral("keptList"), 0, ok)
                  ->getInt(QStringLiteral("h_id"), ok),
              12);

    // appendHIntent() follows the same rule as the setters: reset by default, kept with false.
    CHIntent appended;
    appended.setHIntentList(QStringLiteral("l"), {});
    appended.appendHIntent(QStringLiteral("l"), &schedule);
    appended.appendHIntent(QStringLiteral("l"), &schedule, false);
    EXPECT_EQ(
        appended.getHIntentListItem(QStringLiteral("l"), 0, ok)->getInt(QStringLiteral("h_id"), ok),
        -1);
    EXPECT_EQ(
        appended.getHIntentListItem(QStringLiteral("l"), 1, ok)->getInt(QStringLiteral("h_id"), ok),
        12);
}

TEST(HIntentChildren, StoringOwnChildOrSelfIsSafe)
{
    CHIntent r(QStringLiteral("Root"));
    r.setString(QStringLiteral("v"), QStringLiteral("1"));
    r.setHIntent(QStringLiteral("c"), HSharedPtr(new CHIntent(QStringLiteral("Child"))));
    bool ok = false;
    // Replacing a child with itself: the clone is taken before the release.
    EXPECT_TRUE(r.setHIntent(QStringLiteral("c"), r.getHIntent(QStringLiteral("c"), ok).data()));
    EXPECT_EQ(r.getHIntent(QStringLiteral("c"), ok)->className(), QStringLiteral("Child"));
    // The clone is made before the member is added, so it holds v and c but no self. Adding the
    // live record instead would make an endless chain of children.
    EXPECT_TRUE(r.setHIntent(QStringLiteral("self"), &r));
    const HSharedPtr self = r.getHIntent(QStringLiteral("self"), ok);
    EXPECT_EQ(self->className(), QStringLiteral("Root"));
    EXPECT_FALSE(self->hasMember(QStringLiteral("self")));
}

TEST(HIntentChildren, ChildOutlivingItsHolderLosesTheParentLink)
{
    // Declared outside the block, so this reference keeps the child alive after its holder is
    // destroyed.
    HSharedPtr kept;
    {
        CHIntent holder;
        holder.setHIntent(QStringLiteral("c"), HSharedPtr(new CHIntent));
        holder.setHIntentList(QStringLiteral("l"), {HSharedPtr(new CHIntent)});
        bool ok = false;
        kept = holder.getHIntent(QStringLiteral("c"), ok);
        HSharedPtr item = holder.getHIntentListItem(QStringLiteral("l"), 0, ok);
        ASSERT_EQ(kept->parent(), &holder);
        // Removing a list member clears the parent link of its items, and a reference held
        // elsewhere stays usable.
        ASSERT_TRUE(holder.removeMember(QStringLiteral("l")));
        EXPECT_EQ(item->parent(), nullptr);
    }
    // The holder is gone by now, so without the reset this link would point to a destroyed object.
    EXPECT_EQ(kept->parent(), nullptr);
}

TEST(HIntentCopy, CopiesAreIndependentInBothDirections)
{
    // Declared before the records that name it as parent, so it is destroyed after them.
    CHIntent grand(QStringLiteral("Grand"));
    CTestSettings source;
    source.setParent(&grand);
    source.setInt(QStringLiteral("h_id"), 33);
    bool ok = false;
    // A fresh CTestSettings already has a Schedule child and a History list, so both can be used
    // without setting them first.
    source.getHIntent(QStringLiteral("Schedule"), ok)->setInt(QStringLiteral("Hour"), 4);
    source.appendHIntent(QStringLiteral("History"), HSharedPtr(new CTestSchedule), false);

    // Run on a constructed, an assigned and a cloned copy in turn. It changes both sides to prove
    // that they share nothing, and ends by setting the source's Hour back to 4, the value the next
    // run starts from.
    auto check = [&](CHIntent &copy) {
        EXPECT_EQ(copy.className(), QStringLiteral("CTestSettings"));
        EXPECT_TRUE(copy.isPersistable());
        EXPECT_EQ(copy.parent(), &grand) << "the copy takes the source's parent";
        EXPECT_EQ(copy.getInt(QStringLiteral("h_id"), ok), 33) << "bookkeeping copied as is";
        const HSharedPtr child = copy.getHIntent(QStringLiteral("Schedule"), ok);
        const HSharedPtr sourceChild = source.getHIntent(QStringLiteral("Schedule"), ok);
        ASSERT_NE(child, sourceChild);
        EXPECT_EQ(child->parent(), &copy);
        EXPECT_NE(dynamic_cast<CTestSchedule *>(child.data()), nullptr);
        EXPECT_EQ(child->getInt(QStringLiteral("Hour"), ok), 4);
        const HSharedPtr item = copy.getHIntentListItem(QStringLiteral("History"), 0, ok);
        EXPECT_EQ(item->parent(), &copy);

        // First the copy changes to 9 while the source stays at 4, then the source changes to 5
        // while the copy stays at 9. Sharing in either direction would break one of the two.
        child->setInt(QStringLiteral("Hour"), 9);
        item->setString(QStringLiteral("x"), QStringLiteral("copy"));
        EXPECT_EQ(sourceChild->getInt(QStringLiteral("Hour"), ok), 4);
        EXPECT_FALSE(source.getHIntentListItem(QStringLiteral("History"), 0, ok)
                         ->hasMember(QStringLiteral("x")));
        sourceChild->setInt(QStringLiteral("Hour"), 5);
        EXPECT_EQ(child->getInt(QStringLiteral("Hour"), ok), 9);
        sourceChild->setInt(QStringLiteral("Hour"), 4);
    };

    CTestSettings constructed(source);
    check(constructed);

    // The target is a plain CHIntent with its own name and member. Assignment replaces both and
    // takes over the persistable flag, though its C++ class stays CHIntent.
    CHIntent assigned(QStringLiteral("Other"));
    assigned.setString(QStringLiteral("gone"), QStringLiteral("x"));
    assigned = source;
    EXPECT_FALSE(assigned.hasMember(QStringLiteral("gone")));
    check(assigned);

    std::unique_ptr<CHIntent> cloned(source.clone());
    // clone() keeps the derived C++ class even when called for a base pointer, which copying
    // through CHIntent cannot do.
    EXPECT_NE(dynamic_cast<CTestSettings *>(cloned.get()), nullptr);
    check(*cloned);
}

TEST(HIntentCopy, AssignmentFromItselfOrFromItsOwnChild)
{
    CHIntent r(QStringLiteral("Root"));
    r.setString(QStringLiteral("v"), QStringLiteral("1"));
    // Self-assignment: members cleared before the source was read would lose v.
    const CHIntent &alias = r;
    r = alias;
    bool ok = false;
    EXPECT_EQ(r.getString(QStringLiteral("v"), ok), QStringLiteral("1"));

    CHIntent child(QStringLiteral("Child"));
    child.setString(QStringLiteral("w"), QStringLiteral("2"));
    r.setHIntent(QStringLiteral("c"), &child);
    // The only holder of the source is the record being assigned to.
    CHIntent *raw = r.getHIntent(QStringLiteral("c"), ok).data();
    // The source lies inside the target. Its contents must be copied before r lets go of its old
    // members, or the copy would read a destroyed record.
    r = *raw;
    EXPECT_EQ(r.className(), QStringLiteral("Child"));
    EXPECT_EQ(r.getString(QStringLiteral("w"), ok), QStringLiteral("2"));
    EXPECT_FALSE(r.hasMember(QStringLiteral("c")));
}

TEST(HIntentCopy, ClearKeepsOnlyThePersistableFlag)
{
    CHIntent grand;
    CTestSettings r;
    r.setParent(&grand);
    // clear() also empties the class name and drops the parent, so a cleared record needs a new
    // name before it can name a table.
    r.clear();
    EXPECT_EQ(r.className(), QString());
    EXPECT_EQ(r.parent(), nullptr);
    EXPECT_TRUE(r.memberNames().isEmpty());
    EXPECT_TRUE(r.isPersistable());
    // The cast selects the assignment of the base class, since CTestSettings and CTestSchedule are
    // different types.
    static_cast<CHIntent &>(r) = CTestSchedule();
    EXPECT_EQ(r.className(), QStringLiteral("CTestSchedule")) << "assignment restores the name";
}

TEST(HIntentMembers, OrderTypesAndRemoval)
{
    CHIntent r;
    // The names are not in alphabetical order, so a sorted container would fail the comparison.
    const QStringList names = {QStringLiteral("z"), QStringLiteral("a"), QStringLiteral("m"),
                               QStringLiteral("b")};
    for (const QString &n : names)
        r.setString(n, n);
    r.setString(QStringLiteral("a"), QStringLiteral("again"));
    EXPECT_EQ(r.memberNames(), names) << "first-set order, replacing keeps the place";

    EXPECT_TRUE(r.removeMember(QStringLiteral("a")));
    EXPECT_FALSE(r.removeMember(QStringLiteral("a")));
    EXPECT_FALSE(r.hasMember(QStringLiteral("a")));
    EXPECT_EQ(r.memberType(QStringLiteral("a")), 0);
    // A removed name loses its place: set again, it goes to the end, after b. Its type is
    // forgotten as well, so a number may follow the earlier text.
    r.setInt(QStringLiteral("a"), 1);
    EXPECT_EQ(r.memberNames(), (QStringList{QStringLiteral("z"), QStringLiteral("m"),
                                            QStringLiteral("b"), QStringLiteral("a")}));
    EXPECT_EQ(r.memberKind(QStringLiteral("a")), CHIntent::LongLongMember)
        << "after removal the name may take another type";

    // The first five ids are Qt's own constants. The others are given out at run time and must be
    // read from CHIntent's static members.
    const struct {
        CHIntent::MemberKind kind;
        int typeId;
    } types[] = {
        {CHIntent::LongLongMember, QMetaType::LongLong},
        {CHIntent::BoolMember, QMetaType::Bool},
        {CHIntent::DoubleMember, QMetaType::Double},
        {CHIntent::StringMember, QMetaType::QString},
        {CHIntent::StringListMember, QMetaType::QStringList},
        {CHIntent::IntListMember, CHIntent::m_intlist_id},
        {CHIntent::DoubleListMember, CHIntent::m_doublelist_id},
        {CHIntent::BoolListMember, CHIntent::m_boollist_id},
        {CHIntent::HIntentMember, CHIntent::m_hsharedptr_id},
        {CHIntent::HIntentListMember, CHIntent::m_hintentlist_id},
    };
    for (const auto &t : types)
        EXPECT_EQ(withMember(t.kind).memberType(kName), t.typeId) << int(t.kind);
}

TEST(HIntentQueries, ColumnNames)
{
    // A column name is the member name, then _h_, then the type. The same member name therefore
    // maps to a different column once its type changes.
    const struct {
        CHIntent::MemberKind kind;
        const char *column;
    } cases[] = {
        {CHIntent::LongLongMember, "m_h_LONGLONG"},
        {CHIntent::BoolMember, "m_h_BOOL"},
        {CHIntent::DoubleMember, "m_h_DOUBLE"},
        {CHIntent::StringMember, "m_h_STRING"},
        {CHIntent::StringListMember, "m_h_STRINGLIST"},
        {CHIntent::IntListMember, "m_h_INTLIST"},
        {CHIntent::DoubleListMember, "m_h_DOUBLELIST"},
        {CHIntent::BoolListMember, "m_h_BOOLLIST"},
        {CHIntent::HIntentMember, "m_h_HINTENT"},
        {CHIntent::HIntentListMember, "m_h_HINTENTLIST"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(withMember(c.kind).columnName(kName), QString::fromLatin1(c.column));
    CHIntent r;
    EXPECT_EQ(r.columnName(QStringLiteral("absent")), QString());
    // A value of a foreign type, put in through member().
    r.setString(kName, QStringLiteral("x"));
    *r.member(kName) = QVariant(QSize(1, 1));
    // A value whose type the record does not know has no column name and cannot become a list.
    // Code that builds a query has to handle the empty result.
    EXPECT_EQ(r.columnName(kName), QString());
    EXPECT_FALSE(r.convertMemberToList(kName));
    EXPECT_EQ(r.listSize(kName), -1);
}

TEST(HIntentQueries, OrderClauseAndSelectQuery)
{
    CTestSettings r;
    // The class name serves as the table name in the query text below.
    r.setClassName(QStringLiteral("CKIVData"));
    // An empty or unknown member name falls back to h_id. The sort column gets its suffix from the
    // member's type, so Mode becomes Mode_h_STRING.
    EXPECT_EQ(r.orderClause(QString(), true), QStringLiteral(" ORDER BY h_id_h_LONGLONG ASC"));
    EXPECT_EQ(r.orderClause(QStringLiteral("Mode"), false),
              QStringLiteral(" ORDER BY Mode_h_STRING DESC"));
    EXPECT_EQ(r.orderClause(QStringLiteral("absent"), false),
              QStringLiteral(" ORDER BY h_id_h_LONGLONG DESC"));
    // A plain record has no h_id to fall back on, which leaves the column empty and two spaces in
    // the text. That is not valid SQL, so a record needs h_id before it is used this way.
    EXPECT_EQ(CHIntent().orderClause(QString(), true), QStringLiteral(" ORDER BY  ASC"));

    // With offset 0 the limit is written alone, followed by a space; the exact text is compared,
    // so that space counts.
    EXPECT_EQ(r.buildSelectQuery(QStringLiteral("Mode"), QStringLiteral("ondemand"), 0, 1,
                                 QString(), true, false),
              QStringLiteral("SELECT h_id_h_LONGLONG FROM CKIVData WHERE Mode_h_STRING='ondemand'"
                             " ORDER BY h_id_h_LONGLONG ASC LIMIT 1 "));
    // Offset 5 and count 10 give LIMIT 5 , 10. The quote in the value is doubled for SQL, and %1
    // must come through as it is: filling the text with chained arg() calls could take it for a
    // placeholder. The last argument adds the two attachable columns.
    EXPECT_EQ(r.buildSelectQuery(QStringLiteral("Mode"), QStringLiteral("it's %1"), 5, 10,
                                 QStringLiteral("Mode"), false, true),
              QStringLiteral("SELECT h_id_h_LONGLONG,attachable_type_h_STRING,"
                             "attachable_id_h_LONGLONG FROM CKIVData WHERE "
                             "Mode_h_STRING='it''s %1' ORDER BY Mode_h_STRING DESC LIMIT 5 , 10"));
    // Without the member there is no type and so no column to compare, and the result is an empty
    // string instead of a query that matches everything.
    EXPECT_EQ(r.buildSelectQuery(QStringLiteral("absent"), QStringLiteral("x"), 0, 1, QString(),
                                 true, false),
              QString());
}

TEST(HIntentDocuments, RemoveMetadataFile)
{
    EXPECT_EQ(CHIntent::metadataFilePath(QStringLiteral("CKIVData")),
              QStringLiteral("/opt/kiv/6_7_0_0/CKIVData.json"));
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // This directory has no slash at its end while the default one does; the file must be found
    // either way.
    CHIntent::setMetadataDirectory(dir.path());
    EXPECT_TRUE(CHIntent::removeMetadataFile(QStringLiteral("CKIVData"))) << "no file is fine";
    QFile file(dir.filePath(QStringLiteral("CKIVData.json")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_TRUE(CHIntent::removeMetadataFile(QStringLiteral("CKIVData")));
    EXPECT_FALSE(file.exists());
    // An empty string brings back the default. The setting is static, so it would otherwise still
    // point to the temporary directory after the test.
    CHIntent::setMetadataDirectory(QString());
    EXPECT_EQ(CHIntent::metadataDirectory(), QStringLiteral("/opt/kiv/6_7_0_0/"));
}

// Small records are scanned and large ones indexed: lookups, replacement,
// removal and re-adding hold on both sides of the switch and across it.
TEST(HIntentMembers, LookupsHoldAcrossTheIndexThreshold)
{
    CHIntent r;
    QStringList expected;
    // Adds forty members, one per round, and looks up those added so far: 820 lookups in total.
    // The switch from scanning to the index is crossed somewhere on the way, and the test does not
    // depend on where.
    for (int i = 0; i < 40; ++i) {
        const QString name = QStringLiteral("m%1").arg(i);
        r.setInt(name, i);
        expected << name;
        for (int j = 0; j <= i; ++j) {
            bool ok = false;
            ASSERT_EQ(r.getInt(QStringLiteral("m%1").arg(j), ok), j) << i;
            ASSERT_TRUE(ok);
        }
        // The next name is not there yet, so this also covers a failed lookup at each size.
        EXPECT_FALSE(r.hasMember(QStringLiteral("m%1").arg(i + 1)));
    }
    EXPECT_EQ(r.memberNames(), expected);
    EXPECT_FALSE(r.setString(QStringLiteral("m3"), QStringLiteral("x")))
        << "the index finds the held type";
    // Down to nothing and up again.
    for (int i = 39; i >= 0; --i) {
        // Removal goes from the last member to the first and crosses the threshold downward. The
        // neighbour checked after it shows that other entries did not shift.
        ASSERT_TRUE(r.removeMember(QStringLiteral("m%1").arg(i)));
        EXPECT_FALSE(r.hasMember(QStringLiteral("m%1").arg(i)));
        if (i > 0)
            EXPECT_TRUE(r.hasMember(QStringLiteral("m%1").arg(i - 1)));
    }
    EXPECT_TRUE(r.memberNames().isEmpty());
    for (int i = 0; i < 20; ++i)
        r.setString(QStringLiteral("s%1").arg(i), QStringLiteral("v%1").arg(i));
    bool ok = false;
    EXPECT_EQ(r.getString(QStringLiteral("s19"), ok), QStringLiteral("v19"));
    // A name from the first round. An index entry left behind by the removals would find it, or
    // one of the new members in its place.
    EXPECT_FALSE(r.hasMember(QStringLiteral("m0")));
    // Copies and assignment carry a working lookup.
    const CHIntent copy(r);
    CHIntent assigned;
    assigned = r;
    const CHIntent *const both[] = {&copy, &assigned};
    // One copy was constructed and the other assigned, and both hold twenty members. Reading an
    // early and a late name shows that each finds its values by itself.
    for (const CHIntent *c : both) {
        EXPECT_EQ(c->getString(QStringLiteral("s0"), ok), QStringLiteral("v0"));
        EXPECT_EQ(c->getString(QStringLiteral("s17"), ok), QStringLiteral("v17"));
    }
}
