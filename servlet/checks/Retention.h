// -*- C++ -*-
#ifndef TOLV_SERVLET_CHECKS_RETENTION_
#define TOLV_SERVLET_CHECKS_RETENTION_

#include "checks/Evaluator.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vrk {
namespace servlet {

/// How long the runs of a job name are kept.
struct RetentionPolicy {
    /// A run whose last row is older than this many days (a fraction of a
    /// day too: 0.25 is six hours) may be removed; 0 keeps everything.
    double keepDays = 90;
    /// The newest runs of each name are kept whatever their age. At least
    /// Evaluator::runsRead, the runs the checks read (medians, failures).
    std::size_t keepRuns = 100;
    /// Rows one transaction removes at most.
    std::size_t batchRows = 500;
    /// Before the first pass, and between two passes.
    std::chrono::milliseconds firstPass{std::chrono::seconds(5)};
    std::chrono::milliseconds interval{std::chrono::minutes(1)};
    /// Between two transactions, so that writers get the database in between.
    std::chrono::milliseconds pause{2};
};

/// What else decides that a run stays.
struct RetentionHooks {
    /// The newest runs of a name something still needs, beyond keepRuns (a
    /// check's failures_before_alert); none: keepRuns alone.
    std::function<std::size_t(const JobName&)> runsNeeded;
    /// True for a run that must stay whatever its age: one an undelivered
    /// alert names. None: no run is held so.
    std::function<bool(const JobName&, const std::string& jobId)> pinned;
};

/// runsNeeded from the checks `evaluator` uses at the time of each call:
/// Evaluator::runsRead, or the failures_before_alert of the name's check
/// when that is more.
RetentionHooks evaluatorHooks(const Evaluator& evaluator);

/// What one pass did.
struct RetentionPass {
    bool skipped = false; // another servlet on the database was removing
    std::size_t runs = 0;
    std::size_t rows = 0;
    std::size_t transactions = 0;
    std::size_t mostRowsInATransaction = 0;
};

/// Removes old runs with all their rows, on a thread of its own (started by
/// start(), stopped and joined by the destructor), a pass every
/// RetentionPolicy::interval.
///
/// A run (a job id under a job name, RunReader) goes when it is finished or
/// lost, when no producer that stored its standard-info or message rows is
/// active, when its last row (the newest updateTime of its standard-info and
/// message rows, or its end or start time) is older than keepDays, and when
/// it is not among the newest keepRuns (or runsNeeded) runs of its name, nor
/// pinned. A run without a readable time stays. With it go its rows in the
/// shipped tables, and the rows in every other table of those of its
/// producers that stored no row of another run. Removal is in transactions
/// of at most batchRows rows (StoreBackend::removeRunRows), the standard-info
/// rows last; one servlet on a database removes at a time
/// (StoreBackend::retentionTurn). Store failures end a pass, are told to
/// `report` and are tried again next pass.
///
/// The reads use the key index the job views create (JobViews::indexStatements).
class Retention {
public:
    using Report = std::function<void(const std::string&)>;
    using Clock = std::function<TimePoint()>;

    Retention(Store& store, RetentionPolicy policy, RetentionHooks hooks = {},
              Report report = {}, Clock clock = Evaluator::systemNow);
    ~Retention();
    Retention(const Retention&) = delete;
    Retention& operator=(const Retention&) = delete;

    void start();
    /// One pass now, on the calling thread. Throws what the store throws.
    RetentionPass removeOnce();

private:
    struct Pass;
    void loop();
    bool stopping();
    // Waits `period` unless stopped first; false once stopped.
    bool rest(std::chrono::milliseconds period);
    void removeOldRunsOf(Pass& pass, const JobName& name);
    // The removal of `run`, or none when it stays.
    std::optional<RunRemoval> planRemoval(const Pass& pass, const JobName& name, const Run& run);
    void remove(Pass& pass, RunRemoval& removal);

    Store& store_;
    RunReader reader_; // every job id, steps and tasks too: each is kept or removed on its own
    const RetentionPolicy policy_;
    const RetentionHooks hooks_;
    const Report report_;
    const Clock clock_;

    std::mutex mutex_;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread thread_;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_CHECKS_RETENTION_
