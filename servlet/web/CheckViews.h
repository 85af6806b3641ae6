// -*- C++ -*-
#ifndef TOLV_SERVLET_CHECKVIEWS_
#define TOLV_SERVLET_CHECKVIEWS_

#include "checks/Evaluator.h"
#include "web/JobViews.h"

#include <optional>

namespace vrk {
namespace servlet {

/// The checks and the runs of job names, as JSON, evaluated when asked
/// with the evaluator's checks, clock and start of watching.
///
/// A check object: name, host (the job name's databaseName and
/// databaseHost; host "*" for a literal check without a host that has no
/// run yet), state ("up", "running", "failed", "lost", "late", "overdue",
/// "new"), reason, schedule (the cron text, "every 1h", or null), timezone,
/// nextExpected (ISO 8601 in the check's zone, or null), lastRun (the job
/// object of the newest run as JobViews writes it, or null), lastSuccess
/// (the end of the newest ok run, ISO 8601), lastDuration and
/// medianDuration (seconds), successRate (0 to 1 over the last 30 runs that
/// are over; null when none) and channels (names only: never a URL or a
/// secret). Figures without runs are null.
///
/// A run object: jobId, hostName, state, outcome ("ok", "failed" or null),
/// startTime and endTime (as stored), duration (seconds or null),
/// exitStatus (a number or null), tStat (as stored), laterRun (for a failed
/// run, the id of its latest later run "<id>#N" as JobViews finds it, else
/// null) and lastHeard (for a lost run, the newest updateTime of its rows and
/// messages in seconds since the epoch, else null).
///
/// Scoped to one user (seenBy), the names, runs and job objects are read
/// from that user's rows only (RowScope), and a check object is evaluated
/// over the user's runs of the name; a check that names a job name without
/// globs is still listed, as the checks file has it.
class CheckViews {
public:
    CheckViews(const JobViews& jobs, const Evaluator& evaluator)
        : jobs_(jobs), evaluator_(evaluator), reader_(evaluator.reader()) {}
    /// These views over the rows of `scope` only.
    CheckViews seenBy(const RowScope& scope) const;

    /// {"checks": [...], "next": cursor or null}, ordered by host then name
    /// (bytes). Throws BadQuery for a foreign cursor.
    Json checks(const ListQuery& query) const;
    /// The check object, or null when no check watches the name.
    std::optional<Json> check(const JobName& name) const;
    /// {"runs": [...], "next": ...} newest first, or null when the name has
    /// no run and is not watched. Throws BadQuery for a foreign cursor.
    std::optional<Json> runs(const JobName& name, const ListQuery& query) const;

private:
    CheckViews(JobViews jobs, const Evaluator& evaluator, RunReader reader)
        : jobs_(std::move(jobs)), evaluator_(evaluator), reader_(std::move(reader)) {}
    Json checkObject(const Watched& watched, const std::vector<Run>& runs) const;
    std::vector<Run> recentRuns(const Watched& watched) const;
    void addLaterRuns(const JobName& name, std::vector<Json>& runs) const;
    Json lastHeard(const JobName& name, const Run& run) const;

    JobViews jobs_;
    const Evaluator& evaluator_;
    RunReader reader_;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_CHECKVIEWS_
