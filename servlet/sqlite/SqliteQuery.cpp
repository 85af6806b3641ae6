// One client query under its bounds. While it runs, a record of this thread
// (its deadline and the memory SQLite has taken for it) is what the progress
// handler, the bounded functions and the allocator look at.
#include "sqlite/SqliteQuery.h"

#include "reply/Reply.h"
#include "store/SqlText.h"
#include "sqlite/SqliteFunctions.h"
#include "store/StoreBackend.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

namespace vrk {
namespace servlet {

// The extern declaration in SqliteFunctions.h gives this constant external linkage; without it a
// const pointer would be local to this file.
const char* const queryExpiredMessage = "the query ran past its deadline";

namespace {

using Clock = std::chrono::steady_clock;

// Once set, the two flags stay set for the query. SQLite reports a refused allocation just as
// being out of memory, so failure() reads them to name the bound that was broken.
struct RunningQuery {
    Clock::time_point deadline;
    bool expired = false;
    std::size_t memoryUsed = 0;
    std::size_t memoryLimit = 0;
    bool memoryExhausted = false;
};

// Null on a thread that runs no client query; the allocator then lets its requests through
// uncounted.
thread_local RunningQuery* runningQuery = nullptr;

// SQLite's allocator, to which the bounded one hands every call.
sqlite3_mem_methods sqliteAllocator;

bool queryExpiredNow(RunningQuery& query);

// Also the deadline's check within one function call (the progress handler
// runs only between steps): a call past it gets no memory for its result.
bool withinMemoryBound(std::size_t more) {
    RunningQuery* query = runningQuery;
    if (!query)
        return true;
    if (queryExpiredNow(*query))
        return false;
    // Use up to the limit is allowed: with 900 of 1000 bytes used, 100 more pass and 101 are
    // refused.
    if (query->memoryUsed + more > query->memoryLimit) {
        query->memoryExhausted = true;
        return false;
    }
    return true;
}

void countMemory(void* block, long long sign) {
    RunningQuery* query = runningQuery;
    if (!query || !block)
        return;
    const auto size = static_cast<std::size_t>(sqliteAllocator.xSize(block));
    // The query may free blocks that were allocated before it began and never counted, so the
    // subtraction stops at 0: with 100 counted, freeing 300 leaves 0 instead of wrapping round.
    query->memoryUsed = sign > 0 ? query->memoryUsed + size
                                 : query->memoryUsed - std::min(query->memoryUsed, size);
}

void* boundedMalloc(int size) {
    // The check goes by the rounded size, and countMemory then adds the size the block really has.
    // SQLite takes the null pointer as being out of memory.
    if (!withinMemoryBound(static_cast<std::size_t>(sqliteAllocator.xRoundup(size))))
        return nullptr;
    void* block = sqliteAllocator.xMalloc(size);
    countMemory(block, +1);
    return block;
}

void boundedFree(void* block) {
    // Counted before the free, since the size is read from the block itself.
    countMemory(block, -1);
    sqliteAllocator.xFree(block);
}

void* boundedRealloc(void* block, int size) {
    const auto old = static_cast<std::size_t>(sqliteAllocator.xSize(block));
    const auto wanted = static_cast<std::size_t>(sqliteAllocator.xRoundup(size));
    // Only growth is checked: going from 128 to 512 bytes asks for 384 more.
    if (wanted > old && !withinMemoryBound(wanted - old))
        return nullptr;
    // The old size comes off while the block is still valid, as xRealloc may free it. If xRealloc
    // fails, the old block lives on and its size is added back.
    countMemory(block, -1);
    void* moved = sqliteAllocator.xRealloc(block, size);
    countMemory(moved ? moved : block, +1);
    return moved;
}

int blockSize(void* block) {
    return sqliteAllocator.xSize(block);
}
int roundUp(int size) {
    return sqliteAllocator.xRoundup(size);
}
int initAllocator(void* data) {
    return sqliteAllocator.xInit(data);
}
void shutdownAllocator(void* data) {
    sqliteAllocator.xShutdown(data);
}

bool replaceAllocator() {
    // Must come before the replacement, because the bounded functions call through
    // sqliteAllocator. SQLite takes a new allocator only before it is initialized; after that the
    // result is false.
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &sqliteAllocator) != SQLITE_OK)
        return false;
    sqlite3_mem_methods bounded = {boundedMalloc, boundedFree,      boundedRealloc,
                                   blockSize,     roundUp,          initAllocator,
                                   shutdownAllocator, sqliteAllocator.pAppData};
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &bounded) == SQLITE_OK;
}

