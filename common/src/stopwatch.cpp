/*
 * Measures elapsed time as the difference of two monotonic readings, giving 0 before the first
 * start.
 */
#include "stopwatch.h"

#include "timesource.h"

void CStopwatch::start()
{
    m_startMs = CTimeSource::current().monotonicMs();
    m_started = true;
}

qint64 CStopwatch::elapsed() const
{
    return m_started ? CTimeSource::current().monotonicMs() - m_startMs : 0;
}
