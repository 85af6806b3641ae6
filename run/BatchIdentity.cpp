/*
 * Builds the id and name of the current run from its batch system's variables. batchIdentity()
 * tests one marker variable per system in a fixed order, and the first that is not empty decides;
 * for SLURM the id is then put together in slurmJobId(), for LSF and Grid Engine withIndex() adds
 * the array index. Variables are read through valueOf(), which makes unset and empty the same.
 */
#include "BatchIdentity.h"

#include <cstdlib>

namespace {

/// The step ids SLURM gives its own steps (batch, extern, interactive and the like) start here.
constexpr unsigned long kFirstSpecialStep = 0xfffffff0UL;

std::string valueOf(const EnvironmentLookup& environment, const char* name) {
    const char* value = environment(name);
    return value ? value : "";
}

/// The value as a whole decimal number, or -1.
long long number(const std::string& text) {
    // Eighteen digits fit in a long long, so strtoll() cannot overflow, and since signs are
    // refused, -1 can only mean "not a number".
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) {
        return -1;
    }
    return std::strtoll(text.c_str(), nullptr, 10);
}

std::string slurmJobId(const EnvironmentLookup& environment) {
    const std::string arrayJob = valueOf(environment, "SLURM_ARRAY_JOB_ID");
    const std::string arrayTask = valueOf(environment, "SLURM_ARRAY_TASK_ID");
    std::string id = valueOf(environment, "SLURM_JOB_ID");
    if (!arrayTask.empty()) {
        id = (arrayJob.empty() ? id : arrayJob) + "_" + arrayTask;
    }
    const std::string step = valueOf(environment, "SLURM_STEP_ID");
    const long long stepNumber = number(step);
    // SLURM's own steps leave the id bare: 4294967291 is not below 0xfffffff0 (4294967280), so
    // neither step nor task is added.
    if (stepNumber >= 0 && static_cast<unsigned long long>(stepNumber) < kFirstSpecialStep) {
        id += "." + step;
        std::string tasks = valueOf(environment, "SLURM_STEP_NUM_TASKS");
        if (tasks.empty()) {
            tasks = valueOf(environment, "SLURM_NTASKS");
        }
        const std::string task = valueOf(environment, "SLURM_PROCID");
        // Task 0 counts, hence >= 0. An unknown task count reads as -1 and adds no task number.
        if (number(tasks) > 1 && number(task) >= 0) {
            id += "." + task;
        }
    }
    const std::string restarts = valueOf(environment, "SLURM_RESTART_COUNT");
    // A count of 0 adds nothing, so a first run keeps the plain id.
    if (number(restarts) > 0) {
        id += "#" + restarts;
    }
    return id;
}

/// <id><open><index><close> when the index is set and not `none`; the id alone otherwise.
std::string withIndex(const std::string& id, const std::string& index, const char* none,
                      const char* open, const char* close) {
    // `none` is the system's own word for "no array": "0" for LSF, "undefined" for Grid Engine.
    return index.empty() || index == none ? id : id + open + index + close;
}

} // namespace

BatchIdentity batchIdentity(const EnvironmentLookup& environment) {
    const auto value = [&](const char* name) { return valueOf(environment, name); };
    if (!value("SLURM_JOB_ID").empty()) {
        return {slurmJobId(environment), value("SLURM_JOB_NAME")};
    }
    if (!value("PBS_JOBID").empty()) {
        return {value("PBS_JOBID"), value("PBS_JOBNAME")};
    }
    if (!value("LSB_JOBID").empty()) {
        return {withIndex(value("LSB_JOBID"), value("LSB_JOBINDEX"), "0", "[", "]"), value("LSB_JOBNAME")};
    }
    if (!value("JOB_ID").empty()) {
        return {withIndex(value("JOB_ID"), value("SGE_TASK_ID"), "undefined", ".", ""), value("JOB_NAME")};
    }
    return {};
}
