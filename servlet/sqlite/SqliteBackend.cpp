// The SQLite store. Every operation takes the writer mutex, checks the
// producer in memory, does its work in one IMMEDIATE transaction and commits
// before the caller answers the client; the in-memory producers change only
// once the commit succeeded. Inserts go through a queue: whoever finds the
// writer free stores every request waiting, in one transaction.
#include "sqlite/SqliteBackend.h"

#include "sqlite/SqliteQuery.h"

#include <info/MsgCat>

#include <algorithm>
#include <chrono>
#include <climits>
#include <iostream>
#include <set>

namespace vrk {
namespace servlet {

using info::MsgCat;

namespace {

// Pages in the write-ahead log that start a checkpoint on the checkpoint
// thread.
constexpr int checkpointPages = 1000;

// Pages at which the writer copies the log back itself. The log starts again
// from its beginning only when a commit finds it copied whole, which a
// checkpoint running beside a writer that never pauses does not achieve.
constexpr int writerCheckpointPages = 3000;

// Bytes the write-ahead log file is cut back to when it starts again.
constexpr long long journalSizeLimit = 16LL << 20;

const char* const internalSchema = "CREATE TABLE IF NOT EXISTS tolv_table ("
                                   " name TEXT PRIMARY KEY COLLATE NOCASE,"
                                   " columns TEXT NOT NULL,"
                                   " owner TEXT NOT NULL DEFAULT '',"
                                   " lastUsed INTEGER NOT NULL DEFAULT 0);"
                                   "CREATE TABLE IF NOT EXISTS tolv_producer ("
                                   " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                                   " tableName TEXT NOT NULL,"
                                   " predicate TEXT NOT NULL,"
                                   " flags INTEGER NOT NULL,"
                                   " terminationInterval INTEGER NOT NULL,"
                                   " bufferSize INTEGER NOT NULL,"
                                   " lastActivity INTEGER NOT NULL,"
                                   " owner TEXT NOT NULL DEFAULT '');";

// A database made before tables and producers had owners (and tables a time
// of last use) gets the column; what it holds is then the operator's and the
// users-off caller's.
void addColumn(sqlite3* db, const std::string& table, const std::string& column,
               const std::string& definition) {
    Statement columns(db, "SELECT count(*) FROM pragma_table_info('" + table +
                              "') WHERE name = '" + column + "'");
    if (columns.step() && columns.integer(0) == 0)
        executeScript(db, "ALTER TABLE " + table + " ADD COLUMN " + column + " " + definition);
}

// Ids issued before the ids were drawn at random counted up from 1; the
// table of issued ids, when it is new, takes them all.
const char* const issuedIdSchema =
    "CREATE TABLE tolv_issued_id (id INTEGER PRIMARY KEY);"
    "INSERT INTO tolv_issued_id (id) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
    "FROM n WHERE i < (SELECT coalesce(max(seq), 0) FROM sqlite_sequence WHERE name = "
    "'tolv_producer')) SELECT i FROM n WHERE i <= (SELECT coalesce(max(seq), 0) FROM "
    "sqlite_sequence WHERE name = 'tolv_producer');";

// True while a producer heard of last at `lastActivity` is active at `now`.
bool activeAt(long long lastActivity, long long terminationInterval, long long now) {
    return now - lastActivity <= terminationInterval;
}

// How far a producer's last request time may run ahead of the one stored.
long long activitySlack(long long terminationInterval) {
    return std::min<long long>(1000, terminationInterval / 4);
}

// INSERT of one row of `table` for the producer ?<columns + 1>.
std::string insertSql(const TableDeclaration& table) {
    std::string sql = "INSERT INTO " + quoted(table.name) + " (";
    for (const auto& column : table.columns)
        sql += quoted(column.name) + ", ";
    sql += quoted(producerColumn) + ") VALUES (";
    for (std::size_t i = 1; i <= table.columns.size() + 1; ++i)
        sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
    return sql + ")";
}

// The rowid of the row ?2 (from 0) of the producer ?1 in `table`, oldest first.
std::string oldestKeptSql(const std::string& table) {
    return "SELECT rowid FROM " + quoted(table) + " WHERE " + quoted(producerColumn) +
           " = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2";
}

// DELETE of the rows of the producer ?1 in `table` older than the rowid ?2: a
// range of the producer's index.
std::string trimSql(const std::string& table) {
    return "DELETE FROM " + quoted(table) + " WHERE " + quoted(producerColumn) +
           " = ?1 AND rowid < ?2";
}

// Allows only what a SELECT needs: reading tables, calling functions, recursion.
int readOnlyAuthorizer(void*, int action, const char*, const char*, const char*, const char*) {
    switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
        return SQLITE_OK;
    default:
        return SQLITE_DENY;
    }
}

int pastDeadline(void* deadline) {
    return std::chrono::steady_clock::now() >
           *static_cast<std::chrono::steady_clock::time_point*>(deadline);
}

// Puts a connection under the query bounds for one query, and takes them off again.
class QueryGuard {
public:
    QueryGuard(sqlite3* db, const QueryLimits& limits)
        : db_(db), deadline_(std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(limits.timeoutMilliseconds)) {
        sqlite3_set_authorizer(db_, readOnlyAuthorizer, nullptr);
        sqlite3_progress_handler(db_, 1000, pastDeadline, &deadline_);
        oldLength_ = sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, limits.maxValueBytes);
    }
    ~QueryGuard() {
        sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, oldLength_);
        sqlite3_progress_handler(db_, 0, nullptr, nullptr);
        sqlite3_set_authorizer(db_, nullptr, nullptr);
    }
    QueryGuard(const QueryGuard&) = delete;
    QueryGuard& operator=(const QueryGuard&) = delete;

private:
    sqlite3* db_;
    std::chrono::steady_clock::time_point deadline_;
    int oldLength_;
};

