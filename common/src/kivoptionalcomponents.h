#pragma once

#include "hintentinheritor.h"

// Optional components to install, child of the settings document.
class CKIVOptionalComponents : public CHIntentInheritor
{
public:
    CKIVOptionalComponents();
    CKIVOptionalComponents(const CKIVOptionalComponents &other);
    ~CKIVOptionalComponents() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;
};
