#ifndef TOLV_CLIENT_RUNMONITOR_H_
#define TOLV_CLIENT_RUNMONITOR_H_

#include "FailureWatch.h"
#include "MonitorLink.h"
#include "RunRows.h"

#include <info/CircularBufferProducer>

#include <chrono>
#include <memory>
#include <string>

/// The monitoring of one run, on the monitoring thread: every request to the servlet is made
/// here, in order, through two CircularBufferProducer objects.
///
/// 1. Registers a producer for "quibJobExOutStandardInfo" and one for "quibJobExOutMessage" with
///    the run's predicate; both get a termination interval of three heartbeats, so that the
///    servlet drops them when tolv-run dies without withdrawing them. The message producer's
///    remote buffer holds both tails, the command row and 100 heartbeats.
/// 2. Publishes the start row and the "run"/"command" message.
/// 3. Every heartbeat (at N x the period after the command's start, on the steady clock; beats
///    missed while a request hung are skipped, not sent in a burst): a "run"/"heartbeat" message
///    with the elapsed whole seconds, and a status request that keeps the job table's producer
///    alive.
/// 4. When the command has ended: the tails as "stdout"/"stderr" messages named by line number,
///    the end row, and the withdrawal of both producers.
///
/// A registration that fails leaves the run unmonitored (one report; nothing else is sent). A row
/// whose request fails is lost and counted; the first such failure and the first failed
/// withdrawal are reported, once each. Logging: ./log4cpp.init, else the file that
/// TOLV_LOG4CPP_INIT names; without one the API's records are dropped.
class RunMonitor {
public:
    explicit RunMonitor(MonitorLink& link);
    ~RunMonitor();
    RunMonitor(const RunMonitor&) = delete;
    RunMonitor& operator=(const RunMonitor&) = delete;

    void run();

private:
    bool registerProducers();
    void publish(vrk::info::BaseProducer& producer, const std::string& row);
    void message(const std::string& kind, const std::string& name, const std::string& value);
    RunEnding beatUntilEnding();
    void publishEnding(const RunEnding& ending);
    void withdraw(std::unique_ptr<vrk::info::CircularBufferProducer>& producer);

    MonitorLink& link_;
    const MonitorPlan& plan_;
    FailureWatch watch_;
    RunRows rows_;
    std::unique_ptr<vrk::info::CircularBufferProducer> info_;
    std::unique_ptr<vrk::info::CircularBufferProducer> messages_;
};

/// The host name of the rows: the first word of the file QUIB_HOSTNAME_FILE names when it is set
/// (a regular file, its first 4 KiB read, the word cut to 255 bytes), else, and also when that
/// file holds no word or cannot be read, the machine's own name (gethostname).
std::string runHostName();

/// The login name of the real user id, or the id in decimal when it has no entry.
std::string loginName();

/// Ten digits DDDDHHMMSS for the interval of `seconds`.
std::string intervalText(long seconds);

#endif // TOLV_CLIENT_RUNMONITOR_H_
