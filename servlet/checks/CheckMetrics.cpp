// Each metric reads the evaluator's latest round (a shared snapshot) and
// writes one sample per kept name that has the figure.
#include "checks/CheckMetrics.h"

#include <algorithm>
#include <functional>

namespace vrk {
namespace servlet {

namespace {

// The tolv_check_state callback loops over this list, so a state missing here would get no sample,
// and a name in that state would show 0 on each of its lines.
const std::vector<CheckState> allStates = {CheckState::up,   CheckState::running, CheckState::failed,
                                           CheckState::lost, CheckState::late,    CheckState::overdue,
                                           CheckState::fresh};

// The tick count is passed on with no duration_cast, so the result is in seconds only as long as
// TimePoint ticks in whole seconds.
double epochSeconds(TimePoint time) {
    return static_cast<double>(time.time_since_epoch().count());
}

using Figure = std::function<std::optional<double>(const NameFigures&)>;

} // namespace

// One scrape's view of a round. The shared pointer keeps the rows alive while samples are built
// from references into them, even if the evaluator moves on to a newer round meanwhile.
struct CheckMetrics::Kept {
    std::shared_ptr<const std::vector<NameFigures>> all;
    std::size_t count;
};

// Dereferences the pointer that latest() returns, so that must not be null. Nothing is sorted
// here: the names kept are the first rows in the order the evaluator supplies.
CheckMetrics::Kept CheckMetrics::kept() const {
    Kept kept{evaluator_.latest(), 0};
    kept.count = std::min(kept.all->size(), maxNames_);
    return kept;
}

// The callbacks registered here capture `this` and read the evaluator by reference at each scrape,
// so both objects must stay in place and alive for as long as `metrics` may call them.
CheckMetrics::CheckMetrics(Metrics& metrics, const Evaluator& evaluator, std::size_t maxNames)
    : evaluator_(evaluator), maxNames_(maxNames) {
    const auto perName = [this, &metrics](const std::string& name, const std::string& help,
                                          Figure figure) {
        metrics.add(name, help, Metrics::Type::Gauge, {"tolv_host", "tolv_name"},
                    [this, figure = std::move(figure)] {
                        // Taken once per callback, so the count and the rows belong to the same
                        // round; two metrics of one scrape may still read different rounds.
                        const Kept names = kept();
                        std::vector<Sample> out;
                        for (std::size_t i = 0; i < names.count; ++i) {
                            const NameFigures& one = (*names.all)[i];
                            if (const auto value = figure(one))
                                out.push_back({{one.job.host, one.job.name}, *value});
                        }
                        return out;
                    });
    };
    perName("tolv_job_last_start_timestamp_seconds",
            "Start of the newest run of the job name, in seconds since the epoch.",
            [](const NameFigures& f) {
                return f.lastStart ? std::optional<double>(epochSeconds(*f.lastStart)) : std::nullopt;
            });
    perName("tolv_job_last_success_timestamp_seconds",
            "End of the newest run of the job name that ended ok, in seconds since the epoch.",
            [](const NameFigures& f) {
                return f.lastSuccess ? std::optional<double>(epochSeconds(*f.lastSuccess)) : std::nullopt;
            });
    perName("tolv_job_last_duration_seconds",
            "Duration of the newest finished run of the job name, in seconds.",
            [](const NameFigures& f) {
                return f.lastDuration ? std::optional<double>(f.lastDuration->count()) : std::nullopt;
            });
    perName("tolv_job_last_exit_code", "Exit status of the newest finished run of the job name.",
            [](const NameFigures& f) {
                return f.lastExitCode ? std::optional<double>(*f.lastExitCode) : std::nullopt;
            });
    // Unlike the figures above, this one has a value for each kept name, so a name with nothing
    // running reports 0 instead of having no sample.
    perName("tolv_job_runs_running", "Runs of the job name running now (among its newest 30).",
            [](const NameFigures& f) { return std::optional<double>(f.running); });
    metrics.add("tolv_check_state",
                "The state of the job name's check: 1 for the current state, 0 for the others.",
                Metrics::Type::Gauge, {"tolv_host", "tolv_name", "state"}, [this] {
                    const Kept names = kept();
                    std::vector<Sample> out;
                    for (std::size_t i = 0; i < names.count; ++i) {
                        const NameFigures& one = (*names.all)[i];
                        // Each kept name yields seven samples, so 10000 kept names give 70000
                        // samples for this metric.
                        for (const CheckState state : allStates)
                            out.push_back({{one.job.host, one.job.name, checkStateName(state)},
                                           one.state == state ? 1.0 : 0.0});
                    }
                    return out;
                });
    metrics.add("tolv_metric_names_dropped",
                "Watched job names left out of the per-name metrics (past --max-metric-names).",
                Metrics::Type::Gauge, [this] {
                    const Kept names = kept();
                    // The count is capped at the size of the round, so this unsigned subtraction
                    // cannot wrap: 12000 names with a limit of 10000 give 2000, and 50 names give
                    // 0.
                    return static_cast<double>(names.all->size() - names.count);
                });
}

} // namespace servlet
} // namespace vrk
