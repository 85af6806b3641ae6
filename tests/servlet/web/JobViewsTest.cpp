// The web side in-process: a store (SQLite and PostgreSQL), the job views over it, and the
// handler's answers (JSON, statuses, headers) to the requests a browser or a script would send.
#include "JobProcess.h" // WorkDir
#include "web/JobViews.h"
#include "metrics/Metrics.h"
#include "store/ShippedTables.h"
#include "Backends.h"
#include "store/Store.h"
#include "TestDatabase.h"
#include "web/WebHandler.h"

#include <gmock/gmock.h>

#include <atomic>
#include <set>
#include <thread>

namespace vrk::servlet {
namespace {

using testing::HasSubstr;
using tolv::test::Backend;
using tolv::test::TestDatabase;
using tolv::test::WorkDir;

// An absent value becomes the bare word NULL, while an empty string becomes a quoted empty
// literal; the two are stored as different things.
std::string sqlValue(const std::optional<std::string>& value) {
    return value ? tolv::test::sqlLiteral(*value) : "NULL";
}

// A standard-info row: a start row unless ended().
struct InfoRow {
    // Only the id has to be given. The setters below return the row itself, so calls can be
    // chained inside the argument of infoInsert(), where the temporary still lives.
    explicit InfoRow(std::string id) : jobId(std::move(id)) {}
    // Turns the row into an end row but leaves the update time alone. A start and an end row may
    // therefore carry the same update time, and then their order of arrival decides which is
    // newer.
    InfoRow& ended(std::string time, std::string code) {
        endTime = std::move(time);
        retCode = std::move(code);
        return *this;
    }
    // Sets the update time, by which rows are ordered before arrival is looked at.
    InfoRow& at(std::string time) {
        updateTime = std::move(time);
        return *this;
    }
    // Sets the first two columns, which together with the job id identify a job.
    InfoRow& on(std::string databaseHost, std::string databaseName = "nightly") {
        host = std::move(databaseHost);
        name = std::move(databaseName);
        return *this;
    }

    std::string jobId;
    std::string host = "db";
    std::string name = "nightly";
    // Whether this is set decides if the row is an end row; infoInsert() derives the end state
    // from it.
    std::optional<std::string> endTime;
    std::optional<std::string> retCode;
    // All rows share this time unless at() is called, so by default the row stored last is the
    // newest.
    std::string updateTime = "1700000000";
    std::string startTime = "1700000000";
};

std::string infoInsert(const InfoRow& row) {
    // The values are quoted by sqlLiteral(), so tests may use names with quotes, slashes or other
    // special characters. The end state is "done" for an end row and NULL otherwise.
    return "INSERT into quibJobExOutStandardInfo VALUES (" + tolv::test::sqlLiteral(row.host) + "," +
           tolv::test::sqlLiteral(row.name) + "," + tolv::test::sqlLiteral(row.jobId) + ",'node1','/bin/job','alice'," +
           tolv::test::sqlLiteral(row.startTime) + "," + sqlValue(row.endTime) + "," +
           (row.endTime ? "'done'" : "NULL") + "," + sqlValue(row.retCode) + "," +
           tolv::test::sqlLiteral(row.updateTime) + ")";
}

// A message row of any kind, as tolv-run writes its notes and output lines.
std::string kindInsert(const std::string& jobId, const std::string& kind, const std::string& name,
                       const std::string& value, const std::string& updateTime = "1700000002") {
    // The host and name are fixed to the defaults of InfoRow, so a message belongs to the job
    // whose row was built with the same id.
    return "INSERT into quibJobExOutMessage VALUES ('db','nightly'," + tolv::test::sqlLiteral(jobId) + "," +
           tolv::test::sqlLiteral(kind) + "," + tolv::test::sqlLiteral(name) + "," + tolv::test::sqlLiteral(value) + "," +
           tolv::test::sqlLiteral(updateTime) + ")";
}

// Writes a message of the kind "test", which is neither a run note nor an output line, so it shows
// up only as an ordinary message.
std::string messageInsert(const std::string& jobId, const std::string& name,
                          const std::string& value, const std::string& updateTime = "1700000001",
                          const std::string& host = "db") {
    return "INSERT into quibJobExOutMessage VALUES (" + tolv::test::sqlLiteral(host) + ",'nightly'," +
           tolv::test::sqlLiteral(jobId) + ",'test'," + tolv::test::sqlLiteral(name) + "," + tolv::test::sqlLiteral(value) + "," +
           tolv::test::sqlLiteral(updateTime) + ")";
}

HttpRequest get(const std::string& path, const std::string& query = "") {
    HttpRequest request;
    request.method = "GET";
    request.path = path;
    request.query = query;
    return request;
}

// Unlike a server with checks, the handler here is built without them: these tests cover the jobs,
// messages, producers, pages and headers. Each test gets its own directory and database, so ids
// and counts start afresh.
class WebViewsTest : public ::testing::TestWithParam<Backend> {
protected:
    // A producer for each table, with no predicate, never expiring.
    long long producer(const std::string& table, long long interval = 3600000) {
        // The interval is in milliseconds. The default of an hour outlasts any test, while tests
        // that need a lost job pass 300 and then sleep past it.
        return store.registerProducer(caller, table, "", 0, interval, "");
    }

