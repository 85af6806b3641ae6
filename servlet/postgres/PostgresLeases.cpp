// The PostgreSQL backend's producers: registration, leases, the heartbeat and reaping.
#include "postgres/PostgresBackend.h"

#include "postgres/PostgresSql.h"

namespace vrk {
namespace servlet {

// Keeps the rows of tolv_producer, from registration through lease renewal to removal. Requests
// that name a producer test its lease inside the statement that reads or changes the row, so an
// expired producer gets the same answer as an unknown one, even before it is reaped. Looking a
// producer up does not renew its lease; touching it or changing its settings does. Registering,
// destroying and reaping also stamp the table's last_used.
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
        // Taken before the lookup, so that no other servlet can declare the same table between
        // heldTable and createTable.
        session->script(declarationLock);
        const auto held = heldTable(*session, registration.table.name);
        if (held && !sameColumns(held->columns, registration.table.columns))
            throw tableConflict(registration.table.name, *held);
        if (!held)
            createTable(*session, registration.table);
    }
    // Held while counting and inserting, so that two registrations cannot both pass the quota on
    // the same count.
    session->script(registrationLock);
    // Expired producers not yet reaped count too, as there is no lease test here. The coalesce
    // covers an empty table, where sum gives NULL.
    const PgResult counted =
        session->run("SELECT count(*), count(*) FILTER (WHERE owner = $1), "
                     "coalesce(sum(octet_length(predicate) + octet_length(table_name)), 0) "
                     "FROM tolv_producer",
                     {registration.owner});
    checkProducerQuota(registration, {static_cast<std::size_t>(integerCell(counted, 0, 0)),
                                      static_cast<std::size_t>(integerCell(counted, 0, 1)),
                                      static_cast<std::size_t>(integerCell(counted, 0, 2))});
    // An id already issued conflicts and returns no row, so the draw reports false. Destroying and
    // reaping leave tolv_issued_id alone, so an id stays taken after its producer is gone.
    const long long id = issueProducerId([&session, &registration](long long drawn) {
        const PgResult issued = session->run(
            "INSERT INTO tolv_issued_id (id, owner) VALUES ($1, $2) ON CONFLICT DO NOTHING "
            "RETURNING id",
            {std::to_string(drawn), registration.owner});
        return PQntuples(issued.get()) == 1;
    });
    // next_seq and kept_from start equal, so their difference, the number of rows kept, is 0.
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
    // Only after the commit, so that a declaration rolled back is not remembered.
    if (registration.declare)
        remember(registration.table);
    return id;
}

ProducerState PostgresBackend::touch(long long producerId) {
    auto session = writers_.acquire();
    // The row is locked and its last_activity read in `old` first, because RETURNING on the
    // updated row would give the new time.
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
    // WHERE sees the row as it was, so the lease is judged by the old interval; the new one runs
    // from now.
    const PgResult changed = session->run(
        "UPDATE tolv_producer p SET termination_interval = $2, last_activity = " TOLV_NOW
        " WHERE id = $1 AND " TOLV_ALIVE("p") " RETURNING 1",
        {std::to_string(producerId), std::to_string(milliseconds)});
    if (PQntuples(changed.get()) == 0)
        throw unknownProducer(producerId);
}

void PostgresBackend::setBufferSize(long long producerId, long long size) {
    // This lookup returns its connection before the one below is acquired, so the request never
    // holds two. The lease may end in between, so the update tests it again.
    const std::optional<ProducerRecord> producer = findProducer(producerId);
    if (!producer)
        throw unknownProducer(producerId);
    const std::string name = storedName(producer->table);
    const std::optional<TableDeclaration> table = findTable(producer->table);
    // The leading 0 keeps the sum valid without columns, and a NULL value adds 0 instead of making
    // the whole sum NULL.
    std::string bytes = "0";
    for (const auto& column : table ? table->columns : std::vector<ColumnDeclaration>())
        bytes += " + coalesce(octet_length(d." + storedName(column.name) + "::text), 0)";
    auto session = writers_.acquire();
    PgTransaction transaction(*session);
    // With next_seq 101, kept_from 1 and a new size of 30, kept_from becomes 71: rows 1 to 70 go
    // and 71 to 100 stay. With size 200, greatest keeps 1 and nothing is deleted.
    const PgResult changed = session->run(
        "WITH p AS (UPDATE tolv_producer p SET buffer_size = $2, last_activity = " TOLV_NOW
        ", kept_from = greatest(kept_from, next_seq - $2) WHERE id = $1 AND " TOLV_ALIVE(
            "p") " RETURNING kept_from AS kept), dropped AS (DELETE FROM " +
            name + " d USING p WHERE d." + storedName(producerColumn) +
            " = $1 AND d.rowid < p.kept RETURNING " + bytes + " AS b)"
            " SELECT (SELECT count(*) FROM p), (SELECT coalesce(sum(b), 0) FROM dropped)",
        {std::to_string(producerId), std::to_string(size)});
    // The outer SELECT gives one row even when no producer matched, so the count is tested, not
    // the number of rows.
    if (integerCell(changed, 0, 0) == 0)
        throw unknownProducer(producerId);
    // A statement of its own, since PostgreSQL does not update one row twice in a single
    // statement. The shared transaction keeps the byte count in step with the deleted rows.
    session->run("UPDATE tolv_producer SET stored_bytes = stored_bytes - $2 WHERE id = $1",
                 {std::to_string(producerId), textCell(changed, 0, 1)});
    transaction.commit();
}

void PostgresBackend::destroy(long long producerId) {
    auto session = writers_.acquire();
    // PostgreSQL runs `used` to its end although the final SELECT does not read it. The producer's
    // stored rows are left in the published table.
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
        // Must come before the reaping, which would otherwise count the silence. One second, a
        // normal beat, is left out of the credit: a gap of 61000 moves the times on by 60000.
        // least() stops a recently active producer from getting a time in the future.
        session->run("UPDATE tolv_producer SET last_activity = least(" TOLV_NOW
                     ", last_activity + $1::bigint)",
                     {std::to_string(gap - 1000)});
    }
    // A producer whose row a request holds is skipped and left for a later pass.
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

} // namespace servlet
} // namespace vrk
