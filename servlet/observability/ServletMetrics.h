// -*- C++ -*-
#ifndef TOLV_SERVLET_SERVLETMETRICS_
#define TOLV_SERVLET_SERVLETMETRICS_

#include "metrics/Metrics.h"
#include "store/Store.h"

#include <functional>
#include <string>

namespace vrk {
namespace servlet {

/// The metrics of tolv-servlet, registered in `metrics`:
///
///   tolv_requests_total{operation,code}          requests answered, by status
///   tolv_request_duration_seconds{operation}     histogram of the time to answer
///   tolv_rows_stored_total, tolv_rows_refused_total
///   tolv_producers_registered_total, tolv_producers_expired_total
///   tolv_producers_active{scope="database"}      gauge
///   tolv_insert_batch_requests                   histogram: insert requests per commit
///   tolv_database_size_bytes{scope="database"}   gauge
///
/// The gauges labelled scope="database" describe the database, not this
/// servlet: every servlet on one database shows the same value (read them
/// with max, not sum).
///   tolv_execute_timeouts_total
///   tolv_execute_limit_hits_total{limit}         "rows" or "bytes"
///   tolv_retention_runs_removed_total, tolv_retention_rows_removed_total
///   process_*                                    CPU, memory, descriptors, start time
///
/// `operation` is a producer operation's name ("insert", ...), "unknown" for
/// another name under the prefix, or the web side's name of the request
/// (WebHandler::operation), so the label takes a bounded set of values.
class ServletMetrics {
public:
    /// `databaseBytes` is read at every exposition.
    ServletMetrics(Metrics& metrics, Store& store, std::function<double()> databaseBytes);

    /// Counts one answered request.
    void observe(const std::string& operation, int status, double seconds);

    /// The operation label of a producer operation named `name`.
    static std::string producerOperation(const std::string& name);

private:
    CounterFamily& requests_;
    HistogramFamily& durations_;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_SERVLETMETRICS_
