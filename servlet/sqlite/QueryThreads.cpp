// The query threads: POSIX threads, for their stack size.
#include "sqlite/QueryThreads.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace vrk {
namespace servlet {

namespace {

// Attributes of a thread with a stack of `bytes`, destroyed with it.
class ThreadAttributes {
public:
    explicit ThreadAttributes(std::size_t bytes) {
        pthread_attr_init(&attributes_);
        pthread_attr_setstacksize(&attributes_, bytes);
    }
    ~ThreadAttributes() { pthread_attr_destroy(&attributes_); }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;

    const pthread_attr_t* get() const { return &attributes_; }

private:
    pthread_attr_t attributes_;
};

} // namespace

QueryThreads::QueryThreads(std::size_t threads, std::size_t stackBytes) {
    const ThreadAttributes attributes(stackBytes);
    for (std::size_t i = 0; i < threads; ++i) {
        pthread_t thread;
        const int rc = pthread_create(&thread, attributes.get(), &QueryThreads::threadMain, this);
        if (rc != 0) {
            // The destructor does not run when the constructor throws, so the threads already
            // started are joined here, before the members they use go away.
            stop();
            throw std::runtime_error("cannot start a query thread: " +
                                     std::string(std::strerror(rc)));
        }
        threads_.push_back(thread);
    }
}

QueryThreads::~QueryThreads() {
    stop();
}

void QueryThreads::stop() {
    {
        // Setting the flag under the mutex keeps a thread that has just tested its condition from
        // missing the wake-up. The joins come after unlocking, since the threads need the mutex to
        // leave.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wanted_.notify_all();
    for (pthread_t thread : threads_)
        pthread_join(thread, nullptr);
    threads_.clear();
}

void* QueryThreads::threadMain(void* pool) {
    static_cast<QueryThreads*>(pool)->serve();
    return nullptr;
}

void QueryThreads::serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wanted_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        // A thread leaves only when the queue is empty, so tasks queued before the stop are still
        // run.
        if (tasks_.empty())
            return; // stopping, and nothing waits
        Task* task = tasks_.front();
        tasks_.pop_front();
        // The work runs unlocked so that other threads can take tasks meanwhile. Its exception is
        // kept for the caller, because one leaving the thread would end the process.
        lock.unlock();
        try {
            task->work();
        } catch (...) {
            task->error = std::current_exception();
        }
        lock.lock();
        task->done = true;
        // Every caller waits on this one condition for its own task, so all are woken. The task
        // must not be touched once the mutex is released, as its owner may then return.
        finished_.notify_all();
    }
}

void QueryThreads::runTask(const std::function<void()>& work) {
    // The queue holds a pointer to this local object, which stays valid because the wait below
    // ends only when the task is done.
    Task task{work, nullptr, false};
    std::unique_lock<std::mutex> lock(mutex_);
    tasks_.push_back(&task);
    wanted_.notify_one();
    finished_.wait(lock, [&task] { return task.done; });
    if (task.error)
        std::rethrow_exception(task.error);
}

} // namespace servlet
} // namespace vrk
