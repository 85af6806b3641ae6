// The checks and runs of job names through the handler, in-process over a real store of either
// kind: the fields of a check and of a run, paging, the names watched before their first run,
// and that no channel's URL or secret is ever answered.
#include "JobProcess.h" // WorkDir
#include "Backends.h"
#include "TestDatabase.h"
#include "metrics/Metrics.h"
#include "store/ShippedTables.h"
#include "store/Store.h"
#include "store/TableFile.h"
#include "web/CheckViews.h"
#include "web/WebHandler.h"

#include <gmock/gmock.h>

namespace vrk::servlet {
namespace {

using testing::HasSubstr;
using testing::Not;
using tolv::test::Backend;
using tolv::test::TestDatabase;
using tolv::test::WorkDir;

// The other times in these tests are offsets from this second, so expected answers can be worked
// out by hand. In Berlin it is 08:13:20, two hours ahead of UTC in June.
constexpr long long t0 = 1718000000; // 2024-06-10T06:13:20Z

// A run as tolv-run writes it: a start row, and an end row unless `state` is empty.
std::vector<std::string> runRows(const std::string& name, const std::string& id, long long start,
                                 long long end = 0, const std::string& state = "",
                                 const std::string& code = "", const std::string& host = "db") {
    // Both rows share this prefix up to the start time, which makes the second row the end of the
    // same run. The values are pasted in unescaped, so an argument holding a single quote would
    // break the statement.
    const std::string key = "INSERT into quibJobExOutStandardInfo VALUES ('" + host + "','" + name +
                            "','" + id + "','node1','/bin/job','alice','" + std::to_string(start) + "',";
    // The three NULLs are the end time, end state and exit code. The last column, the update time,
    // equals the start.
    std::vector<std::string> rows = {key + "NULL,NULL,NULL,'" + std::to_string(start) + "')"};
    // With an empty `state` the run stays open, and `end` and `code` are ignored.
    if (!state.empty()) {
        rows.push_back(key + "'" + std::to_string(end) + "','" + state + "','" + code + "','" +
                       std::to_string(end) + "')");
    }
    return rows;
}

// The webhook path and the secret hold the two texts that answer() searches every body for; change
// them here and there together. "nightly" names no host and shows up where it has runs, while
// "backup" names db9 and so can be listed before its first run.
const char* const checksFile = R"([[channel]]
name = "ops"
webhook = "https://hooks.example/very-private-path"
secret = "s3cr3t-token"

[[check]]
name = "nightly"
every = "1h"
timezone = "Europe/Berlin"
channels = ["ops"]

[[check]]
name = "backup"
host = "db9"
schedule = "30 2 * * *"
)";

class CheckViewsTest : public ::testing::TestWithParam<Backend> {
protected:
    void publish(const std::vector<std::string>& rows) { store.insert(caller, info, rows); }

    // Sends a GET straight to the handler and returns the parsed body. The checks are EXPECTs, so
    // a wrong status is reported and the test goes on; a body that is not JSON makes the parse
    // throw.
    Json answer(const std::string& path, const std::string& query = "", int status = 200) {
        HttpRequest request;
        request.method = "GET";
        request.path = path;
        request.query = query;
        const HttpResponse response = web.handle(request);
        EXPECT_EQ(response.status, status) << path << "?" << query << ": " << response.body;
        EXPECT_EQ(response.contentType, "application/json");
        // Checked here rather than in one test, so that error answers are covered as well as good
        // ones.
        EXPECT_THAT(response.body, Not(HasSubstr("s3cr3t")));
        EXPECT_THAT(response.body, Not(HasSubstr("very-private-path")));
        return Json::parse(response.body);
    }

