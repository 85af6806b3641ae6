// The record of check states and alerts in the SQLite file: written through the backend's writer
// connection, a state and its alert in one IMMEDIATE transaction.
#include "sqlite/SqliteAlerts.h"

#include "sqlite/SqliteBackend.h"
#include "store/AlertSql.h"

namespace vrk {
namespace servlet {

namespace {

// Keeps the current state of each check, the alerts raised and one delivery row per alert and
// channel. record() stores a state and queues its alert's deliveries; nextDue() and due() tell
// what is to be sent, and attempted() reschedules or closes a delivery. No status column exists: a
// set next_attempt means waiting, a set delivered means done, and neither means given up.
// Statements and mutex are shared with the backend, so the cached statements may be used only
// while that mutex is held.
const char* const alertSchema =
    "CREATE TABLE IF NOT EXISTS tolv_check_state ("
    " host TEXT NOT NULL, name TEXT NOT NULL, state TEXT NOT NULL, reason TEXT NOT NULL,"
    " since INTEGER NOT NULL, alerted TEXT NOT NULL DEFAULT '', PRIMARY KEY (host, name));"
    "CREATE TABLE IF NOT EXISTS tolv_alert ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, created INTEGER NOT NULL,"
    " host TEXT NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL, state TEXT NOT NULL,"
    " document TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tolv_delivery ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, alert INTEGER NOT NULL, channel TEXT NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0, next_attempt INTEGER, delivered INTEGER,"
    " last_error TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS tolv_alert_name ON tolv_alert (host, name, seq);"
    "CREATE INDEX IF NOT EXISTS tolv_delivery_alert ON tolv_delivery (alert);"
    "CREATE INDEX IF NOT EXISTS tolv_delivery_due ON tolv_delivery (next_attempt)"
    " WHERE next_attempt IS NOT NULL;";

// Gives the value as text so that NULL can travel through the optional-string bind(). The INTEGER
// affinity of the target columns turns it back: 1500 is bound as "1500" and stored as the integer
// 1500.
std::optional<std::string> number(const std::optional<long long>& value) {
    if (!value)
        return std::nullopt;
    return std::to_string(*value);
}

// SQLite reads a NULL column as the integer 0, which would pass for a real time, so the type is
// checked first.
std::optional<long long> nullableInteger(const Statement& statement, int column) {
    if (sqlite3_column_type(statement.get(), column) == SQLITE_NULL)
        return std::nullopt;
    return statement.integer(column);
}

} // namespace

void createAlertTables(sqlite3* db) {
    // IF NOT EXISTS makes this repeatable at each start, but a table already there keeps its old
    // columns: a column added to the schema text does not reach it.
    executeScript(db, alertSchema);
}

std::unique_ptr<AlertLog> SqliteBackend::openAlertLog() {
    // The log holds references to the backend's cache and mutex, so it must not outlive the
    // backend.
    return std::make_unique<SqliteAlertLog>(statements_, writerMutex_);
}

std::vector<RecordedCheck> SqliteAlertLog::checks() {
    // Taken before the statement is borrowed: locals are destroyed in reverse order, so the
    // statement is reset while the mutex is still held. The other methods keep this order too.
    std::lock_guard<std::mutex> lock(mutex_);
    auto select =
        statements_("SELECT host, name, state, reason, since, alerted FROM tolv_check_state");
    std::vector<RecordedCheck> out;
    while (select->step()) {
        out.push_back({select->text(0).value_or(""), select->text(1).value_or(""),
                       select->text(2).value_or(""), select->text(3).value_or(""),
                       select->integer(4), select->text(5).value_or("")});
    }
    return out;
}

void SqliteAlertLog::record(const RecordedChange& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    const RecordedCheck& check = change.check;
    Transaction transaction(statements_);
    // One row per host and name: a repeated check overwrites its state in place. The numbered
    // parameters let the UPDATE part reuse the values bound for the INSERT. The loan lasts until
    // the end of the whole expression, so the statement is reset only after run().
    statements_("INSERT INTO tolv_check_state (host, name, state, reason, since, alerted)"
                " VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (host, name) DO UPDATE SET"
                " state = ?3, reason = ?4, since = ?5, alerted = ?6")
        ->bind(1, check.host).bind(2, check.name).bind(3, check.state).bind(4, check.reason)
        .bind(5, check.since).bind(6, check.alerted).run();
    if (change.alert) {
        const NewAlert& alert = *change.alert;
        statements_("INSERT INTO tolv_alert (id, created, host, name, kind, state, document)"
                    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
            ->bind(1, alert.id).bind(2, check.since).bind(3, check.host).bind(4, check.name)
            .bind(5, alert.kind).bind(6, alert.state).bind(7, alert.document).run();
        // seq is an alias of the rowid. It must be read before the loop, because each delivery
        // insert changes the connection's last rowid.
        const long long seq = sqlite3_last_insert_rowid(statements_.db());
        for (const std::string& channel : alert.channels) {
            // The first attempt is due at the time of the change itself: with since = 1000,
            // due(1000, 10) can already return the row. An alert without channels is stored with
            // no deliveries.
            statements_("INSERT INTO tolv_delivery (alert, channel, next_attempt)"
                        " VALUES (?1, ?2, ?3)")
                ->bind(1, seq).bind(2, channel).bind(3, check.since).run();
        }
    }
    // An exception before this point rolls back everything, so a new state is never kept without
    // its alert and deliveries.
    transaction.commit();
}

std::vector<DueDelivery> SqliteAlertLog::due(long long now, std::size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Longest overdue first, with the id settling ties. Nothing is marked as taken: the same rows
    // come back on the next call until attempted() changes them.
    auto select = statements_(
        "SELECT d.id, a.id, a.kind, d.channel, a.document, d.attempts, a.created"
        " FROM tolv_delivery d JOIN tolv_alert a ON a.seq = d.alert"
        " WHERE d.next_attempt IS NOT NULL AND d.next_attempt <= ?1"
        " ORDER BY d.next_attempt, d.id LIMIT ?2");
    select->bind(1, now).bind(2, static_cast<long long>(limit));
    std::vector<DueDelivery> out;
    while (select->step()) {
        out.push_back({select->integer(0), select->text(1).value_or(""),
                       select->text(2).value_or(""), select->text(3).value_or(""),
                       select->text(4).value_or(""), static_cast<int>(select->integer(5)),
                       select->integer(6)});
    }
    return out;
}

std::optional<long long> SqliteAlertLog::nextDue() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The condition matches the partial index tolv_delivery_due, which leaves out closed
    // deliveries. min() over no rows still returns one row, holding NULL, so an empty queue
    // becomes nullopt in nullableInteger().
    auto select = statements_("SELECT min(next_attempt) FROM tolv_delivery"
                              " WHERE next_attempt IS NOT NULL");
    if (!select->step())
        return std::nullopt;
    return nullableInteger(*select, 0);
}

void SqliteAlertLog::attempted(long long delivery, const DeliveryAttempt& attempt) {
    std::lock_guard<std::mutex> lock(mutex_);
    Transaction transaction(statements_);
    // Three outcomes. Success at 4000 stores delivered = 4000 and clears next_attempt and the
    // error. Failure with retryAt = 5000 stores next_attempt = 5000 and the error. Failure without
    // retryAt leaves both times NULL, so due() no longer returns the row. An unknown id changes
    // nothing and raises no error.
    statements_("UPDATE tolv_delivery SET attempts = attempts + 1, next_attempt = ?2,"
                " delivered = ?3, last_error = ?4 WHERE id = ?1")
        ->bind(1, delivery)
        .bind(2, number(attempt.delivered ? std::nullopt : attempt.retryAt))
        .bind(3, number(attempt.delivered ? std::optional<long long>(attempt.at) : std::nullopt))
        .bind(4, attempt.delivered ? std::string() : attempt.error)
        .run();
    transaction.commit();
}

std::vector<HeldAlert> SqliteAlertLog::held() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto select = statements_(heldAlertsQuery);
    std::vector<HeldAlert> out;
    while (select->step()) {
        // Columns are read by position, so the query and the fields of HeldAlert must keep the
        // same order.
        out.push_back({select->text(0).value_or(""), select->text(1).value_or(""),
                       select->text(2).value_or("")});
    }
    return out;
}

// Takes no lock: alerts() already holds the mutex, and locking a std::mutex twice in one thread is
// undefined behaviour, typically a deadlock.
std::vector<DeliveryView> SqliteAlertLog::deliveriesOf(long long alert) {
    auto select = statements_("SELECT channel, attempts, delivered, next_attempt, last_error"
                              " FROM tolv_delivery WHERE alert = ?1 ORDER BY id");
    select->bind(1, alert);
    std::vector<DeliveryView> out;
    while (select->step()) {
        DeliveryView view;
        view.channel = select->text(0).value_or("");
        view.attempts = static_cast<int>(select->integer(1));
        view.delivered = nullableInteger(*select, 2);
        view.nextAttempt = nullableInteger(*select, 3);
        view.lastError = select->text(4).value_or("");
        // The success time is tested first; a delivery with neither time set has run out of
        // attempts.
        view.state = view.delivered ? "delivered" : view.nextAttempt ? "pending" : "undelivered";
        out.push_back(std::move(view));
    }
    return out;
}

std::vector<AlertView> SqliteAlertLog::alerts(std::optional<long long> before, std::size_t limit,
                                              AlertsListed listed) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<AlertView> out;
    {
        // Pages backwards by seq, `before` itself excluded: with alerts 1 to 5 and limit 2, the
        // first page is 5, 4 and before = 4 then gives 3, 2. The filter is a parameter, so both
        // listings share one cached statement.
        auto select = statements_(
            "SELECT seq, id, created, host, name, kind, state, document FROM tolv_alert"
            " WHERE seq < ?1 AND (?3 = 0 OR EXISTS (" + std::string(undeliveredOfAlert) +
            ")) ORDER BY seq DESC LIMIT ?2");
        // Without `before`, the largest integer stands in as the bound, so the page starts at the
        // newest alert.
        select->bind(1, before.value_or(INT64_MAX)).bind(2, static_cast<long long>(limit))
            .bind(3, listed == AlertsListed::undelivered ? 1LL : 0LL);
        while (select->step()) {
            out.push_back({select->integer(0), select->text(1).value_or(""), select->integer(2),
                           select->text(3).value_or(""), select->text(4).value_or(""),
                           select->text(5).value_or(""), select->text(6).value_or(""),
                           select->text(7).value_or(""), {}});
        }
    }
    // Runs after the block above has ended its loan, so the alert query is no longer open. This
    // makes one further query per alert, their number bounded by `limit`.
    for (AlertView& alert : out)
        alert.deliveries = deliveriesOf(alert.sequence);
    return out;
}

} // namespace servlet
} // namespace vrk
