// Cron expressions and schedules: the next start of a table of expressions, the refusals, and
// the days clocks change: Europe/Berlin (one hour), Australia/Lord_Howe (half an hour) and
// Asia/Kolkata (a half-hour offset without summer time).
#include "checks/Schedule.h"
#include "UtcTime.h"

#include <gmock/gmock.h>

namespace vrk::servlet {
namespace {

using testing::HasSubstr;

// "2024-03-31T01:00:00Z" as an instant.

std::string utcText(const std::optional<TimePoint>& time) {
    return time ? TimeZone().format(*time) : "none";
}

struct NextCase {
    std::string expression;
    std::string zone;
    std::string after;    // UTC
    std::string expected; // as TimeZone().format writes it, "none" for no start
};

void expectNext(const std::vector<NextCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expression + " in " + c.zone + " after " + c.after);
        const CronExpression cron = CronExpression::parse(c.expression);
        EXPECT_EQ(utcText(cron.nextAfter(utc(c.after), TimeZone::named(c.zone))), c.expected);
    }
}

TEST(CronTest, NextStartsOfExpressions) {
    // 2024-01-01 is a Monday.
    expectNext({
        {"* * * * *", "UTC", "2024-01-01T00:00:00Z", "2024-01-01T00:01:00+00:00"},
        {"* * * * *", "UTC", "2024-01-01T00:00:59Z", "2024-01-01T00:01:00+00:00"},
        {"*/15 * * * *", "UTC", "2024-01-01T00:07:00Z", "2024-01-01T00:15:00+00:00"},
        {"*/15 * * * *", "UTC", "2024-01-01T00:45:00Z", "2024-01-01T01:00:00+00:00"},
        {"5-10/2 * * * *", "UTC", "2024-01-01T00:07:00Z", "2024-01-01T00:09:00+00:00"},
        {"5-10/2 * * * *", "UTC", "2024-01-01T00:09:00Z", "2024-01-01T01:05:00+00:00"},
        {"15/20 * * * *", "UTC", "2024-01-01T00:36:00Z", "2024-01-01T00:55:00+00:00"},
        {"0,30 9-17 * * *", "UTC", "2024-01-01T17:30:00Z", "2024-01-02T09:00:00+00:00"},
        {"0 0 1 1 *", "UTC", "2024-01-01T00:00:00Z", "2025-01-01T00:00:00+00:00"},
        {"0 12 * * MON-FRI", "UTC", "2024-01-05T12:00:00Z", "2024-01-08T12:00:00+00:00"},
        {"0 12 * * sat,Sun", "UTC", "2024-01-01T00:00:00Z", "2024-01-06T12:00:00+00:00"},
        {"0 0 * * 7", "UTC", "2024-01-01T00:00:00Z", "2024-01-07T00:00:00+00:00"},
        {"0 0 * * 0", "UTC", "2024-01-01T00:00:00Z", "2024-01-07T00:00:00+00:00"},
        {"0 0 * * 5-7", "UTC", "2024-01-01T00:00:00Z", "2024-01-05T00:00:00+00:00"},
        {"0 0 * jul *", "UTC", "2024-01-01T00:00:00Z", "2024-07-01T00:00:00+00:00"},
        {"0 0 1 Feb-Mar *", "UTC", "2024-02-01T00:00:00Z", "2024-03-01T00:00:00+00:00"},
        // Both day fields restricted: either day runs (the 13th, or any Friday).
        {"0 0 13 * FRI", "UTC", "2024-01-01T00:00:00Z", "2024-01-05T00:00:00+00:00"},
        {"0 0 13 * FRI", "UTC", "2024-01-12T00:00:00Z", "2024-01-13T00:00:00+00:00"},
        {"30 4 1,15 * 5", "UTC", "2024-01-01T05:00:00Z", "2024-01-05T04:30:00+00:00"},
        // A day field written with '*' is not restricted: both must match.
        {"0 0 */10 * MON", "UTC", "2024-01-01T00:00:00Z", "2024-03-11T00:00:00+00:00"},
        {"0 0 */10 * *", "UTC", "2024-01-21T00:00:00Z", "2024-01-31T00:00:00+00:00"},
        {"0 0 29 2 *", "UTC", "2024-03-01T00:00:00Z", "2028-02-29T00:00:00+00:00"},
        {"0 0 31 * *", "UTC", "2024-04-01T00:00:00Z", "2024-05-31T00:00:00+00:00"},
        {"  0   6  * *  * ", "UTC", "2024-01-01T06:00:00Z", "2024-01-02T06:00:00+00:00"},
        // 9:00 in India is 3:30 UTC, all year.
        {"0 9 * * *", "Asia/Kolkata", "2024-01-01T00:00:00Z", "2024-01-01T03:30:00+00:00"},
        {"0 9 * * *", "Asia/Kolkata", "2024-07-01T03:30:00Z", "2024-07-02T03:30:00+00:00"},
        {"0 0 * * *", "Asia/Kolkata", "2024-01-01T00:00:00Z", "2024-01-01T18:30:00+00:00"},
        // A day in the zone is not the UTC day: Monday 00:30 in Kolkata is Sunday in UTC.
        {"30 0 * * MON", "Asia/Kolkata", "2024-01-01T00:00:00Z", "2024-01-07T19:00:00+00:00"},
    });
}

