// Chooses the backend by the form of the database's location.
#include "Backends.h"

#include "postgres/PostgresBackend.h"
#include "sqlite/SqliteBackend.h"
#include "store/Store.h"

namespace vrk {
namespace servlet {

std::unique_ptr<StoreBackend> openBackend(const std::string& location) {
    if (namesPostgresDatabase(location))
        return std::make_unique<PostgresBackend>(location);
    return std::make_unique<SqliteBackend>(location);
}

} // namespace servlet
} // namespace vrk
