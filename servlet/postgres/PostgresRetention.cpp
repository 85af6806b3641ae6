// The PostgreSQL backend's retention: the rows of old runs, removed a few hundred at a time in
// short transactions, one servlet at a time (a session-level advisory lock held for the pass).
// Deleted rows leave dead tuples that autovacuum makes free for later inserts.
#include "postgres/PostgresBackend.h"

#include "postgres/PostgresSql.h"

#include <cstdlib>

namespace vrk {
namespace servlet {

namespace {

// The right to remove, held by a connection that holds the lock.
class PgRetentionTurn : public RetentionTurn {
public:
    explicit PgRetentionTurn(PgPool::Lease lease) : lease_(std::move(lease)) {}
    ~PgRetentionTurn() override {
        try {
            lease_->script(retentionUnlock);
        } catch (const std::exception&) {
            lease_.discard(); // closing the connection lets go of the lock
        }
    }

private:
    PgPool::Lease lease_;
};

// The producers as a bigint[] literal.
std::string idArray(const std::vector<long long>& ids) {
    std::string out = "{";
    for (long long id : ids)
        out += (out.size() > 1 ? "," : "") + std::to_string(id);
    return out + "}";
}

// DELETE of at most $2 rows of `table` stored by the producers $1, of the key $3, $4, $5 when
// `keyed`: the rows found by the producers' (or the key's) index, deleted by their ctid.
std::string deleteSql(const std::string& table, bool keyed) {
    const std::string name = storedName(table);
    return "DELETE FROM " + name + " WHERE ctid = ANY(ARRAY(SELECT ctid FROM " + name +
           " WHERE " + storedName(producerColumn) + " = ANY($1::bigint[])" +
           (keyed ? " AND \"quibdatabasehost\" = $3 AND \"quibdatabasename\" = $4 AND "
                    "\"quibjobid\" = $5"
                  : "") +
           " LIMIT $2))";
}

std::size_t removeRows(PgSession& session, const std::string& table, const RunRemoval* removal,
                       const std::string& ids, std::size_t limit) {
    PgParameters parameters{ids, std::to_string(limit)};
    if (removal) {
        parameters.insert(parameters.end(), {removal->host, removal->name, removal->jobId});
    }
    const PgResult removed = session.run(deleteSql(table, removal != nullptr), parameters);
    return std::strtoull(PQcmdTuples(removed.get()), nullptr, 10);
}

} // namespace

std::unique_ptr<RetentionTurn> PostgresBackend::retentionTurn() {
    PgPool::Lease lease = writers_.acquire();
    const PgResult taken = lease->script(retentionLock);
    if (textCell(taken, 0, 0) != "t")
        return nullptr;
    return std::make_unique<PgRetentionTurn>(std::move(lease));
}

RunRowsRemoved PostgresBackend::removeRunRows(RunRemoval& removal, std::size_t maxRows) {
    const std::string all = idArray(removal.producers);
    const std::string own = idArray(removal.ownProducers);
    auto session = writers_.acquire();
    PgTransaction transaction(*session);
    // An inactive producer never becomes active again, so no lock is needed. The tables are
    // those the database held when the pass began: one dropped since fails this call.
    const PgResult alive = session->run(
        "SELECT count(*) FROM tolv_producer p WHERE id = ANY($1::bigint[]) AND " TOLV_ALIVE("p"),
        {all});
    if (integerCell(alive, 0, 0) > 0) {
        RunRowsRemoved refused;
        refused.refused = true;
        return refused;
    }
    const auto [done, tablesDone] = removeRunRowsBy(
        removal, maxRows, [&](const std::string& table, bool keyed, std::size_t limit) {
            return removeRows(*session, table, keyed ? &removal : nullptr, keyed ? all : own,
                              limit);
        });
    if (done.finished && !removal.ownProducers.empty()) {
        // Nothing of these producers is left: their ids may be drawn again.
        session->run("DELETE FROM tolv_issued_id WHERE id = ANY($1::bigint[]) AND id NOT IN "
                     "(SELECT id FROM tolv_producer)",
                     {own});
    }
    transaction.commit();
    removal.otherTablesDone = tablesDone;
    return done;
}

} // namespace servlet
} // namespace vrk
