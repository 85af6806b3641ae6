/*
 * Finds the monitoring module by paths relative to the running executable, opens it and hands its
 * entry point the link, on a thread the constructor starts. A failure on the way is reported
 * through the link, and success and failure alike end in markDone(). The thread holds only a
 * pointer to the link, so the link must outlive it.
 */
#include "MonitorThread.h"

#include <climits>
#include <csignal>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace {

std::string executableDirectory() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return ".";
    }
    // readlink() adds no terminating null, so the returned length bounds the text:
    // /opt/bin/tolv-run yields /opt/bin.
    std::string text(path, static_cast<std::size_t>(length));
    return text.substr(0, text.rfind('/'));
}

/// The module's path, or "" when it is in neither place.
std::string modulePath() {
    const std::string directory = executableDirectory();
    for (const char* relative : {TOLV_RUN_MONITOR_FILE, TOLV_RUN_MONITOR_INSTALLED}) {
        const std::string candidate = directory + "/" + relative;
        if (::access(candidate.c_str(), R_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

void reportUnavailable(MonitorLink& link, const std::string& reason) {
    link.reportOnce("unavailable",
                    "monitoring unavailable: " + reason + "; the command runs unmonitored");
}

void runMonitor(MonitorLink* link) {
    const std::string path = modulePath();
    if (path.empty()) {
        reportUnavailable(*link, std::string("cannot find ") + TOLV_RUN_MONITOR_FILE);
    } else if (void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        // The module stays loaded: its libraries' clean-up runs at exit.
        if (auto entry = reinterpret_cast<TolvRunMonitorEntry>(::dlsym(module, "tolvRunMonitor"))) {
            entry(*link);
        } else {
            reportUnavailable(*link, path + " has no entry point");
        }
    } else {
        // dlerror() clears its message when read, so it is asked once and the result kept.
        const char* error = ::dlerror();
        reportUnavailable(*link, error ? error : path);
    }
    link->markDone();
}

} // namespace

MonitorThread::MonitorThread(MonitorLink& link) {
    sigset_t all;
    sigset_t before;
    // A new thread inherits its creator's signal mask, so blocking first leaves no moment when it
    // could take a signal.
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    thread_ = std::thread(runMonitor, &link);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

MonitorThread::~MonitorThread() { join(); }

void MonitorThread::join() {
    // Lets the destructor call join() again after an explicit one.
    if (thread_.joinable()) {
        thread_.join();
    }
}
