#pragma once

#include "hintentinheritor.h"

// The reboot after a deploy, child of the settings document.
class CKIVRebootOptions : public CHIntentInheritor
{
public:
    CKIVRebootOptions();
    CKIVRebootOptions(const CKIVRebootOptions &other);
    ~CKIVRebootOptions() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;
};
