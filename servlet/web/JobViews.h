// -*- C++ -*-
#ifndef TOLV_SERVLET_JOBVIEWS_
#define TOLV_SERVLET_JOBVIEWS_

#include "store/RowScope.h"
#include "store/Store.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vrk {
namespace servlet {

/// The JSON of the views: objects keep their members in the order written.
using Json = nlohmann::ordered_json;

/// A job: the rows of one (quibDatabaseHost, quibDatabaseName, quibJobId).
struct JobKey {
    std::string databaseHost;
    std::string databaseName;
    std::string jobId;
};

/// A request the views refuse: answered 400 with its text.
class BadQuery : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// What one list request asks for. `limit` is 1 to 1000; `before` is the
/// `next` of the previous page, or empty for the first.
struct ListQuery {
    std::size_t limit = 100;
    std::string before;
};

struct JobQuery : ListQuery {
    std::string state; // "", "running", "finished" or "lost"
    std::string outcome; // "", "ok", "failed" or "requeued": jobs of that outcome
    std::string text;  // "" or a text the job's key, host, user or exec path holds
};

/// The jobs of the published tables, as JSON.
///
/// A job's fields are those of its newest standard-info row (the row stored
/// last); rows whose key has a NULL part belong to no job. Its state: "finished"
/// when that row is an end row (endTime not NULL); otherwise "running" while the
/// producer that stored it, or the one that stored the job's last message, is
/// active, and "lost" once both are destroyed or expired. So a job id used again
/// starts a new run in the same job, and a lost job whose monitor registers
/// again and reports (a heartbeat after an outage) is running again. Its last
/// message is its message row stored last.
///
/// Steps and later runs. A job id ending in "#N" (N digits) is run N of the
/// job without it ("42#1", "42#2" of "42": a requeued job), a later run of it
/// and of every run numbered lower. A job whose id, without its "#N", continues
/// another's after a "." under the same host and name, with the same N, is a
/// step or task of that run (SLURM's "42.0", "42.1.0" of "42"; "42.0#1" of
/// "42#1"). Every job object carries "laterRun": for a failed, requeued or
/// lost job, the id of its latest later run ("42#2" for "42" and "42#1"),
/// else null. The detail adds "steps".
///
/// Its outcome: "ok" for the retCode "0", "failed" for any other integer,
/// null for any other text and for jobs that have not finished; then
/// "failed" when a step or task failed, whatever the job's own end row says
/// (even while it runs); then "requeued", whatever else, for a failed or
/// lost run that has a later run or that its batch system requeued
/// (RunReader::requeued: SLURM's slurm/endCause REQUEUED), so the killing
/// of a requeue fails neither the run nor its steps. The list, the detail
/// and the outcome filter say the same; it costs a few queries per page (one
/// each per 100 jobs), none per job.
///
/// State filters other than "finished", and outcome filters, are applied to the rows read: a page
/// reads at most a few chunks of rows, so a rare state can give a short page
/// (or none) whose `next` still leads on.
///
/// Jobs are listed newest first by the updateTime text of their newest row,
/// ties broken by the order of arrival; `next` is the cursor after the last job
/// of the page (null on the last page). Paging with it never lists a job twice
/// and skips none: a job that changes while a client pages moves to the front,
/// where the client's next first page finds it. Messages are listed newest
/// first by arrival; their cursor is the arrival position, which each message
/// carries as "seq" (so a client can ask for what arrived after it).
///
/// Every text is the stored text; bytes that are not UTF-8 are written as
/// U+FFFD. Every query runs through Store::read (read-only, bounded in rows and
/// time) with the request's texts as bound parameters, and is the same SQL on
/// every backend.
///
/// Scoped to one user (seenBy), every row the views read is one stored through that user's
/// producers (RowScope): a job is the user's rows of its key, its newest row the newest of
/// them, its messages, steps and later runs the user's; a job with none is unknown.
class JobViews {
public:
    static constexpr std::size_t maxLimit = 1000;

    /// Creates the indexes the queries walk (indexStatements) in `store`. The views see every row.
    explicit JobViews(Store& store);
    /// These views over the rows of `scope` only.
    JobViews seenBy(RowScope scope) const;

