// What happens to a run when SLURM does more than start and end it: a suspension longer than
// three heartbeats, a requeue, a node whose slurmd dies with the job (a cluster of the test's
// own), and standard output and error into one file.
#include "SlurmJob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <httplib.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tolv::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\n");
    const std::size_t last = text.find_last_not_of(" \t\n");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

/// A text field of the servlet's view of the job in the Jobs list ("state": running, finished,
/// lost...; "outcome": ok, failed, requeued), once it is `expected`, at most `timeout`; what it
/// was last.
std::string awaitJobField(const ServletProcess& servlet, const std::string& name, const std::string& id,
                          const std::string& field, const std::string& expected, Clock::duration timeout = 20s) {
    httplib::Client client("127.0.0.1", servlet.port());
    client.set_read_timeout(5, 0);
    const std::regex pattern("\"jobId\":\"" + std::regex_replace(id, std::regex("[#]"), "\\$&") +
                             "\"[^{}]*\"" + field + "\":\"([a-z]+)\"");
    std::string value;
    for (const auto deadline = Clock::now() + timeout; value != expected && Clock::now() < deadline;) {
        std::this_thread::sleep_for(200ms);
        const auto reply = client.Get("/api/v1/jobs?q=" + name);
        std::smatch match;
        if (reply && std::regex_search(reply->body, match, pattern)) {
            value = match[1];
        }
    }
    return value;
}

std::string awaitJobState(const ServletProcess& servlet, const std::string& name, const std::string& id,
                          const std::string& expected, Clock::duration timeout = 20s) {
    return awaitJobField(servlet, name, id, "state", expected, timeout);
}

class SlurmEventsTest : public SlurmJobTest {
protected:
    std::string runMessages(const std::string& id, const std::string& name) const {
        std::string values;
        for (const auto& row : queryDatabase(db, "SELECT value FROM quibJobExOutMessage WHERE quibJobId = '" + id +
                                                     "' AND kind = 'run' AND name = '" + name + "' ORDER BY rowid")) {
            values += row[0].value_or("") + " ";
        }
        return values;
    }
};

// Stopped longer than three heartbeats, the producers expire; after the resume tolv-run notes
// the suspension, registers again, and the job ends finished.
TEST_F(SlurmEventsTest, ASuspensionLongerThanThreeHeartbeatsIsNotedAndTheRunEndsWell) {
    const std::string id =
        submit("-J pause", "exec " TOLV_RUN_PATH " --heartbeat 1 -- sh -c 'echo ready; sleep 9; echo done'");
    ASSERT_TRUE(awaitText("out-" + id, "ready\n")) << err(id);
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(trimmed(slurm("scontrol suspend " + id)), "");
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(awaitJobState(servlet, "pause", id, "lost"), "lost") << "expired while stopped";
    ASSERT_EQ(trimmed(slurm("scontrol resume " + id)), "");
    const JobEnd end = awaitEnd(id);
    ASSERT_TRUE(end.ended);
    EXPECT_THAT(end.states, ElementsAre("COMPLETED 0:0"));
    EXPECT_EQ(out(id), "ready\ndone\n");
    EXPECT_EQ(endRows(), (Stored{row(id, "pause", "exited", "0")}));
    EXPECT_EQ(awaitJobState(servlet, "pause", id, "finished"), "finished");
    const std::string suspended = runMessages(id, "suspended");
    ASSERT_FALSE(suspended.empty()) << "a run/suspended note";
    EXPECT_GE(std::stoi(suspended), 4);
    const std::string gap = runMessages(id, "gap");
    ASSERT_FALSE(gap.empty()) << "registered again after the lapse, with the gap noted";
    EXPECT_GE(std::stoi(gap), 4);
}

