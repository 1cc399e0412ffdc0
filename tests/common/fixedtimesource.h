#pragma once

#include "timesource.h"

#include <vector>

// A clock frozen at a chosen instant that records the sleeps asked of it.
class FixedTimeSource : public CTimeSource
{
public:
    explicit FixedTimeSource(const QDateTime &now) : m_now(now) {}
    QDateTime now() override { return m_now; }
    qint64 monotonicMs() override { return m_monotonic; }
    void sleep(const struct timespec &interval) override
    {
        m_sleeps.push_back(interval);
        m_monotonic += qint64(interval.tv_sec) * 1000 + interval.tv_nsec / 1000000;
    }

    QDateTime m_now;
    qint64 m_monotonic = 0;
    std::vector<struct timespec> m_sleeps;
};

// Installs a time source for the life of a test.
class ScopedTimeSource
{
public:
    explicit ScopedTimeSource(CTimeSource *source);
    ~ScopedTimeSource();
};
