/*
 * Sets up a record with its class name and eight string fields, each present but empty from the
 * start. clone copies the current values, while newInstance starts again with empty fields; both
 * return an object made with new, which the caller has to take over.
 */
#include "componentinventory.h"

CComponentInventory::CComponentInventory()
{
    setClassName(QStringLiteral("CComponentInventory"));
    setString(QStringLiteral("ComponentFileName"), QString());
    setString(QStringLiteral("ComponentName"), QString());
    setString(QStringLiteral("ComponentType"), QString());
    setString(QStringLiteral("VersionInBaseline"), QString());
    setString(QStringLiteral("InstalledVersion"), QString());
    setString(QStringLiteral("PreviousInstalledVersion"), QString());
    setString(QStringLiteral("RebootRequired"), QString());
    setString(QStringLiteral("DeploymentResult"), QString());
    enablePersistence();
}

CComponentInventory::CComponentInventory(const CComponentInventory &other) = default;

CComponentInventory::~CComponentInventory() = default;

CHIntent *CComponentInventory::clone() const
{
    return new CComponentInventory(*this);
}

CHIntent *CComponentInventory::newInstance() const
{
    return new CComponentInventory();
}
