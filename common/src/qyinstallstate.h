#pragma once

#include "hintentinheritor.h"

// The install state reported to the appliance, child of CQYData.
class CQYInstallState : public CHIntentInheritor
{
public:
    CQYInstallState();
    CQYInstallState(const CQYInstallState &other);
    ~CQYInstallState() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;
};
