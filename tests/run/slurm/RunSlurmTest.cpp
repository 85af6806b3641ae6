// tolv-run in jobs of a real SLURM cluster (the run's throwaway one, fixture "slurm"), publishing
// to a real tolv-servlet: the ids and names it stores for jobs, array tasks, steps and tasks of
// steps, how it ends, and how often the command sees each signal SLURM sends: once, whether
// SLURM signals every process of the job (time limit, scancel, scancel --signal of a step,
// scancel --full) or tolv-run alone (scancel --batch of a script that runs `exec tolv-run`).
#include "SlurmJob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace tolv::test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

class RunSlurmTest : public SlurmJobTest {};

TEST_F(RunSlurmTest, JobsAreStoredWithSlurmsIdAndNameAndEndAsTheCommandDid) {
    struct Case {
        const char* command;
        std::string tStat;
        std::string retCode;
        std::string slurmEnd; // JobState and ExitCode in SLURM's completion record
    };
    const Case cases[] = {
        {"echo plain", "exited", "0", "COMPLETED 0:0"},
        {"exit 3", "exited", "3", "FAILED 3:0"},
        {"kill -TERM $$", "killed", "15", "FAILED 0:15"}, // SLURM sees the signal, not 143
    };
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        // exec: a shell around tolv-run would turn its signal into exit status 128 + N.
        ids.push_back(submit("-J nightly", std::string("exec ") + TOLV_RUN_PATH + " -- sh -c '" + c.command + "'"));
    }
    Stored expected;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(cases[i].command);
        const JobEnd end = awaitEnd(ids[i]);
        ASSERT_TRUE(end.ended);
        EXPECT_THAT(end.states, ElementsAre(cases[i].slurmEnd));
        expected.push_back(row(ids[i], "nightly", cases[i].tStat, cases[i].retCode));
    }
    EXPECT_EQ(out(ids[0]), "plain\n");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(endRows(), expected);
}

TEST_F(RunSlurmTest, EachTaskOfAnArrayIsAJobOfItsOwn) {
    const std::string id = submit("-a 1-3 -J sweep", std::string(TOLV_RUN_PATH) + " -- sh -c 'exit $SLURM_ARRAY_TASK_ID'");
    const JobEnd end = awaitEnd(id);
    ASSERT_TRUE(end.ended);
    EXPECT_THAT(end.states, UnorderedElementsAre("FAILED 1:0", "FAILED 2:0", "FAILED 3:0"));
    EXPECT_EQ(endRows(), (Stored{row(id + "_1", "sweep", "exited", "1"), row(id + "_2", "sweep", "exited", "2"),
                                 row(id + "_3", "sweep", "exited", "3")}));
}

// A step, and a step of two tasks of which one fails: each task is a run of its own, and the
// batch script around them one more.
TEST_F(RunSlurmTest, StepsAndTheTasksOfAStepHaveIdsOfTheirOwn) {
    const std::string run = TOLV_RUN_PATH;
    const std::string id = submit("-n 2 -J steps", run + " --name batch -- sh -c '" +
                                                       "srun -n 1 " + run + " -- true; "
                                                       "srun -n 2 " + run + " -- sh -c \"exit \\$SLURM_PROCID\"; "
                                                       "exit 0'");
    const JobEnd end = awaitEnd(id);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(endRows(), (Stored{row(id, "batch", "exited", "0"), row(id + ".0", "steps", "exited", "0"),
                                 row(id + ".1.0", "steps", "exited", "0"), row(id + ".1.1", "steps", "exited", "1")}))
        << err(id);
}

/// How a signal reaches a job, and which process of it SLURM signals.
struct SignalCase {
    const char* name;
    const char* sbatchOptions;
    bool inStep;            // tolv-run runs as an srun step, not as the batch script
    const char* signalling; // scancel's options; null: the time limit signals
    const char* signal;
    bool passedOn;          // only tolv-run got it: the command has it from tolv-run
    const char* slurmState;
};

const SignalCase kSignalCases[] = {
    {"scancel", "", false, "", "TERM", false, "CANCELLED"},
    {"scancel_signal_of_a_step", "", true, "--signal=USR1", "USR1", false, "FAILED"},
    {"scancel_full_signal", "", false, "--full --signal=USR2", "USR2", false, "FAILED"},
    {"scancel_batch", "", false, "--batch --signal=TERM", "TERM", true, "FAILED"},
    {"scancel_batch_int", "", false, "--batch --signal=INT", "INT", true, "FAILED"},
    {"time_limit", "--time=1", false, nullptr, "TERM", false, "TIMEOUT"},
};

class RunSlurmSignalTest : public RunSlurmTest, public testing::WithParamInterface<SignalCase> {};

// The probe reports every signal it takes with its sender, and ends 1 s after the first; the
// script records tolv-run's pid first (`exec` keeps it).
TEST_P(RunSlurmSignalTest, TheCommandSeesEachSignalOnce) {
    const SignalCase& c = GetParam();
    const std::string wrapped = std::string("echo $$ > wrapper.pid; exec ") + TOLV_RUN_PATH + " -- " +
                                TOLV_SIGNAL_PROBE + " 150000 1000";
    const std::string script = c.inStep ? "srun -n 1 bash -c '" + wrapped + "'" : wrapped;
    const std::string id = submit(std::string("-J signals ") + c.sbatchOptions, script);
    ASSERT_TRUE(awaitText("out-" + id, "ready\n")) << err(id);
    if (c.signalling != nullptr) {
        slurm(std::string("scancel ") + c.signalling + " " + id);
    }
    const JobEnd end = awaitEnd(id, c.signalling != nullptr ? 30s : 110s);
    ASSERT_TRUE(end.ended);
    EXPECT_THAT(end.states, ElementsAre(HasSubstr(c.slurmState)));

    const std::string seen = out(id);
    const std::string pidLine = fileText(dir.file("wrapper.pid"));
    const std::string wrapper = pidLine.substr(0, pidLine.find('\n'));
    ASSERT_FALSE(wrapper.empty());
    EXPECT_EQ(count(seen, "\n"), 2u) << "ready and one signal: " << seen;
    EXPECT_EQ(count(seen, std::string("\n") + c.signal + " from "), 1u) << seen;
    EXPECT_EQ(count(seen, " from " + wrapper + "\n"), c.passedOn ? 1u : 0u) << "tolv-run is " << wrapper << ": " << seen;
    EXPECT_EQ(endRows(), (Stored{row(id + (c.inStep ? ".0" : ""), "signals", "exited", "4")}));
}

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Slurm, RunSlurmSignalTest, testing::ValuesIn(kSignalCases),
                         [](const testing::TestParamInfo<SignalCase>& info) { return info.param.name; });

} // namespace
} // namespace tolv::test
