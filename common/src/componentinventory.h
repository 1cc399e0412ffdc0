#pragma once

#include "hintentinheritor.h"

// One component's result in the system inventory.
class CComponentInventory : public CHIntentInheritor
{
public:
    CComponentInventory();
    CComponentInventory(const CComponentInventory &other);
    ~CComponentInventory() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;
};
