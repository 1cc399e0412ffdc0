#pragma once

#include "hintentinheritor.h"

#include <QStringList>

// The product namespace "VRKIV" as a record.
// Filled from the namespace body; declares no members of its own.
class CVRToolsNS : public CHIntentInheritor
{
public:
    CVRToolsNS();
    CVRToolsNS(const CVRToolsNS &other);
    ~CVRToolsNS() override;

    CHIntent *clone() const override;
    CHIntent *newInstance() const override;

    static bool validate(const CHIntent &record);
    static bool validate(const HSharedPtr &record);

    // The members the agent reads, in the order it judges them.
    static const QStringList &members();
    // Whether one member can be used as it stands.
    static bool memberUsable(const CHIntent &record, const QString &member);
};
