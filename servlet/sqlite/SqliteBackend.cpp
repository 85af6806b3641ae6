// The SQLite backend: opening and closing the database, its schema, its tables and their dropping.
//
// Every operation takes the writer mutex, checks the producer in memory, does its work in one
// IMMEDIATE transaction and commits before the caller answers the client; the in-memory producers
// change only once the commit succeeded. Inserts go through a queue: whoever finds the writer free
// stores every request waiting, in one transaction.
#include "sqlite/SqliteBackend.h"

#include "sqlite/SqliteAlerts.h"

#include <iostream>
#include <set>

namespace vrk {
namespace servlet {

namespace {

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
        cutBackLog();
        sqlite3_wal_hook(writer_.get(), &SqliteBackend::walCommitted, this);
        checkpointer_ = std::thread([this] { checkpointWhenAsked(); });
    }
}

std::string SqliteBackend::description() const {
    return path_;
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

// Before any other connection of this servlet reads, a log left large (by a
// servlet stopped under load, or another program) is copied back whole and
// cut to nothing; a log still read elsewhere is left to the checkpoints.
void SqliteBackend::cutBackLog() {
    const int rc = sqlite3_wal_checkpoint_v2(writer_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                             nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY)
        std::cerr << "tolv-servlet: checkpoint failed: " << sqlite3_errmsg(writer_.get()) << std::endl;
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
    createAlertTables(writer_.get());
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
    // The owner of each id came later: the ids of a database from before have none (NULL).
    addColumn(writer_.get(), "tolv_issued_id", "owner", "TEXT");
    executeScript(writer_.get(),
                  "CREATE INDEX IF NOT EXISTS tolv_issued_id_owner ON tolv_issued_id (owner)");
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

void SqliteBackend::createIndexes(const std::vector<std::string>& statements) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    for (const auto& statement : statements)
        executeScript(writer_.get(), statement);
}

void SqliteBackend::markUsed(const std::string& table, long long now) {
    auto update = statements_("UPDATE tolv_table SET lastUsed = ?2 WHERE name = ?1");
    update->bind(1, table).bind(2, now).run();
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

void SqliteBackend::renameTable(const std::string& name, const std::string& newName) {
    std::lock_guard<std::mutex> lock(writerMutex_);
    const auto found = tables_.find(toLower(name));
    if (found == tables_.end())
        return;
    TableDeclaration renamed = found->second;
    renamed.name = newName;
    const std::string old = found->second.name;
    Transaction transaction(statements_);
    executeScript(writer_.get(), "ALTER TABLE " + quoted(old) + " RENAME TO " + quoted(newName));
    // The producers' index goes with its table's name.
    executeScript(writer_.get(), "DROP INDEX IF EXISTS " + quoted("tolv_index_" + old));
    executeScript(writer_.get(), "CREATE INDEX " + quoted("tolv_index_" + newName) + " ON " +
                                     quoted(newName) + " (" + quoted(producerColumn) + ")");
    Statement table(writer_.get(), "UPDATE tolv_table SET name = ?2 WHERE name = ?1");
    table.bind(1, old).bind(2, newName).run();
    Statement producers(writer_.get(), "UPDATE tolv_producer SET tableName = ?2 WHERE tableName "
                                       "= ?1 COLLATE NOCASE");
    producers.bind(1, old).bind(2, newName).run();
    transaction.commit();
    tables_.erase(found);
    tables_[toLower(newName)] = renamed;
    for (auto& entry : producers_) {
        if (equalsNoCase(entry.second.table, old))
            publishTo(entry.second, renamed);
    }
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
