// -*- C++ -*-
#ifndef TOLV_SERVLET_BACKENDS_
#define TOLV_SERVLET_BACKENDS_

#include "store/StoreBackend.h"

#include <memory>
#include <string>

namespace vrk {
namespace servlet {

/// The backend for `location`: PostgreSQL for a connection URI
/// ("postgresql://..." or "postgres://...") or a "key=value ..." string,
/// SQLite for anything else (a file path, or ":memory:"). Throws
/// std::runtime_error when the database cannot be opened.
std::unique_ptr<StoreBackend> openBackend(const std::string& location);

/// `location` fit for a message: a PostgreSQL connection string with its
/// password (a "password=" value, or the password of a URI's user) written
/// as "***"; anything else as it is.
std::string shownLocation(const std::string& location);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_BACKENDS_
