/*
 * Starts a schedule record blank, with empty texts and a recurrence of 0. clone() goes through the
 * copy constructor, while newInstance() ignores this object's values and builds a blank one.
 */
#include "kivschedule.h"

CKIVSchedule::CKIVSchedule()
{
    setClassName(QStringLiteral("CKIVSchedule"));
    setString(QStringLiteral("DateTime"), QString());
    setLongLong(QStringLiteral("Recurrence"), 0);
    setString(QStringLiteral("ScheduleType"), QString());
    setString(QStringLiteral("ScheduleStatus"), QString());
    setString(QStringLiteral("ScheduleOptions"), QString());
    enablePersistence();
}

CKIVSchedule::CKIVSchedule(const CKIVSchedule &other) = default;

CKIVSchedule::~CKIVSchedule() = default;

CHIntent *CKIVSchedule::clone() const
{
    return new CKIVSchedule(*this);
}

CHIntent *CKIVSchedule::newInstance() const
{
    return new CKIVSchedule();
}
