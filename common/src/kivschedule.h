#pragma once

#include "hintentinheritor.h"

// The agent's own schedule, child of the settings document.
class CKIVSchedule : public CHIntentInheritor
{
public:
    CKIVSchedule();
    CKIVSchedule(const CKIVSchedule &other);
    ~CKIVSchedule() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;
};
