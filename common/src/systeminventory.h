#pragma once

#include "hintentinheritor.h"

// The results of the last inventory or deploy (namespace "SystemInventory").
class CSystemInventory : public CHIntentInheritor
{
public:
    CSystemInventory();
    CSystemInventory(const CSystemInventory &other);
    ~CSystemInventory() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;

    // The record lists "ComponentInventory", "FailedDependencyComponents" and
    // "FailedDependencyVerificationFailedComponents" of any inventory record.
    // A new record declares the first two as one default child; such a
    // member reads as the empty list.
    static HIntentList recordList(const CHIntent &record, const QString &name);
    // Stores the list, replacing a member of another kind.
    [[nodiscard]] static bool setRecordList(CHIntent &record, const QString &name,
                                            const HIntentList &records);
};
