// -*- C++ -*-
#ifndef TOLV_SERVLET_LOGINLIMITS_
#define TOLV_SERVLET_LOGINLIMITS_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace vrk {
namespace servlet {

/// The bounds on password checks.
struct LoginLimits {
    /// Password hashes run at once at most: 4, or fewer on a host of fewer
    /// CPUs (at least 1). A yescrypt hash of libxcrypt's default cost takes
    /// 16 MiB while it runs.
    std::size_t hashesInFlight = defaultHashesInFlight();
    /// How long a check waits for a free hash before it is answered 503.
    std::chrono::milliseconds hashWait{250};
    /// After `failures` failed logins from one client address within
    /// `window`, that address is refused (429) for `lockout`.
    std::size_t failures = 10;
    std::chrono::seconds window{60};
    std::chrono::seconds lockout{300};
    /// Client addresses remembered at most; beyond it the entry that ends
    /// first makes room (so memory stays bounded under many addresses).
    std::size_t addresses = 4096;

    static std::size_t defaultHashesInFlight();
};

/// A counting bound on the password hashes that run at once.
class HashSlots {
public:
    /// One hash's right to run, given back when it ends.
    class Slot {
    public:
        explicit Slot(HashSlots& slots) : slots_(&slots) {}
        Slot(Slot&& other) noexcept : slots_(other.slots_) { other.slots_ = nullptr; }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (slots_)
                slots_->release();
        }

    private:
        HashSlots* slots_;
    };

    explicit HashSlots(std::size_t count) : free_(count) {}

    /// A slot when one is free within `wait`, nothing otherwise.
    std::optional<Slot> take(std::chrono::milliseconds wait);
    /// The most slots that were ever taken at once.
    std::size_t peak() const;

private:
    void release();

    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t free_;
    std::size_t taken_ = 0;
    std::size_t peak_ = 0;
};

/// Failed logins counted by client address, and the addresses refused for
/// a while after too many. A password check in progress counts against its
/// address's bound as a failure would, until it ends, so that checks sent at
/// once cannot run past the bound before the first failure is counted. An
/// IPv6 address counts as its /64 network (one host usually holds all of
/// it); any other text as itself.
class FailureLimiter {
public:
    using Clock = std::chrono::steady_clock;

    /// A password check of an address in progress, counted until it ends.
    class Check {
    public:
        Check(FailureLimiter& limiter, std::string key)
            : limiter_(&limiter), key_(std::move(key)) {}
        Check(Check&& other) noexcept : limiter_(other.limiter_), key_(std::move(other.key_)) {
            other.limiter_ = nullptr;
        }
        Check(const Check&) = delete;
        Check& operator=(const Check&) = delete;
        Check& operator=(Check&&) = delete;
        ~Check() {
            if (limiter_)
                limiter_->ended(key_);
        }

    private:
        FailureLimiter* limiter_;
        std::string key_;
    };

    explicit FailureLimiter(const LoginLimits& limits) : limits_(limits) {}

    /// How long `address` is still refused; nothing when it is not.
    std::optional<std::chrono::seconds> refusedFor(const std::string& address,
                                                   Clock::time_point now) const;
    /// Counts a check of a password from `address` while it runs; nothing
    /// when the address is refused, or its failures and the checks of it in
    /// progress already reach the bound.
    std::optional<Check> begin(const std::string& address, Clock::time_point now);
    /// Counts a failed login from `address` (before its check ends).
    void failed(const std::string& address, Clock::time_point now);
    /// How many addresses are remembered.
    std::size_t size() const;

private:
    struct Entry {
        Clock::time_point windowStart;
        std::size_t failures = 0;
        Clock::time_point refusedUntil;
        std::size_t checking = 0; // checks in progress
    };
    Clock::time_point endOf(const Entry& entry) const;
    Entry& entryOf(const std::string& key, Clock::time_point now);
    void makeRoom(Clock::time_point now);
    void ended(const std::string& key);

    const LoginLimits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

/// The key a client address is counted under: an IPv6 address's /64
/// network, or the address itself.
std::string addressKey(const std::string& address);

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_LOGINLIMITS_
