// -*- C++ -*-
#ifndef TOLV_BENCH_XMLREFERENCE_H_
#define TOLV_BENCH_XMLREFERENCE_H_

#include <cstddef>
#include <string>

namespace tolv::bench {

// A result-set reply in the servlet's form: `rows` rows of four columns, the first holding the row
// number counted from 1; no white space between elements.
std::string resultSetReply(std::size_t rows);

// The reply schema of the source tree.
std::string replySchemaPath();

// A bare Xerces-C DOM parse of `text` over an in-memory source, done the way a plain Xerces user
// would: a fresh XercesDOMParser, namespaces on, and, when `validating`, schema processing with the
// external schema location "urn:tolv:reply <schemaPath>" loaded afresh and Val_Always. Returns the
// number of child nodes of the document element, so the parse cannot be optimised away. Throws
// std::runtime_error when the parser reports an error.
std::size_t bareDomParse(const std::string& text, bool validating, const std::string& schemaPath = replySchemaPath());

}  // namespace tolv::bench

#endif
