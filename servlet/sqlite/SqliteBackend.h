// -*- C++ -*-
#ifndef TOLV_SERVLET_SQLITEBACKEND_
#define TOLV_SERVLET_SQLITEBACKEND_

#include "sqlite/QueryThreads.h"
#include "sqlite/Sqlite.h"
#include "store/StoreBackend.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vrk {
namespace servlet {

/// The store in one SQLite file (or in memory, for ":memory:"), for one
/// servlet process.
///
/// Tables and producers are kept in the tables `tolv_table` and
/// `tolv_producer`; every id ever issued, with its owner, in `tolv_issued_id`. The backend
/// keeps the active producers in memory as well, and writes every change
/// through to the database, except that the time of a producer's last request
/// is written only once it has moved on by a quarter of its termination
/// interval (at most a second): after a crash the restarted servlet counts a
/// producer's silence from its start at the latest, so that no producer
/// expires early.
///
/// Retention trims by SQLite's rowid, a range of the producer's index.
///
/// Durability. WAL mode, synchronous=NORMAL: a request is committed before it
/// is answered, so every acknowledged request survives a crash or kill of the
/// servlet process; a power loss may lose the last commits.
///
/// Checkpoints. The write-ahead log is copied back into the database by a
/// thread of its own on a connection of its own, once it holds 1000 pages and
/// again after every further 1000, so that no request waits for the copy and
/// its disk flushes, and commits do not each cost a checkpoint. Under writes
/// without a pause that copy never catches up with the log's end, so at 3000
/// pages the writer copies it back itself between two commits (again after
/// every further 500 pages or 100 ms while a reader keeps it from starting again), and the log
/// starts again from its beginning (about 12 MB at most, unless a long query
/// holds on to older pages); a log file grown larger is cut back to 16 MiB
/// when it starts again.
///
/// Concurrency. All writes go through one connection under one mutex. Inserts
/// that arrive while the writer is busy wait and are then stored together:
/// one transaction, each request in a savepoint of its own (so a refused
/// request takes back only its own rows), one commit, and only then is any of
/// them answered. Queries run on a read-only connection of their own; for an
/// in-memory database they share the writer's connection and mutex. Client
/// queries run on one of four threads with 8 MiB stacks (QueryThreads).
class SqliteBackend : public StoreBackend {
public:
    /// Opens (creating if needed) the database at `path`.
    explicit SqliteBackend(const std::string& path);
    /// Writes the producers' last request times and closes the database.
    ~SqliteBackend() override;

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
    /// SQLite's rowid.
    std::string arrivalColumn() const override { return "rowid"; }
    /// The servlet's own function (SqliteFunctions): no copy of the text, linear time.
    std::string containsText(const std::string& expression, const std::string& needle) const override;
    std::string textBeforeFirstDot(const std::string& expression) const override {
        return "substr(" + expression + ", 1, instr(" + expression + " || '.', '.') - 1)";
    }
    /// A range of bytes (SQLite's LIKE ignores ASCII case and walks no index on BINARY text).
    std::string startsWith(const std::string& expression, const std::string& prefix,
                           ReadParameters& parameters) const override;
    void createIndexes(const std::vector<std::string>& statements) override;
    const Histogram* insertBatches() const override { return &insertBatches_; }
    std::vector<std::string> dropUnusedTables(long long unusedSince) override;
    bool dropTableIfUnused(const std::string& name, long long unusedSince) override;
    void adoptTable(const std::string& name) override;
    void renameTable(const std::string& name, const std::string& newName) override;
    /// Always granted: one servlet holds the file (DatabaseLock).
    std::unique_ptr<RetentionTurn> retentionTurn() override;
    /// Under the writer mutex, as an insert batch: at most a few hundred rows
    /// hold the writer for a few milliseconds.
    RunRowsRemoved removeRunRows(RunRemoval& removal, std::size_t maxRows) override;
    /// In SqliteAlerts.cpp.
    std::unique_ptr<AlertLog> openAlertLog() override;

private:
    struct Producer {
        long long id;
        std::string table;
        std::string predicate;
        long long flags;
        long long terminationInterval;
        long long bufferSize;
        long long lastActivity;   // milliseconds since the epoch
        long long storedActivity; // lastActivity as the database holds it
        long long rowCount;       // rows of this producer in its table
        std::string insertSql;     // stores one row of it
        std::string oldestKeptSql; // finds the rowid of its row ?2 from the oldest
        std::string trimSql;       // deletes its rows older than the rowid ?2
        std::string owner;
        long long byteCount = 0;  // of the rows of this producer in its table
        std::string newBytesSql{}; // the bytes of its rows from the rowid ?2 on
        std::string oldBytesSql{}; // the bytes of its rows older than the rowid ?2

