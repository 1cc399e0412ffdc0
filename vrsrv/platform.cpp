/*
 * Implements the built-in clock and sleep on POSIX calls and keeps the pointer to the platform in
 * force, falling back to one shared built-in object when none is installed.
 */
#include "vrsrv/platform.h"

#include <atomic>
#include <cerrno>

namespace vrsrv {

Platform::~Platform() = default;

struct timespec Platform::WallClock()
{
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

uint64_t Platform::MonotonicMs()
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Part milliseconds are cut off: 5 s and 7999999 ns give 5007.
    return uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
}

void Platform::AnnounceWait(const char *, uint64_t) {}

void Platform::SleepMs(uint32_t milliseconds)
{
    struct timespec left = {time_t(milliseconds / 1000u), long(milliseconds % 1000u) * 1000000L};
    // A signal ends nanosleep early with the unslept time in left, so the loop sleeps only the
    // rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

namespace {
Platform &builtIn()
{
    // Built on first use, so it also works during the initialization of other statics.
    static Platform platform;
    return platform;
}
std::atomic<Platform *> installed{nullptr};
} // namespace

Platform &GetPlatform()
{
    // Pairs with the release store in SetPlatform: a thread that sees the new pointer also sees
    // the object fully built.
    Platform *p = installed.load(std::memory_order_acquire);
    return p ? *p : builtIn();
}

void SetPlatform(Platform *platform)
{
    installed.store(platform, std::memory_order_release);
}

} // namespace vrsrv
