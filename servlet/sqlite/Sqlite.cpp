// Thin RAII wrappers over the SQLite C interface.
#include "sqlite/Sqlite.h"

namespace vrk {
namespace servlet {

// Turns failing SQLite calls into SqliteError and ties connections, statements, transactions and
// savepoints to C++ scopes. Transaction and Savepoint send their SQL through a StatementCache,
// which compiles a text on first use and lends it out until the loan's end resets it. Both undo
// their work on destruction unless commit() or release() succeeded, so an exception in between
// leaves no half-done change.
SqliteError::SqliteError(const std::string& what, int code)
    : StorageError(what, code == SQLITE_BUSY || code == SQLITE_LOCKED) {}

namespace {
[[noreturn]] void fail(sqlite3* db, int code) {
    throw SqliteError(db ? sqlite3_errmsg(db) : sqlite3_errstr(code), code);
}
} // namespace

Connection openConnection(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Owned before the result is checked: SQLite usually hands out a handle even when opening
    // fails, and it must be closed after its message is read.
    Connection db(raw);
    if (rc != SQLITE_OK) {
        throw SqliteError("cannot open database " + path + ": " +
                              (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)),
                          rc);
    }
    // Keeps codes to the primary ones. SqliteError compares for equality, so an extended code such
    // as SQLITE_BUSY_SNAPSHOT (517) would not count as busy, while plain SQLITE_BUSY (5) does.
    sqlite3_extended_result_codes(db.get(), 0);
    return db;
}

void executeScript(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        const std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        throw SqliteError(text, rc);
    }
}

Statement::Statement(sqlite3* db, const std::string& sql, bool persistent)
    : db_(db), stmt_(nullptr, &sqlite3_finalize) {
    sqlite3_stmt* raw = nullptr;
    // With no tail pointer, anything after the first statement in `sql` is ignored without an
    // error.
    const int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()),
                                      persistent ? SQLITE_PREPARE_PERSISTENT : 0, &raw, nullptr);
    stmt_.reset(raw);
    if (rc != SQLITE_OK)
        fail(db, rc);
}

Statement& Statement::bind(int index, long long value) {
    const int rc = sqlite3_bind_int64(stmt_.get(), index, value);
    if (rc != SQLITE_OK)
        fail(db_, rc);
    return *this;
}

namespace {
// A missing value becomes NULL, while an empty string stays a text of length 0.
int bindText(sqlite3_stmt* stmt, int index, const std::optional<std::string>& text,
             void (*lifetime)(void*)) {
    return text ? sqlite3_bind_text64(stmt, index, text->data(), text->size(), lifetime,
                                      SQLITE_UTF8)
                : sqlite3_bind_null(stmt, index);
}
} // namespace

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so callers may pass temporaries.
    const int rc = bindText(stmt_.get(), index, text, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        fail(db_, rc);
    return *this;
}

Statement& Statement::bindUncopied(int index, const std::optional<std::string>& text) {
    const int rc = bindText(stmt_.get(), index, text, SQLITE_STATIC);
    if (rc != SQLITE_OK)
        fail(db_, rc);
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    fail(db_, rc);
}

void Statement::run() {
    while (step()) {
    }
}

std::optional<std::string> Statement::text(int column) const {
    if (sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL)
        return std::nullopt;
    // Fetch the text before its length: this call may convert the value to UTF-8, and the byte
    // count must be that of the converted text.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
    return std::string(data ? data : "",
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

void Statement::reset() {
    sqlite3_reset(stmt_.get());
    // sqlite3_reset() keeps the bindings, so they are cleared apart; otherwise a pointer from
    // bindUncopied() would linger.
    sqlite3_clear_bindings(stmt_.get());
}

StatementCache::Loan StatementCache::operator()(const std::string& sql) {
    auto& statement = statements_[sql];
    if (!statement) {
        try {
            statement = std::make_unique<Statement>(db_, sql, true);
        } catch (...) {
            // The lookup has already inserted an empty slot; only texts that compiled stay in the
            // map.
            statements_.erase(sql);
            throw;
        }
    }
    return Loan(*statement);
}

Transaction::Transaction(StatementCache& statements) : statements_(statements) {
    // IMMEDIATE takes the write lock here, so a busy database fails before any work is done.
    statements_.run("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    // Autocommit is on again when SQLite has ended the transaction itself; a ROLLBACK would then
    // fail.
    if (!done_ && !sqlite3_get_autocommit(statements_.db())) {
        try {
            statements_.run("ROLLBACK");
        } catch (const SqliteError&) {
            // Nothing more can be done; SQLite ends the transaction when the
            // connection closes.
        }
    }
}

void Transaction::commit() {
    statements_.run("COMMIT");
    // Reached only if COMMIT succeeded; after a failed one the destructor still rolls back.
    done_ = true;
}

Savepoint::Savepoint(StatementCache& statements) : statements_(statements) {
    statements_.run("SAVEPOINT request");
}

Savepoint::~Savepoint() {
    if (!done_ && !transactionLost()) {
        try {
            statements_.run("ROLLBACK TO request");
            // ROLLBACK TO undoes the changes but leaves the savepoint open, so it must be released
            // as well.
            statements_.run("RELEASE request");
        } catch (const SqliteError&) {
            // The enclosing transaction's rollback takes these rows back too.
        }
    }
}

void Savepoint::release() {
    statements_.run("RELEASE request");
    done_ = true;
}

bool Savepoint::transactionLost() const {
    return sqlite3_get_autocommit(statements_.db()) != 0;
}

} // namespace servlet
} // namespace vrk
