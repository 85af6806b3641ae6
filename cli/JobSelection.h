#ifndef TOLV_CLI_JOBSELECTION_H_
#define TOLV_CLI_JOBSELECTION_H_

#include "ServletApi.h"

#include <optional>
#include <string>
#include <vector>

/// Which jobs a listing asks for. The servlet filters by state and by a text; the rest is
/// filtered here over at most `maxScanned` jobs read page by page, newest first.
struct JobFilter {
    std::string state;   // "", "running", "finished", "lost"
    std::string outcome; // "", "ok", "failed", "requeued"
    std::string nameGlob, hostGlob; // shell patterns; host matches databaseHost or hostName
    std::optional<long long> startedAfter; // seconds since the epoch
    std::string jobId;   // an exact job id, or empty
    std::size_t limit = 50;
};

constexpr std::size_t maxScanned = 50000;

struct JobSelection {
    std::vector<Json> jobs;
    Json next = nullptr; // the servlet's cursor after the last job read, null when all were read
};

JobSelection selectJobs(const ServletApi& api, const JobFilter& filter);

/// The job a command names: "HOST/NAME/ID", or a job id that must name one job. Throws
/// CommandError: exitNotFound for none, exitUsage when the id names several.
Json findJob(const ServletApi& api, const std::string& name);

/// "/api/v1/jobs/HOST/NAME/ID" of a job object.
std::string jobPath(const Json& job);

/// Whether `text` matches the shell pattern `glob`; an empty pattern matches every text.
bool globMatches(const std::string& glob, const std::string& text);

/// The text of a JSON value as the tables show it ("" for null).
std::string textOf(const Json& value);

#endif // TOLV_CLI_JOBSELECTION_H_