    // Members are constructed in the order of declaration and destroyed in reverse. Each one below
    // uses those above it (the store needs the database, the views the store, the handler the
    // views and checks), so the order must stay.
    const Caller caller;
    WorkDir dir;
    TestDatabase database{GetParam(), dir.path()};
    Store store{openBackend(database.location()), parseTableFile(shippedTables), QueryLimits()};
    // The lease of 3600000 ms is an hour, far longer than a test runs, so no job turns lost
    // midway.
    long long info = store.registerProducer(caller, "quibJobExOutStandardInfo", "", 0, 3600000, "");
    JobViews views{store};
    TimePoint now{Seconds(t0 + 1000)};
    // The lambda reads `now` each time it is called instead of the system clock. A test moves time
    // by assigning to `now`, with no need to build a new evaluator.
    Evaluator evaluator{store, std::make_shared<CheckSet>(CheckSet::fromText(checksFile, "checks.toml")),
                        Seconds(3600), nullptr, [this] { return now; }};
    CheckViews checks{views, evaluator};
    Metrics metrics;
    WebHandler web{views, metrics, &checks};
};

TEST_P(CheckViewsTest, ACheckHasItsFieldsAndFigures) {
    // Three runs lasting 60, 30 and 120 seconds, the second one failing with code 3. The clock
    // stands at t0 + 1000, after the last of them.
    for (const auto& rows : {runRows("nightly", "r1", t0, t0 + 60, "exited", "0"),
                             runRows("nightly", "r2", t0 + 100, t0 + 130, "exited", "3"),
                             runRows("nightly", "r3", t0 + 200, t0 + 320, "exited", "0")})
        publish(rows);
    const Json check = answer("/api/v1/checks/db/nightly");
    // The keys are collected in the order they are answered and compared as a vector, so a field
    // that moves fails the test just like one that is missing.
    std::vector<std::string> keys;
    for (const auto& item : check.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "host", "state", "reason", "schedule",
                                              "timezone", "nextExpected", "lastRun", "lastSuccess",
                                              "lastDuration", "medianDuration", "successRate",
                                              "channels"}));
    EXPECT_EQ(check["name"], "nightly");
    EXPECT_EQ(check["host"], "db");
    // The newest run, r3, ended with 0 and the next one is not yet due, so the failure of r2
    // before it does not count.
    EXPECT_EQ(check["state"], "up");
    EXPECT_THAT(check["reason"].get<std::string>(), HasSubstr("run r3 ended ok"));
    EXPECT_EQ(check["schedule"], "every 1h");
    EXPECT_EQ(check["timezone"], "Europe/Berlin");
    // r3 started at t0 + 200, so the next start is due at t0 + 3800: 06:13:20 plus 1:03:20 is
    // 07:16:40 UTC, or 09:16:40 in Berlin.
    EXPECT_EQ(check["nextExpected"], "2024-06-10T09:16:40+02:00") << "r3's start + 1h, in Berlin";
    EXPECT_EQ(check["lastRun"], answer("/api/v1/jobs/db/nightly/r3")) << "the job views' object";
    // The end of r3, not its start: t0 + 320 is 06:18:40 UTC.
    EXPECT_EQ(check["lastSuccess"], "2024-06-10T08:18:40+02:00");
    EXPECT_EQ(check["lastDuration"], 120);
    // Sorted, the durations are 30, 60 and 120, with 60 in the middle. The failed run counts too,
    // and a mean would give 70.
    EXPECT_EQ(check["medianDuration"], 60);
    EXPECT_DOUBLE_EQ(check["successRate"].get<double>(), 2.0 / 3);
    EXPECT_EQ(check["channels"], Json::array({"ops"}));

    // The default check: no schedule, no channels, UTC.
    publish(runRows("other", "x", t0));
    // No check in the file names "other", yet its run is enough to have it watched with default
    // settings.
    const Json other = answer("/api/v1/checks/db/other");
    EXPECT_EQ(other["state"], "running");
    EXPECT_EQ(other["schedule"], nullptr);
    EXPECT_EQ(other["timezone"], "UTC");
    EXPECT_EQ(other["nextExpected"], nullptr);
    EXPECT_EQ(other["lastSuccess"], nullptr);
    // With no finished run there is nothing to divide by, so the rate is null and not 0.
    EXPECT_EQ(other["successRate"], nullptr);
    EXPECT_EQ(other["channels"], Json::array());
    EXPECT_EQ(other["lastRun"]["state"], "running");

    // Late once the hour and the grace have passed.
    now = TimePoint(Seconds(t0 + 200 + 3600 + 301));
    // The clock is now 301 seconds past the start expected at t0 + 3800. The last run is still a
    // good one; its age alone changes the state from up to late.
    EXPECT_EQ(answer("/api/v1/checks/db/nightly")["state"], "late");
}

TEST_P(CheckViewsTest, ListsWatchedNamesInPagesIncludingThoseWithoutRuns) {
    // The four names use the same run id "1", so runs must be told apart by name. Only b ends with
    // a nonzero code.
    for (const std::string name : {"a", "b", "c", "nightly"})
        publish(runRows(name, "1", t0, t0 + 5, "exited", name == "b" ? "1" : "0"));
    const Json all = answer("/api/v1/checks", "limit=1000");
    std::vector<std::string> listed;
    for (const auto& check : all["checks"])
        listed.push_back(check["host"].get<std::string>() + "/" + check["name"].get<std::string>());
    // Sorted by host, then by name. The vector comparison also fails on a name listed twice.
    EXPECT_EQ(listed, (std::vector<std::string>{"db/a", "db/b", "db/c", "db/nightly", "db9/backup"}));
    EXPECT_EQ(all["next"], nullptr);
    EXPECT_EQ(all["checks"][1]["state"], "failed");
    EXPECT_EQ(all["checks"][4]["state"], "new") << "watched before its first run";
    EXPECT_EQ(all["checks"][4]["lastRun"], nullptr);
    // A cron schedule is answered as it was written, whereas an interval is answered with "every"
    // before it.
    EXPECT_EQ(answer("/api/v1/checks/db9/backup")["schedule"], "30 2 * * *");

    // The five names are read again two at a time, which takes pages of 2, 2 and 1.
    std::vector<std::string> paged;
    std::string before;
    // The bound keeps a cursor that never ends from hanging the test; the comparison after the
    // loop would then fail.
    for (int round = 0; round < 10; ++round) {
        // The cursor goes back into the query exactly as it came, without percent-encoding.
        const Json page = answer("/api/v1/checks", "limit=2" + (before.empty() ? "" : "&before=" + before));
        EXPECT_LE(page["checks"].size(), 2u);
        for (const auto& check : page["checks"])
            paged.push_back(check["host"].get<std::string>() + "/" + check["name"].get<std::string>());
        if (page["next"].is_null())
            break;
        before = page["next"].get<std::string>();
    }
    // Joined together, the pages must equal the single long list, so nothing is repeated or
    // skipped where two pages meet.
    EXPECT_EQ(paged, listed);

    EXPECT_THAT(answer("/api/v1/checks", "before=zz", 400)["error"].get<std::string>(),
                HasSubstr("not a cursor"));
    answer("/api/v1/checks", "limit=0", 400);
    // A parameter this list does not know is refused rather than ignored.
    answer("/api/v1/checks", "state=up", 400);
    EXPECT_EQ(answer("/api/v1/checks/db/none", "", 404)["error"], "no check watches this name");
    // The path lacks its name part, so it matches no resource.
    answer("/api/v1/checks/db", "", 404);
}

