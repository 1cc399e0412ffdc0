#pragma once

#include "hintentinheritor.h"

// The settings namespace "Settings" as a record.
// Filled from the namespace body; declares no members of its own.
class CVRToolsSettingsNS : public CHIntentInheritor
{
public:
    CVRToolsSettingsNS();
    CVRToolsSettingsNS(const CVRToolsSettingsNS &other);
    ~CVRToolsSettingsNS() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;

    static bool validate(const CHIntent &record);
    static bool validate(const HSharedPtr &record);
};
