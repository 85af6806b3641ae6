// -*- C++ -*-
#ifndef TOLV_SERVLET_SITEGUARD_
#define TOLV_SERVLET_SITEGUARD_

#include "http/HttpServer.h"
#include "http/ServedNames.h"
#include "observability/AccessLog.h"

#include <string>

namespace vrk {
namespace servlet {

/// `next` for the requests that `names` serves (ServedNames::refusal); any
/// other gets its refusal, written to `log`: JSON {"error": ...} on the JSON
/// API's paths (/api/...), an exception document elsewhere (the producer
/// operations under `prefix` included).
HttpHandler servedOnly(const ServedNames& names, AccessLog& log, std::string prefix,
                       HttpHandler next);

/// `next`, with every answer forbidden to be framed (forbidFraming).
HttpHandler unframed(HttpHandler next);
HttpRefusal unframed(HttpRefusal next);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_SITEGUARD_
