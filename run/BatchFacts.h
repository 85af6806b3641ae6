#ifndef TOLV_RUN_BATCHFACTS_H_
#define TOLV_RUN_BATCHFACTS_H_

#include "BatchIdentity.h"

#include <ctime>
#include <optional>
#include <string>
#include <vector>

/// One thing the batch system tells a run about itself: a message row of kind `kind` ("slurm",
/// "pbs", "lsf", "sge") named `name`.
struct BatchFact {
    std::string kind;
    std::string name;
    std::string value;

    bool operator==(const BatchFact& other) const {
        return kind == other.kind && name == other.name && value == other.value;
    }
};

/// What the environment of the first batch system found (as batchIdentity() looks) tells of the
/// run, each variable that is set and not empty one fact, in this order:
/// - slurm: user (SLURM_JOB_USER), account, partition, qos (SLURM_JOB_ACCOUNT, _PARTITION,
///   _QOS), nodeList (SLURM_JOB_NODELIST), nodeName (SLURMD_NODENAME), cluster
///   (SLURM_CLUSTER_NAME), submitDir, submitHost (SLURM_SUBMIT_DIR, _HOST);
/// - pbs: user (PBS_O_LOGNAME), queue (PBS_QUEUE), submitDir (PBS_O_WORKDIR), submitHost
///   (PBS_O_HOST), server (PBS_SERVER);
/// - lsf: user (LSB_SUB_USER), queue (LSB_QUEUE), project (LSB_PROJECT_NAME), nodeList
///   (LSB_HOSTS), submitDir (LS_SUBCWD), submitHost (LSB_SUB_HOST);
/// - sge: user (SGE_O_LOGNAME), queue (QUEUE), cell (SGE_CELL), submitDir (SGE_O_WORKDIR),
///   submitHost (SGE_O_HOST).
/// The time limit is not among them (SLURM keeps it out of the environment): see
/// slurmLimitSeconds().
std::vector<BatchFact> batchFacts(const EnvironmentLookup& environment);

/// The SLURM job whose time limit applies to the run: SLURM_JOB_ID when set (an array task's own
/// job id), else empty.
std::string slurmLimitJob(const EnvironmentLookup& environment);

/// A SLURM time limit as squeue's "%l" writes it ("[days-]hours:minutes:seconds",
/// "minutes:seconds", "minutes"), in seconds; none for "UNLIMITED", "NOT_SET", "INVALID" or
/// anything else.
std::optional<long long> slurmLimitSeconds(const std::string& text);

/// The "slurm"/"expectedEnd" fact: the start time plus the time limit, in seconds since the
/// epoch.
BatchFact slurmExpectedEnd(std::time_t startTime, long long limitSeconds);

#endif // TOLV_RUN_BATCHFACTS_H_
