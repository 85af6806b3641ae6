// -*- C++ -*-
#ifndef TOLV_SERVLET_SQLITEQUERY_
#define TOLV_SERVLET_SQLITEQUERY_

#include "store/QueryLimits.h"

#include <sqlite3.h>

#include <string>

namespace vrk {
namespace servlet {

/// Makes every allocation SQLite makes on a thread while that thread runs a
/// bounded query count against the query's maxMemoryBytes, and look at its
/// deadline; past either, the allocation and the query fail. It replaces SQLite's allocator, so it must run before SQLite
/// is first used in the process: then, and on later calls, it returns true;
/// called too late, it changes nothing and returns false.
bool installQueryMemoryBound();


/// Refuses `stmt`, prepared from `sql` with `tail` left over, unless it is
/// one statement (nothing but blanks and semicolons after it) that only
/// reads: throws ServletError "QueryException".
void checkOneReadingStatement(sqlite3_stmt* stmt, const std::string& sql, const char* tail);

/// Runs one client SELECT on `db` and returns its rows as a result-set reply
/// document. What the query may do:
///
/// - read the tables of the main database that `readable` admits (and the
///   recursive tables it makes itself); nothing is written, attached or
///   configured, and no table function (pragma_..., json_each) is read;
/// - call only the functions of a fixed list: aggregates and window functions,
///   SQLite's core scalar functions but those that tell about the connection
///   or the library (changes, sqlite_version, load_extension, ...), date and
///   time, arithmetic, and the JSON readers;
/// - run for timeoutMilliseconds: the deadline is checked between steps of
///   the query, at every allocation SQLite makes for it (so within the
///   functions that build a result: upper, lower, substr, printf, the JSON
///   functions, ...) and inside the functions whose cost grows with the product of
///   their arguments' lengths (like, glob, instr, replace, trim), which the
///   connection gets in versions of its own that match in at most
///   (text length × pattern length) steps;
/// - return maxRows rows, in a document of maxReplyBytes;
/// - handle values of maxValueBytes, patterns of maxPatternBytes, lists of
///   maxColumns terms, and maxMemoryBytes of SQLite's memory when
///   installQueryMemoryBound took effect;
/// - be maxQueryBytes long, nest expressions maxExpressionDepth deep and
///   join maxCompoundSelects SELECTs in a compound one. The parser and the
///   JSON functions still recurse: run it on a thread of QueryThreads.
///
/// The connection's own settings are put back afterwards. Throws ServletError
/// "QueryException" for a refused or failed query (recoverable when the
/// database was busy).
std::string runBoundedQuery(sqlite3* db, const std::string& select, const QueryLimits& limits,
                            const ReadableTable& readable);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_SQLITEQUERY_
