#pragma once

#include <cstdint>
#include <ctime>

namespace vrsrv {

// The library's clock and sleep. Every wall-clock read, elapsed-time
// measurement and pause of the library goes through the installed
// platform, so tests can fix the time and skip the waits.
class Platform
{
public:
    virtual ~Platform();

    // Wall-clock time (UTC seconds and nanoseconds since the epoch).
    virtual struct timespec WallClock();
    // Milliseconds from an arbitrary fixed point; never jumps back.
    virtual uint64_t MonotonicMs();
    virtual void SleepMs(uint32_t milliseconds);
};

// The platform in force: the built-in one unless SetPlatform installed
// another. The caller keeps ownership; null restores the built-in one.
Platform &GetPlatform();
void SetPlatform(Platform *platform);

} // namespace vrsrv
