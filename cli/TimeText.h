#ifndef TOLV_CLI_TIMETEXT_H_
#define TOLV_CLI_TIMETEXT_H_

#include <optional>
#include <string>

/// Times as the tables show them. Stored times are texts of seconds since the epoch; anything
/// else is shown as it is.

/// Seconds in a duration such as "45s", "30m", "2h", "1d" or "1h30m"; a bare number is seconds.
/// Nothing for any other text, zero, or more than ten years.
std::optional<long long> parseDuration(const std::string& text);

/// The stored time `text` as seconds since the epoch, when it is one.
std::optional<long long> epochSeconds(const std::string& text);

/// An ISO 8601 time with its offset ("2026-12-25T06:00:00+01:00", "...Z") as seconds since the
/// epoch, when it is one.
std::optional<long long> isoSeconds(const std::string& text);

/// "2026-12-25 05:30:12" in local time (or UTC, with a "Z"), for an epoch-seconds text.
std::string clockTime(long long seconds, bool utc);

/// How long ago `then` was at `now`: "just now", "42 s ago", "5 min ago", "3 h ago", "2 d ago";
/// "in 5 min" for a time to come.
std::string ago(long long then, long long now);

/// A length of time: "812 ms" is never used; "45 s", "13 min 32 s", "2 h 5 min", "3 d 4 h".
std::string duration(long long seconds);

#endif // TOLV_CLI_TIMETEXT_H_
