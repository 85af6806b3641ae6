// The PostgreSQL backend: connecting, the schema, the reader role, the tables and their dropping.
//
// Every request is one statement where it can be (an insert, a lease renewal, a buffer change),
// else one transaction; the producer's lease is tested in the statement itself, on the database
// clock.
#include "postgres/PostgresBackend.h"

#include "postgres/PostgresAlerts.h"
#include "postgres/PostgresSql.h"

#include <cstdio>
#include <iostream>
#include <random>

namespace vrk {
namespace servlet {

namespace {

// The reader role of this database: roles belong to the whole cluster, so
// each database has its own (and its own password in its tolv_secret).
const char* const readerRoleSql =
    "SELECT 'tolv_reader_' || CASE WHEN current_database() ~ '^[a-z0-9_]{1,50}$'"
    " THEN current_database() ELSE left(md5(current_database()), 16) END";

const char* const schema =
    "CREATE TABLE IF NOT EXISTS tolv_table (name text PRIMARY KEY, declared text NOT NULL,"
    " columns text NOT NULL, owner text NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tolv_issued_id (id integer PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS tolv_producer (id integer PRIMARY KEY,"
    " table_name text NOT NULL, predicate text NOT NULL, flags bigint NOT NULL,"
    " termination_interval bigint NOT NULL, buffer_size bigint NOT NULL,"
    " last_activity bigint NOT NULL, next_seq bigint NOT NULL, kept_from bigint NOT NULL,"
    " owner text NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tolv_clock (id integer PRIMARY KEY CHECK (id = 1),"
    " beat bigint NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tolv_secret (name text PRIMARY KEY, value text NOT NULL);"
    "REVOKE ALL ON tolv_secret FROM PUBLIC;"
    // A table's last use came later: a database from before gets the column.
    "ALTER TABLE tolv_table ADD COLUMN IF NOT EXISTS last_used bigint NOT NULL DEFAULT 0;"
    "INSERT INTO tolv_clock VALUES (1, " TOLV_NOW ") ON CONFLICT DO NOTHING;";

// What the reader role must not call: session settings, advisory locks (a
// session lock outlives the query) and the signals to other sessions.
const char* const readerForbidden[] = {
    "set_config(text,text,boolean)",
    "pg_advisory_lock(bigint)",
    "pg_advisory_lock(integer,integer)",
    "pg_advisory_lock_shared(bigint)",
    "pg_advisory_lock_shared(integer,integer)",
    "pg_try_advisory_lock(bigint)",
    "pg_try_advisory_lock(integer,integer)",
    "pg_try_advisory_lock_shared(bigint)",
    "pg_try_advisory_lock_shared(integer,integer)",
    "pg_advisory_xact_lock(bigint)",
    "pg_advisory_xact_lock(integer,integer)",
    "pg_advisory_xact_lock_shared(bigint)",
    "pg_advisory_xact_lock_shared(integer,integer)",
    "pg_try_advisory_xact_lock(bigint)",
    "pg_try_advisory_xact_lock(integer,integer)",
    "pg_try_advisory_xact_lock_shared(bigint)",
    "pg_try_advisory_xact_lock_shared(integer,integer)",
    "pg_advisory_unlock(bigint)",
    "pg_advisory_unlock(integer,integer)",
    "pg_advisory_unlock_shared(bigint)",
    "pg_advisory_unlock_shared(integer,integer)",
    "pg_advisory_unlock_all()",
    "pg_cancel_backend(integer)",
    "pg_terminate_backend(integer,bigint)",
};

std::string randomPassword() {
    std::random_device source;
    std::string password;
    for (int i = 0; i < 8; ++i) {
        char word[9];
        std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(source()));
        password += word;
    }
    return password;
}

// The conninfo of the reader role: the servlet's own, with another user.
PgOverrides readerLogin(const std::string& role, const std::string& password) {
    return {{"user", role}, {"password", password}};
}

} // namespace

PostgresBackend::PostgresBackend(const std::string& conninfo, std::size_t connections)
    : conninfo_(conninfo), connections_(connections),
      writers_(conninfo, {}, connections, [](PgSession& session) {
          session.script("SET synchronous_commit = on; SET statement_timeout = '10s'");
      }) {
    try {
        createSchema();
        expireProducers(); // the first heartbeat: an outage behind us is not counted
    } catch (const PostgresError& e) {
        throw std::runtime_error("cannot use the PostgreSQL database: " + std::string(e.what()));
    }
    if (!readers_)
        std::cerr << "tolv-servlet: execute is refused: " << readerProblem_ << std::endl;
}

std::string PostgresBackend::description() const {
    return description_;
}

void PostgresBackend::createSchema() {
    auto session = writers_.acquire();
    // Names only: the connection string may hold a password.
    description_ = std::string("PostgreSQL database ") + PQdb(session->get()) + " on " +
                   PQhost(session->get());
    {
        PgTransaction transaction(*session);
        session->script(declarationLock);
        session->script(schema);
        session->script(postgresAlertSchema);
        PgResult tables = session->script("SELECT declared, columns, owner FROM tolv_table");
        for (int i = 0; i < PQntuples(tables.get()); ++i) {
            const std::string name = textCell(tables, i, 0);
            try {
                TableDeclaration table;
                table.name = name;
                table.columns = parseColumnList(textCell(tables, i, 1));
                table.owner = textCell(tables, i, 2);
                remember(table);
            } catch (const SqlTextError& e) {
                throw std::runtime_error("table " + name + " in " + description() +
                                         " has an unreadable declaration: " + e.what());
            }
        }
        transaction.commit();
    }
    setUpReader(*session);
}

// The reader role, its rights and its password; what of it fails leaves
// execute refused with the reason.
void PostgresBackend::setUpReader(PgSession& session) {
    try {
        PgTransaction transaction(session);
        session.script(declarationLock);
        const PgResult role = session.script(
            "SELECT rolsuper OR rolcreaterole FROM pg_roles WHERE rolname = current_user");
        const bool mayCreateRoles =
            PQntuples(role.get()) == 1 && *PQgetvalue(role.get(), 0, 0) == 't';
        const PgResult superuser =
            session.script("SELECT rolsuper FROM pg_roles WHERE rolname = current_user");
        const bool isSuperuser = *PQgetvalue(superuser.get(), 0, 0) == 't';
        readerRole_ = textCell(session.script(readerRoleSql), 0, 0);
        const PgResult exists =
            session.run("SELECT 1 FROM pg_roles WHERE rolname = $1", {readerRole_});
        if (PQntuples(exists.get()) == 0 && mayCreateRoles)
            session.script("CREATE ROLE " + quoted(readerRole_) + " LOGIN");
        PgResult secret =
            session.run("SELECT value FROM tolv_secret WHERE name = $1", {readerRole_});
        std::string password;
        if (PQntuples(secret.get()) == 1) {
            password = textCell(secret, 0, 0);
        } else if (mayCreateRoles) {
            password = randomPassword();
            char* verifier = PQencryptPasswordConn(session.get(), password.c_str(),
                                                   readerRole_.c_str(), nullptr);
            if (!verifier)
                throw PostgresError(PQerrorMessage(session.get()), "", false);
            const std::string hashed = verifier;
            PQfreemem(verifier);
            session.script("ALTER ROLE " + quoted(readerRole_) + " LOGIN PASSWORD '" + hashed +
                           "'");
            session.run("INSERT INTO tolv_secret VALUES ($1, $2)", {readerRole_, password});
        }
        session.script(std::string("GRANT USAGE ON SCHEMA ") +
                       quoted(textCell(session.script("SELECT current_schema()"), 0, 0)) + " TO " +
                       quoted(readerRole_));
        // Client queries run as the reader role for every user: it reads the
        // operator's tables only, not the tables users declared.
        for (const auto& table : tables())
            session.script((table.owner.empty() ? "GRANT SELECT ON " : "REVOKE SELECT ON ") +
                           storedName(table.name) + (table.owner.empty() ? " TO " : " FROM ") +
                           quoted(readerRole_));
        std::string functions;
        for (const char* function : readerForbidden)
            functions += std::string(functions.empty() ? "" : ", ") + "pg_catalog." + function;
        if (isSuperuser)
            session.script("REVOKE EXECUTE ON FUNCTION " + functions + " FROM PUBLIC");
        transaction.commit();

        std::string callable;
        for (const char* function : readerForbidden) {
            const PgResult may = session.run("SELECT has_function_privilege($1, $2, 'EXECUTE')",
                                             {readerRole_, std::string("pg_catalog.") + function});
            if (*PQgetvalue(may.get(), 0, 0) == 't')
                callable += std::string(callable.empty() ? "" : ", ") + function;
        }
        if (password.empty()) {
            readerProblem_ = "the servlet's role may not create the role " + readerRole_;
        } else if (!callable.empty()) {
            readerProblem_ = "the role " + readerRole_ + " may still call " + callable +
                             " (revoke them from PUBLIC)";
        } else {
            readers_ = std::make_unique<PgPool>(conninfo_, readerLogin(readerRole_, password),
                                                connections_, [](PgSession&) {});
        }
    } catch (const PostgresError& e) {
        readerProblem_ = std::string("the reader role could not be set up: ") + e.what();
    }
}

const TableDeclaration& PostgresBackend::remember(const TableDeclaration& table) {
    std::unique_lock<std::shared_mutex> lock(tablesMutex_);
    const auto entry = tables_.emplace(toLower(table.name), table).first;
    for (const auto& column : table.columns)
        columnSpelling_.emplace(toLower(column.name), column.name);
    columnSpelling_.emplace(toLower(producerColumn), producerColumn);
    return entry->second;
}

std::vector<TableDeclaration> PostgresBackend::tables() {
    std::shared_lock<std::shared_mutex> lock(tablesMutex_);
    std::vector<TableDeclaration> tables;
    for (const auto& entry : tables_)
        tables.push_back(entry.second);
    return tables;
}

std::optional<TableDeclaration> PostgresBackend::heldTable(PgSession& session,
                                                           const std::string& name) {
    const PgResult found = session.run(
        "SELECT declared, columns, owner FROM tolv_table WHERE name = $1", {toLower(name)});
    if (PQntuples(found.get()) == 0)
        return std::nullopt;
    try {
        TableDeclaration table;
        table.name = textCell(found, 0, 0);
        table.columns = parseColumnList(textCell(found, 0, 1));
        table.owner = textCell(found, 0, 2);
        return remember(table);
    } catch (const SqlTextError& e) {
        throw PostgresError("table " + name + " has an unreadable declaration: " + e.what(), "",
                            false);
    }
}

void PostgresBackend::createTable(PgSession& session, const TableDeclaration& table) {
    std::string columns;
    for (const auto& column : table.columns)
        columns += storedName(column.name) + " " + columnType(column.type) + ", ";
    const std::string name = storedName(table.name);
    session.script("CREATE TABLE " + name + " (" + columns + storedName(producerColumn) +
                   " integer NOT NULL, rowid bigint NOT NULL,"
                   " _rowid_ bigint GENERATED ALWAYS AS IDENTITY)");
    session.script("CREATE INDEX ON " + name + " (" + storedName(producerColumn) + ", rowid)");
    if (!readerRole_.empty() && table.owner.empty())
        session.script("GRANT SELECT ON " + name + " TO " + quoted(readerRole_));
    session.run("INSERT INTO tolv_table (name, declared, columns, owner, last_used)"
                " VALUES ($1, $2, $3, $4, " TOLV_NOW ")",
                {toLower(table.name), table.name, canonicalColumnList(table.columns), table.owner});
}

TableDeclaration PostgresBackend::declareTable(const TableDeclaration& table) {
    auto session = writers_.acquire();
    PgTransaction transaction(*session);
    session->script(declarationLock);
    if (auto held = heldTable(*session, table.name))
        return *held;
    createTable(*session, table);
    transaction.commit();
    return remember(table);
}

std::optional<TableDeclaration> PostgresBackend::findTable(const std::string& name) {
    {
        std::shared_lock<std::shared_mutex> lock(tablesMutex_);
        const auto found = tables_.find(toLower(name));
        if (found != tables_.end())
            return found->second;
    }
    auto session = writers_.acquire();
    return heldTable(*session, name);
}

std::string PostgresBackend::declaredSpelling(const std::string& column) const {
    std::shared_lock<std::shared_mutex> lock(tablesMutex_);
    const auto found = columnSpelling_.find(column);
    return found == columnSpelling_.end() ? column : found->second;
}

void PostgresBackend::createIndexes(const std::vector<std::string>& statements) {
    auto session = writers_.acquire();
    PgTransaction transaction(*session);
    session->script(declarationLock);
    for (const auto& statement : statements)
        session->script(foldQuotedNames(statement));
    transaction.commit();
}

std::vector<std::string> PostgresBackend::dropUnusedTables(long long unusedSince) {
    return dropUnused(unusedSince, "");
}

bool PostgresBackend::dropTableIfUnused(const std::string& name, long long unusedSince) {
    return !dropUnused(unusedSince, name).empty();
}

// Under the declaration and registration locks, so that no servlet declares
// or registers for a table while it is dropped.
std::vector<std::string> PostgresBackend::dropUnused(long long unusedSince,
                                                     const std::string& only) {
    auto session = writers_.acquire();
    PgTransaction transaction(*session);
    session->script(declarationLock);
    session->script(registrationLock);
    const PgResult candidates = session->run(
        "SELECT declared FROM tolv_table t WHERE owner <> '' AND last_used < $1::bigint AND NOT "
        "EXISTS (SELECT 1 FROM tolv_producer p WHERE lower(p.table_name) = t.name) AND ($2 = '' "
        "OR name = $2)",
        {std::to_string(unusedSince), toLower(only)});
    std::vector<std::string> dropped;
    for (int i = 0; i < PQntuples(candidates.get()); ++i) {
        const std::string name = textCell(candidates, i, 0);
        if (dropIfEmpty(*session, name))
            dropped.push_back(name);
    }
    transaction.commit();
    for (const auto& name : dropped)
        forgetTable(name);
    return dropped;
}

bool PostgresBackend::dropIfEmpty(PgSession& session, const std::string& name) {
    if (PQntuples(session.script("SELECT 1 FROM " + storedName(name) + " LIMIT 1").get()) > 0)
        return false;
    session.script("DROP TABLE " + storedName(name));
    session.run("DELETE FROM tolv_table WHERE name = $1", {toLower(name)});
    return true;
}

void PostgresBackend::forgetTable(const std::string& name) {
    std::unique_lock<std::shared_mutex> lock(tablesMutex_);
    tables_.erase(toLower(name));
    insertSql_.erase(toLower(name));
}

void PostgresBackend::adoptTable(const std::string& name) {
    auto session = writers_.acquire();
    session->run("UPDATE tolv_table SET owner = '' WHERE name = $1", {toLower(name)});
    if (!readerRole_.empty())
        session->script("GRANT SELECT ON " + storedName(name) + " TO " + quoted(readerRole_));
    std::unique_lock<std::shared_mutex> lock(tablesMutex_);
    const auto found = tables_.find(toLower(name));
    if (found != tables_.end())
        found->second.owner.clear();
}

} // namespace servlet
} // namespace vrk
