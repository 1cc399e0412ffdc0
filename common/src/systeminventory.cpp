/*
 * Builds the inventory result record and gives access to its record lists. The constructor
 * declares the component members as single child records, while later results hold lists under the
 * same names. recordList and setRecordList bridge the two forms by checking a member's kind before
 * they read or store it.
 */
#include "systeminventory.h"

#include "componentinventory.h"
#include "faileddependencycomponents.h"

CSystemInventory::CSystemInventory()
{
    setClassName(QStringLiteral("CSystemInventory"));
    const CFailedDependencyComponents failedDependencyComponents;
    setHIntent(QStringLiteral("FailedDependencyComponents"), &failedDependencyComponents, true);
    const CComponentInventory componentInventory;
    setHIntent(QStringLiteral("ComponentInventory"), &componentInventory, true);
    setBool(QStringLiteral("IsInstallerSuccess"), false);
    setBool(QStringLiteral("HasFailedDependencies"), false);
    setBool(QStringLiteral("HasOmittedComponents"), false);
    setString(QStringLiteral("NodeStatus"), QString());
    setBool(QStringLiteral("RebootRequiredAfterDeploy"), false);
    setLongLong(QStringLiteral("ComponentCount"), 0);
    setLongLong(QStringLiteral("SoftwareAndDriverComponentCount"), 0);
    setLongLong(QStringLiteral("FirmwareComponentCount"), 0);
    enablePersistence();
}

CSystemInventory::CSystemInventory(const CSystemInventory &other) = default;

CSystemInventory::~CSystemInventory() = default;

CHIntent *CSystemInventory::clone() const
{
    return new CSystemInventory(*this);
}

CHIntent *CSystemInventory::newInstance() const
{
    return new CSystemInventory();
}

HIntentList CSystemInventory::recordList(const CHIntent &record, const QString &name)
{
    // A missing member and a single child both end here, so callers can loop over the result
    // without checking the kind themselves.
    if (record.memberKind(name) != HIntentListMember)
        return HIntentList();
    bool ok = false;
    const HIntentList list = record.getHIntentList(name, ok);
    return ok ? list : HIntentList();
}

bool CSystemInventory::setRecordList(CHIntent &record, const QString &name,
                                     const HIntentList &records)
{
    // A member of another kind has to be removed before the list is stored. If the removal fails,
    // the store is not tried and the caller gets false.
    const MemberKind kind = record.memberKind(name);
    if (kind != NoMember && kind != HIntentListMember && !record.removeMember(name))
        return false;
    return record.setHIntentList(name, records, true);
}
