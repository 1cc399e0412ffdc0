#include "stopwatch.h"

#include "global.h"

void CStopwatch::start()
{
    m_startMs = CGlobal::monotonicMs();
    m_started = true;
}

qint64 CStopwatch::elapsed() const
{
    return m_started ? CGlobal::monotonicMs() - m_startMs : 0;
}