// Binds the read's parameters to $1, $2, ... by name, so that their order in
// the text does not matter.
void bindParameters(sqlite3_stmt* stmt, const ReadParameters& parameters) {
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const int index =
            sqlite3_bind_parameter_index(stmt, ("$" + std::to_string(i + 1)).c_str());
        if (index == 0)
            continue;
        const auto& value = parameters[i];
        const int rc = value ? sqlite3_bind_text64(stmt, index, value->data(), value->size(),
                                                   SQLITE_TRANSIENT, SQLITE_UTF8)
                             : sqlite3_bind_null(stmt, index);
        if (rc != SQLITE_OK)
            throw SqliteError(sqlite3_errstr(rc), rc);
    }
}

// Runs one of the servlet's own reads, with `parameters` bound.
ResultTable runRead(sqlite3* db, const std::string& sql, const QueryLimits& limits,
                    const ReadParameters& parameters) {
    QueryGuard guard(db, limits);
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
    if (rc != SQLITE_OK)
        throw queryError(sqlite3_errmsg(db));
    checkOneReadingStatement(stmt.get(), sql, tail);
    bindParameters(stmt.get(), parameters);

    BoundedResult result(limits);
    const int columns = sqlite3_column_count(stmt.get());
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(stmt.get(), i);
        result.addColumn(name ? name : "");
    }
    for (;;) {
        const int step = sqlite3_step(stmt.get());
        if (step == SQLITE_DONE)
            break;
        if (step == SQLITE_INTERRUPT)
            throw queryTimedOut(limits);
        if (step != SQLITE_ROW)
            throw ServletError("QueryException", sqlite3_errmsg(db), step == SQLITE_BUSY);
        std::vector<std::optional<std::string>> row;
        for (int i = 0; i < columns; ++i) {
            if (sqlite3_column_type(stmt.get(), i) == SQLITE_NULL) {
                row.emplace_back();
                continue;
            }
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), i));
            row.emplace_back(std::string(
                text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), i))));
        }
        result.addRow(std::move(row));
    }
    return result.take();
}

} // namespace

SqliteBackend::SqliteBackend(const std::string& path)
    : path_(path), inMemory_(path == ":memory:"),
      writer_(
          openConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX)),
      statements_(writer_.get()) {
    createSchema();
    loadTables();
    loadProducers();
    if (!inMemory_) {
        sqlite3_wal_hook(writer_.get(), &SqliteBackend::walCommitted, this);
        checkpointer_ = std::thread([this] { checkpointWhenAsked(); });
    }
}

