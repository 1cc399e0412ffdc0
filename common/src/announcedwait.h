#pragma once

#include <QString>

#include <functional>

// Every wait longer than 5 seconds (before the time scale) says, on the
// console and in the log, when it starts what it waits for and for at most
// how long ("Waiting at most 20 seconds for KIV Service to start"); past a
// minute, once a minute, how long it has waited so far. A loop of short
// pauses holds one for its whole bound and calls progress() as it goes.
class CAnnouncedWait
{
public:
    // what: what is waited for, as it follows "for"; boundMs: the longest
    // the wait may take.
    CAnnouncedWait(const QString &what, qint64 boundMs);
    // One line for each whole minute waited since the last one.
    void progress();
    // "20 seconds", "3 minutes", "1 minute 30 seconds".
    static QString duration(qint64 milliseconds);

    // A wait of that length told so, in pieces of at most a second;
    // stopped as for CGlobal::sleepFor. False when it ended early.
    static bool wait(const QString &what, qint64 milliseconds,
                     const std::function<bool()> &stopped = {});

    // While one lives, waits are told in the log only: a step whose
    // messages reach only the log (the bundle's quiet import) prints none.
    class LogOnly
    {
    public:
        LogOnly();
        ~LogOnly();
        LogOnly(const LogOnly &) = delete;
        LogOnly &operator=(const LogOnly &) = delete;
    };

private:
    QString m_what;
    qint64 m_boundMs;
    qint64 m_startMs;
    qint64 m_minutesShown = 0;
    bool m_announced;
};
