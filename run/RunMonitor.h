#ifndef TOLV_CLIENT_RUNMONITOR_H_
#define TOLV_CLIENT_RUNMONITOR_H_

#include "FailureWatch.h"
#include "MonitorLink.h"
#include "MonitorProducers.h"
#include "PendingRows.h"
#include "RunRows.h"
#include "SiteSettings.h"
#include "Suspensions.h"

#include <chrono>
#include <memory>
#include <string>

/// The monitoring of one run, on the monitoring thread: every request to the servlet is made
/// here, in order, through two producers (MonitorProducers).
///
/// 1. Registers a producer for "quibJobExOutStandardInfo" and one for "quibJobExOutMessage" with
///    the run's predicate; both get a termination interval of three heartbeats, so that the
///    servlet drops them when tolv-run dies without withdrawing them. The message producer's
///    remote buffer holds both tails, the command row, 100 heartbeats, 20 notes and 10
///    messages of the batch system of the run.
/// 2. Publishes the start row and the "run"/"command" message, then what the batch system tells
///    of the run (queryBatchFacts: "slurm" messages of user, partition, nodes, expected end and
///    the like; "pbs", "lsf", "sge" ones).
/// 3. Every heartbeat (at N x the period after the command's start, on the steady clock; beats
///    missed while a request hung are skipped, not sent in a burst): a "run"/"heartbeat" message
///    with the elapsed whole seconds, and a status request that keeps the job table's producer
///    alive. Its waits last a second at most; one that ended far later than due, or over which
///    the system clock went on further than the steady clock, was a suspension, and so was a
///    stop that a SIGCONT ended (the main thread hands it over): a "run"/"suspended" message
///    with its seconds, once for each suspension (Suspensions).
/// 4. When the command has ended: the end row first, then "run" messages of what the command
///    used ("maxrss" in KiB, "cpuUser", "cpuSystem" and "wall" in seconds), then the tails as
///    "stdout"/"stderr" messages named by line number, and the withdrawal of both producers.
///
/// Rows wait in a queue (PendingRows) and go out in order, as many of one table in one request
/// as fit. While the servlet cannot be reached they stay queued (the newest 1000 of them; the
/// ending's rows always) and are sent again at each heartbeat, at least every 5 s. A producer the
/// servlet no longer knows (expired during an outage or a suspension, or lost with its database)
/// is registered again at once; then a "run"/"gap" message holds the seconds since the servlet
/// last answered (and "run"/"dropped" the rows the queue could not keep), and when the servlet
/// holds no standard-info row of the run any more, the start row and the command row go again.
///
/// Settings (SiteSettings): the servlet's URL and the reply schema, handed to the API in a
/// private HEAD_PATH directory of two generated .props files unless the API finds both itself;
/// a site's default heartbeat when --heartbeat is not given. Without a URL nothing is sent, and
/// the report names what was searched.
///
/// A registration that fails at the start leaves the run unmonitored (one report; nothing else
/// is sent); one that fails half-way (the interval or the buffer size refused) withdraws what it
/// registered first, and counts as failed, there and when registering again. A row the servlet refuses is lost and counted; the first failed request and the
/// first failed withdrawal are reported, once each. Logging: ./log4cpp.init, else the file that
/// TOLV_LOG4CPP_INIT names; without one the API's records are dropped.
class RunMonitor {
public:
    explicit RunMonitor(MonitorLink& link);
    ~RunMonitor();
    RunMonitor(const RunMonitor&) = delete;
    RunMonitor& operator=(const RunMonitor&) = delete;

    void run();

private:
    bool prepareSettings();
    bool registerProducers();
    void message(const std::string& kind, const std::string& name, const std::string& value);
    void note(const std::string& name, const std::string& value);
    void flush();
    bool sendFront();
    bool recover();
    void answered();
    void lostContact(const SendResult& result);
    void reportFailure(const std::string& reason);
    RunEnding beatUntilEnding();
    bool waitNoting(std::chrono::steady_clock::time_point until, RunEnding& ending);
    void beat();
    void queueEnding(const RunEnding& ending);
    void withdraw();

    MonitorLink& link_;
    const MonitorPlan& plan_;
    const MonitorSettings settings_;
    const int heartbeatSeconds_;
    std::unique_ptr<PrivateHeadPath> headPath_;
    FailureWatch watch_;
    RunRows rows_;
    MonitorProducers producers_;
    PendingRows pending_;
    std::size_t maxBatchBytes_;
    Suspensions suspensions_;
    int recoveries_ = 0;
    bool outage_ = false;
    std::chrono::system_clock::time_point lastAnswer_;
};

/// The host name of the rows: the first word of the file QUIB_HOSTNAME_FILE names when it is set
/// (a regular file, its first 4 KiB read, the word cut to 255 bytes), else, and also when that
/// file holds no word or cannot be read, the machine's own name (gethostname).
std::string runHostName();

/// The login name of the real user id, or the id in decimal when it has no entry.
std::string loginName();

#endif // TOLV_CLIENT_RUNMONITOR_H_
