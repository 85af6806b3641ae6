// A round reads the names, then each name's newest runs, outside the lock,
// and takes the lock only to compare and record states.
#include "checks/Evaluator.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <unordered_set>

namespace vrk {
namespace servlet {

// Watches job names against the checks on a background thread and records changes of state. The
// thread runs whole rounds at the interval and, in between, short looks at names with newly
// arrived rows. Both first ask the recorder, if there is one, whether this servlet records; then
// they evaluate chunks of names on several threads, record the changes on the calling thread and
// publish the figures. mutex_ is not held during store and recorder calls. Rounds must not
// overlap, because record reads the sequence and stores it in separate locked steps.
std::vector<Watched> watchedNames(const CheckSet& checks, const std::vector<JobName>& withRuns) {
    std::vector<Watched> out;
    std::set<JobName> jobs;
    std::unordered_set<std::string> names;
    for (const JobName& job : withRuns) {
        out.push_back({job, &checks.checkFor(job.host, job.name), true});
        jobs.insert(job);
        names.insert(job.name);
    }
    for (const Check& check : checks.checks()) {
        if (!check.literal())
            continue;
        const JobName job{check.host.value_or("*"), check.name};
        // A literal check applies to its name on its host, or on every host without one.
        const bool seen = check.host ? jobs.count(job) > 0 : names.count(check.name) > 0;
        // A literal check is left out where checkFor picks another check for its name, so two
        // checks with the same literal name and host give one entry. The comparison is by address:
        // checkFor must return a reference to the set's own element.
        if (!seen && &checks.checkFor(job.host, job.name) == &check)
            out.push_back({job, &check, false});
    }
    std::sort(out.begin(), out.end(),
              [](const Watched& a, const Watched& b) { return a.job < b.job; });
    return out;
}

NameFigures figuresOf(const JobName& job, const std::vector<Run>& runs, CheckState state) {
    NameFigures figures;
    figures.job = job;
    figures.state = state;
    const RunSummary summary = summarize(runs);
    figures.lastSuccess = summary.lastSuccess;
    figures.lastDuration = summary.lastDuration;
    // Unlike summarize, this loop takes in requeued runs: a requeued newest run can set lastStart
    // while lastDuration comes from an older one.
    for (const Run& run : runs) {
        if (!figures.lastStart && run.start)
            figures.lastStart = run.start;
        if (!figures.lastExitCode && run.state == Run::State::finished && run.exitStatus)
            figures.lastExitCode = run.exitStatus;
        figures.running += run.state == Run::State::running ? 1 : 0;
    }
    return figures;
}

TimePoint Evaluator::systemNow() {
    return std::chrono::time_point_cast<Seconds>(std::chrono::system_clock::now());
}

// since_ calls clock_, and members are initialized in the order of their declaration, so clock_
// must stay declared above it. An interval of 30 seconds gives a tick of 1000 ms.
Evaluator::Evaluator(Store& store, std::shared_ptr<const CheckSet> checks, Seconds interval,
                     Report report, Clock clock)
    : reader_(store), interval_(interval), report_(std::move(report)), clock_(std::move(clock)),
      since_(clock_()),
      tick_(std::min<std::chrono::milliseconds>(interval, std::chrono::milliseconds(1000))),
      checks_(std::move(checks)) {}

Evaluator::~Evaluator() {
    {
        // Setting the flag under the lock keeps the loop from missing the wake-up between its test
        // of stopping_ and its wait. A round under way is finished before the join returns.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void Evaluator::start() {
    thread_ = std::thread([this] { loop(); });
}

void Evaluator::loop() {
    std::string lastFailure;
    auto nextRound = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        try {
            if (std::chrono::steady_clock::now() >= nextRound) {
                // Moved on before the round runs, so after a round that throws this branch waits
                // for the interval again, while the looks go on at each tick.
                nextRound = std::chrono::steady_clock::now() + interval_;
                evaluateOnce();
            } else {
                evaluateArrivals();
            }
            lastFailure.clear();
        } catch (const std::exception& e) {
            // Told once while the same failure goes on.
            if (report_ && e.what() != lastFailure)
                report_(std::string("checks: cannot evaluate: ") + e.what());
            lastFailure = e.what();
        }
        lock.lock();
        wake_.wait_for(lock, tick_, [this] { return stopping_; });
    }
}

bool Evaluator::mayRecord() {
    if (!recorder_)
        return true;
    std::map<JobName, CheckState> recorded;
    bool resumed = false;
    const bool leading = recorder_->leading(recorded, resumed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!leading) {
            states_.clear(); // another servlet records: its states are taken when this one resumes
            // Without a mark, the first look after resuming only sets a new one; the next whole
            // round catches up on what came meanwhile.
            newestArrival_.reset();
        } else if (resumed) {
            states_ = std::move(recorded);
        }
    }
    if (resumed && report_)
        report_("checks: this servlet evaluates the checks and delivers their alerts");
    return leading;
}

void Evaluator::evaluateOnce() {
    if (!mayRecord())
        return;
    // Read before the names, so a row that arrives during the round lies above the mark and is
    // looked at next. The mark is stored last: if the round throws, the old one stays.
    const long long newest = reader_.newestArrival();
    // The local pointer keeps the set alive for the bare pointers in Watched when replaceChecks
    // swaps it during the round.
    const std::shared_ptr<const CheckSet> checks = this->checks();
    evaluate(watchedNames(*checks, reader_.names()), true);
    newestArrival_ = newest;
}

bool Evaluator::evaluateArrivals() {
    if (!mayRecord())
        return false;
    const long long newest = reader_.newestArrival();
    if (!newestArrival_ || newest <= *newestArrival_) {
        newestArrival_ = newest;
        return true;
    }
    const auto names = reader_.namesSince(*newestArrival_, 1000);
    if (!names) {
        evaluateOnce(); // too many for a look: a whole round
        return true;
    }
    const std::shared_ptr<const CheckSet> checks = this->checks();
    std::vector<Watched> watched;
    // Names without new rows are not evaluated here, so a missed start is noticed by a whole
    // round.
    for (const JobName& job : *names)
        watched.push_back({job, &checks->checkFor(job.host, job.name), true});
    evaluate(watched, false);
    newestArrival_ = newest;
    return true;
}

void Evaluator::evaluateChunk(const std::vector<Watched>& watched, std::size_t from,
                              std::size_t to, std::vector<Outcome>& outcomes) const {
    std::vector<JobName> names;
    std::size_t limit = runsRead;
    for (std::size_t i = from; i < to; ++i) {
        if (watched[i].hasRuns) {
            names.push_back(watched[i].job);
            // One limit serves the whole chunk. If a check needs 50 failures, 50 runs are read of
            // each name in it, since 30 could not reach that count.
            limit = std::max(limit, static_cast<std::size_t>(watched[i].check->failuresBeforeAlert));
        }
    }
    const std::vector<std::vector<Run>> runs = reader_.runsOf(names, limit);
    const std::vector<Run> none;
    std::size_t read = 0;
    for (std::size_t i = from; i < to; ++i) {
        // runsOf was given only the names with runs, so read advances for those alone and relies
        // on the lists coming back in the order of names.
        const std::vector<Run>& own = watched[i].hasRuns ? runs[read++] : none;
        const TimePoint now = clock_();
        outcomes[i] = {servlet::evaluate(own, *watched[i].check, now, since_), std::nullopt, now, {}};
        if (!own.empty())
            outcomes[i].newest = own.front();
        outcomes[i].figures = figuresOf(watched[i].job, own, outcomes[i].evaluation.state);
    }
}

std::vector<Evaluator::Outcome> Evaluator::outcomesOf(const std::vector<Watched>& watched) const {
    const std::size_t chunk = RunReader::namesPerRead;
    // Rounds up: with 100 names a chunk, 250 names give 349 / 100 = 3 chunks, the last one of 50.
    const std::size_t chunks = (watched.size() + chunk - 1) / chunk;
    std::vector<Outcome> outcomes(watched.size());
    std::atomic<std::size_t> next{0};
    std::mutex failureMutex;
    std::exception_ptr failure;
    const auto work = [&] {
        // The atomic counter gives a chunk to one thread only, and chunks cover separate slots of
        // the presized outcomes, so writing them needs no lock.
        for (std::size_t i = next++; i < chunks; i = next++) {
            try {
                evaluateChunk(watched, i * chunk, std::min(watched.size(), (i + 1) * chunk), outcomes);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failureMutex);
                if (!failure)
                    failure = std::current_exception();
                // Leaves nothing more to claim: the other threads finish the chunk they are on and
                // stop.
                next = chunks;
            }
        }
    };
    std::vector<std::thread> helpers;
    for (std::size_t i = 1; i < evaluationThreads && i < chunks; ++i)
        helpers.emplace_back(work);
    work();
    // Joined before the rethrow, because the helpers use this function's locals and destroying a
    // joinable thread ends the process.
    for (std::thread& helper : helpers)
        helper.join();
    if (failure)
        std::rethrow_exception(failure);
    return outcomes;
}

