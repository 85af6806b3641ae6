// The bound on password hashes at once and the failed logins by address.
#include "access/LoginLimits.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace vrk {
namespace servlet {

// Bounds the work and the guesses that logins may cost. HashSlots is a counting semaphore whose
// Slot gives its place back on destruction; FailureLimiter keeps one entry per address key, under
// one mutex. A login asks begin() for a Check, calls failed() on a wrong password while that Check
// still lives, and the Check's destructor calls ended(). Times are passed in as `now`, so the
// limiter reads no clock itself. Here hardware_concurrency() may give 0 when unknown, which
// becomes 1, while 16 CPUs give 4.
std::size_t LoginLimits::defaultHashesInFlight() {
    const std::size_t cpus = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(cpus, 1, 4);
}

std::optional<HashSlots::Slot> HashSlots::take(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested under the lock before and after each wake-up, so a spurious wake-up
    // or a slot taken by another thread just waits on, until `wait` is over.
    if (!freed_.wait_for(lock, wait, [this] { return free_ > 0; }))
        return std::nullopt;
    --free_;
    peak_ = std::max(peak_, ++taken_);
    return std::optional<Slot>(std::in_place, *this);
}

std::size_t HashSlots::peak() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}

void HashSlots::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++free_;
        --taken_;
    }
    // Notified after the lock is given up, so the woken thread does not run straight into a held
    // mutex. One slot came free, so one waiter is enough.
    freed_.notify_one();
}

std::string addressKey(const std::string& address) {
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1 || IN6_IS_ADDR_V4MAPPED(&v6))
        return address;
    // Clears the lower 64 bits, so all hosts of one network, however their address is spelled,
    // share one key.
    std::memset(v6.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}

FailureLimiter::Clock::time_point FailureLimiter::endOf(const Entry& entry) const {
    // An entry matters until both its window and its refusal are over: with the defaults, one
    // locked out now ends in 300 seconds, not 60.
    return std::max(entry.windowStart + limits_.window, entry.refusedUntil);
}

std::optional<std::chrono::seconds> FailureLimiter::refusedFor(const std::string& address,
                                                               Clock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(addressKey(address));
    if (found == entries_.end() || found->second.refusedUntil <= now)
        return std::nullopt;
    // Whole seconds, rounded up: a client that waits that long is let in.
    const auto left = found->second.refusedUntil - now;
    return std::chrono::ceil<std::chrono::seconds>(left);
}

// The entry of `key`, made when missing, its window begun anew when it ended.
FailureLimiter::Entry& FailureLimiter::entryOf(const std::string& key, Clock::time_point now) {
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        // Room is made before the insertion, so the new entry cannot be the one thrown out. The
        // caller must hold mutex_.
        makeRoom(now);
        found = entries_.emplace(key, Entry{now, 0, now}).first;
    }
    Entry& entry = found->second;
    if (now - entry.windowStart >= limits_.window) {
        entry.windowStart = now;
        entry.failures = 0;
    }
    return entry;
}

std::optional<FailureLimiter::Check> FailureLimiter::begin(const std::string& address,
                                                           Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = addressKey(address);
    Entry& entry = entryOf(key, now);
    // With a bound of 10, 7 failures and 3 running checks refuse the next one, even though those 3
    // may yet succeed.
    if (entry.refusedUntil > now || entry.failures + entry.checking >= limits_.failures)
        return std::nullopt;
    ++entry.checking;
    return std::optional<Check>(std::in_place, *this, key);
}

void FailureLimiter::ended(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(key);
    if (found != entries_.end() && found->second.checking > 0)
        --found->second.checking;
}

void FailureLimiter::failed(const std::string& address, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entryOf(addressKey(address), now);
    if (++entry.failures >= limits_.failures) {
        entry.refusedUntil = now + limits_.lockout;
        // The count starts over with the lockout, so the address has its full number of tries
        // again once the refusal ends.
        entry.windowStart = now;
        entry.failures = 0;
    }
}

// Forgets the entries that ended; when none did, the one that ends first.
// An entry with checks in progress is kept.
void FailureLimiter::makeRoom(Clock::time_point now) {
    if (entries_.size() < limits_.addresses)
        return;
    for (auto at = entries_.begin(); at != entries_.end();) {
        const bool over = endOf(at->second) <= now && at->second.checking == 0;
        at = over ? entries_.erase(at) : std::next(at);
    }
    if (entries_.size() < limits_.addresses)
        return;
    auto first = entries_.end();
    for (auto at = entries_.begin(); at != entries_.end(); ++at) {
        if (at->second.checking == 0 &&
            (first == entries_.end() || endOf(at->second) < endOf(first->second)))
            first = at;
    }
    if (first != entries_.end())
        entries_.erase(first);
}

std::size_t FailureLimiter::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

} // namespace servlet
} // namespace vrk
