// tolv-note against a real tolv-servlet: message rows joining a run's own, published only for a
// run the servlet knows when asked so, the batch system's id and name by default, and failures
// that end within their bound.
#include "FixtureServer.h"
#include "RunProcess.h"
#include "ServletProcess.h"
#include "TestDatabase.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sys/wait.h>

namespace tolv::test {
namespace {

using namespace std::chrono_literals;
using Stored = std::vector<std::vector<std::optional<std::string>>>;

// Runs the tolv-note program through a shell against a servlet process and checks what reaches the
// servlet's database. Each test gets a new fixture: the servlet starts on a database in a fresh
// directory, the .props are pointed at it, and tolv-run publishes run 42 "nightly", so that there
// is a run to attach notes to. The tests then call note(), check its exit status and output, and
// read the stored rows back with notes() and producersLeft().
struct NoteResult {
    int status = -1;
    std::string output; // standard output and error
};

/// tolv-note with `arguments` (shell words) under the environment prefix `environment`.
NoteResult note(const std::string& environment, const std::string& arguments) {
    // The batch system's id variables are unset first, so that a test run inside a batch job does
    // not lend its own id. The prefix comes after them and can set one again, as the SLURM test
    // does. popen reads standard output alone, hence the 2>&1.
    const std::string command = "env -u SLURM_JOB_ID -u TOLV_JOB_ID -u PBS_JOBID -u LSB_JOBID -u JOB_ID " +
                                environment + " " TOLV_NOTE_PATH " " + arguments + " 2>&1";
    NoteResult result;
    FILE* pipe = popen(command.c_str(), "r");
    // The status stays -1, which matches none of the 0, 1 or 2 the tests expect.
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer{};
    // Read to the end of the pipe before pclose, which waits for the child: a child blocked on a
    // full pipe would not end.
    for (std::size_t got = 0; (got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
        result.output.append(buffer.data(), got);
    }
    const int status = pclose(pipe);
    // pclose gives a wait status, not an exit code; a shell that did not exit normally is told
    // apart as -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class NoteServletTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running against a servlet that is not
        // there. The URL written next comes from the started servlet.
        ASSERT_TRUE(servlet.started());
        props.writeProducerProps(servlet.url());
        props.writeConverterProps();
        const RunResult run =
            runTolvRun(dir, {"--job-id", "42", "--name", "nightly", "--", "true"}, {{"HEAD_PATH", props.path()}});
        ASSERT_EQ(run.status, 0) << run.err;
    }

    std::string head() const { return "HEAD_PATH=" + props.path(); }

    /// The messages of kinds other than run (tolv-run's own), as job id, name, kind, name, value.
    Stored notes() const {
        // Rows come back in insertion order, because the tests compare them with the expected list
        // by position.
        return queryDatabase(db, "SELECT quibJobId, quibDatabaseName, kind, name, value FROM quibJobExOutMessage "
                                 "WHERE kind <> 'run' ORDER BY rowid");
    }

    long long producersLeft() const {
        // count(*) yields exactly one row with one value, so a query that succeeds can be indexed
        // without a check.
        return std::stoll(*queryDatabase(db, "SELECT count(*) FROM tolv_producer")[0][0]);
    }

    // The order of these members matters: db is built from dir, and servlet is started with db.
    // Destruction runs the other way, so the servlet object goes before the directory that holds
    // its database.
    WorkDir dir;
    std::string db = dir.path() + "/servlet.db";
    ServletProcess servlet{{"--db", db}};
    PropsDir props;
};

TEST_F(NoteServletTest, NotesJoinTheRunAndLeaveNoProducerBehind) {
    // Six words make two messages of kind, name and value. The "--" stands where a kind is due and
    // is stored as one, the apostrophe must survive the SQL, and the shell's double quotes keep
    // "two words" a single argument.
    const NoteResult result =
        note(head(), "--job-id 42 --name nightly slurm endCause TIMEOUT -- \"it's\" \"two words\"");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(notes(), (Stored{{"42", "nightly", "slurm", "endCause", "TIMEOUT"},
                               {"42", "nightly", "--", "it's", "two words"}}));
    EXPECT_EQ(producersLeft(), 0);
}

TEST_F(NoteServletTest, KnownOnlyPublishesForARunTheServletHolds) {
    struct Case {
        const char* name;
        std::string arguments;
        Stored stored;
    };
    const Case cases[] = {
        {"known", "--known-only --job-id=42 --name=nightly slurm endCause CANCELLED",
         {{"42", "nightly", "slurm", "endCause", "CANCELLED"}}},
        {"another id", "--known-only --job-id 43 --name nightly slurm endCause CANCELLED", {}},
        {"another name", "--known-only --job-id 42 --name weekly slurm endCause CANCELLED", {}},
        {"unknown but not asked", "--job-id 43 --name nightly slurm endCause NODE_FAIL",
         {{"43", "nightly", "slurm", "endCause", "NODE_FAIL"}}},
    };
    // The database is not reset between cases, so the expected rows add up: one after the first
    // case, still one after the two that match no run, two after the last. An unknown run under
    // --known-only still exits with 0.
    Stored expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NoteResult result = note(head(), c.arguments);
        EXPECT_EQ(result.status, 0) << result.output;
        expected.insert(expected.end(), c.stored.begin(), c.stored.end());
        EXPECT_EQ(notes(), expected);
    }
    EXPECT_EQ(producersLeft(), 0);
}

// The epilog's case: SLURM's variables name the run as tolv-run named it.
TEST_F(NoteServletTest, TheBatchSystemNamesTheRunByDefault) {
    ASSERT_EQ(runTolvRun(dir, {"--", "true"},
                         {{"HEAD_PATH", props.path()}, {"SLURM_JOB_ID", "8"}, {"SLURM_ARRAY_JOB_ID", "7"},
                          {"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_RESTART_COUNT", "2"}, {"SLURM_JOB_NAME", "sweep"}})
                  .status,
              0);
    // With --known-only a row is stored only if tolv-note derives the same id and name as tolv-run
    // did. Array job 7, task 1, restart 2 gives "7_1#2"; SLURM_JOB_ID 8 does not appear in it.
    const NoteResult result = note(head() + " SLURM_JOB_ID=8 SLURM_ARRAY_JOB_ID=7 SLURM_ARRAY_TASK_ID=1 "
                                            "SLURM_RESTART_COUNT=2 SLURM_JOB_NAME=sweep",
                                   "--known-only slurm endCause TIMEOUT");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(notes(), (Stored{{"7_1#2", "sweep", "slurm", "endCause", "TIMEOUT"}}));
}

TEST_F(NoteServletTest, UsageErrorsSendNothing) {
    // Messages come in threes, so two words or four are errors, as is no message at all. Usage
    // errors exit with 2, where a failed send exits with 1.
    const char* const cases[] = {
        "",
        "--job-id 42 --name nightly slurm endCause",
        "--job-id 42 --name nightly a b c d",
        "--name nightly slurm endCause TIMEOUT", // no id outside a batch job
        "--job-id 42 slurm endCause TIMEOUT",    // no name
        "--job-id",
        "--bogus 1 slurm endCause TIMEOUT",
    };
    for (const char* arguments : cases) {
        SCOPED_TRACE(arguments);
        const NoteResult result = note(head(), arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.output.find("Usage: tolv-note"), std::string::npos) << result.output;
    }
    EXPECT_EQ(notes(), Stored{});
}

TEST_F(NoteServletTest, AServletThatCannotBeReachedFailsWithinTheBound) {
    WorkDir elsewhere;
    elsewhere.write("CircularBufferProducer.props", "producerServletLocation=http://127.0.0.1:9/tolv\n");
    const auto started = Clock::now();
    const NoteResult result = note("HEAD_PATH=" + elsewhere.path(), "--job-id 42 --name nightly slurm endCause TIMEOUT");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("tolv-note: "), std::string::npos) << result.output;
    // The time includes starting the shell and the program, so this is an upper limit on the whole
    // call.
    EXPECT_LT(Clock::now() - started, 15s);
}

} // namespace
} // namespace tolv::test
