// -*- C++ -*-
#ifndef TOLV_SERVLET_STORECOUNTERS_
#define TOLV_SERVLET_STORECOUNTERS_

#include "metrics/Metrics.h"

namespace vrk {
namespace servlet {

/// What the store counts for the metrics, from its start.
struct StoreCounters {
    Counter rowsStored;          // rows of acknowledged inserts
    Counter rowsRefused;         // rows of inserts answered with an exception
    Counter producersRegistered; // registrations
    Counter producersExpired;    // producers dropped for silence
    Counter executeTimeouts;     // queries stopped at their time bound
    Counter executeRowLimits;    // queries stopped at their row bound
    Counter executeByteLimits;   // queries stopped at their reply bound
    Counter runsRemoved;         // runs removed whole by retention
    Counter rowsRemoved;         // rows retention removed, of every table
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_STORECOUNTERS_
