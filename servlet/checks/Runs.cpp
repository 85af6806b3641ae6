// The runs of a name: the newest standard-info row of each job id under the
// name, walked by the key index, with the arrival of the job id's first row
// as its place; the names: the distinct (host, name) pairs, read in chunks.
#include "checks/Runs.h"

#include <cctz/time_zone.h>

#include <algorithm>
#include <charconv>
#include <map>

namespace vrk {
namespace servlet {

namespace {

// The quotes are part of the constants here, as they go into the SQL text unchanged.
const char* const infoTable = "\"quibJobExOutStandardInfo\"";
const char* const messageTable = "\"quibJobExOutMessage\"";
constexpr std::size_t nameChunk = 1000;

// Positions in the select list of newestRows(), which must keep this order. The job's host and
// name follow firstAt and are read as firstAt + 1 and firstAt + 2.
enum RunColumn : std::size_t {
    jobIdAt, hostNameAt, startAt, endAt, tStatAt, retCodeAt, producerAt, firstAt
};

// Takes a leading "+", which from_chars does not: "+5" gives 5. A lone "+", text after the digits
// or a value out of range gives none.
std::optional<long long> integer(const std::optional<std::string>& text) {
    if (!text || text->empty())
        return std::nullopt;
    long long value = 0;
    const char* const begin = text->data() + (text->front() == '+' ? 1 : 0);
    const char* const end = text->data() + text->size();
    const auto parsed = std::from_chars(begin, end, value);
    if (parsed.ec != std::errc() || parsed.ptr != end || begin == end)
        return std::nullopt;
    return value;
}

// s."key" = other."key" for the three key columns.
std::string sameKey(const std::string& alias, const std::string& other) {
    std::string out;
    for (const char* name : {"quibDatabaseHost", "quibDatabaseName", "quibJobId"}) {
        out += (out.empty() ? "" : " AND ") + alias + ".\"" + name + "\" = " + other + ".\"" +
               name + "\"";
    }
    return out;
}

// Turns one row of newestRows() into a Run. `active` must cover the producers of the rows without
// an end, as it alone separates running from lost.
Run runOf(const std::vector<std::optional<std::string>>& row,
          const std::unordered_set<long long>& active) {
    Run run;
    run.jobId = row[jobIdAt].value_or("");
    run.hostName = row[hostNameAt];
    run.startTime = row[startAt];
    run.endTime = row[endAt];
    run.tStat = row[tStatAt];
    run.retCode = row[retCodeAt];
    run.start = storedTime(run.startTime);
    run.end = storedTime(run.endTime);
    run.arrival = integer(row[firstAt]).value_or(0);
    const auto code = integer(run.retCode);
    // A code outside int leaves exitStatus empty, not cut short: 3000000000 stays readable only in
    // retCode.
    if (code && *code >= INT32_MIN && *code <= INT32_MAX)
        run.exitStatus = static_cast<int>(*code);
    // The stored text decides, not the parsed time: a run with an unreadable end time is finished
    // all the same, but has no duration.
    if (run.endTime) {
        run.state = Run::State::finished;
        run.outcome = outcomeOf(run.tStat, run.retCode);
    } else {
        const auto producer = integer(row[producerAt]);
        // Without an end, a run counts as running only while its producer is active; a missing or
        // unreadable producer makes it lost.
        run.state = producer && active.count(*producer) ? Run::State::running : Run::State::lost;
    }
    return run;
}

// The active producers among those of the rows without an end.
std::unordered_set<long long> activeProducersOf(Store& store, const ResultTable& table) {
    std::vector<long long> producers;
    for (const auto& row : table.rows) {
        // Rows with an end are left out, since runOf() does not look at their producer.
        if (!row[endAt]) {
            if (const auto id = integer(row[producerAt]))
                producers.push_back(*id);
        }
    }
    return store.activeProducers(producers);
}

bool allDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The runs that may have been requeued: those that failed or were lost.
bool mayBeRequeued(const Run& run) {
    // A failed run stops matching once its outcome is set to requeued, while a lost one still
    // matches by its state.
    return run.outcome == Run::Outcome::failed || run.state == Run::State::lost;
}

} // namespace

// Splits an id at its last "#": "77#2" gives base "77" and number 2. Ids such as "77", "#2" or
// "77#x" are their own base with number 0.
RunNumber runNumber(const std::string& id) {
    const auto hash = id.rfind('#');
    // At most 18 digits are taken, which fit in an unsigned long long, so std::stoull below cannot
    // throw.
    if (hash == std::string::npos || hash == 0 || !allDigits(id.substr(hash + 1)) ||
        id.size() - hash - 1 > 18)
        return {id, 0};
    return {id.substr(0, hash), std::stoull(id.substr(hash + 1))};
}

std::optional<Seconds> Run::duration() const {
    // An end before the start gives none instead of a negative duration.
    if (state != State::finished || !start || !end || *end < *start)
        return std::nullopt;
    return *end - *start;
}

std::string Run::failure() const {
    // The parsed status is preferred, then the stored text, then "none". With tStat "killed" and
    // code 9 the result is "killed by signal 9".
    const std::string code = exitStatus ? std::to_string(*exitStatus) : retCode.value_or("none");
    if (tStat == std::optional<std::string>("killed"))
        return "killed by signal " + code;
    if (tStat == std::optional<std::string>("not-started"))
        return "not started (exit status " + code + ")";
    return "exit status " + code;
}

const char* stateName(Run::State state) {
    switch (state) {
    case Run::State::running:
        return "running";
    case Run::State::finished:
        return "finished";
    default:
        return "lost";
    }
}

const char* outcomeName(Run::Outcome outcome) {
    switch (outcome) {
    case Run::Outcome::ok:
        return "ok";
    case Run::Outcome::failed:
        return "failed";
    case Run::Outcome::requeued:
        return "requeued";
    default:
        return "unknown";
    }
}

// A plain integer is read as seconds since the epoch; other text is tried against each format in
// turn, and none is returned when no format fits.
std::optional<TimePoint> storedTime(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    if (const auto seconds = integer(text))
        return TimePoint(Seconds(*seconds));
    TimePoint parsed;
    for (const char* format : {"%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S%Ez"}) {
        // UTC applies where the text names no offset; an offset in the text takes precedence, so
        // 02:00:00+02:00 is midnight UTC.
        if (cctz::parse(format, *text, cctz::utc_time_zone(), &parsed))
            return parsed;
    }
    return std::nullopt;
}

Run::Outcome outcomeOf(const std::optional<std::string>& tStat,
                       const std::optional<std::string>& retCode) {
    // tStat is tested before the code, so a killed run with code 0 still counts as failed.
    if (tStat == std::optional<std::string>("killed") ||
        tStat == std::optional<std::string>("not-started"))
        return Run::Outcome::failed;
    const auto code = integer(retCode);
    // A missing or unreadable code is kept apart from a failure, so such runs are neither ok nor
    // failed.
    if (!code)
        return Run::Outcome::unknown;
    return *code == 0 ? Run::Outcome::ok : Run::Outcome::failed;
}

// Reads the names in chunks, each starting after the last pair of the one before, so no offset has
// to be counted through.
std::vector<JobName> RunReader::names() const {
    std::vector<JobName> names;
    const std::string base = std::string("SELECT DISTINCT s.\"quibDatabaseHost\", s.\"quibDatabaseName\" FROM ") +
                             infoTable + " s WHERE s.\"quibDatabaseHost\" IS NOT NULL AND "
                             "s.\"quibDatabaseName\" IS NOT NULL AND s.\"quibJobId\" IS NOT NULL";
    const std::string order = " ORDER BY 1, 2 LIMIT " + std::to_string(nameChunk);
    // The limit is tested between chunks only, so the result can hold more than maxNames by less
    // than one chunk.
    while (names.size() < maxNames) {
        ReadParameters parameters;
        std::string sql = base;
        if (!names.empty()) {
            // The last pair read is the place to go on from. The condition and the ORDER BY both
            // use the database's collation, so `names` must not be sorted before the loop ends:
            // back() would then be another pair and names could be lost or repeated.
            parameters = {names.back().host, names.back().name};
            sql += " AND (s.\"quibDatabaseHost\" > $1 OR (s.\"quibDatabaseHost\" = $1 AND "
                   "s.\"quibDatabaseName\" > $2))";
        }
        // The scope is bound after the pair, because the text above has the pair as $1 and $2. The
        // list is new in each round, so the scope is bound again each time.
        sql += scope_.rowsOf("s", scope_.bind(parameters));
        const ResultTable table = store_.read(sql + order, parameters);
        for (const auto& row : table.rows)
            names.push_back({row[0].value_or(""), row[1].value_or("")});
        // A short chunk is the last one. When the count is an exact multiple of the chunk, one
        // more read returns no rows and ends the loop.
        if (table.rows.size() < nameChunk)
            break;
    }
    // The database's collation may differ from byte order; callers page by bytes.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

long long RunReader::newestArrival() const {
    const ResultTable table = store_.read(
        "SELECT MAX(" + store_.arrivalColumn() + ") FROM " + std::string(infoTable), {});
    // MAX over an empty table is one row holding NULL, which becomes 0.
    return table.rows.empty() ? 0 : integer(table.rows[0][0]).value_or(0);
}

// The names with a row that arrived after `arrival`. None means that there are more than `most`;
// an empty list means that nothing new arrived.
std::optional<std::vector<JobName>> RunReader::namesSince(long long arrival,
                                                         std::size_t most) const {
    // One name more than `most` is asked for, to tell a full list from one that was cut: with
    // `most` 50, a 51st row shows that there are more.
    const ResultTable table = store_.read(
        std::string("SELECT DISTINCT s.\"quibDatabaseHost\", s.\"quibDatabaseName\" FROM ") +
            infoTable + " s WHERE s." + store_.arrivalColumn() +
            " > CAST($1 AS BIGINT) AND s.\"quibDatabaseHost\" IS NOT NULL AND "
            "s.\"quibDatabaseName\" IS NOT NULL AND s.\"quibJobId\" IS NOT NULL LIMIT " +
            std::to_string(most + 1),
        {std::to_string(arrival)});
    if (table.rows.size() > most)
        return std::nullopt;
    std::vector<JobName> names;
    for (const auto& row : table.rows)
        names.push_back({row[0].value_or(""), row[1].value_or("")});
    std::sort(names.begin(), names.end());
    return names;
}

// Builds the select of one row per job id: the newest, as NOT EXISTS drops a row when a later one
// has the same key. firstSeq is the arrival of the first row: with rows arriving at 5, 9 and 12,
// row 12 is read and firstSeq is 5. New rows thus change what a run says but not its place.
std::string RunReader::newestRows(const std::string& where, const std::string& mine) const {
    const std::string seq = store_.arrivalColumn();
    // `where` stands in parentheses because it may hold several names joined by OR. The scope's
    // condition goes on each alias, so the inner selects look at the same rows as the outer one.
    return std::string("SELECT s.\"quibJobId\", s.\"hostName\", s.\"startTime\", s.\"endTime\", "
                       "s.\"tStat\", s.\"retCode\", s.\"") + producerColumn + "\" AS producer, "
           "(SELECT MIN(f." + seq + ") FROM " + infoTable + " f WHERE " + sameKey("f", "s") +
           scope_.rowsOf("f", mine) + ") AS firstSeq, s.\"quibDatabaseHost\" AS jobHost, "
           "s.\"quibDatabaseName\" AS jobName FROM " + infoTable + " s WHERE (" + where +
           ") AND s.\"quibJobId\" IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " + infoTable + " n WHERE " +
           sameKey("n", "s") + " AND n." + seq + " > s." + seq + scope_.rowsOf("n", mine) + ")" +
           notAStep(mine) + scope_.rowsOf("s", mine);
}

// A job id that another id of the name begins, followed by a ".", lies between the part of the
// id before its first "." and the id itself: the walk of the key index looks there only, and only
// for an id that holds a "." (most hold none, and the LIKE costs less than the walk). The prefix
// is compared as text, not by LIKE, which would read "_" and "%" in an id as wildcards and fold
// case in SQLite.
std::string RunReader::notAStep(const std::string& mine) const {
    // A reader that includes steps takes every job id, so no condition is added.
    if (steps_)
        return "";
    const std::string id = "s.\"quibJobId\"";
    // With "77" stored under the name, "77.0" is left out: "77" lies in the range from "77" up to
    // "77.0", and the first three characters of "77.0" equal "77" followed by ".". If "77" has no
    // row, "77.0" stays.
    return " AND NOT (" + id + " LIKE '%.%' AND EXISTS (SELECT 1 FROM " + infoTable +
           " p WHERE p.\"quibDatabaseHost\" = s.\"quibDatabaseHost\" AND p.\"quibDatabaseName\" = "
           "s.\"quibDatabaseName\" AND p.\"quibJobId\" >= " + store_.textBeforeFirstDot(id) +
           " AND p.\"quibJobId\" < " + id + " AND SUBSTR(" + id + ", 1, LENGTH(p.\"quibJobId\") + 1) = "
           "p.\"quibJobId\" || '.'" + scope_.rowsOf("p", mine) + "))";
}

// Reads the newest `limit` runs of several names at once. The result has one list for each entry
// of `names`, in the same order, and a name without runs has an empty list.
std::vector<std::vector<Run>> RunReader::runsOf(const std::vector<JobName>& names,
                                                std::size_t limit) const {
    std::vector<std::vector<Run>> out(names.size());
    if (names.empty())
        return out;
    ReadParameters parameters;
    std::string where;
    std::map<JobName, std::size_t> place;
    // Names past namesPerRead are not read and keep empty lists, so a caller with more has to
    // split them.
    for (std::size_t i = 0; i < names.size() && i < namesPerRead; ++i) {
        // Maps a name back to its place in the result, since the rows come in the database's
        // order. If a name is given twice, the last place gets the runs.
        place[names[i]] = i;
        // Each name takes two parameters: the first is $1 and $2, the second $3 and $4.
        parameters.push_back(names[i].host);
        parameters.push_back(names[i].name);
        where += std::string(where.empty() ? "" : " OR ") + "(s.\"quibDatabaseHost\" = $" +
                 std::to_string(parameters.size() - 1) + " AND s.\"quibDatabaseName\" = $" +
                 std::to_string(parameters.size()) + ")";
    }
    // Bound after the names, so that their numbers in `where` stay right.
    const std::string mine = scope_.bind(parameters);
    // ROW_NUMBER counts within each name, so the limit holds for each name and not for the whole
    // result: limit 3 with two names gives six rows at most.
    const ResultTable table = store_.read(
        "SELECT r.* FROM (SELECT w.*, ROW_NUMBER() OVER (PARTITION BY w.jobHost, w.jobName ORDER BY "
        "w.firstSeq DESC) AS place FROM (" + newestRows(where, mine) + ") w) r WHERE r.place <= " +
            std::to_string(limit) + " ORDER BY r.jobHost, r.jobName, r.place",
        parameters);
    // One question for the rows of all names together, instead of one for each run.
    const std::unordered_set<long long> active = activeProducersOf(store_, table);
    for (const auto& row : table.rows) {
        const auto found = place.find({row[firstAt + 1].value_or(""), row[firstAt + 2].value_or("")});
        // A row whose host and name do not match an asked pair byte for byte is dropped.
        if (found != place.end())
            out[found->second].push_back(runOf(row, active));
    }
    markRequeued(names, out);
    return out;
}

// Makes the failed and lost runs of each name requeued when requeued() says so or a later run of
// theirs is among the name's runs.
void RunReader::markRequeued(const std::vector<JobName>& names,
                             std::vector<std::vector<Run>>& runs) const {
    // Runs that their numbers do not settle are collected over all names, so that requeued() reads
    // them together.
    std::vector<Started> asked;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        std::map<std::string, unsigned long long> latest; // the highest run number of each base
        for (const Run& run : runs[i]) {
            const RunNumber number = runNumber(run.jobId);
            // A base not seen before starts at 0, the number of an id without "#".
            latest[number.base] = std::max(latest[number.base], number.number);
        }
        for (Run& run : runs[i]) {
            if (!mayBeRequeued(run))
                continue;
            const RunNumber number = runNumber(run.jobId);
            // With "77" and "77#2" in the list, the highest number of base "77" is 2, so a failed
            // "77" is requeued, while a failed "77#2" is asked about. Only the runs at hand are
            // compared: a later run on another page is not seen here, and the stored message
            // decides.
            if (latest[number.base] > number.number)
                run.outcome = Run::Outcome::requeued;
            else
                asked.push_back({{names[i], run.jobId}, run.startTime});
        }
    }
    const std::set<RunKey> found = requeued(asked);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        for (Run& run : runs[i]) {
            // A lost run settled above matches again here, but it was not asked about and already
            // has its outcome.
            if (mayBeRequeued(run) && found.count({names[i], run.jobId}))
                run.outcome = Run::Outcome::requeued;
        }
    }
}

// Finds the runs that have a stored message of a requeue, in groups of runsPerRead to bound the
// size of each statement. An empty list reads nothing.
std::set<RunKey> RunReader::requeued(const std::vector<Started>& runs) const {
    std::set<RunKey> found;
    for (std::size_t from = 0; from < runs.size(); from += runsPerRead) {
        const std::size_t to = std::min(runs.size(), from + runsPerRead);
        ReadParameters parameters;
        std::map<RunKey, std::optional<TimePoint>> starts;
        std::string any;
        for (std::size_t i = from; i < to; ++i) {
            const RunKey& key = runs[i].key;
            starts[key] = storedTime(runs[i].startTime);
            parameters.push_back(key.name.host);
            parameters.push_back(key.name.name);
            parameters.push_back(key.jobId);
            // The number of the run's last parameter: for the second run of a group n is 6, and
            // its key is $4, $5 and $6.
            const std::size_t n = parameters.size();
            any += std::string(any.empty() ? "" : " OR ") + "(m.\"quibDatabaseHost\" = $" +
                   std::to_string(n - 2) + " AND m.\"quibDatabaseName\" = $" + std::to_string(n - 1) +
                   " AND m.\"quibJobId\" = $" + std::to_string(n) + ")";
        }
        const std::string mine = scope_.bind(parameters);
        const ResultTable table = store_.read(
            std::string("SELECT m.\"quibDatabaseHost\", m.\"quibDatabaseName\", m.\"quibJobId\", m.\"updateTime\" FROM ") +
                messageTable + " m WHERE (" + any + ") AND m.\"kind\" = 'slurm' AND m.\"name\" = 'endCause' "
                "AND m.\"value\" = 'REQUEUED'" + scope_.rowsOf("m", mine),
            parameters);
        for (const auto& row : table.rows) {
            const RunKey key{{row[0].value_or(""), row[1].value_or("")}, row[2].value_or("")};
            const auto start = starts.find(key);
            const std::optional<TimePoint> at = storedTime(row[3]);
            // A message from before the start belongs to an earlier start of the same job id: for
            // a run started at 10:00, one from 09:50 does not count, one from 10:00 does. If
            // either time is missing or unreadable, the message counts.
            if (start != starts.end() && (!start->second || !at || *at >= *start->second))
                found.insert(key);
        }
    }
    return found;
}

// One page of a name's runs, newest first by firstSeq. `before` is exclusive, so passing the last
// page's `next` goes on without repeating a run.
RunPage RunReader::runs(const JobName& name, std::size_t limit,
                        std::optional<long long> before) const {
    ReadParameters parameters = {name.host, name.name};
    // The scope may add parameters of its own, so the numbers of those added later are taken from
    // the list's size.
    const std::string mine = scope_.bind(parameters);
    const std::string inner =
        newestRows("s.\"quibDatabaseHost\" = $1 AND s.\"quibDatabaseName\" = $2", mine);
    std::string sql = "SELECT r.* FROM (" + inner + ") r";
    if (before) {
        parameters.push_back(std::to_string(*before));
        // A bound text would not compare as a number in SQLite.
        sql += " WHERE r.firstSeq < CAST($" + std::to_string(parameters.size()) + " AS BIGINT)";
    }
    // One row more than the page holds is read, only to learn whether another page follows: for
    // 200 runs, 201 rows.
    parameters.push_back(std::to_string(limit + 1));
    sql += " ORDER BY r.firstSeq DESC LIMIT $" + std::to_string(parameters.size());

    const ResultTable table = store_.read(sql, parameters);
    const std::unordered_set<long long> active = activeProducersOf(store_, table);
    std::vector<std::vector<Run>> runs(1);
    for (std::size_t i = 0; i < table.rows.size() && i < limit; ++i)
        runs[0].push_back(runOf(table.rows[i], active));
    markRequeued({name}, runs);
    RunPage page;
    page.runs = std::move(runs[0]);
    // The place to go on from is the last run returned, not the extra row: with arrivals 30, 20
    // and 10 and limit 2, the page holds 30 and 20, `next` is 20, and the following page starts at
    // 10. Without an extra row `next` stays empty, which ends the walk.
    if (table.rows.size() > limit && !page.runs.empty())
        page.next = page.runs.back().arrival;
    return page;
}

} // namespace servlet
} // namespace vrk