    /// {"jobs": [...], "next": cursor or null}. Throws BadQuery.
    Json jobs(const JobQuery& query) const;
    /// The job object with "steps" and "run", or null when no row has that key.
    /// "steps": its steps and tasks, each {"jobId", "state", "outcome", "startTime",
    /// "endTime", "tStat", "retCode", "hostName"} as in a job object, ordered by their ids
    /// (numbers as numbers: 42.2 before 42.10), at most 1000.
    /// "run": its latest run's output and notes. The run's messages are those stored after its newest start row (all of the
    /// job's when it has none), at most 5000:
    /// {"output": [{"stream": "stdout", "lines": [{"number": "12", "text": "..."}, ...]}, ...],
    ///  "gaps": [{"kind": "gap", "value": "7", "updateTime": "..."}, ...],
    ///  "usage": {"maxrss": "51234", "cpuUser": "0.120", "cpuSystem": "0.030", "wall": "3.002"}}.
    /// Output streams are the message kinds "stdout", "stderr" and "output" (a merged stream),
    /// in that order, each present only when it has lines, which come oldest first (by the
    /// line number in the message's name). Gaps are the "run" messages "gap", "suspended" and
    /// "dropped" in arrival order; usage the last "run" message "maxrss", "cpuUser",
    /// "cpuSystem" and "wall", null when there is none.
    std::optional<Json> job(const JobKey& key) const;
    /// The job object alone (as the list has it), or null when no row has that key.
    std::optional<Json> findJob(const JobKey& key) const;
    /// Sets "laterRun" of each failed, requeued or lost one of `jobs` (objects with
    /// databaseHost, databaseName, jobId, state and outcome), and makes the outcome of those
    /// with a later run "requeued"; in one query per 100 of them.
    void addLaterRuns(std::vector<Json>& jobs) const;

    /// {"messages": [...], "next": ...}, or null when the job is unknown. Output lines
    /// (the kinds "stdout", "stderr" and "output") are left out: job() shows them.
    std::optional<Json> messages(const JobKey& key, const ListQuery& query) const;
    /// {"producers": [...], "next": ...}: with `owner`, only the producers
    /// of that user; without, every active producer.
    Json producers(const ListQuery& query,
                   const std::optional<std::string>& owner = std::nullopt) const;

    /// Answers within `timeoutMilliseconds` whether the store can be read;
    /// the reason when it cannot.
    std::optional<std::string> unhealthy(int timeoutMilliseconds) const;

    /// The indexes the queries walk; `arrival` is the arrival column, added
    /// to each index unless it is SQLite's rowid (which every index holds).
    static std::vector<std::string> indexStatements(const std::string& arrival);

    /// "ok" for retCode "0", "failed" for another integer, null otherwise.
    static Json outcome(const std::optional<std::string>& retCode);

    /// Steps are at most this many.
    static constexpr std::size_t maxSteps = 1000;

private:
    struct JobRows;
    enum class Match { exact, steps };
    JobRows readJobs(const JobQuery& query, const std::string& before, const JobKey* key,
                     std::size_t rows, Match match = Match::exact) const;

    std::vector<Json> jobObjects(const JobKey& key, std::size_t rows, Match match) const;
    // Steps, later runs and the outcome they give (JobFamily.cpp).
    Json stepsOf(const JobKey& key) const;
    void addFamily(const std::vector<Json*>& jobs) const;
    void failStepsOf(const std::vector<Json*>& jobs) const;
    void findLaterRuns(const std::vector<Json*>& jobs) const;
    void markRequeued(const std::vector<Json*>& jobs, bool byCause) const;

    Json page(std::vector<Json>& jobs, const Json& next) const;
    Json runOf(const JobKey& key) const;
    std::string sinceLatestStart(const JobKey& key, ReadParameters& parameters) const;

    Store& store_;
    RowScope scope_;
};

/// `value` written as JSON text; bytes that are not UTF-8 become U+FFFD.
std::string jsonText(const Json& value);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_JOBVIEWS_