TEST(CronTest, SpringForwardRunsSkippedTimesOnceWhenTheClocksJump) {
    // Europe/Berlin, 2024-03-31: 02:00 CET (01:00 UTC) becomes 03:00 CEST.
    expectNext({
        // 02:30 does not exist: it runs at 03:00 CEST, then on the next day at 02:30 CEST.
        {"30 2 * * *", "Europe/Berlin", "2024-03-30T12:00:00Z", "2024-03-31T01:00:00+00:00"},
        {"30 2 * * *", "Europe/Berlin", "2024-03-31T01:00:00Z", "2024-04-01T00:30:00+00:00"},
        // 03:00 exists: the same instant, once.
        {"0 3 * * *", "Europe/Berlin", "2024-03-30T12:00:00Z", "2024-03-31T01:00:00+00:00"},
        // 02:00 and 02:30 both fall into the gap and run once, at 03:00 (which matches too).
        {"*/30 * * * *", "Europe/Berlin", "2024-03-31T00:45:00Z", "2024-03-31T01:00:00+00:00"},
        {"*/30 * * * *", "Europe/Berlin", "2024-03-31T01:00:00Z", "2024-03-31T01:30:00+00:00"},
        {"15 1-3 * * *", "Europe/Berlin", "2024-03-31T00:15:00Z", "2024-03-31T01:00:00+00:00"},
        {"15 1-3 * * *", "Europe/Berlin", "2024-03-31T01:00:00Z", "2024-03-31T01:15:00+00:00"},
        // Australia/Lord_Howe, 2024-10-06: 02:00 +10:30 (15:30 UTC) becomes 02:30 +11:00.
        {"15 2 * * *", "Australia/Lord_Howe", "2024-10-05T00:00:00Z", "2024-10-05T15:30:00+00:00"},
        {"15 2 * * *", "Australia/Lord_Howe", "2024-10-05T15:30:00Z", "2024-10-06T15:15:00+00:00"},
        {"45 2 * * *", "Australia/Lord_Howe", "2024-10-05T00:00:00Z", "2024-10-05T15:45:00+00:00"},
    });
}

TEST(CronTest, FallBackRunsRepeatedTimesOnceAtTheFirstOccurrence) {
    // Europe/Berlin, 2024-10-27: 03:00 CEST (01:00 UTC) becomes 02:00 CET; 02:00-02:59 twice.
    expectNext({
        {"30 2 * * *", "Europe/Berlin", "2024-10-26T12:00:00Z", "2024-10-27T00:30:00+00:00"},
        // Not again at 02:30 CET (01:30 UTC): the next run is the next day's.
        {"30 2 * * *", "Europe/Berlin", "2024-10-27T00:30:00Z", "2024-10-28T01:30:00+00:00"},
        {"30 2 * * *", "Europe/Berlin", "2024-10-27T01:10:00Z", "2024-10-28T01:30:00+00:00"},
        // Hourly: 02:00 CEST, then 03:00 CET; the second 02:00 does not run.
        {"0 * * * *", "Europe/Berlin", "2024-10-26T23:30:00Z", "2024-10-27T00:00:00+00:00"},
        {"0 * * * *", "Europe/Berlin", "2024-10-27T00:00:00Z", "2024-10-27T02:00:00+00:00"},
        // Watching from inside the second pass: the repeated times are over.
        {"*/15 2 * * *", "Europe/Berlin", "2024-10-27T01:05:00Z", "2024-10-28T01:00:00+00:00"},
        {"*/15 2 * * *", "Europe/Berlin", "2024-10-27T00:20:00Z", "2024-10-27T00:30:00+00:00"},
        // Australia/Lord_Howe, 2024-04-07: 02:00 +11:00 (15:00 UTC) becomes 01:30 +10:30.
        {"45 1 * * *", "Australia/Lord_Howe", "2024-04-06T00:00:00Z", "2024-04-06T14:45:00+00:00"},
        {"45 1 * * *", "Australia/Lord_Howe", "2024-04-06T14:45:00Z", "2024-04-07T15:15:00+00:00"},
        {"15 1 * * *", "Australia/Lord_Howe", "2024-04-06T00:00:00Z", "2024-04-06T14:15:00+00:00"},
        {"15 1 * * *", "Australia/Lord_Howe", "2024-04-06T14:15:00Z", "2024-04-07T14:45:00+00:00"},
    });
}

