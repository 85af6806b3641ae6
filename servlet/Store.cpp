// The servlet's SQLite store. Every operation takes the writer mutex, checks
// the producer in memory, does its work in one IMMEDIATE transaction and
// commits before the caller answers the client; the in-memory producers change
// only once the commit succeeded. Inserts go through a queue: whoever finds the
// writer free stores every request waiting, in one transaction.
#include "Store.h"

#include <info/MsgCat>

#include <algorithm>
#include <chrono>
#include <climits>
#include <iostream>

namespace vrk {
namespace servlet {

using info::MsgCat;

namespace {

// Keeps published rows in one SQLite table per declaration, each row tagged with its producer's
// id, and mirrors the stored producers in a map. Registration fixes a producer's table, predicate
// and SQL texts; inserts check rows against these, store them and trim the producer's oldest rows
// beyond its buffer size. Queries on a file database run on a connection of their own, outside the
// writer mutex, within the bounds QueryGuard sets. A producer lapses when no request arrives
// within its termination interval; the stored time of its last request may lag, which spares
// writes. File databases are checkpointed from a separate thread.
const char* const producerColumn = "tolvProducerId";

// Pages in the write-ahead log that start a checkpoint.
constexpr int checkpointPages = 1000;

// AUTOINCREMENT keeps SQLite from giving a deleted producer's id to a new one, which would then
// count and trim rows the old one left behind. The NOCASE key makes names that differ only in case
// collide, as SQLite's own table names do.
const char* const internalSchema = "CREATE TABLE IF NOT EXISTS tolv_table ("
                                   " name TEXT PRIMARY KEY COLLATE NOCASE,"
                                   " columns TEXT NOT NULL);"
                                   "CREATE TABLE IF NOT EXISTS tolv_producer ("
                                   " id INTEGER PRIMARY KEY AUTOINCREMENT,"
                                   " tableName TEXT NOT NULL,"
                                   " predicate TEXT NOT NULL,"
                                   " flags INTEGER NOT NULL,"
                                   " terminationInterval INTEGER NOT NULL,"
                                   " bufferSize INTEGER NOT NULL,"
                                   " lastActivity INTEGER NOT NULL);";

// Wall-clock time rather than a steady clock, because the values are stored and compared again
// after a restart.
long long nowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// How far a producer's last request time may run ahead of the one stored.
long long activitySlack(long long terminationInterval) {
    // An interval of 60000 ms allows a lag of 1000 ms and one of 2000 allows 500. Below 4 the
    // division gives 0 and activity is written without delay.
    return std::min<long long>(1000, terminationInterval / 4);
}

bool isReservedTableName(const std::string& name) {
    // Lower-cased first because SQLite ignores case in table names. The first prefix belongs to
    // the store's own tables and indexes, the second to SQLite.
    const std::string lower = toLower(name);
    return lower.rfind("tolv_", 0) == 0 || lower.rfind("sqlite_", 0) == 0;
}

bool sameColumns(const std::vector<ColumnDeclaration>& a, const std::vector<ColumnDeclaration>& b) {
    return equalsNoCase(canonicalColumnList(a), canonicalColumnList(b));
}

// No match gives the column count, one past the last index. registerProducer turns that into a
// refusal, since checkRow later uses the result as an index.
std::size_t columnIndex(const TableDeclaration& table, const std::string& column) {
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        if (equalsNoCase(table.columns[i].name, column))
            return i;
    }
    return table.columns.size();
}

// INSERT of one row of `table` for the producer ?<columns + 1>.
std::string insertSql(const TableDeclaration& table) {
    // For a table t with columns a and b this gives INSERT INTO "t" ("a", "b", "tolvProducerId")
    // VALUES (?1, ?2, ?3). storeRows binds in this order, the producer's id last.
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
    // Rowid order stands for age: SQLite gives a new row a rowid one above the largest in the
    // table.
    return "SELECT rowid FROM " + quoted(table) + " WHERE " + quoted(producerColumn) +
           " = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2";
}

// DELETE of the rows of the producer ?1 in `table` older than the rowid ?2: a
// range of the producer's index.
std::string trimSql(const std::string& table) {
    return "DELETE FROM " + quoted(table) + " WHERE " + quoted(producerColumn) +
           " = ?1 AND rowid < ?2";
}

// The column of each term in `table`; the column count for an unknown one.
std::vector<std::size_t> termColumns(const TableDeclaration& table,
                                     const std::vector<PredicateTerm>& terms) {
    std::vector<std::size_t> columns;
    for (const auto& term : terms)
        columns.push_back(columnIndex(table, term.column));
    return columns;
}

// One message covers all three cases, since a producer that was removed leaves no entry in the map
// to tell them apart.
ServletError unknownProducer(long long id) {
    return ServletError("ProducerException",
                        MsgCat::MSG20 + std::to_string(id) + " (unknown, withdrawn or expired)");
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

// A nonzero result makes SQLite abort the running statement with SQLITE_INTERRUPT, which runQuery
// reports as a timeout. The steady clock keeps changes of the system time out of it.
int pastDeadline(void* deadline) {
    return std::chrono::steady_clock::now() >
           *static_cast<std::chrono::steady_clock::time_point*>(deadline);
}

// Puts a connection under the query bounds for one query, and takes them off again.
class QueryGuard {
public:
    // The deadline counts from construction, so the time spent preparing the query is included.
    // SQLite holds a pointer to deadline_ while the guard lives, so the object must not move or be
    // copied.
    QueryGuard(sqlite3* db, const Store::QueryLimits& limits)
        : db_(db), deadline_(std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(limits.timeoutMilliseconds)) {
        sqlite3_set_authorizer(db_, readOnlyAuthorizer, nullptr);
        // The handler runs about once per 1000 virtual machine instructions, so a query can
        // overrun the deadline slightly.
        sqlite3_progress_handler(db_, 1000, pastDeadline, &deadline_);
        oldLength_ = sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, limits.maxValueBytes);
    }
    // Undoing the bounds matters for an in-memory store, whose queries use the writer's
    // connection: with the authorizer left in place, the next insert would be denied.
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

// Needs a zero-terminated text. A comment after the semicolon counts as more text, so "SELECT 1;
// -- x" is refused.
bool onlyBlanksOrSemicolons(const char* text) {
    for (; *text; ++text) {
        if (*text != ';' && *text != ' ' && *text != '\t' && *text != '\n' && *text != '\r')
            return false;
    }
    return true;
}

ServletError queryError(const std::string& what) {
    return ServletError("QueryException", what);
}

} // namespace

Store::Store(const std::string& path, const std::vector<TableDeclaration>& tables)
    : Store(path, tables, QueryLimits()) {}

Store::Store(const std::string& path, const std::vector<TableDeclaration>& tables,
             QueryLimits limits)
    : path_(path), inMemory_(path == ":memory:"), limits_(limits),
      writer_(
          openConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX)),
      statements_(writer_.get()) {
    // The order matters: declare compares the configured tables with those already stored, and
    // loadProducers builds its insert statements from the complete set.
    createSchema();
    loadTables();
    for (const auto& table : tables)
        declare(table);
    loadProducers();
    // The hook takes the place of SQLite's automatic checkpoint, so the writer no longer
    // checkpoints during its own commits. The thread starts last: if a later step threw, the
    // destructor would not run and destroying the joinable thread would end the process. An
    // in-memory database has no write-ahead log.
    if (!inMemory_) {
        sqlite3_wal_hook(writer_.get(), &Store::walCommitted, this);
        checkpointer_ = std::thread([this] { checkpointWhenAsked(); });
    }
}

// Runs within the writer's commit, so it merely sets a flag and leaves the work to the thread. A
// result other than SQLITE_OK would surface as an error of the commit that called it.
int Store::walCommitted(void* store, sqlite3*, const char*, int pages) {
    if (pages >= checkpointPages) {
        Store& self = *static_cast<Store*>(store);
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
void Store::checkpointWhenAsked() {
    try {
        // The thread has its own connection, because one opened with NOMUTEX may not be used by
        // two threads at once.
        Connection db = openConnection(path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
        std::unique_lock<std::mutex> lock(checkpointMutex_);
        for (;;) {
            // Testing the flag as well as the signal catches a request made while the previous
            // checkpoint was running and nobody was waiting.
            checkpointWanted_.wait(lock, [this] { return checkpointDue_ || stopping_; });
            if (stopping_)
                return;
            // Cleared before the checkpoint starts, so a commit that arrives during it can ask for
            // another.
            checkpointDue_ = false;
            // Released during the checkpoint, as walCommitted takes this mutex inside a commit and
            // would otherwise hold up the writer.
            lock.unlock();
            const int rc = sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                                     nullptr, nullptr);
            // Busy is not reported: the next commit past the threshold asks again.
            if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
                std::cerr << "tolv-servlet: checkpoint failed: " << sqlite3_errmsg(db.get())
                          << std::endl;
            }
            lock.lock();
        }
    } catch (const std::exception& e) {
        // An exception leaving a thread function would end the process. The store goes on without
        // this thread's checkpoints.
        std::cerr << "tolv-servlet: no checkpoints: " << e.what() << std::endl;
    }
}

void Store::stopCheckpoints() {
    // Not joinable for an in-memory store, which has no such thread, or once it has been joined.
    if (!checkpointer_.joinable())
        return;
    {
        // Set under the mutex, or the change could fall between the thread's test and its sleep;
        // the wake-up would be lost and join() would wait forever.
        std::lock_guard<std::mutex> lock(checkpointMutex_);
        stopping_ = true;
    }
    checkpointWanted_.notify_one();
    checkpointer_.join();
}

Store::~Store() {
    // Comes first, while the mutex, flags and path the thread uses still exist.
    stopCheckpoints();
    std::lock_guard<std::mutex> lock(writerMutex_);
    // Writes the request times that touch and storeRows kept only in memory. Nothing may be thrown
    // out of a destructor, so a failure is logged; the stored times then lag by no more than the
    // slack that loadProducers adds back.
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

void Store::loadProducers() {
    const long long now = nowMilliseconds();
    Statement select(writer_.get(), "SELECT id, tableName, predicate, flags, terminationInterval, "
                                    "bufferSize, lastActivity FROM tolv_producer");
    while (select.step()) {
        // Filled by position, so a change to the order of Producer's fields must be matched here
        // and in registerProducer. The request time, row count, terms and insert statement are
        // worked out below.
        Producer producer{select.integer(0),
                          select.text(1).value_or(""),
                          select.text(2).value_or(""),
                          {},
                          {},
                          select.integer(3),
                          select.integer(4),
                          select.integer(5),
                          0,
                          select.integer(6),
                          0,
                          "",
                          oldestKeptSql(select.text(1).value_or("")),
                          trimSql(select.text(1).value_or(""))};
        try {
            producer.terms = parsePredicate(producer.predicate);
        } catch (const SqlTextError& e) {
            throw std::runtime_error("producer " + std::to_string(producer.id) + " in " + path_ +
                                     " has an unreadable predicate: " + e.what());
        }
        // The stored time may lag behind the last request by the slack.
        producer.lastActivity = std::min(
            now, producer.storedActivity + activitySlack(producer.terminationInterval));
        // A producer whose table is not known is still loaded, with an empty insert statement;
        // storeRows looks the table up first and refuses its inserts.
        if (const TableDeclaration* table = findTable(producer.table)) {
            producer.insertSql = insertSql(*table);
            producer.termColumns = termColumns(*table, producer.terms);
            // The row count is not stored with the producer, so it is taken from the table once
            // and kept up to date in memory from then on.
            Statement count(writer_.get(), "SELECT count(*) FROM " + quoted(table->name) +
                                               " WHERE " + quoted(producerColumn) + " = ?1");
            count.bind(1, producer.id).step();
            producer.rowCount = count.integer(0);
        }
        producers_.emplace(producer.id, std::move(producer));
    }
}

void Store::createSchema() {
    // Lets the writer wait up to 5 seconds for a lock that another connection holds before a call
    // fails as busy.
    sqlite3_busy_timeout(writer_.get(), 5000);
    Statement journal(writer_.get(), "PRAGMA journal_mode=WAL");
    const std::string mode = journal.step() ? journal.text(0).value_or("") : "";
    if (mode != "wal" && !(inMemory_ && mode == "memory")) {
        throw std::runtime_error("cannot switch " + path_ + " to WAL mode (journal mode is " +
                                 mode + ")");
    }
    // In WAL mode NORMAL does not sync the log at each commit: a power failure can lose the latest
    // commits but does not corrupt the database.
    executeScript(writer_.get(), "PRAGMA synchronous=NORMAL");
    executeScript(writer_.get(), internalSchema);
}

void Store::loadTables() {
    Statement select(writer_.get(), "SELECT name, columns FROM tolv_table");
    while (select.step()) {
        const std::string name = select.text(0).value_or("");
        try {
            // The key is lower case, as findTable expects; the spelling first declared stays in
            // the value and goes into the SQL.
            tables_[toLower(name)] = {name, parseColumnList(select.text(1).value_or(""))};
        } catch (const SqlTextError& e) {
            throw std::runtime_error("table " + name + " in " + path_ +
                                     " has an unreadable declaration: " + e.what());
        }
    }
}

void Store::declare(const TableDeclaration& table) {
    if (isReservedTableName(table.name))
        throw std::runtime_error("reserved table name: " + table.name);
    // A table already stored must match the declaration, as nothing here alters existing columns.
    // A difference throws, which stops the construction of the store.
    if (const TableDeclaration* known = findTable(table.name)) {
        if (!sameColumns(known->columns, table.columns)) {
            throw std::runtime_error("table " + table.name + " is declared as (" +
                                     canonicalColumnList(table.columns) + ") but " + path_ +
                                     " holds (" + canonicalColumnList(known->columns) + ")");
        }
        return;
    }
    Transaction transaction(statements_);
    createTable(table);
    transaction.commit();
    // Entered after the commit, so a failed creation leaves no table in the map that the database
    // lacks.
    tables_[toLower(table.name)] = table;
}

const TableDeclaration* Store::findTable(const std::string& name) const {
    const auto found = tables_.find(toLower(name));
    return found == tables_.end() ? nullptr : &found->second;
}

// The caller must have a transaction open: the table, its index and its tolv_table entry have to
// appear together, as loadTables knows a table by that entry alone.
void Store::createTable(const TableDeclaration& table) {
    std::string columns;
    for (const auto& column : table.columns) {
        // This column is added to each table below, so a declared one of the same name would
        // appear twice.
        if (equalsNoCase(column.name, producerColumn))
            throw SqlTextError(std::string("reserved column name: ") + producerColumn);
        // Unlike the name, the type goes in unquoted and must already be valid SQL.
        columns += quoted(column.name) + " " + column.type + ", ";
    }
    executeScript(writer_.get(), "CREATE TABLE " + quoted(table.name) + " (" + columns +
                                     quoted(producerColumn) + " INTEGER NOT NULL)");
    // SQLite index entries end with the rowid, so this one index serves both the search for a
    // producer's oldest row to keep and the range delete in trimSql.
    executeScript(writer_.get(), "CREATE INDEX " + quoted("tolv_index_" + table.name) + " ON " +
                                     quoted(table.name) + " (" + quoted(producerColumn) + ")");
    Statement remember(writer_.get(), "INSERT INTO tolv_table (name, columns) VALUES (?1, ?2)");
    remember.bind(1, table.name).bind(2, canonicalColumnList(table.columns)).run();
}

long long Store::registerProducer(const std::string& tableName, const std::string& predicate,
                                  long long flags, long long terminationInterval,
                                  const std::string& tableDesc) {
    if (terminationInterval < 1)
        throw ServletError("RegistrationException", "terminationInterval < 1");
    // The predicate and description are parsed before the mutex is taken, so malformed input does
    // not hold up the writer.
    std::vector<PredicateTerm> terms;
    try {
        terms = parsePredicate(predicate);
    } catch (const SqlTextError& e) {
        throw ServletError("RegistrationException", MsgCat::MSG17 + predicate + ": " + e.what());
    }
    std::vector<ColumnDeclaration> declared;
    try {
        if (!tableDesc.empty())
            declared = parseColumnList(tableDesc);
    } catch (const SqlTextError& e) {
        throw ServletError("RegistrationException",
                           "Invalid tableDesc: " + tableDesc + ": " + e.what());
    }

    std::lock_guard<std::mutex> lock(writerMutex_);
    Transaction transaction(statements_);
    const TableDeclaration* table = findTable(tableName);
    TableDeclaration created;
    // Without a description the existing table is accepted as it is; with one, its columns must
    // match.
    if (table && !declared.empty() && !sameColumns(table->columns, declared)) {
        throw ServletError("RegistrationException", "table " + tableName +
                                                        " exists with other columns: " +
                                                        canonicalColumnList(table->columns));
    }
    if (!table) {
        if (declared.empty())
            throw ServletError("RegistrationException", MsgCat::MSG43 + tableName);
        if (!isIdentifier(tableName) || isReservedTableName(tableName)) {
            throw ServletError("RegistrationException", "Invalid table name: " + tableName);
        }
        if (tables_.size() >= maxTables) {
            throw ServletError("RegistrationException", "no more tables may be declared (" +
                                                            std::to_string(maxTables) + ")");
        }
        // Kept in a local until the commit, with `table` pointing at it meanwhile. Any throw
        // before the commit rolls the new table back and leaves tables_ untouched.
        created = {tableName, declared};
        try {
            createTable(created);
        } catch (const SqlTextError& e) {
            throw ServletError("RegistrationException",
                               "Invalid tableDesc: " + tableDesc + ": " + e.what());
        }
        table = &created;
    }
    std::vector<std::size_t> columns = termColumns(*table, terms);
    // Runs after a possible table creation because the terms need the columns; a refusal here
    // takes the new table back with the transaction.
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (columns[i] == table->columns.size()) {
            throw ServletError("RegistrationException",
                               "predicate names an unknown column of table " + table->name + ": " +
                                   terms[i].column);
        }
    }

    const long long now = nowMilliseconds();
    auto add = statements_(
        "INSERT INTO tolv_producer (tableName, predicate, flags, terminationInterval, bufferSize, "
        "lastActivity) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    add->bind(1, table->name).bind(2, predicate).bind(3, flags).bind(4, terminationInterval);
    add->bind(5, defaultBufferSize).bind(6, now).run();
    // The value is per connection, and the writer mutex keeps other inserts off this one, so it is
    // the id of the row just added.
    const long long id = sqlite3_last_insert_rowid(writer_.get());
    // Ids stay within a positive int. The throw undoes the insert.
    if (id <= 0 || id > INT_MAX)
        throw ServletError("RegistrationException", "no more producer ids");
    // Built before the commit, so a failure while building it rolls back rather than leaving a
    // stored producer without its entry in the map.
    Producer producer{id,
                      table->name,
                      predicate,
                      std::move(terms),
                      std::move(columns),
                      flags,
                      terminationInterval,
                      defaultBufferSize,
                      now,
                      now,
                      0,
                      insertSql(*table),
                      oldestKeptSql(table->name),
                      trimSql(table->name)};
    transaction.commit();
    // The name is empty when the table existed before.
    if (!created.name.empty())
        tables_[toLower(created.name)] = created;
    producers_.emplace(id, std::move(producer));
    return id;
}

// Treats a lapsed producer as gone even if expireProducers has not removed it yet. With an
// interval of 1000 and a last request at 5000, one at 6000 is accepted and one at 6001 is refused.
// The caller must hold the writer mutex while it uses the reference.
Store::Producer& Store::activeProducer(long long id, long long now) {
    const auto found = producers_.find(id);
    if (found == producers_.end() ||
        now - found->second.lastActivity > found->second.terminationInterval) {
        throw unknownProducer(id);
    }
    return found->second;
}

// Needs an open transaction and leaves `producer` alone, so the caller updates storedActivity when
// this returns true. With an interval of 60000, a request 999 ms after the stored time is not
// written, one after 1000 ms is.
bool Store::writeActivity(const Producer& producer, long long now) {
    if (now - producer.storedActivity < activitySlack(producer.terminationInterval))
        return false;
    auto update = statements_("UPDATE tolv_producer SET lastActivity = ?2 WHERE id = ?1");
    update->bind(1, producer.id).bind(2, now).run();
    return true;
}

void Store::touch(Producer& producer, long long now) {
    // Makes the same test as writeActivity beforehand, so that a request too soon to be written
    // does not open a transaction and take the database's write lock.
    if (now - producer.storedActivity >= activitySlack(producer.terminationInterval)) {
        Transaction transaction(statements_);
        writeActivity(producer, now);
        transaction.commit();
        producer.storedActivity = now;
    }
    producer.lastActivity = now;
}

// Returns the number of rows left and does not change `producer`: the caller sets rowCount itself,
// and must have a transaction open around the delete.
long long Store::trim(const Producer& producer, long long rowCount, long long bufferSize) {
    if (rowCount <= bufferSize)
        return rowCount;
    long long oldestKept = 0;
    {
        auto select = statements_(producer.oldestKeptSql);
        // The offset is the number of surplus rows. With 12 rows and a buffer of 10 it is 2, which
        // skips the two oldest and finds the third, the first to keep.
        select->bind(1, producer.id).bind(2, rowCount - bufferSize);
        if (!select->step()) {
            // Fewer rows than counted: count them, and trim to that.
            auto count = statements_("SELECT count(*) FROM " + quoted(producer.table) + " WHERE " +
                                     quoted(producerColumn) + " = ?1");
            count->bind(1, producer.id).step();
            const long long counted = count->integer(0);
            // Recurses on a strictly smaller count, so it comes to an end.
            return counted < rowCount ? trim(producer, counted, bufferSize) : counted;
        }
        oldestKept = select->integer(0);
    }
    auto remove = statements_(producer.trimSql);
    remove->bind(1, producer.id).bind(2, oldestKept).run();
    // sqlite3_changes tells of the latest write on this connection, so nothing may be written
    // between the delete and this line.
    return rowCount - sqlite3_changes(writer_.get());
}

void Store::checkRow(const Producer& producer, const TableDeclaration& table,
                     const ParsedRow& row) const {
    const std::string& statement = *row.statement;
    // Comes first, as a statement that did not parse has no table or values to check.
    if (!row.syntaxError.empty()) {
        throw ServletError("InsertException", MsgCat::MSG30 + statement,
                           ServletError("SqlSyntaxException", row.syntaxError));
    }
    const InsertStatement& insert = row.insert;
    if (!equalsNoCase(insert.table, producer.table)) {
        throw ServletError("InsertException", MsgCat::MSG30 + statement,
                           ServletError("TableException", "producer " +
                                                              std::to_string(producer.id) +
                                                              " publishes to " + producer.table +
                                                              ", not " + insert.table));
    }
    // Must precede the predicate check, which indexes the values by column position.
    if (insert.values.size() != table.columns.size()) {
        throw ServletError("InsertException", MsgCat::MSG30 + statement,
                           ServletError("TableException", "table " + table.name + " has " +
                                                              std::to_string(table.columns.size()) +
                                                              " columns, the row " +
                                                              std::to_string(insert.values.size()) +
                                                              " values"));
    }
    for (std::size_t i = 0; i < producer.terms.size(); ++i) {
        const PredicateTerm& term = producer.terms[i];
        const SqlValue& value = insert.values[producer.termColumns[i]];
        // The comparison is on the text of the value, and a NULL does not match a term that has
        // text.
        if (value.text != term.value) {
            throw ServletError("InsertException", MsgCat::MSG35 + statement,
                               ServletError("PredicateException",
                                            "the row does not satisfy the predicate " +
                                                producer.predicate + ": " + term.column + " is " +
                                                (value.text ? "'" + *value.text + "'" : "NULL")));
        }
    }
}

std::size_t Store::insert(long long producerId, const std::vector<std::string>& statements) {
    // Lives on this thread's stack while the queue holds a pointer to it, and its rows point into
    // `statements`. Both stay valid because the method does not return before the request is done.
    PendingInsert request;
    request.producerId = producerId;
    request.rows.resize(statements.size());
    for (std::size_t i = 0; i < statements.size(); ++i) {
        ParsedRow& row = request.rows[i];
        row.statement = &statements[i];
        try {
            row.insert = parseInsert(statements[i]);
        } catch (const SqlTextError& e) {
            // Kept instead of thrown: checkRow reports it later, with the statement's position,
            // and an unknown producer is reported ahead of it.
            row.syntaxError = e.what();
        }
    }

    std::unique_lock<std::mutex> lock(queueMutex_);
    queue_.push_back(&request);
    while (!request.done) {
        // Another thread is storing a batch. After the wake-up the loop looks again, since that
        // batch may or may not have held this request.
        if (batchRunning_) {
            batchDone_.wait(lock);
            continue;
        }
        // This thread now stores for everyone waiting. Its own request is still in the queue, as
        // it is not done and no batch is running.
        batchRunning_ = true;
        std::vector<PendingInsert*> batch;
        batch.swap(queue_);
        // Released so that others can queue meanwhile. If five requests arrive during this batch,
        // the next thread to go on stores all five in one transaction.
        lock.unlock();
        // Failures come back in each request's `error`. An exception escaping here would leave
        // batchRunning_ set and the other threads waiting.
        storeBatch(batch);
        lock.lock();
        batchRunning_ = false;
        // Set under the lock. Once it is released, a waiting thread may return and end its
        // request's life, so the batch's pointers must not be used after that.
        for (PendingInsert* stored : batch)
            stored->done = true;
        batchDone_.notify_all();
    }
    // Rethrown in the thread that made the request, so each caller sees the outcome of its own
    // rows.
    if (request.error)
        std::rethrow_exception(request.error);
    return request.stored;
}

void Store::storeBatch(const std::vector<PendingInsert*>& batch) {
    std::vector<ProducerState> undo;
    // Goes backwards because one producer can have several requests in a batch. With 5 rows and
    // two requests of 2, the saved counts are 5 and 7; restoring 7 and then 5 ends at the right
    // one.
    const auto takeBack = [&undo](std::size_t from) {
        for (std::size_t i = undo.size(); i > from; --i) {
            const ProducerState& state = undo[i - 1];
            state.producer->lastActivity = state.lastActivity;
            state.producer->storedActivity = state.storedActivity;
            state.producer->rowCount = state.rowCount;
        }
        undo.resize(from);
    };
    try {
        std::lock_guard<std::mutex> lock(writerMutex_);
        // Read after the mutex is taken and used for the whole batch, so the time spent waiting
        // for the writer counts toward a producer's interval.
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
        // A request that failed by itself keeps its own error; the others get the one that ended
        // the batch.
        for (PendingInsert* request : batch) {
            if (!request->error)
                request->error = std::current_exception();
        }
    }
}

void Store::storeRows(PendingInsert& request, long long now, std::vector<ProducerState>& undo) {
    Producer& producer = activeProducer(request.producerId, now);
    const TableDeclaration* table = findTable(producer.table);
    if (!table)
        throw ServletError("InsertException", MsgCat::MSG43 + producer.table);

    const std::vector<ParsedRow>& rows = request.rows;
    // Checks all rows before the first is inserted, so a row that fails a check ends the request
    // with nothing written.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        try {
            checkRow(producer, *table, rows[i]);
        } catch (const ServletError& e) {
            // Positions count from 1, and the detailed error becomes the cause of this one.
            throw ServletError("InsertException",
                               "statement " + std::to_string(i + 1) + " of " +
                                   std::to_string(rows.size()) + " refused",
                               e);
        }
    }

    auto add = statements_(producer.insertSql);
    for (const auto& row : rows) {
        // A statement that has been stepped must be reset before SQLite accepts new bindings.
        sqlite3_reset(add->get());
        int index = 1;
        for (const auto& value : row.insert.values)
            add->bindUncopied(index++, value.text);
        // After the values, `index` is the column count plus 1, the producer's parameter in
        // insertSql; this relies on checkRow having compared the number of values.
        add->bind(index, producer.id).run();
    }

    // Saved before the fields below change, so that takeBack can restore them if this request or
    // the batch fails later.
    undo.push_back({&producer, producer.lastActivity, producer.storedActivity, producer.rowCount});
    // All rows go in first and the surplus is removed afterwards. A request with 12 rows to an
    // empty producer with a buffer of 10 leaves 10 rows, yet reports 12 as stored.
    producer.rowCount =
        trim(producer, producer.rowCount + static_cast<long long>(rows.size()), producer.bufferSize);
    if (writeActivity(producer, now))
        producer.storedActivity = now;
    producer.lastActivity = now;
    request.stored = rows.size();
}

ResultTable Store::execute(long long producerId, const std::string& select) {
    std::unique_lock<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    // Counts as activity even if the query itself then fails.
    touch(activeProducer(producerId, now), now);
    // An in-memory database belongs to its one connection, so the query runs on the writer's and
    // keeps the mutex until it is finished.
    if (inMemory_)
        return runQuery(writer_.get(), select);
    // From here a long query does not block inserts: it reads through its own read-only
    // connection, opened for this call.
    lock.unlock();
    Connection reader = openConnection(path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    sqlite3_busy_timeout(reader.get(), 5000);
    return runQuery(reader.get(), select);
}

ResultTable Store::runQuery(sqlite3* db, const std::string& select) const {
    // Declared before the statement, so the statement is finalized before the bounds are lifted.
    QueryGuard guard(db, limits_);
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v2(db, select.c_str(), static_cast<int>(select.size()), &raw, &tail);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
    if (rc != SQLITE_OK)
        throw queryError(sqlite3_errmsg(db));
    // SQLite prepares nothing, without an error, for a text that is empty or holds nothing but
    // blanks and comments.
    if (!stmt)
        throw queryError("empty query");
    // SQLite stops reading at a zero byte, so text behind one would not show up in `tail` and has
    // to be looked for separately.
    if (select.find('\0') != std::string::npos || !onlyBlanksOrSemicolons(tail)) {
        throw queryError("only one statement may be executed");
    }
    if (!sqlite3_stmt_readonly(stmt.get()))
        throw queryError("only SELECT statements may be executed");

    ResultTable result;
    const int columns = sqlite3_column_count(stmt.get());
    for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(stmt.get(), i);
        result.columns.push_back(name ? name : "");
    }
    std::size_t replyBytes = 0;
    for (;;) {
        const int step = sqlite3_step(stmt.get());
        if (step == SQLITE_DONE)
            break;
        if (step == SQLITE_INTERRUPT) {
            throw queryError("the query ran longer than " +
                             std::to_string(limits_.timeoutMilliseconds) + " ms");
        }
        // Only a busy database is marked recoverable, which tells the client that a retry may
        // help.
        if (step != SQLITE_ROW)
            throw ServletError("QueryException", sqlite3_errmsg(db), step == SQLITE_BUSY);
        // Tested when a further row arrives, so a result of exactly maxRows rows passes.
        if (result.rows.size() == limits_.maxRows) {
            throw queryError("the query returns more than " + std::to_string(limits_.maxRows) +
                             " rows");
        }
        std::vector<std::optional<std::string>> row;
        for (int i = 0; i < columns; ++i) {
            if (sqlite3_column_type(stmt.get(), i) == SQLITE_NULL) {
                row.emplace_back();
                continue;
            }
            // The text is fetched before its size, since that call may convert the value and so
            // change its length in bytes.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), i));
            row.emplace_back(std::string(
                text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), i))));
            replyBytes += row.back()->size();
        }
        // Adds up the cell texts alone, without column names or markup, and is tested after each
        // row.
        if (replyBytes > limits_.maxReplyBytes) {
            throw queryError("the query returns more than " +
                             std::to_string(limits_.maxReplyBytes) + " bytes");
        }
        result.rows.push_back(std::move(row));
    }
    return result;
}

