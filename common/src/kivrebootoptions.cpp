/*
 * Gives a new reboot record its defaults: action "IfNeeded", a delay of 60 and a standing message.
 * clone() goes through the copy constructor, newInstance() back through these defaults.
 */
#include "kivrebootoptions.h"

CKIVRebootOptions::CKIVRebootOptions()
{
    setClassName(QStringLiteral("CKIVRebootOptions"));
    setString(QStringLiteral("Action"), QStringLiteral("IfNeeded"));
    setLongLong(QStringLiteral("DelaySeconds"), 60);
    setString(QStringLiteral("RebootMessage"), QStringLiteral("Rebooting this server"));
    enablePersistence();
}

CKIVRebootOptions::CKIVRebootOptions(const CKIVRebootOptions &other) = default;

CKIVRebootOptions::~CKIVRebootOptions() = default;

CHIntent *CKIVRebootOptions::clone() const
{
    return new CKIVRebootOptions(*this);
}

CHIntent *CKIVRebootOptions::newInstance() const
{
    return new CKIVRebootOptions();
}
