/*
 * Builds the install options document with its four switches off, so each option has to be turned
 * on explicitly.
 */
#include "kivinstallationoptions.h"

CKIVInstallationOptions::CKIVInstallationOptions()
{
    setClassName(QStringLiteral("CKIVInstallationOptions"));
    setBool(QStringLiteral("Downgrade"), false);
    setBool(QStringLiteral("FirmwareOnly"), false);
    setBool(QStringLiteral("Rewrite"), false);
    setBool(QStringLiteral("SoftwareOnly"), false);
    enablePersistence();
}

CKIVInstallationOptions::CKIVInstallationOptions(const CKIVInstallationOptions &other) = default;

CKIVInstallationOptions::~CKIVInstallationOptions() = default;

CHIntent *CKIVInstallationOptions::clone() const
{
    // The copy keeps the current switches, whereas newInstance() starts with them off; both return
    // a new heap object.
    return new CKIVInstallationOptions(*this);
}

CHIntent *CKIVInstallationOptions::newInstance() const
{
    return new CKIVInstallationOptions();
}
