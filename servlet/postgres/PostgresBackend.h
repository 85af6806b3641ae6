// -*- C++ -*-
#ifndef TOLV_SERVLET_POSTGRESBACKEND_
#define TOLV_SERVLET_POSTGRESBACKEND_

#include "postgres/Postgres.h"
#include "store/StoreBackend.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace vrk {
namespace servlet {

/// The store in a PostgreSQL database, shared by any number of servlet
/// processes.
///
/// Everything lives in the database; a servlet keeps nothing that another
/// could change. Tables: `tolv_table` (the declarations), `tolv_producer`
/// (registrations and leases), `tolv_issued_id` (every id ever issued, with its owner),
/// `tolv_clock` (the heartbeat of the servlets). Published tables are created
/// with lower-case names (as unquoted names in a query are folded), the
/// declared columns, `tolvproducerid`, `rowid` (the producer's own sequence
/// number of the row, its order of storing; indexed with the producer) and
/// `_rowid_` (an identity: the order of arrival in the table). The servlet's
/// own SQL (read(), createIndexes()) may name tables and columns in double
/// quotes in their declared spelling: quoted names are folded to lower case.
///
/// Requests. Each request is one transaction on a connection of a pool (one
/// per worker, opened when needed), committed with synchronous_commit=on
/// before it is answered. An insert is one statement in one round trip (its
/// own transaction): the rows go as one text[] per column; the statement
/// checks and renews the lease, takes the rows' sequence numbers, inserts,
/// deletes the sequence range that falls out of the buffer (bounded below, so
/// that it reads only the rows it deletes) and counts the bytes of the
/// producer's rows in `tolv_producer.stored_bytes`, writing nothing when they
/// would exceed the producer's budget. It takes the producer's row without
/// waiting: when another request of the producer holds it, the insert waits
/// for that one in a transaction of its own and runs the statement after it,
/// so that the rows it stored are counted and trimmed. With a budget per
/// user, the insert is a transaction that first takes an advisory lock of the
/// producer's owner, so that the sum over an owner's producers is exact.
///
/// Leases. A producer's last request time is kept in the database and
/// compared on the database's clock in every statement that names the
/// producer, so servlets' clocks are never compared. Every servlet beats the
/// heartbeat once a second; when the heartbeat was silent (every servlet, or
/// the database, down) the silence is not counted: until the next beat no
/// producer counts as expired, and that beat moves every producer's last
/// request time on by the gap. Any servlet may reap expired producers, one at
/// a time (a transaction-level advisory lock), skipping rows that requests
/// hold (FOR UPDATE SKIP LOCKED).
///
/// Declarations of tables (and of the servlet's own schema) are serialised
/// across servlets by an advisory lock and are idempotent.
///
/// Queries. A client query runs on a connection of a second pool (the
/// servlet's own login, application_name "tolv-servlet reader") in a READ
/// ONLY transaction that takes the role `tolv_reader_<database>` with SET
/// LOCAL ROLE (NOLOGIN, SELECT on the operator's published tables only; the
/// servlet's role is a member; created by the servlet when it may, else by an
/// administrator) with a statement_timeout, in single-row mode counting rows,
/// bytes and value sizes; the connection is reset (DISCARD ALL) after each
/// query. The reader must not be able to call set_config, the advisory-lock
/// functions, pg_cancel_backend and pg_terminate_backend, what writes past the
/// rollback (pg_logical_emit_message, pg_notify, the large-object functions,
/// txid_current and pg_current_xact_id), nor read the catalogues of roles,
/// databases and sessions (pg_roles, pg_user, pg_authid, pg_shadow,
/// pg_database, pg_stat_activity) or the servlet's own tables, nor use a
/// language of DO blocks (whose statements could RESET ROLE): a superuser
/// servlet revokes them from PUBLIC (granting its own advisory locks back to
/// the owner of the servlet's tables); otherwise "execute" is refused until an
/// administrator has done so. Functions that build large values (repeat,
/// lpad, string_agg, generate_series, ...) stay callable: a value past the bounds is withheld from the reply but built on
/// the database server, which the store front bounds only through the number
/// of queries it runs at once. Result column names that are a declared column
/// in lower case get the declared spelling.
class PostgresBackend : public StoreBackend {
public:
    /// Connects to `conninfo`, creates the servlet's schema when missing and
    /// beats the heartbeat. Throws std::runtime_error naming the reason.
    explicit PostgresBackend(const std::string& conninfo, std::size_t connections = 16);

    /// The statement that stores one insert request for `table`: $1 the
    /// producer, $2 the row count, $3... one text[] per column; it answers
    /// one row (producers renewed: 0 or 1, rows written, rows trimmed, bytes
    /// written, bytes trimmed).
    static std::string insertStatement(const TableDeclaration& table);

