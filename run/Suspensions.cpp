#include "Suspensions.h"

#include <algorithm>

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;
using std::chrono::steady_clock;

/// Whole seconds, rounded.
long roundedSeconds(steady_clock::duration duration) {
    return static_cast<long>(duration_cast<seconds>(duration + std::chrono::milliseconds(500)).count());
}

/// What a busy machine may add to a look that saw a SIGCONT without a stop.
constexpr steady_clock::duration kLookSlack = std::chrono::milliseconds(250);

} // namespace

long suspendedSeconds(const ClockReading& before, steady_clock::time_point due,
                      const ClockReading& after, steady_clock::duration threshold) {
    const steady_clock::duration late = after.steady - std::max(due, before.steady);
    const steady_clock::duration slept =
        duration_cast<steady_clock::duration>(after.wall - before.wall) -
        (after.steady - before.steady);
    const steady_clock::duration suspended = std::max(late, slept);
    if (suspended <= threshold) {
        return 0;
    }
    return roundedSeconds(suspended);
}

long Suspensions::afterLook(const ClockReading& before, Clock::time_point due,
                            const ClockReading& after, std::optional<Clock::time_point> continuedAt) {
    const long jumped = suspendedSeconds(before, due, after, threshold_);
    const Look look{before.steady, after.steady};
    const Clock::duration stopped =
        continuedAt ? stoppedUntil(look, *continuedAt) : Clock::duration::zero();
    lastLook_ = look;
    const long told = std::max(jumped, stopped > Clock::duration::zero() ? roundedSeconds(stopped) : 0L);
    if (told > 0) {
        toldUntil_ = after.steady;
    }
    return told;
}

/// The stop that a SIGCONT at `continuedAt`, taken after `look`, ended; zero when it cannot be
/// told. It came just after the look before (whose end the SIGCONT's own wake may follow by a
/// moment), or in this one.
Suspensions::Clock::duration Suspensions::stoppedUntil(const Look& look,
                                                       Clock::time_point continuedAt) const {
    const auto within = [&](const Look& l) {
        return continuedAt >= l.begin && continuedAt <= l.end + kLookSlack;
    };
    const Look* in = lastLook_ && within(*lastLook_) ? &*lastLook_ : within(look) ? &look : nullptr;
    if (in == nullptr) {
        return Clock::duration::zero(); // between looks
    }
    if (toldUntil_ && continuedAt <= *toldUntil_ + lookPeriod_) {
        return Clock::duration::zero(); // the end of a stop already told
    }
    const Clock::duration stopped = continuedAt - in->begin;
    return stopped > lookPeriod_ + kLookSlack ? stopped : Clock::duration::zero();
}
