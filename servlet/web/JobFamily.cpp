// The steps of a job, the later runs of failed and lost jobs, and the outcome both give a job.
// Steps and later runs are found by the byte prefix of their ids under the job's host and name
// (Store::startsWith, walking the key index) and checked again here byte for byte; requeued runs
// by RunReader::requeued.
#include "web/JobViews.h"

#include "checks/Runs.h"

#include <algorithm>
#include <functional>

namespace vrk {
namespace servlet {

namespace {

const char* const infoTable = "\"quibJobExOutStandardInfo\"";
// Jobs that one query looks at.
constexpr std::size_t familyChunk = 100;
constexpr std::size_t maxFamilyRows = 10000;

bool allDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The later run number of `id` under `base`, when it is one.
std::optional<unsigned long long> laterNumber(const std::string& id, const RunNumber& of) {
    const RunNumber found = runNumber(id);
    if (found.base != of.base || found.number <= of.number)
        return std::nullopt;
    return found.number;
}

// The ids of a job's steps and tasks begin with this (its id without a run number, and ".").
std::string stepPrefix(const std::string& jobId) {
    return runNumber(jobId).base + ".";
}

// Whether `id` is a step or task of the job `jobId`: it continues the job's id after a "." and
// belongs to the same run ("42.0" of "42", "42.0#1" of "42#1").
bool stepOf(const std::string& id, const std::string& jobId) {
    const RunNumber step = runNumber(id);
    const RunNumber job = runNumber(jobId);
    const std::string prefix = job.base + ".";
    return step.number == job.number && step.base.size() > prefix.size() &&
           step.base.compare(0, prefix.size(), prefix) == 0;
}

// Ids compared segment by segment ("."), numbers as numbers: 42.2 before 42.10.
bool stepBefore(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const std::size_t ai = std::min(a.find('.', i), a.size());
        const std::size_t bj = std::min(b.find('.', j), b.size());
        const std::string x = a.substr(i, ai - i), y = b.substr(j, bj - j);
        if (x != y) {
            if (allDigits(x) && allDigits(y) && x.size() != y.size())
                return x.size() < y.size();
            return x < y;
        }
        i = ai + 1;
        j = bj + 1;
    }
    return a.size() < b.size();
}

const char* const stepFields[] = {"jobId",   "state", "outcome", "startTime",
                                  "endTime", "tStat", "retCode", "hostName"};

std::string textOf(const Json& job, const char* field) {
    return job[field].get<std::string>();
}

bool sameName(const Json& job, const std::vector<std::optional<std::string>>& row) {
    return row[0] == textOf(job, "databaseHost") && row[1] == textOf(job, "databaseName") && row[2];
}

// "(s.host = $a AND s.name = $b AND s.jobId begins with prefix(job))" for each of `jobs`,
// joined by OR.
std::string anyPrefix(const Store& store, const std::vector<Json*>& jobs,
                      const std::function<std::string(const std::string&)>& prefix,
                      ReadParameters& parameters) {
    std::string any;
    for (const Json* job : jobs) {
        parameters.push_back(textOf(*job, "databaseHost"));
        parameters.push_back(textOf(*job, "databaseName"));
        const std::size_t n = parameters.size();
        any += std::string(any.empty() ? "" : " OR ") + "(s.\"quibDatabaseHost\" = $" +
               std::to_string(n - 1) + " AND s.\"quibDatabaseName\" = $" + std::to_string(n) +
               " AND " + store.startsWith("s.\"quibJobId\"", prefix(textOf(*job, "jobId")), parameters) + ")";
    }
    return any;
}

// `jobs` in chunks of familyChunk.
void inChunks(const std::vector<Json*>& jobs, const std::function<void(const std::vector<Json*>&)>& each) {
    for (std::size_t from = 0; from < jobs.size(); from += familyChunk) {
        each(std::vector<Json*>(jobs.begin() + static_cast<long>(from),
                                jobs.begin() + static_cast<long>(std::min(jobs.size(), from + familyChunk))));
    }
}

bool mayBeRequeued(const Json& job) {
    return job["outcome"] == "failed" || job["outcome"] == "requeued" || job["state"] == "lost";
}

} // namespace

Json JobViews::stepsOf(const JobKey& key) const {
    std::vector<Json> steps;
    for (const Json& job : jobObjects(key, maxSteps, Match::steps)) {
        if (!stepOf(job["jobId"].get<std::string>(), key.jobId))
            continue; // another run's, or a text that only the backend's comparison took
        Json step = Json::object();
        for (const char* field : stepFields)
            step[field] = job[field];
        steps.push_back(std::move(step));
    }
    std::sort(steps.begin(), steps.end(), [](const Json& a, const Json& b) {
        return stepBefore(a["jobId"].get<std::string>(), b["jobId"].get<std::string>());
    });
    return Json(steps);
}

// Makes the outcome of each of `jobs` "failed" when the newest row of a step or task of it is an
// end row of a failed outcome.
void JobViews::failStepsOf(const std::vector<Json*>& jobs) const {
    inChunks(jobs, [&](const std::vector<Json*>& chunk) {
        ReadParameters parameters;
        const std::string mine = scope_.bind(parameters);
        const std::string any = anyPrefix(store_, chunk, stepPrefix, parameters);
        const std::string seq = store_.arrivalColumn();
        const ResultTable table = store_.read(
            std::string("SELECT s.\"quibDatabaseHost\", s.\"quibDatabaseName\", s.\"quibJobId\", s.\"retCode\" FROM ") +
                infoTable + " s WHERE (" + any + ") AND s.\"endTime\" IS NOT NULL AND COALESCE(s.\"retCode\", '') <> '0'" +
                " AND NOT EXISTS (SELECT 1 FROM " + infoTable + " n WHERE n.\"quibDatabaseHost\" = s.\"quibDatabaseHost\"" +
                " AND n.\"quibDatabaseName\" = s.\"quibDatabaseName\" AND n.\"quibJobId\" = s.\"quibJobId\" AND n." + seq +
                " > s." + seq + scope_.rowsOf("n", mine) + ")" + scope_.rowsOf("s", mine) + " LIMIT " +
                std::to_string(maxFamilyRows),
            parameters);
        for (Json* job : chunk) {
            for (const auto& row : table.rows) {
                if (sameName(*job, row) && stepOf(*row[2], textOf(*job, "jobId")) && outcome(row[3]) == "failed") {
                    (*job)["outcome"] = "failed";
                    break;
                }
            }
        }
    });
}

// Sets "laterRun" of each of `jobs`: the id of its latest later run, if any.
void JobViews::findLaterRuns(const std::vector<Json*>& jobs) const {
    inChunks(jobs, [&](const std::vector<Json*>& chunk) {
        ReadParameters parameters;
        const std::string mine = scope_.bind(parameters);
        const std::string any = anyPrefix(
            store_, chunk, [](const std::string& id) { return runNumber(id).base + "#"; }, parameters);
        const ResultTable table = store_.read(
            std::string("SELECT DISTINCT s.\"quibDatabaseHost\", s.\"quibDatabaseName\", s.\"quibJobId\" FROM ") +
                infoTable + " s WHERE (" + any + ")" + scope_.rowsOf("s", mine) + " LIMIT " +
                std::to_string(maxFamilyRows),
            parameters);
        for (Json* job : chunk) {
            const RunNumber of = runNumber(textOf(*job, "jobId"));
            std::optional<unsigned long long> best;
            for (const auto& row : table.rows) {
                if (!sameName(*job, row))
                    continue;
                const auto number = laterNumber(*row[2], of);
                if (number && (!best || *number > *best)) {
                    best = number;
                    (*job)["laterRun"] = *row[2];
                }
            }
        }
    });
}

// Sets "laterRun" of the failed, requeued and lost ones of `jobs`, and makes those with a later
// run, or whose batch system requeued them, "requeued" (`byCause`: asked of RunReader::requeued).
void JobViews::markRequeued(const std::vector<Json*>& jobs, bool byCause) const {
    std::vector<Json*> candidates;
    for (Json* job : jobs) {
        if (mayBeRequeued(*job))
            candidates.push_back(job);
    }
    findLaterRuns(candidates);
    std::set<RunKey> requeued;
    if (byCause) {
        std::vector<RunReader::Started> asked;
        for (const Json* job : candidates) {
            const Json& start = (*job)["startTime"];
            asked.push_back({{{textOf(*job, "databaseHost"), textOf(*job, "databaseName")}, textOf(*job, "jobId")},
                             start.is_string() ? std::optional<std::string>(start.get<std::string>()) : std::nullopt});
        }
        requeued = RunReader(store_).seenBy(scope_).requeued(asked);
    }
    for (Json* job : candidates) {
        const RunKey key{{textOf(*job, "databaseHost"), textOf(*job, "databaseName")}, textOf(*job, "jobId")};
        if (!(*job)["laterRun"].is_null() || requeued.count(key))
            (*job)["outcome"] = "requeued";
    }
}

void JobViews::addFamily(const std::vector<Json*>& jobs) const {
    failStepsOf(jobs);
    markRequeued(jobs, true);
}

void JobViews::addLaterRuns(std::vector<Json>& jobs) const {
    std::vector<Json*> all;
    for (Json& job : jobs)
        all.push_back(&job);
    markRequeued(all, false);
}

} // namespace servlet
} // namespace vrk
