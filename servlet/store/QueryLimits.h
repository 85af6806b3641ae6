// -*- C++ -*-
#ifndef TOLV_SERVLET_QUERYLIMITS_
#define TOLV_SERVLET_QUERYLIMITS_

#include <cstddef>
#include <functional>
#include <string>

namespace vrk {
namespace servlet {

/// Bounds of one client query ("execute").
struct QueryLimits {
    std::size_t maxRows = 10000;
    /// The reply document, every cell charged its escaped size before it is copied.
    std::size_t maxReplyBytes = 8 * 1024 * 1024;
    /// Any text or blob the query reads or makes.
    int maxValueBytes = 1024 * 1024;
    /// Result columns, and the terms of any list in the query.
    int maxColumns = 200;
    /// A LIKE or GLOB pattern.
    int maxPatternBytes = 1000;
    /// The query's text, the depth of its expressions' trees (a chain of
    /// a + b + ..., a OR b OR ...) and the arms of a compound SELECT (UNION
    /// ...), which SQLite's parser and code generator recurse through.
    int maxQueryBytes = 100000;
    int maxExpressionDepth = 100;
    int maxCompoundSelects = 50;
    /// What SQLite allocates while the query runs (see installQueryMemoryBound).
    std::size_t maxMemoryBytes = 8 * 1024 * 1024;
    int timeoutMilliseconds = 2000;
    /// Queries the store runs at once; one more is refused as busy (503).
    std::size_t maxConcurrentQueries = 4;
};

/// Tells whether a client query may read the table `name`.
using ReadableTable = std::function<bool(const std::string& name)>;

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_QUERYLIMITS_
