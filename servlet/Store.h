// -*- C++ -*-
#ifndef TOLV_SERVLET_STORE_
#define TOLV_SERVLET_STORE_

#include "Reply.h"
#include "SqlText.h"
#include "Sqlite.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vrk {
namespace servlet {

/// The servlet's database: the published tables, and the producers that
/// publish to them.
///
/// Tables. Each declared table holds its declared columns and, last, the
/// column `tolvProducerId` naming the producer that stored the row. Tables
/// come from the declarations given at start (the shipped schema and an
/// optional table file) and from registrations with a column list; all of them
/// are remembered in the database (table `tolv_table`), so a restarted servlet
/// knows them. A declaration that differs from what the database holds is a
/// start failure.
///
/// Producers. A registration is kept in the table `tolv_producer` and so
/// outlives a restart of the servlet. Ids count up and are never reused. A
/// producer is active until it is destroyed or until it stays silent (no
/// successful request naming its id) for longer than its termination interval;
/// then its id is unknown for good. Its rows stay in the table. The store keeps
/// the active producers in memory as well, and writes every change through to
/// the database, except that the time of a producer's last request is written
/// only once it has moved on by a quarter of its termination interval (at most
/// a second): after a crash the restarted servlet counts a producer's silence
/// from its start at the latest, so that no producer expires early.
///
/// Retention. After every insert and every buffer size change, only the
/// producer's newest `bufferSize` rows are kept (default 100); older rows of
/// that producer are deleted in the same transaction.
///
/// Durability. SQLite in WAL mode, synchronous=NORMAL: a request is committed
/// before it is answered, so every acknowledged request survives a crash or kill
/// of the servlet process; a power loss may lose the last commits. All rows of
/// one request are stored, or none.
///
/// Checkpoints. The write-ahead log is copied back into the database by a
/// thread of its own on a connection of its own, once it holds 1000 pages, so
/// that no request waits for the copy and its disk flushes.
///
/// Concurrency. All writes go through one connection under one mutex. Inserts
/// that arrive while the writer is busy wait and are then stored together:
/// one transaction, each request in a savepoint of its own (so a refused
/// request takes back only its own rows), one commit, and only then is any of
/// them answered. Queries ("execute") run on their own read-only connection;
/// for an in-memory database (":memory:") they share the writer's connection
/// and mutex.
///
/// Every failure a client caused or should hear of is thrown as ServletError.
class Store {
public:
    static constexpr long long defaultBufferSize = 100;
    /// Most tables the store keeps; registrations beyond it are refused.
    static constexpr std::size_t maxTables = 1000;

    /// Bounds of one query.
    struct QueryLimits {
        std::size_t maxRows = 10000;
        std::size_t maxReplyBytes = 8 * 1024 * 1024;
        int maxValueBytes = 1024 * 1024;
        int timeoutMilliseconds = 2000;
    };

    /// Opens (creating if needed) the database at `path` and declares
    /// `tables`. Throws std::runtime_error when the database cannot be used.
    Store(const std::string& path, const std::vector<TableDeclaration>& tables);
    Store(const std::string& path, const std::vector<TableDeclaration>& tables, QueryLimits limits);

    /// Writes the producers' last request times and closes the database.
    ~Store();

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    /// Registers a producer and returns its new id (> 0). A non-empty
    /// `tableDesc` declares the table when it is unknown, and must match its
    /// columns when it is known.
    long long registerProducer(const std::string& table, const std::string& predicate,
                               long long flags, long long terminationInterval,
                               const std::string& tableDesc);

    /// Stores the rows of all `statements` in one transaction and returns how
    /// many were stored; any refused statement stores none.
    std::size_t insert(long long producerId, const std::vector<std::string>& statements);

    /// Runs one read-only SELECT and returns its rows.
    ResultTable execute(long long producerId, const std::string& select);

    ResultTable status(long long producerId);
    void setTerminationInterval(long long producerId, long long milliseconds);
    long long bufferSize(long long producerId);
    void setBufferSize(long long producerId, long long size);
    void destroy(long long producerId);

    /// Drops the producers silent for longer than their termination interval;
    /// returns how many.
    std::size_t expireProducers();

private:
    struct Producer {
        long long id;
        std::string table;
        std::string predicate;
        std::vector<PredicateTerm> terms;
        std::vector<std::size_t> termColumns; // the column of each term in the table
        long long flags;
        long long terminationInterval;
        long long bufferSize;
        long long lastActivity;   // milliseconds since the epoch
        long long storedActivity; // lastActivity as the database holds it
        long long rowCount;       // rows of this producer in its table
        std::string insertSql;     // stores one row of it
        std::string oldestKeptSql; // finds the rowid of its row ?2 from the oldest
        std::string trimSql;       // deletes its rows older than the rowid ?2
    };
    // What an insert changes of a producer, kept to take the change back.
    struct ProducerState {
        Producer* producer;
        long long lastActivity;
        long long storedActivity;
        long long rowCount;
    };
    // One statement of an insert request, read before the writer is reached.
    struct ParsedRow {
        const std::string* statement;
        InsertStatement insert;
        std::string syntaxError; // empty when the statement could be read
    };
    // An insert request waiting for, or in, a batch.
    struct PendingInsert {
        long long producerId;
        std::vector<ParsedRow> rows;
        std::size_t stored = 0;
        std::exception_ptr error;
        bool done = false;
    };

    void createSchema();
    void loadTables();
    void loadProducers();
    void declare(const TableDeclaration& table);
    const TableDeclaration* findTable(const std::string& name) const;
    void createTable(const TableDeclaration& table);

    void storeBatch(const std::vector<PendingInsert*>& batch);

    static int walCommitted(void* store, sqlite3*, const char*, int pages);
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
    void storeRows(PendingInsert& request, long long now, std::vector<ProducerState>& undo);
    // In an open transaction: deletes the producer's oldest rows beyond
    // `bufferSize`, given that it has `rowCount` rows; returns how many are left.
    long long trim(const Producer& producer, long long rowCount, long long bufferSize);
    // Throws unless the row may be stored for the producer.
    void checkRow(const Producer& producer, const TableDeclaration& table,
                  const ParsedRow& row) const;

    ResultTable runQuery(sqlite3* db, const std::string& select) const;

    const std::string path_;
    const bool inMemory_;
    const QueryLimits limits_;
    std::mutex writerMutex_;
    Connection writer_;
    StatementCache statements_; // of writer_
    std::map<std::string, TableDeclaration> tables_; // keyed by lower-case name
    std::unordered_map<long long, Producer> producers_;

    // Inserts waiting for the writer, and whether a batch is being stored.
    std::mutex queueMutex_;
    std::condition_variable batchDone_;
    std::vector<PendingInsert*> queue_;
    bool batchRunning_ = false;

    // The checkpoint thread, for a database on disk.
    std::mutex checkpointMutex_;
    std::condition_variable checkpointWanted_;
    bool checkpointDue_ = false;
    bool stopping_ = false;
    std::thread checkpointer_;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_STORE_
