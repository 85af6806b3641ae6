/*
 * Turns a batch job's environment into named facts, and a SLURM time limit into the time the job
 * should end. batchFacts() walks a constant table of systems and reports only the first one whose
 * marker variable is set and not empty. The time limit goes another way: slurmLimitJob() gives the
 * job it belongs to, slurmLimitSeconds() turns its text into seconds, and slurmExpectedEnd() adds
 * those to a start time to make one more fact.
 */
#include "BatchFacts.h"

#include <cstdlib>
#include <utility>

namespace {

struct Source {
    const char* name;
    const char* variable;
};

/// The variable whose presence picks the system (as batchIdentity() picks it), its kind, and
/// the facts its environment holds.
struct System {
    const char* marker;
    const char* kind;
    std::vector<Source> sources;
};

const std::vector<System>& systems() {
    // The rows must stay in the order in which batchIdentity() tests the same markers; otherwise,
    // with both SLURM_JOB_ID and JOB_ID set, the facts and the job id could come from different
    // systems.
    static const std::vector<System> all = {
        {"SLURM_JOB_ID", "slurm",
         {{"user", "SLURM_JOB_USER"}, {"account", "SLURM_JOB_ACCOUNT"}, {"partition", "SLURM_JOB_PARTITION"},
          {"qos", "SLURM_JOB_QOS"}, {"nodeList", "SLURM_JOB_NODELIST"}, {"nodeName", "SLURMD_NODENAME"},
          {"cluster", "SLURM_CLUSTER_NAME"}, {"submitDir", "SLURM_SUBMIT_DIR"},
          {"submitHost", "SLURM_SUBMIT_HOST"}}},
        {"PBS_JOBID", "pbs",
         {{"user", "PBS_O_LOGNAME"}, {"queue", "PBS_QUEUE"}, {"submitDir", "PBS_O_WORKDIR"},
          {"submitHost", "PBS_O_HOST"}, {"server", "PBS_SERVER"}}},
        {"LSB_JOBID", "lsf",
         {{"user", "LSB_SUB_USER"}, {"queue", "LSB_QUEUE"}, {"project", "LSB_PROJECT_NAME"},
          {"nodeList", "LSB_HOSTS"}, {"submitDir", "LS_SUBCWD"}, {"submitHost", "LSB_SUB_HOST"}}},
        {"JOB_ID", "sge",
         {{"user", "SGE_O_LOGNAME"}, {"queue", "QUEUE"}, {"cell", "SGE_CELL"},
          {"submitDir", "SGE_O_WORKDIR"}, {"submitHost", "SGE_O_HOST"}}},
    };
    return all;
}

std::string valueOf(const EnvironmentLookup& environment, const char* name) {
    const char* value = environment(name);
    return value ? value : "";
}

/// The text as a whole decimal number of at most 9 digits.
std::optional<long long> wholeNumber(const std::string& text) {
    // The digit test refuses signs and blanks, which strtoll() would accept. Nine digits keep the
    // later sums in range: 999999999 days is about 8.6e13 seconds.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::strtoll(text.c_str(), nullptr, 10);
}

} // namespace

std::vector<BatchFact> batchFacts(const EnvironmentLookup& environment) {
    for (const System& system : systems()) {
        if (valueOf(environment, system.marker).empty()) {
            continue;
        }
        std::vector<BatchFact> facts;
        for (const Source& source : system.sources) {
            std::string value = valueOf(environment, source.variable);
            if (!value.empty()) {
                facts.push_back({system.kind, source.name, std::move(value)});
            }
        }
        // Returns even when no fact was found: the marker alone settles the system, and later rows
        // are not tried.
        return facts;
    }
    return {};
}

std::string slurmLimitJob(const EnvironmentLookup& environment) {
    return valueOf(environment, "SLURM_JOB_ID");
}

std::optional<long long> slurmLimitSeconds(const std::string& text) {
    std::string rest = text;
    long long days = 0;
    // Only the first dash splits off days. "-5" fails on its empty day count, and "1-2-3" fails
    // later because "2-3" is no number.
    if (const std::size_t dash = rest.find('-'); dash != std::string::npos) {
        const std::optional<long long> dayCount = wholeNumber(rest.substr(0, dash));
        if (!dayCount) {
            return std::nullopt;
        }
        days = *dayCount;
        rest = rest.substr(dash + 1);
    }
    std::vector<long long> parts;
    for (std::size_t start = 0;;) {
        const std::size_t colon = rest.find(':', start);
        // Without a further colon, `colon - start` is still larger than what remains, so substr()
        // takes the rest. An empty field, as in "5:", is refused.
        const std::optional<long long> part = wholeNumber(rest.substr(start, colon - start));
        // Refusing a fourth field also keeps the index into `scale` below within its three
        // entries.
        if (!part || parts.size() == 3) {
            return std::nullopt;
        }
        parts.push_back(*part);
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    // "minutes", "minutes:seconds", "hours:minutes:seconds"; with days, "days-hours" and
    // "days-hours:minutes" too.
    long long seconds = 0;
    // After a day count the first field is hours, not minutes: "1-12:30" is 86400 + 12 * 3600 + 30
    // * 60 = 131400, while "12:30" alone is 750.
    if (text.find('-') != std::string::npos) {
        const long long scale[] = {3600, 60, 1};
        for (std::size_t i = 0; i < parts.size(); ++i) {
            seconds += parts[i] * scale[i];
        }
    } else if (parts.size() == 1) {
        seconds = parts[0] * 60;
    } else if (parts.size() == 2) {
        seconds = parts[0] * 60 + parts[1];
    } else {
        seconds = parts[0] * 3600 + parts[1] * 60 + parts[2];
    }
    return days * 86400 + seconds;
}

// The value is decimal text: a start of 1000 and a limit of 5400 give "6400". The caller must
// already have a limit, as there is no form here for an unlimited job.
BatchFact slurmExpectedEnd(std::time_t startTime, long long limitSeconds) {
    return {"slurm", "expectedEnd", std::to_string(static_cast<long long>(startTime) + limitSeconds)};
}
