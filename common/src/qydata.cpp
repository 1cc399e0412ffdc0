/*
 * Builds a settings record whose default constructor declares the members with their starting
 * values and nests one install state and one install schedule as child records.
 */
#include "qydata.h"

#include "qyinstallschedule.h"
#include "qyinstallstate.h"

CQYData::CQYData()
{
    setClassName(QStringLiteral("CQYData"));
    setString(QStringLiteral("BaselineUri"), QString());
    setBool(QStringLiteral("EnableOxaQueuedUpdates"), true);
    const CQYInstallState installState;
    setHIntent(QStringLiteral("InstallState"), &installState, true);
    const CQYInstallSchedule installSchedule;
    setHIntent(QStringLiteral("InstallSchedule"), &installSchedule, true);
    setString(QStringLiteral("InstallType"), QString());
    setString(QStringLiteral("ApplianceUri"), QString());
    setBool(QStringLiteral("ForceInstall"), false);
    setString(QStringLiteral("etag"), QString());
    setBool(QStringLiteral("isWriteSynced"), true);
    enablePersistence();
}

CQYData::CQYData(const CQYData &other) = default;

CQYData::~CQYData() = default;

CHIntent *CQYData::clone() const
{
    // Goes through the copy constructor, so the present member values are kept; newInstance below
    // starts again from the defaults.
    return new CQYData(*this);
}

CHIntent *CQYData::newInstance() const
{
    return new CQYData();
}
