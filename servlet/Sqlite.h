// -*- C++ -*-
#ifndef TOLV_SERVLET_SQLITE_
#define TOLV_SERVLET_SQLITE_

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vrk {
namespace servlet {

/// A failed SQLite call, with SQLite's own words. `busy()` tells a lock that
/// did not come free in time (worth a retry) from other failures.
class SqliteError : public std::runtime_error {
public:
    SqliteError(const std::string& what, int code);
    bool busy() const { return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED; }

private:
    int code_;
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
    Statement(sqlite3* db, const std::string& sql);

    Statement& bind(int index, long long value);
    Statement& bind(int index, const std::optional<std::string>& text);

    /// Steps once: true while a row is available, false when done.
    bool step();
    /// Steps to completion, for statements that return no rows.
    void run();

    long long integer(int column) const { return sqlite3_column_int64(stmt_.get(), column); }
    std::optional<std::string> text(int column) const;

    sqlite3_stmt* get() const { return stmt_.get(); }

private:
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt_;
};

/// BEGIN IMMEDIATE on construction; ROLLBACK unless commit() ran.
class Transaction {
public:
    explicit Transaction(sqlite3* db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

private:
    sqlite3* db_;
    bool done_ = false;
};

/// `name` as an SQL identifier in double quotes.
std::string quoted(const std::string& name);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_SQLITE_
