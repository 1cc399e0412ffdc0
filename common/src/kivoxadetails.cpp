/*
 * Gives a connection record its starting values: the name "localoxa", empty credentials and
 * certificate paths, and provider type 0. clone() goes through the copy constructor, while
 * newInstance() starts again from these defaults.
 */
#include "kivoxadetails.h"

#include "kivconstants.h"

CKIVOxaDetails::CKIVOxaDetails()
{
    setClassName(QStringLiteral("CKIVOxaDetails"));
    setString(QStringLiteral("oxaname"), QStringLiteral("localoxa"));
    setString(QStringLiteral("passphrase"), QString());
    setString(QStringLiteral("username"), QString());
    setString(QStringLiteral("password"), QString());
    setString(QStringLiteral("certificatepath"), QString());
    setString(QStringLiteral("privatekeypath"), QString());
    setString(QStringLiteral("privatekeypassword"), QString());
    setLongLong(QStringLiteral("providertype"), 0);
    // Stamped only by this constructor; the copy constructor does not run it, so clone() does not
    // stamp the version anew.
    setString(QStringLiteral("kivversionDB"), QString(KIVConst::VERSION));
    setBool(QStringLiteral("isread"), false);
    enablePersistence();
}

CKIVOxaDetails::CKIVOxaDetails(const CKIVOxaDetails &other) = default;

CKIVOxaDetails::~CKIVOxaDetails() = default;

CHIntent *CKIVOxaDetails::clone() const
{
    return new CKIVOxaDetails(*this);
}

CHIntent *CKIVOxaDetails::newInstance() const
{
    return new CKIVOxaDetails();
}