ResultTable Store::status(long long producerId) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    Producer& producer = activeProducer(producerId, now);
    // Read before touch overwrites it, so the reply shows the previous request's time and not this
    // one's; it is given in seconds.
    const long long lastActivity = producer.lastActivity;
    touch(producer, now);
    return {{"status", "producerId", "tableName", "predicate", "flags", "terminationInterval",
             "bufferSize", "rowsStored", "lastActivity"},
            {{"active", std::to_string(producer.id), producer.table, producer.predicate,
              std::to_string(producer.flags), std::to_string(producer.terminationInterval),
              std::to_string(producer.bufferSize), std::to_string(producer.rowCount),
              std::to_string(lastActivity / 1000)}}};
}

void Store::setTerminationInterval(long long producerId, long long milliseconds) {
    if (milliseconds < 1)
        throw ServletError("ProducerException", "terminationInterval < 1");
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    Producer& producer = activeProducer(producerId, now);
    Transaction transaction(statements_);
    auto update = statements_(
        "UPDATE tolv_producer SET terminationInterval = ?2, lastActivity = ?3 WHERE id = ?1");
    // Also stores the time of this request, so both activity fields can be set to `now` once the
    // commit is through.
    update->bind(1, producerId).bind(2, milliseconds).bind(3, now).run();
    transaction.commit();
    producer.terminationInterval = milliseconds;
    producer.lastActivity = producer.storedActivity = now;
}

