// The PostgreSQL backend's inserts: one statement renews the lease, stores and trims the rows.
#include "postgres/PostgresBackend.h"

#include "postgres/PostgresSql.h"

namespace vrk {
namespace servlet {

namespace {

ServletError refusedValue(const PostgresError& e) {
    return ServletError("TableException", std::string("the database refused a value: ") + e.what());
}

// The bytes a row of `table` holds, its columns named with `prefix`: its values' text forms.
std::string rowBytes(const TableDeclaration& table, const std::string& prefix) {
    std::string sum;
    for (const auto& column : table.columns) {
        sum += (sum.empty() ? "" : " + ") +
               ("coalesce(octet_length(" + prefix + storedName(column.name) + "::text), 0)");
    }
    return sum;
}

} // namespace

// $1 the producer, $2 the row count, $3... one text[] per column. The update
// renews the lease and takes the sequence numbers [next_seq, next_seq + $2);
// rows below the new kept_from fall out: those of earlier requests lie in
// [kept_from - $2, kept_from), and rows of this request below it are never
// written.
namespace {

// The statement for `table` in `cache`, made by `make` the first time.
std::string cachedStatement(std::shared_mutex& mutex, std::unordered_map<std::string, std::string>& cache,
                            const TableDeclaration& table, std::string (*make)(const TableDeclaration&)) {
    const std::string key = toLower(table.name);
    {
        std::shared_lock<std::shared_mutex> lock(mutex);
        const auto found = cache.find(key);
        if (found != cache.end())
            return found->second;
    }
    const std::string sql = make(table);
    std::unique_lock<std::shared_mutex> lock(mutex);
    cache.emplace(key, sql);
    return sql;
}

} // namespace

std::string PostgresBackend::insertSql(const TableDeclaration& table) {
    return cachedStatement(tablesMutex_, insertSql_, table, &insertStatement);
}

std::string PostgresBackend::storeSql(const TableDeclaration& table) {
    return cachedStatement(tablesMutex_, storeSql_, table, &storeStatement);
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
           "n) WHERE p.first + u.n - 1 >= p.kept RETURNING " + rowBytes(table, "") + " AS b),"
           " dropped AS (DELETE FROM " +
           name + " d USING p WHERE d." + storedName(producerColumn) +
           " = $1 AND d.rowid >= p.kept - $2 AND d.rowid < p.kept RETURNING " + rowBytes(table, "d.") +
           " AS b)"
           " SELECT (SELECT count(*) FROM p), (SELECT count(*) FROM added), (SELECT count(*) FROM "
           "dropped), (SELECT coalesce(sum(b), 0) FROM added), (SELECT coalesce(sum(b), 0) FROM "
           "dropped)";
}

// The producer's row is locked first (p), without waiting: a statement reads
// the rows committed when it began, so one that waited for another request of
// the producer would miss the rows that request stored. The new rows (u) and those that fall
// out of the buffer (gone) are measured before anything is written, and
// every write waits for the bound (ok). The deletion names the range of gone
// rather than joining it: a join may be planned (in the generic plan of the
// prepared statement) as a scan of every index entry of the producer, dead
// ones included, a cost growing with the producer's history.
std::string PostgresBackend::storeStatement(const TableDeclaration& table) {
    const std::string name = storedName(table.name);
    const std::string producer = storedName(producerColumn);
    std::string columns, values, arrays, aliases, cast, castBytes;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        const std::string alias = "c" + std::to_string(i);
        columns += storedName(table.columns[i].name) + ", ";
        values += "u." + alias + ", ";
        cast += "a." + alias + "::" + columnType(table.columns[i].type) + " AS " + alias + ", ";
        arrays += (i > 0 ? ", $" : "$") + std::to_string(i + 3) + "::text[]";
        aliases += alias + ", ";
        castBytes += (castBytes.empty() ? "" : " + ") + ("coalesce(octet_length(u." + alias + "::text), 0)");
    }
    const std::string limit = "$" + std::to_string(table.columns.size() + 3) + "::bigint";
    return "WITH p AS (SELECT t.id, t.next_seq AS first, greatest(t.kept_from, t.next_seq + $2 - "
           "t.buffer_size) AS kept, t.stored_bytes FROM tolv_producer t WHERE t.id = $1 AND " TOLV_ALIVE("t")
           " FOR UPDATE NOWAIT),"
           " u AS (SELECT " + cast + "p.first + a.n - 1 AS seq FROM p, unnest(" + arrays +
           ") WITH ORDINALITY AS a(" + aliases + "n) WHERE p.first + a.n - 1 >= p.kept),"
           " gone AS (SELECT d.rowid AS seq, " + rowBytes(table, "d.") + " AS b FROM " + name +
           " d, p WHERE d." + producer + " = $1 AND d.rowid >= p.kept - $2 AND d.rowid < p.kept),"
           " change AS (SELECT (SELECT coalesce(sum(" + (castBytes.empty() ? "0" : castBytes) +
           "), 0) FROM u) - (SELECT coalesce(sum(b), 0) FROM gone) AS bytes),"
           " ok AS (SELECT p.id FROM p, change WHERE " + limit + " = 0 OR p.stored_bytes + change.bytes <= " +
           limit + "),"
           " added AS (INSERT INTO " + name + " (" + columns + producer + ", rowid) SELECT " + values +
           "$1, u.seq FROM u, ok RETURNING 1),"
           " dropped AS (DELETE FROM " + name + " d USING p, ok WHERE d." + producer +
           " = $1 AND d.rowid >= p.kept - $2 AND d.rowid < p.kept RETURNING 1),"
           " renewed AS (UPDATE tolv_producer t SET last_activity = " TOLV_NOW ", next_seq = p.first + $2,"
           " kept_from = p.kept, stored_bytes = t.stored_bytes + change.bytes FROM p, change, ok WHERE t.id = p.id"
           " RETURNING 1)"
           " SELECT (SELECT count(*) FROM p), (SELECT count(*) FROM ok), (SELECT count(*) FROM added),"
           " (SELECT count(*) FROM dropped), (SELECT p.stored_bytes + change.bytes FROM p, change)";
}

namespace {

const char* const lockNotAvailable = "55P03";

// Runs the store statement; when another transaction holds the producer's
// row, waits for it in a transaction of its own and runs the statement again
// there, reading what that transaction committed.
PgResult storeInTurn(PgSession& session, const std::string& sql, const PgParameters& parameters) {
    try {
        return session.run(sql, parameters);
    } catch (const PostgresError& e) {
        if (e.sqlState() != lockNotAvailable)
            throw;
    }
    PgTransaction transaction(session);
    session.run("SELECT 1 FROM tolv_producer WHERE id = $1 FOR UPDATE", {parameters[0]});
    PgResult stored = session.run(sql, parameters);
    transaction.commit();
    return stored;
}

} // namespace

std::size_t PostgresBackend::insert(long long producerId, const TableDeclaration& table,
                                    const std::vector<const Row*>& rows, const RowBudget& budget) {
    PgParameters parameters{std::to_string(producerId), std::to_string(rows.size())};
    std::vector<const std::optional<std::string>*> column(rows.size());
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        for (std::size_t r = 0; r < rows.size(); ++r)
            column[r] = &(*rows[r])[c].text;
        parameters.push_back(pgArray(column));
    }
    if (!budget.owner.empty() && budget.ownerBytes > 0)
        return insertWithinOwnersBudget(producerId, table, parameters, budget, rows.size());
    parameters.push_back(std::to_string(budget.producerBytes));
    const std::string sql = storeSql(table);
    auto session = writers_.acquire();
    try {
        const PgResult stored = storeInTurn(*session, sql, parameters);
        if (integerCell(stored, 0, 0) == 0)
            throw unknownProducer(producerId);
        if (integerCell(stored, 0, 1) == 0)
            throw tooManyRowBytes("the producer's", budget.producerBytes);
    } catch (const PostgresError& e) {
        if (e.sqlState().rfind("22", 0) == 0)
            throw refusedValue(e);
        throw;
    }
    return rows.size();
}

