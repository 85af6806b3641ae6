// The steps of a job and the later runs of failed jobs. Both are found by a
// LIKE on the job id under the job's host and name (walking the key index)
// and checked again here byte for byte, as SQLite's LIKE ignores ASCII case.
#include "web/JobViews.h"

#include <algorithm>
#include <map>

namespace vrk {
namespace servlet {

namespace {

const char* const infoTable = "\"quibJobExOutStandardInfo\"";
// Failed jobs whose later runs one query looks for.
constexpr std::size_t laterRunChunk = 100;
constexpr std::size_t maxLaterRunRows = 10000;

bool allDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "42#3" -> ("42", 3); an id without a "#N" ending is run 0 of itself.
struct RunNumber {
    std::string base;
    unsigned long long number = 0;
};

RunNumber runNumber(const std::string& id) {
    const auto hash = id.rfind('#');
    if (hash == std::string::npos || hash == 0 || !allDigits(id.substr(hash + 1)) ||
        id.size() - hash - 1 > 18)
        return {id, 0};
    return {id.substr(0, hash), std::stoull(id.substr(hash + 1))};
}

// The later run number of `id` under `base`, when it is one.
std::optional<unsigned long long> laterNumber(const std::string& id, const RunNumber& of) {
    const RunNumber found = runNumber(id);
    if (found.base != of.base || found.number <= of.number)
        return std::nullopt;
    return found.number;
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

} // namespace

Json JobViews::stepsOf(const JobKey& key) const {
    std::vector<Json> steps;
    for (const Json& job : jobObjects(key, maxSteps, Match::steps)) {
        const std::string id = job["jobId"].get<std::string>();
        if (id.rfind(key.jobId + ".", 0) != 0)
            continue; // a LIKE that ignored case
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

void JobViews::addLaterRuns(std::vector<Json>& jobs) const {
    std::vector<Json*> failed;
    for (Json& job : jobs) {
        if (job["outcome"] == "failed")
            failed.push_back(&job);
    }
    for (std::size_t from = 0; from < failed.size(); from += laterRunChunk) {
        const std::size_t to = std::min(failed.size(), from + laterRunChunk);
        ReadParameters parameters;
        const std::string mine = scope_.bind(parameters);
        std::string any;
        for (std::size_t i = from; i < to; ++i) {
            const Json& job = *failed[i];
            const RunNumber run = runNumber(job["jobId"].get<std::string>());
            parameters.push_back(job["databaseHost"].get<std::string>());
            parameters.push_back(job["databaseName"].get<std::string>());
            parameters.push_back(likeEscaped(run.base) + "#%");
            const std::string n = std::to_string(parameters.size());
            any += std::string(any.empty() ? "" : " OR ") + "(s.\"quibDatabaseHost\" = $" +
                   std::to_string(parameters.size() - 2) + " AND s.\"quibDatabaseName\" = $" +
                   std::to_string(parameters.size() - 1) + " AND s.\"quibJobId\" LIKE $" + n +
                   " ESCAPE '\\')";
        }
        const ResultTable table = store_.read(
            std::string("SELECT DISTINCT s.\"quibDatabaseHost\", s.\"quibDatabaseName\", s.\"quibJobId\" FROM ") +
                infoTable + " s WHERE (" + any + ")" + scope_.rowsOf("s", mine) + " LIMIT " +
                std::to_string(maxLaterRunRows),
            parameters);
        for (std::size_t i = from; i < to; ++i) {
            Json& job = *failed[i];
            const RunNumber of = runNumber(job["jobId"].get<std::string>());
            std::optional<unsigned long long> best;
            for (const auto& row : table.rows) {
                if (row[0] != job["databaseHost"].get<std::string>() ||
                    row[1] != job["databaseName"].get<std::string>() || !row[2])
                    continue;
                const auto number = laterNumber(*row[2], of);
                if (number && (!best || *number > *best)) {
                    best = number;
                    job["laterRun"] = *row[2];
                }
            }
        }
    }
}

} // namespace servlet
} // namespace vrk
