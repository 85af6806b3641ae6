#ifndef TOLV_RUN_BATCHQUERY_H_
#define TOLV_RUN_BATCHQUERY_H_

#include "BatchFacts.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

/// The standard output (its first 4 KiB) of `argv` run through PATH with standard input and
/// error on /dev/null, when it exits with status 0 within `bound`; none otherwise (not found,
/// failed, too slow: it is killed, with its process group).
std::optional<std::string> commandOutput(const std::vector<std::string>& argv,
                                         std::chrono::milliseconds bound);

/// batchFacts() of tolv-run's environment and, in a SLURM job whose time limit squeue tells
/// (`squeue -h -j <job> -o %l`, at most 3 s), "slurm"/"expectedEnd": `startTime` plus that
/// limit.
std::vector<BatchFact> queryBatchFacts(std::time_t startTime);

#endif // TOLV_RUN_BATCHQUERY_H_
