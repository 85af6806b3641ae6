// The SQLite backend's reads: client queries, the servlet's own reads and the status views.
#include "sqlite/SqliteBackend.h"
#include "sqlite/SqliteFunctions.h"

#include "sqlite/SqliteQuery.h"

#include <algorithm>
#include <chrono>

namespace vrk {
namespace servlet {

namespace {

// Allows only what a SELECT needs: reading tables, calling functions, recursion.
int readOnlyAuthorizer(void*, int action, const char*, const char*, const char*, const char*) {
    // SQLite asks while a statement is being prepared, and a denial makes the prepare fail, so a
    // write does not get as far as running.
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    default:
        return SQLITE_DENY;
    }
}

// A non-zero result makes the running sqlite3_step return SQLITE_INTERRUPT, which runRead reports
// as a timeout.
int pastDeadline(void* deadline) {
    return std::chrono::steady_clock::now() >
           *static_cast<std::chrono::steady_clock::time_point*>(deadline);
}

// Puts a connection under the query bounds for one query, and takes them off again.
class QueryGuard {
public:
    QueryGuard(sqlite3* db, const QueryLimits& limits)
        : db_(db), deadline_(std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(limits.timeoutMilliseconds)) {
        sqlite3_set_authorizer(db_, readOnlyAuthorizer, nullptr);
        // Asked about every 1000 virtual machine instructions. SQLite keeps the address of
        // deadline_, so the guard must stay in place while the statement runs and cannot be
        // copied.
        sqlite3_progress_handler(db_, 1000, pastDeadline, &deadline_);
        oldLength_ = sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, limits.maxValueBytes);
    }
    // Needed because an in-memory backend reads through writer_: left in place, the authorizer
    // would deny that connection's next write.
    ~QueryGuard() {
        sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, oldLength_);
        sqlite3_progress_handler(db_, 0, nullptr, nullptr);
        sqlite3_set_authorizer(db_, nullptr, nullptr);
    }
    QueryGuard(const QueryGuard&) = delete;
    QueryGuard& operator=(const QueryGuard&) = delete;

private:
    sqlite3* db_;
    std::chrono::steady_clock::time_point deadline_;
    int oldLength_;
};

// Binds the read's parameters to $1, $2, ... by name, so that their order in
// the text does not matter.
void bindParameters(sqlite3_stmt* stmt, const ReadParameters& parameters) {
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const int index =
            sqlite3_bind_parameter_index(stmt, ("$" + std::to_string(i + 1)).c_str());
        // A parameter that the text does not name is skipped; an empty optional is bound as NULL
        // below.
        if (index == 0)
            continue;
        const auto& value = parameters[i];
        const int rc = value ? sqlite3_bind_text64(stmt, index, value->data(), value->size(),
                                                   SQLITE_TRANSIENT, SQLITE_UTF8)
                             : sqlite3_bind_null(stmt, index);
        if (rc != SQLITE_OK)
            throw SqliteError(sqlite3_errstr(rc), rc);
    }
}

// Runs one of the servlet's own reads, with `parameters` bound.
ResultTable runRead(sqlite3* db, const std::string& sql, const QueryLimits& limits,
                    const ReadParameters& parameters) {
    // Declared before the statement, so that the statement is finalized first and the connection's
    // old settings come back after it.
    QueryGuard guard(db, limits);
    installContainsFunction(db);
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
    if (rc != SQLITE_OK)
        throw queryError(sqlite3_errmsg(db));
    checkOneReadingStatement(stmt.get(), sql, tail);
    bindParameters(stmt.get(), parameters);

    BoundedResult result(limits);
    const int columns = sqlite3_column_count(stmt.get());
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(stmt.get(), i);
        result.addColumn(name ? name : "");
    }
    for (;;) {
        const int step = sqlite3_step(stmt.get());
        if (step == SQLITE_DONE)
            break;
        if (step == SQLITE_INTERRUPT)
            throw queryTimedOut(limits);
        if (step != SQLITE_ROW)
            throw ServletError("QueryException", sqlite3_errmsg(db), step == SQLITE_BUSY);
        std::vector<std::optional<std::string>> row;
        for (int i = 0; i < columns; ++i) {
            // NULL becomes an empty optional, which keeps it apart from empty text.
            if (sqlite3_column_type(stmt.get(), i) == SQLITE_NULL) {
                row.emplace_back();
                continue;
            }
            // The text is fetched before its length: sqlite3_column_text may convert the value,
            // and sqlite3_column_bytes then gives the size of that text.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), i));
            row.emplace_back(std::string(
                text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), i))));
        }
        result.addRow(std::move(row));
    }
    return result.take();
}

} // namespace

