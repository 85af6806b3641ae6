// What every store backend shares: reserved names, id drawing, the producers' quota, the clock,
// the bounds on a read's result, the steps of a run's removal and the refusals.
#include "store/StoreBackend.h"

#include <info/MsgCat>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

namespace vrk {
namespace servlet {

using info::MsgCat;

const char* const producerColumn = "tolvProducerId";

// Only `prefix` travels as a bound value; `expression` is pasted into the SQL as it is, so it must
// be the servlet's own text. With two parameters already bound and the prefix `a_b`, the pattern
// `a\_b%` becomes the third and the condition ends in `LIKE $3 ESCAPE '\'`.
std::string StoreBackend::startsWith(const std::string& expression, const std::string& prefix,
                                     ReadParameters& parameters) const {
    std::string pattern;
    for (char c : prefix) {
        // Unescaped, the `_` of `job_1` would match any character, `jobX1` included. The backslash
        // needs the same care because it is the escape character itself.
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    // This `%` stays a wildcard because it is added after the escaping. An empty prefix gives `%`
    // alone, which matches every text but not NULL.
    parameters.push_back(pattern + "%");
    // The placeholder's number is the size after the push; taken earlier it would name the
    // previous parameter.
    return expression + " LIKE $" + std::to_string(parameters.size()) + " ESCAPE '\\'";
}

// Compares the canonical texts, the same form tableConflict() shows the client.
bool sameColumns(const std::vector<ColumnDeclaration>& a, const std::vector<ColumnDeclaration>& b) {
    return equalsNoCase(canonicalColumnList(a), canonicalColumnList(b));
}

// Drawn from the system's random source each time: a pseudo-random generator's
// outputs would let a client who saw a few ids work out the next ones.
long long randomProducerId() {
    static std::mutex mutex;
    // One device serves all threads, and the standard does not promise that concurrent draws from
    // it are safe, hence the lock.
    static std::random_device source;
    std::uniform_int_distribution<long long> ids(1, 2147483647);
    std::lock_guard<std::mutex> lock(mutex);
    return ids(source);
}

// `issue` tests and records in one call, so the id returned is already taken. An exception from it
// ends the draws and reaches the caller.
long long issueProducerId(const std::function<bool(long long)>& issue) {
    // Each draw is refused only when issued before: 64 refusals in a row do
    // not happen while ids are left.
    constexpr int draws = 64;
    // Even with half the range issued, 64 refusals in a row have a chance of 2^-64.
    for (int draw = 0; draw < draws; ++draw) {
        const long long id = randomProducerId();
        if (issue(id))
            return id;
    }
    throw ServletError("RegistrationException", "no more producer ids");
}

// `active` must not count the new producer yet. With a bound of 10, nine active producers let a
// tenth in and ten refuse the next. The first bound broken decides which refusal the client sees.
void checkProducerQuota(const ProducerRegistration& registration, const ActiveProducers& active) {
    // Unlike the two bounds below, 0 does not switch this one off: it refuses every registration.
    if (active.count >= registration.maxProducers)
        throw tooManyProducers(registration.maxProducers);
    if (registration.maxProducersPerOwner > 0 &&
        active.ofOwner >= registration.maxProducersPerOwner) {
        throw tooManyProducersOf(registration.owner, registration.maxProducersPerOwner);
    }
    // The new producer's bytes are added first, so a sum equal to the bound still passes.
    if (registration.maxProducerBytes > 0 &&
        active.bytes + registration.bytes() > registration.maxProducerBytes) {
        throw tooManyProducerBytes(registration.maxProducerBytes);
    }
}

long long nowMilliseconds() {
    using namespace std::chrono;
    // The system clock, because these times are stored and compared after a restart; a steady
    // clock has no fixed epoch to compare by.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void BoundedResult::addRow(std::vector<std::optional<std::string>> row) {
    // Tested before the row is added, so a result of exactly maxRows rows passes and only one more
    // row is refused.
    if (table_.rows.size() == limits_.maxRows)
        throw tooManyRows(limits_);
    for (const auto& value : row)
        bytes_ += value ? value->size() : 0;
    // The sum runs over all rows so far: with a limit of 10 and rows of 4 bytes, the third row
    // (12) throws and is not kept.
    if (bytes_ > limits_.maxReplyBytes)
        throw tooManyBytes(limits_);
    table_.rows.push_back(std::move(row));
}

// One wording for all three cases, so the answer does not tell a client whether the id ever
// existed.
ServletError unknownProducer(long long id) {
    return ServletError("ProducerException",
                        MsgCat::MSG20 + std::to_string(id) + " (unknown, withdrawn or expired)");
}

ServletError tableConflict(const std::string& name, const TableDeclaration& held) {
    return ServletError("RegistrationException", "table " + name + " exists with other columns: " +
                                                     canonicalColumnList(held.columns));
}

ServletError tooManyProducers(std::size_t max) {
    return ServletError("RegistrationException",
                        "too many active producers: the servlet keeps at most " +
                            std::to_string(max) + "; destroy producers no longer in use");
}

ServletError tooManyProducersOf(const std::string& owner, std::size_t max) {
    return ServletError("RegistrationException",
                        "too many active producers: user " + owner + " has " +
                            std::to_string(max) + ", the most one user may have");
}

ServletError tooManyProducerBytes(std::size_t max) {
    return ServletError("RegistrationException",
                        "too many active producers: their predicates and table names would hold "
                        "more than " + std::to_string(max) +
                            " bytes; destroy producers no longer in use");
}

// The totals are signed and the bounds are not; the casts keep the comparison signed, as a
// negative total would otherwise turn into a huge one. A total equal to its bound passes.
void checkRowBudget(const RowBudget& budget, long long producerBytes, long long ownerBytes) {
    if (budget.producerBytes > 0 && producerBytes > static_cast<long long>(budget.producerBytes))
        throw tooManyRowBytes("the producer's", budget.producerBytes);
    if (!budget.owner.empty() && budget.ownerBytes > 0 &&
        ownerBytes > static_cast<long long>(budget.ownerBytes)) {
        throw tooManyRowBytes("user " + budget.owner + "'s producers'", budget.ownerBytes);
    }
}

// `whose` must be a possessive that reads on into "rows", such as "the producer's".
ServletError tooManyRowBytes(const std::string& whose, std::size_t max) {
    return ServletError("InsertException",
                        "the rows would hold more than " + std::to_string(max) + " bytes, the most " +
                            whose + " rows may hold; lower the buffer size or destroy producers");
}

ServletError queryError(const std::string& what) {
    return ServletError("QueryException", what);
}

ServletError emptyQuery() {
    return queryError("empty query");
}

ServletError notOneStatement() {
    return queryError("only one statement may be executed");
}

ServletError notASelect() {
    return queryError("only SELECT statements may be executed");
}

ServletError tooManyRows(const QueryLimits& limits) {
    return queryError("the query returns more than " + std::to_string(limits.maxRows) + " rows");
}

ServletError tooManyBytes(const QueryLimits& limits) {
    return queryError("the query returns more than " + std::to_string(limits.maxReplyBytes) +
                      " bytes");
}

ServletError queryTimedOut(const QueryLimits& limits) {
    return queryError("the query ran longer than " + std::to_string(limits.timeoutMilliseconds) +
                      " ms");
}

namespace {

// Tables of other rows one removeRunRows() call probes at most.
constexpr std::size_t tablesPerCall = 32;

} // namespace

// Example with maxRows 100 and other tables A (30 matching rows) and B (90): A gives 30 and is
// done, B gives the remaining 70 and stays current. The call returns 100 rows and tablesDone 1,
// and the next one resumes at B for its last 20.
std::pair<RunRowsRemoved, std::size_t> removeRunRowsBy(const RunRemoval& removal,
                                                       std::size_t maxRows,
                                                       const RemoveRows& remove) {
    RunRowsRemoved done;
    // With 0 no call could remove a row or finish, and a caller repeating until `finished` would
    // never stop.
    maxRows = std::max<std::size_t>(maxRows, 1);
    std::size_t tablesDone = removal.otherTablesDone;
    // Tables without matching rows cost a probe too, so they are bounded apart from the rows: 70
    // such tables take three calls (32, 32, 6).
    for (std::size_t probed = 0; tablesDone < removal.otherTables.size() &&
                                 probed < tablesPerCall && done.rows < maxRows;
         ++probed) {
        // Without own producers there is nothing to delete here, yet the tables still count as
        // done so that the run can go on to its runTables.
        if (!removal.ownProducers.empty()) {
            const std::size_t limit = maxRows - done.rows;
            const std::size_t removed = remove(removal.otherTables[tablesDone], false, limit);
            done.rows += removed;
            // A full batch does not show whether the table is empty, so it is not counted as done;
            // the next call probes it again.
            if (removed == limit)
                break; // the table may hold more
        }
        ++tablesDone;
    }
    bool runTablesEmpty = true;
    for (const std::string& table : removal.runTables) {
        // The run's own tables wait for all the others, since they keep the run listed while work
        // remains. The row test also keeps the limit passed below at 1 or more.
        if (tablesDone < removal.otherTables.size() || done.rows >= maxRows) {
            runTablesEmpty = false;
            break;
        }
        if (!removal.producers.empty())
            done.rows += remove(table, true, maxRows - done.rows);
    }
    // A call that used up maxRows never reports the end: a run of exactly 100 rows with maxRows
    // 100 needs a second call, which removes nothing and finishes.
    done.finished =
        runTablesEmpty && tablesDone == removal.otherTables.size() && done.rows < maxRows;
    return {done, tablesDone};
}

} // namespace servlet
} // namespace vrk
