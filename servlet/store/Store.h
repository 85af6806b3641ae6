// -*- C++ -*-
#ifndef TOLV_SERVLET_STORE_
#define TOLV_SERVLET_STORE_

#include "reply/Reply.h"
#include "store/SqlText.h"
#include "store/StoreBackend.h"
#include "store/StoreCounters.h"

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace vrk {
namespace servlet {

/// Who sends a request: the authenticated user (empty when users are off)
/// and whether that user may declare tables.
struct Caller {
    std::string user;
    bool mayDeclare = true;
};

/// What the servlet lets its clients take.
struct Quotas {
    long long maxTerminationInterval = 30LL * 24 * 60 * 60 * 1000; // 30 days, in ms
    long long maxBufferSize = 1000000;
    std::size_t maxProducers = 100000;       // active producers in all
    std::size_t maxProducersPerUser = 10000; // active producers of one user, with users on
    std::size_t maxPredicateBytes = 4096;    // a registration's predicate
    /// The predicates and table names of the active producers, in all.
    std::size_t maxProducerBytes = 64 * 1024 * 1024;
    std::size_t maxRowBytes = 64 * 1024;                   // one row's values
    std::size_t maxRowBytesPerProducer = 64 * 1024 * 1024; // the rows one producer keeps
    /// The rows the producers of one user keep, with users on.
    std::size_t maxRowBytesPerUser = 1024 * 1024 * 1024;
};

/// The servlet's database: the published tables, and the producers that
/// publish to them. The store reads and checks everything a client sends
/// (rows, predicates, column lists, names) and leaves storage to a backend
/// (StoreBackend.h): SQLite for a file or ":memory:", PostgreSQL for a
/// connection string.
///
/// Tables. Each declared table holds its declared columns and, last, the
/// column `tolvProducerId` naming the producer that stored the row. Tables
/// come from the declarations given at start (the shipped schema and an
/// optional table file) and from registrations with a column list; all of them
/// are remembered in the database, so a restarted servlet knows them (see
/// below for a declaration that differs from what the database holds).
/// Table and column names are at most 63 bytes on every backend.
///
/// Producers. A registration outlives a restart of the servlet. Ids are
/// random and never reused. A producer is active until it is destroyed or
/// until it stays silent (no successful request naming its id) for longer
/// than its termination interval; then its id is unknown for good. Its rows
/// stay in the table.
///
/// Retention. After every insert and every buffer size change, only the
/// producer's newest `bufferSize` rows are kept (default 100); older rows of
/// that producer are deleted in the same transaction. All rows of one request
/// are stored, or none. Whole runs of old jobs are removed by checks/Retention.
///
/// Queries. "execute" runs one read-only SELECT under QueryLimits on the
/// published tables the caller may read (mayRead): the operator's tables
/// (the shipped and --tables ones, and those declared while users were off)
/// and the tables the caller declared; never another user's table nor the
/// servlet's own tables. A table the caller may not read is refused as an
/// unknown one is. At most QueryLimits::maxConcurrentQueries run at once:
/// one more is refused with a StorageError worth a retry (503).
///
/// Users. Every operation names its Caller. A producer belongs to the user
/// who registered it: any other caller (with users off, the caller without
/// a user) is refused with AccessDenied. A table declared through a
/// registration belongs to its user: only that user may register producers
/// for it; the operator's tables (the shipped and --tables ones) are open to
/// all. Only a caller that may declare tables declares one.
///
/// The operator's declarations (given at start) win over tables the database
/// holds: a user's table of the same columns becomes the operator's, one of
/// other columns that holds no rows and that no active producer uses is
/// replaced; any other table of other columns (a user's with rows, one
/// declared with users off, an earlier declaration of the operator's) is
/// renamed aside to `<name>_squatted_<seconds since the epoch>`, with its rows
/// and producers, and a line on standard error says so.
///
/// Unused tables. A table declared through a registration (so with an
/// owner) that holds no rows, that no active producer publishes to and that
/// no producer has used for unusedTableDays is dropped when the store opens,
/// so that the table count does not stay at its cap; its name is free again.
///
/// Quotas. A termination interval is at most Quotas::maxTerminationInterval,
/// a buffer size at most Quotas::maxBufferSize, a predicate at most
/// Quotas::maxPredicateBytes; a registration is refused once
/// Quotas::maxProducers producers are active, or, with users on,
/// Quotas::maxProducersPerUser of the caller's, or when the predicates and
/// table names of the active producers would hold more than
/// Quotas::maxProducerBytes. A row's values hold at most
/// Quotas::maxRowBytes; an insert is refused when the rows kept afterwards
/// would hold more than Quotas::maxRowBytesPerProducer of the producer's or,
/// with users on, Quotas::maxRowBytesPerUser of the rows of all the user's
/// producers.
///
/// Every failure a client caused or should hear of is thrown as ServletError;
/// storage failures as StorageError.
class Store {
public:
    static constexpr long long defaultBufferSize = 100;
    /// Most tables the store keeps; registrations beyond it are refused.
    static constexpr std::size_t maxTables = 1000;
    /// A table declared through a registration that holds no rows and that
    /// no producer has used (been registered for, destroyed or expired on)
    /// for this many days is dropped when a store opens the database.
    static constexpr int unusedTableDays = 30;

    using QueryLimits = servlet::QueryLimits;

    /// Takes over an open database (see openBackend in Backends.h) and
    /// declares `tables`. Throws std::runtime_error when the database cannot
    /// be used.
    Store(std::unique_ptr<StoreBackend> backend, const std::vector<TableDeclaration>& tables,
          QueryLimits limits, Quotas quotas = Quotas());
    ~Store();

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    /// Registers a producer and returns its new id (> 0). A non-empty
    /// `tableDesc` declares the table when it is unknown, and must match its
    /// columns when it is known.
    long long registerProducer(const Caller& caller, const std::string& table,
                               const std::string& predicate, long long flags,
                               long long terminationInterval, const std::string& tableDesc);

    /// Stores the rows of all `statements` in one transaction and returns how
    /// many were stored; any refused statement stores none.
    std::size_t insert(const Caller& caller, long long producerId,
                       const std::vector<std::string>& statements);

    /// Runs one read-only SELECT on the published tables and returns its rows
    /// as a result-set reply document.
    std::string execute(const Caller& caller, long long producerId, const std::string& select);

    ResultTable status(const Caller& caller, long long producerId);
    void setTerminationInterval(const Caller& caller, long long producerId,
                                long long milliseconds);
    long long bufferSize(const Caller& caller, long long producerId);
    void setBufferSize(const Caller& caller, long long producerId, long long size);
    void destroy(const Caller& caller, long long producerId);

    /// Drops the producers silent for longer than their termination interval;
    /// returns how many.
    std::size_t expireProducers();

    /// Runs one SELECT of the servlet's own (not a client's text) with
    /// `parameters` bound to $1, $2, ..., read-only, within the query limits.
    ResultTable read(const std::string& sql, const ReadParameters& parameters);

    /// The backend's description of the database, for messages.
    std::string description() const { return backend_->description(); }

    /// How many producers are registered (not withdrawn, not yet dropped as
    /// expired), and how many tables are declared.
    std::size_t producerCount();
    std::size_t tableCount() const;

    /// The status views' look at the producers and the tables (see
    /// StoreBackend): none of these renews a lease.
    std::unordered_set<long long> activeProducers(const std::vector<long long>& ids) {
        return backend_->activeProducers(ids);
    }
    /// `owner`: only the producers of that user (empty: of no user); none:
    /// every producer.
    std::vector<ProducerSummary> producers(long long beforeId, std::size_t limit,
                                           const std::optional<std::string>& owner = std::nullopt) {
        return backend_->producers(beforeId, limit, owner);
    }
    std::size_t activeProducerCount() { return backend_->activeProducerCount(); }
    std::string arrivalColumn() const { return backend_->arrivalColumn(); }
    std::string containsText(const std::string& expression, const std::string& needle) const {
        return backend_->containsText(expression, needle);
    }
    std::string textBeforeFirstDot(const std::string& expression) const {
        return backend_->textBeforeFirstDot(expression);
    }
    std::string startsWith(const std::string& expression, const std::string& prefix,
                           ReadParameters& parameters) const {
        return backend_->startsWith(expression, prefix, parameters);
    }
    void createIndexes(const std::vector<std::string>& statements) {
        backend_->createIndexes(statements);
    }

    /// Retention of old runs (checks/Retention.h); see StoreBackend. The
    /// rows removed are counted, and the run once nothing of it is left.
    std::unique_ptr<RetentionTurn> retentionTurn() { return backend_->retentionTurn(); }
    RunRowsRemoved removeRunRows(RunRemoval& removal, std::size_t maxRows);
    /// The names of every table the database holds, as declared.
    std::vector<std::string> tableNames();
    /// The record of check states and alerts (AlertLog.h); it must not
    /// outlive the store.
    std::unique_ptr<AlertLog> openAlertLog() { return backend_->openAlertLog(); }

    /// What the store has counted since it was opened.
    const StoreCounters& counters() const { return counters_; }
    const Histogram* insertBatches() const { return backend_->insertBatches(); }

private:
    // A producer as the front checks its rows.
    struct Producer {
        ProducerRecord record;
        const TableDeclaration* table; // in tables_
        std::vector<PredicateTerm> terms;
        std::vector<std::size_t> termColumns; // the column of each term in the table
    };

    void declare(const TableDeclaration& table);
    // The table `name`, asking the backend when this front has not seen it.
    const TableDeclaration* knownTable(const std::string& name);
    const TableDeclaration* remember(const TableDeclaration& table);
    // The producer `id`, asking the backend when this front has not seen it.
    std::shared_ptr<const Producer> producer(long long id);
    // The producer `id` when it belongs to the caller; throws AccessDenied
    // when it belongs to another.
    std::shared_ptr<const Producer> ownProducer(const Caller& caller, long long id);
    void checkInterval(long long milliseconds, const char* type) const;
    void forget(long long id);

    std::size_t checkedInsert(const Caller& caller, long long producerId,
                              const std::vector<std::string>& statements);
    // Counts a refusal of execute() when it is one of the query bounds.
    void countQueryBound(const ServletError& error);

    const std::unique_ptr<StoreBackend> backend_;
    const QueryLimits limits_;
    const Quotas quotas_;
    std::atomic<std::size_t> runningQueries_{0}; // execute() calls under way
    StoreCounters counters_;
    mutable std::shared_mutex mutex_; // guards tables_ and producers_
    std::map<std::string, TableDeclaration> tables_; // keyed by lower-case name
    std::unordered_map<long long, std::shared_ptr<const Producer>> producers_;
};

/// True when `caller` may read `table` with execute: the operator's tables
/// (no owner) and the caller's own.
bool mayRead(const Caller& caller, const TableDeclaration& table);

/// True when `location` is a PostgreSQL connection URI ("postgresql://..."
/// or "postgres://...") or a "key=value ..." string (a word, then "=", at the
/// start).
bool namesPostgresDatabase(const std::string& location);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_STORE_
