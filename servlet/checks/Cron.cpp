// Cron fields as bit sets; the next start walks the wall-clock days of the
// zone from the local time of `after`, and each matching minute becomes an
// instant through the zone's lookup (unique, skipped or repeated).
#include "checks/Cron.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>
#include <vector>

namespace vrk {
namespace servlet {

// Wraps the cctz zone so that the rest of the class handles it only through a pointer. Copies of a
// TimeZone share one Zone, which this code does not change after creation.
struct TimeZone::Zone {
    cctz::time_zone zone;
};

namespace {

// How far ahead a start is looked for: any valid expression matches within
// eight years (a 29 February that must be a given weekday does not count:
// the days are "either" then).
constexpr int searchDays = 8 * 366;

// cctz can turn a zone name into a file path, so an absolute path or a ".." must not reach it.
// Names such as "Europe/Paris" and "Etc/GMT+5" pass.
bool validZoneName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != std::string::npos)
        return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '/' || c == '_' || c == '-' || c == '+';
    });
}

// The limits of one cron field, both inclusive. When `names` is set it must have most - least + 1
// entries, as value() indexes it over that whole span.
struct FieldRange {
    const char* name;
    int least;
    int most;
    const char* const* names; // names[i] is the value least + i, or null
};

const char* const monthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// Eight entries for the values 0 to 7, as Sunday may be written as either number.
const char* const dayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT", "SUN"};

// In the order the fields are written; CronExpression::parse pairs them with its targets by index.
const FieldRange fieldRanges[] = {{"minute", 0, 59, nullptr},
                                {"hour", 0, 23, nullptr},
                                {"day of month", 1, 31, nullptr},
                                {"month", 1, 12, monthNames},
                                {"day of week", 0, 7, dayNames}};

std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Tries the names first, ignoring case, then a number: "mon" gives 1. The whole text must be used
// up, so "5x" is refused and not read as 5.
int value(const FieldRange& field, const std::string& text) {
    if (field.names) {
        for (int i = 0; i <= field.most - field.least; ++i) {
            if (upper(text) == field.names[i])
                return field.least + i;
        }
    }
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw ScheduleError(std::string(field.name) + ": '" + text + "' is not a value");
    if (number < field.least || number > field.most) {
        throw ScheduleError(std::string(field.name) + ": " + text + " is outside " +
                            std::to_string(field.least) + "-" + std::to_string(field.most));
    }
    return number;
}

// A step of 0 must be refused, because the loop in addItem would then never advance.
int step(const FieldRange& field, const std::string& text) {
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || number < 1 ||
        number > field.most) {
        throw ScheduleError(std::string(field.name) + ": step '" + text + "' is not a number from 1 to " +
                            std::to_string(field.most));
    }
    return number;
}

// One item of a list: *, a, a-b, each with an optional /n.
void addItem(const FieldRange& field, const std::string& item, std::bitset<60>& values) {
    if (item.empty())
        throw ScheduleError(std::string(field.name) + ": empty item in a list");
    const auto slash = item.find('/');
    const std::string range = item.substr(0, slash);
    const int every = slash == std::string::npos ? 1 : step(field, item.substr(slash + 1));
    int first = field.least;
    int last = field.most;
    if (range != "*") {
        // The search starts at index 1 so that a leading minus stays with the number: "-1" is
        // reported as outside the range, not as a range with an empty start.
        const auto dash = range.find('-', 1);
        first = value(field, range.substr(0, dash));
        if (dash != std::string::npos)
            last = value(field, range.substr(dash + 1));
        else if (slash == std::string::npos)
            last = first;
        if (last < first)
            throw ScheduleError(std::string(field.name) + ": range " + range + " runs backwards");
    }
    for (int v = first; v <= last; v += every)
        values.set(static_cast<std::size_t>(v));
}

// Unites the items of a comma-separated list, so repeated or overlapping values do no harm. A
// trailing comma leaves an empty item, which addItem refuses.
std::bitset<60> fieldValues(const FieldRange& field, const std::string& text) {
    std::bitset<60> values;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        addItem(field, text.substr(start, comma - start), values);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return values;
}

int weekdayNumber(const cctz::civil_day& day) {
    // Monday is 0 in cctz and becomes 1; Sunday is 6 and becomes (6 + 1) % 7 = 0, matching the
    // cron numbering.
    return (static_cast<int>(cctz::get_weekday(day)) + 1) % 7; // cctz counts from Monday
}

// February has 29 days here because the caller asks whether a date can occur in some year, not in
// a given one.
int daysIn(int month) {
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return days[month - 1];
}

// The instant a wall-clock time runs at: see CronExpression.
TimePoint instantOf(const cctz::civil_second& local, const cctz::time_zone& zone) {
    const cctz::time_zone::civil_lookup found = zone.lookup(local);
    // A skipped time runs at the moment of the clock change: 02:30 on a night that jumps from
    // 02:00 to 03:00 runs at 03:00. For a repeated time `pre` is the first of the two occurrences,
    // and for a unique one the only instant.
    return found.kind == cctz::time_zone::civil_lookup::SKIPPED ? found.trans : found.pre;
}

} // namespace

