// The metrics registry: its text exposition, read back line by line, and its refusals.
#include "metrics/Metrics.h"

#include <gmock/gmock.h>

#include <sstream>
#include <thread>

namespace vrk::servlet {
namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::Not;

// Fills a registry in-process with counters, labelled families, histograms and read callbacks,
// then compares the text of exposition() with what is expected. lines() cuts that text at real
// newlines, so a newline inside help or a label must come out escaped or it would split a line and
// fail the comparison; the final newline adds no empty entry. The other tests check that
// concurrent updates add up, that bad or repeated names throw std::invalid_argument, and that the
// process's own figures are plausible.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

TEST(Metrics, WritesCountersFamiliesAndHistogramsInTheTextFormat) {
    Metrics metrics;
    Counter stored;
    stored.add(3);
    // The C++ literal holds one backslash and one real newline; the HELP line must show them as
    // two backslashes and as backslash-n, which keeps the help on a single line.
    metrics.add("tolv_rows_stored_total", "Rows\\stored\nso far.", stored);
    CounterFamily& requests =
        metrics.counterFamily("tolv_requests_total", "Requests.", {"operation", "code"});
    // Label values are matched to label names by position: "insert" is the operation, "200" the
    // code.
    requests.with({"insert", "200"}).add(2);
    // Label values have the double quote escaped as well as the backslash and the newline. add()
    // without an argument counts one.
    requests.with({"say \"hi\"\\\n", "400"}).add();
    // Bounds are inclusive and buckets cumulative: the two observations of 1 fall under le="1",
    // nothing is added at 2, the 3 makes three at 4, and the 9 shows only in +Inf, giving 4. The
    // sum is 1 + 1 + 3 + 9 = 14.
    Histogram batch({1, 2, 4});
    for (double size : {1.0, 1.0, 3.0, 9.0})
        batch.observe(size);
    metrics.add("tolv_insert_batch_requests", "Batch sizes.", batch);
    // The throwing read must take its HELP and TYPE lines with it, yet not stop tolv_ratio, which
    // is registered after it.
    metrics.add("tolv_broken", "Cannot be read.", Metrics::Type::Gauge,
                []() -> double { throw std::runtime_error("gone"); });
    metrics.add("tolv_ratio", "A fraction.", Metrics::Type::Gauge, [] { return 0.25; });

    const auto out = lines(metrics.exposition());
    // The whole vector is compared, so the order counts too: metrics appear as they were
    // registered.
    const std::vector<std::string> expected = {
        "# HELP tolv_rows_stored_total Rows\\\\stored\\nso far.",
        "# TYPE tolv_rows_stored_total counter",
        "tolv_rows_stored_total 3",
        "# HELP tolv_requests_total Requests.",
        "# TYPE tolv_requests_total counter",
        "tolv_requests_total{operation=\"insert\",code=\"200\"} 2",
        "tolv_requests_total{operation=\"say \\\"hi\\\"\\\\\\n\",code=\"400\"} 1",
        "# HELP tolv_insert_batch_requests Batch sizes.",
        "# TYPE tolv_insert_batch_requests histogram",
        "tolv_insert_batch_requests_bucket{le=\"1\"} 2",
        "tolv_insert_batch_requests_bucket{le=\"2\"} 2",
        "tolv_insert_batch_requests_bucket{le=\"4\"} 3",
        "tolv_insert_batch_requests_bucket{le=\"+Inf\"} 4",
        "tolv_insert_batch_requests_sum 14",
        "tolv_insert_batch_requests_count 4",
        "# HELP tolv_ratio A fraction.",
        "# TYPE tolv_ratio gauge",
        "tolv_ratio 0.25",
    };
    EXPECT_EQ(out, expected) << "a metric that cannot be read is left out whole";
}

// Samples read at every exposition: labels escaped, a new set each time, none at all is only the
// help and type, and a read that throws leaves the metric out.
TEST(Metrics, WritesSamplesReadAtEachExpositionWithTheirLabels) {
    Metrics metrics;
    // The large value must be written in full, 1718000000, not rounded or in exponent form.
    std::vector<Sample> current = {{{"db", "night\"ly"}, 1718000000}, {{"db", "etl"}, 0.5}};
    // The callback captures `current` by reference, so the assignment further down changes what
    // the next exposition reads.
    metrics.add("tolv_job_last_start_timestamp_seconds", "Start.", Metrics::Type::Gauge,
                {"tolv_host", "tolv_name"}, [&] { return current; });
    metrics.add("tolv_empty", "None yet.", Metrics::Type::Gauge, {"scope"},
                [] { return std::vector<Sample>(); });
    metrics.add("tolv_gone", "Throws.", Metrics::Type::Gauge, {"scope"},
                []() -> std::vector<Sample> { throw std::runtime_error("gone"); });
    const std::vector<std::string> first = {
        "# HELP tolv_job_last_start_timestamp_seconds Start.",
        "# TYPE tolv_job_last_start_timestamp_seconds gauge",
        "tolv_job_last_start_timestamp_seconds{tolv_host=\"db\",tolv_name=\"night\\\"ly\"} 1718000000",
        "tolv_job_last_start_timestamp_seconds{tolv_host=\"db\",tolv_name=\"etl\"} 0.5",
        "# HELP tolv_empty None yet.",
        "# TYPE tolv_empty gauge",
    };
    EXPECT_EQ(lines(metrics.exposition()), first);
    current = {{{"db", "etl"}, 2}};
    EXPECT_THAT(lines(metrics.exposition()),
                Contains("tolv_job_last_start_timestamp_seconds{tolv_host=\"db\",tolv_name=\"etl\"} 2"));
    // The first set's other label is gone: samples of an earlier read are not kept.
    EXPECT_THAT(metrics.exposition(), Not(HasSubstr("night")));
    // "le" is the label that carries a histogram's bucket bounds, so it is refused as a label name
    // even for a gauge.
    EXPECT_THROW(metrics.add("tolv_bad", "", Metrics::Type::Gauge, {"le"},
                             [] { return std::vector<Sample>(); }),
                 std::invalid_argument);
}

TEST(Metrics, CountsFromManyThreadsWithoutLoss) {
    Counter counter;
    // The observed 1 lies above the only bound, 0.5, so it is counted in the last, unbounded
    // bucket alone.
    Histogram histogram({0.5});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                counter.add();
                histogram.observe(1);
            }
        });
    }
    // The threads use the counter and histogram by reference; joining them first makes the totals
    // final: 8 threads times 10000 rounds is 80000.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter.value(), 80000u);
    const auto snapshot = histogram.snapshot();
    EXPECT_EQ(snapshot.cumulative.back(), 80000u);
    // Exact equality holds for the double, since adding ones gives whole numbers far below the
    // limit of its precision.
    EXPECT_EQ(snapshot.sum, 80000);
}

