#pragma once

#include <QDateTime>
#include <QtGlobal>

#include <ctime>

// Every sleep and clock read of the agent goes through one time source,
// so tests can freeze or replace the clock and shorten waits.
class CTimeSource
{
public:
    virtual ~CTimeSource();

    // Local wall-clock time.
    virtual QDateTime now();
    // Milliseconds from an arbitrary fixed point; never jumps or wraps.
    virtual qint64 monotonicMs();
    // One nanosleep of the given interval; a signal ends it early.
    virtual void sleep(const struct timespec &interval);
};
