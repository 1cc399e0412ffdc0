#pragma once

#include "hintentinheritor.h"

// The install schedule set by the appliance, child of CQYData.
class CQYInstallSchedule : public CHIntentInheritor
{
public:
    CQYInstallSchedule();
    CQYInstallSchedule(const CQYInstallSchedule &other);
    ~CQYInstallSchedule() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;
};
