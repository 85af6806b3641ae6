#ifndef TOLV_RUN_MONITORPRODUCERS_H_
#define TOLV_RUN_MONITORPRODUCERS_H_

#include "FailureWatch.h"
#include "PendingRows.h"
#include "SendFailure.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class BatchProducer;

/// What became of one request: done, or why it failed (with a report line of the failure).
struct SendResult {
    std::optional<SendFailure> failure;
    std::string reason;

    bool ok() const { return !failure; }
};

/// The two producers of a run, one for "quibJobExOutStandardInfo" and one for
/// "quibJobExOutMessage", with the run's predicate and a termination interval of three
/// heartbeats. Either can be registered again when the servlet no longer knows it; rows go out
/// through the producer's local buffer, many in one request. Every call makes its requests at
/// once, on the calling thread, and tells how they went (as FailureWatch sees them).
class MonitorProducers {
public:
    /// The most rows one request carries (the producers' local buffer size).
    static constexpr std::size_t maxBatchRows = 2048;

    MonitorProducers(FailureWatch& watch, std::string predicate, long heartbeatSeconds,
                     int messageBufferSize);
    ~MonitorProducers();
    MonitorProducers(const MonitorProducers&) = delete;
    MonitorProducers& operator=(const MonitorProducers&) = delete;

    bool registered(RowTable table) const;
    /// Registers the producer of `table`, in place of the one it had: a producer the servlet no
    /// longer knows is dropped without a request. Then sets its interval (and for the messages
    /// its remote buffer size); when either fails, the new producer is withdrawn and the table is
    /// left unregistered, with that failure.
    SendResult registerProducer(RowTable table);
    /// Sends `rows` (at most maxBatchRows) in one "insert" request of the table's producer.
    SendResult send(RowTable table, const std::vector<std::string>& rows);
    /// A status request that keeps the standard-info producer's lease.
    SendResult keepAlive();
    /// The count of the run's standard-info rows the servlet holds, when it can be read.
    std::optional<long> storedInfoRows();
    /// Withdraws both producers; the first failure, if any.
    SendResult withdraw();

private:
    std::unique_ptr<BatchProducer>& slot(RowTable table);
    SendResult configure(BatchProducer& producer, RowTable table);
    SendResult outcome() const;

    FailureWatch& watch_;
    const std::string predicate_;
    const std::string interval_;
    const int messageBufferSize_;
    std::unique_ptr<BatchProducer> info_;
    std::unique_ptr<BatchProducer> messages_;
};

/// Ten digits DDDDHHMMSS for the interval of `seconds`.
std::string intervalText(long seconds);

#endif // TOLV_RUN_MONITORPRODUCERS_H_
