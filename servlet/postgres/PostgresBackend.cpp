// The PostgreSQL store. Every request is one statement where it can be (an
// insert, a lease renewal, a buffer change), else one transaction; the
// producer's lease is tested in the statement itself, on the database clock.
#include "postgres/PostgresBackend.h"

#include <cctype>
#include <cstdio>
#include <iostream>
#include <random>

namespace vrk {
namespace servlet {

namespace {

// Advisory lock keys ("tolv" and a number): declarations, reaping.
constexpr const char* declarationLock = "SELECT pg_advisory_xact_lock(7630081001)";
constexpr const char* reapingLock = "SELECT pg_try_advisory_xact_lock(7630081002)";
// Registrations, so that the producers' count and a new one are one step.
constexpr const char* registrationLock = "SELECT pg_advisory_xact_lock(7630081003)";

// The reader role of this database: roles belong to the whole cluster, so
// each database has its own (and its own password in its tolv_secret).
const char* const readerRoleSql =
    "SELECT 'tolv_reader_' || CASE WHEN current_database() ~ '^[a-z0-9_]{1,50}$'"
    " THEN current_database() ELSE left(md5(current_database()), 16) END";

// The database clock in milliseconds since the epoch, fixed for a statement.
#define TOLV_NOW "(extract(epoch FROM statement_timestamp()) * 1000)::bigint"
// A heartbeat older than this (two beats) means that no servlet (or no
// database) ran.
#define TOLV_STALE "2000"
// The producer row `p` is active: silent for no longer than its interval, or
// the heartbeat stale (an outage whose silence is not counted yet).
#define TOLV_ALIVE(p)                                                                              \
    "(" TOLV_NOW " - " p ".last_activity <= " p ".termination_interval OR " TOLV_NOW               \
    " - (SELECT beat FROM tolv_clock) > " TOLV_STALE ")"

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

std::string columnType(const std::string& declared) {
    if (declared == "INTEGER")
        return "bigint";
    if (declared == "REAL")
        return "double precision";
    if (declared == "NUMERIC")
        return "numeric";
    return "text";
}

std::string storedName(const std::string& name) {
    return quoted(toLower(name));
}

long long integerCell(const PgResult& result, int row, int column) {
    return std::stoll(PQgetvalue(result.get(), row, column));
}

std::string textCell(const PgResult& result, int row, int column) {
    return std::string(PQgetvalue(result.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
}

PgParameters idParameter(long long id) {
    return {std::to_string(id)};
}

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

// The servlet's own SQL with every double-quoted name in lower case, as the
// backend creates its tables and columns; quoted texts stay as they are.
std::string foldQuotedNames(const std::string& sql) {
    std::string out = sql;
    char quote = 0;
    for (char& c : out) {
        if (quote == 0 && (c == '\'' || c == '"'))
            quote = c;
        else if (c == quote)
            quote = 0;
        else if (quote == '"' && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

ServletError refusedValue(const PostgresError& e) {
    return ServletError("TableException", std::string("the database refused a value: ") + e.what());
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
        for (const auto& table : tables())
            session.script("GRANT SELECT ON " + storedName(table.name) + " TO " +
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
    if (!readerRole_.empty())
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

std::optional<ProducerRecord> PostgresBackend::findProducer(long long id) {
    auto session = writers_.acquire();
    const PgResult found =
        session->run("SELECT table_name, predicate, flags, owner FROM tolv_producer p WHERE id = $1"
                     " AND " TOLV_ALIVE("p"),
                     idParameter(id));
    if (PQntuples(found.get()) == 0)
        return std::nullopt;
    return ProducerRecord{id, textCell(found, 0, 0), textCell(found, 0, 1),
                          integerCell(found, 0, 2), textCell(found, 0, 3)};
}

long long PostgresBackend::registerProducer(const ProducerRegistration& registration) {
    auto session = writers_.acquire();
    PgTransaction transaction(*session);
    if (registration.declare) {
        session->script(declarationLock);
        const auto held = heldTable(*session, registration.table.name);
        if (held && !sameColumns(held->columns, registration.table.columns))
            throw tableConflict(registration.table.name, *held);
        if (!held)
            createTable(*session, registration.table);
    }
    session->script(registrationLock);
    const PgResult counted =
        session->run("SELECT count(*), count(*) FILTER (WHERE owner = $1) FROM tolv_producer",
                     {registration.owner});
    checkProducerQuota(registration, static_cast<std::size_t>(integerCell(counted, 0, 0)),
                       static_cast<std::size_t>(integerCell(counted, 0, 1)));
    const long long id = issueProducerId([&session](long long drawn) {
        const PgResult issued = session->run(
            "INSERT INTO tolv_issued_id VALUES ($1) ON CONFLICT DO NOTHING RETURNING id",
            idParameter(drawn));
        return PQntuples(issued.get()) == 1;
    });
    session->run(
        "INSERT INTO tolv_producer (id, table_name, predicate, flags, termination_interval,"
        " buffer_size, last_activity, next_seq, kept_from, owner)"
        " VALUES ($1, $2, $3, $4, $5, $6, " TOLV_NOW ", 1, 1, $7)",
        {std::to_string(id), registration.table.name, registration.predicate,
         std::to_string(registration.flags), std::to_string(registration.terminationInterval),
         std::to_string(registration.bufferSize), registration.owner});
    session->run("UPDATE tolv_table SET last_used = " TOLV_NOW " WHERE name = $1",
                 {toLower(registration.table.name)});
    transaction.commit();
    if (registration.declare)
        remember(registration.table);
    return id;
}

// $1 the producer, $2 the row count, $3... one text[] per column. The update
// renews the lease and takes the sequence numbers [next_seq, next_seq + $2);
// rows below the new kept_from fall out: those of earlier requests lie in
// [kept_from - $2, kept_from), and rows of this request below it are never
// written.
std::string PostgresBackend::insertSql(const TableDeclaration& table) {
    const std::string key = toLower(table.name);
    {
        std::shared_lock<std::shared_mutex> lock(tablesMutex_);
        const auto found = insertSql_.find(key);
        if (found != insertSql_.end())
            return found->second;
    }
    const std::string sql = insertStatement(table);
    std::unique_lock<std::shared_mutex> lock(tablesMutex_);
    insertSql_.emplace(key, sql);
    return sql;
}

std::string PostgresBackend::insertStatement(const TableDeclaration& table) {
    const std::string name = storedName(table.name);
    std::string columns, values, arrays, aliases;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        const std::string alias = "c" + std::to_string(i);
        columns += storedName(table.columns[i].name) + ", ";
        values += "u." + alias + "::" + columnType(table.columns[i].type) + ", ";
        arrays += (i > 0 ? ", $" : "$") + std::to_string(i + 3) + "::text[]";
        aliases += alias + ", ";
    }
    return "WITH p AS (UPDATE tolv_producer p SET last_activity = " TOLV_NOW
           ", next_seq = next_seq + $2, kept_from = greatest(kept_from, next_seq + $2 - "
           "buffer_size)"
           " WHERE id = $1 AND " TOLV_ALIVE(
               "p") " RETURNING next_seq - $2 AS first, kept_from AS kept),"
                    " added AS (INSERT INTO " +
           name + " (" + columns + storedName(producerColumn) + ", rowid) SELECT " + values +
           "$1, p.first + u.n - 1 FROM p, unnest(" + arrays + ") WITH ORDINALITY AS u(" + aliases +
           "n) WHERE p.first + u.n - 1 >= p.kept RETURNING 1),"
           " dropped AS (DELETE FROM " +
           name + " d USING p WHERE d." + storedName(producerColumn) +
           " = $1 AND d.rowid >= p.kept - $2 AND d.rowid < p.kept RETURNING 1)"
           " SELECT (SELECT count(*) FROM p), (SELECT count(*) FROM added), (SELECT count(*) FROM "
           "dropped)";
}

std::size_t PostgresBackend::insert(long long producerId, const TableDeclaration& table,
                                    const std::vector<const Row*>& rows) {
    PgParameters parameters{std::to_string(producerId), std::to_string(rows.size())};
    std::vector<const std::optional<std::string>*> column(rows.size());
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        for (std::size_t r = 0; r < rows.size(); ++r)
            column[r] = &(*rows[r])[c].text;
        parameters.push_back(pgArray(column));
    }
    const std::string sql = insertSql(table);
    auto session = writers_.acquire();
    try {
        const PgResult stored = session->run(sql, parameters);
        if (integerCell(stored, 0, 0) == 0)
            throw unknownProducer(producerId);
    } catch (const PostgresError& e) {
        if (e.sqlState().rfind("22", 0) == 0)
            throw refusedValue(e);
        throw;
    }
    return rows.size();
}

ProducerState PostgresBackend::touch(long long producerId) {
    auto session = writers_.acquire();
    const PgResult renewed = session->run(
        "WITH old AS (SELECT id, last_activity FROM tolv_producer p WHERE id = $1 AND " TOLV_ALIVE(
            "p") " FOR UPDATE) UPDATE tolv_producer t SET last_activity = " TOLV_NOW
                 " FROM old WHERE t.id = old.id"
                 " RETURNING t.termination_interval, t.buffer_size, t.next_seq - t.kept_from, "
                 "old.last_activity",
        idParameter(producerId));
    if (PQntuples(renewed.get()) == 0)
        throw unknownProducer(producerId);
    return {integerCell(renewed, 0, 0), integerCell(renewed, 0, 1), integerCell(renewed, 0, 2),
            integerCell(renewed, 0, 3)};
}

void PostgresBackend::setTerminationInterval(long long producerId, long long milliseconds) {
    auto session = writers_.acquire();
    const PgResult changed = session->run(
        "UPDATE tolv_producer p SET termination_interval = $2, last_activity = " TOLV_NOW
        " WHERE id = $1 AND " TOLV_ALIVE("p") " RETURNING 1",
        {std::to_string(producerId), std::to_string(milliseconds)});
    if (PQntuples(changed.get()) == 0)
        throw unknownProducer(producerId);
}

void PostgresBackend::setBufferSize(long long producerId, long long size) {
    const std::optional<ProducerRecord> producer = findProducer(producerId);
    if (!producer)
        throw unknownProducer(producerId);
    const std::string name = storedName(producer->table);
    auto session = writers_.acquire();
    const PgResult changed = session->run(
        "WITH p AS (UPDATE tolv_producer p SET buffer_size = $2, last_activity = " TOLV_NOW
        ", kept_from = greatest(kept_from, next_seq - $2) WHERE id = $1 AND " TOLV_ALIVE(
            "p") " RETURNING kept_from AS kept), dropped AS (DELETE FROM " +
            name + " d USING p WHERE d." + storedName(producerColumn) +
            " = $1 AND d.rowid < p.kept RETURNING 1)"
            " SELECT (SELECT count(*) FROM p), (SELECT count(*) FROM dropped)",
        {std::to_string(producerId), std::to_string(size)});
    if (integerCell(changed, 0, 0) == 0)
        throw unknownProducer(producerId);
}

void PostgresBackend::destroy(long long producerId) {
    auto session = writers_.acquire();
    const PgResult removed = session->run(
        "WITH gone AS (DELETE FROM tolv_producer p WHERE id = $1 AND " TOLV_ALIVE(
            "p") " RETURNING table_name), used AS (UPDATE tolv_table SET last_used = " TOLV_NOW
                 " WHERE name IN (SELECT lower(table_name) FROM gone)) SELECT 1 FROM gone",
        idParameter(producerId));
    if (PQntuples(removed.get()) == 0)
        throw unknownProducer(producerId);
}

// The heartbeat, the outage credit and the reaping, in one transaction that
// one servlet at a time runs (and none when another ran it in the last half
// second).
std::vector<long long> PostgresBackend::expireProducers() {
    auto session = writers_.acquire();
    PgTransaction transaction(*session);
    std::vector<long long> expired;
    if (*PQgetvalue(session->script(reapingLock).get(), 0, 0) != 't')
        return expired;
    const PgResult beat = session->script(
        "WITH old AS (SELECT beat FROM tolv_clock WHERE id = 1 FOR UPDATE)"
        " UPDATE tolv_clock SET beat = " TOLV_NOW " FROM old WHERE id = 1 AND " TOLV_NOW
        " - old.beat >= 500 RETURNING " TOLV_NOW " - old.beat");
    if (PQntuples(beat.get()) == 0)
        return expired;
    const long long gap = integerCell(beat, 0, 0);
    if (gap > std::stoll(TOLV_STALE)) {
        session->run("UPDATE tolv_producer SET last_activity = least(" TOLV_NOW
                     ", last_activity + $1::bigint)",
                     {std::to_string(gap - 1000)});
    }
    const PgResult reaped = session->script(
        "WITH gone AS (DELETE FROM tolv_producer WHERE id IN (SELECT id FROM tolv_producer "
        "WHERE " TOLV_NOW " - last_activity > termination_interval FOR UPDATE SKIP LOCKED)"
        " RETURNING id, table_name), used AS (UPDATE tolv_table SET last_used = " TOLV_NOW
        " WHERE name IN (SELECT lower(table_name) FROM gone)) SELECT id FROM gone");
    transaction.commit();
    for (int i = 0; i < PQntuples(reaped.get()); ++i)
        expired.push_back(integerCell(reaped, i, 0));
    return expired;
}

std::string PostgresBackend::declaredSpelling(const std::string& column) const {
    std::shared_lock<std::shared_mutex> lock(tablesMutex_);
    const auto found = columnSpelling_.find(column);
    return found == columnSpelling_.end() ? column : found->second;
}

namespace {

// A failed statement of a client query as the refusal it gets.
ServletError queryRefusal(const PGresult* failed, const QueryLimits& limits) {
    const char* state = PQresultErrorField(failed, PG_DIAG_SQLSTATE);
    const char* message = PQresultErrorField(failed, PG_DIAG_MESSAGE_PRIMARY);
    return state && std::string(state) == "57014"
               ? queryTimedOut(limits)
               : queryError(message ? message : "the query failed");
}

// Prepares `sql` as the connection's unnamed statement; throws the refusal
// when the database refuses it.
void prepareQuery(PGconn* connection, const std::string& sql, const QueryLimits& limits) {
    const PgResult prepared(PQprepare(connection, "", sql.c_str(), 0, nullptr));
    if (PQstatus(connection) != CONNECTION_OK)
        throw PostgresError(PQerrorMessage(connection), "", true);
    if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK)
        throw queryRefusal(prepared.get(), limits);
}

// A result column of a client query, as the database describes it.
struct ResultColumn {
    std::string name;
    Oid type;
};

// The result columns of the unnamed statement.
std::vector<ResultColumn> describedColumns(PGconn* connection) {
    const PgResult described(PQdescribePrepared(connection, ""));
    if (PQresultStatus(described.get()) != PGRES_COMMAND_OK)
        throw PostgresError(PQerrorMessage(connection), "", PQstatus(connection) != CONNECTION_OK);
    std::vector<ResultColumn> columns;
    for (int i = 0; i < PQnfields(described.get()); ++i)
        columns.push_back({PQfname(described.get(), i), PQftype(described.get(), i)});
    return columns;
}

// The length of the form `value` is sent in: a text's own (taken without a
// copy), any other type's written by concat (the type's output form); 0 for
// NULL, so that a NULL cell never hides the others from the row's total.
std::string sentLength(const std::string& value, Oid type) {
    constexpr Oid text = 25, varchar = 1043;
    const std::string length = type == text || type == varchar
                                   ? "octet_length(" + value + ")"
                                   : "octet_length(concat(" + value + "))";
    return "coalesce(" + length + ", 0)";
}

// A row of a client query holds at most this many bytes, half the reply
// bound: libpq holds a row whole (and its input buffer may be twice that)
// while the reply under way holds up to the bound.
std::size_t maxRowBytes(const QueryLimits& limits) {
    return limits.maxReplyBytes / 2;
}

// `select` (a statement of result `columns`) wrapped so that the database
// never sends a value longer than `limits.maxValueBytes`, nor a row longer
// than maxRowBytes: such a row comes with every value NULL. Two last columns
// give the longest value's length and the row's. Each layer stands apart
// (OFFSET 0), so that the query's columns are evaluated once.
std::string valueBoundedQuery(const std::string& select, const std::vector<ResultColumn>& columns,
                              const QueryLimits& limits) {
    std::string names, lengths, values, longest, total;
    for (std::size_t i = 1; i <= columns.size(); ++i) {
        const std::string c = "c" + std::to_string(i), l = "l" + std::to_string(i);
        const char* comma = i > 1 ? ", " : "";
        names += comma + c;
        lengths += ", " + sentLength("q." + c, columns[i - 1].type) + " AS " + l;
        longest += comma + ("l." + l);
        total += (i > 1 ? " + l." : "l.") + l + "::bigint";
        values += "CASE WHEN s.tolv_longest > " + std::to_string(limits.maxValueBytes) +
                  " OR s.tolv_total > " + std::to_string(maxRowBytes(limits)) +
                  " THEN NULL ELSE s." + c + " END, ";
    }
    // The newline ends a comment on the query's last line.
    return "SELECT " + values + "s.tolv_longest, s.tolv_total FROM (SELECT l.*, greatest(" +
           longest + ") AS tolv_longest, " + total + " AS tolv_total FROM (SELECT q.*" + lengths +
           " FROM (SELECT * FROM (" + select + "\n) AS q0 OFFSET 0) AS q(" + names +
           ") OFFSET 0) AS l OFFSET 0) AS s";
}

// The query without the semicolons and blanks that may end it.
std::string withoutTrailingSemicolons(const std::string& select) {
    std::size_t end = select.size();
    while (end > 0 &&
           (select[end - 1] == ';' || std::isspace(static_cast<unsigned char>(select[end - 1]))))
        --end;
    return select.substr(0, end);
}

// Prepares `query` wrapped by valueBoundedQuery as the unnamed statement.
// A query that holds a data-modifying WITH cannot stand in a subquery
// (0A000): it is left unwrapped, false, since the read-only transaction
// refuses it before any row is sent. A statement that returns rows but is no
// query (SHOW, EXPLAIN) cannot stand there either (42601, the query itself
// being whole): it is refused as any other statement that is not a SELECT.
// Any other refusal is thrown.
bool prepareValueBounded(PgSession& session, const std::string& query,
                         const std::vector<ResultColumn>& columns, const QueryLimits& limits) {
    PGconn* connection = session.get();
    session.script("SAVEPOINT tolv_unwrapped");
    const PgResult prepared(
        PQprepare(connection, "", valueBoundedQuery(query, columns, limits).c_str(), 0, nullptr));
    if (PQstatus(connection) != CONNECTION_OK)
        throw PostgresError(PQerrorMessage(connection), "", true);
    if (PQresultStatus(prepared.get()) == PGRES_COMMAND_OK)
        return true;
    const char* state = PQresultErrorField(prepared.get(), PG_DIAG_SQLSTATE);
    if (state && std::string(state) == "42601")
        throw notASelect();
    if (!state || std::string(state) != "0A000")
        throw queryRefusal(prepared.get(), limits);
    session.script("ROLLBACK TO SAVEPOINT tolv_unwrapped");
    return false;
}

} // namespace

std::string PostgresBackend::execute(const std::string& select, const QueryLimits& limits,
                                     const ReadableTable&) {
    if (!readers_)
        throw queryError("execute is not available on this database: " + readerProblem_);
    if (select.find('\0') != std::string::npos)
        throw notOneStatement();
    auto session = readers_->acquire();
    PGconn* connection = session->get();
    session->script("BEGIN READ ONLY; SET LOCAL statement_timeout = " +
                    std::to_string(limits.timeoutMilliseconds));
    // Whatever the query did to the session goes with it.
    struct Reset {
        PgPool::Lease& session;
        ~Reset() {
            if (session.discarded())
                return;
            PgResult(PQexec(session->get(), "ROLLBACK"));
            PgResult discarded(PQexec(session->get(), "DISCARD ALL"));
            if (!discarded || PQresultStatus(discarded.get()) != PGRES_COMMAND_OK)
                session.discard();
        }
    } reset{session};
    // The extended protocol takes one statement only. Described on its own,
    // the query is known to be whole (no open parenthesis, quote or comment)
    // before it is wrapped.
    const std::string query = withoutTrailingSemicolons(select);
    prepareQuery(connection, query, limits);
    const std::vector<ResultColumn> described = describedColumns(connection);
    if (described.size() > static_cast<std::size_t>(limits.maxColumns))
        throw queryError("too many columns in result set");
    const bool wrapped =
        !described.empty() && prepareValueBounded(*session, query, described, limits);
    const int sent = wrapped ? PQsendQueryPrepared(connection, "", 0, nullptr, nullptr, nullptr, 0)
                             : PQsendQueryParams(connection, query.c_str(), 0, nullptr, nullptr,
                                                 nullptr, nullptr, 0);
    if (!sent)
        throw PostgresError(PQerrorMessage(connection), "", true);
    PQsetSingleRowMode(connection);

    ResultSetWriter writer(limits.maxReplyBytes);
    std::size_t rows = 0;
    bool named = false;
    std::optional<ServletError> refusal;
    const auto refuse = [&](ServletError error) {
        refusal = std::move(error);
        cancelRunning(connection);
    };
    while (PGresult* raw = PQgetResult(connection)) {
        PgResult result(raw);
        if (refusal)
            continue; // what the cancelled query still sends
        const ExecStatusType status = PQresultStatus(raw);
        if (status == PGRES_EMPTY_QUERY) {
            refusal = emptyQuery();
        } else if (status == PGRES_COPY_OUT || status == PGRES_COPY_IN ||
                   status == PGRES_COPY_BOTH) {
            session.discard(); // a copy ends only when read to its end
            throw notASelect();
        } else if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK &&
                   status != PGRES_FATAL_ERROR && status != PGRES_NONFATAL_ERROR) {
            refusal = notASelect();
        } else if (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR) {
            if (PQstatus(connection) != CONNECTION_OK)
                throw PostgresError(PQerrorMessage(connection), "", true);
            refusal = queryRefusal(raw, limits);
        } else {
            const int columns = static_cast<int>(described.size());
            if (!named) {
                named = true;
                for (const ResultColumn& column : described) {
                    const std::string name = declaredSpelling(column.name);
                    if (!writer.column(name.data(), name.size()))
                        refuse(tooManyBytes(limits));
                }
            }
            if (status == PGRES_TUPLES_OK || refusal)
                continue;
            if (rows++ == limits.maxRows) {
                refuse(tooManyRows(limits));
                continue;
            }
            if (wrapped && integerCell(result, 0, columns) > limits.maxValueBytes)
                refuse(queryError("string or blob too big"));
            else if (wrapped && integerCell(result, 0, columns + 1) >
                                    static_cast<long long>(maxRowBytes(limits)))
                refuse(queryError("a row of the result holds more than " +
                                  std::to_string(maxRowBytes(limits)) + " bytes"));
            else if (!writer.row())
                refuse(tooManyBytes(limits));
            for (int i = 0; i < columns && !refusal; ++i) {
                const bool null = PQgetisnull(raw, 0, i);
                const int size = null ? 0 : PQgetlength(raw, 0, i);
                if (size > limits.maxValueBytes)
                    refuse(queryError("string or blob too big"));
                else if (!writer.cell(null ? "" : PQgetvalue(raw, 0, i),
                                      static_cast<std::size_t>(size)))
                    refuse(tooManyBytes(limits));
            }
        }
    }
    if (PQstatus(connection) != CONNECTION_OK)
        throw PostgresError(PQerrorMessage(connection), "", true);
    if (refusal)
        throw *refusal;
    return writer.finish();
}

ResultTable PostgresBackend::read(const std::string& sql, const ReadParameters& parameters,
                                  const QueryLimits& limits) {
    auto session = writers_.acquire();
    PgTransaction transaction(*session, "BEGIN READ ONLY; SET LOCAL statement_timeout = " +
                                            std::to_string(limits.timeoutMilliseconds));
    PgResult result;
    try {
        result = session->run(foldQuotedNames(sql), parameters);
    } catch (const PostgresError& e) {
        if (e.sqlState() == "57014")
            throw queryTimedOut(limits);
        throw;
    }
    BoundedResult table(limits);
    const int columns = PQnfields(result.get());
    for (int i = 0; i < columns; ++i)
        table.addColumn(declaredSpelling(PQfname(result.get(), i)));
    for (int r = 0; r < PQntuples(result.get()); ++r) {
        std::vector<std::optional<std::string>> row;
        for (int i = 0; i < columns; ++i) {
            if (PQgetisnull(result.get(), r, i))
                row.emplace_back();
            else
                row.emplace_back(textCell(result, r, i));
        }
        table.addRow(std::move(row));
    }
    return table.take();
}

std::unordered_set<long long> PostgresBackend::activeProducers(const std::vector<long long>& ids) {
    std::string list = "{";
    for (std::size_t i = 0; i < ids.size(); ++i)
        list += (i > 0 ? "," : "") + std::to_string(ids[i]);
    auto session = writers_.acquire();
    const PgResult found = session->run(
        "SELECT id FROM tolv_producer p WHERE id = ANY($1::integer[]) AND " TOLV_ALIVE("p"),
        {list + "}"});
    std::unordered_set<long long> active;
    for (int i = 0; i < PQntuples(found.get()); ++i)
        active.insert(integerCell(found, i, 0));
    return active;
}

std::vector<ProducerSummary> PostgresBackend::producers(long long beforeId, std::size_t limit) {
    auto session = writers_.acquire();
    const PgResult found = session->run(
        "SELECT id, table_name, predicate, termination_interval, termination_interval - (" TOLV_NOW
        " - last_activity), buffer_size, next_seq - kept_from FROM tolv_producer p WHERE ($1 < 0 "
        "OR id < $1) AND " TOLV_ALIVE("p") " ORDER BY id DESC LIMIT $2",
        {std::to_string(beforeId), std::to_string(limit)});
    std::vector<ProducerSummary> summaries;
    for (int i = 0; i < PQntuples(found.get()); ++i) {
        summaries.push_back({integerCell(found, i, 0), textCell(found, i, 1), textCell(found, i, 2),
                             integerCell(found, i, 3), integerCell(found, i, 4),
                             integerCell(found, i, 5), integerCell(found, i, 6)});
    }
    return summaries;
}

std::size_t PostgresBackend::activeProducerCount() {
    auto session = writers_.acquire();
    const PgResult counted =
        session->script("SELECT count(*) FROM tolv_producer p WHERE " TOLV_ALIVE("p"));
    return static_cast<std::size_t>(integerCell(counted, 0, 0));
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
    std::unique_lock<std::shared_mutex> lock(tablesMutex_);
    const auto found = tables_.find(toLower(name));
    if (found != tables_.end())
        found->second.owner.clear();
}

} // namespace servlet
} // namespace vrk
