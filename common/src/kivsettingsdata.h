#pragma once

#include "hintentinheritor.h"

// The agent settings and request state document (namespace "Settings").
class CKIVSettingsData : public CHIntentInheritor
{
public:
    CKIVSettingsData();
    CKIVSettingsData(const CKIVSettingsData &other);
    ~CKIVSettingsData() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;
};