std::string SqliteBackend::description() const {
    return path_;
}
int SqliteBackend::walCommitted(void* backend, sqlite3* db, const char* name, int pages) {
    if (pages >= writerCheckpointPages) {
        // Busy while a reader still needs the log: the next commit tries again.
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= checkpointPages) {
        SqliteBackend& self = *static_cast<SqliteBackend*>(backend);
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

SqliteBackend::~SqliteBackend() {
    stopCheckpoints();
    std::lock_guard<std::mutex> lock(writerMutex_);
    try {
        Transaction transaction(statements_);
        for (const auto& [id, producer] : producers_) {
            if (producer.lastActivity != producer.storedActivity) {
                auto update =
                    statements_("UPDATE tolv_producer SET lastActivity = ?2 WHERE id = ?1");
                update->bind(1, id).bind(2, producer.lastActivity).run();
            }
        }
        transaction.commit();
    } catch (const std::exception& e) {
        std::cerr << "tolv-servlet: cannot store the producers' last request times: " << e.what()
                  << std::endl;
    }
}

void SqliteBackend::loadProducers() {
    const long long now = nowMilliseconds();
    Statement select(writer_.get(), "SELECT id, tableName, predicate, flags, terminationInterval, "
                                    "bufferSize, lastActivity, owner FROM tolv_producer");
    while (select.step()) {
        Producer producer{select.integer(0),
                          select.text(1).value_or(""),
                          select.text(2).value_or(""),
                          select.integer(3),
                          select.integer(4),
                          select.integer(5),
                          0,
                          select.integer(6),
                          0,
                          "",
                          oldestKeptSql(select.text(1).value_or("")),
                          trimSql(select.text(1).value_or("")),
                          select.text(7).value_or("")};
        // The stored time may lag behind the last request by the slack.
        producer.lastActivity = std::min(
            now, producer.storedActivity + activitySlack(producer.terminationInterval));
        if (const TableDeclaration* table = knownTable(producer.table)) {
            producer.insertSql = insertSql(*table);
            Statement count(writer_.get(), "SELECT count(*) FROM " + quoted(table->name) +
                                               " WHERE " + quoted(producerColumn) + " = ?1");
            count.bind(1, producer.id).step();
            producer.rowCount = count.integer(0);
        }
        ++producersOf_[producer.owner];
        producers_.emplace(producer.id, std::move(producer));
    }
}

void SqliteBackend::createSchema() {
    sqlite3_busy_timeout(writer_.get(), 5000);
    std::string mode;
    {
        Statement journal(writer_.get(), "PRAGMA journal_mode=WAL");
        mode = journal.step() ? journal.text(0).value_or("") : "";
    }
    if (mode != "wal" && !(inMemory_ && mode == "memory")) {
        throw std::runtime_error("cannot switch " + path_ + " to WAL mode (journal mode is " +
                                 mode + ")");
    }
    executeScript(writer_.get(), "PRAGMA synchronous=NORMAL");
    // The log file keeps the size it once reached unless it is cut back when
    // it starts again: so a log grown large (by a long query holding old
    // pages, or an older servlet) shrinks to this.
    executeScript(writer_.get(), "PRAGMA journal_size_limit=" + std::to_string(journalSizeLimit));
    Transaction transaction(statements_);
    executeScript(writer_.get(), internalSchema);
    addColumn(writer_.get(), "tolv_table", "owner", "TEXT NOT NULL DEFAULT ''");
    addColumn(writer_.get(), "tolv_table", "lastUsed", "INTEGER NOT NULL DEFAULT 0");
    addColumn(writer_.get(), "tolv_producer", "owner", "TEXT NOT NULL DEFAULT ''");
    bool issuedIdsKept = false;
    {
        Statement issued(writer_.get(),
                         "SELECT count(*) FROM sqlite_master WHERE name = 'tolv_issued_id'");
        issuedIdsKept = issued.step() && issued.integer(0) > 0;
    }
    if (!issuedIdsKept)
        executeScript(writer_.get(), issuedIdSchema);
    transaction.commit();
}

void SqliteBackend::loadTables() {
    Statement select(writer_.get(), "SELECT name, columns, owner FROM tolv_table");
    while (select.step()) {
        const std::string name = select.text(0).value_or("");
        try {
            TableDeclaration& table = tables_[toLower(name)];
            table.name = name;
            table.columns = parseColumnList(select.text(1).value_or(""));
            table.owner = select.text(2).value_or("");
        } catch (const SqlTextError& e) {
            throw std::runtime_error("table " + name + " in " + path_ +
                                     " has an unreadable declaration: " + e.what());
        }
    }
}

const TableDeclaration* SqliteBackend::knownTable(const std::string& name) const {
    const auto found = tables_.find(toLower(name));
    return found == tables_.end() ? nullptr : &found->second;
}

void SqliteBackend::createTable(const TableDeclaration& table) {
    std::string columns;
    for (const auto& column : table.columns)
        columns += quoted(column.name) + " " + column.type + ", ";
    executeScript(writer_.get(), "CREATE TABLE " + quoted(table.name) + " (" + columns +
                                     quoted(producerColumn) + " INTEGER NOT NULL)");
    executeScript(writer_.get(), "CREATE INDEX " + quoted("tolv_index_" + table.name) + " ON " +
                                     quoted(table.name) + " (" + quoted(producerColumn) + ")");
    Statement remember(writer_.get(), "INSERT INTO tolv_table (name, columns, owner, lastUsed) "
                                      "VALUES (?1, ?2, ?3, ?4)");
    remember.bind(1, table.name).bind(2, canonicalColumnList(table.columns));
    remember.bind(3, table.owner).bind(4, nowMilliseconds()).run();
}

SqliteBackend::Producer& SqliteBackend::activeProducer(long long id, long long now) {
    const auto found = producers_.find(id);
    if (found == producers_.end() ||
        !activeAt(found->second.lastActivity, found->second.terminationInterval, now)) {
        throw unknownProducer(id);
    }
    return found->second;
}

bool SqliteBackend::writeActivity(const Producer& producer, long long now) {
    if (now - producer.storedActivity < activitySlack(producer.terminationInterval))
        return false;
    auto update = statements_("UPDATE tolv_producer SET lastActivity = ?2 WHERE id = ?1");
    update->bind(1, producer.id).bind(2, now).run();
    return true;
}

void SqliteBackend::touch(Producer& producer, long long now) {
    if (now - producer.storedActivity >= activitySlack(producer.terminationInterval)) {
        Transaction transaction(statements_);
        writeActivity(producer, now);
        transaction.commit();
        producer.storedActivity = now;
    }
    producer.lastActivity = now;
}

long long SqliteBackend::trim(const Producer& producer, long long rowCount, long long bufferSize) {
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
            return counted < rowCount ? trim(producer, counted, bufferSize) : counted;
        }
        oldestKept = select->integer(0);
    }
    auto remove = statements_(producer.trimSql);
    remove->bind(1, producer.id).bind(2, oldestKept).run();
    return rowCount - sqlite3_changes(writer_.get());
}

