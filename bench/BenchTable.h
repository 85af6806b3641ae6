// -*- C++ -*-
#ifndef TOLV_BENCH_BENCHTABLE_H_
#define TOLV_BENCH_BENCHTABLE_H_

#include "RawHttp.h"

#include <string>

namespace tolv::bench {

// The compact table the servlet insert benchmarks write to: "benchRow", declared at
// registration with three columns, every row satisfying one predicate.
extern const char* const benchTableDesc;
extern const char* const benchPredicate;

// Row `i` of the table: about 64 bytes of URL, a quoted text and two numbers.
std::string benchRow(int i);

// "<base>/insert?producerId=<id>&insert=...", rows 0 to `rows` - 1.
std::string insertTarget(const std::string& base, const std::string& producerId, int rows);

// The text of the first `element` of a reply, or "" when there is none.
std::string firstText(const std::string& reply, const std::string& element = "cell");

// Registers a producer of the table on the servlet at `servletUrl` (its base URL) and returns its
// id. Throws std::runtime_error when the servlet refuses.
std::string registeredProducer(CurlGet& get, const std::string& servletUrl);

}  // namespace tolv::bench

#endif
