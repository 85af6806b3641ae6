/*
 * Formats one line per request or refusal and gathers the lines in a memory buffer that a
 * background thread writes out. The logged() wrappers call the wrapped handler first, then pass
 * its answer to record(), which builds the line before it takes the lock. The buffer, the stop
 * flag and the output stream are shared under one mutex, and flushLocked() runs only while it is
 * held. The destructor joins the thread before it flushes what is left.
 */
#include "observability/AccessLog.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace vrk {
namespace servlet {

namespace {

constexpr std::size_t maxFieldBytes = 128;
// Buffered lines are written out when they reach this, or at this period.
constexpr std::size_t flushBytes = 64 * 1024;
constexpr std::chrono::milliseconds flushPeriod(500);

std::string field(const std::string& text) {
    if (text.empty())
        return "-";
    std::string out;
    for (char c : text) {
        if (out.size() == maxFieldBytes)
            break;
        out += (c > ' ' && c < 127) ? c : '?';
    }
    return out;
}

// The digits of the query's producerId, read from the raw query so that the
// rest of it is never decoded or copied.
std::string producerIdOf(const std::string& query) {
    static const std::string name = "producerId=";
    // Names are compared only where a parameter starts, and the first match decides:
    // `a=1&producerId=42&b=2` gives 42, while `xproducerId=7` is passed over.
    for (std::size_t at = 0; at < query.size();) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        if (query.compare(at, name.size(), name) == 0) {
            // The name holds no '&', so a match ends at or before `end` and the length cannot drop
            // below zero.
            const std::string value = query.substr(at + name.size(), end - at - name.size());
            const bool digits = !value.empty() && value.size() <= 20 &&
                                value.find_first_not_of("0123456789") == std::string::npos;
            return digits ? value : "?";
        }
        at = end + 1;
    }
    return "-";
}

std::string timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[48];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // The division truncates: 5999999 ns is written as .005.
    std::snprintf(text + length, sizeof text - length, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

std::FILE* openAppending(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::FILE* file = fd < 0 ? nullptr : fdopen(fd, "a");
    if (file == nullptr) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("cannot open access log " + path + ": " + std::strerror(error));
    }
    return file;
}

} // namespace

void AccessLog::Closer::operator()(std::FILE* file) const {
    std::fclose(file);
}

// file_ is declared before out_, so it is already open when out_ takes its pointer. The slash
// added to the prefix makes `/a` match `/a/insert` but not `/ab/insert`.
AccessLog::AccessLog(const std::string& path, std::string operationsPrefix)
    : path_(path),
      prefix_(std::move(operationsPrefix) + "/"),
      file_(path.empty() ? nullptr : openAppending(path)),
      out_(path.empty() ? stderr : file_.get()) {
    pending_.reserve(flushBytes + 1024);
    // The flusher takes no signal: they are for the thread that waits for them.
    sigset_t all, previous;
    sigfillset(&all);
    // A new thread inherits the mask of its creator, so signals are blocked before the start and
    // restored after it.
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    flusher_ = std::thread([this] { flushPeriodically(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

AccessLog::~AccessLog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so the flusher either sees it before waiting or is already waiting
        // when notified; otherwise the wake-up could be missed.
        stopping_ = true;
    }
    stopWanted_.notify_one();
    flusher_.join();
    flush();
}

void AccessLog::flushPeriodically() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // The mutex is released during the wait, so record() can go on; an early wake only flushes
        // sooner.
        stopWanted_.wait_for(lock, flushPeriod);
        flushLocked();
    }
}

void AccessLog::flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    flushLocked();
}

void AccessLog::flushLocked() {
    if (pending_.empty())
        return;
    std::fwrite(pending_.data(), 1, pending_.size(), out_);
    std::fflush(out_);
    pending_.clear();
}

std::string AccessLog::operation(const HttpRequest& request) const {
    if (request.path.compare(0, prefix_.size(), prefix_) == 0)
        return request.path.substr(prefix_.size());
    return request.path;
}

void AccessLog::record(const HttpRequest& request, const HttpResponse& response,
                       std::chrono::steady_clock::duration took) {
    const double ms = std::chrono::duration<double, std::milli>(took).count();
    char tail[96];
    std::snprintf(tail, sizeof tail, " status=%d ms=%.3f bytes=%zu\n", response.status, ms,
                  response.body.size());
    const std::string line = timestamp() + " " + field(request.remoteAddress) + " user=" +
                             field(request.user) + " op=" + field(operation(request)) +
                             " producer=" + producerIdOf(request.query) + tail;
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ += line;
    if (pending_.size() >= flushBytes)
        flushLocked();
}

std::optional<std::string> AccessLog::reopen() {
    if (path_.empty())
        return std::nullopt;
    std::unique_ptr<std::FILE, Closer> file;
    try {
        // Opened before locking: writers are not held up, and a failure leaves the old stream in
        // use.
        file.reset(openAppending(path_));
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    std::lock_guard<std::mutex> lock(mutex_);
    flushLocked();
    // `file` now holds the old stream. It was declared before the lock, so it is closed after the
    // mutex is released.
    file_.swap(file);
    out_ = file_.get();
    return std::nullopt;
}

HttpHandler logged(AccessLog& log, HttpHandler next) {
    return [&log, next = std::move(next)](const HttpRequest& request) {
        const auto started = std::chrono::steady_clock::now();
        HttpResponse response = next(request);
        // Reached only when `next` returns; if it throws, no line is written.
        log.record(request, response, std::chrono::steady_clock::now() - started);
        return response;
    };
}

HttpRefusal logged(AccessLog& log, HttpRefusal next) {
    return [&log, next = std::move(next)](int status, const std::string& reason,
                                          const HttpRequest& request) {
        HttpResponse response = next(status, reason, request);
        log.record(request, response, std::chrono::steady_clock::duration::zero());
        return response;
    };
}

} // namespace servlet
} // namespace vrk
