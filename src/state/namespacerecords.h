#pragma once

#include "operatingsystemsettingsns.h"
#include "oxataskqueuens.h"
#include "qytasksettingsns.h"
#include "tasksettingsns.h"
#include "vrtoolsns.h"
#include "vrtoolssettingsns.h"
#include "vrtoolssysteminventoryns.h"

// The seven namespace records, each held by value. Copies go member by
// member (deep record copies), and destruction runs in reverse order.
struct CNamespaceRecords {
    COperatingSystemSettingsNS serverSettings; // "VrServerSettings"
    CVRToolsSettingsNS settings;               // "Settings"
    CVRToolsSystemInventoryNS systemInventory; // "SystemInventory"
    CVRToolsNS kiv;                            // "VRKIV"
    CQYTaskSettingsNS qyTaskSettings;          // "qytasksettings"
    CTaskSettingsNS taskSettings;              // "tasksettings"
    COXATaskQueueNS taskQueue;                 // "updatetaskqueue"

    // The record kept for a namespace name (compared exactly), null for
    // any other name.
    CHIntent *record(const QString &name);
    const CHIntent *record(const QString &name) const;
};
