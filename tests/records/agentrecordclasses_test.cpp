// The agent's record classes: their members and defaults on both server
// generations, and their registration before main (this binary links the
// agent's registration unit and never calls it itself).
#include "componentinventory.h"
#include "faileddependencycomponents.h"
#include "global.h"
#include "kivdata.h"
#include "kivinstallationoptions.h"
#include "kivoptionalcomponents.h"
#include "kivoxadetails.h"
#include "kivrebootoptions.h"
#include "kivschedule.h"
#include "kivsettingsdata.h"
#include "qydata.h"
#include "qyinstallschedule.h"
#include "qyinstallstate.h"
#include "systeminventory.h"

#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

namespace {

// Sets the server generation for one test.
class Generation
{
public:
    // The initializer list runs before the body, so m_saved gets the old flag before line two of
    // the constructor overwrites it.
    explicit Generation(bool mk10) : m_saved(CGlobal::m_isMk10OrLater)
    {
        CGlobal::m_isMk10OrLater = mk10;
    }
    // Restores the flag at scope exit, which includes the early return of a failed ASSERT, so a
    // broken test can't pass its setting on to later ones.
    ~Generation() { CGlobal::m_isMk10OrLater = m_saved; }

private:
    bool m_saved;
};

// The caller compares this text as a whole string, so member order and spacing count as much as
// the values. The mode fills the single %1.
QString kivData(const char *mode)
{
    return QStringLiteral(
               R"({"ServiceState":"Disabled","ServiceVersion":"6.7.0.0","Mode":"%1",)"
               R"("PollingIntervalInMinutes":5,"OperationRequestor":"OS Administrator",)"
               R"("StagingDirectory":"/var/tmp/kiv/stagingdirectory","IsSelfUpdate":false,)"
               R"("VRRUXPID":0,"LastBootUptime":"None","LastOperationTime":"None",)"
               R"("LastUpdatedOxaTimeStamp":"None","IsMaintenanceModeSet":true,)"
               R"("IsFirewallLoaded":true,"IsFirewallEnabled":false,"Verify":"autoVerify",)"
               R"("SelfUpdateStatus":"None","KIVCompName":"","ID":"VRKIV","etag":"",)"
               R"("isWriteSynced":true,"Capabilities":["BundleRuntimeUpdate"],)"
               R"("IsStagingPathValid":true})")
        .arg(QLatin1String(mode));
}

// The flag fills the unquoted %1 after EnableOxaQueuedUpdates, so the result is a JSON boolean:
// true gives "EnableOxaQueuedUpdates":true. Nothing else in the text depends on it.
QString settingsData(bool queued)
{
    return QStringLiteral(
               R"({"AdditionalBaseline":"None","IgnoreWarnings":false,)"
               R"("InstallationOptions":{"Downgrade":false,"FirmwareOnly":false,"Rewrite":false,)"
               R"("SoftwareOnly":false},"MessageID":"None","InstallOrStageOccurredViaMode":"None",)"
               R"("OptionalComponents":{"AXQ":false,"SNMP":false,"WBEM":false},)"
               R"("RebootOptions":{"Action":"IfNeeded","DelaySeconds":60,)"
               R"("RebootMessage":"Rebooting this server"},"RebootAllowed":false,)"
               R"("RequestStatus":"Idle","SaveLogs":true,"TpmByPassFlag":true,)"
               R"("Schedule":{"DateTime":"","Recurrence":0,"ScheduleType":"","ScheduleStatus":"",)"
               R"("ScheduleOptions":""},"OperationMode":"Online","UriBaseline":"None",)"
               R"("StageRetryCount":2,"StageRetryDelay":600,"UriBaselineVersion":"",)"
               R"("InstallSet":[],"AdditionalMessageIDs":[],"DirectDeploy":false,)"
               R"("EnableOxaQueuedUpdates":%1,"WaitTimeInSeconds":0,)"
               R"("UpdateSubOperationAllowed":"Ignore","etag":"","isWriteSynced":true})")
        .arg(QLatin1String(queued ? "true" : "false"));
}

// Has no placeholder, because the same text is expected for both values of the flag. The two
// nested records are written out in full inside their parent.
const char *const kSystemInventory =
    R"({"FailedDependencyComponents":{"ComponentFileName":"","ComponentName":"",)"
    R"("ComponentType":"","VersionInBaseline":"","InstalledVersion":"",)"
    R"("ReasonForFailedDependency":""},"ComponentInventory":{"ComponentFileName":"",)"
    R"("ComponentName":"","ComponentType":"","VersionInBaseline":"","InstalledVersion":"",)"
    R"("PreviousInstalledVersion":"","RebootRequired":"","DeploymentResult":""},)"
    R"("IsInstallerSuccess":false,"HasFailedDependencies":false,"HasOmittedComponents":false,)"
    R"("NodeStatus":"","RebootRequiredAfterDeploy":false,"ComponentCount":0,)"
    R"("SoftwareAndDriverComponentCount":0,"FirmwareComponentCount":0})";

// EnableOxaQueuedUpdates is fixed at true here, whereas in settingsData it follows the server
// generation.
const char *const kQYData =
    R"({"BaselineUri":"","EnableOxaQueuedUpdates":true,"InstallState":{"AdditionalMessageIDs":[],)"
    R"("InstallOrStageOccurredViaMode":"","InstalledStateTimestamp":"","MessageID":"",)"
    R"("State":"Uninitialized"},"InstallSchedule":{"DateTime":"","ScheduleOptions":"",)"
    R"("ScheduleType":"","ScheduledDelayedDateTime":""},"InstallType":"","ApplianceUri":"",)"
    R"("ForceInstall":false,"etag":"","isWriteSynced":true})";

const char *const kOxaDetails =
    R"({"oxaname":"localoxa","passphrase":"","username":"","password":"","certificatepath":"",)"
    R"("privatekeypath":"","privatekeypassword":"","providertype":0,"kivversionDB":"6.7.0.0",)"
    R"("isread":false})";

} // namespace

