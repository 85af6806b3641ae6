// A job's steps and tasks ("42.0", "42.1.0"), its later runs ("42#1"), the runs SLURM requeued
// and the outcome filter, through the handler over a real store of either kind: the detail lists
// the steps in the order of their ids, the detail and the list fail with any of them, a failed run
// points at its latest later run and reads requeued, so does one whose end cause is REQUEUED, and
// outcome= keeps the jobs of that outcome.
#include "JobProcess.h" // WorkDir
#include "Backends.h"
#include "TestDatabase.h"
#include "checks/Evaluator.h"
#include "metrics/Metrics.h"
#include "store/ShippedTables.h"
#include "store/Store.h"
#include "store/TableFile.h"
#include "web/CheckViews.h"
#include "web/WebHandler.h"

#include <gmock/gmock.h>

#include <set>

namespace vrk::servlet {
namespace {

using testing::HasSubstr;
using tolv::test::Backend;
using tolv::test::TestDatabase;
using tolv::test::WorkDir;

// A start row, or an end row with `code` when given; `time` orders the rows.
std::string infoRow(const std::string& id, const std::optional<std::string>& code, int time,
                    const std::string& name = "nightly") {
    // The update time of the row, and for an end row its end time too. The start time is the same
    // for all rows, so only `time` tells older from newer.
    const std::string t = std::to_string(1700000000 + time);
    // The end time, end state and exit code are set together or are NULL together. "0" here means
    // an end row that succeeded, std::nullopt a start row.
    const std::string end = code ? "'" + t + "','done','" + *code + "'" : "NULL,NULL,NULL";
    return "INSERT into quibJobExOutStandardInfo VALUES ('db','" + name + "','" + id +
           "','node1','/bin/job','alice','" + std::to_string(1700000000) + "'," + end + ",'" + t + "')";
}

// A message row of the job `id`, stored at `time` (seconds after 1700000000).
std::string messageRow(const std::string& id, const std::string& kind, const std::string& name,
                       const std::string& value, int time = 0) {
    // The values go in unescaped, so they must hold no single quote.
    return "INSERT into quibJobExOutMessage VALUES ('db','nightly','" + id + "','" + kind + "','" + name +
           "','" + value + "','" + std::to_string(1700000000 + time) + "')";
}

// Holds one producer for each of the two tables, and helpers that reduce an answer to the few
// values a test compares: a map from job id to one field, a set of ids, or a list of steps.
class JobFamilyTest : public ::testing::TestWithParam<Backend> {
protected:
    void publish(const std::vector<std::string>& rows) { store.insert(caller, info, rows); }
    void note(const std::vector<std::string>& rows) { store.insert(caller, messages, rows); }
    // The default of 100 puts the note after the common start time of the runs, so it belongs to
    // the current run; a negative time puts it before.
    void endCause(const std::string& id, const std::string& cause, int time = 100) {
        note({messageRow(id, "slurm", "endCause", cause, time)});
    }

    // `field` of each member of the list `members` that `path` answers, by job id.
    std::map<std::string, Json> byId(const std::string& path, const std::string& query,
                                     const char* members, const char* field) {
        std::map<std::string, Json> out;
        // The answer is kept in a variable because a loop directly over `answer(...)[members]`
        // would, before C++23, read from a temporary already destroyed.
        const Json list = answer(path, query);
        for (const auto& member : list[members])
            out[member["jobId"].get<std::string>()] = member[field];
        // The map is keyed by id alone, so jobs of different names with the same id would fall
        // together, the last one winning.
        return out;
    }
    // Reads a single page, large enough for the jobs these tests store.
    std::map<std::string, Json> listedOutcomes() { return byId("/api/v1/jobs", "limit=1000", "jobs", "outcome"); }
    std::map<std::string, Json> runOutcomes(const std::string& query = "limit=100") {
        return byId("/api/v1/names/db/nightly/runs", query, "runs", "outcome");
    }
    // The caller must escape the id itself: "5#1" is passed as "5%231".
    Json detailOutcome(const std::string& escapedId) {
        return answer("/api/v1/jobs/db/nightly/" + escapedId)["outcome"];
    }

