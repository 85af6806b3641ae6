// -*- C++ -*-
#ifndef TOLV_SERVLET_STORE_ALERTLOG_
#define TOLV_SERVLET_STORE_ALERTLOG_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vrk {
namespace servlet {

/// A job name's check state as the database keeps it (tolv_check_state).
struct RecordedCheck {
    std::string host;
    std::string name;
    std::string state;   // a check state's name: "up", "failed", ...
    std::string reason;
    long long since = 0; // milliseconds since the epoch
    /// The state the open episode was alerted for ("" when none was): a
    /// recovery is due only after an alert.
    std::string alerted;
};

/// An alert or a recovery made by a change of state, to be delivered to
/// each of `channels`. `document` is the JSON text the channels are sent
/// (channel names only: never a URL or a secret).
struct NewAlert {
    std::string id; // unique, the same on every delivery attempt
    std::string kind; // "alert" or "recovery"
    std::string state;
    std::string document;
    std::vector<std::string> channels;
};

/// A change of a name's check state and what it alerts, recorded together.
struct RecordedChange {
    RecordedCheck check;
    std::optional<NewAlert> alert;
};

/// A delivery whose next attempt is due.
struct DueDelivery {
    long long id = 0;
    std::string alertId;
    std::string kind;
    std::string channel;
    std::string document;
    int attempts = 0;    // made before this one
    long long created = 0; // of the alert, milliseconds since the epoch
};

/// What one attempt of a delivery came to.
struct DeliveryAttempt {
    long long at = 0;                  // milliseconds since the epoch
    bool delivered = false;
    std::string error;                 // when not delivered: no secret
    std::optional<long long> retryAt;  // when not delivered: none gives it up
};

/// The firing alert of a name that still holds, for one channel it was
/// delivered to (or given up on): what is sent again while the state lasts.
struct HeldAlert {
    std::string alertId;
    std::string channel;
    std::string document;
};

/// Which alerts a list holds: all, or those with an undelivered delivery.
enum class AlertsListed { all, undelivered };

struct DeliveryView {
    std::string channel;
    int attempts = 0;
    std::string state; // "pending", "delivered" or "undelivered"
    std::optional<long long> delivered;
    std::optional<long long> nextAttempt;
    std::string lastError;
};

struct AlertView {
    long long sequence = 0; // the alert's place, newest highest
    std::string id;
    long long created = 0;
    std::string host;
    std::string name;
    std::string kind;
    std::string state;
    std::string document;
    std::vector<DeliveryView> deliveries;
};

/// The servlet's own record of check states, alerts and their deliveries,
/// kept in the database (tables tolv_check_state, tolv_alert, tolv_delivery,
/// which clients cannot name). Several servlets may share a database: one of
/// them at a time is the recording one (leading()), and only it records
/// changes and delivers. Every method may throw StorageError.
class AlertLog {
public:
    virtual ~AlertLog() = default;

    /// Whether this servlet is the recording one, trying to become it when
    /// none is; stays true until its hold on the database is lost.
    virtual bool leading() = 0;
    /// How many times this log has become the recording one: a change tells
    /// that the hold was lost (and another servlet may have recorded) since.
    virtual unsigned long tenure() { return 1; }
    /// Every recorded check state.
    virtual std::vector<RecordedCheck> checks() = 0;
    /// Records the name's new state and its alert with their deliveries in
    /// one transaction; refused (StorageError) when this servlet is not the
    /// recording one.
    virtual void record(const RecordedChange& change) = 0;
    /// At most `limit` deliveries due at `now`, oldest first.
    virtual std::vector<DueDelivery> due(long long now, std::size_t limit) = 0;
    /// When the next pending delivery is due, if any is.
    virtual std::optional<long long> nextDue() = 0;
    virtual void attempted(long long delivery, const DeliveryAttempt& attempt) = 0;
    /// For every name whose recorded state is still the bad state its
    /// episode was alerted for: the newest alert of kind "alert" of the
    /// name, once per channel whose delivery of it is no longer pending.
    /// Refused (StorageError) when this servlet is not the recording one.
    virtual std::vector<HeldAlert> held() = 0;
    /// At most `limit` alerts, newest first, below the sequence `before`
    /// when given, each with its deliveries (every delivery, also when only
    /// those with an undelivered one are listed).
    virtual std::vector<AlertView> alerts(std::optional<long long> before, std::size_t limit,
                                          AlertsListed listed) = 0;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_STORE_ALERTLOG_
