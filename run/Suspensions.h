#ifndef TOLV_RUN_SUSPENSIONS_H_
#define TOLV_RUN_SUSPENSIONS_H_

#include <chrono>
#include <optional>

/// The two clocks at one moment: the steady clock (which a suspended machine does not advance)
/// and the system clock.
struct ClockReading {
    std::chrono::steady_clock::time_point steady;
    std::chrono::system_clock::time_point wall;

    static ClockReading now() {
        return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
    }
};

/// How long tolv-run was suspended during a wait that began at `before` and was meant to end at
/// `due`, now that it is `after`: the wait ended later than `due` (the process was stopped: both
/// clocks went on, but the thread did not run), or the system clock went on further than the
/// steady clock (the machine slept). Whole seconds; 0 when neither exceeds `threshold`.
long suspendedSeconds(const ClockReading& before, std::chrono::steady_clock::time_point due,
                      const ClockReading& after, std::chrono::steady_clock::duration threshold);

/// Tells each suspension of tolv-run once, from the monitor's looks: its waits, none longer than
/// a look period. A suspension is seen in two ways:
/// - a look that ended far later than due, or over which the system clock went on further than
///   the steady clock (suspendedSeconds, with the threshold given);
/// - a SIGCONT that came during the look. It continues a stopped process (`kill -STOP` and
///   `-CONT`, SLURM's suspend and resume), but may come to one that was not stopped (SLURM sends
///   one before the SIGTERM of a cancel). The stop it ended is measured from the look's start,
///   the last moment tolv-run is known to have run, to the SIGCONT: at most a look period more
///   than it lasted. A SIGCONT may be taken only after the look it ended (the look's wait timed
///   out first); it counts for that look then. One measured no longer than a look period cannot
///   be told from no stop at all, and is not told; nor is one that came between looks (the
///   monitor was in a request, where a stop looks like a slow answer).
/// A look that saw both tells the stop once, the longer measure; so does a SIGCONT that arrives
/// within a look period of the end of the look that told its stop.
class Suspensions {
public:
    using Clock = std::chrono::steady_clock;

    Suspensions(Clock::duration threshold, Clock::duration lookPeriod)
        : threshold_(threshold), lookPeriod_(lookPeriod) {}

    /// After a look that began at `before`, was meant to end at `due` and ended at `after`;
    /// `continuedAt` is the last SIGCONT taken since the look before. The whole seconds of the
    /// suspension to tell, 0 for none.
    long afterLook(const ClockReading& before, Clock::time_point due, const ClockReading& after,
                   std::optional<Clock::time_point> continuedAt);

private:
    struct Look {
        Clock::time_point begin;
        Clock::time_point end;
    };
    Clock::duration stoppedUntil(const Look& look, Clock::time_point continuedAt) const;

    const Clock::duration threshold_;
    const Clock::duration lookPeriod_;
    std::optional<Look> lastLook_;
    /// The end of the look that told the last suspension.
    std::optional<Clock::time_point> toldUntil_;
};

#endif // TOLV_RUN_SUSPENSIONS_H_