TEST_P(CheckViewsTest, RunsOfANameNewestFirstInPages) {
    // The name holds the two UTF-8 bytes of an a-umlaut and the host holds a slash, so the request
    // path below works only if its parts are split before they are decoded.
    publish(runRows("n\xC3\xA4me", "r1", t0, t0 + 60, "exited", "0", "db/1"));
    publish(runRows("n\xC3\xA4me", "r2", t0 + 100, t0 + 101, "killed", "9", "db/1"));
    publish(runRows("n\xC3\xA4me", "r3", t0 + 200, 0, "", "", "db/1"));
    // Each part of the path is percent-encoded on its own, "/" included.
    const Json runs = answer("/api/v1/names/db%2F1/n%C3%A4me/runs");
    ASSERT_EQ(runs["runs"].size(), 3u);
    EXPECT_EQ(runs["next"], nullptr);
    // An open run keeps the same keys with null values. Times are texts holding seconds, as
    // stored.
    EXPECT_EQ(runs["runs"][0], (Json{{"jobId", "r3"}, {"hostName", "node1"}, {"state", "running"},
                                     {"outcome", nullptr}, {"startTime", std::to_string(t0 + 200)},
                                     {"endTime", nullptr}, {"duration", nullptr},
                                     {"exitStatus", nullptr}, {"tStat", nullptr},
                                     {"laterRun", nullptr}, {"lastHeard", nullptr}}));
    // Unlike the times, duration and exitStatus are numbers: 101 - 100 gives 1, and the text "9"
    // becomes 9.
    EXPECT_EQ(runs["runs"][1], (Json{{"jobId", "r2"}, {"hostName", "node1"}, {"state", "finished"},
                                     {"outcome", "failed"}, {"startTime", std::to_string(t0 + 100)},
                                     {"endTime", std::to_string(t0 + 101)}, {"duration", 1},
                                     {"exitStatus", 9}, {"tStat", "killed"},
                                     {"laterRun", nullptr}, {"lastHeard", nullptr}}));
    EXPECT_EQ(runs["runs"][2]["outcome"], "ok");
    EXPECT_EQ(runs["runs"][2]["duration"], 60);

    const Json first = answer("/api/v1/names/db%2F1/n%C3%A4me/runs", "limit=2");
    ASSERT_EQ(first["runs"].size(), 2u);
    // An ASSERT, because reading a null cursor as a string below would throw.
    ASSERT_TRUE(first["next"].is_string());
    const Json second = answer("/api/v1/names/db%2F1/n%C3%A4me/runs",
                               "limit=2&before=" + first["next"].get<std::string>());
    ASSERT_EQ(second["runs"].size(), 1u);
    EXPECT_EQ(second["runs"][0]["jobId"], "r1");
    EXPECT_EQ(second["next"], nullptr);

    EXPECT_EQ(answer("/api/v1/names/db/none/runs", "", 404)["error"], "no such name");
    // A watched name without runs answers 200 with an empty list; a name with neither runs nor a
    // check of its own is the 404 above.
    EXPECT_EQ(answer("/api/v1/names/db9/backup/runs")["runs"], Json::array()) << "watched, no run yet";
    answer("/api/v1/names/db%2F1/n%C3%A4me/runs", "before=x", 400);
    answer("/api/v1/names/db%2F1/n%C3%A4me/runs", "limit=1001", 400);
    answer("/api/v1/names/db%2F1/n%C3%A4me/runs", "since=1", 400);
    // The operation depends on the shape of the path, not on the host and name in it, and needs no
    // store to work out.
    EXPECT_EQ(WebHandler::operation("/api/v1/names/h/n/runs"), "api_runs");
    EXPECT_EQ(WebHandler::operation("/api/v1/checks/h/n"), "api_check");
    EXPECT_EQ(WebHandler::operation("/api/v1/checks"), "api_checks");
}

// Runs each test above once per backend, with the backend's name in the test's name.
INSTANTIATE_TEST_SUITE_P(Stores, CheckViewsTest, ::testing::ValuesIn(tolv::test::allBackends),
                         tolv::test::backendName);

} // namespace
} // namespace vrk::servlet