    /// The statement that stores one insert request for `table` whole, for a
    /// producer without an owner's budget, in one round trip: $1 the producer,
    /// $2 the row count, $3... one text[] per column, then the most bytes the
    /// producer's rows may hold (0: no bound). Renews the lease, takes the
    /// sequence numbers, inserts, trims and counts the bytes, or changes
    /// nothing when the rows would exceed the bound; fails with SQLSTATE 55P03
    /// when another transaction holds the producer's row. It answers one row
    /// (producers renewed: 0 or 1, within the bound: 0 or 1, rows written,
    /// rows trimmed, the producer's bytes after).
    static std::string storeStatement(const TableDeclaration& table);

    std::string description() const override;
    std::vector<TableDeclaration> tables() override;
    TableDeclaration declareTable(const TableDeclaration& table) override;
    std::optional<TableDeclaration> findTable(const std::string& name) override;
    std::optional<ProducerRecord> findProducer(long long id) override;
    long long registerProducer(const ProducerRegistration& registration) override;
    std::size_t insert(long long producerId, const TableDeclaration& table,
                       const std::vector<const Row*>& rows, const RowBudget& budget) override;
    ProducerState touch(long long producerId) override;
    void setTerminationInterval(long long producerId, long long milliseconds) override;
    void setBufferSize(long long producerId, long long size) override;
    void destroy(long long producerId) override;
    std::vector<long long> expireProducers() override;
    std::string execute(const std::string& select, const QueryLimits& limits,
                        const ReadableTable& readable) override;
    ResultTable read(const std::string& sql, const ReadParameters& parameters,
                     const QueryLimits& limits) override;
    std::unordered_set<long long> activeProducers(const std::vector<long long>& ids) override;
    std::vector<ProducerSummary> producers(long long beforeId, std::size_t limit,
                                           const std::optional<std::string>& owner) override;
    std::size_t activeProducerCount() override;
    /// `_rowid_`: an identity column of every published table.
    std::string arrivalColumn() const override { return "_rowid_"; }
    void createIndexes(const std::vector<std::string>& statements) override;

    std::vector<std::string> dropUnusedTables(long long unusedSince) override;
    bool dropTableIfUnused(const std::string& name, long long unusedSince) override;
    void adoptTable(const std::string& name) override;
    void renameTable(const std::string& name, const std::string& newName) override;
    /// A session-level advisory lock on a connection of its own, tried, not
    /// waited for: one servlet of those sharing the database removes at a time.
    std::unique_ptr<RetentionTurn> retentionTurn() override;
    RunRowsRemoved removeRunRows(RunRemoval& removal, std::size_t maxRows) override;
    /// In PostgresAlerts.cpp.
    std::unique_ptr<AlertLog> openAlertLog() override;

private:
    void createSchema();
    void setUpReader(PgSession& session);
    void grantToReader(PgSession& session, const std::string& reader);
    // In an open transaction holding the declaration lock: the table `name`.
    std::optional<TableDeclaration> heldTable(PgSession& session, const std::string& name);
    void createTable(PgSession& session, const TableDeclaration& table);
    // In an open transaction holding the declaration and registration locks:
    // drops the table `name` when it holds no rows; true when it did.
    bool dropIfEmpty(PgSession& session, const std::string& name);
    // Drops the unused tables (only the table `only`, when not empty).
    std::vector<std::string> dropUnused(long long unusedSince, const std::string& only);
    void forgetTable(const std::string& name);
    const TableDeclaration& remember(const TableDeclaration& table);
    std::string insertSql(const TableDeclaration& table);
    std::string storeSql(const TableDeclaration& table);
    std::size_t insertWithinOwnersBudget(long long producerId, const TableDeclaration& table,
                                         const PgParameters& parameters, const RowBudget& budget,
                                         std::size_t rowCount);
    std::string declaredSpelling(const std::string& column) const;

    const std::string conninfo_;
    const std::size_t connections_;
    std::string description_ = "the PostgreSQL database";
    PgPool writers_;
    std::unique_ptr<PgPool> readers_; // taking the reader role, once it is safe
    std::string readerRole_;          // tolv_reader_<database>, once it has its rights
    std::string readerProblem_;       // why there are no readers

    mutable std::shared_mutex tablesMutex_;
    std::map<std::string, TableDeclaration> tables_;              // by lower-case name
    std::unordered_map<std::string, std::string> insertSql_;      // by lower-case name
    std::unordered_map<std::string, std::string> storeSql_;       // by lower-case name
    std::unordered_map<std::string, std::string> columnSpelling_; // lower case -> declared
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_POSTGRESBACKEND_
