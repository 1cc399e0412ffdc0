/*
 * Builds the inventory record, whose Redfish identity depends on the server generation.
 */
#include "vrtoolssysteminventoryns.h"

#include "global.h"

CVRToolsSystemInventoryNS::CVRToolsSystemInventoryNS()
{
    setClassName(QStringLiteral("CVRToolsSystemInventoryNS"));
    // Read at construction, so the generation must be detected before a record is made.
    // newInstance runs this test again; clone copies what the source object holds.
    if (CGlobal::m_isMk10OrLater) {
        setString(QStringLiteral("@odata.id"),
                  QStringLiteral("/redfish/v1/Systems/1/vrkiv/systeminventory/"));
        setString(QStringLiteral("@odata.context"),
                  QStringLiteral("/redfish/v1/$metadata#kiv.kiv/"));
    }
}

CVRToolsSystemInventoryNS::CVRToolsSystemInventoryNS(const CVRToolsSystemInventoryNS &other) =
    default;

CVRToolsSystemInventoryNS::~CVRToolsSystemInventoryNS() = default;

CHIntent *CVRToolsSystemInventoryNS::clone() const
{
    return new CVRToolsSystemInventoryNS(*this);
}

CHIntent *CVRToolsSystemInventoryNS::newInstance() const
{
    return new CVRToolsSystemInventoryNS();
}