// A requeued job runs again as a new run, N#1; the first run ends killed, and the epilog tells
// that SLURM requeued it.
TEST_F(SlurmEventsTest, ARequeuedJobIsASecondRunOfItsOwn) {
    workDir = props.path(); // the epilog's end causes
    const std::string id = submit("-J again", "exec " TOLV_RUN_PATH
                                              " -- sh -c 'if [ \"${SLURM_RESTART_COUNT:-0}\" -eq 0 ]; then echo first; exec sleep 60; fi; "
                                              "echo second'");
    ASSERT_TRUE(awaitText("out-" + id, "first\n")) << err(id);
    ASSERT_EQ(trimmed(slurm("scontrol requeue " + id)), "");
    // A requeued job waits two minutes before it may start again: it may at once.
    bool pending = false;
    for (const auto deadline = Clock::now() + 20s; !pending && Clock::now() < deadline;) {
        std::this_thread::sleep_for(200ms);
        pending = slurm("scontrol -o show job " + id).find("JobState=PENDING") != std::string::npos;
    }
    ASSERT_TRUE(pending);
    EXPECT_EQ(awaitJobField(servlet, "again", id, "outcome", "requeued"), "requeued")
        << "while SLURM has it pending: " << err(id);
    ASSERT_EQ(trimmed(slurm("scontrol update JobId=" + id + " StartTime=now")), "");
    const JobEnd end = awaitEnd(id);
    ASSERT_TRUE(end.ended);
    EXPECT_THAT(end.states, ElementsAre("COMPLETED 0:0"));
    EXPECT_EQ(out(id), "second\n");
    const Stored ends = {row(id, "again", "killed", "15"), row(id + "#1", "again", "exited", "0")};
    EXPECT_EQ(awaitRows("SELECT quibJobId, quibDatabaseName, tStat, retCode FROM quibJobExOutStandardInfo "
                        "WHERE endTime IS NOT NULL ORDER BY quibJobId",
                        ends),
              ends)
        << err(id);
    const Stored causes = {{id, "REQUEUED"}, {id + "#1", "COMPLETED"}};
    EXPECT_EQ(awaitRows("SELECT quibJobId, value FROM quibJobExOutMessage WHERE name = 'endCause' ORDER BY quibJobId",
                        causes),
              causes);
}

/// A throwaway cluster of the test's own in `dir` (scripts/slurm-throwaway), stopped when it
/// goes; its EpilogSlurmctld publishes end causes with the .props files of `headPath`.
class OwnCluster {
public:
    OwnCluster(const WorkDir& dir, const std::string& headPath) : dir_(dir.file("cluster")) {
        dir.write("epilog", "#!/bin/sh\nexport SLURM_CONF=" + conf() + " HEAD_PATH=" + headPath +
                                " TOLV_NOTE=" TOLV_NOTE_PATH " TOLV_SLURM_EPILOG_LOG=" + dir.file("epilog.log") +
                                "\nexec " TOLV_SLURM_EPILOG "\n");
        chmod(dir.file("epilog").c_str(), 0755);
        // SLURM ends a batch job that its node, registering, does not report, once the job has
        // not been seen for BatchStartTimeout and a message timeout (10 s): 12 s.
        dir.write("extra.conf", "EpilogSlurmctld=" + dir.file("epilog") + "\nBatchStartTimeout=2\n");
        started_ = slurm("env SLURM_THROWAWAY_EXTRA=" + dir.file("extra.conf") + " " TOLV_SLURM_THROWAWAY " start " +
                             dir_ + " " + std::to_string(getpid()),
                         conf())
                       .find("slurm.conf") != std::string::npos;
    }
    ~OwnCluster() { slurm(TOLV_SLURM_THROWAWAY " stop " + dir_, conf()); }
    OwnCluster(const OwnCluster&) = delete;
    OwnCluster& operator=(const OwnCluster&) = delete;

    bool started() const { return started_; }
    std::string conf() const { return dir_ + "/slurm.conf"; }
    pid_t slurmd() const {
        const std::string text = trimmed(fileText(privateDir() + "/run/slurmd.pid"));
        return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
    }
    /// The daemons' logs, for a failure's message.
    std::string logs() const {
        return fileText(privateDir() + "/log/slurmctld.log") + fileText(privateDir() + "/log/slurmd.log");
    }

private:
    std::string privateDir() const { return trimmed(fileText(dir_ + "/private")); }

    std::string dir_;
    bool started_ = false;
};

