/*
 * Builds one static registrar after another, each tying a record class to its name as a string.
 * The statements run from top to bottom, so their order in the function is the order of
 * registration. Two classes appear twice, which makes twelve registrars for ten names.
 */
#include "agentrecordclasses.h"

#include "componentinventory.h"
#include "faileddependencycomponents.h"
#include "kivdata.h"
#include "kivoxadetails.h"
#include "kivschedule.h"
#include "kivsettingsdata.h"
#include "qydata.h"
#include "qyinstallschedule.h"
#include "qyinstallstate.h"
#include "systeminventory.h"

// The first call builds the registrars, and they live until the program ends. A later call finds
// them built and constructs nothing; C++ also guards each one against two threads building it at
// once.
void registerAgentRecordClasses()
{
    // Function-local statics: built on first use, so the order of static
    // initialisation between files cannot matter.
    static const CHIntentRegistrar<CKIVOxaDetails> oxaDetails(QStringLiteral("CKIVOxaDetails"));
    static const CHIntentRegistrar<CComponentInventory> componentInventory(
        QStringLiteral("CComponentInventory"));
    static const CHIntentRegistrar<CQYData> qyData(QStringLiteral("CQYData"));
    static const CHIntentRegistrar<CFailedDependencyComponents> failedDependencies(
        QStringLiteral("CFailedDependencyComponents"));
    static const CHIntentRegistrar<CQYInstallState> installState(QStringLiteral("CQYInstallState"));
    static const CHIntentRegistrar<CQYInstallSchedule> installSchedule(
        QStringLiteral("CQYInstallSchedule"));
    static const CHIntentRegistrar<CKIVSchedule> schedule(QStringLiteral("CKIVSchedule"));
    static const CHIntentRegistrar<CKIVData> kivData(QStringLiteral("CKIVData"));
    static const CHIntentRegistrar<CKIVSettingsData> settingsData(
        QStringLiteral("CKIVSettingsData"));
    static const CHIntentRegistrar<CSystemInventory> systemInventory(
        QStringLiteral("CSystemInventory"));
    // Registered again by a later unit in the agent; the first stays.
    static const CHIntentRegistrar<CFailedDependencyComponents> failedDependenciesAgain(
        QStringLiteral("CFailedDependencyComponents"));
    // A separate object from componentInventory above, so its constructor runs as well, under a
    // name already taken.
    static const CHIntentRegistrar<CComponentInventory> componentInventoryAgain(
        QStringLiteral("CComponentInventory"));
}
