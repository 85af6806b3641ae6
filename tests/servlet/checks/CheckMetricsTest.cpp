// The metrics of each job name: the figures of a name's runs as a table, and the exposition of the
// evaluator's latest round over a real store, bounded in names, with no query at a scrape.
#include "JobProcess.h" // WorkDir
#include "Backends.h"
#include "checks/CheckMetrics.h"
#include "store/ShippedTables.h"
#include "store/Store.h"
#include "store/TableFile.h"
#include "web/JobViews.h" // the indexes the reads walk

#include <gmock/gmock.h>

#include <map>
#include <sstream>

namespace vrk::servlet {
namespace {

using testing::IsEmpty;
using tolv::test::WorkDir;

constexpr long long t0 = 1718000000;

TimePoint at(long long seconds) {
    return TimePoint(Seconds(seconds));
}

using Runs = std::vector<Run>; // Run alone names a member of the test fixtures inside TEST bodies

Run aRun(const std::string& id, Run::State state, Run::Outcome outcome, std::optional<long long> start,
        std::optional<long long> end = std::nullopt, std::optional<int> code = std::nullopt) {
    Run out;
    out.jobId = id;
    out.state = state;
    out.outcome = outcome;
    if (start)
        out.start = at(*start);
    if (end)
        out.end = at(*end);
    out.exitStatus = code;
    return out;
}

TEST(NameFigures, FromTheNewestRunsThatHaveEachFigure) {
    using S = Run::State;
    using O = Run::Outcome;
    struct Case {
        const char* what;
        Runs runs; // newest first
        std::optional<long long> lastStart, lastSuccess, lastDuration;
        std::optional<int> lastExitCode;
        int running;
    };
    const std::vector<Case> cases = {
        {"no run", {}, {}, {}, {}, {}, 0},
        {"one ok run", {aRun("a", S::finished, O::ok, t0, t0 + 5, 0)}, t0, t0 + 5, 5, 0, 0},
        {"running over a failed and an ok run",
         {aRun("c", S::running, O::unknown, t0 + 200), aRun("b", S::finished, O::failed, t0 + 100, t0 + 130, 3),
          aRun("a", S::finished, O::ok, t0, t0 + 60, 0)},
         t0 + 200, t0 + 60, 30, 3, 1},
        {"a start time unknown: the next run's start",
         {aRun("b", S::running, O::unknown, std::nullopt), aRun("a", S::running, O::unknown, t0)},
         t0, {}, {}, {}, 2},
        {"lost, then killed without a number",
         {aRun("b", S::lost, O::unknown, t0 + 50), aRun("a", S::finished, O::failed, t0, t0 + 9)},
         t0 + 50, {}, 9, {}, 0},
    };
    for (const Case& c : cases) {
        const NameFigures f = figuresOf({"db", "n"}, c.runs, CheckState::up);
        EXPECT_EQ(f.lastStart, c.lastStart ? std::optional<TimePoint>(at(*c.lastStart)) : std::nullopt) << c.what;
        EXPECT_EQ(f.lastSuccess, c.lastSuccess ? std::optional<TimePoint>(at(*c.lastSuccess)) : std::nullopt)
            << c.what;
        EXPECT_EQ(f.lastDuration, c.lastDuration ? std::optional<Seconds>(*c.lastDuration) : std::nullopt)
            << c.what;
        EXPECT_EQ(f.lastExitCode, c.lastExitCode) << c.what;
        EXPECT_EQ(f.running, c.running) << c.what;
    }
}

std::string row(const std::string& name, const std::string& id, long long start,
                std::optional<long long> end = std::nullopt, const std::string& code = "0") {
    const std::string endText = end ? "'" + std::to_string(*end) + "','exited','" + code + "'" : "NULL,NULL,NULL";
    return "INSERT into quibJobExOutStandardInfo VALUES ('db','" + name + "','" + id +
           "','node1','/bin/job','alice','" + std::to_string(start) + "'," + endText + ",'" +
           std::to_string(end.value_or(start)) + "')";
}

// "name{labels}" -> value.
std::map<std::string, double> samples(const std::string& exposition) {
    std::map<std::string, double> out;
    std::istringstream in(exposition);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#')
            out[line.substr(0, line.rfind(' '))] = std::stod(line.substr(line.rfind(' ') + 1));
    }
    return out;
}

class CheckMetricsTest : public ::testing::Test {
protected:
    const Caller caller;
    WorkDir dir;
    Store store{openBackend(dir.file("servlet.db")), parseTableFile(shippedTables), QueryLimits()};
    JobViews views{store};
    long long info = store.registerProducer(caller, "quibJobExOutStandardInfo", "", 0, 3600000, "");
    TimePoint now = at(t0 + 1000);
    Evaluator evaluator{store, std::make_shared<CheckSet>(), Seconds(3600), nullptr, [this] { return now; }};
    Metrics metrics;
};

TEST_F(CheckMetricsTest, EachKeptNameHasItsFiguresAndOneStateSetTheRestCounted) {
    CheckMetrics perName(metrics, evaluator, 2);
    EXPECT_EQ(samples(metrics.exposition()),
              (std::map<std::string, double>{{"tolv_metric_names_dropped", 0}}))
        << "nothing before the first round";
    store.insert(caller, info, {row("a", "1", t0, t0 + 40, "0"), row("a", "2", t0 + 100, t0 + 103, "2"),
                                row("b", "1", t0 + 500), row("c", "1", t0)});
    evaluator.evaluateOnce();
    const auto found = samples(metrics.exposition());
    const std::string a = "{tolv_host=\"db\",tolv_name=\"a\"}";
    const std::string b = "{tolv_host=\"db\",tolv_name=\"b\"}";
    EXPECT_EQ(found.at("tolv_job_last_start_timestamp_seconds" + a), t0 + 100);
    EXPECT_EQ(found.at("tolv_job_last_success_timestamp_seconds" + a), t0 + 40);
    EXPECT_EQ(found.at("tolv_job_last_duration_seconds" + a), 3);
    EXPECT_EQ(found.at("tolv_job_last_exit_code" + a), 2);
    EXPECT_EQ(found.at("tolv_job_runs_running" + a), 0);
    EXPECT_EQ(found.at("tolv_job_runs_running" + b), 1);
    EXPECT_EQ(found.count("tolv_job_last_success_timestamp_seconds" + b), 0u) << "no success yet";
    EXPECT_EQ(found.count("tolv_job_last_exit_code" + b), 0u);
    std::map<std::string, double> states;
    for (const auto& [series, value] : found) {
        if (series.rfind("tolv_check_state{tolv_host=\"db\",tolv_name=\"a\"", 0) == 0)
            states[series.substr(series.find("state=\""))] = value;
    }
    EXPECT_EQ(states, (std::map<std::string, double>{{"state=\"up\"}", 0}, {"state=\"running\"}", 0},
                                                     {"state=\"failed\"}", 1}, {"state=\"lost\"}", 0},
                                                     {"state=\"late\"}", 0}, {"state=\"overdue\"}", 0},
                                                     {"state=\"new\"}", 0}}));
    for (const auto& [series, value] : found)
        EXPECT_EQ(series.find("tolv_name=\"c\""), std::string::npos) << series << " past the bound";
    EXPECT_EQ(found.at("tolv_metric_names_dropped"), 1);

    // A scrape reads the latest round, not the store: new rows show after the next round.
    store.insert(caller, info, {row("a", "3", t0 + 900, t0 + 905, "0")});
    EXPECT_EQ(samples(metrics.exposition()).at("tolv_job_last_exit_code" + a), 2);
    evaluator.evaluateOnce();
    EXPECT_EQ(samples(metrics.exposition()).at("tolv_job_last_exit_code" + a), 0);
}

TEST_F(CheckMetricsTest, NoNamesKeptCountsThemAll) {
    CheckMetrics perName(metrics, evaluator, 0);
    store.insert(caller, info, {row("a", "1", t0), row("b", "1", t0)});
    evaluator.evaluateOnce();
    const auto found = samples(metrics.exposition());
    EXPECT_EQ(found.at("tolv_metric_names_dropped"), 2);
    std::vector<std::string> perNameSeries;
    for (const auto& [series, value] : found) {
        if (series.find("tolv_name=") != std::string::npos)
            perNameSeries.push_back(series);
    }
    EXPECT_THAT(perNameSeries, IsEmpty());
}

} // namespace
} // namespace vrk::servlet
