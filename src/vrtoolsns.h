#pragma once

#include "hintentinheritor.h"

// The product namespace "VRKIV" as a record.
// Filled from the namespace body; declares no members of its own.
class CVRToolsNS : public CHIntentInheritor
{
public:
    CVRToolsNS();
    CVRToolsNS(const CVRToolsNS &other);
    ~CVRToolsNS() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;

    static bool validate(const CHIntent &record);
    static bool validate(const HSharedPtr &record);
};
