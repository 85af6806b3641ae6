/*
 * Runs a periodic sweep on a thread whose timed wait also serves as its stop signal.
 */
#include "store/Reaper.h"

#include <chrono>
#include <iostream>

namespace vrk {
namespace servlet {

// `thread_` is declared last, so the members run() uses exist before it starts.
Reaper::Reaper(Store& store) : thread_([this, &store] { run(store); }) {}

Reaper::~Reaper() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Reaper::run(Store& store) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Times out false, so a sweep follows; `mutex_` stays held through it, making the destructor
    // wait.
    while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopped_; })) {
        try {
            store.expireProducers();
        } catch (const std::exception& e) {
            std::cerr << "tolv-servlet: cannot drop expired producers: " << e.what() << std::endl;
        }
    }
}

} // namespace servlet
} // namespace vrk
