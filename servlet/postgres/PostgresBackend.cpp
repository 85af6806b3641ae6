// The PostgreSQL backend: connecting, the schema, the reader role, the tables and their dropping.
//
// Every request is one statement where it can be (an insert, a lease renewal, a buffer change),
// else one transaction; the producer's lease is tested in the statement itself, on the database
// clock.
#include "postgres/PostgresBackend.h"

#include "postgres/PostgresAlerts.h"
#include "postgres/PostgresSql.h"

#include <iostream>
#include <string>
#include <vector>

namespace vrk {
namespace servlet {

namespace {

// The reader role of this database: roles belong to the whole cluster, so
// each database has its own. It needs no login: the servlet's role is a
// member and takes it with SET LOCAL ROLE for a query's transaction.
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
    // So did the bytes of a producer's rows (of a database from before, its rows from then on).
    "ALTER TABLE tolv_producer ADD COLUMN IF NOT EXISTS stored_bytes bigint NOT NULL DEFAULT 0;"
    // And the owner of each issued id (NULL for the ids of a database from before).
    "ALTER TABLE tolv_issued_id ADD COLUMN IF NOT EXISTS owner text;"
    "CREATE INDEX IF NOT EXISTS tolv_issued_id_owner ON tolv_issued_id (owner, id);"
    "INSERT INTO tolv_clock VALUES (1, " TOLV_NOW ") ON CONFLICT DO NOTHING;";

// What the reader role must not call: session settings, advisory locks (a
// session lock outlives the query), the signals to other sessions, what
// writes outside the transaction that the rollback does not take back (WAL
// messages, notifications, large objects, transaction ids), the view of
// other sessions, and what tells of other databases (their sizes, rights,
// names by OID, the progress of their maintenance). A function the server
// does not have is left out.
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
    "pg_logical_emit_message(boolean,text,text)",
    "pg_logical_emit_message(boolean,text,bytea)",
    "pg_logical_emit_message(boolean,text,text,boolean)",
    "pg_logical_emit_message(boolean,text,bytea,boolean)",
    "pg_notify(text,text)",
    "txid_current()",
    "pg_current_xact_id()",
    "lo_create(oid)",
    "lo_creat(integer)",
    "lo_from_bytea(oid,bytea)",
    "lo_import(text)",
    "lo_import(text,oid)",
    "lo_export(oid,text)",
    "lo_open(oid,integer)",
    "lo_put(oid,bigint,bytea)",
    "lo_unlink(oid)",
    "lowrite(integer,bytea)",
    "pg_stat_get_activity(integer)",
    "pg_database_size(name)",
    "pg_database_size(oid)",
    "has_database_privilege(name,text,text)",
    "has_database_privilege(name,oid,text)",
    "has_database_privilege(oid,text,text)",
    "has_database_privilege(oid,oid,text)",
    "has_database_privilege(text,text)",
    "has_database_privilege(oid,text)",
    "pg_describe_object(oid,oid,integer)",
    "pg_identify_object(oid,oid,integer)",
    "pg_identify_object_as_address(oid,oid,integer)",
    "pg_stat_get_progress_info(text)",
};

// The catalogues of roles (with their memberships and settings), databases
// and sessions, which the reader must not read; with the views that name the
// databases, roles and sessions of the whole server.
const char* const readerHidden[] = {
    "pg_roles",
    "pg_user",
    "pg_authid",
    "pg_shadow",
    "pg_auth_members",
    "pg_group",
    "pg_db_role_setting",
    "pg_database",
    "pg_stat_database",
    "pg_stat_database_conflicts",
    "pg_stat_activity",
    "pg_prepared_xacts",
    "pg_replication_slots",
};

// What the servlets' own statements call: their advisory locks and the size
// of their database (for /metrics). Revoked from PUBLIC with the others, they
// are granted back to the owner of the servlet's tables, so that servlets of
// a role that is no superuser keep them.
const char* const servletFunctions[] = {
    "pg_advisory_xact_lock(bigint)",
    "pg_advisory_xact_lock(integer,integer)",
    "pg_try_advisory_xact_lock(bigint)",
    "pg_database_size(name)",
};

// The servlet's own tables, which the reader must not read.
const char* const servletTables[] = {"tolv_secret", "tolv_producer", "tolv_table",
                                     "tolv_issued_id"};

// The functions of readerForbidden the server has, named in pg_catalog.
std::vector<std::string> forbiddenFunctions(PgSession& session) {
    std::vector<std::string> functions;
    for (const char* function : readerForbidden) {
        const std::string name = std::string("pg_catalog.") + function;
        const PgResult known = session.run("SELECT to_regprocedure($1) IS NOT NULL", {name});
        if (*PQgetvalue(known.get(), 0, 0) == 't')
            functions.push_back(name);
    }
    return functions;
}

// The trusted languages of DO blocks (plpgsql): a DO block runs statements of
// its own, SET and RESET ROLE among them, so the reader must not use one.
std::vector<std::string> inlineLanguages(PgSession& session) {
    const PgResult found =
        session.script("SELECT lanname FROM pg_language WHERE lanpltrusted AND laninline <> 0");
    std::vector<std::string> languages;
    for (int i = 0; i < PQntuples(found.get()); ++i)
        languages.push_back(textCell(found, i, 0));
    return languages;
}

std::string commaList(const std::vector<std::string>& names) {
    std::string list;
    for (const auto& name : names)
        list += (list.empty() ? "" : ", ") + name;
    return list;
}

// Takes the forbidden functions, hidden catalogues and languages of DO blocks
// from PUBLIC (which the reader has them through), and gives the servlets'
// own functions back to the owner of their tables.
void revokeFromPublic(PgSession& session, const std::vector<std::string>& functions,
                      const std::vector<std::string>& languages) {
    session.script("REVOKE EXECUTE ON FUNCTION " + commaList(functions) + " FROM PUBLIC");
    std::vector<std::string> tables;
    for (const char* table : readerHidden)
        tables.push_back(std::string("pg_catalog.") + table);
    session.script("REVOKE SELECT ON " + commaList(tables) + " FROM PUBLIC");
    std::vector<std::string> quotedLanguages;
    for (const auto& language : languages)
        quotedLanguages.push_back(quoted(language));
    if (!languages.empty())
        session.script("REVOKE USAGE ON LANGUAGE " + commaList(quotedLanguages) + " FROM PUBLIC");
    std::vector<std::string> own;
    for (const char* function : servletFunctions)
        own.push_back(std::string("pg_catalog.") + function);
    const std::string owner =
        textCell(session.script("SELECT pg_get_userbyid(relowner) FROM pg_class WHERE oid = "
                                "'tolv_table'::regclass"),
                 0, 0);
    session.script("GRANT EXECUTE ON FUNCTION " + commaList(own) + " TO " + quoted(owner));
}

// What of the forbidden functions, hidden catalogues, languages of DO blocks
// and the servlet's own tables `role` may still use.
std::string stillAllowed(PgSession& session, const std::string& role,
                         const std::vector<std::string>& functions,
                         const std::vector<std::string>& languages) {
    std::vector<std::string> allowed;
    const auto check = [&](const char* test, const std::string& name, const std::string& shown) {
        const PgResult may = session.run(test, {role, name});
        if (*PQgetvalue(may.get(), 0, 0) == 't')
            allowed.push_back(shown);
    };
    const std::string prefix = "pg_catalog.";
    for (const auto& function : functions)
        check("SELECT has_function_privilege($1, $2, 'EXECUTE')", function,
              function.substr(prefix.size()));
    for (const char* table : readerHidden)
        check("SELECT has_table_privilege($1, $2, 'SELECT')", prefix + table, table);
    for (const char* table : servletTables)
        check("SELECT has_table_privilege($1, $2, 'SELECT')", table, table);
    for (const auto& language : languages)
        check("SELECT has_language_privilege($1, $2, 'USAGE')", language,
              "the language " + language);
    // The first few, for a line of its own.
    const std::size_t shown = 3;
    if (allowed.size() <= shown)
        return commaList(allowed);
    const std::size_t more = allowed.size() - shown;
    allowed.resize(shown);
    return commaList(allowed) + " and " + std::to_string(more) + " more";
}

bool roleExists(PgSession& session, const std::string& role) {
    const PgResult exists = session.run("SELECT to_regrole($1) IS NOT NULL", {quoted(role)});
    return *PQgetvalue(exists.get(), 0, 0) == 't';
}

// Runs `sql` in a savepoint; false when the servlet's role lacks the right
// (SQLSTATE 42501), other failures are thrown.
bool attempt(PgSession& session, const std::string& sql) {
    session.script("SAVEPOINT tolv_attempt");
    try {
        session.script(sql);
    } catch (const PostgresError& e) {
        if (e.sqlState() != "42501")
            throw;
        session.script("ROLLBACK TO SAVEPOINT tolv_attempt");
        return false;
    }
    session.script("RELEASE SAVEPOINT tolv_attempt");
    return true;
}

// What an administrator does so that `servlet` may take the reader role.
std::string readerAdvice(const std::string& reader, const std::string& servlet) {
    return "; to allow it, an administrator runs CREATE ROLE " + reader + " NOLOGIN; GRANT " +
           reader + " TO " + servlet +
           "; and the revocations of docs/postgresql.md, then restarts the servlet";
}

// Creates the reader role when missing and makes the servlet's role a member
// where it may; "" when the servlet may take the role, else why not.
std::string takeReaderRole(PgSession& session, const std::string& reader,
                           const std::string& servlet) {
    if (!roleExists(session, reader) &&
        !attempt(session, "CREATE ROLE " + quoted(reader) + " NOLOGIN"))
        return "there is no role " + reader + " and the role " + servlet + " may not create it" +
               readerAdvice(reader, servlet);
    const PgResult member =
        session.run("SELECT pg_has_role(current_user, $1::regrole, 'MEMBER')", {quoted(reader)});
    if (*PQgetvalue(member.get(), 0, 0) != 't' &&
        !attempt(session, "GRANT " + quoted(reader) + " TO " + quoted(servlet)))
        return "the role " + servlet + " is no member of the role " + reader +
               readerAdvice(reader, servlet);
    return "";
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
        // 42501: a right the servlet's role lacks (CREATE on the schema, its advisory locks).
        const std::string advice = e.sqlState() == "42501"
                                       ? " (the rights the servlet's role needs are in "
                                         "docs/postgresql.md)"
                                       : "";
        throw std::runtime_error("cannot use " + description() + ": " + e.what() + advice);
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

// The reader role and its rights; what of it fails leaves execute refused
// with the reason.
void PostgresBackend::setUpReader(PgSession& session) {
    try {
        PgTransaction transaction(session);
        session.script(declarationLock);
        const std::string reader = textCell(session.script(readerRoleSql), 0, 0);
        const std::string servlet = textCell(session.script("SELECT current_user"), 0, 0);
        std::string problem = takeReaderRole(session, reader, servlet);
        if (roleExists(session, reader))
            grantToReader(session, reader);
        const std::vector<std::string> functions = forbiddenFunctions(session);
        const std::vector<std::string> languages = inlineLanguages(session);
        if (textCell(session.script("SELECT current_setting('is_superuser')"), 0, 0) == "on")
            revokeFromPublic(session, functions, languages);
        transaction.commit();

        const std::string callable =
            problem.empty() ? stillAllowed(session, reader, functions, languages) : "";
        if (!callable.empty())
            problem = "the role " + reader + " may still use " + callable +
                      " (revoke them from PUBLIC as docs/postgresql.md shows)";
        if (problem.empty())
            readers_ = std::make_unique<PgPool>(
                conninfo_, PgOverrides{{"application_name", "tolv-servlet reader"}}, connections_,
                [](PgSession&) {});
        readerProblem_ = problem;
    } catch (const PostgresError& e) {
        readerProblem_ = std::string("the reader role could not be set up: ") + e.what();
    }
}

// USAGE on the schema and SELECT on the operator's tables, not on the tables
// users declared: client queries run as the reader role for every user.
void PostgresBackend::grantToReader(PgSession& session, const std::string& reader) {
    session.script(std::string("GRANT USAGE ON SCHEMA ") +
                   quoted(textCell(session.script("SELECT current_schema()"), 0, 0)) + " TO " +
                   quoted(reader));
    for (const auto& table : tables())
        session.script((table.owner.empty() ? "GRANT SELECT ON " : "REVOKE SELECT ON ") +
                       storedName(table.name) + (table.owner.empty() ? " TO " : " FROM ") +
                       quoted(reader));
    readerRole_ = reader;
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

// Under the declaration and registration locks, as a drop.
void PostgresBackend::renameTable(const std::string& name, const std::string& newName) {
    auto session = writers_.acquire();
    PgTransaction transaction(*session);
    session->script(declarationLock);
    session->script(registrationLock);
    const std::optional<TableDeclaration> held = heldTable(*session, name);
    if (!held)
        return;
    session->script("ALTER TABLE " + storedName(name) + " RENAME TO " + storedName(newName));
    session->run("UPDATE tolv_table SET name = $2, declared = $3 WHERE name = $1",
                 {toLower(name), toLower(newName), newName});
    session->run("UPDATE tolv_producer SET table_name = $2 WHERE lower(table_name) = $1",
                 {toLower(name), newName});
    transaction.commit();
    forgetTable(name);
    TableDeclaration renamed = *held;
    renamed.name = newName;
    remember(renamed);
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
