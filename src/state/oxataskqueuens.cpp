/*
 * Sets this class's name on each fresh or converted record and supplies the virtual copies.
 */
#include "oxataskqueuens.h"

COXATaskQueueNS::COXATaskQueueNS()
{
    setClassName(QStringLiteral("COXATaskQueueNS"));
}

COXATaskQueueNS::COXATaskQueueNS(const CHIntent &other)
{
    // The name is set after the assignment, so it holds whatever the assignment copied.
    CHIntent::operator=(other);
    setClassName(QStringLiteral("COXATaskQueueNS"));
}

COXATaskQueueNS::COXATaskQueueNS(const COXATaskQueueNS &other) = default;

COXATaskQueueNS::~COXATaskQueueNS() = default;

CHIntent *COXATaskQueueNS::clone() const
{
    return new COXATaskQueueNS(*this);
}

CHIntent *COXATaskQueueNS::newInstance() const
{
    return new COXATaskQueueNS();
}
