// The record of check states and alerts in PostgreSQL: one servlet of those sharing the database
// holds a session advisory lock on a connection of its own and records and delivers through it.
#include "postgres/PostgresAlerts.h"

#include "postgres/PostgresBackend.h"
#include "postgres/PostgresSql.h"
#include "store/AlertSql.h"

namespace vrk {
namespace servlet {

// A check's latest state is one row of tolv_check_state; an alert is a row of tolv_alert, and each
// of its channels a row of tolv_delivery whose alert column holds the alert's seq. A NULL
// next_attempt means that no further try is planned, so the partial index on it covers only the
// rows due() looks for.
const char* const postgresAlertSchema =
    "CREATE TABLE IF NOT EXISTS tolv_check_state (host text NOT NULL, name text NOT NULL,"
    " state text NOT NULL, reason text NOT NULL, since bigint NOT NULL,"
    " alerted text NOT NULL DEFAULT '', PRIMARY KEY (host, name));"
    "CREATE TABLE IF NOT EXISTS tolv_alert (seq bigserial PRIMARY KEY, id text NOT NULL UNIQUE,"
    " created bigint NOT NULL, host text NOT NULL, name text NOT NULL, kind text NOT NULL,"
    " state text NOT NULL, document text NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tolv_delivery (id bigserial PRIMARY KEY, alert bigint NOT NULL,"
    " channel text NOT NULL, attempts integer NOT NULL DEFAULT 0, next_attempt bigint,"
    " delivered bigint, last_error text NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS tolv_alert_name ON tolv_alert (host, name, seq);"
    "CREATE INDEX IF NOT EXISTS tolv_delivery_alert ON tolv_delivery (alert);"
    "CREATE INDEX IF NOT EXISTS tolv_delivery_due ON tolv_delivery (next_attempt)"
    " WHERE next_attempt IS NOT NULL;"
    "REVOKE ALL ON tolv_check_state, tolv_alert, tolv_delivery FROM PUBLIC;";

namespace {

// The try form answers at once with t or f instead of waiting for the holder. Being a session lock
// it outlives transactions, and both statements must name the same key.
constexpr const char* recordingLock = "SELECT pg_try_advisory_lock(7630081004)";
constexpr const char* recordingUnlock = "SELECT pg_advisory_unlock(7630081004)";

std::optional<std::string> number(const std::optional<long long>& value) {
    if (!value)
        return std::nullopt;
    return std::to_string(*value);
}

// libpq gives a NULL cell out as an empty string, so NULL is asked for before the cell is read as
// a number.
std::optional<long long> nullableInteger(const PgResult& result, int row, int column) {
    if (PQgetisnull(result.get(), row, column))
        return std::nullopt;
    return integerCell(result, row, column);
}

StorageError notRecording() {
    return StorageError("another servlet records the checks of this database", true);
}

} // namespace

// The log keeps a reference to writers_, so it must not outlive this backend.
std::unique_ptr<AlertLog> PostgresBackend::openAlertLog() {
    return std::make_unique<PostgresAlertLog>(conninfo_, writers_);
}

PostgresAlertLog::~PostgresAlertLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!holding_ || !session_)
        return;
    // An exception leaving a destructor would end the program, so a failed unlock is swallowed
    // here.
    try {
        session_->script(recordingUnlock);
    } catch (const PostgresError&) {
        // The connection is gone, and the lock with it.
    }
}

// Each call moves one step on: a holder tests its connection, a servlet without a session
// connects, and one with a session but no lock tries again on the same connection. A failure drops
// session and lock together, so the next call starts with a new connection.
bool PostgresAlertLog::leading() {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        if (holding_) {
            session_->script("SELECT 1"); // the lock lives as long as this connection
            return true;
        }
        if (!session_) {
            // The connection stays outside the pool, since a pooled one would carry the session
            // lock along to its next borrower.
            session_ = std::make_unique<PgSession>(connectTo(conninfo_), 0);
            session_->script("SET statement_timeout = '10s'");
        }
        // Reached only while the lock is not held: PostgreSQL counts repeated takings by one
        // session, and a second one would need a second unlock.
        const PgResult taken = session_->script(recordingLock);
        holding_ = textCell(taken, 0, 0) == "t";
        // Counts takings, not calls: a lock taken, lost with its connection and taken again moves
        // tenure_ from 1 to 2, while calls that find it still held leave it alone.
        if (holding_)
            ++tenure_;
    } catch (const PostgresError&) {
        session_.reset();
        holding_ = false;
    }
    return holding_;
}

