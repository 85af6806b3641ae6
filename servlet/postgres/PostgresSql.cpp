// The statement pieces the PostgreSQL backend's files share.
#include "postgres/PostgresSql.h"

namespace vrk {
namespace servlet {

std::string columnType(const std::string& declared) {
    if (declared == "INTEGER")
        return "bigint";
    if (declared == "REAL")
        return "double precision";
    if (declared == "NUMERIC")
        return "numeric";
    // The match is exact, so "integer" in lower case ends up here as text too.
    return "text";
}

std::string storedName(const std::string& name) {
    // PostgreSQL compares quoted names case-sensitively, so this folding has to agree with that of
    // foldQuotedNames.
    return quoted(toLower(name));
}

long long integerCell(const PgResult& result, int row, int column) {
    // An SQL null reads as an empty string, on which stoll throws; queries must coalesce such
    // cells.
    return std::stoll(PQgetvalue(result.get(), row, column));
}

std::string textCell(const PgResult& result, int row, int column) {
    // A null cell and an empty text both come back as "".
    return std::string(PQgetvalue(result.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
}

PgParameters idParameter(long long id) {
    return {std::to_string(id)};
}

std::string foldQuotedNames(const std::string& sql) {
    std::string out = sql;
    char quote = 0;
    // The quote that opened a stretch alone closes it, so in 'a "B"' the B keeps its case. A
    // doubled quote closes and reopens at once, leaving the state right for what follows.
    for (char& c : out) {
        if (quote == 0 && (c == '\'' || c == '"'))
            quote = c;
        else if (c == quote)
            quote = 0;
        else if (quote == '"' && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

} // namespace servlet
} // namespace vrk