    // Runs one GET and returns the parsed body. It also serves for errors, as those of the API are
    // JSON too.
    Json answer(const std::string& path, const std::string& query = "", int status = 200) {
        const HttpResponse response = web.handle(get(path, query));
        EXPECT_EQ(response.status, status) << path << "?" << query << ": " << response.body;
        EXPECT_EQ(response.contentType, "application/json");
        return Json::parse(response.body);
    }

    // Finds the job in the list rather than through its detail path, so what the tests read from
    // it is the list's view.
    Json jobNamed(const std::string& jobId) {
        // Kept in a variable so that the loop below does not run over part of a destroyed
        // temporary.
        const Json list = answer("/api/v1/jobs", "limit=1000");
        for (const auto& job : list["jobs"]) {
            if (job["jobId"] == jobId)
                return job;
        }
        // The test is marked as failed with the whole list printed, and the caller gets null.
        ADD_FAILURE() << "no job " << jobId << " in " << list;
        return nullptr;
    }

    // The declaration order is the order of construction: the database before the store that opens
    // it, the store before the views, the views before the handler.
    const Caller caller;
    WorkDir dir;
    TestDatabase database{GetParam(), dir.path()};
    Store store{openBackend(database.location()), parseTableFile(shippedTables), QueryLimits()};
    JobViews views{store};
    Metrics metrics;
    WebHandler web{views, metrics};
};

TEST_P(WebViewsTest, StatesOutcomesAndLastMessages) {
    // A job's state depends on the producer that stored its rows, so the jobs meant to be lost get
    // producers of their own: one to destroy and one to let expire.
    const long long info = producer("quibJobExOutStandardInfo");
    const long long messages = producer("quibJobExOutMessage");
    const long long doomed = producer("quibJobExOutStandardInfo");
    const long long silent = producer("quibJobExOutStandardInfo", 300);

    // The start and end rows of "ok" have the same update time, so the end row counts as newer
    // only by arriving later. The code of "placeholder" is not a number, which gives a finished
    // job without an outcome.
    store.insert(caller, info, {infoInsert(InfoRow("ok")),
                        infoInsert(InfoRow("ok").ended("1700000009", "0")),
                        infoInsert(InfoRow("failed")),
                        infoInsert(InfoRow("failed").ended("1700000009", "3")),
                        infoInsert(InfoRow("placeholder").ended("1", "RetCode")),
                        infoInsert(InfoRow("running")),
                        // ended once, then run again under the same id
                        infoInsert(InfoRow("again").ended("1700000005", "1")),
                        infoInsert(InfoRow("again").at("1700000006"))});
    store.insert(caller, doomed, {infoInsert(InfoRow("destroyed"))});
    store.insert(caller, silent, {infoInsert(InfoRow("expired"))});
    store.insert(caller, messages, {messageInsert("running", "counter", "1"),
                            messageInsert("running", "counter", "2")});
    // Withdrawing a producer while its job has no end row makes that job lost at once, without
    // waiting for a lease.
    store.destroy(caller, doomed);
    // 400 ms is past the lease of 300 ms but far below the hour of the other producers, so the
    // next call expires `silent` alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    store.expireProducers();

    struct Case {
        std::string jobId;
        std::string state;
        Json outcome;
    };
    // An outcome needs a usable end code: running and lost jobs have null, and so does the
    // finished one with the placeholder.
    const std::vector<Case> cases = {
        {"ok", "finished", "ok"},         {"failed", "finished", "failed"},
        {"placeholder", "finished", nullptr}, {"running", "running", nullptr},
        {"again", "running", nullptr},    {"destroyed", "lost", nullptr},
        {"expired", "lost", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jobId);
        const Json job = jobNamed(c.jobId);
        EXPECT_EQ(job["state"], c.state);
        EXPECT_EQ(job["outcome"], c.outcome);
    }
    // The newer start row has no end time, and the end time of the older row must not show through
    // it.
    EXPECT_EQ(jobNamed("again")["endTime"], nullptr) << "the newest row gives the fields";
    // Both messages have the update time 1700000001, so the one that arrived last, with the value
    // 2, is the last message.
    EXPECT_EQ(jobNamed("running")["lastMessage"],
              (Json{{"kind", "test"}, {"name", "counter"}, {"value", "2"}, {"updateTime", "1700000001"}}));
    EXPECT_EQ(jobNamed("ok")["lastMessage"], nullptr);
}

// A monitor whose producers expired (an outage, a suspension) registers again and reports: the
// job is running again, though its newest standard-info row is the old producer's start row.
TEST_P(WebViewsTest, ALostJobThatReportsAgainIsRunningAgain) {
    // Three short leases, split so that start rows and heartbeats come from different producers.
    // All of them run out during the sleep below.
    const long long oldInfo = producer("quibJobExOutStandardInfo", 300);
    const long long oldMessages = producer("quibJobExOutMessage", 300);
    const long long gone = producer("quibJobExOutMessage", 300);
    store.insert(caller, oldInfo, {infoInsert(InfoRow("back")), infoInsert(InfoRow("silent")),
                                   infoInsert(InfoRow("ended"))});
    store.insert(caller, oldMessages, {kindInsert("back", "run", "heartbeat", "1"),
                                       kindInsert("silent", "run", "heartbeat", "1")});
    store.insert(caller, gone, {kindInsert("ended", "run", "heartbeat", "1")});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    store.expireProducers();
    // Checked before anything new is stored; otherwise the running state later on could simply
    // mean the job was never lost.
    EXPECT_EQ(jobNamed("back")["state"], "lost");

    const long long newInfo = producer("quibJobExOutStandardInfo");
    const long long newMessages = producer("quibJobExOutMessage");
    // "back" gets only messages from the new producer, no new start row. Its last message coming
    // from a live producer is enough to make it running again.
    store.insert(caller, newMessages, {kindInsert("back", "run", "heartbeat", "9"),
                                       kindInsert("back", "run", "gap", "7"),
                                       kindInsert("ended", "run", "heartbeat", "9")});
    // The end row first, then what the command used and its output; then it withdraws.
    const long long lastMessages = producer("quibJobExOutMessage");
    // The end row of "ended" comes from another producer than its start row, and the two are still
    // taken as one job.
    store.insert(caller, newInfo, {infoInsert(InfoRow("ended").ended("1700000010", "4").at("1700000010"))});
    store.insert(caller, lastMessages, {kindInsert("ended", "run", "maxrss", "51200"),
                                        kindInsert("ended", "stdout", "1", "last words")});
    // The withdrawal takes away the producer of the job's last message. A job with an end row has
    // to stay finished and must not turn lost.
    store.destroy(caller, lastMessages);

    struct Case {
        std::string jobId;
        std::string state;
        Json outcome;
    };
    const std::vector<Case> cases = {
        {"back", "running", nullptr},      // its new producer stored its last message
        {"silent", "lost", nullptr},       // nobody reported again
        {"ended", "finished", "failed"},   // the end row, though output came after it
    };
    // List and detail are both asked, so the two must agree on the state.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jobId);
        EXPECT_EQ(jobNamed(c.jobId)["state"], c.state);
        EXPECT_EQ(jobNamed(c.jobId)["outcome"], c.outcome);
        EXPECT_EQ(answer("/api/v1/jobs/db/nightly/" + c.jobId)["state"], c.state);
    }
    // Asks with the state filter and returns the ids found, to check that the filter follows the
    // same rule as the state field shown.
    const auto ids = [&](const std::string& state) {
        std::set<std::string> out;
        const Json list = answer("/api/v1/jobs", "state=" + state);
        for (const auto& job : list["jobs"])
            out.insert(job["jobId"]);
        return out;
    };
    EXPECT_EQ(ids("running"), (std::set<std::string>{"back"}));
    EXPECT_EQ(ids("lost"), (std::set<std::string>{"silent"}));
    EXPECT_EQ(ids("finished"), (std::set<std::string>{"ended"}));
    // The heartbeat stored beside the gap is left out, as it marks no interruption.
    EXPECT_EQ(answer("/api/v1/jobs/db/nightly/back")["run"]["gaps"],
              (Json::array({{{"kind", "gap"}, {"value", "7"}, {"updateTime", "1700000002"}}})));
}

// The detail's run: output lines per stream oldest first, the gaps and what the command used,
// of the latest run only; the messages list leaves the output lines out.
TEST_P(WebViewsTest, TheDetailShowsTheLatestRunsOutputGapsAndUsage) {
    const long long info = producer("quibJobExOutStandardInfo");
    const long long messages = producer("quibJobExOutMessage");
    // Room for far more rows than the test stores, so none is pushed out before the detail is
    // read.
    store.setBufferSize(caller, messages, 10000);
    store.setBufferSize(caller, info, 10000);
    // Start rows of other jobs first: the two tables count their arrivals apart, and the run's
    // messages arrive with lower numbers than its start row.
    std::vector<std::string> others;
    // With 30 rows ahead of it, the start row of "r" has a higher arrival number in its table than
    // the messages have in theirs. Comparing the two numbers to decide which messages belong to
    // the run would lose them.
    for (int i = 0; i < 30; ++i)
        others.push_back(infoInsert(InfoRow("other" + std::to_string(i))));
    store.insert(caller, info, others);
    // A first run under the same id, already ended. Its output line and its maxrss of 1, stored
    // next, must not appear in the detail of the second run.
    store.insert(caller, info, {infoInsert(InfoRow("r")), infoInsert(InfoRow("r").ended("1700000001", "0"))});
    store.insert(caller, messages, {kindInsert("r", "stdout", "1", "an earlier run's line"),
                                    kindInsert("r", "run", "maxrss", "1")});
    // The second run: its start row, then a gap, then the end row before everything else.
    store.insert(caller, info, {infoInsert(InfoRow("r").at("1700000005"))});
    // Of these four notes the heartbeat is the one that must not be listed among the gaps.
    store.insert(caller, messages, {kindInsert("r", "run", "heartbeat", "1", "1700000006"),
                                    kindInsert("r", "run", "suspended", "6", "1700000007"),
                                    kindInsert("r", "run", "gap", "8", "1700000008"),
                                    kindInsert("r", "run", "dropped", "3", "1700000008")});
    // The run has ended before its usage and output arrive, so the detail cannot stop collecting
    // at the end row.
    store.insert(caller, info, {infoInsert(InfoRow("r").ended("1700000009", "0").at("1700000009"))});
    const std::string ended = "1700000009";
    std::vector<std::string> rows = {kindInsert("r", "run", "maxrss", "51234", ended),
                                     kindInsert("r", "run", "cpuUser", "0.250", ended),
                                     kindInsert("r", "run", "cpuSystem", "0.030", ended),
                                     kindInsert("r", "run", "wall", "4.001", ended)};
    // Lines in no particular order, numbers past 9 (sorted as numbers, not texts), markup.
    for (const char* number : {"10", "9", "11", "x"})
        rows.push_back(kindInsert("r", "stdout", number, std::string("out ") + number, ended));
    // The markup and the quotes have to come back unchanged: the JSON carries the text as it is
    // and does not turn it into HTML.
    rows.push_back(kindInsert("r", "stderr", "2", "<b>err</b> & 'q'", ended));
    rows.push_back(kindInsert("r", "stderr", "1", "", ended));
    rows.push_back(kindInsert("r", "output", "1", "merged", ended));
    store.insert(caller, messages, rows);

    const Json job = answer("/api/v1/jobs/db/nightly/r");
    EXPECT_EQ(job["state"], "finished");
    EXPECT_EQ(job["outcome"], "ok");
    // Builds the expected array of lines in the order given, so the comparison below checks the
    // sorting too.
    const auto lines = [](std::vector<std::pair<std::string, std::string>> pairs) {
        Json out = Json::array();
        for (const auto& [number, text] : pairs)
            out.push_back({{"number", number}, {"text", text}});
        return out;
    };
    // As texts, "10" and "11" would come before "9". The "x", which is no number, comes last
    // without being dropped.
    EXPECT_EQ(job["run"]["output"],
              (Json::array({{{"stream", "stdout"},
                             {"lines", lines({{"9", "out 9"}, {"10", "out 10"}, {"11", "out 11"}, {"x", "out x"}})}},
                            {{"stream", "stderr"},
                             {"lines", lines({{"1", ""}, {"2", "<b>err</b> & 'q'"}})}},
                            {{"stream", "output"}, {"lines", lines({{"1", "merged"}})}}})));
    // Ordered by update time; "gap" and "dropped" share 1700000008 and keep the order they arrived
    // in.
    EXPECT_EQ(job["run"]["gaps"],
              (Json::array({{{"kind", "suspended"}, {"value", "6"}, {"updateTime", "1700000007"}},
                            {{"kind", "gap"}, {"value", "8"}, {"updateTime", "1700000008"}},
                            {{"kind", "dropped"}, {"value", "3"}, {"updateTime", "1700000008"}}})));
    // The figures are answered as the texts that were stored, so "0.250" keeps its last zero. The
    // maxrss is that of the second run, not the 1 of the first.
    EXPECT_EQ(job["run"]["usage"],
              (Json{{"maxrss", "51234"}, {"cpuUser", "0.250"}, {"cpuSystem", "0.030"}, {"wall", "4.001"}}));

    // A multiset, so the number of messages counts as well as their kinds. The nine notes are one
    // from the first run and eight from the second: unlike the detail, this list covers both runs.
    std::multiset<std::string> kinds;
    const Json listed = answer("/api/v1/jobs/db/nightly/r/messages", "limit=1000");
    for (const auto& m : listed["messages"])
        kinds.insert(m["kind"].get<std::string>());
    EXPECT_EQ(kinds, (std::multiset<std::string>{"run", "run", "run", "run", "run", "run", "run",
                                                 "run", "run"}))
        << "notes stay in the list, output lines do not: " << listed;
}

TEST_P(WebViewsTest, JobObjectsHaveTheDocumentedFieldsAndTheDetailMatchesTheList) {
    // SQLite keeps any bytes; PostgreSQL refuses a text that is not UTF-8 when it is stored.
    const bool sqlite = GetParam() == Backend::sqlite;
    // The byte FF never occurs in UTF-8. PostgreSQL gets a plain letter instead, so the rest of
    // the test can run on both.
    const std::string hostByte = sqlite ? "\xFF" : "x";
    const long long info = producer("quibJobExOutStandardInfo");
    // The second row is written out by hand because it has NULL in columns that InfoRow always
    // fills, such as the start time. Its update time of 1 makes it the older job.
    store.insert(caller, info, {infoInsert(InfoRow("7 8").on("db/1", "n\xC3\xA4me")),
                                "INSERT into quibJobExOutStandardInfo VALUES "
                                "('db','nightly','bad','" + hostByte +
                                    "','p',NULL,NULL,NULL,NULL,NULL,'1')"});
    const Json list = answer("/api/v1/jobs");
    ASSERT_EQ(list["jobs"].size(), 2u);
    EXPECT_EQ(list["next"], nullptr);
    // The order is checked along with the names, since the keys are compared as vectors.
    const std::vector<std::string> keys = {"databaseHost", "databaseName", "jobId", "hostName",
                                           "execPath",     "execUser",     "startTime", "endTime",
                                           "tStat",        "retCode",      "updateTime", "state",
                                           "outcome",      "lastMessage",  "laterRun"};
    for (const auto& job : list["jobs"]) {
        std::vector<std::string> found;
        for (const auto& item : job.items())
            found.push_back(item.key());
        EXPECT_EQ(found, keys);
    }
    const Json bad = answer("/api/v1/jobs/db/nightly/bad");
    // Only SQLite was given the invalid byte. The expected bytes EF BF BD are U+FFFD in UTF-8.
    if (sqlite) {
        EXPECT_EQ(bad["hostName"], "\xEF\xBF\xBD") << "a byte that is not UTF-8 is written as U+FFFD";
    }
    EXPECT_EQ(bad["startTime"], nullptr);

    // Each part of the path is percent-encoded on its own, "/" included.
    Json detail = answer("/api/v1/jobs/db%2F1/n%C3%A4me/7%208");
    // An ASSERT, because the lines below read and then remove the field.
    ASSERT_TRUE(detail.contains("run")) << "the detail adds the run's output and notes";
    // A run without notes still has each of the keys, with empty arrays and nulls, so a client
    // need not test whether they exist.
    EXPECT_EQ(detail["run"], (Json{{"output", Json::array()},
                                   {"gaps", Json::array()},
                                   {"usage", {{"maxrss", nullptr}, {"cpuUser", nullptr},
                                              {"cpuSystem", nullptr}, {"wall", nullptr}}}}));
    EXPECT_EQ(detail["steps"], Json::array());
    // Once the two fields that only the detail has are removed, the rest must equal the object in
    // the list.
    detail.erase("run");
    detail.erase("steps");
    EXPECT_EQ(detail, list["jobs"][0]) << "newest first: 'bad' has the older update time";
    // Unescaped, the slash in the host splits it into two path parts, and no resource has that
    // shape.
    answer("/api/v1/jobs/db/1/n%C3%A4me/7%208", "", 404);
    EXPECT_EQ(answer("/api/v1/jobs/db/nightly/none", "", 404)["error"], "no such job");
    // The messages of an unknown job are a 404, not an empty list that would look like a silent
    // job.
    answer("/api/v1/jobs/db/nightly/none/messages", "", 404);
}

TEST_P(WebViewsTest, MessagesComeNewestFirstInPagesThatMeet) {
    const long long info = producer("quibJobExOutStandardInfo");
    const long long messages = producer("quibJobExOutMessage");
    store.insert(caller, info, {infoInsert(InfoRow("7"))});
    std::vector<std::string> rows;
    // The 23 messages have the same update time, so their order comes from arrival alone.
    for (int i = 0; i < 23; ++i)
        rows.push_back(messageInsert("7", "counter", std::to_string(i)));
    // This message was stored last, so it would be the first one listed if messages were not
    // limited to their job.
    rows.push_back(messageInsert("8", "counter", "other job"));
    store.insert(caller, messages, rows);

    std::vector<std::string> values;
    std::string before;
    // 23 messages in pages of five need five requests, the last giving three. The bound of ten
    // ends the loop if the cursor does not.
    for (int page = 0; page < 10; ++page) {
        const Json answered = answer("/api/v1/jobs/db/nightly/7/messages",
                                     "limit=5" + (before.empty() ? "" : "&before=" + before));
        EXPECT_LE(answered["messages"].size(), 5u);
        for (const auto& m : answered["messages"])
            values.push_back(m["value"]);
        if (answered["next"].is_null())
            break;
        // Checked on pages that have a successor; on the last one `next` is null and the loop has
        // ended.
        EXPECT_EQ(answered["messages"].back()["seq"], answered["next"])
            << "a message's seq is the cursor after it";
        before = answered["next"];
    }
    // Counts down from 22 to 0, which is newest first. A message lost or repeated at a page edge
    // would break the match.
    std::vector<std::string> expected;
    for (int i = 22; i >= 0; --i)
        expected.push_back(std::to_string(i));
    EXPECT_EQ(values, expected);
}

TEST_P(WebViewsTest, PagingWhileRowsArriveNeverRepeatsOrSkipsAJob) {
    const long long info = producer("quibJobExOutStandardInfo");
    store.setBufferSize(caller, info, 100000);
    // The jobs that exist before paging starts. These must all be seen, whatever arrives
    // meanwhile.
    std::set<std::string> before;
    std::vector<std::string> rows;
    for (int i = 0; i < 300; ++i) {
        // Few distinct update times, so that ties are broken by arrival.
        rows.push_back(infoInsert(InfoRow("old" + std::to_string(i)).at("17000000" + std::to_string(10 + i % 7))));
        before.insert("old" + std::to_string(i));
    }
    store.insert(caller, info, rows);

    // Written by this thread and read by the writer, hence atomic.
    std::atomic<bool> stop{false};
    // The writer registers a producer of its own and stores jobs while the main thread pages
    // through the same store.
    std::thread writer([&] {
        const long long other = producer("quibJobExOutStandardInfo");
        store.setBufferSize(caller, other, 100000);
        for (int i = 0; i < 2000 && !stop; ++i) {
            // The new times end in 10 to 18 and the old ones in 10 to 16, so new jobs land on both
            // sides of the cursor. A cursor that counted rows would shift with each of them.
            store.insert(caller, other, {infoInsert(InfoRow("new" + std::to_string(i)).at("17000000" + std::to_string(10 + i % 9)))});
        }
    });
    std::vector<std::string> seen;
    std::string cursor;
    // Enough pages for every old job and every new one the writer can add.
    bool ended = false;
    // At most 300 old and 2000 new jobs exist, or 329 pages of seven, so the bound is reached only
    // if the list does not end.
    for (int page = 0; page < 1000 && !ended; ++page) {
        const Json answered =
            answer("/api/v1/jobs", "limit=7" + (cursor.empty() ? "" : "&before=" + cursor));
        for (const auto& job : answered["jobs"])
            seen.push_back(job["jobId"]);
        ended = answered["next"].is_null();
        if (!ended)
            cursor = answered["next"];
    }
    // Set before the join so that the writer stops early instead of storing all its 2000 rows. The
    // join has to come before the thread object is destroyed, as destroying a joinable std::thread
    // ends the program.
    stop = true;
    writer.join();
    EXPECT_TRUE(ended) << "the list did not end";

    // Duplicates vanish in the set, so equal sizes mean that no job was listed twice.
    const std::set<std::string> unique(seen.begin(), seen.end());
    EXPECT_EQ(unique.size(), seen.size()) << "a job was listed twice";
    // Nothing is asked of the new jobs, because whether one is seen depends on where it landed
    // when its page was read.
    for (const auto& job : before)
        EXPECT_TRUE(unique.count(job)) << job << " was skipped";
}

TEST_P(WebViewsTest, FiltersByStateAndByTextTakenLiterally) {
    const long long info = producer("quibJobExOutStandardInfo");
    // Host 3 contains the characters "%" and "_"; host 4 is what the same text would also match if
    // they worked as wildcards.
    store.insert(caller, info, {infoInsert(InfoRow("1").on("Alpha")),
                        infoInsert(InfoRow("2").on("beta").ended("9", "0")),
                        infoInsert(InfoRow("3").on("100%_done")),
                        infoInsert(InfoRow("4").on("1000xdone"))});
    const auto ids = [&](const std::string& query) {
        std::set<std::string> out;
        const Json list = answer("/api/v1/jobs", query);
        for (const auto& job : list["jobs"])
            out.insert(job["jobId"]);
        return out;
    };
    // The search ignores case: "ALPH" finds the host "Alpha".
    EXPECT_EQ(ids("q=ALPH"), (std::set<std::string>{"1"}));
    // The query decodes to "%_". Taken as a pattern it would match any text that is not empty, and
    // so all four jobs.
    EXPECT_EQ(ids("q=%25_"), (std::set<std::string>{"3"})) << "% and _ are no wildcards";
    EXPECT_EQ(ids("state=finished"), (std::set<std::string>{"2"}));
    // Both filters apply together: host 3 and host 4 contain "done" and have no end row, while job
    // 2 has ended.
    EXPECT_EQ(ids("state=running&q=done"), (std::set<std::string>{"3", "4"}));
    EXPECT_EQ(ids("state=lost"), (std::set<std::string>{}));
}

TEST_P(WebViewsTest, AStateFilterPagesThroughManyJobsOfTheOtherState) {
    const long long running = producer("quibJobExOutStandardInfo");
    const long long gone = producer("quibJobExOutStandardInfo");
    store.setBufferSize(caller, gone, 1000);
    std::set<std::string> expected;
    // Remainder 5 after division by 12 picks 5, 17, 29, 41 and 53: five running jobs, with eleven
    // others between each two of them.
    for (int i = 0; i < 60; ++i) {
        const std::string id = std::to_string(i);
        if (i % 12 == 5) {
            store.insert(caller, running, {infoInsert(InfoRow("run" + id))});
            expected.insert("run" + id);
        } else {
            store.insert(caller, gone, {infoInsert(InfoRow("lost" + id))});
        }
    }
    // Turns the 55 jobs of this producer into lost ones in one step, after the rows are already
    // mixed with the running ones.
    store.destroy(caller, gone);
    std::vector<std::string> seen;
    std::string cursor;
    for (int page = 0; page < 100; ++page) {
        const Json answered = answer("/api/v1/jobs", "state=running&limit=2" +
                                                         (cursor.empty() ? "" : "&before=" + cursor));
        // A page may hold fewer jobs than asked for, so the loop goes by `next` and not by the
        // size of the page.
        EXPECT_LE(answered["jobs"].size(), 2u);
        for (const auto& job : answered["jobs"]) {
            EXPECT_EQ(job["state"], "running");
            seen.push_back(job["jobId"]);
        }
        if (answered["next"].is_null())
            break;
        cursor = answered["next"];
    }
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
    // The set above hides repeats; the count shows them.
    EXPECT_EQ(seen.size(), expected.size());
}

TEST_P(WebViewsTest, BadParametersAre400WithAnError) {
    // The limits 0 and 1001 lie just outside the accepted range of 1 to 1000. The other cases
    // cover repeated and unknown parameters, malformed cursors, a number too large for an integer,
    // and a parameter on a path that takes none.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/api/v1/jobs", "limit=0"},
        {"/api/v1/jobs", "limit=1001"},
        {"/api/v1/jobs", "limit=ten"},
        {"/api/v1/jobs", "limit=-1"},
        {"/api/v1/jobs", "limit=5&limit=6"},
        {"/api/v1/jobs", "state=done"},
        {"/api/v1/jobs", "before=garbage"},
        {"/api/v1/jobs", "before=12-4"},
        {"/api/v1/jobs", "before=12-zz"},
        {"/api/v1/jobs", "before=99999999999999999999999-"},
        {"/api/v1/jobs", "sort=name"},
        {"/api/v1/jobs", "q=" + std::string(257, 'x')},
        {"/api/v1/jobs/db/nightly/7", "limit=1"},
        {"/api/v1/jobs/db/nightly/7/messages", "before=x"},
        {"/api/v1/producers", "limit=1e3"},
        {"/api/v1/producers", "before=-5"},
    };
    for (const auto& [path, query] : cases) {
        SCOPED_TRACE(path + "?" + query);
        const Json error = answer(path, query, 400);
        // An ASSERT, since reading the text of anything but a string would throw on the next line.
        ASSERT_TRUE(error["error"].is_string());
        EXPECT_FALSE(error["error"].get<std::string>().empty());
    }
}

