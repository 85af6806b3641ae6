// A round reads the names, then each name's newest runs, outside the lock,
// and takes the lock only to compare and record states.
#include "checks/Evaluator.h"

#include <algorithm>

namespace vrk {
namespace servlet {

std::vector<Watched> watchedNames(const CheckSet& checks, const std::vector<JobName>& withRuns) {
    std::vector<Watched> out;
    for (const JobName& job : withRuns)
        out.push_back({job, &checks.checkFor(job.host, job.name), true});
    for (const Check& check : checks.checks()) {
        if (!check.literal())
            continue;
        const JobName job{check.host.value_or("*"), check.name};
        const bool seen = std::any_of(withRuns.begin(), withRuns.end(), [&](const JobName& name) {
            return check.applies(name.host, name.name);
        });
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

Evaluator::Evaluator(Store& store, std::shared_ptr<const CheckSet> checks, Seconds interval,
                     Report report, Clock clock)
    : reader_(store), interval_(interval), report_(std::move(report)), clock_(std::move(clock)),
      since_(clock_()), checks_(std::move(checks)) {}

Evaluator::~Evaluator() {
    {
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
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        try {
            evaluateOnce();
            lastFailure.clear();
        } catch (const std::exception& e) {
            // Told once while the same failure goes on.
            if (report_ && e.what() != lastFailure)
                report_(std::string("checks: cannot evaluate: ") + e.what());
            lastFailure = e.what();
        }
        lock.lock();
        wake_.wait_for(lock, interval_, [this] { return stopping_; });
    }
}

void Evaluator::evaluateOnce() {
    const std::shared_ptr<const CheckSet> checks = this->checks();
    const std::vector<Watched> watched = watchedNames(*checks, reader_.names());
    auto figures = std::make_shared<std::vector<NameFigures>>();
    figures->reserve(watched.size());
    for (const Watched& name : watched) {
        std::vector<Run> runs;
        if (name.hasRuns) {
            const std::size_t limit =
                std::max(runsRead, static_cast<std::size_t>(name.check->failuresBeforeAlert));
            runs = reader_.runs(name.job, limit).runs;
        }
        const TimePoint now = clock_();
        const Evaluation evaluation = evaluate(runs, *name.check, now, since_);
        record(name, evaluation, runs.empty() ? "" : runs.front().jobId, now);
        figures->push_back(figuresOf(name.job, runs, evaluation.state));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    latest_ = std::move(figures);
}

std::shared_ptr<const std::vector<NameFigures>> Evaluator::latest() const {
    static const auto none = std::make_shared<const std::vector<NameFigures>>();
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_ ? latest_ : none;
}

void Evaluator::record(const Watched& watched, const Evaluation& evaluation,
                       const std::string& lastRun, TimePoint at) {
    StateChange change;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = states_.find(watched.job);
        if (found != states_.end() && found->second == evaluation.state)
            return;
        change = {++sequence_, at, watched.job, watched.check->name, watched.check->line,
                  std::nullopt, evaluation.state, evaluation.reason, lastRun};
        if (found != states_.end())
            change.from = found->second;
        states_[watched.job] = evaluation.state;
        changes_.push_back(change);
        if (changes_.size() > keptChanges)
            changes_.pop_front();
    }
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
        if (change.sequence > after)
            out.push_back(change);
    }
    return out;
}

} // namespace servlet
} // namespace vrk