TEST(Metrics, RefusesInvalidAndRepeatedNames) {
    Metrics metrics;
    Counter counter;
    metrics.add("tolv_ok_total", "", counter);
    // A name can be taken once, even when the same counter is offered again.
    EXPECT_THROW(metrics.add("tolv_ok_total", "", counter), std::invalid_argument);
    EXPECT_THROW(metrics.add("tolv-dash", "", counter), std::invalid_argument);
    EXPECT_THROW(metrics.add("9lives", "", counter), std::invalid_argument);
    // Each family has a fresh, valid name, so only the label can cause the refusal: the
    // histogram's own, the reserved double underscore prefix, or a blank.
    EXPECT_THROW(metrics.counterFamily("tolv_a_total", "", {"le"}), std::invalid_argument);
    EXPECT_THROW(metrics.counterFamily("tolv_b_total", "", {"__reserved"}), std::invalid_argument);
    EXPECT_THROW(metrics.counterFamily("tolv_c_total", "", {"a b"}), std::invalid_argument);
}

TEST(Metrics, ProcessMetricsDescribeThisProcess) {
    Metrics metrics;
    metrics.addProcessMetrics();
    std::map<std::string, double> values;
    for (const auto& line : lines(metrics.exposition())) {
        if (line.empty() || line[0] == '#')
            continue;
        // These metrics carry no labels, so the first blank ends the name.
        const auto blank = line.find(' ');
        values[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    // A missing metric would read as 0 through operator[] and fail this bound of 1 MiB.
    EXPECT_GT(values["process_resident_memory_bytes"], 1 << 20);
    EXPECT_GE(values["process_virtual_memory_bytes"], values["process_resident_memory_bytes"]);
    EXPECT_GE(values["process_open_fds"], 3);
    EXPECT_GE(values["process_max_fds"], values["process_open_fds"]);
    EXPECT_GE(values["process_cpu_seconds_total"], 0);
    const double now = static_cast<double>(std::time(nullptr));
    // std::time drops the fraction of a second: a start at 100.6 read when the clock says 100
    // still has to pass, hence the one second of slack.
    EXPECT_LE(values["process_start_time_seconds"], now + 1);
    EXPECT_GT(values["process_start_time_seconds"], now - 3600);
}

} // namespace
} // namespace vrk::servlet