std::vector<TableDeclaration> SqliteBackend::tables() {
    std::lock_guard<std::mutex> lock(writerMutex_);
    std::vector<TableDeclaration> tables;
    for (const auto& entry : tables_)
        tables.push_back(entry.second);
    return tables;
}

TableDeclaration SqliteBackend::declareTable(const TableDeclaration& table) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    if (const TableDeclaration* known = knownTable(table.name))
        return *known;
    Transaction transaction(statements_);
    createTable(table);
    transaction.commit();
    tables_[toLower(table.name)] = table;
    return table;
}

std::optional<TableDeclaration> SqliteBackend::findTable(const std::string& name) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const TableDeclaration* known = knownTable(name);
    return known ? std::optional<TableDeclaration>(*known) : std::nullopt;
}

std::optional<ProducerRecord> SqliteBackend::findProducer(long long id) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    try {
        const Producer& producer = activeProducer(id, nowMilliseconds());
        return ProducerRecord{producer.id, producer.table, producer.predicate, producer.flags,
                              producer.owner};
    } catch (const ServletError&) {
        return std::nullopt;
    }
}

long long SqliteBackend::issueId() {
    return issueProducerId([this](long long id) {
        auto issue = statements_("INSERT OR IGNORE INTO tolv_issued_id (id) VALUES (?1)");
        issue->bind(1, id).run();
        return sqlite3_changes(writer_.get()) == 1;
    });
}

