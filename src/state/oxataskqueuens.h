#pragma once

#include "hintentinheritor.h"

// The BMC's update task queue collection ("updatetaskqueue"): its
// "Members" links and count as the BMC gives them. Declares no members of
// its own and is never stored in the database.
class COXATaskQueueNS : public CHIntentInheritor
{
public:
    COXATaskQueueNS();
    // Copies any record's members under this class's name.
    explicit COXATaskQueueNS(const CHIntent &other);
    COXATaskQueueNS(const COXATaskQueueNS &other);
    COXATaskQueueNS &operator=(const COXATaskQueueNS &other) = default;
    ~COXATaskQueueNS() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;
};
