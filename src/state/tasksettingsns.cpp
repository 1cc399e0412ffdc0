/*
 * Builds and copies the task-settings record: clone duplicates this object's contents, newInstance
 * starts afresh from the default constructor, and both validate overloads accept even a null
 * pointer.
 */
#include "tasksettingsns.h"

CTaskSettingsNS::CTaskSettingsNS()
{
    setClassName(QStringLiteral("CTaskSettingsNS"));
}

CTaskSettingsNS::CTaskSettingsNS(const CTaskSettingsNS &other) = default;

CTaskSettingsNS::~CTaskSettingsNS() = default;

CHIntent *CTaskSettingsNS::clone() const
{
    return new CTaskSettingsNS(*this);
}

CHIntent *CTaskSettingsNS::newInstance() const
{
    return new CTaskSettingsNS();
}

bool CTaskSettingsNS::validate(const HSharedPtr &)
{
    return true;
}

bool CTaskSettingsNS::validate(const CHIntent &)
{
    return true;
}
