// Registers the servlet's metrics and counts its requests.
#include "observability/ServletMetrics.h"

#include <set>

namespace vrk {
namespace servlet {

namespace {

// A gauge of the whole database, which every servlet on it shows alike: labelled scope="database".
std::function<std::vector<Sample>()> ofDatabase(std::function<double()> read) {
    // Yields one sample per call; an exception from `read` passes through to the caller.
    return [read = std::move(read)] { return std::vector<Sample>{{{"database"}, read()}}; };
}

} // namespace

// The registry keeps references to the store's counters and histogram, and the producer gauge
// captures the store itself, so the store must outlive the registry's use of them. The two
// families are owned by the registry, which must therefore outlive this object. A second instance
// on the same registry would throw at the first repeated name.
ServletMetrics::ServletMetrics(Metrics& metrics, Store& store,
                               std::function<double()> databaseBytes)
    : requests_(metrics.counterFamily("tolv_requests_total",
                                      "Requests answered, by operation and HTTP status.",
                                      {"operation", "code"})),
      durations_(metrics.histogramFamily("tolv_request_duration_seconds",
                                         "Time from a request's arrival to its answer, by "
                                         "operation, in seconds.",
                                         {"operation"}, durationBuckets())) {
    const StoreCounters& counters = store.counters();
    metrics.add("tolv_rows_stored_total", "Rows stored by acknowledged inserts.",
                counters.rowsStored);
    metrics.add("tolv_rows_refused_total", "Rows of inserts answered with an exception.",
                counters.rowsRefused);
    metrics.add("tolv_producers_registered_total", "Producers registered.",
                counters.producersRegistered);
    metrics.add("tolv_producers_expired_total",
                "Producers dropped after staying silent past their termination interval.",
                counters.producersExpired);
    metrics.add("tolv_producers_active", "Producers registered and neither destroyed nor expired.",
                Metrics::Type::Gauge, {"scope"},
                ofDatabase([&store] { return static_cast<double>(store.activeProducerCount()); }));
    // Without a batch histogram the store returns null, and the metric is not registered at all.
    if (const Histogram* batches = store.insertBatches()) {
        metrics.add("tolv_insert_batch_requests",
                    "Insert requests stored together in one transaction (the group commit).",
                    *batches);
    }
    metrics.add("tolv_database_size_bytes", "Size of the database, in bytes.",
                Metrics::Type::Gauge, {"scope"}, ofDatabase(std::move(databaseBytes)));
    metrics.add("tolv_execute_timeouts_total", "Queries (execute) stopped at their time bound.",
                counters.executeTimeouts);
    // One metric with two samples, limit="rows" and limit="bytes", each reading its own counter
    // through the pointer given here.
    metrics.add("tolv_execute_limit_hits_total",
                "Queries (execute) stopped at a bound of their result: rows, or bytes of the "
                "reply or of one value.",
                "limit", {{"rows", &counters.executeRowLimits}, {"bytes", &counters.executeByteLimits}});
    metrics.add("tolv_retention_runs_removed_total",
                "Runs removed whole by retention (older than --keep-days, beyond --keep-runs).",
                counters.runsRemoved);
    metrics.add("tolv_retention_rows_removed_total",
                "Rows retention removed, of every table.", counters.rowsRemoved);
    metrics.addProcessMetrics();
}

// The label values must follow the order of the label names given at registration. Only the
// counter is split by status: "insert" answered once with 200 and once with 500 touches two
// counters but one histogram. Members are created on first use and stay as long as the family, so
// `operation` must come from a bounded set.
void ServletMetrics::observe(const std::string& operation, int status, double seconds) {
    requests_.with({operation, std::to_string(status)}).add();
    durations_.with({operation}).observe(seconds);
}

// The match is exact and case-sensitive: "insert" is kept, "Insert" becomes "unknown". This keeps
// names chosen by clients from creating new label values.
std::string ServletMetrics::producerOperation(const std::string& name) {
    static const std::set<std::string> known = {
        "CircularBufferProducer", "insert", "execute", "getStatus", "setTerminationInterval",
        "getBufferSize", "setBufferSize", "destroy"};
    return known.count(name) ? name : "unknown";
}

} // namespace servlet
} // namespace vrk
