// -*- C++ -*-
#ifndef TOLV_SERVLET_CHECKS_RUNS_
#define TOLV_SERVLET_CHECKS_RUNS_

#include "checks/Cron.h"
#include "store/RowScope.h"
#include "store/Store.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vrk {
namespace servlet {

/// A job name: the (databaseHost, databaseName) of the standard-info rows.
struct JobName {
    std::string host;
    std::string name;
    bool operator<(const JobName& other) const {
        return host != other.host ? host < other.host : name < other.name;
    }
    bool operator==(const JobName& other) const {
        return host == other.host && name == other.name;
    }
};

/// A run: a job id under a job name.
struct RunKey {
    JobName name;
    std::string jobId;
    bool operator<(const RunKey& other) const {
        return name == other.name ? jobId < other.jobId : name < other.name;
    }
};

/// A job id read as a run of a job: "42#3" is run 3 of "42", an id without a "#N" ending
/// (N at most 18 digits) run 0 of itself. A requeued or restarted job's later runs are "42#1",
/// "42#2", ...; a step of a run carries the run's number after its own id ("42.0#1").
struct RunNumber {
    std::string base;
    unsigned long long number = 0;
};
RunNumber runNumber(const std::string& jobId);

/// One run: a job id under a name, with the fields of its newest row.
struct Run {
    enum class State { running, finished, lost };
    enum class Outcome { ok, failed, requeued, unknown };

    std::string jobId;
    State state = State::running;
    /// ok: exit status 0; failed: another exit status, killed by a signal
    /// (tStat "killed") or not started (tStat "not-started"); unknown for a
    /// run not finished or whose retCode is no number. requeued: a failed or
    /// lost run that its batch system runs again (RunReader::requeued, or a
    /// later run of it among those read).
    Outcome outcome = Outcome::unknown;
    std::optional<TimePoint> start; // startTime read as a time, when it is one
    std::optional<TimePoint> end;   // endTime likewise
    std::optional<std::string> startTime, endTime, tStat, retCode, hostName; // as stored
    std::optional<int> exitStatus; // retCode as a number
    long long arrival = 0;         // the arrival of the run's first row: its place in the list

    /// end - start for a finished run with both times.
    std::optional<Seconds> duration() const;
    /// Why a failed run failed: "exit status 3", "killed by signal 9",
    /// "not started (exit status 127)".
    std::string failure() const;
};

/// "running", "finished", "lost"; "ok", "failed", "requeued", "unknown".
const char* stateName(Run::State state);
const char* outcomeName(Run::Outcome outcome);

/// A stored time: decimal seconds since the epoch (what the clients write),
/// or ISO 8601 in UTC ("2024-03-31T01:00:00Z"). None for other texts.
std::optional<TimePoint> storedTime(const std::optional<std::string>& text);

/// The outcome of an end row's tStat and retCode.
Run::Outcome outcomeOf(const std::optional<std::string>& tStat,
                       const std::optional<std::string>& retCode);

struct RunPage {
    std::vector<Run> runs;      // newest first
    std::optional<long long> next; // `before` of the next page; none on the last
};

/// The runs of the shipped standard-info table, read through Store::read
/// (read-only, bounded) and Store::activeProducers, like the job views: a
/// run without an end row is running while the producer of its newest row
/// is active and lost once it is not. A failed or lost run is requeued when
/// requeued() says so or a later run of it is among the runs read (a later
/// run arrives after it, so it is among the newest runs whenever it is). Runs are ordered by the arrival of
/// their first row, newest first, so the order does not hang on the time
/// texts the clients write. The reads use the key index the job views
/// create (JobViews::indexStatements). Scoped to one user (seenBy), it reads
/// only the rows stored through that user's producers (RowScope), as the job
/// views do: the names are those with a row of the user's, a run's fields
/// those of its newest row of the user's.
///
/// Steps and tasks are parts of a run, not runs: a job id that continues
/// another job id of the name after a "." (SLURM's "42.0" and "42.1.0" of
/// "42", as the job views find a job's steps) is left out of runs() and
/// runsOf(), so that a step is never a name's newest run nor one of its
/// durations. An id with a "." whose part before it names no job of the
/// name ("8.server") is a run. Retention walks every job id
/// (includingSteps()).
class RunReader {
public:
    /// Most names names() returns.
    static constexpr std::size_t maxNames = 100000;

    explicit RunReader(Store& store) : store_(store) {}
    /// This reader over the rows of `scope` only.
    RunReader seenBy(RowScope scope) const {
        RunReader scoped(*this);
        scoped.scope_ = std::move(scope);
        return scoped;
    }
    /// This reader with steps and tasks read as runs of their own.
    RunReader includingSteps() const {
        RunReader all(*this);
        all.steps_ = true;
        return all;
    }

    /// Every job name with a run, ordered by host then name (bytes).
    std::vector<JobName> names() const;
    /// The arrival of the newest standard-info row, or 0 without any.
    long long newestArrival() const;
    /// The names of the rows that arrived after `arrival`, sorted; none
    /// when there are more than `most`.
    std::optional<std::vector<JobName>> namesSince(long long arrival, std::size_t most) const;
    /// At most `limit` runs of `name`, newest first, older than the run
    /// whose arrival is `before` when given.
    RunPage runs(const JobName& name, std::size_t limit,
                 std::optional<long long> before = std::nullopt) const;

    /// Most names runsOf() reads at once.
    static constexpr std::size_t namesPerRead = 100;
    /// At most `limit` runs of each of `names` (at most namesPerRead), newest
    /// first, in one read: the runs of names[i] are element i.
    std::vector<std::vector<Run>> runsOf(const std::vector<JobName>& names,
                                         std::size_t limit) const;

    /// A run asked about: its key and its start as stored.
    struct Started {
        RunKey key;
        std::optional<std::string> startTime;
    };
    /// Most runs requeued() reads at once.
    static constexpr std::size_t runsPerRead = 100;
    /// The runs among `runs` that their batch system requeued: the job holds the SLURM
    /// epilog's message slurm/endCause "REQUEUED", stored at the run's start or later (by the
    /// texts' times, storedTime; one whose time or the run's start is no time counts). One read
    /// per runsPerRead runs.
    std::set<RunKey> requeued(const std::vector<Started>& runs) const;

private:
    void markRequeued(const std::vector<JobName>& names, std::vector<std::vector<Run>>& runs) const;

    // The newest row of each job id of the names the condition `where`
    // admits (over the alias s), with the arrival of its first row; `mine` is the placeholder of
    // the scope's user (RowScope::bind), "" for every row.
    std::string newestRows(const std::string& where, const std::string& mine) const;

    // Why a row is not a run's: its job id continues another of the name's after a ".".
    std::string notAStep(const std::string& mine) const;

    Store& store_;
    RowScope scope_;
    bool steps_ = false;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_CHECKS_RUNS_
