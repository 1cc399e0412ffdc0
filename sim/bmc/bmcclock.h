#pragma once

// The BMC's wall clock: set from an ISO 8601 text, it runs on from there
// (or stands still while frozen) and is read back in the offset it was
// given. The Redfish DateTime resource and the channel status reply's date
// both read it. Not thread-safe: the facts store guards it.

#include <chrono>
#include <cstdint>
#include <string>

namespace bmc {

class BmcClock
{
public:
    // Starts at 2023-05-15T00:00:00Z, running.
    BmcClock();

    // "YYYY-MM-DDThh:mm:ss" with optional fraction, then "Z" or "+hh:mm" /
    // "-hh:mm". False (nothing changed) for any other text, a date that
    // does not exist or a year outside what the status reply can carry.
    bool set(const std::string &text);
    void setFrozen(bool frozen);
    bool frozen() const { return m_frozen; }
    // Moves the clock to that local date, keeping the time of day.
    bool setDate(int year, int month, int day);

    // Seconds since the epoch (UTC) now.
    int64_t now() const;
    // Now as "YYYY-MM-DDThh:mm:ss" and "Z" or the offset it was set with.
    std::string text() const;
    // The local date now.
    void date(int &year, int &month, int &day) const;

    // The years the packed date of the status reply holds.
    static constexpr int kFirstYear = 1990;
    static constexpr int kLastYear = 1990 + 63;

    static bool parse(const std::string &text, int64_t &utcSeconds, int &offsetMinutes, bool &zulu);

private:
    int64_t m_base;
    std::chrono::steady_clock::time_point m_setAt;
    bool m_frozen = false;
    int m_offsetMinutes = 0;
    bool m_zulu = true;
};

} // namespace bmc
