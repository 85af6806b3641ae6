// -*- C++ -*-
#ifndef TOLV_SERVLET_ALERTVIEWS_
#define TOLV_SERVLET_ALERTVIEWS_

#include "store/AlertLog.h"
#include "web/JobViews.h"

namespace vrk {
namespace servlet {

/// The alerts as JSON: {"alerts": [...], "next": cursor or null}, newest
/// first. An alert object: id, kind ("alert" or "recovery"), host, name,
/// state, created (ISO 8601 UTC), the alert's document fields (check,
/// previousState, reason, jobId, start, duration, exitStatus, failure,
/// output, time, url, nameUrl) and deliveries: [{channel, state ("pending", "delivered",
/// "undelivered"), attempts, delivered (ISO 8601 or null), nextAttempt (ISO
/// 8601 or null), lastError (or null)}]. Channels appear by name only.
class AlertViews {
public:
    explicit AlertViews(AlertLog& log) : log_(log) {}

    /// Those with an undelivered delivery only when `listed` says so.
    /// Throws BadQuery for a foreign cursor.
    Json alerts(const ListQuery& query, AlertsListed listed = AlertsListed::all) const;

private:
    AlertLog& log_;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_ALERTVIEWS_
