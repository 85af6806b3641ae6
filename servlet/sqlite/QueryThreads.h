// -*- C++ -*-
#ifndef TOLV_SERVLET_QUERYTHREADS_
#define TOLV_SERVLET_QUERYTHREADS_

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace vrk {
namespace servlet {

/// A few threads with stacks of their own size, on which queries run: SQLite's
/// parser, code generator and JSON functions recurse once per level of a
/// query's nesting, deeper than the HTTP server's worker stacks allow. A call
/// of run() waits for a free thread (in the order of arrival), runs its work
/// there and hands back its result or its exception. The threads start with
/// the pool and stop when it is destroyed, after the work under way.
class QueryThreads {
public:
    static constexpr std::size_t defaultStackBytes = 8 * 1024 * 1024;

    explicit QueryThreads(std::size_t threads, std::size_t stackBytes = defaultStackBytes);
    ~QueryThreads();
    QueryThreads(const QueryThreads&) = delete;
    QueryThreads& operator=(const QueryThreads&) = delete;

    /// Runs `work` on one of the threads and returns what it returns.
    template <typename Work>
    auto run(const Work& work) -> decltype(work()) {
        std::optional<decltype(work())> result;
        runTask([&] { result.emplace(work()); });
        return std::move(*result);
    }

private:
    struct Task {
        std::function<void()> work;
        std::exception_ptr error;
        bool done = false;
    };

    // Runs `work` on a thread of the pool; rethrows what it threw.
    void runTask(const std::function<void()>& work);
    // Stops and joins the threads.
    void stop();
    static void* threadMain(void* pool);
    void serve();

    std::mutex mutex_;
    std::condition_variable wanted_;   // a task waits, or the pool stops
    std::condition_variable finished_; // a task is done
    std::deque<Task*> tasks_;
    bool stopping_ = false;
    std::vector<pthread_t> threads_;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_QUERYTHREADS_
