// Chooses the backend by the form of the database's location.
#include "Backends.h"

#include "postgres/PostgresBackend.h"
#include "sqlite/SqliteBackend.h"
#include "store/Store.h"

namespace vrk {
namespace servlet {

// Masks passwords in PostgreSQL locations and picks the backend; both functions ask
// namesPostgresDatabase, so they agree on what PostgreSQL is. A URI's user part is masked first,
// then each "password=" value.
std::string shownLocation(const std::string& location) {
    if (!namesPostgresDatabase(location))
        return location;
    std::string shown = location;
    const std::size_t scheme = shown.find("://");
    if (scheme != std::string::npos) {
        const std::size_t hostEnd = shown.find_first_of("/?", scheme + 3);
        const std::size_t at = shown.rfind('@', hostEnd == std::string::npos ? shown.size() : hostEnd);
        const std::size_t colon = shown.find(':', scheme + 3);
        if (at != std::string::npos && at > scheme && colon != std::string::npos && colon < at)
            shown.replace(colon + 1, at - colon - 1, "***");
    }
    // key=value pairs, in a string of them or in a URI's query.
    for (std::size_t at = shown.find("password="); at != std::string::npos;
         at = shown.find("password=", at + 1)) {
        const std::size_t start = at + 9;
        std::size_t end = start;
        if (end < shown.size() && shown[end] == '\'') {
            // A quoted value may hold blanks, so it runs through its closing quote, or to the end
            // without one.
            end = shown.find('\'', end + 1);
            end = end == std::string::npos ? shown.size() : end + 1;
        } else {
            end = shown.find_first_of(" &", start);
            end = end == std::string::npos ? shown.size() : end;
        }
        shown.replace(start, end - start, "***");
    }
    return shown;
}

std::unique_ptr<StoreBackend> openBackend(const std::string& location) {
    if (namesPostgresDatabase(location))
        return std::make_unique<PostgresBackend>(location);
    return std::make_unique<SqliteBackend>(location);
}

} // namespace servlet
} // namespace vrk