        // True while the producer, heard of last at lastActivity, is active at `now`.
        bool activeAt(long long now) const { return now - lastActivity <= terminationInterval; }
        // What the producer's quota counts of it.
        std::size_t bytes() const { return predicate.size() + table.size(); }
    };
    // What an insert changes of a producer, kept to take the change back.
    struct ProducerChange {
        Producer* producer;
        long long lastActivity;
        long long storedActivity;
        long long rowCount;
        long long byteCount;
    };
    // An insert request waiting for, or in, a batch.
    struct PendingInsert {
        long long producerId;
        const std::vector<const Row*>* rows;
        const RowBudget* budget;
        std::size_t stored = 0;
        std::exception_ptr error;
        // Set last by the writer: once it is true the waiter may leave.
        std::atomic<bool> done{false};
        bool asleep = false; // waiting on `wake`; under queueMutex_
        // Signalled when the request is stored, or when it is first in the
        // queue and the writer is free, so that no other waiter wakes for it.
        std::condition_variable wake;
    };

    void createSchema();
    void cutBackLog();
    void loadTables();
    void loadProducers();
    const TableDeclaration* knownTable(const std::string& name) const;
    void createTable(const TableDeclaration& table);
    // Draws an id never issued and notes it as `owner`'s.
    long long issueId(const std::string& owner);
    // Throws unless the registration stays within its bounds on producers.
    void checkQuota(const ProducerRegistration& registration) const;
    void forgetProducer(long long id);
    // Makes the producer publish to `table`: its name and statements.
    static void publishTo(Producer& producer, const TableDeclaration& table);
    // In an open transaction: notes `now` as the last use of `table`.
    void markUsed(const std::string& table, long long now);
    bool unusedAndEmpty(const TableDeclaration& table, long long unusedSince);
    // Lower-case names of the tables of active producers.
    std::set<std::string> activeTables() const;
    bool dropIfUnused(const std::string& name, long long unusedSince,
                      const std::set<std::string>& used);

    void writeBatches(std::unique_lock<std::mutex>& lock);
    void awaitStored(PendingInsert& request, std::unique_lock<std::mutex>& lock);
    void spinWhileBatchRuns(const PendingInsert& request) const;
    static bool mayRunOnFourCpus();
    void storeBatch(const std::vector<PendingInsert*>& batch);

    static int walCommitted(void* backend, sqlite3*, const char*, int pages);
    void checkpointWhenAsked();
    void stopCheckpoints();

    // The following expect the writer mutex held.
    Producer& activeProducer(long long id, long long now);
    // Marks the producer active at `now`; opens a transaction when the
    // database needs to hear of it.
    void touch(Producer& producer, long long now);
    // In an open transaction: writes `now` as the producer's last activity
    // when the stored time is too old; true if it did.
    bool writeActivity(const Producer& producer, long long now);
    void storeRows(PendingInsert& request, long long now, std::vector<ProducerChange>& undo);
    // In an open transaction: deletes the producer's oldest rows beyond
    // `bufferSize`, given that it has `rowCount` rows; returns how many are
    // left, and adds the bytes of those it deleted to `droppedBytes`.
    long long trim(const Producer& producer, long long rowCount, long long bufferSize,
                   long long& droppedBytes);
    // Sets the producer's byte count, and its owner's.
    void setByteCount(Producer& producer, long long bytes);

    // In an open transaction: deletes at most `limit` rows of `table` that
    // the producers `ids` (a JSON array) stored, of the run's key with
    // `removal`; returns how many.
    std::size_t removeRows(const std::string& table, const RunRemoval* removal,
                           const std::string& ids, std::size_t limit);

    // Runs `run` with a connection fit for reading.
    template <typename Run>
    auto withReader(const Run& run);

    const std::string path_;
    const bool inMemory_;
    std::mutex writerMutex_;
    Connection writer_;
    StatementCache statements_; // of writer_
    std::map<std::string, TableDeclaration> tables_; // keyed by lower-case name
    std::unordered_map<long long, Producer> producers_;
    std::unordered_map<std::string, std::size_t> producersOf_; // active producers by owner
    std::size_t producerBytes_ = 0; // the bytes() of the active producers
    std::unordered_map<std::string, long long> rowBytesOf_; // producers' byteCount by owner

    Histogram insertBatches_{{1, 2, 4, 8, 16, 32, 64, 128}};

    // Inserts waiting for the writer, and whether a batch is being stored
    // (set under queueMutex_, read by spinning waiters without it).
    std::mutex queueMutex_;
    std::vector<PendingInsert*> queue_;
    std::atomic<bool> batchRunning_{false};
    // Whether waiters spin for a while before they sleep: only where the
    // writer keeps a CPU of its own meanwhile (4 or more the process may use).
    const bool spinningWaits_ = mayRunOnFourCpus();

    // What the writer knows of the write-ahead log, after its last commit.
    struct WalProgress {
        int lastPages = 0;
        int nextCheckpoint = 1000;       // frames at which the thread is asked next
        int nextWriterCheckpoint = 3000; // frames at which the writer copies next
        std::chrono::steady_clock::time_point writerRetryAt{}; // or from when on, past 3000
    };
    WalProgress wal_; // under writerMutex_

    // The checkpoint thread, for a database on disk.
    std::mutex checkpointMutex_;
    std::condition_variable checkpointWanted_;
    bool checkpointDue_ = false;
    bool stopping_ = false;
    std::thread checkpointer_;

    // Where client queries run; as many as the store runs at once.
    QueryThreads queryThreads_{QueryLimits().maxConcurrentQueries};
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_SQLITEBACKEND_
