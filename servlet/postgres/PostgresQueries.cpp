// The PostgreSQL backend's reads: client queries as the reader role, own reads, status views.
#include "postgres/PostgresBackend.h"

#include "postgres/PostgresSql.h"

#include <cctype>

namespace vrk {
namespace servlet {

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
    // The reader role for this transaction only. The query is one statement
    // of the extended protocol, run once; the reader may not call set_config
    // nor use a language of DO blocks, so that no statement of the query's
    // can RESET ROLE and go on as the servlet's role.
    session->script("BEGIN READ ONLY; SET LOCAL statement_timeout = " +
                    std::to_string(limits.timeoutMilliseconds) + "; SET LOCAL ROLE " +
                    quoted(readerRole_));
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

std::vector<ProducerSummary> PostgresBackend::producers(long long beforeId, std::size_t limit,
                                                       const std::optional<std::string>& owner) {
    auto session = writers_.acquire();
    const PgResult found = session->run(
        "SELECT id, table_name, predicate, termination_interval, termination_interval - (" TOLV_NOW
        " - last_activity), buffer_size, next_seq - kept_from FROM tolv_producer p WHERE ($1 < 0 "
        "OR id < $1) AND ($3::text IS NULL OR owner = $3) AND " TOLV_ALIVE("p")
        " ORDER BY id DESC LIMIT $2",
        {std::to_string(beforeId), std::to_string(limit), owner});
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

} // namespace servlet
} // namespace vrk
