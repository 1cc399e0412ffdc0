#pragma once

#include "timesource.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

// A clock that moves only by the sleeps asked of it. Every sleep is
// recorded and returns at once, except those of the blocking length, which
// wait until the test calls step(): the test drives a polling thread one
// cycle at a time, with no real waiting and no race with what it writes
// between cycles. open() lets every sleep through (for shutting down).
class SteppedTimeSource : public CTimeSource
{
public:
    explicit SteppedTimeSource(qint64 blockingMs,
                               const QDateTime &start = QDateTime(QDate(2026, 1, 5), QTime(8, 0)))
        : m_blockingMs(blockingMs), m_start(start)
    {
    }
    ~SteppedTimeSource() override { open(); }

    QDateTime now() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_start.addMSecs(m_monotonic);
    }
    qint64 monotonicMs() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_monotonic;
    }
    void sleep(const struct timespec &interval) override
    {
        const qint64 ms = qint64(interval.tv_sec) * 1000 + interval.tv_nsec / 1000000;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_sleeps.push_back(ms);
        if (ms == m_blockingMs && !m_open) {
            ++m_blocked;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_open || m_released > 0; });
            if (m_released > 0)
                --m_released;
            --m_blocked;
        }
        m_monotonic += ms;
        m_changed.notify_all();
    }

    // Waits (real time, bounded) until a sleep is blocked; false on time-out.
    bool waitUntilBlocked(int timeoutMs = 60000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [this] { return m_blocked > m_released; });
    }

    // Ends one blocked sleep. With waitForNext, returns once the sleeper
    // has done its cycle and blocks again; false when that takes too long.
    bool step(bool waitForNext = true, int timeoutMs = 60000)
    {
        if (!waitUntilBlocked(timeoutMs))
            return false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_released;
            ++m_steps;
            m_changed.notify_all();
        }
        if (!waitForNext)
            return true;
        std::unique_lock<std::mutex> lock(m_mutex);
        // The released sleeper has left (m_released back at 0) and a new one waits.
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
            return m_released == 0 && m_blocked > 0 && blockingSleepsLocked() > m_steps;
        });
    }

    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

    std::vector<qint64> sleeps()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sleeps;
    }
    int blockingSleeps()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return blockingSleepsLocked();
    }

private:
    int blockingSleepsLocked() const
    {
        int n = 0;
        for (qint64 ms : m_sleeps)
            n += ms == m_blockingMs ? 1 : 0;
        return n;
    }

    const qint64 m_blockingMs;
    const QDateTime m_start;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<qint64> m_sleeps;
    qint64 m_monotonic = 0;
    int m_blocked = 0;
    int m_released = 0;
    int m_steps = 0;
    bool m_open = false;
};
