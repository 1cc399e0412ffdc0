/*
 * Sets the class name on construction and supplies the virtual copies: clone copies this record,
 * newInstance starts from the default constructor, and both hand the caller a new object.
 */
#include "operatingsystemsettingsns.h"

COperatingSystemSettingsNS::COperatingSystemSettingsNS()
{
    setClassName(QStringLiteral("COperatingSystemSettingsNS"));
}

COperatingSystemSettingsNS::COperatingSystemSettingsNS(const COperatingSystemSettingsNS &other) =
    default;

COperatingSystemSettingsNS::~COperatingSystemSettingsNS() = default;

CHIntent *COperatingSystemSettingsNS::clone() const
{
    return new COperatingSystemSettingsNS(*this);
}

CHIntent *COperatingSystemSettingsNS::newInstance() const
{
    return new COperatingSystemSettingsNS();
}
