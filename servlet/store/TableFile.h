// -*- C++ -*-
#ifndef TOLV_SERVLET_TABLEFILE_
#define TOLV_SERVLET_TABLEFILE_

#include "store/SqlText.h"

#include <string>
#include <vector>

namespace vrk {
namespace servlet {

/// The tables a servlet declares at start: the built-in ones, then those of
/// `tablesFile` (none when it is empty). The file may be a pipe. Throws
/// std::runtime_error naming the file, the line and the reason for a file that
/// cannot be read (a directory among them), a declaration it cannot read, and a
/// table declared twice (also when the built-in tables hold it already).
std::vector<TableDeclaration> readTableDeclarations(const std::string& tablesFile);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_TABLEFILE_
