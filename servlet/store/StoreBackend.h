// -*- C++ -*-
#ifndef TOLV_SERVLET_STOREBACKEND_
#define TOLV_SERVLET_STOREBACKEND_

#include "metrics/Metrics.h"
#include "store/AlertLog.h"
#include "store/ProducerSummary.h"
#include "store/QueryLimits.h"
#include "reply/Reply.h"
#include "store/SqlText.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vrk {
namespace servlet {

/// A storage failure the client did not cause. `unavailable()` tells a
/// failure worth a retry (a lock that did not come free in time, a database
/// server out of reach: answered 503) from the others (answered 500).
class StorageError : public std::runtime_error {
public:
    StorageError(const std::string& what, bool unavailable)
        : std::runtime_error(what), unavailable_(unavailable) {}
    bool unavailable() const { return unavailable_; }

private:
    bool unavailable_;
};


/// What never changes of a producer once it is registered; the front keeps
/// it in memory to check rows before they reach storage.
struct ProducerRecord {
    long long id = 0;
    std::string table; // as declared
    std::string predicate;
    long long flags = 0;
    std::string owner; // the user who registered it; empty when users were off
};

/// What changes of a producer.
struct ProducerState {
    long long terminationInterval = 0; // milliseconds
    long long bufferSize = 0;
    long long rowsStored = 0;   // rows of this producer in its table
    long long lastActivity = 0; // milliseconds since the epoch, of the request before this one
};

/// A registration the front has checked: the table is declared (or, with
/// `declare`, to be declared by it, owned by `owner`) and the predicate names
/// its columns. The backend refuses it with tooManyProducers() when
/// `maxProducers` producers are active already, or with
/// tooManyProducersOf() when `maxProducersPerOwner` (0: no such bound) of
/// them belong to `owner`, or with tooManyProducerBytes() when the active
/// producers' predicates and table names with this one's would hold more than
/// `maxProducerBytes` (0: no such bound); the count and the registration are
/// one step, so that concurrent registrations cannot pass the bound together.
struct ProducerRegistration {
    TableDeclaration table;
    bool declare = false;
    std::string predicate;
    long long flags = 0;
    long long terminationInterval = 0;
    long long bufferSize = 0;
    std::string owner;
    std::size_t maxProducers = 0;
    std::size_t maxProducersPerOwner = 0;
    std::size_t maxProducerBytes = 0;

