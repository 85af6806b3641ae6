// The threads client queries run on: their stacks, their results and errors, and how many run
// at once.
#include "sqlite/QueryThreads.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vrk::servlet {
namespace {

using namespace std::chrono_literals;

// Checks QueryThreads from the caller's side: run returns once the work has finished on another
// thread, with its result or its exception. ownStackBytes is handed over as the work, so it
// measures the stack of the thread that runs it; a failed lookup gives 0 and fails the comparison.
std::size_t ownStackBytes() {
    pthread_attr_t attributes;
    std::size_t bytes = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &bytes);
        pthread_attr_destroy(&attributes);
    }
    return bytes;
}

TEST(QueryThreads, RunTheWorkOnAStackOfTheirOwnAndHandBackItsResultOrError) {
    QueryThreads threads(2);
    EXPECT_GE(threads.run([] { return ownStackBytes(); }), QueryThreads::defaultStackBytes);
    EXPECT_NE(threads.run([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
    EXPECT_EQ(threads.run([] { return std::string("rows"); }), "rows");
    EXPECT_THROW(threads.run([]() -> int { throw std::invalid_argument("refused"); }),
                 std::invalid_argument);
    EXPECT_EQ(threads.run([] { return 7; }), 7); // the thread that threw serves on
}

TEST(QueryThreads, RunAtMostTheirCountAtOnceAndEveryCallerGetsItsOwnResult) {
    QueryThreads threads(3);
    std::atomic<int> running{0}, most{0};
    std::vector<int> results(12, -1);
    std::vector<std::thread> callers;
    for (int i = 0; i < 12; ++i) {
        callers.emplace_back([&, i] {
            results[i] = threads.run([&, i] {
                const int now = ++running;
                int seen = most.load();
                // Raises most to now unless it is already as high. A failed exchange reloads seen,
                // so a higher value stored meanwhile by another thread ends the loop and is not
                // overwritten.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // Keeps each piece of work running long enough to overlap with others; without it
                // the count might never reach the 3 expected below.
                std::this_thread::sleep_for(20ms);
                --running;
                return i * i;
            });
        });
    }
    for (auto& caller : callers)
        caller.join();
    EXPECT_EQ(most.load(), 3);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(results[i], i * i);
}

} // namespace
} // namespace vrk::servlet
