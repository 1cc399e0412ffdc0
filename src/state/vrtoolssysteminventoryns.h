#pragma once

#include "hintentinheritor.h"

// The inventory namespace "SystemInventory" as a record; on Mk10 and later
// servers it starts with its Redfish identity.
// Filled from the namespace body; declares no members of its own.
class CVRToolsSystemInventoryNS : public CHIntentInheritor
{
public:
    CVRToolsSystemInventoryNS();
    CVRToolsSystemInventoryNS(const CVRToolsSystemInventoryNS &other);
    ~CVRToolsSystemInventoryNS() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;
};