    /// What the producer keeps of its registration: its predicate and table name.
    std::size_t bytes() const { return predicate.size() + table.name.size(); }
};

/// One row of an insert, its values in the table's column order.
using Row = std::vector<SqlValue>;

/// The bytes of rows an insert may leave stored: of the producer's rows, and
/// (when `owner` is not empty) of the rows of all producers of `owner`; 0: no
/// such bound. A row's bytes are the lengths of its values' text forms as the
/// database holds them (NULL: none).
struct RowBudget {
    std::size_t producerBytes = 0;
    std::string owner;
    std::size_t ownerBytes = 0;
};

/// What retention removes of one run, the rows of one (quibDatabaseHost,
/// quibDatabaseName, quibJobId) key: its rows in `runTables` stored by
/// `producers`, and the rows of `ownProducers` in `otherTables`. The front
/// fills it in (see checks/Retention.h); none of the producers is active.
struct RunRemoval {
    std::string host, name, jobId;
    /// The producers that stored the run's rows in runTables.
    std::vector<long long> producers;
    /// Those of them that stored no row of another key in runTables.
    std::vector<long long> ownProducers;
    /// The tables whose rows carry the key, in the order of removal (the
    /// standard-info table last, so that a run half removed is still listed).
    std::vector<std::string> runTables;
    /// Every other table the database holds.
    std::vector<std::string> otherTables;
    /// Of otherTables, how many hold no row of ownProducers any more; the
    /// backend moves it on.
    std::size_t otherTablesDone = 0;
};

/// What one removeRunRows() call did, in one transaction.
struct RunRowsRemoved {
    std::size_t rows = 0;  // rows removed
    bool finished = false; // nothing of the run is left
    bool refused = false;  // a producer of the run is active: nothing removed
};

/// The right to remove runs, held while the object lives (see
/// StoreBackend::retentionTurn).
class RetentionTurn {
public:
    virtual ~RetentionTurn() = default;
};

/// Parameters of a read: texts or NULL, bound to $1, $2, ... in order.
using ReadParameters = std::vector<std::optional<std::string>>;

/// Where the store keeps its tables and producers: storage, transactions,
/// leases and concurrency. The front (Store) reads and checks everything a
/// client sends before it calls a backend; a backend trusts its arguments and
/// runs no client text except the query of execute(). Every method may be
/// called from several threads at once.
///
/// Names. Table and column names are compared without regard to ASCII case.
/// A backend stores rows of a table with the declared columns, then the
/// column `tolvProducerId` (the producer's id), and may add a column of its
/// own among the reserved names (isReservedColumnName).
///
/// Owners. A producer is stored with its owner (ProducerRecord::owner), a
/// table with the user who declared it (TableDeclaration::owner, empty for
/// the operator's declarations); both outlive a restart.
///
/// Producers. Ids are positive, below 2^31, hard to guess and never issued
/// twice by one database while the producer or a row it stored is kept:
/// removeRunRows() releases the ids of the producers whose last rows it
/// removed, so that the ids kept do not grow with every run. A producer is active until it is destroyed or
/// until it stays silent for longer than its termination interval; any
/// method that names an inactive or unknown id throws unknownProducer(id).
/// Every successful method naming an id counts as the producer's request
/// (renews its lease), except findProducer().
///
/// Errors. What the client caused or should hear of is a ServletError; a
/// failure of the storage is a StorageError; a backend that cannot be opened
/// throws std::runtime_error naming the database and the reason.
///
/// Adding a query for the servlet's own use (a page, a report): call read()
/// with the SQL text and its parameters; write placeholders as $1, $2, ...
/// (both backends accept them) and keep the SQL to what both dialects share.
class StoreBackend {
public:
    virtual ~StoreBackend() = default;

    /// "SQLite database FILE" or the like, for messages (no secrets).
    virtual std::string description() const = 0;

    /// Every table the database holds, as declared.
    virtual std::vector<TableDeclaration> tables() = 0;
    /// Creates `table` unless the database holds a table of that name;
    /// returns the declaration the database holds afterwards.
    virtual TableDeclaration declareTable(const TableDeclaration& table) = 0;
    /// The declaration of the table `name` when the database holds it.
    virtual std::optional<TableDeclaration> findTable(const std::string& name) = 0;

    /// The producer `id` when it is active; does not renew its lease.
    virtual std::optional<ProducerRecord> findProducer(long long id) = 0;
    /// Registers a producer and returns its id. With `declare` it creates
    /// the table in the same transaction when the database does not hold
    /// it; when the database holds it with other columns it throws
    /// tableConflict().
    virtual long long registerProducer(const ProducerRegistration& registration) = 0;

    /// Stores `rows` (checked against `table` and the producer's predicate)
    /// for the producer, all or none, keeps only its newest `bufferSize`
    /// rows, and returns how many were stored. When the rows kept afterwards
    /// break `budget` it stores none and throws tooManyRowBytes(); the check
    /// and the insert are one step, so that concurrent inserts cannot pass
    /// the budget together.
    virtual std::size_t insert(long long producerId, const TableDeclaration& table,
                               const std::vector<const Row*>& rows, const RowBudget& budget) = 0;
    /// Renews the producer's lease and returns its state.
    virtual ProducerState touch(long long producerId) = 0;
    virtual void setTerminationInterval(long long producerId, long long milliseconds) = 0;
    /// Sets the buffer size and trims the producer's rows to it.
    virtual void setBufferSize(long long producerId, long long size) = 0;
    virtual void destroy(long long producerId) = 0;
    /// Drops the producers silent for longer than their termination
    /// interval; returns the ids this call dropped.
    virtual std::vector<long long> expireProducers() = 0;

