// -*- C++ -*-
#ifndef TOLV_SERVLET_CHECKS_CRON_
#define TOLV_SERVLET_CHECKS_CRON_

#include <bitset>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vrk {
namespace servlet {

/// Instants and durations, to the second.
using Seconds = std::chrono::seconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

/// A text that is not a schedule, a duration or a time zone; the message says why.
class ScheduleError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// An IANA time zone of the system's time zone database ("Europe/Berlin",
/// "UTC"). Copies are cheap and share the loaded zone.
class TimeZone {
public:
    /// UTC.
    TimeZone();
    /// The zone `name`; throws ScheduleError when the database has no such zone.
    static TimeZone named(const std::string& name);

    const std::string& name() const { return name_; }
    /// `time` as ISO 8601 in this zone with its offset: "2024-03-31T03:00:00+02:00".
    std::string format(TimePoint time) const;

private:
    struct Zone;
    friend class CronExpression;

    std::string name_;
    std::shared_ptr<const Zone> zone_;
};

/// A cron expression of five fields: minute (0-59), hour (0-23), day of the
/// month (1-31), month (1-12 or JAN-DEC) and day of the week (0-7 with 0 and
/// 7 Sunday, or SUN-SAT); names in any case. Each field is a list (a,b,...)
/// of `*`, a value or a range a-b, each optionally with a step /n; `a/n`
/// runs from a to the end of the field's range.
///
/// Days: when both day fields are restricted (neither is written starting
/// with `*`), a day runs when either matches; otherwise both must.
///
/// Local time. The fields are matched against the wall clock of the zone.
/// Every wall-clock time that matches runs once:
///  - a matching time that does not exist (skipped when clocks go forward)
///    runs at the first instant after the gap, the moment the clocks jump;
///    several skipped times run once there;
///  - a matching time that occurs twice (when clocks go back) runs at its
///    first occurrence only.
class CronExpression {
public:
    /// Throws ScheduleError naming the field and what is wrong with it, also
    /// for an expression that can never match (30 2 31 2 *: no 31 February).
    static CronExpression parse(const std::string& text);

    const std::string& text() const { return text_; }

    /// The first start strictly after `after`, in `zone`; none when no start
    /// falls within the next eight years.
    std::optional<TimePoint> nextAfter(TimePoint after, const TimeZone& zone) const;

    /// Whether the wall-clock minute matches the five fields (month 1-12,
    /// weekday 0 = Sunday).
    bool matches(int month, int day, int weekday, int hour, int minute) const;

private:
    struct Field {
        std::bitset<60> values;
        bool star = false; // written starting with '*'
    };
    bool dayMatches(int month, int day, int weekday) const;

    std::string text_;
    Field minute_, hour_, day_, month_, weekday_;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_CHECKS_CRON_
