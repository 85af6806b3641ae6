// -*- C++ -*-
// The PostgreSQL backend's record of check states, alerts and deliveries.
#ifndef TOLV_SERVLET_POSTGRESALERTS_
#define TOLV_SERVLET_POSTGRESALERTS_

#include "postgres/Postgres.h"
#include "store/AlertLog.h"

#include <memory>
#include <mutex>

namespace vrk {
namespace servlet {

/// The tables tolv_check_state, tolv_alert and tolv_delivery, created with
/// the backend's other tables.
extern const char* const postgresAlertSchema;

/// The record in a database several servlets may share. The recording
/// servlet is the one whose connection of its own holds the session advisory
/// lock "tolv" 7630081004; it records and delivers on that connection, so
/// that a servlet that lost the lock (its connection cut) can record nothing.
/// The lock goes with the connection: when that servlet dies, another takes
/// it at its next try.
class PostgresAlertLog : public AlertLog {
public:
    PostgresAlertLog(std::string conninfo, PgPool& pool)
        : conninfo_(std::move(conninfo)), pool_(pool) {}
    /// Gives the lock up before its connection closes, so that another
    /// servlet may take it at its next try (the server frees the locks of a
    /// closed connection only after it has noticed the close).
    ~PostgresAlertLog() override;
    PostgresAlertLog(const PostgresAlertLog&) = delete;
    PostgresAlertLog& operator=(const PostgresAlertLog&) = delete;

    bool leading() override;
    unsigned long tenure() override;
    std::vector<RecordedCheck> checks() override;
    void record(const RecordedChange& change) override;
    std::vector<DueDelivery> due(long long now, std::size_t limit) override;
    std::optional<long long> nextDue() override;
    void attempted(long long delivery, const DeliveryAttempt& attempt) override;
    std::vector<HeldAlert> held() override;
    std::vector<AlertView> alerts(std::optional<long long> before, std::size_t limit,
                                  AlertsListed listed) override;

private:
    // The lock holder's session, or a throw (unavailable) when this servlet
    // does not hold it. Expects mutex_ held.
    PgSession& holder();
    // Runs `work` on the holder's session; a broken connection drops the lock.
    template <typename Work>
    auto asHolder(const Work& work);

    const std::string conninfo_;
    PgPool& pool_;
    std::mutex mutex_; // guards the below
    std::unique_ptr<PgSession> session_; // connected; holds the lock when holding_
    bool holding_ = false;
    unsigned long tenure_ = 0; // lock takings so far
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_POSTGRESALERTS_