TEST_P(WebViewsTest, ProducersShowTheirLeaseAndRowsHighestIdFirst) {
    // A lease of 60 seconds, unlike the other producer's hour, so the figures checked below can
    // come from this one only.
    const long long messages = producer("quibJobExOutMessage", 60000);
    const long long info = producer("quibJobExOutStandardInfo");
    store.insert(caller, messages, {messageInsert("7", "a", "1"), messageInsert("7", "a", "2")});
    store.setBufferSize(caller, messages, 50);

    // Pages of one producer, to check the order and the cursor together.
    const Json first = answer("/api/v1/producers", "limit=1");
    ASSERT_EQ(first["producers"].size(), 1u);
    ASSERT_TRUE(first["next"].is_string());
    const Json rest = answer("/api/v1/producers", "before=" + first["next"].get<std::string>());
    ASSERT_EQ(rest["producers"].size(), 1u);
    EXPECT_EQ(rest["next"], nullptr);
    // The test does not assume which registration got the higher id; it checks only that the
    // higher one comes first.
    EXPECT_EQ(first["producers"][0]["id"], std::max(messages, info));
    EXPECT_EQ(rest["producers"][0]["id"], std::min(messages, info));

    const Json p = (messages > info ? first : rest)["producers"][0];
    EXPECT_EQ(p["tableName"], "quibJobExOutMessage");
    EXPECT_EQ(p["terminationInterval"], 60000);
    // The time left falls while the test runs, so it is checked as a range: up to ten seconds may
    // have passed on a slow machine.
    EXPECT_GT(p["timeLeft"].get<long long>(), 50000);
    EXPECT_LE(p["timeLeft"].get<long long>(), 60000);
    EXPECT_EQ(p["bufferSize"], 50);
    // Two rows were stored; the buffer size of 50 is a limit and not a count.
    EXPECT_EQ(p["rowsKept"], 2);
}