    /// Runs one client SELECT read-only under `limits`, reading only the
    /// tables `readable` admits, and returns its rows as a result-set reply
    /// document; refusals and broken limits are ServletError("QueryException",
    /// ...), the same words for the same bound on every backend.
    virtual std::string execute(const std::string& select, const QueryLimits& limits,
                                const ReadableTable& readable) = 0;
    /// Runs one SELECT of the servlet's own with `parameters` bound to $1,
    /// $2, ..., read-only, under `limits`. It may read every table.
    virtual ResultTable read(const std::string& sql, const ReadParameters& parameters,
                             const QueryLimits& limits) = 0;

    // For the status views; none of these renews a lease.

    /// The active producers among `ids`.
    virtual std::unordered_set<long long> activeProducers(const std::vector<long long>& ids) = 0;
    /// At most `limit` active producers with ids below `beforeId` (any id
    /// when negative), highest id first; with `owner`, only that owner's.
    virtual std::vector<ProducerSummary> producers(long long beforeId, std::size_t limit,
                                                   const std::optional<std::string>& owner) = 0;
    /// How many producers are active.
    virtual std::size_t activeProducerCount() = 0;
    /// An integer column of every published table whose value grows with
    /// each row stored (the order of arrival), for read().
    virtual std::string arrivalColumn() const = 0;
    /// An SQL condition, for read(), true when the text of `expression`
    /// contains the text of `needle` (a placeholder or literal of lower-case
    /// text) with ASCII letters compared without case; false or NULL when
    /// either is NULL.
    virtual std::string containsText(const std::string& expression, const std::string& needle) const {
        return "strpos(lower(" + expression + "), " + needle + ") > 0";
    }
    /// An SQL expression, for read(): the text of `expression` (a column) up to its first ".",
    /// all of it when it holds none.
    virtual std::string textBeforeFirstDot(const std::string& expression) const {
        return "split_part(" + expression + ", '.', 1)";
    }
    /// An SQL condition, for read(), true when the text of `expression` begins
    /// with the bytes of `prefix`, binding what it needs as the next of
    /// `parameters`; an index on `expression` serves it where the backend can.
    /// This one: LIKE with `prefix` escaped (PostgreSQL's LIKE is exact).
    virtual std::string startsWith(const std::string& expression, const std::string& prefix,
                                   ReadParameters& parameters) const;
    /// Runs CREATE INDEX IF NOT EXISTS statements of the servlet's own on the
    /// published tables.
    virtual void createIndexes(const std::vector<std::string>& statements) = 0;
    /// Insert requests stored per commit, for a backend that stores
    /// concurrent requests together; null for one that does not.
    virtual const Histogram* insertBatches() const { return nullptr; }

    /// Drops the tables declared through registrations (with an owner) that
    /// hold no rows, that no active producer publishes to, and that no
    /// producer has been registered for, destroyed or expired on since
    /// `unusedSince` (milliseconds since the epoch); returns their names.
    virtual std::vector<std::string> dropUnusedTables(long long unusedSince) = 0;
    /// Drops the table `name` on the same terms; true when it did.
    virtual bool dropTableIfUnused(const std::string& name, long long unusedSince) = 0;
    /// Makes the table `name` the operator's (no owner), as a declaration at
    /// start does for a table a user declared with the same columns.
    virtual void adoptTable(const std::string& name) = 0;
    /// Renames the table `name` to `newName` (a name no table has), with its
    /// rows and owner; the producers that publish to it publish to it under
    /// its new name. The name is free for a declaration afterwards.
    virtual void renameTable(const std::string& name, const std::string& newName) = 0;

    // Retention (checks/Retention.h): the rows of old runs, removed in small
    // transactions.

    /// The right to remove runs, or null while another servlet on the same
    /// database holds it; one process removes at a time.
    virtual std::unique_ptr<RetentionTurn> retentionTurn() = 0;
    /// One short transaction: removes at most `maxRows` rows of `removal`,
    /// those of otherTables first (from otherTablesDone on, which it moves
    /// on, at most a few dozen tables a call), then those of runTables in
    /// order. Refuses (removes nothing) when one of the producers is active.
    /// The producers named are all inactive, so no lease, row count or byte
    /// count in use changes. The call that finishes the run also releases the
    /// issued ids of ownProducers that no longer have a producer record.
    virtual RunRowsRemoved removeRunRows(RunRemoval& removal, std::size_t maxRows) = 0;

