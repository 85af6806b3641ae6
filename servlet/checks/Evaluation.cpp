// The evaluation in the order of its precedence: a run in progress, a start
// missed, then the last run's end.
#include "checks/Evaluation.h"

#include <algorithm>

namespace vrk {
namespace servlet {

namespace {

// Turns a job name's runs, newest first, into one state with a reason in words, and into a few
// figures. evaluate works out the next expected start, then hands a running run to inProgress and
// an ended one to lastEnd; in between it tests whether that start has passed by more than the
// grace. The functions keep no state and read no clock: the caller passes now, and Context carries
// it with the check to the helpers.
struct Context {
    const Check& check;
    TimePoint now;
    std::string at(TimePoint time) const { return check.schedule.zone().format(time); }
};

// When a run started, as far as the schedule is concerned: its start time,
// else its end, else when watching began.
TimePoint startOf(const Run& run, TimePoint since) {
    return run.start ? *run.start : run.end ? *run.end : since;
}

// The first scheduled start after `from` that a run starting at `from`
// does not count for.
std::optional<TimePoint> expectedAfter(const Check& check, TimePoint from) {
    // Under cron a run may start up to grace early and still count. Daily at 03:00 with 10 minutes
    // of grace, a run started at 02:55 is searched from 03:05, so the next start is tomorrow's;
    // searching from 02:55 would expect today's 03:00 again.
    return check.schedule.nextAfter(check.schedule.byCron() ? from + check.grace : from);
}

Evaluation inProgress(const Context& c, const Run& run, std::optional<TimePoint> expected) {
    if (!run.start)
        return {CheckState::running, "run " + run.jobId + " is running (its start time is unknown)",
                expected};
    // A start time ahead of now, as when two hosts' clocks differ, gives an age of 0 instead of a
    // negative one.
    const Seconds age = std::max(Seconds(0), c.now - *run.start);
    if (c.check.maxRuntime && age > *c.check.maxRuntime) {
        return {CheckState::overdue,
                "run " + run.jobId + " has been running for " + durationText(age) +
                    ", longer than max_runtime " + durationText(*c.check.maxRuntime) +
                    ", and its producers are still alive",
                expected};
    }
    return {CheckState::running,
            "run " + run.jobId + " is running since " + c.at(*run.start) + " (" +
                durationText(age) + ")",
            expected};
}

// The failed runs in a row, newest first; requeued runs are passed over (the job runs again).
int failuresInARow(const std::vector<Run>& runs) {
    // Failed, requeued, failed, ok gives 2. A lost run ends the row as an ok one does. The count
    // cannot exceed the runs handed in, so the caller must read at least failuresBeforeAlert of
    // them.
    int count = 0;
    for (const Run& run : runs) {
        if (run.outcome == Run::Outcome::requeued)
            continue;
        if (run.state != Run::State::finished || run.outcome != Run::Outcome::failed)
            break;
        ++count;
    }
    return count;
}

std::string endedAt(const Context& c, const Run& run) {
    return run.end ? " at " + c.at(*run.end) : "";
}

// Needs at least one run, the newest no longer running. Requeued is tested before lost and failed
// because a requeued run may also be in state lost and still counts as up. Without an expected
// start the reason leaves out the next one.
Evaluation lastEnd(const Context& c, const std::vector<Run>& runs,
                   std::optional<TimePoint> expected) {
    const Run& last = runs.front();
    const std::string next = expected ? "; next start expected at " + c.at(*expected) : "";
    if (last.outcome == Run::Outcome::requeued) {
        const std::string how = last.state == Run::State::lost ? "lost its producers"
                                                                : "ended (" + last.failure() + ")";
        return {CheckState::up,
                "run " + last.jobId + " " + how + endedAt(c, last) +
                    " and was requeued: its batch system runs it again" + next,
                expected};
    }
    if (last.state == Run::State::lost) {
        return {CheckState::lost, "run " + last.jobId + " lost its producers without an end row" + next,
                expected};
    }
    if (last.outcome == Run::Outcome::failed) {
        const int failures = failuresInARow(runs);
        const int needed = c.check.failuresBeforeAlert;
        const std::string what = "run " + last.jobId + " failed (" + last.failure() + ")" + endedAt(c, last);
        // With 3 needed, failed, failed, ok gives 2 and stays up; one more failure in the row
        // makes the state failed.
        if (failures >= needed) {
            return {CheckState::failed,
                    needed > 1 ? "the last " + std::to_string(failures) + " runs failed; " + what : what,
                    expected};
        }
        return {CheckState::up,
                what + "; " + std::to_string(failures) + " of " + std::to_string(needed) +
                    " failures before an alert" + next,
                expected};
    }
    if (last.outcome == Run::Outcome::unknown) {
        return {CheckState::up,
                "run " + last.jobId + " ended" + endedAt(c, last) + " without an exit status" + next,
                expected};
    }
    return {CheckState::up, "run " + last.jobId + " ended ok" + endedAt(c, last) + next, expected};
}

} // namespace

const char* checkStateName(CheckState state) {
    switch (state) {
    case CheckState::up:
        return "up";
    case CheckState::running:
        return "running";
    case CheckState::failed:
        return "failed";
    case CheckState::lost:
        return "lost";
    case CheckState::late:
        return "late";
    case CheckState::overdue:
        return "overdue";
    default:
        return "new";
    }
}

Evaluation evaluate(const std::vector<Run>& runs, const Check& check, TimePoint now,
                    TimePoint since) {
    const Context c{check, now};
    if (runs.empty()) {
        const std::optional<TimePoint> expected = check.schedule.nextAfter(since);
        // A start expected at 03:00 with 10 minutes of grace is not yet late at 03:10:00, but is
        // at 03:10:01.
        if (expected && now > *expected + check.grace) {
            return {CheckState::late,
                    "no run yet; one was expected at " + c.at(*expected) + " (grace " +
                        durationText(check.grace) + ")",
                    expected};
        }
        return {CheckState::fresh,
                expected ? "no run yet; the first is expected at " + c.at(*expected) : "no run yet",
                expected};
    }
    const Run& last = runs.front();
    const std::optional<TimePoint> expected = expectedAfter(check, startOf(last, since));
    // Tested before lateness, so a run that goes on past the next scheduled start is running or
    // overdue, not late.
    if (last.state == Run::State::running)
        return inProgress(c, last, expected);
    if (expected && now > *expected + check.grace) {
        // The last run's own verdict goes into the reason only. No expected start is passed, as
        // the missed one is already named there.
        Evaluation previous = lastEnd(c, runs, std::nullopt);
        return {CheckState::late,
                "no run started for " + c.at(*expected) + " (grace " + durationText(check.grace) +
                    "); before: " + checkStateName(previous.state) + ", " + previous.reason,
                expected};
    }
    return lastEnd(c, runs, expected);
}

RunSummary summarize(const std::vector<Run>& runs) {
    RunSummary summary;
    std::vector<Seconds> durations;
    int over = 0;
    int ok = 0;
    for (const Run& run : runs) {
        if (run.outcome == Run::Outcome::requeued)
            continue; // cut short, and run again
        // The runs come newest first, so the first ok run with a time wins; the start stands in
        // for a missing end.
        if (run.outcome == Run::Outcome::ok && !summary.lastSuccess && (run.end || run.start))
            summary.lastSuccess = run.end ? *run.end : *run.start;
        if (const auto duration = run.duration()) {
            if (!summary.lastDuration)
                summary.lastDuration = duration;
            durations.push_back(*duration);
        }
        // Ok, ok, failed, lost and a running run without an outcome give 2 of 4, a rate of 0.5.
        if (run.state == Run::State::lost || run.outcome != Run::Outcome::unknown) {
            ++over;
            ok += run.outcome == Run::Outcome::ok ? 1 : 0;
        }
    }
    if (!durations.empty()) {
        std::sort(durations.begin(), durations.end());
        const std::size_t middle = durations.size() / 2;
        // 10, 20, 30 and 60 seconds give (20 + 30) / 2 = 25; the division is in whole seconds, so
        // 10 and 15 give 12.
        summary.medianDuration = durations.size() % 2
                                     ? durations[middle]
                                     : (durations[middle - 1] + durations[middle]) / 2;
    }
    if (over > 0)
        summary.successRate = static_cast<double>(ok) / over;
    return summary;
}

} // namespace servlet
} // namespace vrk
