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
           "n) WHERE p.first + u.n - 1 >= p.kept RETURNING " + rowBytes(table, "") + " AS b),"
           " dropped AS (DELETE FROM " +
           name + " d USING p WHERE d." + storedName(producerColumn) +
           " = $1 AND d.rowid >= p.kept - $2 AND d.rowid < p.kept RETURNING " + rowBytes(table, "d.") +
           " AS b)"
           " SELECT (SELECT count(*) FROM p), (SELECT count(*) FROM added), (SELECT count(*) FROM "
           "dropped), (SELECT coalesce(sum(b), 0) FROM added), (SELECT coalesce(sum(b), 0) FROM "
           "dropped)";
}

std::size_t PostgresBackend::insert(long long producerId, const TableDeclaration& table,
                                    const std::vector<const Row*>& rows, const RowBudget& budget) {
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
        PgTransaction transaction(*session);
        if (!budget.owner.empty())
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
    return rows.size();
}

} // namespace servlet
} // namespace vrk
