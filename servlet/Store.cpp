// The servlet's SQLite store. Every operation takes the writer mutex, opens
// one IMMEDIATE transaction, checks the producer, does its work and commits
// before the caller answers the client.
#include "Store.h"

#include <info/MsgCat>

#include <chrono>
#include <climits>

namespace vrk {
namespace servlet {

using info::MsgCat;

namespace {

const char* const producerColumn = "tolvProducerId";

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

long long nowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool isReservedTableName(const std::string& name) {
    const std::string lower = toLower(name);
    return lower.rfind("tolv_", 0) == 0 || lower.rfind("sqlite_", 0) == 0;
}

bool sameColumns(const std::vector<ColumnDeclaration>& a, const std::vector<ColumnDeclaration>& b) {
    return equalsNoCase(canonicalColumnList(a), canonicalColumnList(b));
}

std::size_t columnIndex(const TableDeclaration& table, const std::string& column) {
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        if (equalsNoCase(table.columns[i].name, column))
            return i;
    }
    return table.columns.size();
}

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

int pastDeadline(void* deadline) {
    return std::chrono::steady_clock::now() >
           *static_cast<std::chrono::steady_clock::time_point*>(deadline);
}

// Puts a connection under the query bounds for one query, and takes them off again.
class QueryGuard {
public:
    QueryGuard(sqlite3* db, const Store::QueryLimits& limits)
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
          openConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX)) {
    createSchema();
    loadTables();
    for (const auto& table : tables)
        declare(table);
}

void Store::createSchema() {
    sqlite3_busy_timeout(writer_.get(), 5000);
    Statement journal(writer_.get(), "PRAGMA journal_mode=WAL");
    const std::string mode = journal.step() ? journal.text(0).value_or("") : "";
    if (mode != "wal" && !(inMemory_ && mode == "memory")) {
        throw std::runtime_error("cannot switch " + path_ + " to WAL mode (journal mode is " +
                                 mode + ")");
    }
    executeScript(writer_.get(), "PRAGMA synchronous=NORMAL");
    executeScript(writer_.get(), internalSchema);
}

void Store::loadTables() {
    Statement select(writer_.get(), "SELECT name, columns FROM tolv_table");
    while (select.step()) {
        const std::string name = select.text(0).value_or("");
        try {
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
    if (const TableDeclaration* known = findTable(table.name)) {
        if (!sameColumns(known->columns, table.columns)) {
            throw std::runtime_error("table " + table.name + " is declared as (" +
                                     canonicalColumnList(table.columns) + ") but " + path_ +
                                     " holds (" + canonicalColumnList(known->columns) + ")");
        }
        return;
    }
    Transaction transaction(writer_.get());
    createTable(table);
    transaction.commit();
    tables_[toLower(table.name)] = table;
}

const TableDeclaration* Store::findTable(const std::string& name) const {
    const auto found = tables_.find(toLower(name));
    return found == tables_.end() ? nullptr : &found->second;
}

void Store::createTable(const TableDeclaration& table) {
    std::string columns;
    for (const auto& column : table.columns) {
        if (equalsNoCase(column.name, producerColumn))
            throw SqlTextError(std::string("reserved column name: ") + producerColumn);
        columns += quoted(column.name) + " " + column.type + ", ";
    }
    executeScript(writer_.get(), "CREATE TABLE " + quoted(table.name) + " (" + columns +
                                     quoted(producerColumn) + " INTEGER NOT NULL)");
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
    Transaction transaction(writer_.get());
    const TableDeclaration* table = findTable(tableName);
    TableDeclaration created;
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
        created = {tableName, declared};
        try {
            createTable(created);
        } catch (const SqlTextError& e) {
            throw ServletError("RegistrationException",
                               "Invalid tableDesc: " + tableDesc + ": " + e.what());
        }
        table = &created;
    }
    for (const auto& term : terms) {
        if (columnIndex(*table, term.column) == table->columns.size()) {
            throw ServletError("RegistrationException",
                               "predicate names an unknown column of table " + table->name + ": " +
                                   term.column);
        }
    }

    Statement add(
        writer_.get(),
        "INSERT INTO tolv_producer (tableName, predicate, flags, terminationInterval, bufferSize, "
        "lastActivity) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    add.bind(1, table->name).bind(2, predicate).bind(3, flags).bind(4, terminationInterval);
    add.bind(5, defaultBufferSize).bind(6, nowMilliseconds()).run();
    const long long id = sqlite3_last_insert_rowid(writer_.get());
    if (id <= 0 || id > INT_MAX)
        throw ServletError("RegistrationException", "no more producer ids");
    transaction.commit();
    if (!created.name.empty())
        tables_[toLower(created.name)] = created;
    return id;
}

Store::Producer Store::activeProducer(long long id) {
    Statement select(
        writer_.get(),
        "SELECT tableName, predicate, flags, terminationInterval, bufferSize, lastActivity "
        "FROM tolv_producer WHERE id = ?1 AND ?2 - lastActivity <= terminationInterval");
    select.bind(1, id).bind(2, nowMilliseconds());
    if (!select.step())
        throw unknownProducer(id);
    return {id,
            select.text(0).value_or(""),
            select.text(1).value_or(""),
            select.integer(2),
            select.integer(3),
            select.integer(4),
            select.integer(5)};
}

void Store::touch(long long id) {
    Statement update(writer_.get(), "UPDATE tolv_producer SET lastActivity = ?2 WHERE id = ?1");
    update.bind(1, id).bind(2, nowMilliseconds()).run();
}

void Store::trim(const Producer& producer) {
    const std::string table = quoted(producer.table);
    const std::string column = quoted(producerColumn);
    Statement remove(writer_.get(), "DELETE FROM " + table + " WHERE " + column +
                                        " = ?1 AND rowid <= (SELECT rowid FROM " + table +
                                        " WHERE " + column +
                                        " = ?1 ORDER BY rowid DESC LIMIT 1 OFFSET ?2)");
    remove.bind(1, producer.id).bind(2, producer.bufferSize).run();
}

std::vector<std::optional<std::string>>
Store::checkedRow(const Producer& producer, const TableDeclaration& table,
                  const std::vector<PredicateTerm>& predicate, const std::string& statement) const {
    InsertStatement insert;
    try {
        insert = parseInsert(statement);
    } catch (const SqlTextError& e) {
        throw ServletError("InsertException", MsgCat::MSG30 + statement,
                           ServletError("SqlSyntaxException", e.what()));
    }
    if (!equalsNoCase(insert.table, producer.table)) {
        throw ServletError("InsertException", MsgCat::MSG30 + statement,
                           ServletError("TableException", "producer " +
                                                              std::to_string(producer.id) +
                                                              " publishes to " + producer.table +
                                                              ", not " + insert.table));
    }
    if (insert.values.size() != table.columns.size()) {
        throw ServletError("InsertException", MsgCat::MSG30 + statement,
                           ServletError("TableException", "table " + table.name + " has " +
                                                              std::to_string(table.columns.size()) +
                                                              " columns, the row " +
                                                              std::to_string(insert.values.size()) +
                                                              " values"));
    }
    for (const auto& term : predicate) {
        const SqlValue& value = insert.values[columnIndex(table, term.column)];
        if (value.text != term.value) {
            throw ServletError("InsertException", MsgCat::MSG35 + statement,
                               ServletError("PredicateException",
                                            "the row does not satisfy the predicate " +
                                                producer.predicate + ": " + term.column + " is " +
                                                (value.text ? "'" + *value.text + "'" : "NULL")));
        }
    }
    std::vector<std::optional<std::string>> row;
    for (const auto& value : insert.values)
        row.push_back(value.text);
    return row;
}

std::size_t Store::insert(long long producerId, const std::vector<std::string>& statements) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    Transaction transaction(writer_.get());
    const Producer producer = activeProducer(producerId);
    const TableDeclaration* table = findTable(producer.table);
    if (!table)
        throw ServletError("InsertException", MsgCat::MSG43 + producer.table);
    const std::vector<PredicateTerm> predicate = parsePredicate(producer.predicate);

    std::vector<std::vector<std::optional<std::string>>> rows;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        try {
            rows.push_back(checkedRow(producer, *table, predicate, statements[i]));
        } catch (const ServletError& e) {
            throw ServletError("InsertException",
                               "statement " + std::to_string(i + 1) + " of " +
                                   std::to_string(statements.size()) + " refused",
                               e);
        }
    }

    std::string sql = "INSERT INTO " + quoted(table->name) + " (";
    for (const auto& column : table->columns)
        sql += quoted(column.name) + ", ";
    sql += quoted(producerColumn) + ") VALUES (";
    for (std::size_t i = 1; i <= table->columns.size() + 1; ++i)
        sql += (i > 1 ? ", ?" : "?") + std::to_string(i);
    sql += ")";
    Statement add(writer_.get(), sql);
    for (const auto& row : rows) {
        sqlite3_reset(add.get());
        int index = 1;
        for (const auto& value : row)
            add.bind(index++, value);
        add.bind(index, producerId).run();
    }
    trim(producer);
    touch(producerId);
    transaction.commit();
    return rows.size();
}

ResultTable Store::execute(long long producerId, const std::string& select) {
    std::unique_lock<std::mutex> lock(writerMutex_);
    {
        Transaction transaction(writer_.get());
        activeProducer(producerId);
        touch(producerId);
        transaction.commit();
    }
    if (inMemory_)
        return runQuery(writer_.get(), select);
    lock.unlock();
    Connection reader = openConnection(path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    sqlite3_busy_timeout(reader.get(), 5000);
    return runQuery(reader.get(), select);
}

ResultTable Store::runQuery(sqlite3* db, const std::string& select) const {
    QueryGuard guard(db, limits_);
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v2(db, select.c_str(), static_cast<int>(select.size()), &raw, &tail);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
    if (rc != SQLITE_OK)
        throw queryError(sqlite3_errmsg(db));
    if (!stmt)
        throw queryError("empty query");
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
        if (step != SQLITE_ROW)
            throw ServletError("QueryException", sqlite3_errmsg(db), step == SQLITE_BUSY);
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
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), i));
            row.emplace_back(std::string(
                text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), i))));
            replyBytes += row.back()->size();
        }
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
    Transaction transaction(writer_.get());
    const Producer producer = activeProducer(producerId);
    touch(producerId);
    Statement count(writer_.get(), "SELECT count(*) FROM " + quoted(producer.table) + " WHERE " +
                                       quoted(producerColumn) + " = ?1");
    count.bind(1, producerId).step();
    const long long rows = count.integer(0);
    transaction.commit();
    return {{"status", "producerId", "tableName", "predicate", "flags", "terminationInterval",
             "bufferSize", "rowsStored", "lastActivity"},
            {{"active", std::to_string(producer.id), producer.table, producer.predicate,
              std::to_string(producer.flags), std::to_string(producer.terminationInterval),
              std::to_string(producer.bufferSize), std::to_string(rows),
              std::to_string(producer.lastActivity / 1000)}}};
}

