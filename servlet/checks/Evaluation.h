// -*- C++ -*-
#ifndef TOLV_SERVLET_CHECKS_EVALUATION_
#define TOLV_SERVLET_CHECKS_EVALUATION_

#include "checks/ChecksFile.h"
#include "checks/Runs.h"

#include <optional>
#include <string>
#include <vector>

namespace vrk {
namespace servlet {

/// What a check says of a job name.
enum class CheckState {
    up,      // the last run ended ok (or failed fewer times in a row than alert), nothing late
    running, // the last run started and has not ended, within max_runtime
    failed,  // the last failures_before_alert runs ended failed
    lost,    // the last run lost its producers without an end row
    late,    // a scheduled start plus grace has passed with no run started for it
    overdue, // the running run is older than max_runtime, its producers still alive
    fresh,   // "new": no run yet, and no scheduled start missed
};

/// "up", "running", "failed", "lost", "late", "overdue", "new".
const char* checkStateName(CheckState state);

struct Evaluation {
    CheckState state = CheckState::fresh;
    std::string reason; // in words, with times in the check's zone
    /// The first scheduled start no run has started for yet: in the past
    /// when late. None without a schedule.
    std::optional<TimePoint> nextExpected;
};

/// The state of a check from the name's runs (newest first), at `now`;
/// `since` is when watching began, the start that a name without any run is
/// late against.
///
/// A run counts for a scheduled start S when it starts at S - grace or
/// later; so the start expected after a run that started at R is the first
/// scheduled time after R + grace (cron), or R + every. It is late once
/// that time plus grace has passed. Precedence: a running run (running or
/// overdue) first, then late, then what the last run says (requeued: up, as
/// its batch system runs it again; lost, failed, up). Only finished runs that
/// failed count towards failures_before_alert, newest first without a break;
/// requeued runs are passed over.
Evaluation evaluate(const std::vector<Run>& runs, const Check& check, TimePoint now,
                    TimePoint since);

/// Figures over the runs given (newest first; the views pass the last 30), requeued runs (cut
/// short, and run again) left out.
struct RunSummary {
    std::optional<TimePoint> lastSuccess;       // end of the newest ok run
    std::optional<Seconds> lastDuration;        // of the newest finished run with both times
    std::optional<Seconds> medianDuration;      // over the finished runs with both times
    std::optional<double> successRate;          // ok / runs over (finished with an outcome, or lost)
};
RunSummary summarize(const std::vector<Run>& runs);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_CHECKS_EVALUATION_