    Json answer(const std::string& path, const std::string& query = "", int status = 200) {
        HttpRequest request;
        request.method = "GET";
        request.path = path;
        request.query = query;
        const HttpResponse response = web.handle(request);
        EXPECT_EQ(response.status, status) << path << "?" << query << ": " << response.body;
        return Json::parse(response.body);
    }

    // Reads one page and forgets the order, so it suits tests of which jobs match, not of how they
    // are sorted.
    std::set<std::string> ids(const std::string& query) {
        std::set<std::string> out;
        const Json all = answer("/api/v1/jobs", query);
        for (const auto& job : all["jobs"])
            out.insert(job["jobId"].get<std::string>());
        return out;
    }

    // Gives each step as "id=outcome", or "id=state" while it has no outcome, such as
    // "42.batch=running". The order of the answer is kept, as the tests check it.
    std::vector<std::string> stepIds(const Json& job) {
        std::vector<std::string> out;
        for (const auto& step : job["steps"])
            out.push_back(step["jobId"].get<std::string>() + "=" +
                          (step["outcome"].is_null() ? step["state"].get<std::string>()
                                                     : step["outcome"].get<std::string>()));
        return out;
    }

    // The order of declaration matters: each member is built from ones above it and is destroyed
    // before them.
    const Caller caller;
    WorkDir dir;
    TestDatabase database{GetParam(), dir.path()};
    Store store{openBackend(database.location()), parseTableFile(shippedTables), QueryLimits()};
    long long info = store.registerProducer(caller, "quibJobExOutStandardInfo", "", 0, 3600000, "");
    long long messages = store.registerProducer(caller, "quibJobExOutMessage", "", 0, 3600000, "");
    JobViews views{store};
    // The check set is empty, which shows that the list of a name's runs needs no configured
    // check. No clock is passed either, as nothing here turns on a schedule.
    Evaluator evaluator{store, std::make_shared<CheckSet>(), Seconds(3600), nullptr};
    CheckViews checks{views, evaluator};
    Metrics metrics;
    WebHandler web{views, metrics, &checks};
};

TEST_P(JobFamilyTest, TheDetailListsStepsAndTasksByIdAndItAndTheListFailWithAnyOfThem) {
    // Besides real steps, the rows hold near misses: ids that merely begin like 42, a 42.0 under
    // another name, and ids that differ from a_b in one character or in case. The near misses of
    // a_b failed, so taking one for a step would also turn that job's outcome to failed.
    publish({infoRow("42", "0", 1), infoRow("42.10", "0", 2), infoRow("42.2", "0", 3),
             infoRow("42.1.0", "0", 4), infoRow("42.1.1", "3", 5), infoRow("42.batch", std::nullopt, 6),
             infoRow("420", "1", 7), infoRow("42x1", "1", 8), infoRow("42.0", "0", 9, "other"),
             infoRow("7", "0", 10), infoRow("7.0", "0", 11), infoRow("9", std::nullopt, 12),
             infoRow("9.0", "2", 13), infoRow("a_b", "0", 14), infoRow("aXb.0", "1", 15),
             infoRow("A_b.0", "1", 16), infoRow("5", "0", 17), infoRow("5#1", "0", 18),
             infoRow("5.0#1", "4", 19), infoRow("5.0", "0", 20), infoRow("8", "0", 21),
             infoRow("8.0", "1", 22), infoRow("8.0", "0", 23)});
    const Json job = answer("/api/v1/jobs/db/nightly/42");
    // Sorted as text, 42.10 would come before 42.2. The step "batch" is not a number and comes
    // after the numbered ones. The deeper ids 42.1.0 and 42.1.1 are listed flat among the others.
    EXPECT_EQ(stepIds(job), (std::vector<std::string>{"42.1.0=ok", "42.1.1=failed", "42.2=ok",
                                                       "42.10=ok", "42.batch=running"}))
        << "numbers as numbers; 420, 42x1 and another name's 42.0 are no steps";
    EXPECT_EQ(job["outcome"], "failed") << "42.1.1 failed, though 42 itself ended ok";
    // The failure of a step changes the outcome but leaves the job's own stored code as it was.
    EXPECT_EQ(job["retCode"], "0");
    // The second step, 42.1.1, was stored with time 5, hence the end time 1700000005. A step
    // carries fewer fields than a job.
    const Json& step = job["steps"][1];
    EXPECT_EQ(step, (Json{{"jobId", "42.1.1"}, {"state", "finished"}, {"outcome", "failed"},
                          {"startTime", "1700000000"}, {"endTime", "1700000005"}, {"tStat", "done"},
                          {"retCode", "3"}, {"hostName", "node1"}}));

    EXPECT_EQ(answer("/api/v1/jobs/db/nightly/7")["outcome"], "ok") << "every step ok";
    EXPECT_EQ(answer("/api/v1/jobs/db/nightly/9")["outcome"], "failed") << "a failed step, job running";
    // State and outcome are separate answers: a job may still be running and already count as
    // failed.
    EXPECT_EQ(answer("/api/v1/jobs/db/nightly/9")["state"], "running");
    // In a LIKE pattern "_" would match the X of aXb.0, and SQLite's LIKE ignores the case of
    // ASCII letters, so A_b.0 would match as well.
    EXPECT_EQ(stepIds(answer("/api/v1/jobs/db/nightly/a_b")), std::vector<std::string>())
        << "_ is no wildcard and case counts";
    EXPECT_EQ(answer("/api/v1/jobs/db/nightly/420")["steps"], Json::array());
    EXPECT_EQ(stepIds(answer("/api/v1/jobs/db/nightly/5")), std::vector<std::string>{"5.0=ok"})
        << "5.0#1 is a step of run 5#1";
    // The run number comes after the step number, so the steps of run 5#1 end in "#1" and do not
    // begin with "5#1".
    EXPECT_EQ(stepIds(answer("/api/v1/jobs/db/nightly/5%231")), std::vector<std::string>{"5.0#1=failed"});
    // 8.0 has two end rows, code 1 at time 22 and code 0 at time 23. The newer one counts.
    EXPECT_EQ(detailOutcome("8"), "ok") << "the newest row of 8.0 ended ok";

    const Json list = answer("/api/v1/jobs", "limit=100");
    // 23 rows were stored, but the two of 8.0 are one job. Steps count as jobs of their own in
    // this list.
    ASSERT_EQ(list["jobs"].size(), 22u);
    for (const auto& listed : list["jobs"])
        EXPECT_FALSE(listed.contains("steps")) << "the list carries no steps";
    const std::map<std::string, Json> listed = listedOutcomes();
    // Compares the outcome in the list with the one in the detail, over jobs with good, failed and
    // missing steps.
    for (const char* id : {"42", "7", "9", "5", "5#1", "8", "a_b", "420"}) {
        SCOPED_TRACE(id);
        std::string escaped = id;
        // A "#" in the path has to be sent as %23. Replacing the first one is enough, since no id
        // here has two.
        if (const auto hash = escaped.find('#'); hash != std::string::npos)
            escaped.replace(hash, 1, "%23");
        EXPECT_EQ(listed.at(id), detailOutcome(escaped)) << "the list says what the detail says";
    }
    // The loop above would also pass if list and detail were wrong in the same way, so some
    // outcomes are checked against fixed values.
    EXPECT_EQ(listed.at("42"), "failed");
    EXPECT_EQ(listed.at("9"), "failed") << "running, a step failed";
    EXPECT_EQ(listed.at("5#1"), "failed");
    EXPECT_EQ(listed.at("5"), "ok");
}

TEST_P(JobFamilyTest, AFailedRunPointsAtItsLatestLaterRun) {
    // Later runs are recognised by a number after "#", so 42#x is not one. 6#1 is stored before 6
    // to tell run number from arrival. As a pattern, the "%" in 1% would match 10#1.
    publish({infoRow("42", "1", 1), infoRow("42#1", "1", 2), infoRow("42#2", std::nullopt, 3),
             infoRow("42#x", "0", 4), infoRow("5", "1", 5), infoRow("5#1", "0", 6, "other"),
             infoRow("6#1", "1", 7), infoRow("6", "2", 8), infoRow("8", "0", 9), infoRow("8#1", "0", 10),
             infoRow("1%", "1", 11), infoRow("10#1", "0", 12)});
    // Takes the id already escaped and returns a copy of the field, as the answer it comes from is
    // gone when the lambda ends.
    const auto later = [&](const std::string& id) { return answer("/api/v1/jobs/db/nightly/" + id)["laterRun"]; };
    // The pointer goes to the last run, 42#2, and skips 42#1. That 42#2 is still running makes no
    // difference.
    EXPECT_EQ(later("42"), "42#2");
    EXPECT_EQ(later("42%231"), "42#2");
    EXPECT_EQ(later("42%232"), nullptr) << "running, and nothing later";
    EXPECT_EQ(later("5"), nullptr) << "another name's 5#1";
    EXPECT_EQ(later("6%231"), nullptr) << "6 is earlier than 6#1, whatever arrived first";
    EXPECT_EQ(later("6"), "6#1");
    EXPECT_EQ(later("8"), nullptr) << "only failed runs";
    EXPECT_EQ(later("1%25"), nullptr) << "% is no wildcard";
    // The same links must appear in the list, where many jobs are answered at once.
    const std::map<std::string, Json> listed = byId("/api/v1/jobs", "limit=100", "jobs", "laterRun");
    EXPECT_EQ(listed.at("42"), "42#2");
    EXPECT_EQ(listed.at("42#1"), "42#2");
    EXPECT_EQ(listed.at("6"), "6#1");
    EXPECT_EQ(listed.at("8"), nullptr);
    // Code 1 alone would read failed; having a later run turns that into requeued.
    EXPECT_EQ(detailOutcome("42"), "requeued") << "it ran again";
    EXPECT_EQ(detailOutcome("42%231"), "requeued");
    EXPECT_EQ(detailOutcome("6"), "requeued");
    EXPECT_EQ(detailOutcome("8"), "ok") << "a run that ended ok stays ok";
    EXPECT_EQ(detailOutcome("6%231"), "failed") << "the latest run";

    const std::map<std::string, Json> ofRuns = byId("/api/v1/names/db/nightly/runs", "limit=100", "runs", "laterRun");
    EXPECT_EQ(ofRuns.at("42"), "42#2");
    EXPECT_EQ(ofRuns.at("6"), "6#1");
    EXPECT_EQ(ofRuns.at("8"), nullptr);
    // The runs of one name are a third place that gives the outcome, and must agree with the list
    // and the detail.
    const std::map<std::string, Json> outcomes = runOutcomes();
    EXPECT_EQ(outcomes.at("42"), "requeued");
    EXPECT_EQ(outcomes.at("6"), "requeued");
    EXPECT_EQ(outcomes.at("6#1"), "failed");
    // Pages of one run, each without the later runs of its run: still requeued.
    std::map<std::string, Json> paged;
    std::string before;
    // "nightly" has 11 distinct ids here, so 20 rounds are more than enough and still end the loop
    // if the cursor does not.
    for (int round = 0; round < 20; ++round) {
        const std::string query = "limit=1" + (before.empty() ? "" : "&before=" + before);
        // The page is asked for twice, here for its outcomes and below for its cursor. Nothing is
        // stored in between, so both see the same rows.
        const std::map<std::string, Json> page = runOutcomes(query);
        paged.insert(page.begin(), page.end());
        const Json next = answer("/api/v1/names/db/nightly/runs", query)["next"];
        if (next.is_null())
            break;
        before = next.get<std::string>();
    }
    // If the outcome were worked out from the runs on the page alone, 42 would read failed here,
    // since 42#2 is on another page.
    EXPECT_EQ(paged, outcomes);
}

// SLURM's epilog publishes slurm/endCause REQUEUED for a run it requeued: the run reads requeued at
// once, before any later run exists, and neither its killing (killed 15) nor that of its steps
// fails it. A REQUEUED of an earlier run of the same id does not count.
TEST_P(JobFamilyTest, ARunWhoseEndCauseIsRequeuedReadsRequeued) {
    // infoRow() writes "done" as the end state; this writes an end row with "killed" and signal 15
    // instead.
    const auto killed = [](const std::string& id, int time) {
        return "INSERT into quibJobExOutStandardInfo VALUES ('db','nightly','" + id +
               "','node1','/bin/job','alice','1700000000','" + std::to_string(1700000000 + time) +
               "','killed','15','" + std::to_string(1700000000 + time) + "')";
    };
    // The step is killed just before its job, so both the job's own end and its step's would make
    // it fail.
    publish({infoRow("42", std::nullopt, 1), infoRow("42.0", std::nullopt, 2), killed("42.0", 3), killed("42", 4)});
    endCause("42", "REQUEUED");
    // The same killed end as 42 but with another cause, which shows that the cause decides and not
    // the signal.
    publish({infoRow("43", std::nullopt, 5), killed("43", 6)});
    endCause("43", "TIMEOUT");
    endCause("44", "REQUEUED", -10); // of an earlier run: the id was used again after it
    // The note above is stamped 1699999990, ten seconds before this run's start at 1700000000, so
    // it must not excuse the code 3.
    publish({infoRow("44", std::nullopt, 7), infoRow("44", "3", 8)});
    publish({infoRow("46", "0", 10)});
    endCause("46", "REQUEUED"); // ended ok: not failed, stays ok
    // Lost: the producers of its rows are gone.
    const long long lostInfo = store.registerProducer(caller, "quibJobExOutStandardInfo", "", 0, 3600000, "");
    // Job 47 gets producers of its own so that destroying them leaves the other jobs alone. Its
    // message producer has to go too, because a live producer behind a job's last message keeps
    // the job running.
    const long long lostMessages = store.registerProducer(caller, "quibJobExOutMessage", "", 0, 3600000, "");
    store.insert(caller, lostInfo, {infoRow("47", std::nullopt, 11)});
    store.insert(caller, lostMessages, {messageRow("47", "slurm", "endCause", "REQUEUED", 100)});
    store.destroy(caller, lostInfo);
    store.destroy(caller, lostMessages);

    const std::map<std::string, Json> listed = listedOutcomes();
    EXPECT_EQ(listed.at("42"), "requeued") << "killed by the requeue, steps too";
    EXPECT_EQ(detailOutcome("42"), "requeued");
    EXPECT_EQ(answer("/api/v1/jobs/db/nightly/42")["laterRun"], nullptr) << "the next run is still pending";
    EXPECT_EQ(listed.at("43"), "failed");
    EXPECT_EQ(listed.at("44"), "failed") << "the note was of an earlier run";
    EXPECT_EQ(listed.at("46"), "ok");
    EXPECT_EQ(listed.at("47"), "requeued") << "lost, and requeued";
    // The outcome does not hide the state: the job is still shown as lost although it reads
    // requeued.
    EXPECT_EQ(answer("/api/v1/jobs/db/nightly/47")["state"], "lost");
    // The filter must find both kinds: 42, which has an end row, and 47, which never got one.
    EXPECT_EQ(ids("outcome=requeued"), (std::set<std::string>{"42", "47"}));
    EXPECT_EQ(ids("outcome=failed"), (std::set<std::string>{"42.0", "43", "44"}))
        << "42.0, killed by the requeue too, is a job of its own";

    // The runs of the name take the end cause into account in the same way as the list of jobs.
    const std::map<std::string, Json> runs = runOutcomes();
    EXPECT_EQ(runs.at("42"), "requeued");
    EXPECT_EQ(runs.at("43"), "failed");
    EXPECT_EQ(runs.at("47"), "requeued");
}

TEST_P(JobFamilyTest, TheOutcomeFilterKeepsTheJobsOfThatOutcome) {
    // The odd codes matter here: "RetCode" is no number and gives no outcome, "-1" is a failure,
    // and "+0" counts as zero. ok3 and run2 fail through a step, and bad3 has a later run that is
    // still open.
    publish({infoRow("ok1", "0", 1), infoRow("bad1", "3", 2), infoRow("run1", std::nullopt, 3),
             infoRow("odd", "RetCode", 4), infoRow("bad2", "-1", 5), infoRow("ok2", "+0", 6),
             infoRow("ok3", "0", 7), infoRow("ok3.0", "2", 8), infoRow("run2", std::nullopt, 9),
             infoRow("run2.1", "1", 10), infoRow("bad3", "1", 11), infoRow("bad3#1", std::nullopt, 12)});
    EXPECT_EQ(ids("outcome=ok"), (std::set<std::string>{"ok1", "ok2"})) << "ok3's step failed";
    // A failed step appears beside the job it fails, since each is a job in this list. bad3 is
    // absent because it reads requeued.
    EXPECT_EQ(ids("outcome=failed"), (std::set<std::string>{"bad1", "bad2", "ok3", "ok3.0", "run2", "run2.1"}));
    // Both filters must hold: ok2 has the 2 but ended ok. ok3.0 failed with code 2, yet the text
    // search does not look at the code.
    EXPECT_EQ(ids("outcome=failed&q=2"), (std::set<std::string>{"bad2", "run2", "run2.1"}));
    // run2 has no end row of its own, so its state stays running while its step makes it failed.
    EXPECT_EQ(ids("outcome=failed&state=running"), std::set<std::string>{"run2"}) << "a step failed";
    EXPECT_EQ(ids("outcome=failed&state=finished"),
              (std::set<std::string>{"bad1", "bad2", "ok3", "ok3.0", "run2.1"}));
    EXPECT_EQ(ids("outcome=requeued"), std::set<std::string>{"bad3"});
    std::vector<std::string> paged;
    std::string before;
    // Six jobs match, so pages of one end well within ten rounds.
    for (int round = 0; round < 10; ++round) {
        const Json page = answer("/api/v1/jobs", "outcome=failed&limit=1" + (before.empty() ? "" : "&before=" + before));
        for (const auto& job : page["jobs"])
            paged.push_back(job["jobId"].get<std::string>());
        if (page["next"].is_null())
            break;
        before = page["next"].get<std::string>();
    }
    // Newest first, from time 10 down to time 2. To get from ok3 to bad2 the page has to pass over
    // ok2, stored between them, without ending early.
    EXPECT_EQ(paged, (std::vector<std::string>{"run2.1", "run2", "ok3.0", "ok3", "bad2", "bad1"}));
    // "lost" is a state and not an outcome, so it is refused with the accepted values named.
    EXPECT_THAT(answer("/api/v1/jobs", "outcome=lost", 400)["error"].get<std::string>(),
                HasSubstr("outcome must be ok, failed or requeued"));
    // A parameter given twice is refused even when both values are the same.
    answer("/api/v1/jobs", "outcome=ok&outcome=ok", 400);
}

// The same expectations hold for each backend, though the two databases match and sort text
// differently.
INSTANTIATE_TEST_SUITE_P(Stores, JobFamilyTest, ::testing::ValuesIn(tolv::test::allBackends),
                         tolv::test::backendName);

} // namespace
} // namespace vrk::servlet
