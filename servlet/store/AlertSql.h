// -*- C++ -*-
#ifndef TOLV_SERVLET_STORE_ALERTSQL_
#define TOLV_SERVLET_STORE_ALERTSQL_

namespace vrk {
namespace servlet {

/// The queries of the alert log that read alike in both backends' SQL.

/// The held alerts (AlertLog::held): alert id, channel and document of the
/// newest alert of every name still in the state it was alerted for, for
/// each of its deliveries that is no longer pending.
inline constexpr const char* heldAlertsQuery =
    "SELECT a.id, d.channel, a.document FROM tolv_check_state s"
    " JOIN tolv_alert a ON a.seq = (SELECT max(n.seq) FROM tolv_alert n"
    " WHERE n.host = s.host AND n.name = s.name AND n.kind = 'alert')"
    " JOIN tolv_delivery d ON d.alert = a.seq"
    " WHERE s.alerted <> '' AND s.state = s.alerted AND a.state = s.alerted"
    " AND d.next_attempt IS NULL"
    " ORDER BY a.seq, d.id";

/// A condition on a row of tolv_alert: that one of its deliveries is
/// undelivered (neither delivered nor to be tried again).
inline constexpr const char* undeliveredOfAlert =
    "SELECT 1 FROM tolv_delivery u WHERE u.alert = tolv_alert.seq"
    " AND u.delivered IS NULL AND u.next_attempt IS NULL";

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_STORE_ALERTSQL_
