// A job's steps and tasks ("42.0", "42.1.0"), its later runs ("42#1") and the outcome filter,
// through the handler over a real store of either kind: the detail lists the steps in the order of
// their ids and fails with any of them, a failed run points at its latest later run, and
// outcome=ok|failed keeps the finished jobs of that outcome.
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
    const std::string t = std::to_string(1700000000 + time);
    const std::string end = code ? "'" + t + "','done','" + *code + "'" : "NULL,NULL,NULL";
    return "INSERT into quibJobExOutStandardInfo VALUES ('db','" + name + "','" + id +
           "','node1','/bin/job','alice','" + std::to_string(1700000000) + "'," + end + ",'" + t + "')";
}

class JobFamilyTest : public ::testing::TestWithParam<Backend> {
protected:
    void publish(const std::vector<std::string>& rows) { store.insert(caller, info, rows); }

    Json answer(const std::string& path, const std::string& query = "", int status = 200) {
        HttpRequest request;
        request.method = "GET";
        request.path = path;
        request.query = query;
        const HttpResponse response = web.handle(request);
        EXPECT_EQ(response.status, status) << path << "?" << query << ": " << response.body;
        return Json::parse(response.body);
    }

    std::set<std::string> ids(const std::string& query) {
        std::set<std::string> out;
        const Json all = answer("/api/v1/jobs", query);
        for (const auto& job : all["jobs"])
            out.insert(job["jobId"].get<std::string>());
        return out;
    }

    std::vector<std::string> stepIds(const Json& job) {
        std::vector<std::string> out;
        for (const auto& step : job["steps"])
            out.push_back(step["jobId"].get<std::string>() + "=" +
                          (step["outcome"].is_null() ? step["state"].get<std::string>()
                                                     : step["outcome"].get<std::string>()));
        return out;
    }

    const Caller caller;
    WorkDir dir;
    TestDatabase database{GetParam(), dir.path()};
    Store store{openBackend(database.location()), parseTableFile(shippedTables), QueryLimits()};
    long long info = store.registerProducer(caller, "quibJobExOutStandardInfo", "", 0, 3600000, "");
    JobViews views{store};
    Evaluator evaluator{store, std::make_shared<CheckSet>(), Seconds(3600), nullptr};
    CheckViews checks{views, evaluator};
    Metrics metrics;
    WebHandler web{views, metrics, &checks};
};

TEST_P(JobFamilyTest, TheDetailListsStepsAndTasksByIdAndFailsWithAnyOfThem) {
    publish({infoRow("42", "0", 1), infoRow("42.10", "0", 2), infoRow("42.2", "0", 3),
             infoRow("42.1.0", "0", 4), infoRow("42.1.1", "3", 5), infoRow("42.batch", std::nullopt, 6),
             infoRow("420", "1", 7), infoRow("42x1", "1", 8), infoRow("42.0", "0", 9, "other"),
             infoRow("7", "0", 10), infoRow("7.0", "0", 11), infoRow("9", std::nullopt, 12),
             infoRow("9.0", "2", 13), infoRow("a_b", "0", 14), infoRow("aXb.0", "1", 15),
             infoRow("A_b.0", "1", 16)});
    const Json job = answer("/api/v1/jobs/db/nightly/42");
    EXPECT_EQ(stepIds(job), (std::vector<std::string>{"42.1.0=ok", "42.1.1=failed", "42.2=ok",
                                                       "42.10=ok", "42.batch=running"}))
        << "numbers as numbers; 420, 42x1 and another name's 42.0 are no steps";
    EXPECT_EQ(job["outcome"], "failed") << "42.1.1 failed, though 42 itself ended ok";
    EXPECT_EQ(job["retCode"], "0");
    const Json& step = job["steps"][1];
    EXPECT_EQ(step, (Json{{"jobId", "42.1.1"}, {"state", "finished"}, {"outcome", "failed"},
                          {"startTime", "1700000000"}, {"endTime", "1700000005"}, {"tStat", "done"},
                          {"retCode", "3"}, {"hostName", "node1"}}));

    EXPECT_EQ(answer("/api/v1/jobs/db/nightly/7")["outcome"], "ok") << "every step ok";
    EXPECT_EQ(answer("/api/v1/jobs/db/nightly/9")["outcome"], "failed") << "a failed step, job running";
    EXPECT_EQ(answer("/api/v1/jobs/db/nightly/9")["state"], "running");
    EXPECT_EQ(stepIds(answer("/api/v1/jobs/db/nightly/a_b")), std::vector<std::string>())
        << "_ is no wildcard and case counts";
    EXPECT_EQ(answer("/api/v1/jobs/db/nightly/420")["steps"], Json::array());
    const Json list = answer("/api/v1/jobs", "limit=100");
    ASSERT_EQ(list["jobs"].size(), 16u);
    for (const auto& listed : list["jobs"]) {
        EXPECT_FALSE(listed.contains("steps")) << "the list carries no steps";
        if (listed["jobId"] == "42") {
            EXPECT_EQ(listed["outcome"], "ok") << "the list has the job's own outcome";
        }
    }
}