TEST(CronTest, EveryDayOfAYearRunsOnceAcrossBothChanges) {
    const CronExpression cron = CronExpression::parse("30 2 * * *");
    for (const std::string zone : {"Europe/Berlin", "Australia/Lord_Howe", "Asia/Kolkata", "UTC"}) {
        SCOPED_TRACE(zone);
        const TimeZone tz = TimeZone::named(zone);
        TimePoint at = utc("2024-01-01T00:00:00Z");
        std::optional<TimePoint> previous;
        int runs = 0;
        for (auto next = cron.nextAfter(at, tz); next && *next < utc("2025-01-01T00:00:00Z");
             next = cron.nextAfter(at, tz)) {
            if (previous) { // a day apart, give or take the hour the clocks change by
                EXPECT_GE(*next - *previous, std::chrono::hours(23)) << utcText(next);
            }
            previous = at = *next;
            ++runs;
        }
        EXPECT_GE(runs, 365);
        EXPECT_LE(runs, 366);
    }
}

TEST(CronTest, RefusesWhatIsNoExpressionAndSaysWhy) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "five fields"},
        {"* * * *", "not 4"},
        {"* * * * * *", "not 6"},
        {"60 * * * *", "minute: 60 is outside 0-59"},
        {"* 24 * * *", "hour: 24 is outside 0-23"},
        {"* * 0 * *", "day of month: 0 is outside 1-31"},
        {"* * * 13 *", "month: 13 is outside 1-12"},
        {"* * * * 8", "day of week: 8 is outside 0-7"},
        {"-5 * * * *", "minute: -5 is outside"},
        {"5-3 * * * *", "range 5-3 runs backwards"},
        {"*/0 * * * *", "step '0'"},
        {"*/x * * * *", "step 'x'"},
        {"1,,2 * * * *", "empty item"},
        {"a * * * *", "minute: 'a' is not a value"},
        {"* * * FOO *", "month: 'FOO' is not a value"},
        {"* * * * MONDAY", "'MONDAY' is not a value"},
        {"* * * JAN-FOO *", "'FOO'"},
        {"0 0 31 2 *", "never matches"},
        {"0 0 30,31 feb *", "never matches"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        try {
            CronExpression::parse(text);
            ADD_FAILURE() << "accepted";
        } catch (const ScheduleError& e) {
            EXPECT_THAT(e.what(), HasSubstr(reason));
        }
    }
    // With a weekday too, the 31st of February is no matter: February's Mondays run.
    EXPECT_EQ(utcText(CronExpression::parse("0 0 31 2 MON")
                          .nextAfter(utc("2024-01-01T00:00:00Z"), TimeZone())),
              "2024-02-05T00:00:00+00:00");
}

TEST(CronTest, TimeZonesComeFromTheSystemDatabase) {
    EXPECT_EQ(TimeZone().name(), "UTC");
    EXPECT_EQ(TimeZone::named("Europe/Berlin").format(utc("2024-07-01T10:00:00Z")),
              "2024-07-01T12:00:00+02:00");
    EXPECT_EQ(TimeZone::named("Asia/Kolkata").format(utc("2024-07-01T10:00:00Z")),
              "2024-07-01T15:30:00+05:30");
    for (const std::string bad : {"", "Mars/Olympus", "../../etc/passwd", "/etc/localtime",
                                  "Europe/Berlin ", "CEST"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(TimeZone::named(bad), ScheduleError);
    }
}

TEST(ScheduleTest, DurationsAndEverySchedules) {
    const std::vector<std::pair<std::string, long long>> good = {
        {"45s", 45}, {"30m", 1800}, {"2h", 7200}, {"1d", 86400}, {"1w", 604800},
        {"1h30m", 5400}, {"1d2h3m4s", 93784}};
    for (const auto& [text, seconds] : good) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseDuration(text).count(), seconds);
    }
    for (const std::string bad : {"", "0s", "0m0s", "30", "m", "1x", "1h 30m", "-5m", "1.5h",
                                  "1hh", "99999999999999999999s", "4000d"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parseDuration(bad), ScheduleError);
    }
    EXPECT_EQ(durationText(Seconds(5400)), "1h30m");
    EXPECT_EQ(durationText(Seconds(93784)), "1d2h3m4s");
    EXPECT_EQ(durationText(Seconds(0)), "0s");

    const Schedule every = Schedule::every(parseDuration("1h"), TimeZone());
    EXPECT_EQ(every.text(), "every 1h");
    EXPECT_FALSE(every.byCron());
    EXPECT_EQ(utcText(every.nextAfter(utc("2024-03-31T00:30:00Z"))), "2024-03-31T01:30:00+00:00");
    const Schedule none;
    EXPECT_TRUE(none.none());
    EXPECT_EQ(none.nextAfter(utc("2024-03-31T00:30:00Z")), std::nullopt);
    const Schedule cron = Schedule::cron(CronExpression::parse("0 3 * * *"), TimeZone::named("Europe/Berlin"));
    EXPECT_EQ(cron.text(), "0 3 * * *");
    EXPECT_EQ(utcText(cron.nextAfter(utc("2024-07-01T00:00:00Z"))), "2024-07-01T01:00:00+00:00");
}

} // namespace
} // namespace vrk::servlet
