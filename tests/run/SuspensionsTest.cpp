// How the monitor tells a suspension from its clocks and from a SIGCONT, in-process.
#include "Suspensions.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(SuspensionsTest, ASuspensionIsAWaitFarOverrunOrASystemClockAhead) {
    const ClockReading before{std::chrono::steady_clock::time_point(100s),
                              std::chrono::system_clock::time_point(5000s)};
    // The clocks take separate offsets so that a row can let them drift apart: 1000 ms steady
    // against 61000 ms wall is the minute of sleep that comes out as 60.
    const auto after = [&](std::chrono::milliseconds steady, std::chrono::milliseconds wall) {
        return ClockReading{before.steady + steady, before.wall + wall};
    };
    struct Case {
        const char* name;
        std::chrono::milliseconds due;  // after `before`
        ClockReading after;
        long seconds;
    };
    // The overrun past the due time is held against the 2 s limit: 1500 ms late gives 0, 3600 ms
    // late is rounded to 4. A due time before the wait must not lengthen the overrun, or the -3000
    // ms row would give 4.
    const Case cases[] = {
        {"on time", 1000ms, after(1010ms, 1010ms), 0},
        {"a busy machine's delay", 1000ms, after(2500ms, 2500ms), 0},
        {"stopped", 1000ms, after(7000ms, 7000ms), 6},
        {"stopped, rounded", 1000ms, after(4600ms, 4600ms), 4},
        {"due before the wait began", -3000ms, after(1000ms, 1000ms), 0},
        {"the machine slept", 1000ms, after(1000ms, 61000ms), 60},
        {"the system clock went back", 1000ms, after(1000ms, -60000ms), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(suspendedSeconds(before, before.steady + c.due, c.after, 2s), c.seconds);
    }
}

// Looks of a second from `start` on, with a SIGCONT at some of them: each stop told once, with
// the seconds it can be measured to.
TEST(SuspensionsTest, EachStopIsToldOnceHoweverItIsSeen) {
    using Clock = std::chrono::steady_clock;
    const ClockReading start{Clock::time_point(1000s), std::chrono::system_clock::time_point(9000s)};
    // Both clocks move by the same offset, so no row here can rest on the system clock running
    // ahead.
    const auto at = [&](std::chrono::milliseconds offset) {
        return ClockReading{start.steady + offset, start.wall + offset};
    };
    struct Look {
        std::chrono::milliseconds from;  // after `start`, and its end
        std::chrono::milliseconds to;
        // May lie before the look's own `from`, as 2000 ms does for the look that starts at 3000
        // ms.
        std::optional<std::chrono::milliseconds> continued;  // the SIGCONT, after `start`
        long told;
    };
    struct Case {
        const char* name;
        std::vector<Look> looks; // each meant to last a second
    };
    // With a SIGCONT the seconds run from the start of the look to the signal: 2200 ms gives 2.
    // Without one they run from the due time: 6000 - 1000 ms gives 5, but 1200 ms late is under
    // the 2500 ms limit and gives 0. The SIGCONT at 2201 ms in the next look then still gives 2,
    // reckoned from the earlier look's start.
    const Case cases[] = {
        {"looks on time", {{0ms, 1000ms, std::nullopt, 0}, {1000ms, 2000ms, std::nullopt, 0}}},
        {"a SIGCONT that continued nothing", {{0ms, 400ms, 400ms, 0}, {400ms, 1400ms, std::nullopt, 0}}},
        {"a short stop the clocks cannot see", {{0ms, 2200ms, 2200ms, 2}}},
        {"a long stop seen late and continued in one look", {{0ms, 6050ms, 6000ms, 6}}},
        {"the SIGCONT handed over after the late look", {{0ms, 6000ms, std::nullopt, 5}, {6000ms, 6010ms, 6002ms, 0}}},
        {"the SIGCONT handed over after a look that could not tell",
         {{0ms, 2200ms, std::nullopt, 0}, {2200ms, 2210ms, 2201ms, 2}}},
        {"a SIGCONT between looks", {{0ms, 1000ms, std::nullopt, 0}, {3000ms, 4000ms, 2000ms, 0}}},
        {"two stops, each told", {{0ms, 3000ms, 3000ms, 3}, {3000ms, 8000ms, 8000ms, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One object takes the looks of a case in order, because what an earlier look told or left
        // open decides the next answer. A new one for each case keeps the rows independent.
        Suspensions suspensions(2500ms, 1s);
        for (const Look& look : c.looks) {
            const std::optional<Clock::time_point> continued =
                look.continued ? std::optional<Clock::time_point>(start.steady + *look.continued) : std::nullopt;
            // The due time stays a second after `from`, however early or late the look really
            // ended.
            EXPECT_EQ(suspensions.afterLook(at(look.from), at(look.from + 1000ms).steady, at(look.to), continued),
                      look.told)
                << "the look from " << look.from.count() << " ms";
        }
    }
}

} // namespace