TEST_P(JobFamilyTest, AFailedRunPointsAtItsLatestLaterRun) {
    publish({infoRow("42", "1", 1), infoRow("42#1", "1", 2), infoRow("42#2", std::nullopt, 3),
             infoRow("42#x", "0", 4), infoRow("5", "1", 5), infoRow("5#1", "0", 6, "other"),
             infoRow("6#1", "1", 7), infoRow("6", "2", 8), infoRow("8", "0", 9), infoRow("8#1", "0", 10),
             infoRow("1%", "1", 11), infoRow("10#1", "0", 12)});
    const auto later = [&](const std::string& id) { return answer("/api/v1/jobs/db/nightly/" + id)["laterRun"]; };
    EXPECT_EQ(later("42"), "42#2");
    EXPECT_EQ(later("42%231"), "42#2");
    EXPECT_EQ(later("42%232"), nullptr) << "running, and nothing later";
    EXPECT_EQ(later("5"), nullptr) << "another name's 5#1";
    EXPECT_EQ(later("6%231"), nullptr) << "6 is earlier than 6#1, whatever arrived first";
    EXPECT_EQ(later("6"), "6#1");
    EXPECT_EQ(later("8"), nullptr) << "only failed runs";
    EXPECT_EQ(later("1%25"), nullptr) << "% is no wildcard";
    std::map<std::string, Json> listed;
    const Json list = answer("/api/v1/jobs", "limit=100");
    for (const auto& job : list["jobs"])
        listed[job["jobId"].get<std::string>()] = job["laterRun"];
    EXPECT_EQ(listed.at("42"), "42#2");
    EXPECT_EQ(listed.at("42#1"), "42#2");
    EXPECT_EQ(listed.at("6"), "6#1");
    EXPECT_EQ(listed.at("8"), nullptr);
    EXPECT_EQ(answer("/api/v1/jobs/db/nightly/42")["outcome"], "failed") << "the field keeps its value";

    const Json runs = answer("/api/v1/names/db/nightly/runs", "limit=100");
    std::map<std::string, Json> ofRuns;
    for (const auto& run : runs["runs"])
        ofRuns[run["jobId"].get<std::string>()] = run["laterRun"];
    EXPECT_EQ(ofRuns.at("42"), "42#2");
    EXPECT_EQ(ofRuns.at("6"), "6#1");
    EXPECT_EQ(ofRuns.at("8"), nullptr);
}

TEST_P(JobFamilyTest, TheOutcomeFilterKeepsFinishedJobsOfThatOutcome) {
    publish({infoRow("ok1", "0", 1), infoRow("bad1", "3", 2), infoRow("run1", std::nullopt, 3),
             infoRow("odd", "RetCode", 4), infoRow("bad2", "-1", 5), infoRow("ok2", "+0", 6)});
    EXPECT_EQ(ids("outcome=ok"), (std::set<std::string>{"ok1", "ok2"}));
    EXPECT_EQ(ids("outcome=failed"), (std::set<std::string>{"bad1", "bad2"}));
    EXPECT_EQ(ids("outcome=failed&q=2"), (std::set<std::string>{"bad2"}));
    EXPECT_EQ(ids("outcome=failed&state=running"), std::set<std::string>());
    EXPECT_EQ(ids("outcome=failed&state=finished"), (std::set<std::string>{"bad1", "bad2"}));
    std::vector<std::string> paged;
    std::string before;
    for (int round = 0; round < 10; ++round) {
        const Json page = answer("/api/v1/jobs", "outcome=failed&limit=1" + (before.empty() ? "" : "&before=" + before));
        for (const auto& job : page["jobs"])
            paged.push_back(job["jobId"].get<std::string>());
        if (page["next"].is_null())
            break;
        before = page["next"].get<std::string>();
    }
    EXPECT_EQ(paged, (std::vector<std::string>{"bad2", "bad1"}));
    EXPECT_THAT(answer("/api/v1/jobs", "outcome=lost", 400)["error"].get<std::string>(),
                HasSubstr("outcome must be ok or failed"));
    answer("/api/v1/jobs", "outcome=ok&outcome=ok", 400);
}

INSTANTIATE_TEST_SUITE_P(Stores, JobFamilyTest, ::testing::ValuesIn(tolv::test::allBackends),
                         tolv::test::backendName);

} // namespace
} // namespace vrk::servlet
