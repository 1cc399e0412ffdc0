/*
 * Provides the system clock and a process-wide pointer to the time source in force, which install
 * swaps and current reads.
 */
#include "timesource.h"

#include <atomic>

namespace {

class CSystemTimeSource : public CTimeSource
{
public:
    bool isSystemClock() const override { return true; }
    qint64 bootClockMs() override
    {
        struct timespec ts;
        clock_gettime(CLOCK_BOOTTIME, &ts);
        // Whole milliseconds, rounded down: 5 s and 250999999 ns give 5250. Widening first keeps
        // the product in 64 bits.
        return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
};

CSystemTimeSource g_systemTime;
std::atomic<CTimeSource *> g_timeSource{&g_systemTime};

} // namespace

CTimeSource::~CTimeSource() = default;

QDateTime CTimeSource::now()
{
    return QDateTime::currentDateTime();
}

qint64 CTimeSource::monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

qint64 CTimeSource::bootClockMs()
{
    return monotonicMs();
}

void CTimeSource::sleep(const struct timespec &interval)
{
    // No remainder: an interrupted sleep is not resumed, so a stop
    // request (SIGUSR1) cuts waits short.
    nanosleep(&interval, nullptr);
}

CTimeSource &CTimeSource::current()
{
    // Pairs with the release store in install: a thread that sees a new source also sees how it
    // was set up.
    return *g_timeSource.load(std::memory_order_acquire);
}

void CTimeSource::install(CTimeSource *source)
{
    g_timeSource.store(source ? source : &g_systemTime, std::memory_order_release);
}
