#pragma once

#include "hintentinheritor.h"

// The BMC connection record: the BMC's name and its encrypted credentials or certificate.
class CKIVOxaDetails : public CHIntentInheritor
{
public:
    CKIVOxaDetails();
    CKIVOxaDetails(const CKIVOxaDetails &other);
    ~CKIVOxaDetails() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;
};