void Store::setTerminationInterval(long long producerId, long long milliseconds) {
    if (milliseconds < 1)
        throw ServletError("ProducerException", "terminationInterval < 1");
    std::lock_guard<std::mutex> lock(writerMutex_);
    Transaction transaction(writer_.get());
    activeProducer(producerId);
    Statement update(
        writer_.get(),
        "UPDATE tolv_producer SET terminationInterval = ?2, lastActivity = ?3 WHERE id = ?1");
    update.bind(1, producerId).bind(2, milliseconds).bind(3, nowMilliseconds()).run();
    transaction.commit();
}

long long Store::bufferSize(long long producerId) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    Transaction transaction(writer_.get());
    const Producer producer = activeProducer(producerId);
    touch(producerId);
    transaction.commit();
    return producer.bufferSize;
}

void Store::setBufferSize(long long producerId, long long size) {
    if (size < 1)
        throw ServletError("BufferSizeException", MsgCat::MSG37);
    std::lock_guard<std::mutex> lock(writerMutex_);
    Transaction transaction(writer_.get());
    Producer producer = activeProducer(producerId);
    producer.bufferSize = size;
    Statement update(writer_.get(),
                     "UPDATE tolv_producer SET bufferSize = ?2, lastActivity = ?3 WHERE id = ?1");
    update.bind(1, producerId).bind(2, size).bind(3, nowMilliseconds()).run();
    trim(producer);
    transaction.commit();
}

void Store::destroy(long long producerId) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    Transaction transaction(writer_.get());
    activeProducer(producerId);
    Statement remove(writer_.get(), "DELETE FROM tolv_producer WHERE id = ?1");
    remove.bind(1, producerId).run();
    transaction.commit();
}

std::size_t Store::expireProducers() {
    std::lock_guard<std::mutex> lock(writerMutex_);
    Transaction transaction(writer_.get());
    Statement remove(writer_.get(),
                     "DELETE FROM tolv_producer WHERE ?1 - lastActivity > terminationInterval");
    remove.bind(1, nowMilliseconds()).run();
    const auto dropped = static_cast<std::size_t>(sqlite3_changes(writer_.get()));
    transaction.commit();
    return dropped;
}

} // namespace servlet
} // namespace vrk
