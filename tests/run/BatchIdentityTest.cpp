// The batch systems' own notation of the job id, and the job name they give.
#include "BatchIdentity.h"
#include "RunOptions.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

namespace {

using tolv::test::Environment;
using tolv::test::lookupIn;

// A Slurm id is put together from the job, then _task for an array, .step, .rank when the step has
// more than one task, and #count after a restart. A restarted array task in step 0 thus becomes
// 14_2.0#1.
TEST(BatchIdentityTest, JobIdsAreInEachSystemsOwnNotation) {
    struct Case {
        const char* name;
        Environment environment;
        std::string jobId;
    };
    // The job id and the array id differ on purpose, so a result built from the wrong one shows
    // up.
    const Environment arrayTask = {{"SLURM_JOB_ID", "15"}, {"SLURM_ARRAY_JOB_ID", "14"}, {"SLURM_ARRAY_TASK_ID", "2"}};
    // Takes the base by value, so the shared arrayTask stays as it is for the other rows.
    const auto with = [](Environment base, const Environment& more) {
        base.insert(more.begin(), more.end());
        return base;
    };
    // Several values mean that a part is absent: the two huge step ids, restart count 0,
    // LSB_JOBINDEX 0 and the SGE_TASK_ID text "undefined". The rank depends on a step, so the
    // first Slurm row stays 42 despite its four tasks. SLURM_NTASKS gives the task count if
    // SLURM_STEP_NUM_TASKS is not set.
    const Case cases[] = {
        {"none", {}, ""},
        {"slurm job", {{"SLURM_JOB_ID", "42"}, {"SLURM_NTASKS", "4"}, {"SLURM_PROCID", "0"}}, "42"},
        {"slurm array task: the array's id, not the task's own job id", arrayTask, "14_2"},
        {"slurm array task without the array's id", {{"SLURM_JOB_ID", "7"}, {"SLURM_ARRAY_TASK_ID", "3"}}, "7_3"},
        {"slurm step", {{"SLURM_JOB_ID", "42"}, {"SLURM_STEP_ID", "0"}, {"SLURM_STEP_NUM_TASKS", "1"}}, "42.0"},
        {"slurm task of a two-task step",
         {{"SLURM_JOB_ID", "42"}, {"SLURM_STEP_ID", "1"}, {"SLURM_STEP_NUM_TASKS", "2"}, {"SLURM_PROCID", "1"}},
         "42.1.1"},
        {"task count from SLURM_NTASKS",
         {{"SLURM_JOB_ID", "42"}, {"SLURM_STEP_ID", "3"}, {"SLURM_NTASKS", "2"}, {"SLURM_PROCID", "0"}}, "42.3.0"},
        {"array task in a step", with(arrayTask, {{"SLURM_STEP_ID", "0"}}), "14_2.0"},
        {"the batch step is the job", {{"SLURM_JOB_ID", "42"}, {"SLURM_STEP_ID", "4294967291"}}, "42"},
        {"the extern step is the job", {{"SLURM_JOB_ID", "42"}, {"SLURM_STEP_ID", "4294967292"}}, "42"},
        {"restarted job", {{"SLURM_JOB_ID", "42"}, {"SLURM_RESTART_COUNT", "2"}}, "42#2"},
        {"not restarted", {{"SLURM_JOB_ID", "42"}, {"SLURM_RESTART_COUNT", "0"}}, "42"},
        {"restarted array task in a step", with(arrayTask, {{"SLURM_STEP_ID", "0"}, {"SLURM_RESTART_COUNT", "1"}}),
         "14_2.0#1"},
        {"garbage step and count are left out",
         {{"SLURM_JOB_ID", "42"}, {"SLURM_STEP_ID", "x"}, {"SLURM_RESTART_COUNT", "-1"}}, "42"},
        {"slurm before pbs", {{"SLURM_JOB_ID", "42"}, {"PBS_JOBID", "8.server"}}, "42"},
        {"pbs as it is", {{"PBS_JOBID", "9[2].server"}, {"LSB_JOBID", "9"}}, "9[2].server"},
        {"lsf", {{"LSB_JOBID", "9"}, {"LSB_JOBINDEX", "0"}}, "9"},
        {"lsf array element", {{"LSB_JOBID", "9"}, {"LSB_JOBINDEX", "3"}}, "9[3]"},
        {"grid engine", {{"JOB_ID", "10"}, {"SGE_TASK_ID", "undefined"}}, "10"},
        {"grid engine array task", {{"JOB_ID", "10"}, {"SGE_TASK_ID", "4"}}, "10.4"},
        {"empty counts as unset", {{"SLURM_JOB_ID", ""}, {"PBS_JOBID", ""}, {"JOB_ID", "10"}}, "10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(batchIdentity(lookupIn(c.environment)).jobId, c.jobId);
    }
}

// The id decides which name variable is read, so PBS_JOBNAME is ignored in a Slurm job, and a name
// without any id gives an empty text.
TEST(BatchIdentityTest, NamesComeFromTheSystemThatGaveTheId) {
    struct Case {
        Environment environment;
        std::string name;
    };
    const Case cases[] = {
        {{{"SLURM_JOB_ID", "1"}, {"SLURM_JOB_NAME", "nightly"}, {"PBS_JOBNAME", "other"}}, "nightly"},
        {{{"PBS_JOBID", "1"}, {"PBS_JOBNAME", "pbsjob"}}, "pbsjob"},
        {{{"LSB_JOBID", "1"}, {"LSB_JOBNAME", "lsfjob"}}, "lsfjob"},
        {{{"JOB_ID", "1"}, {"JOB_NAME", "sgejob"}}, "sgejob"},
        {{{"SLURM_JOB_NAME", "no id, no name"}}, ""},
    };
    for (const Case& c : cases) {
        // The expected name doubles as the label, so the trace of the last row is blank.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(batchIdentity(lookupIn(c.environment)).name, c.name);
    }
}

// --job-id and --name win over these; TOLV_JOB_ID wins over the batch system.
TEST(BatchIdentityTest, DefaultsTakeTheBatchIdentityAfterTolvsOwnVariable) {
    const Environment slurm = {{"SLURM_JOB_ID", "42"}, {"SLURM_STEP_ID", "0"}, {"SLURM_JOB_NAME", "nightly"}};
    // No task count is set here, so the step is added without a rank.
    EXPECT_EQ(defaultJobId(lookupIn(slurm), 1797957826, 4242), "42.0");
    EXPECT_EQ(defaultName(lookupIn(slurm), "/bin/backup.sh"), "nightly");
    // There is a Slurm id but no Slurm job name, which lets the id and the name come from
    // different sources.
    const Environment own = {{"TOLV_JOB_ID", "mine"}, {"SLURM_JOB_ID", "42"}};
    EXPECT_EQ(defaultJobId(lookupIn(own), 1797957826, 4242), "mine");
    // The name falls back to the last part of the command's path, since TOLV_JOB_ID replaces the
    // id alone.
    EXPECT_EQ(defaultName(lookupIn(own), "/bin/backup.sh"), "backup.sh");
    const Environment none;
    // Outside a batch system the id is made of the two numbers passed in, joined by a dash.
    EXPECT_EQ(defaultJobId(lookupIn(none), 1797957826, 4242), "1797957826-4242");
    EXPECT_EQ(defaultName(lookupIn(none), "/bin/backup.sh"), "backup.sh");
}

} // namespace
