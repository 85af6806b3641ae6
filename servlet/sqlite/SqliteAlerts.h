// -*- C++ -*-
// The SQLite backend's record of check states, alerts and deliveries.
#ifndef TOLV_SERVLET_SQLITEALERTS_
#define TOLV_SERVLET_SQLITEALERTS_

#include "sqlite/Sqlite.h"
#include "store/AlertLog.h"

#include <mutex>

namespace vrk {
namespace servlet {

/// Creates the tables tolv_check_state, tolv_alert and tolv_delivery when
/// missing, in the transaction that creates the backend's other tables.
void createAlertTables(sqlite3* db);

/// The record on the backend's writer connection, under its writer mutex:
/// one servlet holds a database file, so it is always the recording one.
class SqliteAlertLog : public AlertLog {
public:
    SqliteAlertLog(StatementCache& statements, std::mutex& writerMutex)
        : statements_(statements), mutex_(writerMutex) {}

    bool leading() override { return true; }
    std::vector<RecordedCheck> checks() override;
    void record(const RecordedChange& change) override;
    std::vector<DueDelivery> due(long long now, std::size_t limit) override;
    std::optional<long long> nextDue() override;
    void attempted(long long delivery, const DeliveryAttempt& attempt) override;
    std::vector<HeldAlert> held() override;
    std::vector<AlertView> alerts(std::optional<long long> before, std::size_t limit,
                                  AlertsListed listed) override;

private:
    std::vector<DeliveryView> deliveriesOf(long long alert);

    StatementCache& statements_;
    std::mutex& mutex_;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_SQLITEALERTS_
