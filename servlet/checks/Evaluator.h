// -*- C++ -*-
#ifndef TOLV_SERVLET_CHECKS_EVALUATOR_
#define TOLV_SERVLET_CHECKS_EVALUATOR_

#include "checks/Evaluation.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vrk {
namespace servlet {

/// A job name a check is watching, with the check that applies to it. A
/// check that names one job name literally (Check::literal) watches it
/// before its first run: with host "*" when the check names no host.
struct Watched {
    JobName job;
    const Check* check; // in the CheckSet the list was made from
    bool hasRuns;
};

/// The names with runs (sorted) and the literal checks' names that have
/// none, sorted by host then name.
std::vector<Watched> watchedNames(const CheckSet& checks, const std::vector<JobName>& withRuns);

/// One change of a check's state, as the evaluator saw it. Plain values
/// only, so that a record can be stored as one row and alerts delivered
/// from it later: `sequence` orders the records and never repeats within a
/// run of the servlet.
struct StateChange {
    std::uint64_t sequence = 0;
    TimePoint at;
    JobName job;
    std::string check;          // the name glob of the check that applied
    std::size_t checkLine = 0;  // its line in the checks file; 0 for the default check
    std::optional<CheckState> from; // none: the name's first evaluation since the start
    CheckState to = CheckState::fresh;
    std::string reason;
    std::string lastRun; // the newest run's job id, "" without one
};

/// What the latest round found of one watched name: its state and figures
/// of the runs it read, so that metrics can be written without a query.
struct NameFigures {
    JobName job;
    CheckState state = CheckState::fresh;
    std::optional<TimePoint> lastStart;   // of the newest run with a start time
    std::optional<TimePoint> lastSuccess; // as RunSummary
    std::optional<Seconds> lastDuration;  // as RunSummary
    std::optional<int> lastExitCode;      // of the newest finished run with an exit status
    int running = 0;                      // runs read that are running
};

/// The figures of one name from its runs (newest first) and its evaluation.
NameFigures figuresOf(const JobName& job, const std::vector<Run>& runs, CheckState state);

/// Where the changes go beyond memory (the alerts' recorder): it keeps each
/// name's state durably, and of several servlets on one database only one
/// records.
class StateRecorder {
public:
    virtual ~StateRecorder() = default;
    /// Before a round: whether this servlet records the changes now. When it
    /// has just become the one (and at its first call) it fills `recorded`
    /// with the states recorded before and sets `resumed`: the round compares
    /// against them, so a state recorded before a restart is no change.
    virtual bool leading(std::map<JobName, CheckState>& recorded, bool& resumed) = 0;
    /// Records `change` (with the check that applied and the name's newest
    /// run, null without one) before the evaluator takes it as the name's
    /// state; throws when it cannot, and the change is seen again next round.
    virtual void record(const StateChange& change, const Check& check, const Run* newest) = 0;
};

/// Evaluates every watched name every `interval` on a thread of its own
/// (started by start(), stopped and joined by the destructor), and records
/// each change of a name's state; the newest keptChanges records are kept,
/// in memory. Store failures end a round, are told to `report` and are
/// tried again next round.
///
/// Between two rounds it looks every `tick` (a second at most) for rows of
/// the standard-info table that arrived since it last looked, and evaluates
/// the names they belong to at once: a run's end is told within a tick.
///
/// With a recorder, rounds run only while the recorder says this servlet
/// records, and each change is recorded before it is kept.
///
/// A round reads the runs of RunReader::namesPerRead names at a time, on up
/// to evaluationThreads threads at once, then records the changes in the
/// order of the names.
class Evaluator {
public:
    using Clock = std::function<TimePoint()>;
    using Report = std::function<void(const std::string&)>;
    static constexpr std::size_t keptChanges = 10000;
    /// The runs a round reads of each name, unless failures_before_alert
    /// asks for more.
    static constexpr std::size_t runsRead = 30;
    static constexpr std::size_t evaluationThreads = 4;

    Evaluator(Store& store, std::shared_ptr<const CheckSet> checks, Seconds interval,
              Report report, Clock clock = systemNow);
    /// Before start(): the recorder every change goes through.
    void recordTo(StateRecorder& recorder) { recorder_ = &recorder; }
    ~Evaluator();
    Evaluator(const Evaluator&) = delete;
    Evaluator& operator=(const Evaluator&) = delete;

    void start();
    /// One round now, on the calling thread. Throws what the store throws.
    void evaluateOnce();
    /// The names with rows arrived since the last round or look, evaluated
    /// now; true when it looked (a recorder may say this servlet does not
    /// record). Throws what the store throws.
    bool evaluateArrivals();

    /// The checks in force, and a new set that the next round uses.
    std::shared_ptr<const CheckSet> checks() const;
    void replaceChecks(std::shared_ptr<const CheckSet> checks);

    /// When watching began: a name without a run is late against it.
    TimePoint since() const { return since_; }
    TimePoint now() const { return clock_(); }
    const RunReader& reader() const { return reader_; }

    /// Every watched name as the latest complete round found it, ordered by
    /// host then name; empty before the first round ends.
    std::shared_ptr<const std::vector<NameFigures>> latest() const;

    /// The records with a sequence above `after`, oldest first.
    std::vector<StateChange> changes(std::uint64_t after = 0) const;

    static TimePoint systemNow();

private:
    void loop();
    // Whether this round runs: asks the recorder, and takes its states when it resumes.
    bool mayRecord();
    // What a round found of one name.
    struct Outcome {
        Evaluation evaluation;
        std::optional<Run> newest;
        TimePoint at;
        NameFigures figures;
    };
    // The outcomes of watched[from, to): one read of their runs.
    void evaluateChunk(const std::vector<Watched>& watched, std::size_t from, std::size_t to,
                       std::vector<Outcome>& outcomes) const;
    std::vector<Outcome> outcomesOf(const std::vector<Watched>& watched) const;
    // Evaluates `watched` and records the changes; a whole round's figures replace the latest,
    // a look at a few names' updates theirs.
    void evaluate(const std::vector<Watched>& watched, bool wholeRound);
    void keepFigures(std::vector<NameFigures> figures, bool wholeRound);
    void record(const Watched& watched, const Outcome& outcome);

    RunReader reader_;
    const Seconds interval_;
    const Report report_;
    const Clock clock_;
    const TimePoint since_;
    const std::chrono::milliseconds tick_;
    StateRecorder* recorder_ = nullptr;
    std::optional<long long> newestArrival_; // of the standard-info rows, when last looked

    mutable std::mutex mutex_; // guards everything below
    std::shared_ptr<const CheckSet> checks_;
    std::map<JobName, CheckState> states_;
    std::deque<StateChange> changes_;
    std::shared_ptr<const std::vector<NameFigures>> latest_;
    std::uint64_t sequence_ = 0;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread thread_;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_CHECKS_EVALUATOR_