TEST(AgentRecordClasses, DefaultDocumentsOnBothGenerations)
{
    for (bool mk10 : {true, false}) {
        SCOPED_TRACE(mk10 ? "Mk10 or later" : "generation 9 or older");
        // Has to come before the records are constructed, since their defaults are expected to
        // follow the flag. Being local to the loop body, it puts the old value back before the
        // next pass saves it again.
        Generation generation(mk10);
        // With the flag set, Mode is expected to be "autostage"; without it, "ondemand".
        EXPECT_EQ(CKIVData().toJson(), kivData(mk10 ? "autostage" : "ondemand"));
        EXPECT_EQ(CKIVSettingsData().toJson(), settingsData(mk10));
        EXPECT_EQ(CSystemInventory().toJson(), QString::fromLatin1(kSystemInventory));
        EXPECT_EQ(CQYData().toJson(), QString::fromLatin1(kQYData)) << "true on every server";
        EXPECT_EQ(CKIVOxaDetails().toJson(), QString::fromLatin1(kOxaDetails));
        // The registry makes a fresh instance, so it follows the flag now.
        std::unique_ptr<CHIntent> made(CHIntent::createInstance("CKIVData", false));
        ASSERT_TRUE(made);
        bool ok = false;
        EXPECT_EQ(made->getString("Mode", ok), mk10 ? "autostage" : "ondemand");
    }
}

TEST(AgentRecordClasses, TenClassesAreRegisteredBeforeMain)
{
    const char *registered[] = {
        "CKIVOxaDetails",   "CComponentInventory", "CQYData",      "CFailedDependencyComponents",
        "CQYInstallState",  "CQYInstallSchedule",  "CKIVSchedule", "CKIVData",
        "CKIVSettingsData", "CSystemInventory"};
    // Stops the test on a null registry, which the size check below would otherwise dereference.
    ASSERT_NE(CHIntent::mp_registeredClasses, nullptr);
    // The loop below only proves that these ten names are present. The exact count also catches an
    // extra class, so registering another one means changing both the number and the list.
    EXPECT_EQ(CHIntent::mp_registeredClasses->size(), 10);
    for (const char *name : registered) {
        // With false as second argument an unknown name yields null, so a non-null result shows
        // the class is registered. The unique_ptr takes ownership of the new instance.
        std::unique_ptr<CHIntent> r(CHIntent::createInstance(name, false));
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->className(), name);
        EXPECT_TRUE(r->isPersistable()) << name;
        bool ok = false;
        // A fresh record starts with -1 in both ids.
        EXPECT_EQ(r->getInt("h_id", ok), -1) << name;
        EXPECT_EQ(r->getInt("attachable_id", ok), -1) << name;
    }
    // These three appear as children inside CKIVSettingsData but are not in the registry, so they
    // can't be created by name.
    for (const char *name :
         {"CKIVInstallationOptions", "CKIVOptionalComponents", "CKIVRebootOptions"}) {
        EXPECT_FALSE(CHIntent::isRegistered(name)) << name;
        EXPECT_EQ(CHIntent::createInstance(name, false), nullptr) << name;
        // With true, an unknown name gives a bare CHIntent instead of null: no members, not
        // persistable, and not of the class asked for.
        std::unique_ptr<CHIntent> plain(CHIntent::createInstance(name, true));
        ASSERT_TRUE(plain);
        // typeid reports the dynamic type only for an object or reference of a polymorphic class;
        // applied to the pointer it would give the pointer's own type.
        const CHIntent &made = *plain;
        EXPECT_EQ(typeid(made), typeid(CHIntent)) << name;
        EXPECT_TRUE(plain->memberNames().isEmpty()) << name;
        EXPECT_FALSE(plain->isPersistable()) << name;
    }
    std::unique_ptr<CHIntent> schedule(CHIntent::createInstance("CKIVSchedule", false));
    // The loop above compares only the reported class name. The cast proves that the object really
    // is a CKIVSchedule.
    EXPECT_NE(dynamic_cast<CKIVSchedule *>(schedule.get()), nullptr);
    EXPECT_EQ(schedule->toJson(), R"({"DateTime":"","Recurrence":0,"ScheduleType":"",)"
                                  R"("ScheduleStatus":"","ScheduleOptions":""})");
}

