// The SLURM site integration on the fixture's cluster: in its partition "monitored" every batch
// script runs under tolv-run without naming it (tolv-spank.so, heartbeats of 1 s), and the
// EpilogSlurmctld publishes how SLURM ended each job (slurm/endCause); and the "slurm" messages
// of what SLURM tells a run about itself.
#include "SlurmJob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <pwd.h>
#include <unistd.h>

namespace tolv::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

class SlurmSiteTest : public SlurmJobTest {
protected:
    void SetUp() override {
        SlurmJobTest::SetUp();
        if (!TOLV_SLURM_SPANK) {
            GTEST_SKIP() << "tolv-spank.so is not built: <slurm/spank.h> (libslurm-dev) was not found";
        }
        workDir = props.path(); // the epilog publishes the end causes of these jobs
    }

    /// The slurm/endCause messages stored: job id and value, in job id order, once there are
    /// `expected` (the epilog publishes them a moment after the job's end).
    Stored endCauses(const Stored& expected) const {
        return awaitRows("SELECT quibJobId, value FROM quibJobExOutMessage WHERE kind = 'slurm' AND "
                         "name = 'endCause' ORDER BY quibJobId",
                         expected);
    }

    std::string message(const std::string& id, const std::string& kind, const std::string& name) const {
        const Stored found = queryDatabase(db, "SELECT value FROM quibJobExOutMessage WHERE quibJobId = '" + id +
                                                   "' AND kind = '" + kind + "' AND name = '" + name + "'");
        return found.empty() ? "" : found[0][0].value_or("");
    }

    std::string monitored() const { return "-p monitored -J site"; }
};

// A plain script, ending each way: what tolv-run records and what SLURM does. A script that SLURM
// ends runs its last command with exec: SLURM signals every process of the job one by one, and a
// shell whose child went first would go on and exit with a status of its own.
TEST_F(SlurmSiteTest, APlainScriptIsMonitoredWithItsEndAndSlurmsEndCause) {
    struct Case {
        const char* name;
        const char* script;
        bool cancelled; // scancel once it has started
        std::string tStat;
        std::string retCode;
        std::string endCause;
    };
    const Case cases[] = {
        {"ok", "echo hello; sleep 1.5", false, "exited", "0", "COMPLETED"},
        {"failed", "echo hello; exit 3", false, "exited", "3", "FAILED"},
        {"cancelled", "echo hello; exec sleep 60", true, "killed", "15", "CANCELLED"},
    };
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        ids.push_back(submit(monitored(), c.script));
    }
    Stored ends;
    Stored causes;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(awaitText("out-" + ids[i], "hello\n")) << err(ids[i]);
        if (cases[i].cancelled) {
            slurm("scancel " + ids[i]);
        }
        ASSERT_TRUE(awaitEnd(ids[i]).ended);
        ends.push_back(row(ids[i], "site", cases[i].tStat, cases[i].retCode));
        causes.push_back({ids[i], cases[i].endCause});
    }
    std::sort(causes.begin(), causes.end()); // as the rows come: in the text order of the ids
    std::sort(ends.begin(), ends.end());
    EXPECT_EQ(endCauses(causes), causes);
    EXPECT_EQ(endRows(), ends);
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(out(id), "hello\n") << "the script's output is its own";
        EXPECT_THAT(message(id, "run", "command"), HasSubstr("/slurm_script"));
        EXPECT_EQ(message(id, "slurm", "partition"), "monitored");
        EXPECT_EQ(message(id, "stdout", "1"), "hello");
    }
    EXPECT_NE(message(ids[0], "run", "heartbeat"), "") << "heartbeats of a second";
}

TEST_F(SlurmSiteTest, EachTaskOfAnArrayIsARunOfItsOwn) {
    const std::string id = submit("-a 1-2 " + monitored(), "exit $SLURM_ARRAY_TASK_ID");
    ASSERT_TRUE(awaitEnd(id).ended);
    const Stored causes = {{id + "_1", "FAILED"}, {id + "_2", "FAILED"}};
    EXPECT_EQ(endCauses(causes), causes);
    EXPECT_EQ(endRows(), (Stored{row(id + "_1", "site", "exited", "1"), row(id + "_2", "site", "exited", "2")}));
}

