// -*- C++ -*-
#ifndef TOLV_SERVLET_POSTGRES_
#define TOLV_SERVLET_POSTGRES_

#include "store/StoreBackend.h"

#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vrk {
namespace servlet {

/// A failed libpq call or statement, with the server's words and its SQLSTATE
/// ("" when the connection failed). unavailable() is true when the server is
/// out of reach or asks for a retry (lost connection, shutdown, deadlock,
/// serialization failure, lock timeout, too many connections).
class PostgresError : public StorageError {
public:
    PostgresError(const std::string& what, std::string sqlState, bool unavailable);
    const std::string& sqlState() const { return sqlState_; }

private:
    std::string sqlState_;
};

struct PgConnectionCloser {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
using PgConnection = std::unique_ptr<PGconn, PgConnectionCloser>;

struct PgResultClearer {
    void operator()(PGresult* result) const { PQclear(result); }
};
using PgResult = std::unique_ptr<PGresult, PgResultClearer>;

/// Connection settings that take the place of those in a conninfo string.
using PgOverrides = std::vector<std::pair<std::string, std::string>>;

/// Opens a connection to `conninfo` (a URI or "key=value ..." string) with
/// `overrides`, and a connect timeout of a few seconds unless the string
/// names one. Throws PostgresError (unavailable).
PgConnection connectTo(const std::string& conninfo, const PgOverrides& overrides = {});

/// Throws PostgresError unless `result` ended well (commands, rows, or one row
/// of single-row mode); takes ownership of `result`.
PgResult checked(PGconn* connection, PGresult* result);

/// Text parameters of a statement; a missing one is NULL.
using PgParameters = std::vector<std::optional<std::string>>;

/// One pooled connection and the statements prepared on it.
class PgSession {
public:
    explicit PgSession(PgConnection connection, unsigned generation)
        : connection_(std::move(connection)), generation_(generation) {}

    PGconn* get() const { return connection_.get(); }
    unsigned generation() const { return generation_; }

    /// Runs the servlet's own SQL text (several statements allowed, no
    /// parameters).
    PgResult script(const std::string& sql);
    /// Runs `sql` with `parameters` as a statement prepared on this
    /// connection on first use.
    PgResult run(const std::string& sql, const PgParameters& parameters);

private:
    PgConnection connection_;
    unsigned generation_;
    std::unordered_map<std::string, std::string> prepared_; // SQL text -> statement name
};

/// Connections to one database, opened when needed up to a maximum and kept
/// for reuse. A connection found broken is closed, and so are the idle ones
/// opened before it (a restarted server has cut them all).
class PgPool {
public:
    /// `setUp` runs on every new connection.
    PgPool(std::string conninfo, PgOverrides overrides, std::size_t maxConnections,
           std::function<void(PgSession&)> setUp);

    /// A connection lent out of the pool; it goes back when the loan ends,
    /// unless it is broken or still in a transaction that cannot be ended.
    class Lease {
    public:
        Lease(PgPool& pool, std::unique_ptr<PgSession> session)
            : pool_(&pool), session_(std::move(session)) {}
        Lease(Lease&& other) = default;
        ~Lease();
        PgSession* operator->() const { return session_.get(); }
        PgSession& operator*() const { return *session_; }
        /// Closes the connection instead of giving it back.
        void discard() { discarded_ = true; }
        bool discarded() const { return discarded_; }

    private:
        PgPool* pool_;
        std::unique_ptr<PgSession> session_;
        bool discarded_ = false;
    };

    /// A connection; waits at most `wait` for one to come free. Throws
    /// PostgresError (unavailable) when none can be had.
    Lease acquire(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

private:
    void giveBack(std::unique_ptr<PgSession> session, bool keep);

    const std::string conninfo_;
    const PgOverrides overrides_;
    const std::size_t maxConnections_;
    const std::function<void(PgSession&)> setUp_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<PgSession>> idle_;
    std::size_t open_ = 0;
    unsigned generation_ = 0;
};

/// A transaction on a lent connection: BEGIN (or `begin`) on construction,
/// ROLLBACK unless commit() ran.
class PgTransaction {
public:
    explicit PgTransaction(PgSession& session, const std::string& begin = "BEGIN");
    ~PgTransaction();
    PgTransaction(const PgTransaction&) = delete;
    PgTransaction& operator=(const PgTransaction&) = delete;

    void commit();

private:
    PgSession& session_;
    bool done_ = false;
};

/// Asks the server to stop what `connection` runs now (a query of
/// single-row mode whose rows are no longer wanted).
void cancelRunning(PGconn* connection);

/// The text of a one-dimensional text[] literal holding `values`.
std::string pgArray(const std::vector<const std::optional<std::string>*>& values);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_POSTGRES_
