/*
 * Maps a namespace name to the address of the matching member, so the pointer returned belongs to
 * the struct and is valid just as long as the struct lives.
 */
#include "namespacerecords.h"

#include "kivconstants.h"

CHIntent *CNamespaceRecords::record(const QString &name)
{
    // The cast removes the const added on this line, since the call came in on a non-const object.
    return const_cast<CHIntent *>(static_cast<const CNamespaceRecords *>(this)->record(name));
}

const CHIntent *CNamespaceRecords::record(const QString &name) const
{
    if (name == KIVConst::NS_VRKIV)
        return &kiv;
    if (name == KIVConst::NS_SETTINGS)
        return &settings;
    if (name == KIVConst::NS_SYSTEM_INVENTORY)
        return &systemInventory;
    if (name == KIVConst::NS_VRSERVERSETTINGS)
        return &serverSettings;
    if (name == KIVConst::NS_QYTASKSETTINGS)
        return &qyTaskSettings;
    if (name == KIVConst::NS_TASKSETTINGS)
        return &taskSettings;
    if (name == KIVConst::NS_UPDATETASKQUEUE)
        return &taskQueue;
    return nullptr;
}
