// The emulator's BMC clock in-process: the ISO 8601 texts it takes and
// refuses, frozen and running, and the facts store that carries it into
// the "facts" answer and the channel status reply's date.
#include "bmc/bmcclock.h"
#include "bmc/bmcfacts.h"
#include "bmc/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Lets the facts tests write their updates as raw JSON strings, in the form FactsStore::update
// takes.
Json::Value json(const std::string &text)
{
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

TEST(BmcClock, TakesIsoTextsAndKeepsTheirOffset)
{
    // Pairs a text given to set() with the text read back. The offset stays as given rather than
    // being turned into UTC, a fraction such as .250 is dropped, and a lower-case z comes back as
    // Z.
    const struct {
        const char *given;
        const char *shown;
    } cases[] = {
        {"2026-12-15T16:21:15Z", "2026-12-15T16:21:15Z"},
        {"2026-12-15T16:21:15.250Z", "2026-12-15T16:21:15Z"},
        {"2024-02-29T23:59:59+05:30", "2024-02-29T23:59:59+05:30"},
        {"2000-01-01T00:00:00-08:00", "2000-01-01T00:00:00-08:00"},
        {"1990-01-01T00:00:00z", "1990-01-01T00:00:00Z"},
    };
    for (const auto &c : cases) {
        bmc::BmcClock clock;
        // Frozen before the set, so the second cannot tick over between set() and text() and spoil
        // the exact comparison.
        clock.setFrozen(true);
        ASSERT_TRUE(clock.set(c.given)) << c.given;
        EXPECT_EQ(clock.text(), c.shown);
    }
    // The same instant in two offsets.
    int64_t a, b;
    int offset;
    bool zulu;
    // 05:29 on 1 March less 5 h 30 min is 23:59 on 29 February, as 2024 is a leap year. The
    // outputs start uninitialised, so a failed parse has to end the test here.
    ASSERT_TRUE(bmc::BmcClock::parse("2024-03-01T05:29:00+05:30", a, offset, zulu));
    EXPECT_EQ(offset, 330);
    ASSERT_TRUE(bmc::BmcClock::parse("2024-02-29T23:59:00Z", b, offset, zulu));
    // Z is reported apart from the offset, which lets text() give back Z or +00:00 as it was
    // written.
    EXPECT_TRUE(zulu);
    EXPECT_EQ(a, b);
}

TEST(BmcClock, RefusesWhatIsNoDateAndKeepsItsTime)
{
    const char *const bad[] = {
        "",
        "2026-12-15",
        "2026-12-15T16:21:15",      // no offset
        "2026-12-15 16:21:15Z",     // no T
        "2026-02-29T00:00:00Z",     // not a leap year
        "2026-13-01T00:00:00Z",     // month
        "2026-12-15T24:00:00Z",     // hour
        "2026-12-15T16:21:15+5:30", // offset digits
        "2026-12-15T16:21:15.Z",    // empty fraction
        "2026-12-15T16:21:15Zjunk", // trailing text
        "1989-12-31T23:59:59Z",     // before the status reply's first year
        "2054-01-01T00:00:00Z",     // after its last
        "20a6-12-15T16:21:15Z",
    };
    bmc::BmcClock clock;
    clock.setFrozen(true);
    // A known good time goes in first, so the loop can show after each refusal that nothing of the
    // bad text was stored.
    ASSERT_TRUE(clock.set("2025-06-01T12:00:00Z"));
    for (const char *text : bad) {
        EXPECT_FALSE(clock.set(text)) << text;
        EXPECT_EQ(clock.text(), "2025-06-01T12:00:00Z") << text;
    }
}

TEST(BmcClock, FrozenStandsStillRunningGoesOnAndDatesMove)
{
    bmc::BmcClock clock;
    ASSERT_TRUE(clock.set("2026-12-31T23:30:00-01:00"));
    const int64_t start = clock.now();
    // The clock is still running here, so two readings may differ; only going backwards is an
    // error.
    EXPECT_GE(clock.now(), start);
    EXPECT_FALSE(clock.frozen());
    clock.setFrozen(true);
    EXPECT_TRUE(clock.frozen());
    const int64_t frozen = clock.now();
    EXPECT_EQ(clock.now(), frozen);
    // The local date, not the UTC one (already 2027 in UTC).
    int y, m, d;
    clock.date(y, m, d);
    // Folds the date into one number for a single comparison. The UTC date would give 20270101.
    EXPECT_EQ(y * 10000 + m * 100 + d, 20261231);
    ASSERT_TRUE(clock.setDate(2024, 2, 29));
    EXPECT_EQ(clock.text(), "2024-02-29T23:30:00-01:00");
    // A refused date must leave the earlier one whole, not half changed to 2023.
    EXPECT_FALSE(clock.setDate(2023, 2, 29));
    EXPECT_EQ(clock.text(), "2024-02-29T23:30:00-01:00");
    // Running again from where it stood.
    const int64_t stood = clock.now();
    clock.setFrozen(false);
    EXPECT_FALSE(clock.frozen());
    EXPECT_GE(clock.now(), stood);
    // The upper bound leaves room for a slow run but catches a clock that leaps ahead on release
    // to make up for the time it stood.
    EXPECT_LE(clock.now(), stood + 60);
}

// The status reply's packed date: bits 1-5 day, 6-9 month, 10-15 year - 1990.
int statusDate(bmc::FactsStore &facts)
{
    // Plan, log and engine are new on each call, so only the facts carry anything from one call to
    // the next.
    bmc::FaultPlan faults;
    bmc::EventLog log;
    bmc::ProtocolEngine engine(faults, log, facts);
    const uint8_t request[8] = {8, 0, 1, 0, 0x02, 0x00, 0, 0};
    const std::vector<bmc::Outgoing> out = engine.handle(0, 1, request, sizeof request);
    // Bytes 20 and 21 are read below, so the packet needs at least 22. The -1 keeps a missing or
    // short reply apart from 0, a reply without a date.
    if (out.size() != 1 || out[0].packet.size() < 22)
        return -1;
    const uint16_t packed = uint16_t(out[0].packet[20] | out[0].packet[21] << 8);
    // Has to come before the decoding, which would turn 0 into 19900000.
    if (packed == 0)
        return 0;
    // For 2026-12-15 the packed value is 36 << 10 | 12 << 6 | 15 << 1 = 37662, which decodes to
    // 20261215. Six bits of year end at 1990 + 63 = 2053, hence the range the clock accepts.
    return ((packed >> 10) + 1990) * 10000 + (packed >> 6 & 0x0F) * 100 + (packed >> 1 & 0x1F);
}

TEST(BmcFactsClock, StatusDateAndDateTimeFollowTheClock)
{
    bmc::FactsStore facts;
    std::string error;
    EXPECT_EQ(statusDate(facts), 20230515); // the clock's start
    ASSERT_TRUE(
        facts.update(json(R"({"datetime":"2026-12-15T16:21:15+00:00","clock":"frozen"})"), error))
        << error;
    EXPECT_EQ(facts.get().dateTime, "2026-12-15T16:21:15+00:00");
    EXPECT_TRUE(facts.get().clockFrozen);
    EXPECT_EQ(statusDate(facts), 20261215);
    const Json::Value shown = facts.toJson();
    EXPECT_EQ(shown["datetime"].asString(), "2026-12-15T16:21:15+00:00");
    EXPECT_EQ(shown["clock"].asString(), "frozen");
    // The year member follows the clock, though only datetime was set.
    EXPECT_EQ(shown["year"].asInt(), 2026);

    // The older date members move the clock's date and keep its time.
    ASSERT_TRUE(facts.update(json(R"({"year":2024,"month":2,"day":29})"), error)) << error;
    EXPECT_EQ(facts.get().dateTime, "2024-02-29T16:21:15+00:00");
    EXPECT_EQ(statusDate(facts), 20240229);
    // Year 0: no date in the status reply; the clock itself goes on.
    ASSERT_TRUE(facts.update(json(R"({"year":0})"), error)) << error;
    EXPECT_EQ(statusDate(facts), 0);
    EXPECT_EQ(facts.get().dateTime, "2024-02-29T16:21:15+00:00");
    // An update that names no date member must not bring the date back; the datetime in the next
    // update does.
    ASSERT_TRUE(facts.update(json(R"({"generation":7})"), error)) << error;
    EXPECT_EQ(statusDate(facts), 0) << "other facts leave the date off";
    ASSERT_TRUE(facts.update(json(R"({"datetime":"2025-01-02T03:04:05Z"})"), error)) << error;
    EXPECT_EQ(statusDate(facts), 20250102);

    ASSERT_TRUE(facts.update(json(R"({"clock":"running"})"), error)) << error;
    EXPECT_FALSE(facts.get().clockFrozen);
    facts.reset();
    EXPECT_EQ(statusDate(facts), 20230515);
}

TEST(BmcFactsClock, BadClockMembersChangeNothing)
{
    bmc::FactsStore facts;
    std::string error;
    ASSERT_TRUE(
        facts.update(json(R"({"datetime":"2026-01-01T00:00:00Z","clock":"frozen"})"), error));
    // Some entries pair a bad member with a good one, such as a valid datetime with a refused
    // security_state. They show that one bad member rejects the whole update, whichever member it
    // is.
    const char *const bad[] = {
        R"({"datetime":"yesterday","generation":5})",
        R"({"datetime":20260101})",
        R"({"clock":"stopped","generation":5})",
        R"({"clock":true})",
        R"({"year":2023,"month":2,"day":30,"generation":5})",
        R"({"month":0})",
        R"({"datetime":"2026-05-05T00:00:00Z","security_state":999})",
    };
    for (const char *text : bad) {
        EXPECT_FALSE(facts.update(json(text), error)) << text;
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(facts.get().dateTime, "2026-01-01T00:00:00Z") << text;
        // 6 is the store's own starting value, as the setup never sets generation; a 5 here would
        // mean a rejected update was partly applied.
        EXPECT_EQ(facts.get().generation, 6) << text;
        EXPECT_TRUE(facts.get().clockFrozen) << text;
    }
}

} // namespace
