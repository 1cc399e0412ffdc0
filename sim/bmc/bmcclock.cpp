/*
 * Keeps a settable clock as UTC seconds plus the steady-clock time elapsed since they were stored,
 * with a zone offset applied only when converting to or from local dates and text. Each change
 * stores a new m_base together with a new m_setAt; updating one without the other would count
 * elapsed time twice or lose it. While frozen, now returns m_base alone. The calendar helpers
 * convert between dates and day numbers and also hold for days before 1970.
 */
#include "bmcclock.h"

#include <cstdio>

namespace bmc {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d)
{
    // Years are counted from March, so the leap day falls at the end and January and February
    // belong to the previous year.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // (153 * n + 2) / 5 gives the days before the n-th month after March: for May, n = 2, it is
    // 61, March's 31 plus April's 30.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days, and 719468 shifts day 0 to 1970-01-01. For 2023-05-15: 5
    // * 146097 + 8475 - 719468 = 19492.
    return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int &year, int &month, int &day)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The leap days are taken out before dividing by 365, or late days of an era would land in the
    // wrong year. For day 19492, doe is 8475 and yoe is 23, giving 2023.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = int(doy - (153 * mp + 2) / 5 + 1);
    month = int(mp < 10 ? mp + 3 : mp - 9);
    year = int(yoe + era * 400 + (month <= 2));
}

int daysInMonth(int year, int month)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

bool validDate(int year, int month, int day)
{
    // The month is tested before daysInMonth, which uses it as an array index.
    return year >= BmcClock::kFirstYear && year <= BmcClock::kLastYear && month >= 1 &&
           month <= 12 && day >= 1 && day <= daysInMonth(year, month);
}

// Exactly n decimal digits at text[pos].
bool digits(const std::string &text, size_t pos, size_t n, int &value)
{
    // Short text fails here, so parse can ask for a field without checking the length first.
    if (pos + n > text.size())
        return false;
    value = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

int64_t floorDiv(int64_t a, int64_t b)
{
    // C++ division rounds toward zero. One second before 1970 has to fall on day -1, but -1 /
    // 86400 is 0, so one is subtracted when the signs differ and a remainder is left.
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

} // namespace

BmcClock::BmcClock()
    : m_base(daysFromCivil(2023, 5, 15) * 86400), m_setAt(std::chrono::steady_clock::now())
{
}

bool BmcClock::parse(const std::string &text, int64_t &utcSeconds, int &offsetMinutes, bool &zulu)
{
    int year, month, day, hour, minute, second;
    // The length test stands before the first direct index, text[4], and covers all those up to
    // text[16].
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
        (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, hour) || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
        return false;
    if (!validDate(year, month, day) || hour > 23 || minute > 59 || second > 59)
        return false;
    size_t pos = 19;
    // A fraction needs at least one digit and is then dropped, as the clock counts whole seconds.
    if (pos < text.size() && text[pos] == '.') {
        const size_t start = ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
            ++pos;
        if (pos == start)
            return false;
    }
    int offset = 0;
    bool z = false;
    // The zone is required and must end the text. Z is remembered apart from +00:00 so that text()
    // prints the form that was set.
    if (pos + 1 == text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        z = true;
    } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int oh, om;
        if (!digits(text, pos + 1, 2, oh) || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, om) || oh > 23 || om > 59)
            return false;
        offset = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    } else {
        return false;
    }
    // Local time minus its offset is UTC: 10:00+02:00 becomes 08:00. The outputs are written only
    // once everything has been accepted.
    utcSeconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                 int64_t(offset) * 60;
    offsetMinutes = offset;
    zulu = z;
    return true;
}

bool BmcClock::set(const std::string &text)
{
    int64_t utc;
    int offset;
    bool zulu;
    // Parsing into locals leaves the clock unchanged on bad text. A frozen clock stays frozen at
    // the new time.
    if (!parse(text, utc, offset, zulu))
        return false;
    m_base = utc;
    m_setAt = std::chrono::steady_clock::now();
    m_offsetMinutes = offset;
    m_zulu = zulu;
    return true;
}

void BmcClock::setFrozen(bool frozen)
{
    if (frozen == m_frozen)
        return;
    // now() must run before m_frozen changes, since it depends on the old state. Restarting
    // m_setAt keeps the frozen span from being added when the clock runs again.
    m_base = now();
    m_setAt = std::chrono::steady_clock::now();
    m_frozen = frozen;
}

bool BmcClock::setDate(int year, int month, int day)
{
    if (!validDate(year, month, day))
        return false;
    // The local time of day is kept and only the local date moves. At offset +120 and 23:30 UTC it
    // is 01:30 local; setting 2024-02-29 stores 2024-02-28 23:30 UTC.
    const int64_t local = now() + int64_t(m_offsetMinutes) * 60;
    const int64_t timeOfDay = local - floorDiv(local, 86400) * 86400;
    m_base = daysFromCivil(year, month, day) * 86400 + timeOfDay - int64_t(m_offsetMinutes) * 60;
    m_setAt = std::chrono::steady_clock::now();
    return true;
}

int64_t BmcClock::now() const
{
    if (m_frozen)
        return m_base;
    // The steady clock makes this independent of changes to the host's wall clock.
    const auto elapsed = std::chrono::steady_clock::now() - m_setAt;
    return m_base + std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

std::string BmcClock::text() const
{
    const int64_t local = now() + int64_t(m_offsetMinutes) * 60;
    // Rounding down keeps secs between 0 and 86399 for times before 1970 too.
    const int64_t days = floorDiv(local, 86400);
    const int64_t secs = local - days * 86400;
    int year, month, day;
    civilFromDays(days, year, month, day);
    char out[40];
    snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, int(secs / 3600),
             int(secs / 60 % 60), int(secs % 60));
    std::string result = out;
    if (m_zulu) {
        result += "Z";
    } else {
        // The sign is printed separately, because dividing -90 directly would give a negative
        // minute part; this way it prints "-01:30".
        const int a = m_offsetMinutes < 0 ? -m_offsetMinutes : m_offsetMinutes;
        snprintf(out, sizeof out, "%c%02d:%02d", m_offsetMinutes < 0 ? '-' : '+', a / 60, a % 60);
        result += out;
    }
    return result;
}

void BmcClock::date(int &year, int &month, int &day) const
{
    // The date is the local one: 23:30 UTC at offset +120 already gives the next day.
    const int64_t local = now() + int64_t(m_offsetMinutes) * 60;
    civilFromDays(floorDiv(local, 86400), year, month, day);
}

} // namespace bmc
