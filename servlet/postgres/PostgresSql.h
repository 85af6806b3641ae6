// -*- C++ -*-
// The PostgreSQL backend's shared statement pieces: locks, clock, lease test, names, cells.
#ifndef TOLV_SERVLET_POSTGRESSQL_
#define TOLV_SERVLET_POSTGRESSQL_

#include "postgres/Postgres.h"

#include <string>

namespace vrk {
namespace servlet {

// Advisory lock keys ("tolv" and a number): declarations, reaping.
constexpr const char* declarationLock = "SELECT pg_advisory_xact_lock(7630081001)";
constexpr const char* reapingLock = "SELECT pg_try_advisory_xact_lock(7630081002)";
// Registrations, so that the producers' count and a new one are one step.
constexpr const char* registrationLock = "SELECT pg_advisory_xact_lock(7630081003)";
// Retention, held by one servlet for a whole pass (a session-level lock).
constexpr const char* retentionLock = "SELECT pg_try_advisory_lock(7630081101)";
constexpr const char* retentionUnlock = "SELECT pg_advisory_unlock(7630081101)";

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

/// The type a declared column (INTEGER, REAL, NUMERIC, TEXT) is stored with.
std::string columnType(const std::string& declared);

/// A table's or column's name as the backend creates it: in lower case, quoted.
std::string storedName(const std::string& name);

/// The cell of a result as an integer, and as the text the database sent.
long long integerCell(const PgResult& result, int row, int column);
std::string textCell(const PgResult& result, int row, int column);

/// The parameters of a statement that names one producer, as $1.
PgParameters idParameter(long long id);

/// The servlet's own SQL with every double-quoted name in lower case, as the
/// backend creates its tables and columns; quoted texts stay as they are.
std::string foldQuotedNames(const std::string& sql);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_POSTGRESSQL_
