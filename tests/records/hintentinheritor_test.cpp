// Record classes: the registry, createInstance, the bookkeeping members
// and registration during static initialisation.
#include "hintentinheritor.h"
#include "testrecords.h"

#include <QTextCodec>

#include <gtest/gtest.h>

namespace {

// Registered before main, like the agent's classes: its prototype holds
// a child, so the copy rules must already work during static
// initialisation.
const CHIntentRegistrar<CTestSettings> settingsRegistrar(QStringLiteral("CTestSettings"));

// Built on the first call, so the initialiser of staticCopy can use it before main, and later
// calls return the same object for comparison. It stays owned by the function; callers must not
// delete it. The registrar above is defined first in this file and so is initialised before the
// copy is made.
CTestSettings *staticCopySource()
{
    static CTestSettings settings;
    return &settings;
}
// A deep copy made during static initialisation, checked in a test.
const HSharedPtr staticCopy(staticCopySource()->clone());

// Function-local statics register on the first call only, so each test that needs these names
// calls this itself and works alone or in any order. One class goes in under two names.
void registerOnce()
{
    static const CHIntentRegistrar<CTestSchedule> schedule(QStringLiteral("CTestSchedule"));
    static const CHIntentRegistrar<CTestSchedule> alias(QStringLiteral("CTestAlias"));
}

} // namespace

TEST(HIntentRegistry, FirstRegistrationSetsUpValueTypesAndCodec)
{
    // No registerOnce here: the registrar that ran before main must already have created the
    // registry.
    ASSERT_NE(CHIntent::mp_registeredClasses, nullptr);
    EXPECT_EQ(QMetaType::type("HSharedPtr"), CHIntent::m_hsharedptr_id);
    EXPECT_EQ(QMetaType::type("HIntentList"), CHIntent::m_hintentlist_id);
    EXPECT_EQ(QMetaType::type("IntList"), CHIntent::m_intlist_id);
    EXPECT_EQ(QMetaType::type("DoubleList"), CHIntent::m_doublelist_id);
    EXPECT_EQ(QMetaType::type("BoolList"), CHIntent::m_boollist_id);
    // QMetaType::type gives 0 for an unknown name, so the equalities above would also hold if
    // nothing had been registered. A non-zero id rules that out for HSharedPtr, and two differing
    // ids rule out both lists being 0 or sharing one type.
    EXPECT_NE(CHIntent::m_hsharedptr_id, 0);
    EXPECT_NE(CHIntent::m_intlist_id, CHIntent::m_doublelist_id);
    ASSERT_NE(QTextCodec::codecForLocale(), nullptr);
    EXPECT_EQ(QTextCodec::codecForLocale()->name(), QByteArray("UTF-8"));
}

TEST(HIntentRegistry, StaticInitialisationCopiesDeeply)
{
    bool ok = false;
    const HSharedPtr child = staticCopy->getHIntent(QStringLiteral("Schedule"), ok);
    ASSERT_TRUE(ok);
    // Compares pointers: a shallow copy would share the child with its source.
    EXPECT_NE(child, staticCopySource()->getHIntent(QStringLiteral("Schedule"), ok));
    EXPECT_EQ(child->parent(), staticCopy.data());
    // Fails if cloning reduced the child to the base class.
    EXPECT_NE(dynamic_cast<CTestSchedule *>(child.data()), nullptr);
}

TEST(HIntentRegistry, CreateInstanceOfARegisteredClass)
{
    registerOnce();
    EXPECT_TRUE(CHIntent::isRegistered(QStringLiteral("CTestSettings")));
    // The flag may matter only for unknown names, so both values must give the same result here.
    for (bool plainIfUnknown : {false, true}) {
        // The caller owns the returned instance.
        std::unique_ptr<CHIntent> r(
            CHIntent::createInstance(QStringLiteral("CTestSettings"), plainIfUnknown));
        ASSERT_NE(dynamic_cast<CTestSettings *>(r.get()), nullptr) << plainIfUnknown;
        EXPECT_EQ(r->className(), QStringLiteral("CTestSettings"));
        EXPECT_TRUE(r->isPersistable());
        bool ok = false;
        EXPECT_EQ(r->getString(QStringLiteral("Mode"), ok), QStringLiteral("ondemand"));
        EXPECT_EQ(r->getInt(QStringLiteral("h_id"), ok), -1);
        EXPECT_EQ(r->getInt(QStringLiteral("attachable_id"), ok), -1);
        for (const char *name : {"attachable_type", "created_at", "update_at"}) {
            // QString() also equals an empty string, so only ok shows that the member exists and
            // was read.
            EXPECT_EQ(r->getString(QString::fromLatin1(name), ok), QString());
            EXPECT_TRUE(ok) << name;
        }
        const HSharedPtr schedule = r->getHIntent(QStringLiteral("Schedule"), ok);
        ASSERT_TRUE(schedule);
        // The child must point to the new instance, not to the prototype it was copied from.
        EXPECT_EQ(schedule->parent(), r.get());
        EXPECT_EQ(schedule->getInt(QStringLiteral("Hour"), ok), 2);
    }
    // Under another name the instance takes that name.
    std::unique_ptr<CHIntent> alias(CHIntent::createInstance(QStringLiteral("CTestAlias"), false));
    ASSERT_NE(dynamic_cast<CTestSchedule *>(alias.get()), nullptr);
    EXPECT_EQ(alias->className(), QStringLiteral("CTestAlias"));
}

