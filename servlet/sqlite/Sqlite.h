// -*- C++ -*-
#ifndef TOLV_SERVLET_SQLITE_
#define TOLV_SERVLET_SQLITE_

#include "store/StoreBackend.h"

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace vrk {
namespace servlet {

/// A failed SQLite call, with SQLite's own words. `busy()` tells a lock that
/// did not come free in time (worth a retry) from other failures.
class SqliteError : public StorageError {
public:
    SqliteError(const std::string& what, int code);
    bool busy() const { return unavailable(); }
};

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

/// Opens `path` with the sqlite3_open_v2 `flags`; throws SqliteError.
Connection openConnection(const std::string& path, int flags);

/// Runs SQL text without parameters (the servlet's own statements only).
void executeScript(sqlite3* db, const std::string& sql);

/// One prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
public:
    /// `persistent` tells SQLite that the statement will be kept and reused.
    Statement(sqlite3* db, const std::string& sql, bool persistent = false);

    Statement& bind(int index, long long value);
    Statement& bind(int index, const std::optional<std::string>& text);
    /// Binds `text` without a copy: it must outlive the statement's next
    /// reset.
    Statement& bindUncopied(int index, const std::optional<std::string>& text);

    /// Steps once: true while a row is available, false when done.
    bool step();
    /// Steps to completion, for statements that return no rows.
    void run();

    long long integer(int column) const { return sqlite3_column_int64(stmt_.get(), column); }
    std::optional<std::string> text(int column) const;

    sqlite3_stmt* get() const { return stmt_.get(); }

    /// Ready for the next use: no row pending (so no read snapshot held), no
    /// parameter bound.
    void reset();

private:
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt_;
};

/// The prepared statements of one connection, kept for reuse and found by
/// their SQL text. Not thread-safe: use it where the connection is used.
class StatementCache {
public:
    /// A statement lent out of the cache; it is reset when the loan ends.
    class Loan {
    public:
        explicit Loan(Statement& statement) : statement_(&statement) {}
        ~Loan() { statement_->reset(); }
        Loan(const Loan&) = delete;
        Loan& operator=(const Loan&) = delete;
        Statement* operator->() const { return statement_; }
        Statement& operator*() const { return *statement_; }

    private:
        Statement* statement_;
    };

    explicit StatementCache(sqlite3* db) : db_(db) {}

    /// The statement for `sql`, prepared on first use.
    Loan operator()(const std::string& sql);
    /// Runs the statement for `sql` to its end.
    void run(const std::string& sql) { (*this)(sql)->run(); }

    sqlite3* db() const { return db_; }

private:
    sqlite3* db_;
    std::unordered_map<std::string, std::unique_ptr<Statement>> statements_;
};

/// BEGIN IMMEDIATE on construction; ROLLBACK unless commit() ran.
class Transaction {
public:
    explicit Transaction(StatementCache& statements);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

private:
    StatementCache& statements_;
    bool done_ = false;
};

/// A SAVEPOINT inside an open transaction; rolled back to and released
/// unless release() ran. When SQLite has already rolled back the whole
/// transaction (as it does on some I/O and memory errors), there is nothing
/// left to roll back to: `transactionLost()` tells.
class Savepoint {
public:
    explicit Savepoint(StatementCache& statements);
    ~Savepoint();
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;

    void release();
    bool transactionLost() const;

private:
    StatementCache& statements_;
    bool done_ = false;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_SQLITE_
