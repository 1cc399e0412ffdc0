#pragma once

#include <QtGlobal>

// Milliseconds since the last start, on the agent's monotonic clock.
class CStopwatch
{
public:
    void start();
    qint64 elapsed() const;
    bool isValid() const { return m_started; }

private:
    qint64 m_startMs = 0;
    bool m_started = false;
};
