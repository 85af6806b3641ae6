#ifndef TOLV_CLIENT_BATCHIDENTITY_H_
#define TOLV_CLIENT_BATCHIDENTITY_H_

#include "EnvironmentLookup.h"

#include <string>

using EnvironmentLookup = tolv::EnvironmentLookup;

/// Who a run is to the batch system that started it, in that system's own notation. Empty when
/// no batch system's variables are set. A variable set to the empty text counts as not set.
struct BatchIdentity {
    std::string jobId;
    std::string name;
};

/// The first batch system found among SLURM, PBS, LSF and Grid Engine:
/// - SLURM: SLURM_JOB_ID, or for an array task <SLURM_ARRAY_JOB_ID>_<SLURM_ARRAY_TASK_ID>
///   ("6_2"); in a step other than the batch step (SLURM_STEP_ID set) <job>.<step> ("7.0"), and in
///   a step of more than one task (SLURM_STEP_NUM_TASKS, else SLURM_NTASKS) <job>.<step>.<task>
///   with the task's SLURM_PROCID ("7.1.0"); a job requeued or restarted (SLURM_RESTART_COUNT
///   above 0) is a new run: "#<count>" at the end ("7#1", "6_2.0#2"). Name: SLURM_JOB_NAME.
/// - PBS: PBS_JOBID as it is ("8.server", "9[2].server"). Name: PBS_JOBNAME.
/// - LSF: LSB_JOBID, or <LSB_JOBID>[<LSB_JOBINDEX>] for an array element (index not 0). Name:
///   LSB_JOBNAME.
/// - Grid Engine: JOB_ID, or <JOB_ID>.<SGE_TASK_ID> for an array task (a task id that is not
///   "undefined"). Name: JOB_NAME.
BatchIdentity batchIdentity(const EnvironmentLookup& environment);

#endif // TOLV_CLIENT_BATCHIDENTITY_H_
