// The job queries and their JSON. The list walks the standard-info rows in
// the order of the index on (COALESCE(updateTime, ''), arrival) from the
// newest, keeps the newest row of each job, and stops after one row more than
// the page, so its cost follows the page size, not the table size.
#include "web/JobViews.h"

#include "checks/Runs.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>

namespace vrk {
namespace servlet {

namespace {

// The name carries its own double quotes, so it is spliced into SQL as it stands and does not go
// through column().
const char* const infoTable = "\"quibJobExOutStandardInfo\"";
const char* const messageTable = "\"quibJobExOutMessage\"";

// The fields of a job, in the order the job query returns them first.
const std::vector<std::string> jobFields = {"databaseHost", "databaseName", "jobId",
                                            "hostName",     "execPath",     "execUser",
                                            "startTime",    "endTime",      "tStat",
                                            "retCode",      "updateTime"};
// Runs parallel to jobFields: jobObject gives cell i the name jobFields[i]. The positions are also
// used as numbers, row[7] for endTime, row[9] for retCode and arrivalAt = 11 for the first column
// after these, so a column added, removed or moved here must be followed there.
const std::vector<std::string> jobColumns = {
    "quibDatabaseHost", "quibDatabaseName", "quibJobId", "hostName", "execPath", "execUser",
    "startTime",        "endTime",          "tStat",     "retCode",  "updateTime"};
const std::vector<std::string> keyColumns = {"quibDatabaseHost", "quibDatabaseName", "quibJobId"};
// What the text filter looks in.
const std::vector<std::string> searchedColumns = {"quibDatabaseHost", "quibDatabaseName",
                                                  "quibJobId",        "hostName",
                                                  "execUser",         "execPath"};

std::string column(const std::string& alias, const std::string& name) {
    return alias + ".\"" + name + "\"";
}

// alias.key = other.key for the three key columns.
std::string sameKey(const std::string& alias, const std::string& other) {
    // For "n" and "s" this gives n."quibDatabaseHost" = s."quibDatabaseHost" AND so on. A NULL
    // equals nothing in SQL, so rows lacking a part of the key match no row, not even themselves.
    std::string out;
    for (const auto& name : keyColumns)
        out += (out.empty() ? "" : " AND ") + column(alias, name) + " = " + column(other, name);
    return out;
}

// SQL NULL becomes JSON null, while an empty text stays an empty string.
Json text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// A sign alone is no integer: for "-" digits is 1 and the size is not above it. Nothing is
// converted, so the length of the number does not matter.
bool isInteger(const std::string& text) {
    const std::size_t digits = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    return text.size() > digits && text.find_first_not_of("0123456789", digits) == std::string::npos;
}

std::string hex(const std::string& bytes) {
    static const char* const digits = "0123456789abcdef";
    std::string out;
    // Read as unsigned char because a plain char may be negative from 0x80 on, and c >> 4 would
    // then index before the table.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Takes lower case only, the form hex() writes; -1 marks any other character.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The whole text must be one number: "12a" stops before the end, and an overflow sets the error.
// Negative values are refused, which leaves -1 free to mean "no cursor" in messages() and
// producers().
long long arrival(const std::string& text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0)
        throw BadQuery("before is not a cursor of this list: " + text);
    return value;
}

// A job cursor: "<arrival>-<sort time in hex>".
struct JobCursor {
    // Breaks ties between rows of equal sort time.
    long long arrival;
    // The decoded text of COALESCE(updateTime, ''); empty for a row without an update time.
    std::string sortTime;
};

// Arrival 57 with sort time "170" becomes "57-313730". Hex keeps the cursor to digits, the letters
// a to f and the dash, whatever text the sort time holds.
std::string jobCursor(const std::string& arrivalText, const std::string& sortTime) {
    return arrivalText + "-" + hex(sortTime);
}

JobCursor parseJobCursor(const std::string& cursor) {
    const auto dash = cursor.find('-');
    const std::string digits = cursor.substr(0, dash);
    // The count after the dash must be even, since the loop below reads cursor[i + 1] unchecked.
    // Nothing after the dash is valid and means an empty sort time.
    if (dash == std::string::npos || (cursor.size() - dash - 1) % 2 != 0)
        throw BadQuery("before is not a cursor of this list: " + cursor);
    JobCursor parsed{arrival(digits), {}};
    for (std::size_t i = dash + 1; i < cursor.size(); i += 2) {
        const int high = hexDigit(cursor[i]);
        const int low = hexDigit(cursor[i + 1]);
        if (high < 0 || low < 0)
            throw BadQuery("before is not a cursor of this list: " + cursor);
        parsed.sortTime += static_cast<char>(high * 16 + low);
    }
    return parsed;
}

// `text` with its ASCII letters in lower case.
std::string lowerAscii(std::string text) {
    // Done by hand so that the locale plays no part and the bytes of non-ASCII characters stay as
    // they are.
    for (char& c : text)
        c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
    return text;
}

// Rounds of reading a page whose state filter is applied to the rows read.
constexpr int maxScanRounds = 8;

// The columns of the job query after the job's fields.
enum JobColumn : std::size_t {
    // Follows the select list in readJobs: j.* ends with seq, sortTime, producer and lastSeq (11
    // to 14), then come the message's kind, name, value, updateTime and producer (15 to 19). Both
    // must change together.
    arrivalAt = 11, sortTimeAt, producerAt, lastSeqAt, kindAt, nameAt, valueAt, messageTimeAt,
    messageProducerAt
};

// Message kinds that hold lines of a command's output, in the order the job shows them.
const std::vector<std::string> outputKinds = {"stdout", "stderr", "output"};
// The names of the "run" messages about the run itself: its gaps and what it used.
const std::vector<std::string> gapNames = {"gap", "suspended", "dropped"};
// Each of these is a key of "usage" in runOf, null when the run left no such note.
const std::vector<std::string> usageNames = {"maxrss", "cpuUser", "cpuSystem", "wall"};
// The most output lines and notes a job shows: both tails of tolv-run and room to spare.
constexpr std::size_t maxRunRows = 5000;

// Placeholders count from 1, so the size of the parameter list just after a push is the number of
// the value pushed.
std::string placeholder(std::size_t index) {
    return "$" + std::to_string(index);
}

// "(p1, p2, ...)" with `values` bound as parameters.
std::string boundList(const std::vector<std::string>& values, ReadParameters& parameters) {
    // With three parameters already bound, two values give "($4, $5)". An empty `values` would
    // give a lone ")", so callers pass at least one.
    std::string out;
    for (const auto& value : values) {
        parameters.push_back(value);
        out += (out.empty() ? "(" : ", ") + placeholder(parameters.size());
    }
    return out + ")";
}

// The integer of a producer id cell, when it is one.
std::optional<long long> producerId(const std::optional<std::string>& cell) {
    // A null cell is read as "", which from_chars reports as an error, so it too ends as no id.
    long long id = 0;
    const std::string text = cell.value_or("");
    if (std::from_chars(text.data(), text.data() + text.size(), id).ec != std::errc())
        return std::nullopt;
    return id;
}

} // namespace

// What one readJobs call found, kept together because stateOf needs both the row and the active
// producers to tell running from lost.
struct JobViews::JobRows {
    // The cells of each row stand at the positions of jobColumns and then of JobColumn.
    ResultTable table;
    // Asked only for the producers of rows without an end time; the absence of a finished job's
    // producer says nothing.
    std::unordered_set<long long> activeProducers;
};

// Compact, with non-ASCII text left unescaped. Stored texts may hold bytes that are no valid
// UTF-8; the default handler would throw on them, this one writes the replacement character.
std::string jsonText(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

JobViews::JobViews(Store& store) : store_(store) {
    // IF NOT EXISTS in the statements makes this repeatable for each JobViews built on the same
    // store.
    store_.createIndexes(indexStatements(store_.arrivalColumn()));
}

// Works on a copy, so the scope of this object stays as it was, and the copy constructor does not
// run the index statements again.
JobViews JobViews::seenBy(RowScope scope) const {
    JobViews scoped(*this);
    scoped.scope_ = std::move(scope);
    return scoped;
}

// Null means that no outcome can be told: there is no return code, or it is no integer.
Json JobViews::outcome(const std::optional<std::string>& retCode) {
    if (!retCode || !isInteger(*retCode))
        return nullptr;
    // Zero is recognised by its characters, so "0", "-0" and "+00" are "ok" and "10" is "failed",
    // and no length of number can overflow.
    return retCode->find_first_not_of("+-0") == std::string::npos ? "ok" : "failed";
}

std::vector<std::string> JobViews::indexStatements(const std::string& arrival) {
    // SQLite ends each index entry with the rowid anyway, so only another arrival column has to be
    // named. Having it last lets the newest row of a key or of a sort time be found from the
    // index.
    const std::string last = arrival == "rowid" ? "" : ", \"" + arrival + "\"";
    const auto keyIndex = [&](const std::string& name, const std::string& table) {
        return "CREATE INDEX IF NOT EXISTS \"" + name + "\" ON " + table +
               " (\"quibDatabaseHost\", \"quibDatabaseName\", \"quibJobId\"" + last + ")";
    };
    // The key indexes serve the newest-row test and the last-message lookup of readJobs. The time
    // index must keep the same COALESCE expression as sortTime there, or the list can no longer
    // walk it.
    return {keyIndex("tolv_job_info_key", infoTable), keyIndex("tolv_job_message_key", messageTable),
            std::string("CREATE INDEX IF NOT EXISTS \"tolv_job_info_time\" ON ") + infoTable +
                " ((COALESCE(\"updateTime\", ''))" + last + ")"};
}

// At most `rows` jobs from the cursor `before` on: the fields of each job's
// newest standard-info row, its arrival, its sort time, the producer that
// stored it, and its last message (kind, name, value, updateTime).
JobViews::JobRows JobViews::readJobs(const JobQuery& query, const std::string& before,
                                     const JobKey* key, std::size_t rows, Match match) const {
    const std::string seq = store_.arrivalColumn();
    ReadParameters parameters;
    // Returns the placeholder of the value it has just added. The number comes from the list
    // itself, so it is right in whatever order the operands of a long + expression are evaluated.
    const auto bind = [&](std::string value) {
        parameters.push_back(std::move(value));
        return placeholder(parameters.size());
    };
    std::string fields;
    for (const auto& name : jobColumns)
        fields += column("s", name) + ", ";

    // Bound once; the same text then serves the aliases s, n and m below.
    const std::string mine = scope_.bind(parameters);
    std::string where;
    // A row with a NULL in its key would find no newer row through sameKey and so each such row
    // would pass as the newest of a job. The scope is applied to n as well as s, so a newer row
    // outside it does not hide the job.
    for (const auto& name : keyColumns)
        where += column("s", name) + " IS NOT NULL AND ";
    where += "NOT EXISTS (SELECT 1 FROM " + std::string(infoTable) + " n WHERE " +
             sameKey("n", "s") + " AND n." + seq + " > s." + seq + scope_.rowsOf("n", mine) + ")" +
             scope_.rowsOf("s", mine);
    // For steps, the run number is taken off first: both "42" and "42#1" search for ids beginning
    // "42.", and stepsOf then drops the steps of other runs.
    if (key) {
        where += " AND " + column("s", "quibDatabaseHost") + " = " + bind(key->databaseHost) +
                 " AND " + column("s", "quibDatabaseName") + " = " + bind(key->databaseName) +
                 " AND " +
                 (match == Match::exact
                      ? column("s", "quibJobId") + " = " + bind(key->jobId)
                      : store_.startsWith(column("s", "quibJobId"), runNumber(key->jobId).base + ".", parameters));
    }
    // A missing time counts as '', so it can be compared with a cursor and sorts last in
    // descending order.
    const std::string sortTime = "COALESCE(" + column("s", "updateTime") + ", '')";
    if (!before.empty()) {
        const JobCursor cursor = parseJobCursor(before);
        // The page goes on strictly below the cursor in the order of the list: after time "170"
        // and arrival 57 come rows of "170" with arrival 56 or less, then rows of smaller times.
        // The cursor's own row is not repeated.
        const std::string time = bind(cursor.sortTime);
        where += " AND (" + sortTime + " < " + time + " OR (" + sortTime + " = " + time +
                 " AND s." + seq + " < " + bind(std::to_string(cursor.arrival)) + "))";
    }
    if (!query.text.empty()) {
        // One parameter is shared by the conditions on all searched columns, which are joined by
        // OR.
        const std::string needle = bind(lowerAscii(query.text));
        std::string any;
        for (const auto& name : searchedColumns)
            any += (any.empty() ? "" : " OR ") + store_.containsText(column("s", name), needle);
        where += " AND (" + any + ")";
    }
    // SQL can only part finished from unfinished. Running and lost differ by the active producers,
    // known after the read, so jobs() compares the state once more.
    if (!query.state.empty())
        where += " AND " + column("s", "endTime") + (query.state == "finished" ? " IS NOT NULL" : " IS NULL");
    // An "ok" comes only from the return code of a finished job. The other outcomes get no such
    // condition, since addFamily can also give "failed" or "requeued" to a job without an end
    // time.
    if (query.outcome == "ok")
        where += " AND " + column("s", "endTime") + " IS NOT NULL";

    // Yields the arrival of the job's newest visible message, or NULL when it has none.
    const std::string lastMessage = "(SELECT m." + seq + " FROM " + messageTable + " m WHERE " +
                                    sameKey("m", "s") + scope_.rowsOf("m", mine) + " ORDER BY m." +
                                    seq + " DESC LIMIT 1)";
    // The inner query orders and limits the jobs first, so messages are looked up only for the
    // rows kept. LEFT JOIN keeps jobs without a message, and the order is stated again because a
    // join need not preserve that of its subquery.
    const std::string sql =
        "SELECT j.*, m.\"kind\", m.\"name\", m.\"value\", m.\"updateTime\", " +
        column("m", producerColumn) + " FROM (SELECT " +
        fields + "s." + seq + " AS seq, " + sortTime + " AS sortTime, " +
        column("s", producerColumn) + " AS producer, " + lastMessage + " AS lastSeq FROM " +
        infoTable + " s WHERE " + where + " ORDER BY " + sortTime + " DESC, s." + seq +
        " DESC LIMIT " + bind(std::to_string(rows)) + ") j LEFT JOIN " + messageTable +
        " m ON m." + seq + " = j.lastSeq ORDER BY j.sortTime DESC, j.seq DESC";

    JobRows found{store_.read(sql, parameters), {}};
    std::vector<long long> producers;
    for (const auto& row : found.table.rows) {
        if (row[7])
            continue;
        // Either producer may still be active: the one that stored the newest info row, or the one
        // that stored the last message.
        for (const std::size_t at : {std::size_t(producerAt), std::size_t(messageProducerAt)}) {
            if (const auto id = producerId(row[at]))
                producers.push_back(*id);
        }
    }
    // Asked once for the whole result instead of once per row.
    found.activeProducers = store_.activeProducers(producers);
    return found;
}

namespace {

// An end time settles the state. Without one, a single active producer of the two makes the job
// running, and with none it is lost.
std::string stateOf(const std::vector<std::optional<std::string>>& row,
                    const std::unordered_set<long long>& active) {
    if (row[7])
        return "finished";
    for (const std::size_t at : {std::size_t(producerAt), std::size_t(messageProducerAt)}) {
        const auto id = producerId(row[at]);
        if (id && active.count(*id))
            return "running";
    }
    return "lost";
}

Json jobObject(const std::vector<std::optional<std::string>>& row, const std::string& state) {
    Json job = Json::object();
    for (std::size_t i = 0; i < jobFields.size(); ++i)
        job[jobFields[i]] = text(row[i]);
    job["state"] = state;
    // Only a finished job has an outcome of its own here; addFamily may replace it later.
    job["outcome"] = state == "finished" ? JobViews::outcome(row[9]) : Json(nullptr);
    // The LEFT JOIN leaves these cells null when there is no message. A message with all four
    // cells null gives the same null.
    if (row[kindAt] || row[nameAt] || row[valueAt] || row[messageTimeAt]) {
        job["lastMessage"] = {{"kind", text(row[kindAt])},
                              {"name", text(row[nameAt])},
                              {"value", text(row[valueAt])},
                              {"updateTime", text(row[messageTimeAt])}};
    } else {
        job["lastMessage"] = nullptr;
    }
    job["laterRun"] = nullptr; // JobViews::addFamily
    return job;
}

std::string cursorOf(const std::vector<std::optional<std::string>>& row) {
    return jobCursor(row[arrivalAt].value_or("0"), row[sortTimeAt].value_or(""));
}

} // namespace

// Does not call addFamily, so each outcome rests on the job's own return code and "laterRun" stays
// null.
std::vector<Json> JobViews::jobObjects(const JobKey& key, std::size_t rows, Match match) const {
    const JobRows found = readJobs({}, "", &key, rows, match);
    std::vector<Json> out;
    for (const auto& row : found.table.rows)
        out.push_back(jobObject(row, stateOf(row, found.activeProducers)));
    return out;
}

Json JobViews::jobs(const JobQuery& query) const {
    // The result is dropped; the call is there to throw BadQuery on a malformed cursor before any
    // reading starts.
    if (!query.before.empty())
        parseJobCursor(query.before);
    // One row beyond the page shows whether the list goes on.
    const std::size_t chunk = query.limit + 1;
    std::vector<Json> jobs;
    std::string before = query.before;
    Json next = nullptr;
    // With a limit of 50 at most 8 × 51 = 408 rows are read. A rare state or outcome can therefore
    // give a short or even empty page whose "next" is still set, and the caller goes on from
    // there.
    for (int round = 0; round < maxScanRounds; ++round) {
        const JobRows found = readJobs(query, before, nullptr, chunk);
        std::vector<Json> candidates;
        std::vector<std::string> cursors;
        for (const auto& row : found.table.rows) {
            const std::string state = stateOf(row, found.activeProducers);
            if (query.state.empty() || state == query.state) {
                candidates.push_back(jobObject(row, state));
                cursors.push_back(cursorOf(row));
            }
        }
        // Without an outcome filter the job after the page only shows that there is more.
        const std::size_t wanted = query.outcome.empty() ? query.limit - jobs.size() : candidates.size();
        // Pointers into `candidates`, which must not grow until addFamily has written through
        // them. With a limit of 50 and 30 jobs already collected, only the first 20 candidates are
        // looked up.
        std::vector<Json*> outcomes;
        for (std::size_t i = 0; i < candidates.size() && i < wanted; ++i)
            outcomes.push_back(&candidates[i]);
        addFamily(outcomes);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            // Compared only after addFamily, because a failed step or a later run can change the
            // outcome.
            if (!query.outcome.empty() && candidates[i]["outcome"] != Json(query.outcome))
                continue;
            // The page is full and this candidate matches too, so there is more; `next` still
            // points at the last job kept, and the next page begins with this one.
            if (jobs.size() == query.limit)
                return page(jobs, next);
            jobs.push_back(std::move(candidates[i]));
            next = cursors[i];
        }
        // Fewer rows than asked for means the end of the list. The rows read are counted, not the
        // candidates, which the state filter may have thinned out.
        if (found.table.rows.size() < chunk)
            return page(jobs, nullptr);
        // Goes on after the last row read, also when the filters rejected it; continuing from the
        // last match would read the rejected rows again.
        before = cursorOf(found.table.rows.back());
        // Should the rounds run out, the caller resumes behind all rows already examined.
        next = before;
    }
    return page(jobs, next);
}

Json JobViews::page(std::vector<Json>& jobs, const Json& next) const {
    return {{"jobs", jobs}, {"next", next}};
}

std::optional<Json> JobViews::findJob(const JobKey& key) const {
    const JobRows found = readJobs({}, "", &key, 1);
    // An unknown job and one outside the scope look the same here.
    if (found.table.rows.empty())
        return std::nullopt;
    const auto& row = found.table.rows.front();
    Json job = jobObject(row, stateOf(row, found.activeProducers));
    addFamily({&job});
    return job;
}

std::optional<Json> JobViews::job(const JobKey& key) const {
    // Looked up first, so that the queries for steps and run are spared for a job that is not
    // found.
    std::optional<Json> job = findJob(key);
    if (!job)
        return job;
    (*job)["steps"] = stepsOf(key);
    (*job)["run"] = runOf(key);
    return job;
}

namespace {

// The output lines of one stream, oldest first: by line number, then by arrival for names that
// are no numbers.
Json streamLines(std::vector<std::pair<std::string, std::string>> lines) {
    // Names that are no numbers, or too large for one, get the highest value and go to the end:
    // "10", "x", "2" come out as "2", "10", "x".
    const auto number = [](const std::string& name) {
        long long value = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
        return error == std::errc() && end == name.data() + name.size()
                   ? value
                   : std::numeric_limits<long long>::max();
    };
    // The sort must be stable: lines of equal number, and all those at the end, keep the arrival
    // order in which runOf read them.
    std::stable_sort(lines.begin(), lines.end(), [&](const auto& a, const auto& b) {
        return number(a.first) < number(b.first);
    });
    Json out = Json::array();
    for (auto& [name, text] : lines)
        out.push_back({{"number", name}, {"text", text}});
    return out;
}

} // namespace

// A condition on the messages `m` of `key`: written at or after the time of the job's newest
// start row, binding that time as the next of `parameters`. Times are texts of whole seconds, so
// they compare by length, then as texts; no condition when that row has no such time.
std::string JobViews::sinceLatestStart(const JobKey& key, ReadParameters& parameters) const {
    // This query has its own parameter list, numbered from $1; the caller's list grows only when a
    // condition is returned.
    ReadParameters own = {key.databaseHost, key.databaseName, key.jobId};
    const std::string mine = scope_.bind(own);
    const ResultTable start = store_.read(
        "SELECT s.\"updateTime\" FROM " + std::string(infoTable) +
            " s WHERE s.\"quibDatabaseHost\" = $1 AND s.\"quibDatabaseName\" = $2 AND"
            " s.\"quibJobId\" = $3" + scope_.rowsOf("s", mine) +
            " AND s.\"endTime\" IS NULL ORDER BY s." + store_.arrivalColumn() + " DESC LIMIT 1",
        own);
    // No start row and a start row without a time both end as the empty text, which fails the test
    // below.
    const std::string at = start.rows.empty() ? "" : start.rows[0][0].value_or("");
    const bool wholeSeconds =
        !at.empty() && at.size() <= 18 && std::all_of(at.begin(), at.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Leaves before anything is bound, so the caller's list holds no value that its SQL does not
    // use.
    if (!wholeSeconds)
        return "";
    parameters.push_back(at);
    // Comparing lengths first makes texts order like numbers: for a start at "999", a message at
    // "1000" is longer and passes, while "998" has the same length and is smaller, so it does not.
    const std::string digits = std::to_string(at.size());
    return " AND (length(m.\"updateTime\") > " + digits + " OR (length(m.\"updateTime\") = " + digits +
           " AND m.\"updateTime\" >= " + placeholder(parameters.size()) + "))";
}

// The messages of the job's latest run that are output lines or notes of the run, in arrival
// order. The latest run is the one of the newest start row; its messages are those written at
// or after that row's time. (Each table counts its own arrivals, so a message's place cannot be
// compared with a start row's.)
Json JobViews::runOf(const JobKey& key) const {
    const std::string seq = store_.arrivalColumn();
    // The key has to come first because sameJob names $1 to $3 outright. What follows takes its
    // number from the size of the list when it is bound.
    ReadParameters parameters = {key.databaseHost, key.databaseName, key.jobId};
    const std::string sameJob = " WHERE \"quibDatabaseHost\" = $1 AND \"quibDatabaseName\" = $2"
                                " AND \"quibJobId\" = $3";
    const std::string mine = scope_.bind(parameters);
    const std::string sinceStart = sinceLatestStart(key, parameters);
    const std::string kinds = boundList(outputKinds, parameters);
    parameters.push_back("run");
    const std::string run = placeholder(parameters.size());
    std::vector<std::string> notes = gapNames;
    notes.insert(notes.end(), usageNames.begin(), usageNames.end());
    const std::string names = boundList(notes, parameters);
    // Must be the last value bound, since LIMIT uses the final size of the list. The order is
    // ascending, so the rows kept are the first to arrive.
    parameters.push_back(std::to_string(maxRunRows));
    // The parentheses around the two kinds of message keep the job, scope and time conditions in
    // force on both sides of the OR.
    const std::string sql =
        "SELECT m.\"kind\", m.\"name\", m.\"value\", m.\"updateTime\" FROM " +
        std::string(messageTable) + " m" + sameJob + scope_.rowsOf("m", mine) + sinceStart +
        " AND (m.\"kind\" IN " + kinds + " OR (m.\"kind\" = " + run + " AND m.\"name\" IN " +
        names + ")) ORDER BY m." + seq + " LIMIT " + placeholder(parameters.size());
    const ResultTable table = store_.read(sql, parameters);

    std::map<std::string, std::vector<std::pair<std::string, std::string>>> streams;
    Json gaps = Json::array();
    Json usage = Json::object();
    // Filled with nulls first, so "usage" has the same keys for every run.
    for (const auto& name : usageNames)
        usage[name] = nullptr;
    // Rows come in arrival order: gaps are listed one after the other, while a later usage note
    // replaces an earlier one of the same name.
    for (const auto& row : table.rows) {
        const std::string kind = row[0].value_or("");
        const std::string name = row[1].value_or("");
        if (kind != "run")
            streams[kind].emplace_back(name, row[2].value_or(""));
        else if (std::find(gapNames.begin(), gapNames.end(), name) != gapNames.end())
            gaps.push_back({{"kind", name}, {"value", text(row[2])}, {"updateTime", text(row[3])}});
        else
            usage[name] = text(row[2]);
    }
    Json output = Json::array();
    // Walks outputKinds and not the map, whose order is alphabetical; a stream without lines is
    // left out.
    for (const auto& kind : outputKinds) {
        const auto found = streams.find(kind);
        if (found != streams.end())
            output.push_back({{"stream", kind}, {"lines", streamLines(std::move(found->second))}});
    }
    return {{"output", output}, {"gaps", gaps}, {"usage", usage}};
}

std::optional<Json> JobViews::messages(const JobKey& key, const ListQuery& query) const {
    // Parsed before the job is looked up, so a malformed cursor is a BadQuery even for an unknown
    // job.
    const long long before = query.before.empty() ? -1 : arrival(query.before);
    // No value tells an unknown job from one that has no messages, which gives an empty list.
    if (!findJob(key))
        return std::nullopt;
    const std::string seq = store_.arrivalColumn();
    ReadParameters parameters = {key.databaseHost, key.databaseName, key.jobId};
    std::string sql = "SELECT m.\"kind\", m.\"name\", m.\"value\", m.\"updateTime\", m." + seq +
                      " FROM " + messageTable +
                      " m WHERE m.\"quibDatabaseHost\" = $1 AND m.\"quibDatabaseName\" = $2 AND "
                      "m.\"quibJobId\" = $3";
    sql += scope_.rowsOf("m", scope_.bind(parameters));
    // COALESCE keeps messages without a kind: NULL NOT IN (...) is NULL, and the row would be
    // dropped. Output lines are left to runOf.
    sql += " AND COALESCE(m.\"kind\", '') NOT IN " + boundList(outputKinds, parameters);
    if (before >= 0) {
        parameters.push_back(std::to_string(before));
        sql += " AND m." + seq + " < " + placeholder(parameters.size());
    }
    parameters.push_back(std::to_string(query.limit + 1));
    sql += " ORDER BY m." + seq + " DESC LIMIT " + placeholder(parameters.size());

    const ResultTable table = store_.read(sql, parameters);
    Json messages = Json::array();
    for (std::size_t i = 0; i < table.rows.size() && i < query.limit; ++i) {
        const auto& row = table.rows[i];
        messages.push_back({{"kind", text(row[0])},
                            {"name", text(row[1])},
                            {"value", text(row[2])},
                            {"updateTime", text(row[3])},
                            {"seq", row[4].value_or("0")}});
    }
    Json next = nullptr;
    // With a limit of 50 and 51 rows read, the cursor is the arrival of row 49 counted from 0, the
    // last one shown; the next page asks for smaller arrivals and begins with row 50.
    if (table.rows.size() > query.limit)
        next = table.rows[query.limit - 1][4].value_or("0");
    return Json{{"messages", messages}, {"next", next}};
}

Json JobViews::producers(const ListQuery& query, const std::optional<std::string>& owner) const {
    // The cursor of this list is a producer id, as "next" below shows; arrival() serves only to
    // parse and check it.
    const long long before = query.before.empty() ? -1 : arrival(query.before);
    const std::vector<ProducerSummary> found = store_.producers(before, query.limit + 1, owner);
    Json list = Json::array();
    for (std::size_t i = 0; i < found.size() && i < query.limit; ++i) {
        const ProducerSummary& p = found[i];
        list.push_back({{"id", p.id},
                        {"tableName", p.table},
                        {"predicate", p.predicate},
                        {"terminationInterval", p.terminationInterval},
                        {"timeLeft", p.timeLeft},
                        {"bufferSize", p.bufferSize},
                        {"rowsKept", p.rowsKept}});
    }
    Json next = nullptr;
    if (found.size() > query.limit)
        next = std::to_string(found[query.limit - 1].id);
    return {{"producers", list}, {"next", next}};
}

// A late answer counts as none: the query is not cut short, so a store that
// hangs is reported once its own bounds end the query.
std::optional<std::string> JobViews::unhealthy(int timeoutMilliseconds) const {
    // A steady clock, so that setting the system time cannot distort the measured span.
    const auto start = std::chrono::steady_clock::now();
    try {
        const ResultTable table = store_.read("SELECT 1", {});
        if (table.rows.size() != 1)
            return std::string("the store answered no row");
    } catch (const std::exception& e) {
        // A failing store is an answer here and not an exception: its message becomes the reason
        // returned.
        return std::string(e.what());
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    // An answer in exactly the allowed time still counts as healthy.
    if (took > timeoutMilliseconds) {
        return "the store took " + std::to_string(took) + " ms to answer, more than " +
               std::to_string(timeoutMilliseconds) + " ms";
    }
    return std::nullopt;
}

} // namespace servlet
} // namespace vrk
