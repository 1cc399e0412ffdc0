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
    // As validate, but a baseline URI or reboot option whose value is the
    // one already stored is taken as stored: a manager may have put a value
    // the agent would refuse, and the record must stay readable and
    // writable around it. Every member must still be there.
    static bool validate(const CHIntent &record, const CHIntent &stored);

private:
    static bool validateAgainst(const CHIntent &record, const CHIntent *stored);
};
