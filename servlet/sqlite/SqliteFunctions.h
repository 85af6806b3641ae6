// -*- C++ -*-
#ifndef TOLV_SERVLET_SQLITEFUNCTIONS_
#define TOLV_SERVLET_SQLITEFUNCTIONS_

#include <sqlite3.h>

namespace vrk {
namespace servlet {

/// Replaces SQLite's like (two and three arguments), glob, instr, replace and
/// the two-argument trim, ltrim and rtrim on `db` by versions that take at
/// most (length × pattern length) steps and ask queryExpired() as they go: once
/// it is true they fail with the message queryExpiredMessage. They behave as
/// SQLite's own: LIKE folds ASCII case only, "_" and "?" match one UTF-8
/// character, GLOB knows [...] sets; a LIKE or GLOB pattern longer than the
/// connection's SQLITE_LIMIT_LIKE_PATTERN_LENGTH is refused.
void installBoundedFunctions(sqlite3* db);

/// Installs on `db`, for the servlet's own reads, the function
/// containsFunctionName: tolv_contains(text, needle) is 1 when `needle` occurs
/// in `text` with ASCII letters compared without case (as lower(text) LIKE
/// '%needle%' for a lower-case needle without wildcards), 0 when not, NULL
/// when either is NULL; in time linear in their lengths.
constexpr const char* containsFunctionName = "tolv_contains";
void installContainsFunction(sqlite3* db);

/// True once the query running on this thread has passed its deadline (false
/// when this thread runs none).
bool queryExpired();
extern const char* const queryExpiredMessage;

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_SQLITEFUNCTIONS_
