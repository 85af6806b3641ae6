// -*- C++ -*-
#ifndef TOLV_SERVLET_REAPER_
#define TOLV_SERVLET_REAPER_

#include "store/Store.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vrk {
namespace servlet {

/// Drops the store's expired producers once a second, on a thread of its
/// own, from construction until destruction. A failure is written to
/// standard error and retried a second later.
class Reaper {
public:
    explicit Reaper(Store& store);
    ~Reaper();

    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

private:
    void run(Store& store);

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;
};

} // namespace servlet
} // namespace vrk

#endif // TOLV_SERVLET_REAPER_
