// -*- C++ -*-
#ifndef TOLV_SERVLET_METRICS_
#define TOLV_SERVLET_METRICS_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vrk {
namespace servlet {

/// A count that only goes up. Safe to increment from any thread.
class Counter {
public:
    void add(std::uint64_t amount = 1) { value_.fetch_add(amount, std::memory_order_relaxed); }
    std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

/// Observations counted into buckets with upper bounds, with their sum.
/// Safe to observe from any thread.
class Histogram {
public:
    /// `bounds`: the upper bounds of the buckets, ascending; a bucket without
    /// a bound (+Inf) follows them.
    explicit Histogram(std::vector<double> bounds);

    void observe(double value);

    struct Snapshot {
        std::vector<double> bounds;
        std::vector<std::uint64_t> cumulative; // one per bound, then +Inf
        double sum = 0;
    };
    Snapshot snapshot() const;

private:
    const std::vector<double> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts_; // one per bound, then +Inf
    std::atomic<double> sum_{0};
};

/// Counters or histograms of one name told apart by label values. The
/// members are created on first use and live as long as the family.
template <class Member> class Family {
public:
    Family(std::vector<std::string> labelNames, std::function<std::unique_ptr<Member>()> make)
        : labelNames_(std::move(labelNames)), make_(std::move(make)) {}

    /// The member for these label values (one per label name).
    Member& with(const std::vector<std::string>& labelValues) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& member = members_[labelValues];
        if (!member)
            member = make_();
        return *member;
    }

    const std::vector<std::string>& labelNames() const { return labelNames_; }

    /// Calls `visit(labelValues, member)` for every member, in label order.
    template <class Visit> void forEach(Visit visit) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [labels, member] : members_)
            visit(labels, *member);
    }

private:
    const std::vector<std::string> labelNames_;
    const std::function<std::unique_ptr<Member>()> make_;
    mutable std::mutex mutex_;
    std::map<std::vector<std::string>, std::unique_ptr<Member>> members_;
};

using CounterFamily = Family<Counter>;
using HistogramFamily = Family<Histogram>;

/// One sample of a metric whose samples are read when the metrics are
/// written: one label value per label name of the metric, and the value.
struct Sample {
    std::vector<std::string> labelValues;
    double value = 0;
};

/// The metrics one process shows, written in the Prometheus text exposition
/// format, version 0.0.4. A metric is registered once, by name, with its help
/// text; the registry keeps a reference to metrics owned elsewhere (they must
/// outlive it) and owns the families it creates. Names and label names must
/// follow Prometheus' rules ([a-zA-Z_:][a-zA-Z0-9_:]*); registering an
/// invalid or repeated name throws std::invalid_argument.
class Metrics {
public:
    enum class Type { Counter, Gauge };

    static constexpr const char* contentType = "text/plain; version=0.0.4; charset=utf-8";

    void add(const std::string& name, const std::string& help, const Counter& counter);
    void add(const std::string& name, const std::string& help, const Histogram& histogram);
    CounterFamily& counterFamily(const std::string& name, const std::string& help,
                                 std::vector<std::string> labelNames);
    HistogramFamily& histogramFamily(const std::string& name, const std::string& help,
                                     std::vector<std::string> labelNames,
                                     std::vector<double> bounds);
    /// Counters owned elsewhere shown as one metric told apart by the label
    /// `labelName`: one sample per (label value, counter).
    void add(const std::string& name, const std::string& help, const std::string& labelName,
             std::vector<std::pair<std::string, const Counter*>> counters);
    /// A value read when the metrics are written; a failing `read` (one that
    /// throws) leaves the metric out of that exposition.
    void add(const std::string& name, const std::string& help, Type type,
             std::function<double()> read);

    /// Samples read when the metrics are written, told apart by the labels
    /// `labelNames` (a metric without samples shows only its help and type);
    /// a failing `read` leaves the metric out of that exposition.
    void add(const std::string& name, const std::string& help, Type type,
             std::vector<std::string> labelNames, std::function<std::vector<Sample>()> read);

    /// Adds the usual process metrics of this process (CPU seconds, resident
    /// and virtual memory, open and most file descriptors, start time).
    void addProcessMetrics();

    /// Every metric, in the order registered.
    std::string exposition() const;

private:
    struct Entry {
        std::string name;
        std::string help;
        std::function<void(const std::string& name, std::string& out)> write;
        const char* type;
    };
    void addEntry(const std::string& name, const std::string& help, const char* type,
                  std::function<void(const std::string&, std::string&)> write);

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<std::unique_ptr<CounterFamily>> counterFamilies_;
    std::vector<std::unique_ptr<HistogramFamily>> histogramFamilies_;
};

/// Bucket bounds in seconds for request durations: 0.5 ms to 10 s.
std::vector<double> durationBuckets();

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_METRICS_
