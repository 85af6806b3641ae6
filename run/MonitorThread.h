#ifndef TOLV_CLIENT_MONITORTHREAD_H_
#define TOLV_CLIENT_MONITORTHREAD_H_

#include "MonitorLink.h"

#include <thread>

/// The monitoring thread: loads the monitoring module (tolv-run-monitor.so, next to tolv-run in
/// the build tree, in <libdir>/tolv when installed) and runs its entry point, then marks the link
/// done. The producer API's libraries are loaded there, after the command has started, so that
/// they cost the command's start nothing. The thread runs with every signal blocked, so that
/// signals are handled on the main thread only. A module that cannot be loaded is reported once
/// ("monitoring unavailable: ...") and the command runs unmonitored.
class MonitorThread {
public:
    explicit MonitorThread(MonitorLink& link);
    /// Waits for the thread when it has not been waited for.
    ~MonitorThread();
    MonitorThread(const MonitorThread&) = delete;
    MonitorThread& operator=(const MonitorThread&) = delete;

    void join();

private:
    std::thread thread_;
};

#endif // TOLV_CLIENT_MONITORTHREAD_H_