void SqliteBackend::checkQuota(const ProducerRegistration& registration) const {
    const auto owned = producersOf_.find(registration.owner);
    checkProducerQuota(registration, producers_.size(),
                       owned == producersOf_.end() ? 0 : owned->second);
}

void SqliteBackend::markUsed(const std::string& table, long long now) {
    auto update = statements_("UPDATE tolv_table SET lastUsed = ?2 WHERE name = ?1");
    update->bind(1, table).bind(2, now).run();
}

void SqliteBackend::forgetProducer(long long id) {
    const auto found = producers_.find(id);
    if (found == producers_.end())
        return;
    const auto owned = producersOf_.find(found->second.owner);
    if (owned != producersOf_.end() && --owned->second == 0)
        producersOf_.erase(owned);
    producers_.erase(found);
}

long long SqliteBackend::registerProducer(const ProducerRegistration& registration) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    checkQuota(registration);
    Transaction transaction(statements_);
    const TableDeclaration* table = knownTable(registration.table.name);
    if (table && !sameColumns(table->columns, registration.table.columns))
        throw tableConflict(registration.table.name, *table);
    if (!table) {
        if (!registration.declare)
            throw ServletError("RegistrationException", MsgCat::MSG43 + registration.table.name);
        createTable(registration.table);
        table = &registration.table;
    }
    const long long now = nowMilliseconds();
    const long long id = issueId();
    auto add = statements_("INSERT INTO tolv_producer (id, tableName, predicate, flags, "
                           "terminationInterval, bufferSize, lastActivity, owner) VALUES (?1, ?2, "
                           "?3, ?4, ?5, ?6, ?7, ?8)");
    add->bind(1, id).bind(2, table->name).bind(3, registration.predicate);
    add->bind(4, registration.flags).bind(5, registration.terminationInterval);
    add->bind(6, registration.bufferSize).bind(7, now).bind(8, registration.owner).run();
    markUsed(table->name, now);
    Producer producer{id,
                      table->name,
                      registration.predicate,
                      registration.flags,
                      registration.terminationInterval,
                      registration.bufferSize,
                      now,
                      now,
                      0,
                      insertSql(*table),
                      oldestKeptSql(table->name),
                      trimSql(table->name),
                      registration.owner};
    transaction.commit();
    if (table == &registration.table)
        tables_[toLower(table->name)] = registration.table;
    ++producersOf_[registration.owner];
    producers_.emplace(id, std::move(producer));
    return id;
}

std::size_t SqliteBackend::insert(long long producerId, const TableDeclaration&,
                                  const std::vector<const Row*>& rows) {
    PendingInsert request;
    request.producerId = producerId;
    request.rows = &rows;

    std::unique_lock<std::mutex> lock(queueMutex_);
    queue_.push_back(&request);
    while (!request.done) {
        if (batchRunning_) {
            request.wake.wait(lock);
            continue;
        }
        batchRunning_ = true;
        std::vector<PendingInsert*> batch;
        batch.swap(queue_);
        lock.unlock();
        storeBatch(batch);
        lock.lock();
        batchRunning_ = false;
        for (PendingInsert* stored : batch) {
            stored->done = true;
            stored->wake.notify_one();
        }
        // The first of those that queued meanwhile stores the next batch.
        if (!queue_.empty())
            queue_.front()->wake.notify_one();
    }
    if (request.error)
        std::rethrow_exception(request.error);
    return request.stored;
}

