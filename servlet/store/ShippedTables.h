// -*- C++ -*-
#ifndef TOLV_SERVLET_SHIPPEDTABLES_
#define TOLV_SERVLET_SHIPPEDTABLES_

namespace vrk {
namespace servlet {

/// The text of servlet/store/tables.sql, built into the program.
extern const char* const shippedTables;

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_SHIPPEDTABLES_