unsigned long PostgresAlertLog::tenure() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tenure_;
}

PgSession& PostgresAlertLog::holder() {
    if (!holding_ || !session_)
        throw notRecording();
    return *session_;
}

// Keeps mutex_ for the whole of `work`, so that statements of two threads cannot mix within one
// transaction on the shared connection. `work` must not call a method that locks mutex_ again. The
// return type is deduced, so this definition has to stand above its callers.
template <typename Work>
auto PostgresAlertLog::asHolder(const Work& work) {
    std::lock_guard<std::mutex> lock(mutex_);
    PgSession& session = holder();
    try {
        return work(session);
    } catch (const PostgresError&) {
        // A statement refused on a live connection leaves the lock in place; only a lost
        // connection ends the holding. The caller gets the error either way.
        if (PQstatus(session.get()) != CONNECTION_OK) {
            session_.reset();
            holding_ = false;
        }
        throw;
    }
}

// Reads through the pool, so a servlet that does not hold the lock can call it too.
std::vector<RecordedCheck> PostgresAlertLog::checks() {
    auto session = pool_.acquire();
    const PgResult rows =
        session->script("SELECT host, name, state, reason, since, alerted FROM tolv_check_state");
    std::vector<RecordedCheck> out;
    for (int i = 0; i < PQntuples(rows.get()); ++i) {
        out.push_back({textCell(rows, i, 0), textCell(rows, i, 1), textCell(rows, i, 2),
                       textCell(rows, i, 3), integerCell(rows, i, 4), textCell(rows, i, 5)});
    }
    return out;
}

// State, alert and deliveries are written in one transaction: if any statement throws, the
// PgTransaction rolls all of them back on its way out.
void PostgresAlertLog::record(const RecordedChange& change) {
    asHolder([&](PgSession& session) {
        const RecordedCheck& check = change.check;
        PgTransaction transaction(session);
        session.run("INSERT INTO tolv_check_state (host, name, state, reason, since, alerted)"
                    " VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (host, name) DO UPDATE SET"
                    " state = $3, reason = $4, since = $5, alerted = $6",
                    {check.host, check.name, check.state, check.reason,
                     std::to_string(check.since), check.alerted});
        if (change.alert) {
            const NewAlert& alert = *change.alert;
            // The generated seq is needed for the delivery rows below. An id already recorded
            // breaks the UNIQUE rule, which undoes the state change as well.
            const PgResult seq = session.run(
                "INSERT INTO tolv_alert (id, created, host, name, kind, state, document)"
                " VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING seq",
                {alert.id, std::to_string(check.since), check.host, check.name, alert.kind,
                 alert.state, alert.document});
            // The first try is set to the time of the change, so a delivery is due from then on.
            // An alert without channels is recorded with no deliveries.
            for (const std::string& channel : alert.channels) {
                session.run("INSERT INTO tolv_delivery (alert, channel, next_attempt)"
                            " VALUES ($1, $2, $3)",
                            {textCell(seq, 0, 0), channel, std::to_string(check.since)});
            }
        }
        transaction.commit();
    });
}

// Earliest first, with the bound included: a next_attempt of 100 is due at 100, not at 99. Nothing
// is marked as taken, so a row comes back on each call until attempted() changes its next_attempt.
std::vector<DueDelivery> PostgresAlertLog::due(long long now, std::size_t limit) {
    return asHolder([&](PgSession& session) {
        const PgResult rows = session.run(
            "SELECT d.id, a.id, a.kind, d.channel, a.document, d.attempts, a.created"
            " FROM tolv_delivery d JOIN tolv_alert a ON a.seq = d.alert"
            " WHERE d.next_attempt IS NOT NULL AND d.next_attempt <= $1"
            " ORDER BY d.next_attempt, d.id LIMIT $2",
            {std::to_string(now), std::to_string(limit)});
        std::vector<DueDelivery> out;
        for (int i = 0; i < PQntuples(rows.get()); ++i) {
            out.push_back({integerCell(rows, i, 0), textCell(rows, i, 1), textCell(rows, i, 2),
                           textCell(rows, i, 3), textCell(rows, i, 4),
                           static_cast<int>(integerCell(rows, i, 5)), integerCell(rows, i, 6)});
        }
        return out;
    });
}