void Evaluator::evaluate(const std::vector<Watched>& watched, bool wholeRound) {
    // The reads are complete before the first change is recorded, so a failed read records
    // nothing.
    const std::vector<Outcome> outcomes = outcomesOf(watched);
    std::vector<NameFigures> figures;
    figures.reserve(outcomes.size());
    for (std::size_t i = 0; i < watched.size(); ++i) {
        record(watched[i], outcomes[i]);
        figures.push_back(outcomes[i].figures);
    }
    keepFigures(std::move(figures), wholeRound);
}

void Evaluator::keepFigures(std::vector<NameFigures> figures, bool wholeRound) {
    const auto byName = [](const NameFigures& a, const NameFigures& b) { return a.job < b.job; };
    std::lock_guard<std::mutex> lock(mutex_);
    if (!wholeRound && latest_) {
        // The names looked at replace their entries; the others stay as the last round left them.
        std::vector<NameFigures> merged = *latest_;
        for (NameFigures& name : figures) {
            // merged is a copy, as callers of latest() may still hold the published vector.
            // Inserting at the lower bound keeps it sorted, which the next search needs.
            const auto at = std::lower_bound(merged.begin(), merged.end(), name, byName);
            if (at != merged.end() && at->job == name.job)
                *at = std::move(name);
            else
                merged.insert(at, std::move(name));
        }
        figures = std::move(merged);
    } else {
        std::sort(figures.begin(), figures.end(), byName);
    }
    latest_ = std::make_shared<const std::vector<NameFigures>>(std::move(figures));
}

