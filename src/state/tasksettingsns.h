#pragma once

#include "hintentinheritor.h"

// The agent's task-settings namespace "tasksettings" as a record.
// Filled from the namespace body; declares no members of its own.
class CTaskSettingsNS : public CHIntentInheritor
{
public:
    CTaskSettingsNS();
    CTaskSettingsNS(const CTaskSettingsNS &other);
    ~CTaskSettingsNS() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;

    // Every record is accepted.
    static bool validate(const CHIntent &record);
    static bool validate(const HSharedPtr &record);
};