// The functions a query may call, by name.
const std::set<std::string>& allowedFunctions() {
    // Keep the names in lower case: authorize lowers a name before looking it up. A function
    // missing here is denied to client queries, tolv_contains among them.
    static const std::set<std::string> names = {
        // aggregates and window functions
        "avg", "count", "group_concat", "max", "min", "sum", "total", "row_number", "rank",
        "dense_rank", "percent_rank", "cume_dist", "ntile", "lag", "lead", "first_value",
        "last_value", "nth_value",
        // core scalar functions
        "abs", "char", "coalesce", "format", "glob", "hex", "ifnull", "iif", "instr", "length",
        "like", "likelihood", "likely", "lower", "ltrim", "nullif", "printf", "quote", "random",
        "randomblob", "replace", "round", "rtrim", "sign", "substr", "substring", "trim",
        "typeof", "unicode", "unlikely", "upper", "zeroblob",
        // date and time
        "date", "time", "datetime", "julianday", "unixepoch", "strftime", "current_date",
        "current_time", "current_timestamp",
        // arithmetic
        "acos", "acosh", "asin", "asinh", "atan", "atan2", "atanh", "ceil", "ceiling", "cos",
        "cosh", "degrees", "exp", "floor", "ln", "log", "log10", "log2", "mod", "pi", "pow",
        "power", "radians", "sin", "sinh", "sqrt", "tan", "tanh", "trunc",
        // JSON readers
        "json", "json_array_length", "json_extract", "json_type", "json_valid", "->", "->>"};
    return names;
}

// True for the servlet's and SQLite's own tables.
bool isBookkeeping(const std::string& table) {
    const std::string lower = toLower(table);
    // rfind from position 0 can match only at the start, so "my_tolv_x" does not count.
    return lower.rfind("tolv_", 0) == 0 || lower.rfind("sqlite_", 0) == 0;
}

// Allows what a SELECT needs: reading the readable tables of the main
// database, calling the allowed functions, recursion. A read named without a
// database is a count(*) of a table or a read of the query's own recursive
// table; it may not name a bookkeeping table.
int authorize(void* readable, int action, const char* first, const char* second,
              const char* database, const char*) {
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    case SQLITE_READ: {
        const std::string table = first ? first : "";
        if (!database)
            return isBookkeeping(table) ? SQLITE_DENY : SQLITE_OK;
        // Tables of temporary or attached databases are denied whatever `readable` says.
        return std::string(database) == "main" &&
                       (*static_cast<const ReadableTable*>(readable))(table)
                   ? SQLITE_OK
                   : SQLITE_DENY;
    }
    case SQLITE_FUNCTION:
        // For this action SQLite passes the function's name as the second text, not the first.
        return second && allowedFunctions().count(toLower(second)) ? SQLITE_OK : SQLITE_DENY;
    default:
        return SQLITE_DENY;
    }
}

// Asking through queryExpired also sets the record's flag, from which failure() knows that time
// ran out.
int progress(void*) {
    return queryExpired();
}

// The connection under the bounds of one query, and this thread's record of
// it; both are put back when it ends.
class QueryGuard {
public:
    QueryGuard(sqlite3* db, const QueryLimits& limits, const ReadableTable& readable)
        : db_(db), outer_(runningQuery) {
        query_.deadline = Clock::now() + std::chrono::milliseconds(limits.timeoutMilliseconds);
        query_.memoryLimit = limits.maxMemoryBytes;
        installBoundedFunctions(db_);
        // SQLite keeps the address of `readable`, so it must outlive the guard. The const_cast
        // only suits the C interface; authorize reads it as const again.
        sqlite3_set_authorizer(db_, authorize, const_cast<ReadableTable*>(&readable));
        sqlite3_progress_handler(db_, 1000, progress, nullptr);
        setLimit(SQLITE_LIMIT_LENGTH, limits.maxValueBytes);
        setLimit(SQLITE_LIMIT_COLUMN, limits.maxColumns);
        setLimit(SQLITE_LIMIT_LIKE_PATTERN_LENGTH, limits.maxPatternBytes);
        setLimit(SQLITE_LIMIT_SQL_LENGTH, limits.maxQueryBytes);
        setLimit(SQLITE_LIMIT_EXPR_DEPTH, limits.maxExpressionDepth);
        setLimit(SQLITE_LIMIT_COMPOUND_SELECT, limits.maxCompoundSelects);
        // Comes last, so that memory taken while setting up is not charged to the query.
        runningQuery = &query_;
    }
    ~QueryGuard() {
        // Comes first, so that the calls below no longer run under this query's deadline and
        // memory limit. The bounded functions stay installed; with no record on the thread,
        // queryExpired() is false for them.
        runningQuery = outer_;
        for (const auto& [limit, value] : saved_)
            sqlite3_limit(db_, limit, value);
        sqlite3_progress_handler(db_, 0, nullptr, nullptr);
        sqlite3_set_authorizer(db_, nullptr, nullptr);
    }
    QueryGuard(const QueryGuard&) = delete;
    QueryGuard& operator=(const QueryGuard&) = delete;

    const RunningQuery& query() const { return query_; }

private:
    void setLimit(int limit, int value) {
        // sqlite3_limit returns the value it replaces, which the destructor sets again.
        saved_.emplace_back(limit, sqlite3_limit(db_, limit, value));
    }

    sqlite3* db_;
    RunningQuery query_;
    RunningQuery* outer_;
    std::vector<std::pair<int, int>> saved_;
};