void SqliteBackend::storeBatch(const std::vector<PendingInsert*>& batch) {
    insertBatches_.observe(static_cast<double>(batch.size()));
    std::vector<ProducerChange> undo;
    const auto takeBack = [&undo](std::size_t from) {
        for (std::size_t i = undo.size(); i > from; --i) {
            const ProducerChange& change = undo[i - 1];
            change.producer->lastActivity = change.lastActivity;
            change.producer->storedActivity = change.storedActivity;
            change.producer->rowCount = change.rowCount;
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
                if (sqlite3_get_autocommit(writer_.get()))
                    throw; // SQLite rolled back the whole transaction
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
    for (const Row* row : rows) {
        sqlite3_reset(add->get());
        int index = 1;
        for (const auto& value : *row)
            add->bindUncopied(index++, value.text);
        add->bind(index, producer.id).run();
    }

    undo.push_back({&producer, producer.lastActivity, producer.storedActivity, producer.rowCount});
    producer.rowCount = trim(producer, producer.rowCount + static_cast<long long>(rows.size()),
                             producer.bufferSize);
    if (writeActivity(producer, now))
        producer.storedActivity = now;
    producer.lastActivity = now;
    request.stored = rows.size();
}

template <typename Run>
auto SqliteBackend::withReader(const Run& run) {
    if (inMemory_) {
        std::lock_guard<std::mutex> lock(writerMutex_);
        return run(writer_.get());
    }
    Connection reader = openConnection(path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    sqlite3_busy_timeout(reader.get(), 5000);
    return run(reader.get());
}

std::string SqliteBackend::execute(const std::string& select, const QueryLimits& limits,
                                   const ReadableTable& readable) {
    return withReader(
        [&](sqlite3* db) { return runBoundedQuery(db, select, limits, readable); });
}

ResultTable SqliteBackend::read(const std::string& sql, const ReadParameters& parameters,
                                const QueryLimits& limits) {
    return withReader([&](sqlite3* db) { return runRead(db, sql, limits, parameters); });
}

std::unordered_set<long long> SqliteBackend::activeProducers(const std::vector<long long>& ids) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    std::unordered_set<long long> active;
    for (long long id : ids) {
        const auto found = producers_.find(id);
        if (found != producers_.end() &&
            activeAt(found->second.lastActivity, found->second.terminationInterval, now)) {
            active.insert(id);
        }
    }
    return active;
}

std::vector<ProducerSummary> SqliteBackend::producers(long long beforeId, std::size_t limit) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    std::vector<const Producer*> found;
    for (const auto& [id, producer] : producers_) {
        if ((beforeId < 0 || id < beforeId) &&
            activeAt(producer.lastActivity, producer.terminationInterval, now)) {
            found.push_back(&producer);
        }
    }
    const std::size_t kept = std::min(limit, found.size());
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(kept), found.end(),
                      [](const Producer* a, const Producer* b) { return a->id > b->id; });
    std::vector<ProducerSummary> summaries;
    for (std::size_t i = 0; i < kept; ++i) {
        const Producer& p = *found[i];
        summaries.push_back({p.id, p.table, p.predicate, p.terminationInterval,
                             p.terminationInterval - (now - p.lastActivity), p.bufferSize,
                             p.rowCount});
    }
    return summaries;
}

std::size_t SqliteBackend::activeProducerCount() {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    std::size_t count = 0;
    for (const auto& entry : producers_)
        count += activeAt(entry.second.lastActivity, entry.second.terminationInterval, now) ? 1 : 0;
    return count;
}

void SqliteBackend::createIndexes(const std::vector<std::string>& statements) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    for (const auto& statement : statements)
        executeScript(writer_.get(), statement);
}

ProducerState SqliteBackend::touch(long long producerId) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    Producer& producer = activeProducer(producerId, now);
    const ProducerState state{producer.terminationInterval, producer.bufferSize,
                              producer.rowCount, producer.lastActivity};
    touch(producer, now);
    return state;
}

void SqliteBackend::setTerminationInterval(long long producerId, long long milliseconds) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    Producer& producer = activeProducer(producerId, now);
    Transaction transaction(statements_);
    auto update = statements_(
        "UPDATE tolv_producer SET terminationInterval = ?2, lastActivity = ?3 WHERE id = ?1");
    update->bind(1, producerId).bind(2, milliseconds).bind(3, now).run();
    transaction.commit();
    producer.terminationInterval = milliseconds;
    producer.lastActivity = producer.storedActivity = now;
}

