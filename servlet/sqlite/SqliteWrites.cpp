// The SQLite backend's writes: the insert queue, the group commit, trimming, WAL checkpoints.
#include "sqlite/SqliteBackend.h"

#include <sched.h>

#include <chrono>
#include <iostream>
#include <optional>

namespace vrk {
namespace servlet {

namespace {

// Pages in the write-ahead log that start a checkpoint on the checkpoint
// thread.
constexpr int checkpointPages = 1000;

// Pages at which the writer copies the log back itself. The log starts again
// from its beginning only when a commit finds it copied whole, which a
// checkpoint running beside a writer that never pauses does not achieve.
constexpr int writerCheckpointPages = 3000;

// Frames, or the time, after which the writer tries again when its copy
// could not start the log again.
constexpr int writerRetryPages = 500;
constexpr std::chrono::milliseconds writerRetryPeriod(100);

// How long a waiter spins for its batch before it sleeps: about the time of
// a few batches, which costs less than being put to sleep and woken.
constexpr std::chrono::microseconds spinPeriod(100);

} // namespace

// The CPUs this process may run on (a CPU set or affinity counts, not the
// machine's total).
bool SqliteBackend::mayRunOnFourCpus() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0)
        return false;
    return CPU_COUNT(&cpus) >= 4;
}

namespace {

void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

} // namespace

// Called after every commit with the frames in the log. A checkpoint is asked
// for at most once per `checkpointPages` new frames, and the writer copies
// the log back itself at most once per `writerRetryPages` or
// `writerRetryPeriod`, so that a log
// that does not start again (a reader still needs it) costs no disk flush per
// commit.
int SqliteBackend::walCommitted(void* backend, sqlite3* db, const char* name, int pages) {
    SqliteBackend& self = *static_cast<SqliteBackend*>(backend);
    WalProgress& wal = self.wal_;
    if (pages < wal.lastPages) {
        // The log started again from its beginning.
        wal.nextCheckpoint = checkpointPages;
        wal.nextWriterCheckpoint = writerCheckpointPages;
    }
    wal.lastPages = pages;
    const auto now = std::chrono::steady_clock::now();
    if (pages >= wal.nextWriterCheckpoint || (pages >= writerCheckpointPages && now >= wal.writerRetryAt)) {
        wal.nextWriterCheckpoint = pages + writerRetryPages;
        wal.writerRetryAt = now + writerRetryPeriod;
        // Busy while a reader still needs the log: tried again later.
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= wal.nextCheckpoint) {
        wal.nextCheckpoint = pages + checkpointPages;
        {
            std::lock_guard<std::mutex> lock(self.checkpointMutex_);
            self.checkpointDue_ = true;
        }
        self.checkpointWanted_.notify_one();
    }
    return SQLITE_OK;
}

// A passive checkpoint copies what no reader still needs and takes no lock
// that the writer waits for.
void SqliteBackend::checkpointWhenAsked() {
    try {
        Connection db = openConnection(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        // A connection opens the write-ahead log when it first reads the
        // database; a checkpoint on one that has not copies nothing.
        executeScript(db.get(), "SELECT 1 FROM sqlite_master LIMIT 1");
        std::unique_lock<std::mutex> lock(checkpointMutex_);
        for (;;) {
            checkpointWanted_.wait(lock, [this] { return checkpointDue_ || stopping_; });
            if (stopping_)
                return;
            checkpointDue_ = false;
            lock.unlock();
            const int rc = sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                                     nullptr, nullptr);
            if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
                std::cerr << "tolv-servlet: checkpoint failed: " << sqlite3_errmsg(db.get())
                          << std::endl;
            }
            lock.lock();
        }
    } catch (const std::exception& e) {
        std::cerr << "tolv-servlet: no checkpoints: " << e.what() << std::endl;
    }
}

void SqliteBackend::stopCheckpoints() {
    if (!checkpointer_.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(checkpointMutex_);
        stopping_ = true;
    }
    checkpointWanted_.notify_one();
    checkpointer_.join();
}

std::size_t SqliteBackend::insert(long long producerId, const TableDeclaration&,
                                  const std::vector<const Row*>& rows, const RowBudget& budget) {
    PendingInsert request;
    request.producerId = producerId;
    request.rows = &rows;
    request.budget = &budget;

    {
        std::unique_lock<std::mutex> lock(queueMutex_);
        queue_.push_back(&request);
        awaitStored(request, lock);
    }
    if (request.error)
        std::rethrow_exception(request.error);
    return request.stored;
}

// Until the request is stored: stores the queue when no batch runs, else
// spins once for a while, then sleeps until woken.
void SqliteBackend::awaitStored(PendingInsert& request, std::unique_lock<std::mutex>& lock) {
    bool spun = !spinningWaits_;
    while (!request.done) {
        if (!batchRunning_) {
            writeBatches(lock);
        } else if (!spun) {
            spun = true;
            lock.unlock();
            spinWhileBatchRuns(request);
            lock.lock();
        } else {
            request.asleep = true;
            request.wake.wait(lock);
            request.asleep = false;
        }
    }
}

// Returns when the request is stored, the writer is free, or `spinPeriod`
// has passed.
void SqliteBackend::spinWhileBatchRuns(const PendingInsert& request) const {
    const auto until = std::chrono::steady_clock::now() + spinPeriod;
    for (unsigned i = 1; !request.done && batchRunning_; ++i) {
        if (i % 64 == 0 && std::chrono::steady_clock::now() > until)
            return;
        relaxCpu();
    }
}

