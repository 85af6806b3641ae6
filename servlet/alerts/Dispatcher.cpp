// The delivery worker: reads what is due, attempts it, records the attempt; sleeps until woken or
// until the next attempt is due.
#include "alerts/Dispatcher.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace vrk {
namespace servlet {

namespace {

constexpr std::size_t batch = 32;

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const Channel* channelNamed(const CheckSet& checks, const std::string& name) {
    for (const Channel& channel : checks.channels()) {
        if (channel.name == name)
            return &channel;
    }
    return nullptr;
}

} // namespace

std::chrono::milliseconds retryDelay(int attempts) {
    const std::chrono::milliseconds most = std::chrono::hours(1);
    std::chrono::milliseconds delay(2000);
    for (int i = 1; i < attempts && delay < most; ++i)
        delay *= 2;
    return std::min(delay, most);
}

Dispatcher::Dispatcher(AlertLog& log, Checks checks, CounterFamily& outcomes, Report report,
                       Send send, std::chrono::milliseconds resendEvery)
    : log_(log), checks_(std::move(checks)), outcomes_(outcomes), report_(std::move(report)),
      send_(std::move(send)), resendEvery_(resendEvery) {
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Dispatcher::~Dispatcher() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void Dispatcher::start() {
    thread_ = std::thread([this] { loop(); });
}

void Dispatcher::wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    wake_.notify_all();
}

void Dispatcher::loop() {
    std::string lastFailure;
    // The first re-send comes at once: alerts held over a restart may be near their timeout.
    auto nextResend = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        woken_ = false;
        lock.unlock();
        auto pause = idlePeriod;
        try {
            pause = lookAndResend(deliverDue(), nextResend);
            lastFailure.clear();
        } catch (const std::exception& e) {
            if (report_ && e.what() != lastFailure)
                report_(std::string("alerts: cannot deliver: ") + e.what());
            lastFailure = e.what();
        }
        lock.lock();
        wake_.wait_for(lock, pause, [this] { return stopping_ || woken_; });
    }
}

std::chrono::milliseconds Dispatcher::lookAndResend(
    std::size_t made, std::chrono::steady_clock::time_point& nextResend) {
    using std::chrono::milliseconds;
    if (made == batch)
        return milliseconds(0);
    if (!log_.leading())
        return idlePeriod;
    if (std::chrono::steady_clock::now() >= nextResend) {
        nextResend = std::chrono::steady_clock::now() + resendEvery_;
        resendHeld();
    }
    auto pause = std::min(idlePeriod, std::chrono::duration_cast<milliseconds>(
                                          nextResend - std::chrono::steady_clock::now()));
    if (const auto next = log_.nextDue())
        pause = std::min(pause, milliseconds(*next - nowMs()));
    return std::max(pause, milliseconds(0));
}

bool Dispatcher::stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

std::size_t Dispatcher::deliverDue() {
    if (!log_.leading())
        return 0;
    const long long now = nowMs();
    const std::vector<DueDelivery> due = log_.due(now, batch);
    const std::shared_ptr<const CheckSet> checks = checks_();
    for (const DueDelivery& delivery : due) {
        if (stopping())
            break;
        attempt(delivery, *checks);
    }
    return due.size();
}

bool Dispatcher::resentTo(const AlertJson& held, const Channel* channel, const CheckSet& checks) {
    if (!channel || channel->kind != Channel::Kind::alertmanager || !held.is_object() ||
        !held.contains("host") || !held.contains("name") || !held["host"].is_string() ||
        !held["name"].is_string())
        return false;
    const Check& check = checks.checkFor(held["host"].get<std::string>(),
                                         held["name"].get<std::string>());
    return std::find(check.channels.begin(), check.channels.end(), channel->name) !=
           check.channels.end();
}

std::size_t Dispatcher::resendHeld() {
    if (!log_.leading())
        return 0;
    const std::vector<HeldAlert> held = log_.held();
    const std::shared_ptr<const CheckSet> checks = checks_();
    std::size_t sent = 0;
    for (const HeldAlert& alert : held) {
        if (stopping())
            break;
        AlertJson document = AlertJson::parse(alert.document, nullptr, false);
        const Channel* channel = channelNamed(*checks, alert.channel);
        if (!resentTo(document, channel, *checks))
            continue;
        document.erase("alertedState"); // resolved when it was first sent: only the firing alert
        const SendResult result = send_(*channel, document.dump(), attemptTimeout);
        ++sent;
        outcomes_.with({alert.channel, result.delivered ? "resent" : "resend_failed"}).add();
        // Told when a channel begins to fail, not at every period while it goes on.
        if (result.delivered) {
            failingResends_.erase(alert.channel);
        } else if (failingResends_.insert(alert.channel).second && report_) {
            report_("alerts: cannot send the held alert " + alert.alertId + " again to channel " +
                    alert.channel + ": " + result.error);
        }
    }
    return sent;
}

void Dispatcher::attempt(const DueDelivery& delivery, const CheckSet& checks) {
    const long long giveUpAt =
        delivery.created + std::chrono::duration_cast<std::chrono::milliseconds>(giveUpAfter).count();
    DeliveryAttempt attempt;
    const Channel* channel = channelNamed(checks, delivery.channel);
    const SendResult sent = channel ? send_(*channel, delivery.document, attemptTimeout)
                                    : SendResult{false, "no channel of this name in the checks file"};
    attempt.at = nowMs();
    attempt.delivered = sent.delivered;
    attempt.error = sent.error;
    std::string result = "delivered";
    if (!sent.delivered) {
        const long long retryAt = attempt.at + retryDelay(delivery.attempts + 1).count();
        if (channel && retryAt <= giveUpAt) {
            attempt.retryAt = retryAt;
            result = "failed";
        } else {
            result = "undelivered";
        }
    }
    log_.attempted(delivery.id, attempt);
    outcomes_.with({delivery.channel, result}).add();
    if (report_ && result != "delivered") {
        report_("alerts: " + delivery.kind + " " + delivery.alertId + " to channel " +
                delivery.channel + ": " + sent.error +
                (result == "failed" ? "; trying again" : "; given up"));
    }
}

} // namespace servlet
} // namespace vrk