void SqliteBackend::setBufferSize(long long producerId, long long size) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    Producer& producer = activeProducer(producerId, now);
    Transaction transaction(statements_);
    auto update = statements_(
        "UPDATE tolv_producer SET bufferSize = ?2, lastActivity = ?3 WHERE id = ?1");
    update->bind(1, producerId).bind(2, size).bind(3, now).run();
    const long long rowCount = trim(producer, producer.rowCount, size);
    transaction.commit();
    producer.bufferSize = size;
    producer.rowCount = rowCount;
    producer.lastActivity = producer.storedActivity = now;
}

void SqliteBackend::destroy(long long producerId) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    const Producer& producer = activeProducer(producerId, now);
    Transaction transaction(statements_);
    auto remove = statements_("DELETE FROM tolv_producer WHERE id = ?1");
    remove->bind(1, producerId).run();
    markUsed(producer.table, now);
    transaction.commit();
    forgetProducer(producerId);
}

std::vector<long long> SqliteBackend::expireProducers() {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    std::vector<long long> expired;
    for (const auto& [id, producer] : producers_) {
        if (!activeAt(producer.lastActivity, producer.terminationInterval, now))
            expired.push_back(id);
    }
    if (expired.empty())
        return expired;
    Transaction transaction(statements_);
    for (long long id : expired) {
        auto remove = statements_("DELETE FROM tolv_producer WHERE id = ?1");
        remove->bind(1, id).run();
        markUsed(producers_.at(id).table, now);
    }
    transaction.commit();
    for (long long id : expired)
        forgetProducer(id);
    return expired;
}

std::set<std::string> SqliteBackend::activeTables() const {
    std::set<std::string> used;
    for (const auto& entry : producers_)
        used.insert(toLower(entry.second.table));
    return used;
}

std::vector<std::string> SqliteBackend::dropUnusedTables(long long unusedSince) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const std::set<std::string> used = activeTables();
    std::vector<std::string> owned;
    for (const auto& entry : tables_) {
        if (!entry.second.owner.empty())
            owned.push_back(entry.second.name);
    }
    std::vector<std::string> dropped;
    for (const auto& name : owned) {
        if (dropIfUnused(name, unusedSince, used))
            dropped.push_back(name);
    }
    return dropped;
}

bool SqliteBackend::dropTableIfUnused(const std::string& name, long long unusedSince) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    return dropIfUnused(name, unusedSince, activeTables());
}

bool SqliteBackend::dropIfUnused(const std::string& name, long long unusedSince,
                                 const std::set<std::string>& used) {
    const auto found = tables_.find(toLower(name));
    if (found == tables_.end() || found->second.owner.empty() || used.count(found->first) ||
        !unusedAndEmpty(found->second, unusedSince)) {
        return false;
    }
    Transaction transaction(statements_);
    executeScript(writer_.get(), "DROP TABLE " + quoted(found->second.name));
    Statement forget(writer_.get(), "DELETE FROM tolv_table WHERE name = ?1");
    forget.bind(1, found->second.name).run();
    transaction.commit();
    tables_.erase(found);
    return true;
}

void SqliteBackend::adoptTable(const std::string& name) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    Statement adopt(writer_.get(), "UPDATE tolv_table SET owner = '' WHERE name = ?1");
    adopt.bind(1, name).run();
    const auto found = tables_.find(toLower(name));
    if (found != tables_.end())
        found->second.owner.clear();
}

bool SqliteBackend::unusedAndEmpty(const TableDeclaration& table, long long unusedSince) {
    Statement lastUsed(writer_.get(), "SELECT lastUsed FROM tolv_table WHERE name = ?1");
    if (!lastUsed.bind(1, table.name).step() || lastUsed.integer(0) >= unusedSince)
        return false;
    Statement anyRow(writer_.get(), "SELECT 1 FROM " + quoted(table.name) + " LIMIT 1");
    return !anyRow.step();
}

} // namespace servlet
} // namespace vrk
