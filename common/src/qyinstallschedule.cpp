/*
 * Builds a schedule record with four text members, all empty until a schedule is set.
 */
#include "qyinstallschedule.h"

CQYInstallSchedule::CQYInstallSchedule()
{
    setClassName(QStringLiteral("CQYInstallSchedule"));
    setString(QStringLiteral("DateTime"), QString());
    setString(QStringLiteral("ScheduleOptions"), QString());
    setString(QStringLiteral("ScheduleType"), QString());
    setString(QStringLiteral("ScheduledDelayedDateTime"), QString());
    enablePersistence();
}

CQYInstallSchedule::CQYInstallSchedule(const CQYInstallSchedule &other) = default;

CQYInstallSchedule::~CQYInstallSchedule() = default;

CHIntent *CQYInstallSchedule::clone() const
{
    return new CQYInstallSchedule(*this);
}

CHIntent *CQYInstallSchedule::newInstance() const
{
    // Runs the default constructor, so nothing of this object's schedule reaches the new one;
    // clone is the way to keep it.
    return new CQYInstallSchedule();
}
