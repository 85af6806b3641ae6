// What a run's batch system tells of it (user, partition, nodes, queue, time limit...), and a
// bounded child process's output.
#include "BatchFacts.h"
#include "BatchQuery.h"
#include "TestEnvironment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace {

using tolv::test::Environment;
using tolv::test::lookupIn;
using Facts = std::vector<BatchFact>;
using namespace std::chrono_literals;

// The facts are compared as a sequence, so their order counts as well as their content. A variable
// that is unset or empty yields no fact.
TEST(BatchFactsTest, EachSystemTellsWhatItsEnvironmentHolds) {
    struct Case {
        const char* name;
        Environment environment;
        Facts facts;
    };
    // The job name is included to show that a variable outside the list is ignored.
    const Environment slurm = {
        {"SLURM_JOB_ID", "42"},          {"SLURM_JOB_USER", "ana"},         {"SLURM_JOB_ACCOUNT", "physics"},
        {"SLURM_JOB_PARTITION", "long"}, {"SLURM_JOB_QOS", "normal"},       {"SLURM_JOB_NODELIST", "n[01-04]"},
        {"SLURMD_NODENAME", "n01"},      {"SLURM_CLUSTER_NAME", "alpha"},   {"SLURM_SUBMIT_DIR", "/home/ana"},
        {"SLURM_SUBMIT_HOST", "login1"}, {"SLURM_JOB_NAME", "not a fact"},
    };
    // A job id that is not empty selects the system, and facts are then taken from that system
    // alone. In the row with both ids Slurm wins and PBS_QUEUE is left out; without an id the
    // other variables count for nothing.
    const Case cases[] = {
        {"no batch system", {{"SLURM_JOB_USER", "ana"}, {"PBS_QUEUE", "q"}}, {}},
        {"slurm, in order",
         slurm,
         {{"slurm", "user", "ana"},
          {"slurm", "account", "physics"},
          {"slurm", "partition", "long"},
          {"slurm", "qos", "normal"},
          {"slurm", "nodeList", "n[01-04]"},
          {"slurm", "nodeName", "n01"},
          {"slurm", "cluster", "alpha"},
          {"slurm", "submitDir", "/home/ana"},
          {"slurm", "submitHost", "login1"}}},
        {"slurm without accounting: what is set",
         {{"SLURM_JOB_ID", "7"}, {"SLURM_JOB_ACCOUNT", ""}, {"SLURM_JOB_PARTITION", "debug"}},
         {{"slurm", "partition", "debug"}}},
        {"pbs",
         {{"PBS_JOBID", "8.srv"}, {"PBS_O_LOGNAME", "bo"}, {"PBS_QUEUE", "workq"}, {"PBS_O_WORKDIR", "/w"},
          {"PBS_O_HOST", "login2"}, {"PBS_SERVER", "srv"}},
         {{"pbs", "user", "bo"},
          {"pbs", "queue", "workq"},
          {"pbs", "submitDir", "/w"},
          {"pbs", "submitHost", "login2"},
          {"pbs", "server", "srv"}}},
        {"lsf",
         {{"LSB_JOBID", "9"}, {"LSB_SUB_USER", "cy"}, {"LSB_QUEUE", "normal"}, {"LSB_PROJECT_NAME", "p1"},
          {"LSB_HOSTS", "h1 h1 h2"}, {"LS_SUBCWD", "/s"}, {"LSB_SUB_HOST", "login3"}},
         {{"lsf", "user", "cy"},
          {"lsf", "queue", "normal"},
          {"lsf", "project", "p1"},
          {"lsf", "nodeList", "h1 h1 h2"},
          {"lsf", "submitDir", "/s"},
          {"lsf", "submitHost", "login3"}}},
        {"grid engine",
         {{"JOB_ID", "10"}, {"SGE_O_LOGNAME", "di"}, {"QUEUE", "all.q"}, {"SGE_CELL", "default"},
          {"SGE_O_WORKDIR", "/g"}, {"SGE_O_HOST", "login4"}},
         {{"sge", "user", "di"},
          {"sge", "queue", "all.q"},
          {"sge", "cell", "default"},
          {"sge", "submitDir", "/g"},
          {"sge", "submitHost", "login4"}}},
        {"the system of the id: slurm before pbs",
         {{"SLURM_JOB_ID", "1"}, {"SLURM_JOB_USER", "ana"}, {"PBS_JOBID", "2"}, {"PBS_QUEUE", "workq"}},
         {{"slurm", "user", "ana"}}},
        {"an empty id is no system", {{"SLURM_JOB_ID", ""}, {"JOB_ID", "3"}, {"QUEUE", "all.q"}},
         {{"sge", "queue", "all.q"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(batchFacts(lookupIn(c.environment)), c.facts);
    }
}

// The meaning of a number depends on the form: alone it is minutes, with one colon it is minutes
// and seconds, and straight after a day count it is hours. So "30" is 1800 seconds, "1:30" is 90,
// and "1-12:30" is 86400 + 43200 + 1800 = 131400.
TEST(BatchFactsTest, SlurmTimeLimitsInEveryFormSqueueWrites) {
    struct Case {
        const char* text;
        std::optional<long long> seconds;
    };
    // "0:00" is a limit of zero seconds and must stay distinct from no value, which stands for
    // words such as UNLIMITED and for malformed text. The long row of nines is refused too,
    // although its seconds would fit a long long.
    const Case cases[] = {
        {"1", 60},
        {"30", 1800},
        {"1:30", 90},
        {"2:00:00", 7200},
        {"1-00:00:00", 86400},
        {"2-03:04:05", 2 * 86400 + 3 * 3600 + 4 * 60 + 5},
        {"1-12", 86400 + 12 * 3600},
        {"1-12:30", 86400 + 12 * 3600 + 30 * 60},
        {"0:00", 0},
        {"UNLIMITED", std::nullopt},
        {"NOT_SET", std::nullopt},
        {"INVALID", std::nullopt},
        {"", std::nullopt},
        {"1:2:3:4", std::nullopt},
        {"-1", std::nullopt},
        {"1-", std::nullopt},
        {"1::2", std::nullopt},
        {"1:x", std::nullopt},
        {"99999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(slurmLimitSeconds(c.text), c.seconds);
    }
    // The end is start plus limit, 1797957826 + 3600 = 1797961426, written as decimal text.
    EXPECT_EQ(slurmExpectedEnd(1797957826, 3600), (BatchFact{"slurm", "expectedEnd", "1797961426"}));
}

TEST(BatchFactsTest, TheLimitIsTheJobsOwnEvenForAnArrayTask) {
    // The task's own id 15 is wanted here, not the array's 14, which batchIdentity uses for the
    // job id it shows.
    EXPECT_EQ(slurmLimitJob(lookupIn({{"SLURM_JOB_ID", "15"}, {"SLURM_ARRAY_JOB_ID", "14"}})), "15");
    // Without a Slurm job the result is empty, so another system's id is not taken for one.
    EXPECT_EQ(slurmLimitJob(lookupIn({{"PBS_JOBID", "15"}})), "");
}

// A result needs exit status 0: the "failed" row prints 5 and still gives nothing. Standard error
// is not part of the output, and an empty argument list is a failure like an unknown command.
TEST(BatchFactsTest, CommandOutputIsBoundedAndOnlyOfACommandThatSucceeded) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::optional<std::string> output;
    };
    // The last command writes 10000 bytes; the first 4096 are returned and the rest is dropped
    // without making the call fail.
    const Case cases[] = {
        {"output", {"sh", "-c", "echo 1:00:00; echo not this >&2"}, "1:00:00\n"},
        {"failed", {"sh", "-c", "echo 5; exit 1"}, std::nullopt},
        {"not found", {"tolv-no-such-command-anywhere"}, std::nullopt},
        {"none", {}, std::nullopt},
        {"the first 4 KiB", {"sh", "-c", "head -c 10000 /dev/zero | tr '\\0' x"}, std::string(4096, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 5 seconds are just a generous bound, as these commands end by themselves.
        EXPECT_EQ(commandOutput(c.argv, 5s), c.output);
    }
}

// On a timeout the output already read is dropped too: "early" was printed, yet the result is
// empty.
TEST(BatchFactsTest, ACommandTooSlowIsKilledWithWhatItStarted) {
    // A steady clock, so that a change of the system time cannot alter the measured span.
    const auto started = std::chrono::steady_clock::now();
    // The child of the shell holds the pipe too: it must die with the group, or the read would
    // wait for it.
    EXPECT_EQ(commandOutput({"sh", "-c", "sleep 30 & echo early; wait"}, 300ms), std::nullopt);
    // The bound lies well above the 300 ms limit, to allow for a slow machine, and well below the
    // 30 seconds of the sleep, which a read left waiting would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

} // namespace
