#pragma once

#include "hintentinheritor.h"

// The agent state document (namespace "VRKIV").
class CKIVData : public CHIntentInheritor
{
public:
    CKIVData();
    CKIVData(const CKIVData &other);
    ~CKIVData() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;
};