// A job that opts out, and a job of a partition the integration does not name, run as they are.
TEST_F(SlurmSiteTest, OnlyThePartitionsNamedAndNotTheJobsThatOptOut) {
    const std::string optedOut = submit(monitored() + " --export=ALL,TOLV_SLURM=off", "echo $PPID");
    const std::string elsewhere = submit("-J site", "echo $PPID");
    const std::string watched = submit(monitored(), "true");
    for (const std::string& id : {optedOut, elsewhere, watched}) {
        ASSERT_TRUE(awaitEnd(id).ended);
    }
    const Stored causes = {{watched, "COMPLETED"}};
    EXPECT_EQ(endCauses(causes), causes) << "none for runs the servlet does not hold";
    EXPECT_EQ(endRows(), (Stored{row(watched, "site", "exited", "0")}));
    EXPECT_EQ(queryDatabase(db, "SELECT count(*) FROM quibJobExOutStandardInfo WHERE quibJobId <> '" + watched + "'"),
              (Stored{{"0"}}));
    EXPECT_NE(fileText(dir.file("out-" + elsewhere)), "");
}

// The time limit ends the script and tolv-run with it; SLURM calls it TIMEOUT. Takes a minute.
TEST_F(SlurmSiteTest, TheTimeLimitIsTheEndCause) {
    const std::string id = submit("--time=1 " + monitored(), "echo hello; exec sleep 300");
    const JobEnd end = awaitEnd(id, 110s);
    ASSERT_TRUE(end.ended);
    const Stored start = queryDatabase(db, "SELECT startTime FROM quibJobExOutStandardInfo WHERE quibJobId = '" + id + "'");
    ASSERT_FALSE(start.empty()) << err(id);
    EXPECT_EQ(message(id, "slurm", "expectedEnd"), std::to_string(std::stoll(start[0][0].value_or("0")) + 60));
    EXPECT_THAT(end.states, ElementsAre(HasSubstr("TIMEOUT")));
    const Stored causes = {{id, "TIMEOUT"}};
    EXPECT_EQ(endCauses(causes), causes);
    EXPECT_EQ(endRows(), (Stored{row(id, "site", "killed", "15")}));
}

class SlurmIdentityTest : public SlurmJobTest {};

// What SLURM tells a run of itself, tolv-run named in the script as anywhere else.
TEST_F(SlurmIdentityTest, SlurmTellsTheRunItsUserPartitionNodesAndExpectedEnd) {
    const std::string id = submit("-J ident --time=5", "exec " TOLV_RUN_PATH " -- true");
    ASSERT_TRUE(awaitEnd(id).ended);
    const Stored start = queryDatabase(db, "SELECT startTime FROM quibJobExOutStandardInfo WHERE quibJobId = '" + id +
                                               "' AND endTime IS NULL");
    ASSERT_EQ(start.size(), 1u) << err(id);
    const passwd* user = getpwuid(getuid());
    ASSERT_NE(user, nullptr);
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    char cwd[4096] = {};
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string shortHost = std::string(host).substr(0, std::string(host).find('.'));
    const Stored expected = {{"user", user->pw_name},
                             {"partition", "debug"},
                             {"nodeList", "localhost"},
                             {"nodeName", "localhost"},
                             {"cluster", "tolvtest"},
                             {"submitDir", cwd},
                             {"submitHost", shortHost},
                             {"expectedEnd", std::to_string(std::stoll(start[0][0].value_or("0")) + 5 * 60)}};
    EXPECT_EQ(queryDatabase(db, "SELECT name, value FROM quibJobExOutMessage WHERE quibJobId = '" + id +
                                    "' AND kind = 'slurm' ORDER BY rowid"),
              expected);
}

} // namespace
} // namespace tolv::test
