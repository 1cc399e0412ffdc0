#pragma once

#include "hintentinheritor.h"

// The results of the last inventory or deploy (namespace "SystemInventory").
class CSystemInventory : public CHIntentInheritor
{
public:
    CSystemInventory();
    CSystemInventory(const CSystemInventory &other);
    ~CSystemInventory() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;
};