/// Kills every process of the session `session` with SIGKILL; how many it found (zombies, whose
/// parents have yet to reap them, left out).
int killSession(pid_t session) {
    int found = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr || session <= 1) {
        return 0;
    }
    while (const dirent* entry = readdir(proc)) {
        const std::string stat = fileText(std::string("/proc/") + entry->d_name + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 2));
        std::string state, parent, group, owner;
        fields >> state >> parent >> group >> owner;
        if (owner == std::to_string(session) && state != "Z") {
            kill(static_cast<pid_t>(std::stol(entry->d_name)), SIGKILL);
            ++found;
        }
    }
    closedir(proc);
    return found;
}

// The node dies with the job: slurmd, the job's slurmstepd and everything of the job killed
// with SIGKILL. The servlet shows the run lost three heartbeats later; once slurmd is back SLURM
// ends the job NODE_FAIL, and the epilog says so.
TEST_F(SlurmEventsTest, ARunWhoseNodeDiesIsLostAndEndsNodeFail) {
    OwnCluster cluster(dir, props.path());
    ASSERT_TRUE(cluster.started());
    const std::string id = trimmed(slurm(
        "sbatch --parsable --no-requeue -J dies --chdir=" + dir.path() + " -o " + dir.file("out") +
            " --export=ALL,HEAD_PATH=" + props.path() + ",TOLV_JOB_ID= --wrap \"ps -o sid= -p \\$\\$ > sid; exec " +
            TOLV_RUN_PATH " --heartbeat 1 -- sleep 300\"",
        cluster.conf()));
    ASSERT_FALSE(id.empty());
    const std::string beats = "SELECT count(*) > 1 FROM quibJobExOutMessage WHERE name = 'heartbeat'";
    ASSERT_EQ(awaitRows(beats, {{"1"}}), (Stored{{"1"}})) << fileText(dir.file("out"));
    const std::string session = trimmed(fileText(dir.file("sid")));
    ASSERT_FALSE(session.empty());
    ASSERT_GT(cluster.slurmd(), 1);
    ASSERT_EQ(kill(cluster.slurmd(), SIGKILL), 0);
    const auto killed = Clock::now();
    for (int round = 0; round < 3; ++round) {
        killSession(static_cast<pid_t>(std::stol(session)));
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(killSession(static_cast<pid_t>(std::stol(session))), 0) << "nothing of the job is left";
    EXPECT_EQ(awaitJobState(servlet, "dies", id, "lost"), "lost");
    EXPECT_EQ(endRows(), Stored{});

    std::this_thread::sleep_until(killed + 13s); // see OwnCluster
    const std::string restarted = slurm("slurmd -N localhost -f " + cluster.conf(), cluster.conf());
    const JobEnd end = awaitEnd(id, 60s, cluster.conf());
    ASSERT_TRUE(end.ended) << restarted << slurm("scontrol show job " + id, cluster.conf()) << cluster.logs();
    EXPECT_THAT(end.states, ElementsAre(HasSubstr("NODE_FAIL")));
    const Stored causes = {{id, "NODE_FAIL"}};
    EXPECT_EQ(awaitRows("SELECT quibJobId, value FROM quibJobExOutMessage WHERE name = 'endCause'", causes), causes)
        << fileText(dir.file("epilog.log"));
    EXPECT_EQ(awaitJobState(servlet, "dies", id, "lost"), "lost") << "still without an end row";
}

// SLURM's default: standard error into the file of standard output. The lines are in the order
// the command wrote them.
TEST_F(SlurmEventsTest, OutputAndErrorIntoOneFileKeepTheirOrder) {
    const std::string id = submit("-J together",
                                  "exec " TOLV_RUN_PATH " -- sh -c 'i=1; while [ $i -le 200 ]; do echo \"out $i\"; "
                                  "echo \"err $i\" >&2; i=$((i + 1)); done'",
                                  Streams::Together);
    ASSERT_TRUE(awaitEnd(id).ended);
    EXPECT_EQ(endRows(), (Stored{row(id, "together", "exited", "0")}));
    std::string expected;
    for (int i = 1; i <= 200; ++i) {
        expected += "out " + std::to_string(i) + "\nerr " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(out(id), expected) << "one stream for one file";
    const Stored tails = {{"output"}};
    EXPECT_EQ(awaitRows("SELECT DISTINCT kind FROM quibJobExOutMessage WHERE kind IN ('stdout', 'stderr', 'output')",
                        tails),
              tails)
        << "one tail, the merged stream";
}

} // namespace
} // namespace tolv::test
