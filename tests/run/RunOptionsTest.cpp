// tolv-run's argument reading and the defaults it derives from the environment.
#include "RunOptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;
using Action = ParsedArguments::Action;

// One row of the table below. The error is a fragment the message must contain, so an empty one
// puts no condition on it.
struct ParseCase {
    const char* name;
    std::vector<std::string> arguments;
    Action action;
    std::vector<std::string> command;
    std::string error;
};

// The first argument that is not an option ends the reading, so in the first row --tail 3 stays
// with ls. Several rows sit just outside a range: 86401 against a heartbeat limit of 86400, 1001
// against a tail limit of 1000, and a 20-digit number that no 64-bit integer holds.
TEST(RunOptionsTest, ReadsOptionsUpToTheCommandAndRefusesWhatItCannotUse) {
    const ParseCase cases[] = {
        {"bare command keeps its own options", {"ls", "-l", "--tail", "3"}, Action::Run,
         {"ls", "-l", "--tail", "3"}, ""},
        {"double dash ends the options", {"--tail", "2", "--", "--help"}, Action::Run, {"--help"}, ""},
        {"value after =", {"--tail=0", "--heartbeat=1", "true"}, Action::Run, {"true"}, ""},
        {"help", {"--help", "ls"}, Action::Help, {}, ""},
        {"version", {"--version"}, Action::Version, {}, ""},
        {"no command", {"--tail", "2"}, Action::UsageError, {}, "no command"},
        {"nothing after --", {"--"}, Action::UsageError, {}, "no command"},
        {"empty command name", {""}, Action::UsageError, {}, "no command"},
        {"unknown option", {"--tial", "2", "ls"}, Action::UsageError, {}, "unknown option '--tial'"},
        {"missing value", {"--job-id"}, Action::UsageError, {}, "--job-id needs a value"},
        {"heartbeat 0", {"--heartbeat", "0", "ls"}, Action::UsageError, {}, "--heartbeat"},
        {"heartbeat not a number", {"--heartbeat", "1s", "ls"}, Action::UsageError, {}, "'1s'"},
        {"heartbeat beyond a day", {"--heartbeat", "86401", "ls"}, Action::UsageError, {}, "86400"},
        {"tail negative", {"--tail", "-1", "ls"}, Action::UsageError, {}, "--tail"},
        {"tail too long", {"--tail", "1001", "ls"}, Action::UsageError, {}, "1000"},
        {"tail overflowing", {"--tail", "99999999999999999999", "ls"}, Action::UsageError, {}, "--tail"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedArguments parsed = parseRunArguments(c.arguments);
        EXPECT_EQ(parsed.action, c.action);
        // Compared for refused rows too: after --help or an error the command must be empty, even
        // where ls followed the option.
        EXPECT_THAT(parsed.options.command, ElementsAreArray(c.command));
        EXPECT_THAT(parsed.error, HasSubstr(c.error));
    }
}

TEST(RunOptionsTest, KeepsEveryValue) {
    // Covers both spellings of a value, as the next argument and after =. A tail of 0 is valid,
    // while the table above refuses a heartbeat of 0.
    const ParsedArguments parsed = parseRunArguments(
        {"--job-id", "j'1", "--name=nightly", "--heartbeat", "5", "--tail", "0", "backup", "-v"});
    ASSERT_EQ(parsed.action, Action::Run);
    EXPECT_EQ(parsed.options.jobId, "j'1");
    EXPECT_EQ(parsed.options.name, "nightly");
    EXPECT_EQ(parsed.options.heartbeatSeconds, 5);
    EXPECT_EQ(parsed.options.tailLines, 0);

    // The job id stays empty after parsing; deriving one from the environment is left to
    // defaultJobId.
    const RunOptions defaults = parseRunArguments({"x"}).options;
    EXPECT_EQ(defaults.heartbeatSeconds, 60);
    EXPECT_EQ(defaults.tailLines, 20);
    EXPECT_EQ(defaults.jobId, "");
}

TEST(RunOptionsTest, JobIdComesFromTheFirstBatchSystemVariableSet) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::string jobId;
    };
    // Rows with two competing variables fix the precedence: TOLV_JOB_ID, SLURM_JOB_ID, PBS_JOBID,
    // LSB_JOBID, JOB_ID. An array task number only extends a Slurm job id, 7 and 3 giving 7_3.
    const Case cases[] = {
        {"none: start time and pid", {}, "1797957826-4242"},
        {"own variable first", {{"TOLV_JOB_ID", "mine"}, {"SLURM_JOB_ID", "7"}}, "mine"},
        {"slurm", {{"SLURM_JOB_ID", "7"}, {"PBS_JOBID", "8"}}, "7"},
        {"slurm array task", {{"SLURM_JOB_ID", "7"}, {"SLURM_ARRAY_TASK_ID", "3"}}, "7_3"},
        {"array task alone is not an id", {{"SLURM_ARRAY_TASK_ID", "3"}}, "1797957826-4242"},
        {"pbs", {{"PBS_JOBID", "8.server"}, {"LSB_JOBID", "9"}}, "8.server"},
        {"lsf", {{"LSB_JOBID", "9"}, {"JOB_ID", "10"}}, "9"},
        {"grid engine", {{"JOB_ID", "10"}}, "10"},
        {"empty counts as unset", {{"TOLV_JOB_ID", ""}, {"SLURM_JOB_ID", ""}, {"JOB_ID", "10"}}, "10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Behaves like getenv: null for an unset name, an empty string for one set to nothing,
        // which the last row relies on. The pointer refers into the row's map, which outlives the
        // call.
        const auto lookup = [&](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(defaultJobId(lookup, 1797957826, 4242), c.jobId);
    }
}

TEST(RunOptionsTest, NameAndCommandLineComeFromTheCommand) {
    EXPECT_EQ(commandBaseName("/opt/bin/backup.sh"), "backup.sh");
    EXPECT_EQ(commandBaseName("./run/"), "run");
    EXPECT_EQ(commandBaseName("make"), "make");
    EXPECT_EQ(commandBaseName("/"), "/");

    // Arguments are joined by single spaces without added quoting, so an empty one leaves two
    // spaces in a row. The second parameter caps the length, even within a word: with 6, abc, the
    // space and de fit.
    EXPECT_EQ(commandLine({"sh", "-c", "echo 'a b'"}, 4096), "sh -c echo 'a b'");
    EXPECT_EQ(commandLine({"a", "", "b"}, 4096), "a  b");
    EXPECT_EQ(commandLine({"abc", "defgh"}, 6), "abc de");
    EXPECT_EQ(commandLine({std::string(5000, 'x'), "y"}, 4096), std::string(4096, 'x'));
}

} // namespace
