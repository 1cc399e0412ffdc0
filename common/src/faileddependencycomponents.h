#pragma once

#include "hintentinheritor.h"

// One component whose dependencies failed, in the system inventory.
class CFailedDependencyComponents : public CHIntentInheritor
{
public:
    CFailedDependencyComponents();
    CFailedDependencyComponents(const CFailedDependencyComponents &other);
    ~CFailedDependencyComponents() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;
};
