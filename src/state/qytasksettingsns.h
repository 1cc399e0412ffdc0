#pragma once

#include "hintentinheritor.h"

// The appliance's task settings ("qytasksettings") as read from the BMC.
// Filled from the namespace body; declares no members of its own.
class CQYTaskSettingsNS : public CHIntentInheritor
{
public:
    CQYTaskSettingsNS();
    CQYTaskSettingsNS(const CQYTaskSettingsNS &other);
    ~CQYTaskSettingsNS() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;

    static bool validate(const CHIntent &record);
    static bool validate(const HSharedPtr &record);
};