TEST(AgentRecordClasses, ChildrenArePersistableCopiesOwnedByTheirDocument)
{
    const CKIVSettingsData settings;
    const CSystemInventory inventory;
    // Each row points at one of the two local documents above, which must therefore outlive the
    // table. The type is held by reference because std::type_info can't be copied.
    const struct {
        const CHIntent *holder;
        const char *member;
        const std::type_info &type;
    } cases[] = {
        {&settings, "InstallationOptions", typeid(CKIVInstallationOptions)},
        {&settings, "OptionalComponents", typeid(CKIVOptionalComponents)},
        {&settings, "RebootOptions", typeid(CKIVRebootOptions)},
        {&settings, "Schedule", typeid(CKIVSchedule)},
        {&inventory, "ComponentInventory", typeid(CComponentInventory)},
        {&inventory, "FailedDependencyComponents", typeid(CFailedDependencyComponents)},
    };
    for (const auto &c : cases) {
        bool ok = false;
        const HSharedPtr child = c.holder->getHIntent(c.member, ok);
        ASSERT_TRUE(child) << c.member;
        const CHIntent &record = *child;
        // Demands the exact class; a dynamic_cast would also accept a derived one.
        EXPECT_EQ(typeid(record), c.type) << c.member;
        EXPECT_EQ(child->parent(), c.holder) << c.member;
        // Holds for the three unregistered classes too, unlike the bare CHIntent the registry
        // falls back to for their names.
        EXPECT_TRUE(child->isPersistable()) << c.member;
        EXPECT_EQ(child->getInt("h_id", ok), -1) << c.member;
        // The member exists although the expected JSON texts don't list it.
        EXPECT_TRUE(child->hasMember("update_at")) << c.member;
    }
}

TEST(AgentRecordClasses, CopiesAndNewInstancesKeepTheClass)
{
    CKIVSettingsData original;
    bool ok = false;
    // Moves a child's value (from "IfNeeded") and, next, a top-level one (from "Idle") off their
    // defaults, so a clone that reset either would no longer match.
    original.getHIntent("RebootOptions", ok)->setString("Action", "No");
    original.setString("RequestStatus", "Staged");
    const std::unique_ptr<CHIntent> copy(original.clone());
    const std::unique_ptr<CHIntent> fresh(original.newInstance());
    const CHIntent &copied = *copy;
    const CHIntent &made = *fresh;
    EXPECT_EQ(typeid(copied), typeid(CKIVSettingsData));
    EXPECT_EQ(typeid(made), typeid(CKIVSettingsData));
    EXPECT_EQ(copy->toJson(), original.toJson());
    // newInstance keeps the class but not the values: the original says "Staged" by now, the new
    // record is back at "Idle".
    EXPECT_EQ(fresh->getString("RequestStatus", ok), "Idle");
    const HSharedPtr copiedChild = copy->getHIntent("RebootOptions", ok);
    EXPECT_NE(copiedChild, original.getHIntent("RebootOptions", ok)) << "a deep copy";
    // The copied child must point to the copy; a parent pointer carried over unchanged would still
    // lead to the original.
    EXPECT_EQ(copiedChild->parent(), copy.get());
    const CHIntent &child = *copiedChild;
    EXPECT_EQ(typeid(child), typeid(CKIVRebootOptions));
    CQYData qy;
    // Uses the copy constructor directly, where the checks above went through clone().
    const CQYData qyCopy(qy);
    EXPECT_EQ(qyCopy.toJson(), qy.toJson());
}