// With an owner's budget: the owner's producers are summed under an advisory
// lock of the owner, in a transaction that takes the rows back when the sum
// exceeds the budget.
std::size_t PostgresBackend::insertWithinOwnersBudget(long long producerId, const TableDeclaration& table,
                                                      const PgParameters& parameters,
                                                      const RowBudget& budget, std::size_t rowCount) {
    const std::string sql = insertSql(table);
    auto session = writers_.acquire();
    try {
        PgTransaction transaction(*session);
        session->run("SELECT pg_advisory_xact_lock(763008104, hashtext($1))", {budget.owner});
        const PgResult stored = session->run(sql, parameters);
        if (integerCell(stored, 0, 0) == 0)
            throw unknownProducer(producerId);
        const long long bytes = integerCell(stored, 0, 3) - integerCell(stored, 0, 4);
        // The owner's sum as it was before this statement's change.
        const PgResult kept = session->run(
            "UPDATE tolv_producer SET stored_bytes = stored_bytes + $2 WHERE id = $1 RETURNING "
            "stored_bytes, (SELECT coalesce(sum(stored_bytes), 0) FROM tolv_producer WHERE owner "
            "= $3)",
            {std::to_string(producerId), std::to_string(bytes), budget.owner});
        checkRowBudget(budget, integerCell(kept, 0, 0), integerCell(kept, 0, 1) + bytes);
        transaction.commit();
    } catch (const PostgresError& e) {
        if (e.sqlState().rfind("22", 0) == 0)
            throw refusedValue(e);
        throw;
    }
    return rowCount;
}

} // namespace servlet
} // namespace vrk