std::shared_ptr<const std::vector<NameFigures>> Evaluator::latest() const {
    static const auto none = std::make_shared<const std::vector<NameFigures>>();
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_ ? latest_ : none;
}

void Evaluator::record(const Watched& watched, const Outcome& outcome) {
    const Evaluation& evaluation = outcome.evaluation;
    const TimePoint at = outcome.at;
    StateChange change;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = states_.find(watched.job);
        if (found != states_.end() && found->second == evaluation.state)
            return;
        change = {sequence_ + 1, at, watched.job, watched.check->name, watched.check->line,
                  std::nullopt, evaluation.state, evaluation.reason,
                  outcome.newest ? outcome.newest->jobId : ""};
        if (found != states_.end())
            change.from = found->second;
    }
    // Called without mutex_, so a slow recorder does not hold up callers of latest() or changes().
    // If it throws, sequence_ has not moved and the number is used again.
    if (recorder_)
        recorder_->record(change, *watched.check, outcome.newest ? &*outcome.newest : nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sequence_ = change.sequence;
        states_[watched.job] = evaluation.state;
        changes_.push_back(change);
        if (changes_.size() > keptChanges)
            changes_.pop_front();
    }
    // A name's first evaluation has no earlier state: it is kept among the changes but not
    // reported.
    if (report_ && change.from) {
        report_("check " + change.job.host + "/" + change.job.name + ": " +
                checkStateName(*change.from) + " -> " + checkStateName(change.to) + ": " +
                change.reason);
    }
}

std::shared_ptr<const CheckSet> Evaluator::checks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return checks_;
}

void Evaluator::replaceChecks(std::shared_ptr<const CheckSet> checks) {
    std::lock_guard<std::mutex> lock(mutex_);
    checks_ = std::move(checks);
}

std::vector<StateChange> Evaluator::changes(std::uint64_t after) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<StateChange> out;
    for (const StateChange& change : changes_) {
        // Sequences start at 1, so an after of 0 returns whatever is still kept; records dropped
        // beyond keptChanges leave a gap the caller can see in the numbers.
        if (change.sequence > after)
            out.push_back(change);
    }
    return out;
}

} // namespace servlet
} // namespace vrk
