#pragma once

#include <QDateTime>
#include <QtGlobal>

#include <ctime>

// Every sleep and clock read of the agent goes through one time source,
// so tests can freeze or replace the clock and shorten waits. CGlobal's
// time functions and the logger both read the one installed here.
class CTimeSource
{
public:
    virtual ~CTimeSource();

    // Local wall-clock time.
    virtual QDateTime now();
    // Milliseconds from an arbitrary fixed point; never jumps or wraps.
    virtual qint64 monotonicMs();
    // Milliseconds of a clock that also counts a suspend of the host
    // (CLOCK_BOOTTIME); a replaced source's follows its monotonicMs.
    virtual qint64 bootClockMs();
    // One nanosleep of the given interval; a signal ends it early.
    virtual void sleep(const struct timespec &interval);

    // True for the system clock: callers may then read the clock in
    // their own cheaper ways (the logger's cached time stamps).
    virtual bool isSystemClock() const { return false; }

    // The source in force: the system clock unless one was installed.
    static CTimeSource &current();
    // Installs a source (the caller keeps it); null restores the system
    // clock.
    static void install(CTimeSource *source);
};
