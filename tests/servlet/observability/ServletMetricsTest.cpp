// /metrics of a real tolv-servlet: accepted by Prometheus' own checker, and its counters follow
// the requests made.
#include "ServletProcess.h"
#include "store/ShippedTables.h"
#include "Backends.h"
#include "store/Store.h"

#include <gmock/gmock.h>
#include <httplib.h>

#include <cstdio>
#include <sstream>
#include <thread>

namespace tolv::test {
namespace {

using Series = std::map<std::string, double>;

// Starts real servlets on databases in a temporary directory, sends them requests and reads
// /metrics back. get() fetches the text, samples() turns it into a map from series to value, and
// the tests look up series by the exact text of name and labels, either as a difference between
// two readings or as an absolute figure. promtoolCheck() takes the raw text instead. A failed
// request in get() fails the test without ending it and yields an empty body, hence an empty map.
// The last test needs no servlet and reads the counters of a Store directly.
std::string get(const ServletProcess& servlet, const std::string& path) {
    httplib::Client client("127.0.0.1", servlet.port());
    client.set_read_timeout(10, 0);
    auto result = client.Get(path.c_str());
    EXPECT_TRUE(result) << path;
    return result ? result->body : "";
}

// "name{labels}" -> value, for every sample of an exposition.
Series samples(const std::string& exposition) {
    Series out;
    std::istringstream in(exposition);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        // The last blank, not the first, since a label value may hold blanks itself, as the job
        // name beta "quoted" does below.
        const auto blank = line.rfind(' ');
        // The key keeps labels in their written order and with their escapes, so a lookup has to
        // spell them the same way.
        out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return out;
}

// Runs `promtool check metrics` on `exposition`; its exit status and what it said.
std::pair<int, std::string> promtoolCheck(const WorkDir& dir, const std::string& exposition) {
    dir.write("metrics.txt", exposition);
    const std::string command =
        "promtool check metrics < " + dir.file("metrics.txt") + " > " + dir.file("promtool.out") + " 2>&1";
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not an exit code; a command that was ended by a signal is
    // reported as -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, dir.read("promtool.out")};
}

TEST(ServletMetrics, PromtoolAcceptsTheExpositionAndCountersFollowTheRequests) {
    if (std::system("command -v promtool > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    WorkDir dir;
    ServletProcess servlet({"--db", dir.file("servlet.db")});
    ASSERT_TRUE(servlet.started());

    // The baseline is taken before any other request, so that the checks below count only what
    // this test causes.
    const Series before = samples(get(servlet, "/metrics"));
    const long long id = registerProducer(servlet, "quibJobExOutMessage", jobPredicate("7"));
    ASSERT_GT(id, 0);
    // Three rows in one request: three rows stored, but one batch.
    EXPECT_EQ(call(servlet, "insert",
                   {{"producerId", std::to_string(id)},
                    {"insert", messageRow("7", "counter", "0")},
                    {"insert", messageRow("7", "counter", "1")},
                    {"insert", messageRow("7", "counter", "2")}})
                  .status,
              200);
    // The predicate admits job 7 only. The row for job 8 has the whole request refused, so the
    // valid row beside it is not stored either: stored stays at 3 and refused rises by 2.
    EXPECT_EQ(call(servlet, "insert",
                   {{"producerId", std::to_string(id)},
                    {"insert", messageRow("7", "counter", "3")},
                    {"insert", messageRow("8", "counter", "breaks the predicate")}})
                  .status,
              400);
    get(servlet, "/api/v1/jobs");
    get(servlet, "/api/v1/jobs?limit=0");
    // One text serves both the checker and the counts, since another fetch could already show
    // different values.
    const std::string exposition = get(servlet, "/metrics");
    const Series after = samples(exposition);

    const auto [status, said] = promtoolCheck(dir, exposition);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "") << "promtool found nothing to say about the names";

    // A series may first appear with its first count, so one absent before starts from 0; one
    // absent afterwards is a failure.
    const auto moved = [&](const std::string& series) {
        const auto was = before.find(series);
        const auto is = after.find(series);
        EXPECT_NE(is, after.end()) << series;
        return (is == after.end() ? 0 : is->second) - (was == before.end() ? 0 : was->second);
    };
    EXPECT_EQ(moved("tolv_requests_total{operation=\"CircularBufferProducer\",code=\"200\"}"), 1);
    EXPECT_EQ(moved("tolv_requests_total{operation=\"insert\",code=\"200\"}"), 1);
    EXPECT_EQ(moved("tolv_requests_total{operation=\"insert\",code=\"400\"}"), 1);
    EXPECT_EQ(moved("tolv_requests_total{operation=\"api_jobs\",code=\"200\"}"), 1);
    EXPECT_EQ(moved("tolv_requests_total{operation=\"api_jobs\",code=\"400\"}"), 1);
    // The duration histogram has no code label, so the accepted and the refused insert are counted
    // together.
    EXPECT_EQ(moved("tolv_request_duration_seconds_count{operation=\"insert\"}"), 2);
    // The +Inf bucket holds every observation and so must agree with the count.
    EXPECT_EQ(moved("tolv_request_duration_seconds_bucket{operation=\"insert\",le=\"+Inf\"}"), 2);
    EXPECT_GT(moved("tolv_request_duration_seconds_sum{operation=\"insert\"}"), 0);
    EXPECT_EQ(moved("tolv_rows_stored_total"), 3);
    EXPECT_EQ(moved("tolv_rows_refused_total"), 2);
    EXPECT_EQ(moved("tolv_producers_registered_total"), 1);
    // A gauge is compared as it stands, not as a difference. at() throws when the series is
    // missing, which fails the test.
    EXPECT_EQ(after.at("tolv_producers_active{scope=\"database\"}"), 1);
    EXPECT_EQ(moved("tolv_insert_batch_requests_count"), 1) << "the refused row never reaches storage";
    EXPECT_GT(after.at("tolv_database_size_bytes{scope=\"database\"}"), 0);
    EXPECT_GT(after.at("process_resident_memory_bytes"), 0);
    EXPECT_GT(after.at("process_start_time_seconds"), 0);
}

// The per-name metrics come from the evaluator's round at the start: a servlet started again on a
// database with runs shows them, at most --max-metric-names names, and promtool accepts them.
TEST(ServletMetrics, EachJobNameHasItsMetricsUpToTheBound) {
    if (std::system("command -v promtool > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";
    WorkDir dir;
    // `end` and `code` are pasted in as SQL, quotes included, so that a run still going can pass a
    // bare NULL. The start is fixed at 1718000000, so an end of 1718000060 means a duration of 60
    // seconds.
    const auto row = [](const std::string& name, const std::string& end, const std::string& code) {
        return "INSERT into quibJobExOutStandardInfo VALUES ('db','" + name +
               "','1','node1','/bin/job','alice','1718000000'," + end + ",'exited'," + code +
               ",'1718000000')";
    };
    {
        // The inner block ends this servlet before the second one opens the same database.
        ServletProcess first({"--db", dir.file("servlet.db")});
        ASSERT_TRUE(first.started());
        const long long id = registerProducer(first, "quibJobExOutStandardInfo", "");
        ASSERT_EQ(call(first, "insert", {{"producerId", std::to_string(id)},
                                         {"insert", row("alpha", "'1718000060'", "'3'")},
                                         {"insert", row("beta \"quoted\"", "NULL", "NULL")},
                                         {"insert", row("gamma", "'1718000009'", "'0'")}})
                      .status,
                  200);
    }
    // Three names were stored and the bound is 2, so one name is left out and
    // tolv_metric_names_dropped must be 1.
    ServletProcess servlet({"--db", dir.file("servlet.db"), "--max-metric-names", "2"});
    ASSERT_TRUE(servlet.started());
    std::string exposition;
    // Up to 50 pauses of 100 ms, about five seconds; if no name ever appears, the lookups below
    // fail.
    for (int attempt = 0; attempt < 50; ++attempt) { // the first round runs beside the start
        exposition = get(servlet, "/metrics");
        if (exposition.find("tolv_name=") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto [status, said] = promtoolCheck(dir, exposition);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "") << exposition;
    const Series found = samples(exposition);
    const std::string alpha = "{tolv_host=\"db\",tolv_name=\"alpha\"}";
    EXPECT_EQ(found.at("tolv_job_last_exit_code" + alpha), 3);
    EXPECT_EQ(found.at("tolv_job_last_duration_seconds" + alpha), 60);
    EXPECT_EQ(found.at("tolv_job_last_start_timestamp_seconds" + alpha), 1718000000);
    // A check has a series for each state shown here, 1 for the one it is in and 0 for the other;
    // alpha's exit code of 3 makes it failed.
    EXPECT_EQ(found.at("tolv_check_state{tolv_host=\"db\",tolv_name=\"alpha\",state=\"failed\"}"), 1);
    EXPECT_EQ(found.at("tolv_check_state{tolv_host=\"db\",tolv_name=\"alpha\",state=\"up\"}"), 0);
    // beta has neither end nor exit code and so counts as running. The key repeats the escaped
    // quotes because samples() does not undo the escaping.
    EXPECT_EQ(found.count("tolv_job_runs_running{tolv_host=\"db\",tolv_name=\"beta \\\"quoted\\\"\"}"), 1u)
        << exposition;
    EXPECT_EQ(exposition.find("gamma"), std::string::npos) << "past the bound";
    EXPECT_EQ(found.at("tolv_metric_names_dropped"), 1);
}

// Requests authentication refuses are counted by their operation too, the label staying one of
// the bounded set whatever path was asked for.
TEST(ServletMetrics, RequestsRefusedWith401AreCountedByTheirOperation) {
    WorkDir dir;
    dir.write("pw", "s3cret\n");
    // The servlet's own binary makes the users file: it reads the password from standard input and
    // prints the entry to standard output.
    ASSERT_EQ(std::system((std::string(TOLV_SERVLET_PATH) + " --hash-password ann < " +
                           dir.file("pw") + " > " + dir.file("users"))
                              .c_str()),
              0);
    ServletProcess servlet({"--db", dir.file("servlet.db"), "--users", dir.file("users")});
    ASSERT_TRUE(servlet.started());
    // A request that gets no answer gives 0, which equals none of the expected statuses.
    const auto status = [&](const std::string& path, bool withUser) {
        httplib::Client client("127.0.0.1", servlet.port());
        client.set_read_timeout(10, 0);
        if (withUser)
            client.set_basic_auth("ann", "s3cret");
        auto result = client.Get(path.c_str());
        return result ? result->status : 0;
    };
    // Five refusals in all, two of them for getStatus, with and without its parameter. The sums at
    // the end rest on this list: adding a path changes them.
    for (const char* path :
         {"/tolv/getStatus?producerId=1", "/tolv/getStatus", "/tolv/no-such-operation",
          "/api/v1/jobs", "/some/random/path/123"}) {
        EXPECT_EQ(status(path, false), 401) << path;
    }
    // With valid credentials the request passes authentication and fails later, so it is counted
    // under code 400 and must not add to the 401s.
    EXPECT_EQ(status("/tolv/getStatus?producerId=1", true), 400);
    httplib::Client client("127.0.0.1", servlet.port());
    client.set_basic_auth("ann", "s3cret");
    auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    const Series after = samples(metrics->body);
    const auto count = [&](const std::string& series) {
        const auto found = after.find(series);
        return found == after.end() ? 0.0 : found->second;
    };
    EXPECT_EQ(count("tolv_requests_total{operation=\"getStatus\",code=\"401\"}"), 2);
    EXPECT_EQ(count("tolv_requests_total{operation=\"getStatus\",code=\"400\"}"), 1);
    double refused = 0;
    // Adds up the 401 counts over all operations, so the unknown paths are included whatever label
    // they were given; that label must only not contain text from the path, or clients could
    // create series without end.
    for (const auto& [series, value] : after) {
        if (series.rfind("tolv_requests_total{", 0) == 0 &&
            series.find("code=\"401\"") != std::string::npos) {
            refused += value;
            EXPECT_EQ(series.find("random"), std::string::npos) << series;
            EXPECT_EQ(series.find("no-such"), std::string::npos) << series;
        }
    }
    EXPECT_EQ(refused, 5);
}

// A servlet started with --keep-days and --keep-runs removes the old runs beyond the newest of a
// name soon after its start, and /metrics counts them and their rows.
TEST(ServletMetrics, RetentionCountsTheRunsAndRowsItRemoves) {
    WorkDir dir;
    const std::string db = dir.file("servlet.db");
    {
        // The runs are written through a Store directly, in a block of its own so that it is
        // closed before the servlet opens the same database.
        vrk::servlet::Store store(vrk::servlet::openBackend(db),
                                  vrk::servlet::parseTableFile(vrk::servlet::shippedTables),
                                  vrk::servlet::QueryLimits());
        const vrk::servlet::Caller caller;
        const long long info =
            store.registerProducer(caller, "quibJobExOutStandardInfo", "", 0, 3600000, "");
        const long long messages =
            store.registerProducer(caller, "quibJobExOutMessage", "", 0, 3600000, "");
        store.setBufferSize(caller, info, 1000);
        store.setBufferSize(caller, messages, 1000);
        // Each run has one row in each of two tables and starts one second after the run before,
        // which makes clear which are the newest.
        for (int run = 0; run < 34; ++run) { // 2024: long ago
            const std::string id = "'" + std::to_string(run) + "'";
            const std::string at = "'" + std::to_string(1718000000 + run) + "'";
            store.insert(caller, info,
                         {"INSERT into quibJobExOutStandardInfo VALUES ('db','old'," + id +
                          ",'h','/bin/job','u'," + at + "," + at + ",'exited','0'," + at + ")"});
            store.insert(caller, messages,
                         {"INSERT into quibJobExOutMessage VALUES ('db','old'," + id +
                          ",'stdout','1','a line'," + at + ")"});
        }
        store.destroy(caller, info);
        store.destroy(caller, messages);
    }
    // Each option is given alone and must end the program with status 2: not a number, negative,
    // in exponent notation, or outside the range. 29 runs are refused where the 30 used below are
    // accepted.
    for (const char* refused : {"--keep-runs 29", "--keep-days -1", "--keep-days x",
                                "--keep-days 0.0001", "--keep-days 1e3", "--keep-days 36501"}) {
        const int status = std::system((std::string(TOLV_SERVLET_PATH) + " " + refused +
                                        " >/dev/null 2>&1").c_str());
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2) << refused;
    }
    // All 34 runs are older than half a day, so the number to keep decides: 34 - 30 = 4 are
    // removed.
    ServletProcess servlet({"--db", db, "--keep-days", "0.5", "--keep-runs", "30"}); // half a day
    ASSERT_TRUE(servlet.started());
    Series after;
    // The first pass comes 5 s after the start.
    for (int attempt = 0; attempt < 100; ++attempt) {
        after = samples(get(servlet, "/metrics"));
        // operator[] reads a counter not there yet as 0, so the loop goes on. Stopping at 4 or
        // more, not at exactly 4, lets a removal of too many end the wait and fail the exact check
        // below.
        if (after["tolv_retention_runs_removed_total"] >= 4)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(after["tolv_retention_runs_removed_total"], 4);
    // Each removed run takes its info row and its message row with it, 8 rows together.
    EXPECT_EQ(after["tolv_retention_rows_removed_total"], 4 * 2);
}

TEST(StoreCounters, QueriesStoppedAtABoundAreCountedByTheBound) {
    WorkDir dir;
    vrk::servlet::QueryLimits limits;
    limits.maxRows = 50;
    limits.timeoutMilliseconds = 100;
    vrk::servlet::Store store(vrk::servlet::openBackend(dir.file("servlet.db")),
                              vrk::servlet::parseTableFile(vrk::servlet::shippedTables), limits);
    const vrk::servlet::Caller caller;
    const long long id =
        store.registerProducer(caller, "quibJobExOutMessage", "", 0, 3600000, "");
    const auto refused = [&](const std::string& select) {
        EXPECT_THROW(store.execute(caller, id, select), vrk::servlet::ServletError) << select;
    };
    // Yields 51 rows, one more than maxRows allows.
    refused("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 51) "
            "SELECT i FROM n");
    // The recursion has no end, but count(*) would return a single row, so the row bound cannot
    // apply and only the 100 ms timeout can stop it.
    refused("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
            "SELECT count(*) FROM n");
    // Fails as the others do for the caller, but must leave the three counters alone: the row and
    // timeout counts stay at 1 each and the byte count at 0.
    refused("SELECT nosuchcolumn FROM quibJobExOutMessage");
    const auto& counters = store.counters();
    EXPECT_EQ(counters.executeRowLimits.value(), 1u);
    EXPECT_EQ(counters.executeTimeouts.value(), 1u);
    EXPECT_EQ(counters.executeByteLimits.value(), 0u) << "a plain error is no bound";
}

} // namespace
} // namespace tolv::test
