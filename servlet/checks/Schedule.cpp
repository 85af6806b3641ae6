// Durations are read pair by pair; a schedule is either kind, or none.
#include "checks/Schedule.h"

#include <cctype>
#include <charconv>

namespace vrk {
namespace servlet {

namespace {

// Turns duration texts into seconds and back, and computes when a job's next start is due. Parsing
// and printing share one unit table, so a positive length that durationText prints reads back the
// same, up to the parser's limit. A Schedule holds a cron expression or an interval; text() and
// nextAfter() test the cron first, then a non-zero interval, and otherwise report no schedule.
struct Unit {
    char letter;
    long long seconds;
};

// Must stay largest first: durationText takes the units out of the remainder in this order.
const Unit units[] = {{'w', 7 * 86400}, {'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
constexpr long long maxDurationSeconds = 10LL * 366 * 86400;

long long unitSeconds(char letter) {
    for (const Unit& unit : units) {
        if (unit.letter == letter)
            return unit.seconds;
    }
    return 0;
}

} // namespace

Seconds parseDuration(const std::string& text) {
    const auto bad = [&](const std::string& why) {
        return ScheduleError("'" + text + "' is not a duration (" + why +
                             "; write e.g. 45s, 30m, 2h, 1d or 1h30m)");
    };
    long long total = 0;
    std::size_t at = 0;
    if (text.empty())
        throw bad("empty");
    // Pairs may come in any order and repeat: "1h30m" adds 3600 and 1800 to give 5400, as "30m1h"
    // does.
    while (at < text.size()) {
        long long number = 0;
        const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), number);
        if (error != std::errc() || end == text.data() + at || number < 0)
            throw bad("a number must come first");
        at = static_cast<std::size_t>(end - text.data());
        const long long unit = at < text.size() ? unitSeconds(text[at]) : 0;
        if (unit == 0)
            throw bad("each number needs a unit s, m, h, d or w");
        ++at;
        // Dividing the limit first keeps number * unit from overflowing: for w the number may be
        // at most 316224000 / 604800 = 522.
        if (number > maxDurationSeconds / unit || total + number * unit > maxDurationSeconds)
            throw bad("longer than ten years");
        total += number * unit;
    }
    if (total == 0)
        throw bad("zero");
    return Seconds(total);
}

std::string durationText(Seconds duration) {
    long long left = duration.count();
    if (left <= 0)
        return "0s";
    std::string out;
    for (const Unit& unit : units) {
        if (unit.letter == 'w')
            continue; // "14d" reads better than "2w"
        if (left >= unit.seconds) {
            out += std::to_string(left / unit.seconds) + unit.letter;
            left %= unit.seconds;
        }
    }
    return out;
}

Schedule Schedule::cron(CronExpression expression, TimeZone zone) {
    Schedule schedule;
    schedule.cron_ = std::move(expression);
    schedule.zone_ = std::move(zone);
    return schedule;
}

Schedule Schedule::every(Seconds interval, TimeZone zone) {
    Schedule schedule;
    schedule.interval_ = interval;
    schedule.zone_ = std::move(zone);
    return schedule;
}

std::string Schedule::text() const {
    if (cron_)
        return cron_->text();
    return interval_.count() ? "every " + durationText(interval_) : "";
}

std::optional<TimePoint> Schedule::nextAfter(TimePoint lastStart) const {
    if (cron_)
        return cron_->nextAfter(lastStart, zone_);
    // Counts from the given start, so a late run shifts the next expected one as well; the zone
    // plays no part.
    if (interval_.count())
        return lastStart + interval_;
    return std::nullopt;
}

} // namespace servlet
} // namespace vrk
