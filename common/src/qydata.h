#pragma once

#include "hintentinheritor.h"

// The management appliance's settings as last seen (namespace "VrServerSettings").
class CQYData : public CHIntentInheritor
{
public:
    CQYData();
    CQYData(const CQYData &other);
    ~CQYData() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;
};
