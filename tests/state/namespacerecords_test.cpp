// The namespace record classes: class names, copies that keep their
// class, no bookkeeping members, and the inventory's Redfish identity.
#include "global.h"
#include "state/operatingsystemsettingsns.h"
#include "state/qytasksettingsns.h"
#include "state/tasksettingsns.h"
#include "state/vrtoolsns.h"
#include "state/vrtoolssettingsns.h"
#include "state/vrtoolssysteminventoryns.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Handles all six classes through the base pointer, so the class name, clone() and newInstance()
// must work without the caller knowing the concrete type.
TEST(NamespaceRecordsTest, ClassNamesAndCopies)
{
    const struct {
        const char *className;
        // The function returns a new object that the caller owns; the loop puts it into a
        // unique_ptr at once.
        std::function<CHIntent *()> make;
    } classes[] = {
        {"CVRToolsNS", [] { return new CVRToolsNS(); }},
        {"CVRToolsSettingsNS", [] { return new CVRToolsSettingsNS(); }},
        {"CVRToolsSystemInventoryNS", [] { return new CVRToolsSystemInventoryNS(); }},
        {"COperatingSystemSettingsNS", [] { return new COperatingSystemSettingsNS(); }},
        {"CTaskSettingsNS", [] { return new CTaskSettingsNS(); }},
        {"CQYTaskSettingsNS", [] { return new CQYTaskSettingsNS(); }},
    };
    const bool mk10 = CGlobal::m_isMk10OrLater;
    // The inventory record gets two identity members on the newer generation, which would break
    // the check for an empty record, so the older one is set for the whole loop and the saved
    // value is put back afterwards.
    CGlobal::m_isMk10OrLater = false;
    for (const auto &c : classes) {
        std::unique_ptr<CHIntent> record(c.make());
        EXPECT_EQ(record->className(), c.className);
        EXPECT_TRUE(record->memberNames().isEmpty())
            << c.className << ": no members, no bookkeeping";
        EXPECT_FALSE(record->isPersistable()) << c.className;
        EXPECT_FALSE(CHIntent::isRegistered(QString::fromLatin1(c.className))) << c.className;

        CHIntent child(QStringLiteral("Child"));
        child.setString(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
        record->setHIntent(QStringLiteral("RebootOptions"), &child, true);
        record->setString(QStringLiteral("Mode"), QStringLiteral("ondemand"));
        std::unique_ptr<CHIntent> copy(record->clone());
        EXPECT_EQ(copy->className(), c.className);
        // The texts are compared before the copy is changed, while both must still be equal.
        EXPECT_EQ(copy->toJson(), record->toJson());
        // Children are cloned, not shared.
        bool ok = false;
        // Changing the child through the copy to No must leave IfNeeded in the original; a shared
        // child would show the new value in both.
        copy->getHIntent(QStringLiteral("RebootOptions"), ok)
            ->setString(QStringLiteral("Action"), QStringLiteral("No"));
        EXPECT_EQ(record->getHIntent(QStringLiteral("RebootOptions"), ok)
                      ->getString(QStringLiteral("Action"), ok),
                  "IfNeeded")
            << c.className;
        // The source record has members by now, so an empty result shows that newInstance() takes
        // over the class but not the content.
        std::unique_ptr<CHIntent> fresh(record->newInstance());
        EXPECT_EQ(fresh->className(), c.className);
        EXPECT_TRUE(fresh->memberNames().isEmpty());
    }
    CGlobal::m_isMk10OrLater = mk10;
}

// The generation flag is switched between two constructions. The newer record holds its two
// identity members right after construction, while one built with the flag off holds none.
TEST(NamespaceRecordsTest, InventoryIdentityFollowsTheGeneration)
{
    const bool mk10 = CGlobal::m_isMk10OrLater;
    CGlobal::m_isMk10OrLater = true;
    CVRToolsSystemInventoryNS newer;
    bool ok = false;
    EXPECT_EQ(newer.memberNames(), (QStringList{"@odata.id", "@odata.context"}));
    EXPECT_EQ(newer.getString(QStringLiteral("@odata.id"), ok),
              "/redfish/v1/Systems/1/vrkiv/systeminventory/");
    EXPECT_EQ(newer.getString(QStringLiteral("@odata.context"), ok),
              "/redfish/v1/$metadata#kiv.kiv/");
    // The flag has to change before the next record is constructed, since its members are checked
    // without any further call.
    CGlobal::m_isMk10OrLater = false;
    CVRToolsSystemInventoryNS older;
    EXPECT_TRUE(older.memberNames().isEmpty());
    CGlobal::m_isMk10OrLater = mk10;
}

} // namespace
