#pragma once

#include "hintentinheritor.h"

// The management appliance's namespace "VrServerSettings" as a record.
// Filled from the namespace body; declares no members of its own.
class COperatingSystemSettingsNS : public CHIntentInheritor
{
public:
    COperatingSystemSettingsNS();
    COperatingSystemSettingsNS(const COperatingSystemSettingsNS &other);
    ~COperatingSystemSettingsNS() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;
};