// With `lock` held and no batch running: stores the queue as one batch, and
// goes on with the requests that queued meanwhile, up to `hotBatches` batches,
// so that the writer does not wait for another thread to wake between two
// batches. Then the first of those still queued stores the next batch.
void SqliteBackend::writeBatches(std::unique_lock<std::mutex>& lock) {
    constexpr int hotBatches = 4;
    batchRunning_ = true;
    std::vector<PendingInsert*> batch;
    for (int round = 0; round < hotBatches && !queue_.empty(); ++round) {
        batch.clear();
        batch.swap(queue_);
        lock.unlock();
        storeBatch(batch);
        lock.lock();
        for (PendingInsert* stored : batch) {
            // A waiter that is not asleep may leave as soon as it sees `done`.
            const bool asleep = stored->asleep;
            stored->done = true;
            if (asleep)
                stored->wake.notify_one();
        }
    }
    batchRunning_ = false;
    if (!queue_.empty() && queue_.front()->asleep)
        queue_.front()->wake.notify_one();
}

void SqliteBackend::storeBatch(const std::vector<PendingInsert*>& batch) {
    insertBatches_.observe(static_cast<double>(batch.size()));
    std::vector<ProducerChange> undo;
    const auto takeBack = [this, &undo](std::size_t from) {
        for (std::size_t i = undo.size(); i > from; --i) {
            const ProducerChange& change = undo[i - 1];
            change.producer->lastActivity = change.lastActivity;
            change.producer->storedActivity = change.storedActivity;
            change.producer->rowCount = change.rowCount;
            setByteCount(*change.producer, change.byteCount);
        }
        undo.resize(from);
    };
    try {
        std::lock_guard<std::mutex> lock(writerMutex_);
        const long long now = nowMilliseconds();
        Transaction transaction(statements_);
        for (PendingInsert* request : batch) {
            const std::size_t mark = undo.size();
            try {
                // A batch of one request is taken back whole when it fails.
                std::optional<Savepoint> savepoint;
                if (batch.size() > 1)
                    savepoint.emplace(statements_);
                storeRows(*request, now, undo);
                if (savepoint)
                    savepoint->release();
            } catch (...) {
                request->error = std::current_exception();
                takeBack(mark);
                // Without a savepoint the transaction holds only this request's rows.
                if (batch.size() == 1 || sqlite3_get_autocommit(writer_.get()))
                    throw; // or SQLite rolled back the whole transaction
            }
        }
        transaction.commit();
    } catch (...) {
        // Nothing of this batch is stored.
        takeBack(0);
        for (PendingInsert* request : batch) {
            if (!request->error)
                request->error = std::current_exception();
        }
    }
}

void SqliteBackend::storeRows(PendingInsert& request, long long now,
                              std::vector<ProducerChange>& undo) {
    Producer& producer = activeProducer(request.producerId, now);
    const std::vector<const Row*>& rows = *request.rows;
    auto add = statements_(producer.insertSql);
    long long firstRowid = 0;
    for (const Row* row : rows) {
        sqlite3_reset(add->get());
        int index = 1;
        for (const auto& value : *row)
            add->bindUncopied(index++, value.text);
        add->bind(index, producer.id).run();
        if (firstRowid == 0)
            firstRowid = sqlite3_last_insert_rowid(writer_.get());
    }

    undo.push_back({&producer, producer.lastActivity, producer.storedActivity, producer.rowCount,
                    producer.byteCount});
    long long addedBytes = 0, droppedBytes = 0;
    if (!rows.empty()) {
        auto added = statements_(producer.newBytesSql);
        added->bind(1, producer.id).bind(2, firstRowid).step();
        addedBytes = added->integer(0);
    }
    producer.rowCount = trim(producer, producer.rowCount + static_cast<long long>(rows.size()),
                             producer.bufferSize, droppedBytes);
    setByteCount(producer, producer.byteCount + addedBytes - droppedBytes);
    checkRowBudget(*request.budget, producer.byteCount, rowBytesOf_[producer.owner]);
    if (writeActivity(producer, now))
        producer.storedActivity = now;
    producer.lastActivity = now;
    request.stored = rows.size();
}

long long SqliteBackend::trim(const Producer& producer, long long rowCount, long long bufferSize,
                              long long& droppedBytes) {
    if (rowCount <= bufferSize)
        return rowCount;
    long long oldestKept = 0;
    {
        auto select = statements_(producer.oldestKeptSql);
        select->bind(1, producer.id).bind(2, rowCount - bufferSize);
        if (!select->step()) {
            // Fewer rows than counted: count them, and trim to that.
            auto count = statements_("SELECT count(*) FROM " + quoted(producer.table) + " WHERE " +
                                     quoted(producerColumn) + " = ?1");
            count->bind(1, producer.id).step();
            const long long counted = count->integer(0);
            return counted < rowCount ? trim(producer, counted, bufferSize, droppedBytes)
                                      : counted;
        }
        oldestKept = select->integer(0);
    }
    {
        auto dropped = statements_(producer.oldBytesSql);
        dropped->bind(1, producer.id).bind(2, oldestKept).step();
        droppedBytes += dropped->integer(0);
    }
    auto remove = statements_(producer.trimSql);
    remove->bind(1, producer.id).bind(2, oldestKept).run();
    return rowCount - sqlite3_changes(writer_.get());
}

} // namespace servlet
} // namespace vrk