TEST_P(WebViewsTest, AnswersCarryTheSafetyHeadersAndOnlyGetIsServed) {
    // Looks a header up by its exact name. A missing one gives "(none)", which makes the
    // comparison fail with a readable text. Both returns must be std::string for the lambda's type
    // to be deduced.
    const auto header = [](const HttpResponse& response, const std::string& name) {
        for (const auto& [n, v] : response.headers) {
            if (n == name)
                return v;
        }
        return std::string("(none)");
    };
    struct Case {
        std::string path;
        int status;
        std::string contentType;
        std::string cache;
    };
    // Pages and static files may be cached but must be checked again before use; API answers and
    // errors must not be stored. The page of job 7 is 200 although no such job exists, so the page
    // is served without looking the job up.
    const std::vector<Case> cases = {
        {"/", 200, "text/html; charset=utf-8", "no-cache"},
        {"/jobs/db/nightly/7", 200, "text/html; charset=utf-8", "no-cache"},
        {"/producers", 200, "text/html; charset=utf-8", "no-cache"},
        {"/static/app.js", 200, "text/javascript; charset=utf-8", "no-cache"},
        {"/static/style.css", 200, "text/css; charset=utf-8", "no-cache"},
        {"/static/none.js", 404, "text/plain; charset=utf-8", "no-store"},
        {"/api/v1/jobs", 200, "application/json", "no-store"},
        {"/api/v1/other", 404, "application/json", "no-store"},
        {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "no-store"},
        {"/healthz", 200, "text/plain; charset=utf-8", "no-store"},
        {"/jobs/db/nightly", 404, "text/plain; charset=utf-8", "no-store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const HttpResponse response = web.handle(get(c.path));
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.contentType, c.contentType);
        // The protective headers are expected on the 404s as well as on the good answers.
        EXPECT_EQ(header(response, "Content-Security-Policy"),
                  "default-src 'self'; frame-ancestors 'none'");
        EXPECT_EQ(header(response, "X-Frame-Options"), "DENY");
        EXPECT_EQ(header(response, "X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(header(response, "Cache-Control"), c.cache);
    }
    EXPECT_EQ(web.handle(get("/healthz")).body, "ok\n");
    // The path is one that GET serves, so the refusal is due to the method alone. The Allow header
    // names the method that works.
    HttpRequest post = get("/api/v1/jobs");
    post.method = "POST";
    const HttpResponse refused = web.handle(post);
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(header(refused, "Allow"), "GET");
}

// Not parameterized, as it needs a server it can stop: it starts a PostgreSQL of its own instead
// of using the fixture.
TEST(WebViewsOnAStoppedDatabase, AnswerServiceUnavailableWithTheReason) {
    WorkDir dir;
    tolv::test::PostgresServer server(dir.path());
    Store store(openBackend(server.conninfo()), parseTableFile(shippedTables), QueryLimits());
    JobViews views(store);
    Metrics metrics;
    WebHandler web(views, metrics);
    // Shows that the store works before the halt, so that the 503 below can be put down to the
    // stopped server.
    ASSERT_EQ(web.handle(get("/healthz")).status, 200);
    server.halt();
    const HttpResponse health = web.handle(get("/healthz"));
    EXPECT_EQ(health.status, 503);
    // More than one character, so that a lone newline does not pass for a reason.
    EXPECT_GT(health.body.size(), 1u) << "the reason";
    // The API answers the outage in its own form, a JSON object with an error text, instead of
    // letting an exception out of the handler.
    const HttpResponse jobs = web.handle(get("/api/v1/jobs"));
    EXPECT_EQ(jobs.status, 503) << jobs.body;
    EXPECT_TRUE(Json::parse(jobs.body)["error"].is_string());
    server.resume();
    // The same store and handler serve again once the database is back, without being built anew.
    EXPECT_EQ(web.handle(get("/api/v1/jobs")).status, 200);
}

// Runs the fixture's tests once for each backend; the test on a stopped database above is separate
// and runs once.
INSTANTIATE_TEST_SUITE_P(Stores, WebViewsTest, ::testing::ValuesIn(tolv::test::allBackends),
                         tolv::test::backendName);

} // namespace
} // namespace vrk::servlet
