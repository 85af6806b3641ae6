// Retention: each pass walks the names, their runs newest first past the kept ones, and removes
// the old ones that nothing holds, a transaction of a few hundred rows at a time.
#include "checks/Retention.h"

#include <algorithm>
#include <cmath>
#include <charconv>

namespace vrk {
namespace servlet {

namespace {

// Held without quotes, since it is compared with the plain names from tableNames(); q() adds the
// quotes where SQL is built.
const char* const infoTable = "quibJobExOutStandardInfo";
const char* const messageTable = "quibJobExOutMessage";
// Runs read per page while walking a name's runs.
constexpr std::size_t runPage = 200;
// Transactions one run's removal takes at most.
constexpr std::size_t maxTransactionsPerRun = 1000000;

std::string q(const std::string& name) {
    return "\"" + name + "\"";
}

// The key of the run, $1 to $3, in table alias `a`.
std::string keyIs(const std::string& a) {
    return a + ".\"quibDatabaseHost\" = $1 AND " + a + ".\"quibDatabaseName\" = $2 AND " + a +
           ".\"quibJobId\" = $3";
}

// The whole text must be a number: "12" gives 12, while "12x", "+12", an empty text or a value too
// large for a long long gives none.
std::optional<long long> integer(const std::optional<std::string>& text) {
    long long value = 0;
    if (!text || text->empty())
        return std::nullopt;
    const auto parsed = std::from_chars(text->data(), text->data() + text->size(), value);
    if (parsed.ec != std::errc() || parsed.ptr != text->data() + text->size())
        return std::nullopt;
    return value;
}

// Missing times are passed over, so `last` stays empty only when no time at all was given.
void later(std::optional<TimePoint>& last, const std::optional<TimePoint>& time) {
    if (time && (!last || *time > *last))
        last = time;
}

} // namespace

// The cutoff and the table lists are set once in removeOnce(), so that one pass judges each name
// by the same moment; remove() adds to the counts in `done`.
struct Retention::Pass {
    RetentionPass done;
    TimePoint cutoff;
    std::vector<std::string> runTables; // the message table when held, then the info table
    std::vector<std::string> otherTables;
};

RetentionHooks evaluatorHooks(const Evaluator& evaluator) {
    RetentionHooks hooks;
    // The hook keeps a reference, so the evaluator must outlive the hooks and the Retention that
    // holds them.
    hooks.runsNeeded = [&evaluator](const JobName& name) {
        const int failures = evaluator.checks()->checkFor(name.host, name.name).failuresBeforeAlert;
        // A negative count becomes 0 before the cast; -1 cast to size_t would be a huge number and
        // keep every run of the name.
        return std::max(Evaluator::runsRead, static_cast<std::size_t>(std::max(failures, 0)));
    };
    return hooks;
}

Retention::Retention(Store& store, RetentionPolicy policy, RetentionHooks hooks, Report report,
                     Clock clock)
    : store_(store), reader_(RunReader(store).includingSteps()), policy_(policy), hooks_(std::move(hooks)),
      report_(std::move(report)), clock_(std::move(clock)) {}

Retention::~Retention() {
    {
        // Set under the mutex, so that a rest() that has just tested the flag and is about to
        // sleep cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void Retention::start() {
    // A second call does nothing while the thread is joinable, as assigning to a joinable
    // std::thread would end the program.
    if (policy_.keepDays > 0 && !thread_.joinable())
        thread_ = std::thread([this] { loop(); });
}

bool Retention::stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

bool Retention::rest(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns the predicate's value, true once stopping, hence the negation. When
    // stopping_ is already set it returns without waiting.
    return !wake_.wait_for(lock, period, [this] { return stopping_; });
}

void Retention::loop() {
    std::string lastFailure;
    // The interval runs from the end of one pass to the start of the next, so passes on this
    // thread never overlap.
    for (auto wait = policy_.firstPass; rest(wait); wait = policy_.interval) {
        try {
            removeOnce();
            // After a pass that succeeds, the same failure counts as new and is told again.
            lastFailure.clear();
        } catch (const std::exception& e) {
            // Told once while the same failure goes on.
            if (report_ && e.what() != lastFailure)
                report_(std::string("retention: cannot remove old runs: ") + e.what());
            lastFailure = e.what();
        }
    }
}

RetentionPass Retention::removeOnce() {
    Pass pass;
    if (policy_.keepDays <= 0)
        return pass.done;
    // The turn is held in a local until the function returns, so it covers every removal of the
    // pass, also when the store throws.
    const std::unique_ptr<RetentionTurn> turn = store_.retentionTurn();
    if (!turn) {
        pass.done.skipped = true;
        return pass.done;
    }
    // Rounded to whole seconds: keepDays 0.25 gives 21600 seconds before now.
    pass.cutoff = clock_() - Seconds(static_cast<long long>(std::llround(policy_.keepDays * 86400)));
    bool hasInfo = false;
    for (const std::string& table : store_.tableNames()) {
        if (equalsNoCase(table, infoTable))
            hasInfo = true;
        else if (equalsNoCase(table, messageTable))
            pass.runTables.push_back(table);
        else
            pass.otherTables.push_back(table);
    }
    // The names and runs are read from the info table, so without it there is nothing to walk.
    if (!hasInfo)
        return pass.done;
    // Appended after the loop, so it comes last whatever the order of tableNames(). The walk finds
    // a run by its info rows: while some are left, a later pass can find a half-removed run and go
    // on with it.
    pass.runTables.push_back(infoTable);
    for (const JobName& name : reader_.names()) {
        if (stopping())
            break;
        removeOldRunsOf(pass, name);
    }
    return pass.done;
}

void Retention::removeOldRunsOf(Pass& pass, const JobName& name) {
    // The larger count wins: keepRuns 100 with 150 runs needed keeps 150.
    const std::size_t keep =
        std::max(policy_.keepRuns, hooks_.runsNeeded ? hooks_.runsNeeded(name) : 0);
    std::optional<long long> before;
    // Runs are ordered by the arrival of their first row: removing older ones
    // leaves the pages still to come as they were.
    for (std::size_t seen = 0; !stopping();) {
        const RunPage page = reader_.runs(name, runPage, before);
        for (const Run& run : page.runs) {
            // The count goes up before the state is looked at, so running runs take up places
            // among the kept ones too.
            if (seen++ < keep || run.state == Run::State::running)
                continue;
            if (hooks_.pinned && hooks_.pinned(name, run.jobId))
                continue;
            if (std::optional<RunRemoval> removal = planRemoval(pass, name, run))
                remove(pass, *removal);
        }
        if (!page.next)
            break;
        before = page.next;
    }
}

std::optional<RunRemoval> Retention::planRemoval(const Pass& pass, const JobName& name,
                                                 const Run& run) {
    const ReadParameters key = {name.host, name.name, run.jobId};
    // Both producer lists start empty: one is filled from the tables below, the other with those
    // that pass the test for rows of other runs.
    RunRemoval removal{name.host, name.name, run.jobId, {}, {}, pass.runTables,
                       pass.otherTables, 0};
    std::optional<TimePoint> last;
    later(last, run.end);
    later(last, run.start);
    const std::string arrival = store_.arrivalColumn();
    for (const std::string& table : pass.runTables) {
        const ResultTable producers = store_.read(
            "SELECT DISTINCT t.\"" + std::string(producerColumn) + "\" FROM " + q(table) +
                " t WHERE " + keyIs("t"), key);
        for (const auto& row : producers.rows) {
            // Rows whose producer is null or not a number add none, so the list may end up empty.
            if (const auto id = integer(row.at(0)))
                removal.producers.push_back(*id);
        }
        // The row that arrived last gives the table's time, not the largest updateTime.
        const ResultTable newest = store_.read("SELECT t.\"updateTime\" FROM " + q(table) +
                                                   " t WHERE " + keyIs("t") + " ORDER BY t." +
                                                   arrival + " DESC LIMIT 1", key);
        if (!newest.rows.empty())
            later(last, storedTime(newest.rows[0].at(0)));
    }
    // std::unique drops only neighbours that are equal, so the list is sorted first; a producer
    // found in both tables appears twice until then.
    std::sort(removal.producers.begin(), removal.producers.end());
    removal.producers.erase(std::unique(removal.producers.begin(), removal.producers.end()),
                            removal.producers.end());
    // The order matters: `last` is tested before it is read, and the store is asked for active
    // producers only when the run is old enough. A run whose last time equals the cutoff stays.
    if (!last || *last >= pass.cutoff || !store_.activeProducers(removal.producers).empty())
        return std::nullopt;
    // A producer that stored rows of another run (or of no run) keeps its rows elsewhere.
    for (long long id : removal.producers) {
        // The run's key stays $1 to $3 and the producer becomes $4.
        ReadParameters others = key;
        others.push_back(std::to_string(id));
        bool own = true;
        for (const std::string& table : pass.runTables) {
            // With a null key column the comparison may be NULL, and NOT NULL is NULL, which would
            // pass over the row. The coalesce makes it FALSE, so such a row counts as stored
            // elsewhere. Once one table has shown a foreign row, the next is not read.
            own = own && store_.read("SELECT 1 FROM " + q(table) + " t WHERE t.\"" +
                                         producerColumn + "\" = CAST($4 AS BIGINT) AND NOT (" +
                                         "coalesce(" + keyIs("t") + ", FALSE)) LIMIT 1",
                                     others)
                             .rows.empty();
        }
        if (own)
            removal.ownProducers.push_back(id);
    }
    return removal;
}

void Retention::remove(Pass& pass, RunRemoval& removal) {
    // Each round is one transaction; the limit ends the loop even if the store never reports the
    // run as finished.
    for (std::size_t calls = 0; calls < maxTransactionsPerRun && !stopping(); ++calls) {
        // The pause comes before each transaction but the first. A stop during it leaves the rest
        // of the run's rows in place.
        if (calls > 0 && policy_.pause.count() > 0 && !rest(policy_.pause))
            return;
        const RunRowsRemoved step = store_.removeRunRows(removal, policy_.batchRows);
        // A refused step is not counted, and the run is left as it is for this pass.
        if (step.refused)
            return;
        ++pass.done.transactions;
        pass.done.rows += step.rows;
        pass.done.mostRowsInATransaction = std::max(pass.done.mostRowsInATransaction, step.rows);
        if (step.finished) {
            // Counted only when the last rows are gone; a run cut short adds to the rows and
            // transactions but not to the runs.
            ++pass.done.runs;
            return;
        }
    }
}

} // namespace servlet
} // namespace vrk
