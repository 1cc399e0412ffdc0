#pragma once

#include "hintentinheritor.h"

// The engine's install options, child of the settings document.
class CKIVInstallationOptions : public CHIntentInheritor
{
public:
    CKIVInstallationOptions();
    CKIVInstallationOptions(const CKIVInstallationOptions &other);
    ~CKIVInstallationOptions() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;
};
