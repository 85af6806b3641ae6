// -*- C++ -*-
#ifndef TOLV_SERVLET_ALERTS_DISPATCHER_
#define TOLV_SERVLET_ALERTS_DISPATCHER_

#include "alerts/Senders.h"
#include "metrics/Metrics.h"
#include "store/AlertLog.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace vrk {
namespace servlet {

/// The delay before attempt `attempt` + 1 after `attempt` attempts failed:
/// 2 s, doubling up to an hour.
std::chrono::milliseconds retryDelay(int attempts);

/// Delivers the alert log's due deliveries on a thread of its own (started
/// by start(), stopped and joined by the destructor), one attempt at a time,
/// each bounded to attemptTimeout, while this servlet is the recording one.
/// A failed attempt is tried again after retryDelay(); one that would come
/// later than giveUpAfter after its alert was made is not made: the delivery
/// is marked undelivered. A delivery to a channel the checks file no longer
/// names is undelivered at once. Each attempt counts in
/// tolv_alerts_total{channel, result} (result "delivered", "failed" or
/// "undelivered").
///
/// Alertmanager resolves an alert it has not heard of for its resolve
/// timeout (5 min by default), so every `resendEvery` the firing alert of
/// each name that still holds (AlertLog::held) is sent again to those of its
/// channels that are Alertmanager channels of the name's check in force. A
/// re-send is no new delivery: it is not recorded in the log, and counts in
/// tolv_alerts_total with the result "resent" or "resend_failed".
class Dispatcher {
public:
    using Checks = std::function<std::shared_ptr<const CheckSet>()>;
    using Send = std::function<SendResult(const Channel&, const std::string& document,
                                          std::chrono::milliseconds timeout)>;
    using Report = std::function<void(const std::string&)>;

    static constexpr std::chrono::milliseconds attemptTimeout{10000};
    static constexpr std::chrono::hours giveUpAfter{24};
    /// How often it looks for due deliveries without being woken.
    static constexpr std::chrono::milliseconds idlePeriod{1000};
    /// How often held alerts are sent again: well within Alertmanager's
    /// default resolve timeout.
    static constexpr std::chrono::milliseconds resendPeriod{60000};

    Dispatcher(AlertLog& log, Checks checks, CounterFamily& outcomes, Report report,
               Send send = sendAlert, std::chrono::milliseconds resendEvery = resendPeriod);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    void start();
    /// A new alert was recorded: look now.
    void wake();
    /// Makes the attempts due now, on the calling thread; how many. Throws
    /// what the log throws.
    std::size_t deliverDue();
    /// Sends the held alerts again, on the calling thread (not while the
    /// worker runs); how many it sent. Throws what the log throws.
    std::size_t resendHeld();

private:
    void loop();
    // The pause before the next look, after one that made `made` attempts.
    std::chrono::milliseconds lookAndResend(std::size_t made,
                                            std::chrono::steady_clock::time_point& nextResend);
    void attempt(const DueDelivery& delivery, const CheckSet& checks);
    bool stopping();
    // Whether `held` goes again to `channel`: an Alertmanager channel of its name's check.
    static bool resentTo(const AlertJson& held, const Channel* channel, const CheckSet& checks);

    AlertLog& log_;
    const Checks checks_;
    CounterFamily& outcomes_;
    const Report report_;
    const Send send_;
    const std::chrono::milliseconds resendEvery_;
    std::set<std::string> failingResends_; // the channels whose last re-send failed
    std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_ALERTS_DISPATCHER_
