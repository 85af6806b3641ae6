// Reads the jobs a command asks for, page by page.
#include "JobSelection.h"

#include "TimeText.h"

#include <fnmatch.h>

namespace {

bool hasWildcard(const std::string& glob) {
    return glob.find_first_of("*?[\\") != std::string::npos;
}

bool wanted(const JobFilter& filter, const Json& job) {
    if (!filter.outcome.empty() && textOf(job["outcome"]) != filter.outcome)
        return false;
    if (!globMatches(filter.nameGlob, textOf(job["databaseName"])))
        return false;
    if (!filter.hostGlob.empty() && !globMatches(filter.hostGlob, textOf(job["databaseHost"])) &&
        !globMatches(filter.hostGlob, textOf(job["hostName"]))) {
        return false;
    }
    if (!filter.jobId.empty() && textOf(job["jobId"]) != filter.jobId)
        return false;
    if (filter.startedAfter) {
        const auto started = epochSeconds(textOf(job["startTime"]));
        if (!started || *started < *filter.startedAfter)
            return false;
    }
    return true;
}

// The servlet's own text filter narrows the pages: an exact name or id is a text the job holds.
std::string serverText(const JobFilter& filter) {
    if (!filter.jobId.empty())
        return filter.jobId;
    if (!filter.nameGlob.empty() && !hasWildcard(filter.nameGlob))
        return filter.nameGlob;
    return "";
}

// Whether jobs the servlet sends may still be left out here.
bool filteredHere(const JobFilter& filter) {
    return !filter.outcome.empty() || hasWildcard(filter.nameGlob) || !filter.hostGlob.empty() ||
           filter.startedAfter || !filter.jobId.empty();
}

} // namespace

bool globMatches(const std::string& glob, const std::string& text) {
    return glob.empty() || fnmatch(glob.c_str(), text.c_str(), 0) == 0;
}

std::string textOf(const Json& value) {
    if (value.is_null())
        return "";
    if (value.is_string())
        return value.get<std::string>();
    return value.dump();
}

std::string jobPath(const Json& job) {
    return "/api/v1/jobs/" + urlEncoded(textOf(job["databaseHost"])) + "/" +
           urlEncoded(textOf(job["databaseName"])) + "/" + urlEncoded(textOf(job["jobId"]));
}

JobSelection selectJobs(const ServletApi& api, const JobFilter& filter) {
    JobSelection selection;
    // Pages as long as asked for when the servlet does all the filtering, else its longest.
    const std::size_t page = filteredHere(filter) ? 1000 : std::min<std::size_t>(filter.limit, 1000);
    std::map<std::string, std::string> parameters = {{"limit", std::to_string(page)}};
    if (!filter.state.empty())
        parameters["state"] = filter.state;
    if (const std::string text = serverText(filter); !text.empty())
        parameters["q"] = text;
    std::size_t scanned = 0;
    while (scanned < maxScanned) {
        const Json page = api.get("/api/v1/jobs", parameters);
        const Json& jobs = page["jobs"];
        if (!jobs.is_array())
            throw CommandError(exitUnreachable, api.base() + " answered a job list without jobs");
        for (const Json& job : jobs) {
            ++scanned;
            if (!wanted(filter, job))
                continue;
            selection.jobs.push_back(job);
            if (selection.jobs.size() == filter.limit) {
                selection.next = page["next"];
                return selection;
            }
        }
        // Jobs come newest first by their last update: once a page's last job was last updated
        // before the start asked for, no later page holds a job that started after it.
        const auto updated = jobs.empty() ? std::nullopt
                                          : epochSeconds(textOf(jobs.back()["updateTime"]));
        if (page["next"].is_null() ||
            (filter.startedAfter && updated && *updated < *filter.startedAfter)) {
            return selection;
        }
        parameters["before"] = textOf(page["next"]);
    }
    return selection;
}

Json findJob(const ServletApi& api, const std::string& name) {
    const std::size_t first = name.find('/');
    const std::size_t last = name.rfind('/');
    if (first != std::string::npos && first != last) {
        Json key = {{"databaseHost", name.substr(0, first)},
                    {"databaseName", name.substr(first + 1, last - first - 1)},
                    {"jobId", name.substr(last + 1)}};
        return api.get(jobPath(key));
    }
    JobFilter filter;
    filter.jobId = name;
    filter.limit = 20;
    const JobSelection found = selectJobs(api, filter);
    if (found.jobs.empty())
        throw CommandError(exitNotFound, "no job " + name + " at " + api.base());
    if (found.jobs.size() > 1) {
        std::string keys;
        for (const Json& job : found.jobs) {
            keys += (keys.empty() ? "" : ", ") + textOf(job["databaseHost"]) + "/" +
                    textOf(job["databaseName"]) + "/" + name;
        }
        throw CommandError(exitUsage, "job id " + name + " is not unique; name one of " + keys);
    }
    return found.jobs.front();
}
