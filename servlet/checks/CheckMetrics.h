// -*- C++ -*-
#ifndef TOLV_SERVLET_CHECKS_CHECKMETRICS_
#define TOLV_SERVLET_CHECKS_CHECKMETRICS_

#include "checks/Evaluator.h"
#include "metrics/Metrics.h"

#include <cstddef>

namespace vrk {
namespace servlet {

/// The metrics of each watched job name, labelled tolv_host and tolv_name,
/// written from the evaluator's latest round (Evaluator::latest), so a
/// scrape costs no query:
///
///   tolv_job_last_start_timestamp_seconds     start of the newest run with a start time
///   tolv_job_last_success_timestamp_seconds   end of the newest ok run (RunSummary)
///   tolv_job_last_duration_seconds            of the newest finished run with both times
///   tolv_job_last_exit_code                   of the newest finished run with an exit status
///   tolv_job_runs_running                     runs running among the newest read
///   tolv_check_state{...,state}               1 for the name's state, 0 for the others
///   tolv_metric_names_dropped                 watched names left out past `maxNames`
///
/// A figure the name does not have (no success yet, ...) has no sample.
/// The names kept are the first `maxNames` by host then name.
class CheckMetrics {
public:
    static constexpr std::size_t defaultMaxNames = 10000;

    CheckMetrics(Metrics& metrics, const Evaluator& evaluator, std::size_t maxNames);

private:
    struct Kept;
    Kept kept() const;

    const Evaluator& evaluator_;
    const std::size_t maxNames_;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_CHECKS_CHECKMETRICS_