TimeZone::TimeZone() : name_("UTC"), zone_(std::make_shared<Zone>(Zone{cctz::utc_time_zone()})) {}

TimeZone TimeZone::named(const std::string& name) {
    TimeZone zone;
    cctz::time_zone loaded;
    if (!validZoneName(name) || !cctz::load_time_zone(name, &loaded))
        throw ScheduleError("unknown time zone '" + name + "'");
    zone.name_ = name;
    zone.zone_ = std::make_shared<Zone>(Zone{loaded});
    return zone;
}

// Writes local time with its offset, such as 2024-07-01T09:00:00+02:00.
std::string TimeZone::format(TimePoint time) const {
    return cctz::format("%Y-%m-%dT%H:%M:%S%Ez", time, zone_->zone);
}

CronExpression CronExpression::parse(const std::string& text) {
    std::istringstream words(text);
    std::vector<std::string> fields;
    for (std::string word; words >> word;)
        fields.push_back(word);
    if (fields.size() != 5) {
        throw ScheduleError("a cron expression has five fields (minute hour day-of-month month "
                            "day-of-week), not " + std::to_string(fields.size()));
    }
    CronExpression cron;
    // Rebuilt from the words, so text_ has single spaces however the input was spaced.
    cron.text_ = fields[0];
    for (std::size_t i = 1; i < 5; ++i)
        cron.text_ += " " + fields[i];
    Field* const targets[] = {&cron.minute_, &cron.hour_, &cron.day_, &cron.month_, &cron.weekday_};
    for (std::size_t i = 0; i < 5; ++i) {
        targets[i]->values = fieldValues(fieldRanges[i], fields[i]);
        targets[i]->star = fields[i].front() == '*';
    }
    // Weekdays are looked up as 0 to 6, so a Sunday written as 7 would never match without this
    // copy to bit 0.
    if (cron.weekday_.values.test(7))
        cron.weekday_.values.set(0);
    bool possible = false;
    for (int month = 1; month <= 12 && !possible; ++month) {
        for (int day = 1; day <= daysIn(month) && !possible; ++day)
            possible = cron.month_.values.test(month) && cron.day_.values.test(day);
    }
    // "0 0 31 2 *" is refused here. With a weekday given, as in "0 0 31 2 1", the expression still
    // matches the Mondays of February, so it is let through.
    if (!possible && (cron.weekday_.star || cron.day_.star))
        throw ScheduleError("'" + cron.text_ + "' never matches: no month has such a day");
    return cron;
}

bool CronExpression::dayMatches(int month, int day, int weekday) const {
    if (!month_.values.test(static_cast<std::size_t>(month)))
        return false;
    const bool byDay = day_.values.test(static_cast<std::size_t>(day));
    const bool byWeekday = weekday_.values.test(static_cast<std::size_t>(weekday));
    return day_.star || weekday_.star ? byDay && byWeekday : byDay || byWeekday;
}

bool CronExpression::matches(int month, int day, int weekday, int hour, int minute) const {
    return dayMatches(month, day, weekday) && hour_.values.test(static_cast<std::size_t>(hour)) &&
           minute_.values.test(static_cast<std::size_t>(minute));
}

// Walks days, hours and minutes in local time and returns the first instant strictly after
// `after`, or nullopt when searchDays pass without one.
std::optional<TimePoint> CronExpression::nextAfter(TimePoint after, const TimeZone& zone) const {
    const cctz::time_zone& tz = zone.zone_->zone;
    // Conversion to civil_minute drops the seconds, and the added minute makes the start
    // exclusive: both 10:07:00 and 10:07:30 begin the search at 10:08.
    const cctz::civil_minute from = cctz::civil_minute(cctz::convert(after, tz)) + 1;
    const cctz::civil_day firstDay(from);
    // The bound of 2928 days covers the longest gap between leap days, such as 29 February 2096 to
    // 2104, which is 2921 days.
    for (cctz::civil_day day = firstDay; day - firstDay < searchDays; ++day) {
        if (!dayMatches(day.month(), day.day(), weekdayNumber(day)))
            continue;
        const int firstHour = day == firstDay ? from.hour() : 0;
        for (int hour = firstHour; hour < 24; ++hour) {
            if (!hour_.values.test(static_cast<std::size_t>(hour)))
                continue;
            // Only the very first hour starts partway: from 10:08, hour 10 begins at minute 8 and
            // hour 11 at minute 0.
            const bool startHour = day == firstDay && hour == from.hour();
            for (int minute = startHour ? from.minute() : 0; minute < 60; ++minute) {
                if (!minute_.values.test(static_cast<std::size_t>(minute)))
                    continue;
                const TimePoint at = instantOf(
                    cctz::civil_second(day.year(), day.month(), day.day(), hour, minute, 0), tz);
                // Local order alone is not enough when clocks go back. If `after` is the second
                // 01:30 of such a night, 01:31 maps to its first occurrence, which is already
                // past, so the search goes on.
                if (at > after)
                    return at;
            }
        }
    }
    return std::nullopt;
}

} // namespace servlet
} // namespace vrk
