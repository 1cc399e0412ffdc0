/*
 * Builds an inventory record as string properties held by the base class: the constructor sets the
 * class name and six empty values, then enables persistence. Copies come from clone(), blank
 * records from newInstance().
 */
#include "faileddependencycomponents.h"

CFailedDependencyComponents::CFailedDependencyComponents()
{
    setClassName(QStringLiteral("CFailedDependencyComponents"));
    setString(QStringLiteral("ComponentFileName"), QString());
    setString(QStringLiteral("ComponentName"), QString());
    setString(QStringLiteral("ComponentType"), QString());
    setString(QStringLiteral("VersionInBaseline"), QString());
    setString(QStringLiteral("InstalledVersion"), QString());
    setString(QStringLiteral("ReasonForFailedDependency"), QString());
    enablePersistence();
}

CFailedDependencyComponents::CFailedDependencyComponents(const CFailedDependencyComponents &other) =
    default;

CFailedDependencyComponents::~CFailedDependencyComponents() = default;

CHIntent *CFailedDependencyComponents::clone() const
{
    return new CFailedDependencyComponents(*this);
}

CHIntent *CFailedDependencyComponents::newInstance() const
{
    // Runs the constructor, so none of this object's values carry over; the new object is not kept
    // here.
    return new CFailedDependencyComponents();
}
