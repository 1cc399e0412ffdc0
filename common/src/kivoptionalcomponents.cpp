/*
 * Builds the optional components document with its three components unselected, then switches on
 * persistence.
 */
#include "kivoptionalcomponents.h"

CKIVOptionalComponents::CKIVOptionalComponents()
{
    setClassName(QStringLiteral("CKIVOptionalComponents"));
    setBool(QStringLiteral("AXQ"), false);
    setBool(QStringLiteral("SNMP"), false);
    setBool(QStringLiteral("WBEM"), false);
    enablePersistence();
}

CKIVOptionalComponents::CKIVOptionalComponents(const CKIVOptionalComponents &other) = default;

CKIVOptionalComponents::~CKIVOptionalComponents() = default;

CHIntent *CKIVOptionalComponents::clone() const
{
    return new CKIVOptionalComponents(*this);
}

CHIntent *CKIVOptionalComponents::newInstance() const
{
    // Runs the default constructor, so selections made in this object are not carried over;
    // clone() is the one that keeps them.
    return new CKIVOptionalComponents();
}