template <typename Run>
auto SqliteBackend::withReader(const Run& run) {
    // An in-memory database is read through writer_, so the lock is held for the whole of `run`,
    // which must not call a method that locks writerMutex_ again.
    if (inMemory_) {
        std::lock_guard<std::mutex> lock(writerMutex_);
        return run(writer_.get());
    }
    // The connection belongs to this call and one thread uses it, so it can do without SQLite's
    // mutex. `run` must return nothing that refers to it.
    Connection reader = openConnection(path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    sqlite3_busy_timeout(reader.get(), 5000);
    return run(reader.get());
}

std::string SqliteBackend::execute(const std::string& select, const QueryLimits& limits,
                                   const ReadableTable& readable) {
    // On a query thread: its stack takes what SQLite's recursion needs.
    return queryThreads_.run([&] {
        return withReader(
            [&](sqlite3* db) { return runBoundedQuery(db, select, limits, readable); });
    });
}

ResultTable SqliteBackend::read(const std::string& sql, const ReadParameters& parameters,
                                const QueryLimits& limits) {
    return withReader([&](sqlite3* db) { return runRead(db, sql, limits, parameters); });
}

std::unordered_set<long long> SqliteBackend::activeProducers(const std::vector<long long>& ids) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    std::unordered_set<long long> active;
    for (long long id : ids) {
        // Unknown and expired ids are left out alike, and a repeated id is in the set once.
        const auto found = producers_.find(id);
        if (found != producers_.end() && found->second.activeAt(now))
            active.insert(id);
    }
    return active;
}

std::vector<ProducerSummary> SqliteBackend::producers(long long beforeId, std::size_t limit,
                                                     const std::optional<std::string>& owner) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    std::vector<const Producer*> found;
    for (const auto& [id, producer] : producers_) {
        // Pages run from the highest id down. With ids 3, 5, 8, 9 and a limit of 2, a negative
        // beforeId gives 9 and 8, and beforeId 8 then gives 5 and 3.
        if ((beforeId < 0 || id < beforeId) && producer.activeAt(now) &&
            (!owner || producer.owner == *owner))
            found.push_back(&producer);
    }
    const std::size_t kept = std::min(limit, found.size());
    // Sorts only as many as are returned. The pointers lead into producers_, so the lock has to
    // last until the summaries are filled.
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(kept), found.end(),
                      [](const Producer* a, const Producer* b) { return a->id > b->id; });
    std::vector<ProducerSummary> summaries;
    for (std::size_t i = 0; i < kept; ++i) {
        const Producer& p = *found[i];
        // The fifth value is the time left: an interval of 60000 with the last request 15000 ms
        // ago gives 45000.
        summaries.push_back({p.id, p.table, p.predicate, p.terminationInterval,
                             p.terminationInterval - (now - p.lastActivity), p.bufferSize,
                             p.rowCount});
    }
    return summaries;
}

std::string SqliteBackend::containsText(const std::string& expression,
                                        const std::string& needle) const {
    // Both arguments go in as SQL text without quoting, so `needle` has to be an expression such
    // as $2. runRead installs the function that this calls.
    return std::string(containsFunctionName) + "(" + expression + ", " + needle + ")";
}

std::string SqliteBackend::startsWith(const std::string& expression, const std::string& prefix,
                                      ReadParameters& parameters) const {
    // The list's size after the push is the parameter's number, matching the names bindParameters
    // looks up. For "ab" on an empty list the condition is expression >= $1 AND expression < $2,
    // with "ac" as $2.
    parameters.push_back(prefix);
    std::string condition = "(" + expression + " >= $" + std::to_string(parameters.size());
    // The first text after every text with the prefix: its last byte below 0xff one higher.
    std::string beyond = prefix;
    // A byte of 0xff cannot go one higher, so it is dropped and the one before it raised: "a"
    // followed by 0xff gives "b".
    while (!beyond.empty() && static_cast<unsigned char>(beyond.back()) == 0xff)
        beyond.pop_back();
    // Nothing is left of an empty prefix or one made of 0xff bytes alone; the lower bound then
    // stands by itself.
    if (!beyond.empty()) {
        beyond.back() = static_cast<char>(static_cast<unsigned char>(beyond.back()) + 1);
        parameters.push_back(beyond);
        condition += " AND " + expression + " < $" + std::to_string(parameters.size());
    }
    return condition + ")";
}

std::size_t SqliteBackend::activeProducerCount() {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    std::size_t count = 0;
    // Tests each lease, since producers_ may still hold some that have run out and await
    // expireProducers.
    for (const auto& entry : producers_)
        count += entry.second.activeAt(now) ? 1 : 0;
    return count;
}

} // namespace servlet
} // namespace vrk