    /// The record of check states and alerts in this database (AlertLog.h);
    /// it must not outlive the backend.
    virtual std::unique_ptr<AlertLog> openAlertLog() = 0;
};

/// The column naming the producer that stored a row.
extern const char* const producerColumn;

/// True when the two column lists declare the same columns.
bool sameColumns(const std::vector<ColumnDeclaration>& a, const std::vector<ColumnDeclaration>& b);

/// A new producer id: random, in [1, 2^31 - 1]. A backend draws again
/// while the id was issued before.
long long randomProducerId();

/// Draws ids with randomProducerId() and offers each to `issue`, which
/// notes it as issued and returns true, or returns false when it was issued
/// before; returns the first id taken. After 64 refused draws it throws
/// ServletError("RegistrationException", "no more producer ids").
long long issueProducerId(const std::function<bool(long long)>& issue);

/// What checkProducerQuota() counts of the active producers.
struct ActiveProducers {
    std::size_t count = 0;
    std::size_t ofOwner = 0; // those of the registration's owner
    std::size_t bytes = 0;   // their predicates and table names
};

/// Throws tooManyProducers(), tooManyProducersOf() or tooManyProducerBytes()
/// unless one more producer of `registration.owner` stays within the
/// registration's bounds, given the `active` producers.
void checkProducerQuota(const ProducerRegistration& registration, const ActiveProducers& active);

/// The wall clock in milliseconds since the epoch, the unit of producers'
/// last request times and of tables' last use.
long long nowMilliseconds();

/// The result of a read() gathered under its limits: a row past maxRows is
/// refused with tooManyRows(), values past maxReplyBytes in all with
/// tooManyBytes().
class BoundedResult {
public:
    explicit BoundedResult(const QueryLimits& limits) : limits_(limits) {}

    void addColumn(std::string name) { table_.columns.push_back(std::move(name)); }
    /// Throws the refusal when `row` breaks a limit; a NULL holds no bytes.
    void addRow(std::vector<std::optional<std::string>> row);
    /// The rows gathered; call once.
    ResultTable take() { return std::move(table_); }

private:
    QueryLimits limits_;
    ResultTable table_;
    std::size_t bytes_ = 0;
};

/// The work of one StoreBackend::removeRunRows() call, in the order it
/// defines, through `remove(table, keyed, limit)`: deletes at most `limit`
/// rows of `table`, with `keyed` those of the run's key stored by its
/// producers, without those of its own producers, and returns how many.
/// Returns what the call removed (never refused) and the otherTablesDone to
/// set once the transaction is committed.
using RemoveRows = std::function<std::size_t(const std::string& table, bool keyed,
                                             std::size_t limit)>;
std::pair<RunRowsRemoved, std::size_t> removeRunRowsBy(const RunRemoval& removal,
                                                       std::size_t maxRows,
                                                       const RemoveRows& remove);

/// The refusals every backend shares.
ServletError unknownProducer(long long id);
ServletError tableConflict(const std::string& name, const TableDeclaration& held);
ServletError tooManyProducers(std::size_t max);
ServletError tooManyProducersOf(const std::string& owner, std::size_t max);
ServletError tooManyProducerBytes(std::size_t max);
/// Throws tooManyRowBytes() unless `producerBytes` and `ownerBytes` (the rows
/// kept after an insert) stay within `budget`.
void checkRowBudget(const RowBudget& budget, long long producerBytes, long long ownerBytes);
ServletError tooManyRowBytes(const std::string& whose, std::size_t max);
ServletError queryError(const std::string& what);
ServletError emptyQuery();
ServletError notOneStatement();
ServletError notASelect();
ServletError tooManyRows(const QueryLimits& limits);
ServletError tooManyBytes(const QueryLimits& limits);
ServletError queryTimedOut(const QueryLimits& limits);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_STOREBACKEND_
