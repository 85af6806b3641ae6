// -*- C++ -*-
#ifndef TOLV_SERVLET_PRODUCERSUMMARY_
#define TOLV_SERVLET_PRODUCERSUMMARY_

#include <string>

namespace vrk {
namespace servlet {

/// An active producer as the status views show it.
struct ProducerSummary {
    long long id = 0;
    std::string table;
    std::string predicate;
    long long terminationInterval = 0; // milliseconds
    long long timeLeft = 0;            // milliseconds until it expires unless heard from
    long long bufferSize = 0;
    long long rowsKept = 0;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_PRODUCERSUMMARY_
