// -*- C++ -*-
#ifndef TOLV_SERVLET_CHECKS_SCHEDULE_
#define TOLV_SERVLET_CHECKS_SCHEDULE_

#include "checks/Cron.h"

#include <chrono>
#include <optional>
#include <string>

namespace vrk {
namespace servlet {

/// A duration written as one or more number-unit pairs: "45s", "30m", "2h",
/// "1d", "1h30m" (units s, m, h, d, w). Throws ScheduleError for anything
/// else, for zero and for more than ten years.
Seconds parseDuration(const std::string& text);

/// `duration` in the same units, largest first: "1h30m", "45s", "0s".
std::string durationText(Seconds duration);

/// When a job is expected to start: never (no schedule), at the times of a
/// cron expression in a time zone, or every fixed duration after its last
/// start.
class Schedule {
public:
    /// No schedule: nothing is ever late.
    Schedule() = default;
    /// No schedule, in a zone: the zone the check's times are told in.
    explicit Schedule(TimeZone zone) : zone_(std::move(zone)) {}
    static Schedule cron(CronExpression expression, TimeZone zone);
    static Schedule every(Seconds interval, TimeZone zone);

    bool none() const { return !cron_ && interval_.count() == 0; }
    /// Whether the starts are a cron expression's times (not every ...).
    bool byCron() const { return cron_.has_value(); }
    /// "0 2 * * *", "every 1h", or "" for none.
    std::string text() const;
    const TimeZone& zone() const { return zone_; }

    /// The first start expected after a run started at `lastStart` (or,
    /// without a run, after the time watching began): the cron's next time
    /// strictly after it, or lastStart + the interval. None without a
    /// schedule.
    std::optional<TimePoint> nextAfter(TimePoint lastStart) const;

private:
    std::optional<CronExpression> cron_;
    Seconds interval_{0};
    TimeZone zone_;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_CHECKS_SCHEDULE_