// The failure of a prepare or step, in the words of the bound it broke if any.
ServletError failure(sqlite3* db, int code, const QueryLimits& limits, const RunningQuery& query) {
    // Tested before memory and code: past the deadline withinMemoryBound refuses memory too, and
    // that would otherwise be reported as a shortage.
    if (query.expired || code == SQLITE_INTERRUPT)
        return queryTimedOut(limits);
    if (query.memoryExhausted) {
        return queryError("the query needs more than " + std::to_string(limits.maxMemoryBytes) +
                          " bytes of memory");
    }
    return ServletError("QueryException", sqlite3_errmsg(db),
                        code == SQLITE_BUSY || code == SQLITE_LOCKED);
}

using StatementHandle = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

StatementHandle prepare(sqlite3* db, const std::string& select, const QueryLimits& limits,
                        const RunningQuery& query) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v2(db, select.c_str(), static_cast<int>(select.size()), &raw, &tail);
    // Owns the statement before any check, so one that checkOneReadingStatement refuses is
    // finalized too.
    StatementHandle stmt(raw, &sqlite3_finalize);
    if (rc != SQLITE_OK)
        throw failure(db, rc, limits, query);
    checkOneReadingStatement(stmt.get(), select, tail);
    return stmt;
}

void writeRow(sqlite3* db, sqlite3_stmt* stmt, ResultSetWriter& writer, const QueryLimits& limits,
              const RunningQuery& query) {
    if (!writer.row())
        throw tooManyBytes(limits);
    const int columns = sqlite3_column_count(stmt);
    for (int i = 0; i < columns; ++i) {
        // A NULL is written as a cell of size 0, just as empty text is.
        const bool null = sqlite3_column_type(stmt, i) == SQLITE_NULL;
        const auto* text = null ? "" : reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        if (!text) // the conversion to text failed
            throw failure(db, sqlite3_errcode(db), limits, query);
        const auto size = null ? 0 : static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        if (!writer.cell(text, size))
            throw tooManyBytes(limits);
    }
}

} // namespace

namespace {

bool onlyBlanksOrSemicolons(const char* text) {
    for (; *text; ++text) {
        // A tail of "; ;" passes, while a second statement or a comment after the semicolon does
        // not.
        if (*text != ';' && *text != ' ' && *text != '\t' && *text != '\n' && *text != '\r')
            return false;
    }
    return true;
}

} // namespace

void checkOneReadingStatement(sqlite3_stmt* stmt, const std::string& sql, const char* tail) {
    // SQLite gives no statement for text that holds only blanks or comments.
    if (!stmt)
        throw emptyQuery();
    // SQLite stops reading at a zero byte, and so does the scan of the tail; without this search,
    // text behind one would go unnoticed.
    if (sql.find('\0') != std::string::npos || !onlyBlanksOrSemicolons(tail))
        throw notOneStatement();
    if (!sqlite3_stmt_readonly(stmt))
        throw notASelect();
}

namespace {

bool queryExpiredNow(RunningQuery& query) {
    // Once the flag is set the clock is not read again, so later callers get the same answer.
    if (!query.expired && Clock::now() > query.deadline)
        query.expired = true;
    return query.expired;
}

} // namespace

bool queryExpired() {
    RunningQuery* query = runningQuery;
    return query && queryExpiredNow(*query);
}

bool installQueryMemoryBound() {
    // The first call decides and later ones return its result. It has to come before the first
    // connection is opened, since opening one initializes SQLite.
    static std::once_flag once;
    static bool installed = false;
    std::call_once(once, [] { installed = replaceAllocator(); });
    return installed;
}

std::string runBoundedQuery(sqlite3* db, const std::string& select, const QueryLimits& limits,
                            const ReadableTable& readable) {
    QueryGuard guard(db, limits, readable);
    // Declared after the guard, so it is finalized while the query's record is still in place, and
    // the memory it frees is counted.
    const StatementHandle stmt = prepare(db, select, limits, guard.query());
    ResultSetWriter writer(limits.maxReplyBytes);
    // The columns are written before the first step, so a result without rows still names them.
    const int columns = sqlite3_column_count(stmt.get());
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(stmt.get(), i);
        const std::string text = name ? name : "";
        if (!writer.column(text.data(), text.size()))
            throw tooManyBytes(limits);
    }
    for (std::size_t rows = 0;; ++rows) {
        const int step = sqlite3_step(stmt.get());
        if (step == SQLITE_DONE)
            break;
        if (step != SQLITE_ROW)
            throw failure(db, step, limits, guard.query());
        // Tested only when a further row has come: with maxRows 3, a result of three rows ends in
        // SQLITE_DONE and passes, while a fourth row throws.
        if (rows == limits.maxRows)
            throw tooManyRows(limits);
        writeRow(db, stmt.get(), writer, limits, guard.query());
    }
    // A throw above drops what was written so far, so the caller gets a whole reply or none.
    return writer.finish();
}

} // namespace servlet
} // namespace vrk