long long Store::bufferSize(long long producerId) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    Producer& producer = activeProducer(producerId, now);
    touch(producer, now);
    return producer.bufferSize;
}

void Store::setBufferSize(long long producerId, long long size) {
    if (size < 1)
        throw ServletError("BufferSizeException", MsgCat::MSG37);
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    Producer& producer = activeProducer(producerId, now);
    Transaction transaction(statements_);
    auto update = statements_(
        "UPDATE tolv_producer SET bufferSize = ?2, lastActivity = ?3 WHERE id = ?1");
    update->bind(1, producerId).bind(2, size).bind(3, now).run();
    // Trims in the same transaction as the new size: going from 10 rows to a size of 4 deletes the
    // 6 oldest, or changes nothing if the commit fails.
    const long long rowCount = trim(producer, producer.rowCount, size);
    transaction.commit();
    producer.bufferSize = size;
    producer.rowCount = rowCount;
    producer.lastActivity = producer.storedActivity = now;
}

void Store::destroy(long long producerId) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    // Called for its exception, so an unknown or lapsed producer is reported and not silently
    // ignored.
    activeProducer(producerId, nowMilliseconds());
    Transaction transaction(statements_);
    // Removes the producer's entry; the rows it published stay in their table.
    auto remove = statements_("DELETE FROM tolv_producer WHERE id = ?1");
    remove->bind(1, producerId).run();
    transaction.commit();
    producers_.erase(producerId);
}

std::size_t Store::expireProducers() {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const long long now = nowMilliseconds();
    // The ids are collected first because erasing inside the loop would invalidate its iterator,
    // and the map may change only after the commit.
    std::vector<long long> expired;
    for (const auto& [id, producer] : producers_) {
        // The same test as in activeProducer, so what is removed here is what requests are already
        // refused for.
        if (now - producer.lastActivity > producer.terminationInterval)
            expired.push_back(id);
    }
    // Returns before a transaction is opened, so a sweep that finds nothing does not take the
    // database's write lock.
    if (expired.empty())
        return 0;
    Transaction transaction(statements_);
    for (long long id : expired) {
        auto remove = statements_("DELETE FROM tolv_producer WHERE id = ?1");
        remove->bind(1, id).run();
    }
    transaction.commit();
    for (long long id : expired)
        producers_.erase(id);
    return expired.size();
}

} // namespace servlet
} // namespace vrk