std::optional<long long> PostgresAlertLog::nextDue() {
    return asHolder([&](PgSession& session) {
        const PgResult rows = session.script(
            "SELECT min(next_attempt) FROM tolv_delivery WHERE next_attempt IS NOT NULL");
        // min() over no rows still gives one row, holding NULL, so cell 0, 0 exists and an empty
        // queue becomes nullopt.
        return nullableInteger(rows, 0, 0);
    });
}

// Success clears next_attempt and the error and stores the time. A failure with retryAt 560 sets
// next_attempt to 560 and leaves delivered NULL; a failure without retryAt leaves both NULL, which
// ends the tries.
void PostgresAlertLog::attempted(long long delivery, const DeliveryAttempt& attempt) {
    asHolder([&](PgSession& session) {
        session.run("UPDATE tolv_delivery SET attempts = attempts + 1, next_attempt = $2,"
                    " delivered = $3, last_error = $4 WHERE id = $1",
                    {std::to_string(delivery),
                     number(attempt.delivered ? std::nullopt : attempt.retryAt),
                     number(attempt.delivered ? std::optional<long long>(attempt.at)
                                              : std::nullopt),
                     attempt.delivered ? std::string() : attempt.error});
    });
}

std::vector<HeldAlert> PostgresAlertLog::held() {
    return asHolder([&](PgSession& session) {
        const PgResult rows = session.script(heldAlertsQuery);
        std::vector<HeldAlert> out;
        for (int i = 0; i < PQntuples(rows.get()); ++i)
            out.push_back({textCell(rows, i, 0), textCell(rows, i, 1), textCell(rows, i, 2)});
        return out;
    });
}

// Pages run from newest to oldest and `before` is exclusive: with alerts 7, 6 and 5 and a limit of
// 2, the first call gives 7 and 6, and before = 6 then gives 5. Without `before`, the largest
// 64-bit value stands in as the bound.
std::vector<AlertView> PostgresAlertLog::alerts(std::optional<long long> before,
                                                std::size_t limit, AlertsListed listed) {
    auto session = pool_.acquire();
    const PgResult rows = session->run(
        "SELECT seq, id, created, host, name, kind, state, document FROM tolv_alert"
        " WHERE seq < $1 AND ($3 = 0 OR EXISTS (" + std::string(undeliveredOfAlert) +
        ")) ORDER BY seq DESC LIMIT $2",
        {std::to_string(before.value_or(INT64_MAX)), std::to_string(limit),
         listed == AlertsListed::undelivered ? "1" : "0"});
    std::vector<AlertView> out;
    for (int i = 0; i < PQntuples(rows.get()); ++i) {
        out.push_back({integerCell(rows, i, 0), textCell(rows, i, 1), integerCell(rows, i, 2),
                       textCell(rows, i, 3), textCell(rows, i, 4), textCell(rows, i, 5),
                       textCell(rows, i, 6), textCell(rows, i, 7), {}});
    }
    // One query for each alert, its text constant so that the session prepares it once. No
    // transaction spans them, so a delivery may show a later state than at the time the alerts
    // were listed.
    for (AlertView& alert : out) {
        const PgResult deliveries = session->run(
            "SELECT channel, attempts, delivered, next_attempt, last_error FROM tolv_delivery"
            " WHERE alert = $1 ORDER BY id",
            {std::to_string(alert.sequence)});
        for (int i = 0; i < PQntuples(deliveries.get()); ++i) {
            DeliveryView view;
            view.channel = textCell(deliveries, i, 0);
            view.attempts = static_cast<int>(integerCell(deliveries, i, 1));
            view.delivered = nullableInteger(deliveries, i, 2);
            view.nextAttempt = nullableInteger(deliveries, i, 3);
            view.lastError = textCell(deliveries, i, 4);
            // A delivery time decides first, then a planned try: NULL and 560 give "pending", NULL
            // and NULL give "undelivered".
            view.state = view.delivered ? "delivered" : view.nextAttempt ? "pending" : "undelivered";
            alert.deliveries.push_back(std::move(view));
        }
    }
    return out;
}

} // namespace servlet
} // namespace vrk
