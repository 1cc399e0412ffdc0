/*
 * Builds an install state record with an empty message list and text members that are empty except
 * for the state.
 */
#include "qyinstallstate.h"

CQYInstallState::CQYInstallState()
{
    setClassName(QStringLiteral("CQYInstallState"));
    setHIntentList(QStringLiteral("AdditionalMessageIDs"), HIntentList(), true);
    setString(QStringLiteral("InstallOrStageOccurredViaMode"), QString());
    setString(QStringLiteral("InstalledStateTimestamp"), QString());
    setString(QStringLiteral("MessageID"), QString());
    // The one text with a starting value, so a new record can be told from one whose state was
    // set.
    setString(QStringLiteral("State"), QStringLiteral("Uninitialized"));
    enablePersistence();
}

CQYInstallState::CQYInstallState(const CQYInstallState &other) = default;

CQYInstallState::~CQYInstallState() = default;

CHIntent *CQYInstallState::clone() const
{
    return new CQYInstallState(*this);
}

CHIntent *CQYInstallState::newInstance() const
{
    return new CQYInstallState();
}
