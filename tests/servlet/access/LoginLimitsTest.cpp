// The failed logins by client address and the bound on hashes at once, with
// a clock of the test's own.
#include "access/LoginLimits.h"

#include <gtest/gtest.h>

#include <vector>

namespace vrk::servlet {
namespace {

using Clock = FailureLimiter::Clock;
using std::chrono::seconds;

// Ten failures within 60 seconds lock an address out for 300. Tests of the memory bound pass a
// small `addresses`.
LoginLimits limits(std::size_t addresses = 4096) {
    LoginLimits out;
    out.failures = 10;
    out.window = seconds(60);
    out.lockout = seconds(300);
    out.addresses = addresses;
    return out;
}

TEST(FailureLimiter, TenFailuresWithinAMinuteRefuseTheAddressForFiveMinutes) {
    const Clock::time_point start = Clock::now();
    struct Case {
        const char* what;
        std::vector<int> failures; // seconds after start
        int askedAt;
        std::optional<seconds> refused;
    };
    // The lockout runs from the tenth failure: with that one at 59 it ends at 359, so asking at 60
    // leaves 299 seconds. With the tenth at 60, the failure at 0 has just left the window and only
    // nine count. A lockout begun at 9 is over at exactly 309.
    const std::vector<Case> cases = {
        {"nine", {0, 1, 2, 3, 4, 5, 6, 7, 8}, 9, std::nullopt},
        {"ten in a minute", {0, 1, 2, 3, 4, 5, 6, 7, 8, 59}, 60, seconds(299)},
        {"ten, asked as the lockout begins", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 9,
         seconds(300)},
        {"ten over more than a minute", {0, 1, 2, 3, 4, 5, 6, 7, 8, 60}, 61, std::nullopt},
        {"lockout over", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 309, std::nullopt},
        {"lockout nearly over", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 308, seconds(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FailureLimiter limiter(limits());
        for (int at : c.failures)
            limiter.failed("192.0.2.7", start + seconds(at));
        EXPECT_EQ(limiter.refusedFor("192.0.2.7", start + seconds(c.askedAt)), c.refused);
        // A neighbouring address stays free, so failures are counted per address.
        EXPECT_EQ(limiter.refusedFor("192.0.2.8", start + seconds(c.askedAt)), std::nullopt);
    }
}

TEST(FailureLimiter, AnIpv6AddressCountsAsItsSlash64) {
    FailureLimiter limiter(limits());
    const Clock::time_point now = Clock::now();
    // Ten different addresses with one failure each: they reach the limit only if they share one
    // count.
    for (int i = 0; i < 10; ++i)
        limiter.failed("2001:db8:1:2::" + std::to_string(i + 1), now);
    EXPECT_TRUE(limiter.refusedFor("2001:db8:1:2:ffff::9", now));
    EXPECT_FALSE(limiter.refusedFor("2001:db8:1:3::1", now));
    EXPECT_EQ(addressKey("2001:db8:1:2:a:b:c:d"), "2001:db8:1:2::/64");
    // An IPv4-mapped address keeps its full form; cut to a /64, all of them would share one key.
    EXPECT_EQ(addressKey("::ffff:192.0.2.1"), "::ffff:192.0.2.1");
    EXPECT_EQ(addressKey("192.0.2.1"), "192.0.2.1");
}

TEST(FailureLimiter, ManyAddressesStayWithinTheBoundAndARefusedOneOutlivesTheOthers) {
    FailureLimiter limiter(limits(16));
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 10; ++i)
        limiter.failed("198.51.100.1", start);
    for (int i = 0; i < 1000; ++i)
        limiter.failed("203.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                       start + seconds(1));
    EXPECT_LE(limiter.size(), 16u);
    EXPECT_TRUE(limiter.refusedFor("198.51.100.1", start + seconds(2)));
}

// A check in progress counts as a failure would until it ends, so that checks sent at once stay
// within the bound; its address is not forgotten meanwhile, however many others come.
TEST(FailureLimiter, ChecksInProgressCountAgainstTheBoundUntilTheyEnd) {
    FailureLimiter limiter(limits(2));
    const Clock::time_point now = Clock::now();
    std::vector<FailureLimiter::Check> checks;
    for (int i = 0; i < 10; ++i) {
        auto check = limiter.begin("192.0.2.7", now);
        ASSERT_TRUE(check) << i;
        // The check counts for as long as its object lives, so it is moved into the vector to
        // outlast the loop body.
        checks.push_back(std::move(*check));
    }
    EXPECT_FALSE(limiter.begin("192.0.2.7", now));
    EXPECT_TRUE(limiter.begin("192.0.2.8", now));
    for (int i = 0; i < 100; ++i)
        limiter.failed("203.0.113." + std::to_string(i), now);
    EXPECT_LE(limiter.size(), 2u);
    EXPECT_FALSE(limiter.begin("192.0.2.7", now)) << "forgotten while checks ran";
    // A failure takes the place of its check; the check that ends frees one.
    limiter.failed("192.0.2.7", now);
    checks.pop_back();
    // Nine checks and one failure still make ten, so a new check is refused. The next pop leaves
    // eight and one, and there is room again.
    EXPECT_FALSE(limiter.begin("192.0.2.7", now));
    checks.pop_back();
    EXPECT_TRUE(limiter.begin("192.0.2.7", now));
    checks.clear();
    // With all checks gone only the one failure remains, far below the limit.
    EXPECT_EQ(limiter.refusedFor("192.0.2.7", now), std::nullopt);
}

TEST(HashSlots, TakesAtMostItsCountAndAFreedSlotServesTheNext) {
    HashSlots slots(2);
    auto first = slots.take(std::chrono::milliseconds(0));
    std::optional<HashSlots::Slot> second = slots.take(std::chrono::milliseconds(0));
    ASSERT_TRUE(first && second);
    // Both slots are held, so this waits its 20 milliseconds and comes back empty.
    EXPECT_FALSE(slots.take(std::chrono::milliseconds(20)));
    second.reset();
    EXPECT_TRUE(slots.take(std::chrono::milliseconds(0)));
    // Three takes succeeded, but no more than two slots were held at once; the peak records the
    // latter.
    EXPECT_EQ(slots.peak(), 2u);
    EXPECT_GE(LoginLimits::defaultHashesInFlight(), 1u);
    EXPECT_LE(LoginLimits::defaultHashesInFlight(), 4u);
}

} // namespace
} // namespace vrk::servlet
