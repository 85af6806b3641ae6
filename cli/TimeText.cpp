// Parses and writes the times and durations of the tables.
#include "TimeText.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace {

// Converts between the text and the seconds of times and durations. Three parsers read a duration
// with units, a plain count of epoch seconds and an ISO timestamp, and return nullopt for text
// they refuse instead of throwing. Three writers give a calendar time, a distance from now and a
// length of time. The functions share the unit constants but keep no state, and the current time
// is passed in by the caller.
constexpr long long minute = 60, hour = 3600, day = 86400;
constexpr long long tenYears = 3650 * day;

// Returns 0 for an unknown letter, which parseDuration takes as a refusal.
long long unitSeconds(char unit) {
    switch (unit) {
    case 's': return 1;
    case 'm': return minute;
    case 'h': return hour;
    case 'd': return day;
    case 'w': return 7 * day;
    default: return 0;
    }
}

} // namespace

std::optional<long long> parseDuration(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    long long total = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        long long number = 0;
        const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), number);
        // Checking the number before it is multiplied rules out overflow: ten years times the
        // seconds of a week is still far below the limit of long long. from_chars accepts a minus
        // sign, hence the test for negatives.
        if (ec != std::errc() || number < 0 || number > tenYears)
            return std::nullopt;
        at = static_cast<std::size_t>(end - text.data());
        long long unit = 1;
        if (at < text.size()) {
            unit = unitSeconds(text[at]);
            if (unit == 0)
                return std::nullopt;
            ++at;
        } else if (total != 0) {
            return std::nullopt; // "1h30" leaves the unit of 30 unsaid
        }
        // "1h30m" adds 3600 and then 30 * 60, giving 5400. A bare "90" keeps the unit 1 and means
        // 90 seconds.
        total += number * unit;
        if (total > tenYears)
            return std::nullopt;
    }
    // A duration of zero, such as "0s", is refused like malformed text.
    if (total == 0)
        return std::nullopt;
    return total;
}

std::optional<long long> epochSeconds(const std::string& text) {
    long long seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The comparison with the end refuses trailing characters, as in "12x", which from_chars alone
    // would accept as 12.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds < 0)
        return std::nullopt;
    return seconds;
}

std::optional<long long> isoSeconds(const std::string& text) {
    std::tm parts{};
    int consumed = 0;
    // The %n stores the position without adding to the count of six. Requiring 19 refuses
    // shortened fields such as "2024-5-1T01:02:03".
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6 ||
        consumed != 19) {
        return std::nullopt;
    }
    std::size_t at = 19;
    while (at < text.size() && (text[at] == '.' || std::isdigit(static_cast<unsigned char>(text[at]))))
        ++at; // fractions of a second are dropped
    long long offset = 0;
    const std::string zone = text.substr(at);
    // The zone is mandatory: a text without one leaves an empty string here, which fails the
    // length test.
    if (zone != "Z") {
        int hours = 0, minutes = 0, length = 0;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') ||
            std::sscanf(zone.c_str() + 1, "%2d:%2d%n", &hours, &minutes, &length) != 2 || length != 5) {
            return std::nullopt;
        }
        // The sign is taken from the character, not from the hours, so "-00:30" correctly gives
        // -1800. "+02:00" gives 7200, which is subtracted below: 12:00 there is 10:00 UTC.
        offset = (hours * 60LL + minutes) * 60 * (zone[0] == '-' ? -1 : 1);
    }
    // std::tm counts years from 1900 and months from 0, so May 2024 is stored as 124 and 4.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // timegm reads the fields as UTC; mktime would shift them by the machine's own time zone.
    return static_cast<long long>(timegm(&parts)) - offset;
}

std::string clockTime(long long seconds, bool utc) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // The conversion fails when the year does not fit into tm_year; the plain number is shown
    // then.
    if ((utc ? gmtime_r(&t, &parts) : localtime_r(&t, &parts)) == nullptr)
        return std::to_string(seconds);
    char text[40];
    std::strftime(text, sizeof text, utc ? "%Y-%m-%d %H:%M:%SZ" : "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

std::string ago(long long then, long long now) {
    const long long delta = now - then;
    // The size picks the unit, and the sign of delta is used at the end to choose between "in" and
    // "ago". Divisions round down, so 119 seconds are "1 min". Hours run up to two days: 47 hours
    // stay "47 h", and 48 become "2 d".
    const long long size = delta < 0 ? -delta : delta;
    if (size < 5)
        return "just now";
    std::string amount;
    if (size < minute)
        amount = std::to_string(size) + " s";
    else if (size < hour)
        amount = std::to_string(size / minute) + " min";
    else if (size < 2 * day)
        amount = std::to_string(size / hour) + " h";
    else
        amount = std::to_string(size / day) + " d";
    return delta < 0 ? "in " + amount : amount + " ago";
}

// Shows at most two units and drops the remainder: 3725 seconds give "1 h 2 min", without the last
// 5 seconds, and 90000 give "1 d 1 h". A negative length is written as a dash.
std::string duration(long long seconds) {
    if (seconds < 0)
        return "-";
    if (seconds < minute)
        return std::to_string(seconds) + " s";
    if (seconds < hour)
        return std::to_string(seconds / minute) + " min " + std::to_string(seconds % minute) + " s";
    if (seconds < day)
        return std::to_string(seconds / hour) + " h " + std::to_string(seconds % hour / minute) +
               " min";
    return std::to_string(seconds / day) + " d " + std::to_string(seconds % day / hour) + " h";
}
