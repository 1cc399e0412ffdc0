// How the schedule command reads the ISO 8601 texts of a manager and of
// the BMC, and the whole minutes it counts between them.
#include "app/schedule/schedulecommandexecutor.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// 2026-12-16T08:00:00Z in seconds since the epoch.
constexpr qint64 kBase = 1797408000;

TEST(ScheduleDateTimeTest, ReadsAnInstantInAnyZone)
{
    struct Case {
        const char *text;
        std::optional<qint64> seconds;
    };
    const Case cases[] = {
        {"2026-12-16T08:00:00Z", kBase},
        {"2026-12-16T08:00:00", kBase}, // no zone: UTC
        {"2026-12-16T09:30:00+01:30", kBase},
        {"2026-12-16T09:30:00+0130", kBase},
        {"2026-12-16T10:00:00+02", kBase},
        {"2026-12-15T23:00:00-09:00", kBase},
        {"2026-12-16T08:00Z", kBase},
        {"2026-12-16T08:00:00.999Z", kBase}, // fractions dropped, not rounded
        {"2026-12-16T08:00:59,5", kBase + 59},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -1},
        {"2028-02-29T00:00:00Z", 1835395200},
        // not a date-time
        {"", std::nullopt},
        {"None", std::nullopt},
        {"not-a-time", std::nullopt},
        {"2026-12-16", std::nullopt},
        {"2026-12-16 08:00:00Z", std::nullopt},
        {"2026-12-16T08:00:00Zjunk", std::nullopt},
        {"2026-12-16T08:00:00.Z", std::nullopt},
        {"2026-12-16T08:00:00+1", std::nullopt},
        {"2026-12-16T08:00:00+24:00", std::nullopt},
        {" 2026-12-16T08:00:00Z", std::nullopt},
        {"2026-02-30T08:00:00Z", std::nullopt},
        {"2026-13-01T08:00:00Z", std::nullopt},
        {"2026-12-16T24:00:00Z", std::nullopt},
        {"2026-12-16T08:60:00Z", std::nullopt},
        {"2026-12-16T08:00:60Z", std::nullopt},
        {"+2026-12-16T08:00:00Z", std::nullopt},
        {"２026-12-16T08:00:00Z", std::nullopt}, // a full-width digit
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CScheduleCommandExecutor::parseDateTime(QString::fromUtf8(c.text)), c.seconds);
    }
}

TEST(ScheduleDateTimeTest, CountsWholeMinutesTowardZero)
{
    struct Case {
        const char *now;
        const char *scheduled;
        std::optional<qint64> minutes;
    };
    const Case cases[] = {
        {"2026-12-16T08:00:00Z", "2026-12-16T08:00:59Z", 0},
        {"2026-12-16T08:00:00Z", "2026-12-16T08:01:00Z", 1},
        {"2026-12-16T08:00:00Z", "2026-12-16T07:59:01Z", 0},
        {"2026-12-16T08:00:00Z", "2026-12-16T07:59:00Z", -1},
        {"2026-12-16T08:15:59Z", "2026-12-16T08:00:00Z", -15},
        {"2026-12-16T08:16:00Z", "2026-12-16T08:00:00Z", -16},
        // the same wall time in two zones
        {"2026-12-16T08:00:00Z", "2026-12-16T09:00:30+01:00", 0},
        {"2026-12-16T09:00:00+01:00", "2026-12-16T08:20:00", 20},
        // far apart: 64 bits
        {"1900-01-01T00:00:00Z", "9999-12-31T23:59:59Z", 4260188159},
        {"2026-12-16T08:00:00Z", "soon", std::nullopt},
        {"", "2026-12-16T08:00:00Z", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.now) + " -> " + c.scheduled);
        EXPECT_EQ(CScheduleCommandExecutor::minutesBetween(QLatin1String(c.now),
                                                           QString::fromUtf8(c.scheduled)),
                  c.minutes);
    }
}

} // namespace
