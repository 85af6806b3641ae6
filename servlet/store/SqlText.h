// -*- C++ -*-
#ifndef TOLV_SERVLET_SQLTEXT_
#define TOLV_SERVLET_SQLTEXT_

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vrk {
namespace servlet {

/// The small pieces of SQL that producers send, read by hand.
///
/// The servlet never executes a producer's SQL text. It understands exactly
/// these forms and refuses everything else with SqlTextError:
///
/// - a row: `INSERT into <table> VALUES (<value>, ...)` with an optional
///   trailing ";". Keywords in any case. A value is a quoted text ('...',
///   an apostrophe inside written as ''), NULL, or a number
///   (-12, 3.5, 1e3).
/// - a predicate: `WHERE (<column>='<text>' AND <column>='<text>' ...)`;
///   the parentheses may be left out; a number may stand for the text. An
///   empty predicate (or only blanks) restricts nothing.
/// - a column list ("tableDesc"): `<name> <TYPE>, <name> <TYPE>, ...` where a
///   name is a letter or "_" followed by letters, digits or "_" (at most 63
///   characters) and TYPE is one of TEXT, INTEGER, REAL, NUMERIC (any case).
///   The names rowid, oid and _rowid_ (by which the servlet finds a
///   producer's oldest rows), tolvProducerId and the system columns of
///   PostgreSQL (xmin, xmax, cmin, cmax, ctid, tableoid) are reserved, in any
///   case.
/// - a table file: statements `CREATE TABLE <name> (<column list>);`, with
///   "--" comments to the end of a line.

class SqlTextError : public std::runtime_error {
public:
    static constexpr std::size_t noOffset = static_cast<std::size_t>(-1);

    explicit SqlTextError(const std::string& message, std::size_t offset = noOffset)
        : std::runtime_error(message), offset_(offset) {}

    /// Where in the text the fault is, or noOffset when no one place is.
    std::size_t offset() const { return offset_; }

private:
    std::size_t offset_;
};

/// One value of a row. A NULL has no text; a number keeps its text as written.
struct SqlValue {
    std::optional<std::string> text;
    bool isNumber = false;

    bool operator==(const SqlValue& other) const {
        return text == other.text && isNumber == other.isNumber;
    }
};

struct InsertStatement {
    std::string table;
    std::vector<SqlValue> values;
};

/// column = text
struct PredicateTerm {
    std::string column;
    std::string value;
};

struct ColumnDeclaration {
    std::string name;
    std::string type; // upper case: TEXT, INTEGER, REAL or NUMERIC
};

struct TableDeclaration {
    std::string name;
    std::vector<ColumnDeclaration> columns;
    std::size_t offset = 0; // of its "CREATE" in a table file
    std::string owner; // the user who declared it through a registration; empty for the operator's
};

/// Longest table or column name accepted.
constexpr std::size_t maxIdentifierLength = 63;
/// Most columns a declared table may have.
constexpr std::size_t maxColumns = 128;

InsertStatement parseInsert(const std::string& statement);
std::vector<PredicateTerm> parsePredicate(const std::string& predicate);
std::vector<ColumnDeclaration> parseColumnList(const std::string& tableDesc);
std::vector<TableDeclaration> parseTableFile(const std::string& text);

/// True for the column names a column list may not declare.
bool isReservedColumnName(const std::string& name);

/// True when `name` is a name as the column list defines it.
bool isIdentifier(const std::string& name);

/// The column list in its canonical form, "name TYPE, name TYPE".
std::string canonicalColumnList(const std::vector<ColumnDeclaration>& columns);

/// `name` as an SQL identifier in double quotes (any quote inside doubled).
std::string quoted(const std::string& name);

/// ASCII case-insensitive equality, as SQL compares names.
bool equalsNoCase(const std::string& a, const std::string& b);
std::string toLower(std::string text);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_SQLTEXT_