TEST(HIntentRegistry, FirstRegistrationOfANameStays)
{
    // Has to come first: otherwise the next line would claim the free name for CTestNamespace, and
    // the registry would keep that for the rest of the process.
    registerOnce();
    CHIntent::registerClass(QStringLiteral("CTestSchedule"), HSharedPtr(new CTestNamespace));
    CHIntent::registerClass(QStringLiteral("CTestNull"), HSharedPtr());
    std::unique_ptr<CHIntent> r(CHIntent::createInstance(QStringLiteral("CTestSchedule"), false));
    // Had the second registration won, the instance would be a CTestNamespace and this cast would
    // give null.
    EXPECT_NE(dynamic_cast<CTestSchedule *>(r.get()), nullptr);
    EXPECT_FALSE(CHIntent::isRegistered(QStringLiteral("CTestNull")));
    EXPECT_FALSE(CHIntent::isRegistered(QStringLiteral("ctestschedule"))) << "exact names";
}

TEST(HIntentRegistry, UnknownNames)
{
    // The C++ class exists, but no registration uses this name, and only the name counts.
    EXPECT_FALSE(CHIntent::isRegistered(QStringLiteral("CTestNamespace")));
    EXPECT_EQ(CHIntent::createInstance(QStringLiteral("CTestNamespace"), false), nullptr);
    std::unique_ptr<CHIntent> plain(
        CHIntent::createInstance(QStringLiteral("CTestNamespace"), true));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(isPlainRecord(*plain));
    EXPECT_EQ(plain->className(), QStringLiteral("CTestNamespace"));
    EXPECT_TRUE(plain->memberNames().isEmpty());
    EXPECT_FALSE(plain->isPersistable());
}

TEST(HIntentBookkeeping, AddResetsTheFiveMembers)
{
    CTestSchedule r;
    // mid(3) skips the three declared members, so a change to their number in CTestSchedule shifts
    // this comparison.
    EXPECT_EQ(r.memberNames().mid(3),
              (QStringList{QStringLiteral("h_id"), QStringLiteral("attachable_id"),
                           QStringLiteral("attachable_type"), QStringLiteral("created_at"),
                           QStringLiteral("update_at")}))
        << "declared members first, bookkeeping last";
    // Values unlike the defaults make the reset visible: the members already exist, and the second
    // call must take h_id from 7 back to -1 rather than skip it.
    r.setInt(QStringLiteral("h_id"), 7);
    r.setInt(QStringLiteral("attachable_id"), 3);
    r.setString(QStringLiteral("attachable_type"), QStringLiteral("CTestSettings"));
    r.setString(QStringLiteral("created_at"), QStringLiteral("Mar-07-2024 02:05:09:042 pm"));
    r.addBookkeepingMembers();
    bool ok = false;
    EXPECT_EQ(r.getInt(QStringLiteral("h_id"), ok), -1);
    EXPECT_EQ(r.getInt(QStringLiteral("attachable_id"), ok), -1);
    EXPECT_EQ(r.getString(QStringLiteral("attachable_type"), ok), QString());
    EXPECT_EQ(r.getString(QStringLiteral("created_at"), ok), QString());

    // A member of that name with another type keeps its value.
    CHIntent odd;
    // h_id is a string here, so the integer default must not replace it, while the missing
    // update_at is still added.
    odd.setString(QStringLiteral("h_id"), QStringLiteral("text"));
    odd.addBookkeepingMembers();
    EXPECT_EQ(odd.getString(QStringLiteral("h_id"), ok), QStringLiteral("text"));
    EXPECT_EQ(odd.memberKind(QStringLiteral("update_at")), CHIntent::StringMember);
    EXPECT_FALSE(odd.isPersistable()) << "only enablePersistence marks a record";

    // Bookkeeping members are not given to every record class: this one is constructed without
    // them.
    CTestNamespace ns;
    EXPECT_FALSE(ns.isPersistable());
    EXPECT_FALSE(ns.hasMember(QStringLiteral("h_id")));
}
